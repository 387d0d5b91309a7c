set(UEFI_ARCH x64)
set(UEFI_TRIPLE x86_64-unknown-windows)
include(${CMAKE_CURRENT_LIST_DIR}/uefi-common.cmake)
