# libFuzzer targets: Print and the report against reference models. `make test`
# runs each for a short bounded time; `make fuzz` runs them longer, keeping the
# corpus under the build folder.
set(FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
add_host_libraries(_fuzz ${FUZZ_FLAGS})
set(FUZZ_SECONDS 20 CACHE STRING "how long each fuzzer runs under ctest")
math(EXPR FUZZ_TIMEOUT "${FUZZ_SECONDS} + 120")

foreach(FUZZER print report)
  if(FUZZER STREQUAL "print")
    set(SOURCES tests/fuzz/FuzzPrint.cpp tests/fuzz/ReferenceFormat.cpp)
    set(MAX_LEN 4096)
  else()
    set(SOURCES tests/fuzz/FuzzReport.cpp)
    set(MAX_LEN 16386)  # a 64 by 64 image and its two size bytes
  endif()
  add_executable(fuzz_${FUZZER} ${SOURCES})
  target_link_libraries(fuzz_${FUZZER} PRIVATE fake_firmware_fuzz)
  target_link_options(fuzz_${FUZZER} PRIVATE -fsanitize=fuzzer)
  set(CORPUS ${CMAKE_BINARY_DIR}/fuzz-corpus/${FUZZER})
  file(MAKE_DIRECTORY ${CORPUS} ${CMAKE_BINARY_DIR}/fuzz-artifacts)
  add_test(NAME fuzz.${FUZZER}
           COMMAND fuzz_${FUZZER} -max_total_time=${FUZZ_SECONDS} -max_len=${MAX_LEN}
                   -print_final_stats=1 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-artifacts/
                   ${CORPUS})
  set_tests_properties(fuzz.${FUZZER} PROPERTIES TIMEOUT ${FUZZ_TIMEOUT})
endforeach()
