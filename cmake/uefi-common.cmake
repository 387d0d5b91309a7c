# Cross build of UEFI images with clang and lld-link; included by the per-arch
# toolchain files, which set UEFI_ARCH and UEFI_TRIPLE first.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR ${UEFI_ARCH})
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${UEFI_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${UEFI_TRIPLE})
set(CMAKE_LINKER lld-link)
# No C runtime to link a test program against: probe with a static library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_LINKER> <LINK_FLAGS> <CMAKE_CXX_LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
