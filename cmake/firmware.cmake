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

add_library(uefi_layer OBJECT ${UEFI_LAYER_SOURCES} uefi/CompilerSupport.cpp)

# Links an EFI image of the given subsystem from the layer and SOURCES.
function(add_efi_image NAME SUBSYSTEM)
  add_executable(${NAME} ${ARGN})
  target_link_libraries(${NAME} PRIVATE uefi_layer)
  string(JOIN " " LINK_FLAGS
      /machine:${UEFI_MACHINE} ${UEFI_MACHINE_FLAGS} /subsystem:${SUBSYSTEM}
      /entry:_ModuleEntryPoint /nodefaultlib /dynamicbase /nxcompat /opt:ref /opt:icf
      /debug:none /Brepro)
  set_target_properties(${NAME} PROPERTIES LINK_FLAGS "${LINK_FLAGS}" SUFFIX .efi)
endfunction()

add_efi_image(GlyphDump efi_application ${APP_SOURCES} ${REPORT_SOURCES})
