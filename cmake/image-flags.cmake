# How the images' code is compiled, in one place: the firmware build uses these
# flags for its images, and the bench build compiles the engine with the same
# flags for the host, so that `make bench` measures the code as it ships.

# Freestanding: no C or C++ runtime to lean on.
set(IMAGE_FREESTANDING_FLAGS
    -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections)

# Optimised for size: -Oz is the smaller on x86, -Os on the others.
set(IMAGE_OPTIMISE_X86 -Oz)
set(IMAGE_OPTIMISE_OTHERS -Os)
# The firmware leaves floating-point and vector state to itself: the images use
# general registers only.
set(IMAGE_X86_GENERAL_REGISTERS -mno-sse -mno-mmx)

# Each architecture's flags after the freestanding ones. Firmware interrupt
# handlers may use the stack below the stack pointer: no red zone on x86.
set(IMAGE_ARCH_FLAGS_ia32
    ${IMAGE_OPTIMISE_X86} -mno-red-zone ${IMAGE_X86_GENERAL_REGISTERS} -mno-stack-arg-probe)
set(IMAGE_ARCH_FLAGS_x64 ${IMAGE_ARCH_FLAGS_ia32})
set(IMAGE_ARCH_FLAGS_aarch64 ${IMAGE_OPTIMISE_OTHERS} -mgeneral-regs-only)
# The firmware runs with the FPU and NEON off; Cortex-A15 divides in hardware.
# Addresses come from literal pools, not movw/movt pairs: those need MOV32
# base relocations, which U-Boot's loader refuses.
set(IMAGE_ARCH_FLAGS_arm ${IMAGE_OPTIMISE_OTHERS} -mfpu=none -mcpu=cortex-a15 -mno-movt)
# No F or D extension: integer code alone. Position-independent, reaching all
# data PC-relative, with no GOT; no linker relaxation, which lld 14 lacks.
set(IMAGE_ARCH_FLAGS_riscv64 ${IMAGE_OPTIMISE_OTHERS} -march=rv64imac -mabi=lp64 -mcmodel=medany
    -fpie -fdirect-access-external-data -mno-relax)

# The same code built for the host (x86-64), one flag set per optimisation
# level the images use: the x86 images' as they are, and the others' level
# with the host's nearest to general registers only.
set(IMAGE_HOST_FLAG_SETS x86 others)
set(IMAGE_HOST_FLAGS_x86 ${IMAGE_FREESTANDING_FLAGS} ${IMAGE_ARCH_FLAGS_x64})
set(IMAGE_HOST_FLAGS_others
    ${IMAGE_FREESTANDING_FLAGS} ${IMAGE_OPTIMISE_OTHERS} ${IMAGE_X86_GENERAL_REGISTERS})
set(IMAGE_HOST_ARCHS_x86 ia32 x64)
set(IMAGE_HOST_ARCHS_others aarch64 arm riscv64)
