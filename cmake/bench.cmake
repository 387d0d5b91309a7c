# make bench: not a test; prints figures. A build of its own, so that only
# `make bench` needs Google Benchmark. The engine and the report are compiled
# as the images compile them (cmake/image-flags.cmake), for the host, once per
# flag set; each set gets its benchmark program, print_bench_<set>.
find_package(benchmark REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/image-flags.cmake)
foreach(SET IN LISTS IMAGE_HOST_FLAG_SETS)
  add_library(glyphdump_bench_${SET} STATIC ${UEFI_CORE_SOURCES} ${REPORT_SOURCES})
  target_include_directories(glyphdump_bench_${SET} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(glyphdump_bench_${SET} PRIVATE ${IMAGE_HOST_FLAGS_${SET}})
  add_executable(print_bench_${SET} tests/bench/PrintBench.cpp)
  target_compile_options(print_bench_${SET} PRIVATE -O2)
  # The program names the flags in its output, for scripts/bench.py to show.
  list(JOIN IMAGE_HOST_FLAGS_${SET} " " FLAGS)
  list(JOIN IMAGE_HOST_ARCHS_${SET} " " ARCHS)
  target_compile_definitions(print_bench_${SET} PRIVATE "ENGINE_FLAGS=\"${FLAGS}\""
                             "ENGINE_ARCHS=\"${ARCHS}\"")
  target_link_libraries(print_bench_${SET} PRIVATE glyphdump_bench_${SET} benchmark::benchmark)
endforeach()
