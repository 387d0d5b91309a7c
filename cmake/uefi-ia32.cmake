set(UEFI_ARCH ia32)
set(UEFI_TRIPLE i686-unknown-windows)
include(${CMAKE_CURRENT_LIST_DIR}/uefi-common.cmake)
