# The EFI images: freestanding, no C or C++ runtime. PE32 for IA32 and ARM,
# PE32+ for X64, AArch64 and RISC-V 64.
include(${CMAKE_CURRENT_LIST_DIR}/image-flags.cmake)
if(NOT DEFINED IMAGE_ARCH_FLAGS_${UEFI_ARCH})
  message(FATAL_ERROR "cmake/image-flags.cmake has no flags for ${UEFI_ARCH}")
endif()
add_compile_options(--target=${UEFI_TRIPLE} ${IMAGE_FREESTANDING_FLAGS} ${IMAGE_ARCH_FLAGS_${UEFI_ARCH}})
include_directories(${CMAKE_SOURCE_DIR})
# Header dependencies: clang can write them, but the Generic platform never asks,
# and a changed header would leave stale objects behind.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")

if(UEFI_ARCH STREQUAL "ia32")
  set(UEFI_MACHINE x86)
  set(UEFI_MACHINE_FLAGS /safeseh:no)
elseif(UEFI_ARCH STREQUAL "x64")
  set(UEFI_MACHINE x64)
elseif(UEFI_ARCH STREQUAL "aarch64")
  set(UEFI_MACHINE arm64)
elseif(UEFI_ARCH STREQUAL "arm")
  set(UEFI_MACHINE arm)
endif()
# RISC-V 64 images are linked as ELF with a layout of ours, then converted by
# Debian's Python, which sees python3-pyelftools.
set(RISCV64_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/uefi-riscv64.ld)
set(ELF_TO_PE /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/glyphdump/elf_to_pe.py)
# The converter runs after the link, so the link depends on its files: a
# change to them makes the images again.
set(ELF_TO_PE_SOURCES ${CMAKE_SOURCE_DIR}/tools/glyphdump/elf_to_pe.py
    ${CMAKE_SOURCE_DIR}/tools/glyphdump/elf.py ${CMAKE_SOURCE_DIR}/tools/glyphdump/pe.py ${CMAKE_SOURCE_DIR}/tools/glyphdump/firmware.py
    ${CMAKE_SOURCE_DIR}/tools/glyphdump/__init__.py)

add_library(uefi_core OBJECT ${UEFI_CORE_SOURCES} uefi/CompilerSupport.cpp)
add_library(uefi_shell_app OBJECT ${UEFI_SHELL_APP_SOURCES})
add_library(uefi_helpers OBJECT ${UEFI_HELPER_SOURCES})

# Links an EFI image: NAME, its subsystem, then its sources and object
# libraries. Every image enters at _ModuleEntryPoint: the layer's shell
# application start-up, or a helper image's HELPER_IMAGE_ENTRY.
function(add_efi_image NAME SUBSYSTEM)
  cmake_parse_arguments(IMAGE "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${NAME} ${IMAGE_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${IMAGE_LIBRARIES} uefi_core)
  set(IMAGE $<TARGET_FILE:${NAME}>)
  if(UEFI_ARCH STREQUAL "riscv64")
    # -z text refuses any relocation in code: the converter relocates data alone.
    string(JOIN " " LINK_FLAGS
        -pie --no-dynamic-linker -T ${RISCV64_LINKER_SCRIPT} -e _ModuleEntryPoint -nostdlib
        --gc-sections --icf=all -z norelro -z text --build-id=none)
    set_target_properties(${NAME} PROPERTIES LINK_FLAGS "${LINK_FLAGS}" SUFFIX .elf
                          LINK_DEPENDS "${RISCV64_LINKER_SCRIPT};${ELF_TO_PE_SOURCES}")
    if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
      set(IMAGE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${NAME}.efi)
    else()
      set(IMAGE ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.efi)
    endif()
    add_custom_command(TARGET ${NAME} POST_BUILD
        COMMAND ${ELF_TO_PE} --subsystem ${SUBSYSTEM} $<TARGET_FILE:${NAME}> ${IMAGE}
        BYPRODUCTS ${IMAGE})
  else()
    string(JOIN " " LINK_FLAGS
        /machine:${UEFI_MACHINE} ${UEFI_MACHINE_FLAGS} /subsystem:${SUBSYSTEM}
        /entry:_ModuleEntryPoint /nodefaultlib /dynamicbase /nxcompat /opt:ref /opt:icf
        /debug:none /Brepro /filealign:32)
    # 32-byte file alignment (not 512) keeps the sections close in the file;
    # every firmware we test loads it.
    set_target_properties(${NAME} PROPERTIES LINK_FLAGS "${LINK_FLAGS}" SUFFIX .efi)
  endif()
  if(UEFI_ARCH STREQUAL "arm")
    # lld-link marks ARM images 0x1C4 (Thumb-2 only); UEFI firmware loads 0x1C2.
    add_custom_command(TARGET ${NAME} POST_BUILD
        COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/pe-machine.py $<TARGET_FILE:${NAME}> arm)
  endif()
  # An image the firmware would refuse, or fault in, fails the build.
  if(SUBSYSTEM STREQUAL "efi_application")
    set(KIND application)
  else()
    set(KIND driver)
  endif()
  add_custom_command(TARGET ${NAME} POST_BUILD
      COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/image/check_image.py --arch ${UEFI_ARCH}
              --subsystem ${KIND} --remove-if-faulty ${IMAGE} > /dev/null)
endfunction()

add_efi_image(GlyphDump efi_application
              SOURCES ${APP_SOURCES} ${APP_MAIN_SOURCES} ${REPORT_SOURCES} LIBRARIES uefi_shell_app)

# The stick's start-up image, the runner's own images, and those that only the
# firmware tests use.
add_subdirectory(boot)
add_subdirectory(tools/images)
add_subdirectory(tests/firmware/images)
