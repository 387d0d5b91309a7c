# libFuzzer targets: Print and the report against reference models, built
# optimised with AddressSanitizer and UndefinedBehaviorSanitizer. `make test`
# runs each for a short bounded time; `make fuzz` runs them longer on every
# core, keeping the corpus under the build folder. Both go through
# scripts/fuzz.py, which ends with `<target>: N inputs, M per second
# (P per worker, W workers), K findings`.
#
# Only the code under test is instrumented for the search (coverage, and the
# comparison tracing that lets the fuzzer match what the code compares its
# input with): the engine under fuzz_print, the report under fuzz_report. The
# rest carries the sanitizers alone: the harnesses, the console they check,
# the reference models, and the engine under the report. That engine sees only
# the report's constant formats, which fuzz_print covers with every other
# format: there, instrumentation could guide nothing, and it also goes without
# the checks of its stack frames' lifetimes, about half of its time there.
set(FUZZ_SANITIZE_FLAGS -O2 -fsanitize=address,undefined -fno-sanitize-recover=all)
set(FUZZ_TRACED_FLAGS ${FUZZ_SANITIZE_FLAGS} -fsanitize=fuzzer-no-link)
set(FUZZ_QUICK_ENGINE_FLAGS ${FUZZ_SANITIZE_FLAGS} -fno-sanitize-address-use-after-scope
    -fsanitize-address-use-after-return=never)
set(FUZZ_TEST_SECONDS 6 CACHE STRING "how long each fuzzer runs under ctest")
# Its seconds, and the rest of its run (the corpus read and run first) five
# times over, as for every test (cmake/host.cmake).
math(EXPR FUZZ_TIMEOUT "${FUZZ_TEST_SECONDS} + 30")

# LIBRARY from SOURCES, built with the flag set that follows.
function(add_fuzz_library LIBRARY)
  cmake_parse_arguments(FUZZ "" "" "SOURCES;FLAGS" ${ARGN})
  add_library(${LIBRARY} STATIC ${FUZZ_SOURCES})
  target_include_directories(${LIBRARY} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${LIBRARY} PRIVATE ${FUZZ_FLAGS})
endfunction()

add_fuzz_library(uefi_layer_fuzz_traced SOURCES ${UEFI_CORE_SOURCES} FLAGS ${FUZZ_TRACED_FLAGS})
add_fuzz_library(uefi_layer_fuzz SOURCES ${UEFI_CORE_SOURCES} FLAGS ${FUZZ_QUICK_ENGINE_FLAGS})
add_fuzz_library(report_fuzz SOURCES ${REPORT_SOURCES} FLAGS ${FUZZ_TRACED_FLAGS})
# The engine itself, as fuzz_print drives it beside Print.
add_fuzz_library(format_engine_fuzz SOURCES tests/fuzz/FormatEngine.cpp FLAGS ${FUZZ_TRACED_FLAGS})
add_fuzz_library(fuzz_support SOURCES tests/support/ReferenceFormat.cpp tests/fuzz/CheckedConsole.cpp
                 FLAGS ${FUZZ_SANITIZE_FLAGS})

foreach(FUZZER print report)
  if(FUZZER STREQUAL "print")
    add_executable(fuzz_print tests/fuzz/FuzzPrint.cpp)
    target_link_libraries(fuzz_print PRIVATE format_engine_fuzz uefi_layer_fuzz_traced)
  else()
    add_executable(fuzz_report tests/fuzz/FuzzReport.cpp)
    target_link_libraries(fuzz_report PRIVATE report_fuzz uefi_layer_fuzz)
  endif()
  target_link_libraries(fuzz_${FUZZER} PRIVATE fuzz_support)
  target_compile_options(fuzz_${FUZZER} PRIVATE ${FUZZ_SANITIZE_FLAGS})
  target_link_options(fuzz_${FUZZER} PRIVATE ${FUZZ_SANITIZE_FLAGS} -fsanitize=fuzzer)
  add_test(NAME fuzz.${FUZZER}
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/fuzz.py ${CMAKE_BINARY_DIR}
                   ${FUZZER} ${FUZZ_TEST_SECONDS})
  set_tests_properties(fuzz.${FUZZER} PROPERTIES TIMEOUT ${FUZZ_TIMEOUT})
endforeach()
