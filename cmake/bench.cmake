# make bench: not a test; prints figures. A build of its own, so that only
# `make bench` needs Google Benchmark.
find_package(benchmark REQUIRED)
add_library(glyphdump_bench STATIC ${UEFI_LAYER_SOURCES} ${REPORT_SOURCES})
target_include_directories(glyphdump_bench PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(glyphdump_bench PRIVATE -O2)
add_executable(print_bench tests/bench/PrintBench.cpp)
target_link_libraries(print_bench PRIVATE glyphdump_bench benchmark::benchmark)
