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

# The layer and the report, the helpers, the fake firmware and the reference
# model of Print, built as VARIANT with the flags that follow.
function(add_host_libraries VARIANT)
  add_library(glyphdump_host${VARIANT} STATIC ${UEFI_LAYER_SOURCES} ${REPORT_SOURCES})
  target_include_directories(glyphdump_host${VARIANT} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(glyphdump_host${VARIANT} PUBLIC ${ARGN})
  target_link_options(glyphdump_host${VARIANT} PUBLIC ${ARGN})
  add_library(uefi_helpers${VARIANT} STATIC ${UEFI_HELPER_SOURCES})
  target_link_libraries(uefi_helpers${VARIANT} PUBLIC glyphdump_host${VARIANT})
  add_library(fake_firmware${VARIANT} STATIC tests/support/FakeFirmware.cpp
              tests/support/FakeVolume.cpp)
  target_link_libraries(fake_firmware${VARIANT} PUBLIC glyphdump_host${VARIANT})
  add_library(reference_format${VARIANT} STATIC tests/support/ReferenceFormat.cpp)
  target_include_directories(reference_format${VARIANT} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(reference_format${VARIANT} PRIVATE ${ARGN})
endfunction()
add_host_libraries("")
add_host_libraries(_sanitized ${SANITIZE_FLAGS})

# Every test has a TIMEOUT, so that a hang fails it, named, within a short
# while rather than holding the suite: about five times the longest it took
# in make test here (15 cores shared, and 2 of them alone), for a slower
# two-core machine, rounded up, and at least 10 s. A test that boots firmware
# has 60 s more, for the boot the runner begins again after a stall's 60 s of
# silence (STALL_SECONDS in tools/glyphdump/request.py).

# A GoogleTest program NAME from its sources, plainly and sanitized, linked
# with the fake firmware and any LIBRARIES given: each library's own variant
# where it is built in variants. TIMEOUT (default 10 s) holds for each test of
# either.
function(add_host_test NAME)
  cmake_parse_arguments(TEST "" "TIMEOUT" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT TEST_TIMEOUT)
    set(TEST_TIMEOUT 10)
  endif()
  foreach(VARIANT "" _sanitized)
    add_executable(${NAME}${VARIANT} ${TEST_SOURCES})
    target_link_libraries(${NAME}${VARIANT} PRIVATE fake_firmware${VARIANT} GTest::gtest_main)
    foreach(LIBRARY IN LISTS TEST_LIBRARIES)
      if(TARGET ${LIBRARY}${VARIANT})
        set(LIBRARY ${LIBRARY}${VARIANT})
      endif()
      target_link_libraries(${NAME}${VARIANT} PRIVATE ${LIBRARY})
    endforeach()
    if(VARIANT)
      set(PREFIX "sanitized.${NAME}.")
    else()
      set(PREFIX "host.${NAME}.")
    endif()
    gtest_discover_tests(${NAME}${VARIANT} TEST_PREFIX ${PREFIX} DISCOVERY_TIMEOUT 30
                         NO_PRETTY_VALUES PROPERTIES TIMEOUT ${TEST_TIMEOUT})
  endforeach()
endfunction()

add_host_test(print_test SOURCES tests/host/PrintTest.cpp LIBRARIES reference_format)
add_host_test(report_test SOURCES tests/host/ReportTest.cpp TIMEOUT 15)
add_host_test(flow_test SOURCES tests/host/FlowTest.cpp ${APP_SOURCES})
add_host_test(shell_entry_test SOURCES tests/host/ShellEntryTest.cpp)
add_host_test(uefi_test SOURCES tests/host/UefiTest.cpp)
add_host_test(launch_test SOURCES tests/host/LaunchTest.cpp LIBRARIES uefi_helpers)
add_host_test(helper_test SOURCES tests/host/HelperTest.cpp LIBRARIES uefi_helpers)
add_host_test(standin_test SOURCES tests/host/StandInTest.cpp tools/images/ShellStandIn.cpp
              LIBRARIES uefi_helpers)
add_host_test(startup_test SOURCES tests/host/StartupTest.cpp boot/ConsoleTee.cpp boot/KeyWait.cpp
              boot/ReportFile.cpp boot/StartGlyphDump.cpp
              LIBRARIES uefi_helpers TIMEOUT 30)
foreach(VARIANT "" _sanitized)
  target_include_directories(flow_test${VARIANT} PRIVATE ${GLYPH_CASES_DIR})
  add_dependencies(flow_test${VARIANT} glyph_cases)
endforeach()
# The start-up image booted whole, as the X64 stick's (its names carry the architecture).
foreach(VARIANT "" _sanitized)
  target_compile_definitions(startup_test${VARIANT} PRIVATE EFI_BOOT_NAME=u\"X64\")
endforeach()
# The bench's reference images against GlyphDump: the replay of each expected
# answer, and the plain program on that answer and on every glyph case.
foreach(ANSWER IN LISTS EXPECTED_ANSWERS)
  string(REGEX REPLACE "\\.txt$" "" NAME ${ANSWER})
  string(MAKE_C_IDENTIFIER replay_test_${NAME} NAME)
  add_host_test(${NAME} SOURCES tests/host/ReplayTest.cpp tests/firmware/images/Replay.cpp
                tests/firmware/images/PlainGlyphDump.cpp ${APP_SOURCES})
  foreach(VARIANT "" _sanitized)
    target_compile_definitions(${NAME}${VARIANT} PRIVATE "REPLAY_ANSWER_FILE=\"${ANSWER}\"")
    target_include_directories(${NAME}${VARIANT} PRIVATE ${GLYPH_CASES_DIR})
    add_dependencies(${NAME}${VARIANT} replay_answers glyph_cases)
  endforeach()
endforeach()

# The image's compiler support, under names of its own beside the C library's.
add_library(compiler_support_host STATIC uefi/CompilerSupport.cpp)
target_include_directories(compiler_support_host PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(compiler_support_host PRIVATE COMPILER_SUPPORT_HOST_NAMES)
target_compile_options(compiler_support_host PRIVATE -fno-builtin)
add_host_test(compiler_support_test SOURCES tests/host/CompilerSupportTest.cpp
              LIBRARIES compiler_support_host)

include(cmake/fuzz.cmake)

# Image checks for each architecture given in FIRMWARE_ARCHS, and firmware runs
# for each pair of those architectures and the firmware families the runner
# knows for them (tools/glyphdump/firmware.py), on the images that `make`
# built under IMAGE_ROOT.
set(FIRMWARE_ARCHS "" CACHE STRING "architectures whose images the firmware tests boot")
set(IMAGE_ROOT ${CMAKE_SOURCE_DIR}/build CACHE PATH "the folder holding <arch>/GlyphDump.efi")
set(TOOLS_ENVIRONMENT GLYPHDUMP_BUILD=${IMAGE_ROOT})
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/glyphdump/firmware.py
                OUTPUT_VARIABLE FIRMWARE_PAIRS COMMAND_ERROR_IS_FATAL ANY)
set(EDK2_ARCHS "")
foreach(ARCH IN LISTS FIRMWARE_ARCHS)
  add_test(NAME image.${ARCH}.checks
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/image/check_image.py
                   --arch ${ARCH} ${IMAGE_ROOT}/${ARCH}/GlyphDump.efi)
  set_tests_properties(image.${ARCH}.checks PROPERTIES TIMEOUT 10)
  foreach(PAIR IN LISTS FIRMWARE_PAIRS)
    if(NOT PAIR MATCHES "^${ARCH}:(.+)$")
      continue()
    endif()
    set(FAMILY ${CMAKE_MATCH_1})
    add_test(NAME firmware.${ARCH}.${FAMILY}.cases
             COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/firmware/check_cases.py
                     --arch ${ARCH} --firmware ${FAMILY} --build-dir ${IMAGE_ROOT}/${ARCH})
    set_tests_properties(firmware.${ARCH}.${FAMILY}.cases PROPERTIES TIMEOUT 75
                         LABELS firmware ENVIRONMENT "${TOOLS_ENVIRONMENT}")
    if(FAMILY STREQUAL "edk2")
      # The long boots first, so that few cores end together (seconds on TCG).
      set_tests_properties(firmware.${ARCH}.${FAMILY}.cases PROPERTIES COST 8 TIMEOUT 120)
    endif()
  endforeach()
  if("${ARCH}:edk2" IN_LIST FIRMWARE_PAIRS)
    list(APPEND EDK2_ARCHS ${ARCH})
  endif()
endforeach()
# Signing is checked on each edk2 architecture.
foreach(ARCH IN LISTS EDK2_ARCHS)
  add_test(NAME tools.${ARCH}.sign COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/test_sign.sh ${ARCH})
  set_tests_properties(tools.${ARCH}.sign PROPERTIES TIMEOUT 35
                       ENVIRONMENT "${TOOLS_ENVIRONMENT}")
endforeach()
# Which Secure Boot test runs on which of the architectures given, and which
# are long, is the records' choice (firmware.py --secure-boot-tests): a line
# each of name, script, architecture, long (0 or 1), timeout, cost and more
# of its environment.
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/glyphdump/firmware.py
                        --secure-boot-tests ${FIRMWARE_ARCHS}
                OUTPUT_VARIABLE SECURE_BOOT_TESTS OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" SECURE_BOOT_TESTS "${SECURE_BOOT_TESTS}")
foreach(LINE IN LISTS SECURE_BOOT_TESTS)
  separate_arguments(FIELDS UNIX_COMMAND "${LINE}")
  list(POP_FRONT FIELDS NAME SCRIPT ARCH LONG TIMEOUT COST)
  if(LONG)
    set(LABELS "firmware;long")
  else()
    set(LABELS firmware)
  endif()
  add_test(NAME ${NAME}
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_${SCRIPT}.py)
  set_tests_properties(${NAME} PROPERTIES TIMEOUT ${TIMEOUT} LABELS "${LABELS}" COST ${COST}
                       ENVIRONMENT "${TOOLS_ENVIRONMENT};GLYPHDUMP_ARCH=${ARCH};${FIELDS}")
endforeach()
# make test's lines: each skip with its reason. The tools of make test's own
# (this, the fault planter's test, the page in a browser) are long: make test
# keeps within its budget of twelve bare IA32 boots on two cores.
add_test(NAME tools.ctest-reasons
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_ctest_reasons.py)
set_tests_properties(tools.ctest-reasons PROPERTIES TIMEOUT 60 LABELS long
                     ENVIRONMENT "${TOOLS_ENVIRONMENT}")
add_test(NAME tools.keys COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_keys.py)
set_tests_properties(tools.keys PROPERTIES TIMEOUT 75 ENVIRONMENT "${TOOLS_ENVIRONMENT}")
# Secure Boot's unusual answers (setup mode kept, refusals, a stick's own
# certificate, --keep) on a fake QEMU: the keys are made for real, nothing boots.
if(EDK2_ARCHS)
  list(GET EDK2_ARCHS 0 ANSWERS_ARCH)
  add_test(NAME tools.secure-boot.answers
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_secure_boot_answers.py)
  set_tests_properties(tools.secure-boot.answers PROPERTIES TIMEOUT 30
                       ENVIRONMENT "${TOOLS_ENVIRONMENT};GLYPHDUMP_ARCH=${ANSWERS_ARCH}")
endif()

# The stick `make usb` writes, on the records' stick pairs (edk2 for IA32,
# U-Boot for AArch64) whose architectures are given.
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/glyphdump/firmware.py
                        --stick-archs
                OUTPUT_VARIABLE STICK_ARCHS OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(STICK_ARCHS)
set(USB_ARCHS "")
foreach(ARCH IN LISTS STICK_ARCHS)
  if(ARCH IN_LIST FIRMWARE_ARCHS)
    list(APPEND USB_ARCHS ${ARCH})
  endif()
endforeach()
# With every architecture given, `make test` writes the stick for them all too
# (build/all), which the stick test boots on those pairs instead.
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/glyphdump/firmware.py
                        --archs
                OUTPUT_VARIABLE ALL_ARCHS OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(ALL_ARCHS)
set(EVERY_ARCH_BUILT TRUE)
foreach(ARCH IN LISTS ALL_ARCHS)
  if(NOT ARCH IN_LIST FIRMWARE_ARCHS)
    set(EVERY_ARCH_BUILT FALSE)
  endif()
endforeach()
if(USB_ARCHS)
  string(JOIN " " USB_ARCH_WORDS ${USB_ARCHS})
  set(USB_ENVIRONMENT ${TOOLS_ENVIRONMENT} GLYPHDUMP_USB_ARCHS=${USB_ARCH_WORDS})
  if(EVERY_ARCH_BUILT)
    list(APPEND USB_ENVIRONMENT GLYPHDUMP_USB_ALL=${IMAGE_ROOT}/all/glyphdump-usb.img)
  endif()
  add_test(NAME tools.usb COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_usb.py)
  set_tests_properties(tools.usb PROPERTIES TIMEOUT 150 LABELS firmware COST 9
                       ENVIRONMENT "${USB_ENVIRONMENT}")
endif()

# The stick's save through every power cut a logged boot can meet: many boots.
if(USB_ARCHS)
  add_test(NAME tools.usb.save-states
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_save_states.py)
  set_tests_properties(tools.usb.save-states PROPERTIES TIMEOUT 600 LABELS "firmware;long"
                       ENVIRONMENT "${TOOLS_ENVIRONMENT}")
endif()

# Every pair of the records among the tests make test runs, for the
# architectures it was asked to cover (TEST_ARCHS: all, or the ARCH given).
set(TEST_ARCHS "${FIRMWARE_ARCHS}" CACHE STRING "the architectures make test was asked for")
add_test(NAME tools.registered
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_registered.py)
set_tests_properties(tools.registered PROPERTIES TIMEOUT 10 ENVIRONMENT
                     "GLYPHDUMP_CTEST_DIR=${CMAKE_BINARY_DIR};GLYPHDUMP_TEST_ARCHS=${TEST_ARCHS}")

# Each make target's install groups against what the target runs.
add_test(NAME tools.install-groups
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_install_groups.py)
set_tests_properties(tools.install-groups PROPERTIES TIMEOUT 75
                     ENVIRONMENT "GLYPHDUMP_TEST_ARCHS=${TEST_ARCHS}")

add_test(NAME tools.check COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_check.py)
set_tests_properties(tools.check PROPERTIES TIMEOUT 75)
# make report's difference picture and verdicts, and its page in headless
# Chromium from logs written by the test (about 2 s); make test-long's makes
# the page from a boot of every pair.
add_test(NAME tools.report
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_report_page.py)
set_tests_properties(tools.report PROPERTIES TIMEOUT 30)
add_test(NAME tools.report.browser
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_report_browser.py)
set_tests_properties(tools.report.browser PROPERTIES TIMEOUT 30 LABELS long)
if(FIRMWARE_ARCHS)
  add_test(NAME tools.report.boots
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_report_browser.py)
  set_tests_properties(tools.report.boots PROPERTIES TIMEOUT 240 LABELS "firmware;long"
                       ENVIRONMENT "${TOOLS_ENVIRONMENT};GLYPHDUMP_REPORT_BOOT=1")
endif()
# What a user without root meets, on the first architecture's images.
if(FIRMWARE_ARCHS)
  list(GET FIRMWARE_ARCHS 0 USER_ARCH)
  add_test(NAME tools.user COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_user.py)
  set_tests_properties(tools.user PROPERTIES TIMEOUT 10
                       ENVIRONMENT "${TOOLS_ENVIRONMENT};GLYPHDUMP_ARCH=${USER_ARCH}")
endif()
# The records of architectures and firmware families against their copies.
add_test(NAME tools.records
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_records.py)
set_tests_properties(tools.records PROPERTIES TIMEOUT 15)
# The README's and docs/'s links and anchors, and the exit codes left to --help.
add_test(NAME tools.docs COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_docs.py)
set_tests_properties(tools.docs PROPERTIES TIMEOUT 15)
# How the runner reads a boot's console, its refusals, the stand-in's source
# and the exit codes: no boot.
add_test(NAME tools.commands
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_commands.py)
set_tests_properties(tools.commands PROPERTIES TIMEOUT 15)
if(FIRMWARE_ARCHS)
  list(GET FIRMWARE_ARCHS 0 COMMANDS_ARCH)
  set_tests_properties(tools.commands PROPERTIES
                       ENVIRONMENT "${TOOLS_ENVIRONMENT};GLYPHDUMP_ARCH=${COMMANDS_ARCH}")
endif()
# make bench's figures on firmware from the markers' times: no boot.
add_test(NAME tools.bench COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_bench.py)
set_tests_properties(tools.bench PROPERTIES TIMEOUT 10)
# make mutants' fault planter on a fixture repository of its own: no build.
add_test(NAME tools.mutants
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_mutants.py)
set_tests_properties(tools.mutants PROPERTIES TIMEOUT 30 LABELS long)
# The RISC-V ELF-to-PE converter, on programs the test builds itself; and the
# image check's PE rules, on images that break one each.
add_test(NAME tools.elf-to-pe
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_elf_to_pe.py)
set_tests_properties(tools.elf-to-pe PROPERTIES TIMEOUT 90)
add_test(NAME image.pe-rules
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/image/test_pe_rules.py)
set_tests_properties(image.pe-rules PROPERTIES TIMEOUT 10)
# The converter on mutated copies of the built RISC-V 64 ELFs (a few seconds),
# and the RISC-V 64 build's dependency on the converter.
if("riscv64" IN_LIST FIRMWARE_ARCHS)
  add_test(NAME tools.elf-to-pe.fuzz
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/fuzz_elf_to_pe.py
                   ${IMAGE_ROOT}/riscv64/GlyphDump.elf ${IMAGE_ROOT}/riscv64/test-images/FontFault.elf)
  set_tests_properties(tools.elf-to-pe.fuzz PROPERTIES TIMEOUT 50)
  add_test(NAME image.riscv64.converter-dependency
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_converter_rebuild.py
                   ${IMAGE_ROOT}/riscv64)
  set_tests_properties(image.riscv64.converter-dependency PROPERTIES TIMEOUT 10)
endif()

# The runner's own promises hold for every architecture alike: they are tested
# on the first one given that has edk2 firmware, whose shell they need.
if(EDK2_ARCHS)
  list(GET EDK2_ARCHS 0 RUNNER_ARCH)
  add_test(NAME tools.runner
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_runner.py)
  set_tests_properties(tools.runner PROPERTIES TIMEOUT 210 LABELS firmware COST 17
                       ENVIRONMENT "${TOOLS_ENVIRONMENT};GLYPHDUMP_ARCH=${RUNNER_ARCH}")
endif()

# The lab (lab/): its generated LAVA jobs and labgrid environments for the
# architectures given, its monitors and verdicts, without a boot; then one run
# of each system for real on X64 and one on a stand-in board (AArch64 U-Boot).
string(JOIN " " LAB_ARCH_WORDS ${FIRMWARE_ARCHS})
add_test(NAME tools.lab COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_lab.py)
set_tests_properties(tools.lab PROPERTIES TIMEOUT 75
                     ENVIRONMENT "${TOOLS_ENVIRONMENT};GLYPHDUMP_LAB_ARCHS=${LAB_ARCH_WORDS}")
# Long, as every test that needs the lab's own packages (LAVA's dispatcher,
# labgrid): only the lab's targets, make test-long among them, install those,
# whose hundreds of packages a workstation's make test does without.
# The dispatcher's own word on the jobs, and the labgrid environments loaded.
add_test(NAME tools.lab.dispatcher
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_lab.py --lab)
set_tests_properties(tools.lab.dispatcher PROPERTIES TIMEOUT 75 LABELS long
                     ENVIRONMENT "${TOOLS_ENVIRONMENT};GLYPHDUMP_LAB_ARCHS=${LAB_ARCH_WORDS}")
# Its labgrid strategy's steps on fake drivers, and the QEMU driver's read.
add_test(NAME tools.lab.labgrid
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_lab_labgrid.py)
set_tests_properties(tools.lab.labgrid PROPERTIES TIMEOUT 60 LABELS long
                     ENVIRONMENT "${TOOLS_ENVIRONMENT}")
# LAVA's word on a job (incomplete, canceled, a log cut off) as the lab reads it
# and make lab tells it, with a fake lava-run: no boot.
add_test(NAME tools.lab.lava-log
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_lava_log.py)
set_tests_properties(tools.lab.lava-log PROPERTIES TIMEOUT 20 ENVIRONMENT "${TOOLS_ENVIRONMENT}")
# The stand-in board powered on, off and cycled as a farm does, with a fake QEMU.
add_test(NAME tools.lab.standin
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_standin_board.py)
set_tests_properties(tools.lab.standin PROPERTIES TIMEOUT 10 ENVIRONMENT "${TOOLS_ENVIRONMENT}")
# One make lab at a time in a work folder, one farm on the machine: the
# second waits, naming the first.
add_test(NAME tools.lab.locks
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_lab_locks.py)
set_tests_properties(tools.lab.locks PROPERTIES TIMEOUT 40 ENVIRONMENT "${TOOLS_ENVIRONMENT}")
# The local LAVA farm's refusal without root and its stopping by PID, with no
# server.
add_test(NAME tools.lab.server
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_lab_server.py)
# Long: its stops wait out the grace a service that ignores SIGTERM is given,
# and CI's make lab SERVER=1 runs after make test-long anyway.
set_tests_properties(tools.lab.server PROPERTIES TIMEOUT 40 LABELS long
                     ENVIRONMENT "${TOOLS_ENVIRONMENT}")
# The farm for real where it fails: a job given up on, a run killed, a
# worker and the web process lost while jobs run; each run after still passes.
add_test(NAME tools.lab.farm
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_lab_farm.py)
set_tests_properties(tools.lab.farm PROPERTIES TIMEOUT 900 LABELS long
                     SKIP_RETURN_CODE 77 ENVIRONMENT "${TOOLS_ENVIRONMENT}")
# A test that skips (exit 77) leaves its reason where its GLYPHDUMP_SKIP_NOTE
# says, for make test's lines (scripts/ctest-reasons.py).
set(SKIP_NOTES ${CMAKE_BINARY_DIR}/skip-notes)
if("x64" IN_LIST FIRMWARE_ARCHS AND "aarch64" IN_LIST FIRMWARE_ARCHS)
  add_test(NAME tools.lab.runs
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_lab_runs.py)
  set_tests_properties(tools.lab.runs PROPERTIES TIMEOUT 150 LABELS "firmware;long" COST 10
                       SKIP_RETURN_CODE 77 ENVIRONMENT
                       "${TOOLS_ENVIRONMENT};GLYPHDUMP_SKIP_NOTE=${SKIP_NOTES}/tools.lab.runs")
endif()
# Every job make lab runs, each pair's and the stand-in boards': a boot each.
add_test(NAME tools.lab.all
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/test_lab_runs.py --all)
set(LAB_ALL_ENVIRONMENT GLYPHDUMP_LAB_ARCHS=${LAB_ARCH_WORDS}
    GLYPHDUMP_SKIP_NOTE=${SKIP_NOTES}/tools.lab.all)
set_tests_properties(tools.lab.all PROPERTIES TIMEOUT 345 LABELS "firmware;long" COST 30
                     SKIP_RETURN_CODE 77
                     ENVIRONMENT "${TOOLS_ENVIRONMENT};${LAB_ALL_ENVIRONMENT}")
