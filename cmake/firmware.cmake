# The EFI images: freestanding, no C or C++ runtime, PE32 (IA32) or PE32+ (X64).
add_compile_options(
    --target=${UEFI_TRIPLE}
    -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -mno-stack-arg-probe -mno-red-zone -mno-sse -mno-mmx
    -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections -Os)

if(UEFI_ARCH STREQUAL "ia32")
  set(UEFI_MACHINE x86)
  set(UEFI_MACHINE_FLAGS /safeseh:no)
else()
  set(UEFI_MACHINE x64)
  set(UEFI_MACHINE_FLAGS)
endif()

add_library(uefi_core OBJECT ${UEFI_CORE_SOURCES} uefi/CompilerSupport.cpp)
add_library(uefi_shell_app OBJECT ${UEFI_SHELL_APP_SOURCES})

# Links an EFI image: NAME, its subsystem, its entry symbol, then its sources
# and object libraries.
function(add_efi_image NAME SUBSYSTEM ENTRY)
  cmake_parse_arguments(IMAGE "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${NAME} ${IMAGE_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${IMAGE_LIBRARIES} uefi_core)
  string(JOIN " " LINK_FLAGS
      /machine:${UEFI_MACHINE} ${UEFI_MACHINE_FLAGS} /subsystem:${SUBSYSTEM}
      /entry:${ENTRY} /nodefaultlib /dynamicbase /nxcompat /opt:ref /opt:icf
      /debug:none /Brepro)
  set_target_properties(${NAME} PROPERTIES LINK_FLAGS "${LINK_FLAGS}" SUFFIX .efi)
endfunction()

add_efi_image(GlyphDump efi_application _ModuleEntryPoint
              SOURCES ${APP_SOURCES} ${REPORT_SOURCES} LIBRARIES uefi_shell_app)

# Images that only the firmware tests use; never part of the tool.
add_subdirectory(tests/firmware/images)
