# libFuzzer targets: Print and the report against reference models, built
# optimised with AddressSanitizer and UndefinedBehaviorSanitizer. `make test`
# runs each for a short bounded time; `make fuzz` runs them longer on every
# core, keeping the corpus under the build folder. Both go through
# scripts/fuzz.py, which ends with `<target>: N inputs, M per second, K findings`.
set(FUZZ_FLAGS -O2 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
add_host_libraries(_fuzz ${FUZZ_FLAGS})
target_compile_options(reference_format_fuzz PRIVATE -fno-sanitize-coverage=trace-cmp)
set(FUZZ_SECONDS 20 CACHE STRING "how long each fuzzer runs under ctest")
math(EXPR FUZZ_TIMEOUT "${FUZZ_SECONDS} + 120")

foreach(FUZZER print report)
  if(FUZZER STREQUAL "print")
    add_executable(fuzz_print tests/fuzz/FuzzPrint.cpp)
    target_link_libraries(fuzz_print PRIVATE reference_format_fuzz)
  else()
    add_executable(fuzz_report tests/fuzz/FuzzReport.cpp)
  endif()
  target_link_libraries(fuzz_${FUZZER} PRIVATE fake_firmware_fuzz)
  # The harness and the reference models need no comparison tracing: it is the
  # engine's comparisons that guide the search, and tracing the models' string
  # work cost about a third of every run.
  target_compile_options(fuzz_${FUZZER} PRIVATE -fno-sanitize-coverage=trace-cmp)
  target_link_options(fuzz_${FUZZER} PRIVATE -fsanitize=fuzzer)
  add_test(NAME fuzz.${FUZZER}
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/fuzz.py ${CMAKE_BINARY_DIR}
                   ${FUZZER} ${FUZZ_SECONDS})
  set_tests_properties(fuzz.${FUZZER} PROPERTIES TIMEOUT ${FUZZ_TIMEOUT})
endforeach()
