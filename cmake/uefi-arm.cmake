set(UEFI_ARCH arm)
set(UEFI_TRIPLE thumbv7-unknown-windows)
include(${CMAKE_CURRENT_LIST_DIR}/uefi-common.cmake)
