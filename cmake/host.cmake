# Host build: the layer, the report and the entry routine against fake firmware,
# once plainly and once under AddressSanitizer and UndefinedBehaviorSanitizer;
# the fuzzers; the image checks; and the runs of the real images on QEMU firmware.
enable_testing()
find_package(GTest REQUIRED)
# Debian's own Python: the one that sees Debian's python3-pil.
if(EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include(GoogleTest)


set(SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# The layer, the report and the fake firmware, built as VARIANT with FLAGS.
function(add_host_libraries VARIANT)
  add_library(glyphdump_host${VARIANT} STATIC ${UEFI_LAYER_SOURCES} ${REPORT_SOURCES})
  target_include_directories(glyphdump_host${VARIANT} PUBLIC ${CMAKE_SOURCE_DIR})
  add_library(fake_firmware${VARIANT} STATIC tests/host/FakeFirmware.cpp)
  target_link_libraries(fake_firmware${VARIANT} PUBLIC glyphdump_host${VARIANT})
  target_include_directories(fake_firmware${VARIANT} PUBLIC ${GLYPH_CASES_DIR})
  add_dependencies(fake_firmware${VARIANT} glyph_cases)
  target_compile_options(glyphdump_host${VARIANT} PUBLIC ${ARGN})
  target_link_options(glyphdump_host${VARIANT} PUBLIC ${ARGN})
endfunction()
add_host_libraries("")
add_host_libraries(_sanitized ${SANITIZE_FLAGS})

function(add_host_test NAME)
  foreach(VARIANT "" _sanitized)
    add_executable(${NAME}${VARIANT} ${ARGN})
    target_link_libraries(${NAME}${VARIANT} PRIVATE fake_firmware${VARIANT} GTest::gtest_main)
    if(VARIANT)
      set(PREFIX "sanitized.${NAME}.")
    else()
      set(PREFIX "host.${NAME}.")
    endif()
    gtest_discover_tests(${NAME}${VARIANT} TEST_PREFIX ${PREFIX} DISCOVERY_TIMEOUT 30
                         NO_PRETTY_VALUES)
  endforeach()
endfunction()

add_host_test(print_test tests/host/PrintTest.cpp tests/fuzz/ReferenceFormat.cpp)
add_host_test(report_test tests/host/ReportTest.cpp)
add_host_test(flow_test tests/host/FlowTest.cpp ${APP_SOURCES})
add_host_test(shell_entry_test tests/host/ShellEntryTest.cpp)

# The image's compiler support, under names of its own beside the C library's.
add_library(compiler_support_host STATIC uefi/CompilerSupport.cpp)
target_include_directories(compiler_support_host PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(compiler_support_host PRIVATE COMPILER_SUPPORT_HOST_NAMES)
target_compile_options(compiler_support_host PRIVATE -fno-builtin)
add_host_test(compiler_support_test tests/host/CompilerSupportTest.cpp)
foreach(VARIANT "" _sanitized)
  target_link_libraries(compiler_support_test${VARIANT} PRIVATE compiler_support_host)
endforeach()

include(cmake/fuzz.cmake)

# Image checks for each architecture given in FIRMWARE_ARCHS, and firmware runs
# for those the runner boots (not RISC-V 64 yet), on the images that `make`
# built under IMAGE_ROOT.
set(FIRMWARE_ARCHS "" CACHE STRING "architectures whose images the firmware tests boot")
set(IMAGE_ROOT ${CMAKE_SOURCE_DIR}/build CACHE PATH "the folder holding <arch>/GlyphDump.efi")
set(TOOLS_ENVIRONMENT GLYPHDUMP_BUILD=${IMAGE_ROOT})
set(BOOTED_ARCHS ${FIRMWARE_ARCHS})
list(REMOVE_ITEM BOOTED_ARCHS riscv64)
foreach(ARCH IN LISTS FIRMWARE_ARCHS)
  add_test(NAME image.${ARCH}.checks
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/image/check_image.py
                   --arch ${ARCH} ${IMAGE_ROOT}/${ARCH}/GlyphDump.efi)
endforeach()
foreach(ARCH IN LISTS BOOTED_ARCHS)
  set(IMAGE_DIR ${IMAGE_ROOT}/${ARCH})
  add_test(NAME firmware.${ARCH}.cases
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/firmware/check_cases.py
                   --arch ${ARCH} --build-dir ${IMAGE_DIR})
  set_tests_properties(firmware.${ARCH}.cases PROPERTIES TIMEOUT 600 LABELS firmware
                       ENVIRONMENT "${TOOLS_ENVIRONMENT}")
  add_test(NAME tools.${ARCH}.secure-boot
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_secure_boot.py)
  set_tests_properties(tools.${ARCH}.secure-boot PROPERTIES TIMEOUT 600 LABELS firmware
                       ENVIRONMENT "${TOOLS_ENVIRONMENT};GLYPHDUMP_ARCH=${ARCH}")
  add_test(NAME tools.${ARCH}.sign COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/test_sign.sh ${ARCH})
  set_tests_properties(tools.${ARCH}.sign PROPERTIES TIMEOUT 120
                       ENVIRONMENT "${TOOLS_ENVIRONMENT}")
endforeach()

add_test(NAME tools.check COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_check.py)
# The RISC-V ELF-to-PE converter, on programs the test builds itself.
add_test(NAME tools.elf-to-pe
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_elf_to_pe.py)

# The runner's own promises hold for every architecture alike: they are tested
# on the first one given that it boots.
if(BOOTED_ARCHS)
  list(GET BOOTED_ARCHS 0 RUNNER_ARCH)
  add_test(NAME tools.runner
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_runner.py)
  set_tests_properties(tools.runner PROPERTIES TIMEOUT 600 LABELS firmware
                       ENVIRONMENT "${TOOLS_ENVIRONMENT};GLYPHDUMP_ARCH=${RUNNER_ARCH}")
endif()

# make bench: not a test; prints figures.
find_package(benchmark REQUIRED)
add_host_libraries(_bench -O2)
add_executable(print_bench tests/bench/PrintBench.cpp)
target_link_libraries(print_bench PRIVATE glyphdump_host_bench benchmark::benchmark)
