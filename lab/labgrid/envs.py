"""labgrid environments for the GlyphDump test (lab/labgrid/test_glyphdump.py):
one for QEMU on each of the lab's boards, and one for the stand-in board in
the shape of a real board's (board-example.yaml beside this file). Each
target's StickStrategy (strategy.py) boots the stick.

Every environment names the stick as its image "stick". A QEMU board boots
copies, in the folder its path "board" names: a file named like each of its
images ("stick", "vars"), which the strategy writes afresh from the image
before it powers the board on, as it writes a real board's stick."""

import shlex

from .. import boards

# What the environments import (labgrid loads each by its module name): the
# strategy every target boots the stick with, and the QEMU boards' driver.
STRATEGY = "lab.labgrid.strategy"
QEMU_DRIVER = "lab.labgrid.qemudriver"


def qemu_env(board, stick, folder):
    """labgrid's QEMU driver (EagerQEMUDriver, qemudriver.py) on the board:
    its machine and CPU, and the rest of its flags, the firmware files and
    the stick as extra arguments (the driver's own disk option knows only two
    of QEMU's machines)."""
    machine, cpu = boards.machine_and_cpu(board)
    images, arguments = {"stick": stick}, []
    for name, option, path in board.files:
        if name == "vars":  # the store the firmware writes: a copy
            images[name], path = path, f"{folder}/{name}"
        arguments += boards.file_arguments(option, path)
    arguments += boards.stick_arguments(f"{folder}/stick")
    # The driver names the machine, the CPU and the memory itself, and its
    # -nographic stands for -display none.
    memory = boards.value_of(board.flags, "-m")
    extra = list(board.flags_without("-machine", "-cpu", "-m", "-display")) + arguments
    return {
        "imports": [QEMU_DRIVER, STRATEGY],
        "targets": {"main": {"drivers": {
            "EagerQEMUDriver": {
                "qemu_bin": "qemu",
                "machine": machine,
                "cpu": cpu,
                "memory": memory + "M",
                "extra_args": " ".join(shlex.quote(word) for word in extra),
            },
            "StickStrategy": {"copies": "board"},
        }}},
        "tools": {"qemu": f"/usr/bin/{board.qemu}"},
        "images": images,
        "paths": {"board": folder},
    }


def board_env(real, stick, serial, uboot_commands=None):
    """The stand-in board as a real board: its serial port, power through
    external commands, and the stick written by its flasher command; on a
    U-Boot board given its boot commands, those (a LAVA job's)."""
    strategy = {"flasher": real.flasher.replace(" {STICK}", "")}
    if uboot_commands:
        strategy["uboot_commands"] = list(uboot_commands)
    return {
        "imports": [STRATEGY],
        "targets": {"main": {
            "resources": {"RawSerialPort": {"port": serial, "speed": 115200}},
            "drivers": {
                "SerialDriver": {},
                "ExternalPowerDriver": {"cmd_on": real.power_on, "cmd_off": real.power_off,
                                        "cmd_cycle": real.power_cycle},
                "StickStrategy": strategy,
            },
        }},
        "images": {"stick": stick},
    }
