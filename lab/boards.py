"""The QEMU boards the lab runs GlyphDump's stick on: one for each pair of
architecture and firmware family in the runner's records
(tools/glyphdump/firmware.py), which stay the one table of them. A board is
the runner's QEMU command line (tools/glyphdump/qemu.py, which builds and
comments every part of it) without the console and the disk: its base flags
and, apart, the firmware's files, so that a LAVA job or a labgrid environment
can hand each file over as an image of its own (a farm's own firmware build
instead of Debian's, say)."""

from dataclasses import dataclass

from glyphdump import qemu
from glyphdump.firmware import ARCHS, EDK2, UBOOT, pairs  # noqa: F401
from glyphdump.stick import uboot_boot_path


@dataclass(frozen=True)
class Board:
    arch: str
    family: str
    qemu: str                 # the QEMU system emulator
    flags: tuple              # the runner's base flags for the pair (qemu.base_flags)
    files: tuple              # (name, kind, path) of each firmware file, in QEMU's order:
                              # its image's name in a job or an environment; the file as the
                              # records name it, which file_arguments takes (so far the same
                              # word); Debian's path
    debian_arch: str          # the architecture as LAVA's job context names it

    @property
    def name(self):
        return f"{self.arch}-{self.family}"

    @property
    def machine(self):
        """The board's QEMU machine, with its properties (q35,smm=on)."""
        return value_of(self.flags, "-machine")

    @property
    def cpu(self):
        """The CPU the records name, or None where they leave it to QEMU."""
        return value_of(self.flags, "-cpu")

    def flags_without(self, *options):
        """The flags without those options (each with its value)."""
        out = []
        for flag, value in grouped(self.flags):
            if flag not in options:
                out += [flag] + ([value] if value else [])
        return tuple(out)

    @property
    def stick_boot_file(self):
        """The stick's start-up image as U-Boot's load command names it."""
        return uboot_boot_path(self.arch)


def grouped(flags):
    """QEMU's flags as (flag, value) pairs; the value is None for a flag that
    takes none (the word after it is another flag)."""
    pairs_, index = [], 0
    while index < len(flags):
        value = flags[index + 1] if index + 1 < len(flags) else None
        if value is not None and value.startswith("-"):
            value = None
        pairs_.append((flags[index], value))
        index += 2 if value is not None else 1
    return pairs_


def value_of(flags, option):
    return next((value for flag, value in grouped(flags) if flag == option), None)


# The Debian architecture names LAVA's QEMU device type knows (its job context).
_LAVA_ARCH = {"ia32": "i386", "x64": "x86_64", "aarch64": "aarch64", "arm": "arm",
              "riscv64": "riscv64"}


def qemu_board(arch, family):
    """The QEMU command line of a pair, as the runner builds it, split into a
    Board: the base flags and the firmware's files. The disk (stick_arguments)
    and the serial console are each caller's own."""
    record = ARCHS[arch]
    firmware = record.firmware[family]
    files = tuple((name, name, path) for name, path in qemu.firmware_files(firmware))
    return Board(arch, family, record.qemu, tuple(qemu.base_flags(firmware)), files,
                 _LAVA_ARCH[arch])


def boards():
    """A Board for every pair the runner knows, in the records' order."""
    return [qemu_board(arch, family) for arch, family in pairs()]


def file_arguments(kind, path):
    """QEMU's arguments for one of a board's firmware files at path, as the
    runner gives them (edk2's code read-only, its variable store a copy that
    the firmware writes)."""
    return qemu.firmware_file_arguments(kind, path)


def stick_arguments(path):
    """QEMU's arguments for the stick at path, written to as a USB stick would
    be: the runner's for a disk."""
    return qemu.disk_arguments(path)


def machine_and_cpu(board):
    """The board's machine and CPU, each as the records name it or, where
    they leave it to QEMU, as QEMU picks it (labgrid's QEMU driver must name
    both): asked of QEMU itself, so that the board stays the runner's."""
    machine, cpu = board.machine, board.cpu
    if machine and cpu:
        return machine, cpu
    listed = qemu.machines(board.qemu)
    name = machine.split(",")[0] if machine else None
    for entry in listed:
        if (entry.get("is-default") if name is None else
                name in (entry["name"], entry.get("alias"))):
            machine = machine or entry.get("alias") or entry["name"]
            if cpu is None:
                if "default-cpu-type" not in entry:
                    break
                # "qemu64-x86_64-cpu": the model, its architecture, "-cpu".
                cpu = entry["default-cpu-type"].rsplit("-", 2)[0]
            return machine, cpu
    raise RuntimeError(f"{board.qemu} names no default machine or CPU for {board.name}")
