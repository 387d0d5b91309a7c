set(UEFI_ARCH riscv64)
set(UEFI_TRIPLE riscv64-unknown-elf)
include(${CMAKE_CURRENT_LIST_DIR}/uefi-common.cmake)
# lld writes no PE/COFF for RISC-V: the images are linked as position-independent
# ELF, which cmake/firmware.cmake turns into PE.
set(CMAKE_LINKER ld.lld)
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_LINKER> <LINK_FLAGS> <CMAKE_CXX_LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
