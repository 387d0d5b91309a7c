set(UEFI_ARCH aarch64)
set(UEFI_TRIPLE aarch64-unknown-windows)
include(${CMAKE_CURRENT_LIST_DIR}/uefi-common.cmake)
