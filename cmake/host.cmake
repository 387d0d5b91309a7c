# Host build: the layer, the report and the entry routine against fake firmware,
# plus the runs of the real images on QEMU firmware.
enable_testing()
find_package(GTest REQUIRED)

add_library(glyphdump_host STATIC ${UEFI_LAYER_SOURCES} ${REPORT_SOURCES})
target_include_directories(glyphdump_host PUBLIC ${CMAKE_SOURCE_DIR})
add_library(fake_firmware STATIC tests/host/FakeFirmware.cpp)
target_link_libraries(fake_firmware PUBLIC glyphdump_host)

include(GoogleTest)
function(add_host_test NAME)
  add_executable(${NAME} ${ARGN})
  target_link_libraries(${NAME} PRIVATE fake_firmware GTest::gtest_main)
  gtest_discover_tests(${NAME} TEST_PREFIX "host.${NAME}." DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)
endfunction()

add_host_test(print_test tests/host/PrintTest.cpp)
add_host_test(report_test tests/host/ReportTest.cpp)
add_host_test(flow_test tests/host/FlowTest.cpp ${APP_SOURCES})
add_host_test(shell_entry_test tests/host/ShellEntryTest.cpp)

# Firmware runs: two boots for each architecture given in FIRMWARE_ARCHS.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(FIRMWARE_ARCHS "" CACHE STRING "architectures whose images the firmware tests boot")
foreach(ARCH IN LISTS FIRMWARE_ARCHS)
  set(IMAGE_DIR ${CMAKE_SOURCE_DIR}/build/${ARCH})
  foreach(GROUP locate glyph)
    add_test(NAME firmware.${ARCH}.${GROUP}
             COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/firmware/check_cases.py
                     --arch ${ARCH} --build-dir ${IMAGE_DIR} --group ${GROUP})
    set_tests_properties(firmware.${ARCH}.${GROUP} PROPERTIES TIMEOUT 300 LABELS firmware)
  endforeach()
  add_test(NAME tools.${ARCH}.runner
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_runner.py)
  set_tests_properties(tools.${ARCH}.runner PROPERTIES TIMEOUT 600 LABELS firmware
                       ENVIRONMENT GLYPHDUMP_ARCH=${ARCH})
  add_test(NAME tools.${ARCH}.sign COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/test_sign.sh ${ARCH})
  set_tests_properties(tools.${ARCH}.sign PROPERTIES TIMEOUT 120)
endforeach()
