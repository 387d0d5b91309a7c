"""LAVA device dictionaries and jobs for the GlyphDump stick: one QEMU
device and job for each of the lab's boards (every pair the runner knows),
and the two forms a farm runs on a real board: a board whose stick is
written by a flasher command and booted by a power cycle, and a U-Boot
board that loads the stick's start-up image with its own storage commands.

The dictionaries here are whole: `lava-run` reads them without a server. A
server refuses those: it renders each device's dictionary from its device-type
templates, so server_device extends the server's own base.jinja2 with the
same actions, and server_job asks for the board's devices by their tag (the
real-board forms for a server are board_types.py's).
Every job turns the console into the same test cases (lab/cases.py): with
an expected answer (expected, a cases.Expected), cases that judge the glyph."""

from dataclasses import dataclass
import pathlib

import yaml

from .. import boards
from ..cases import monitors
from glyphdump import qemu  # (boards puts the tools on the path)
from glyphdump.stick import AUTOBOOT, UBOOT_PROMPT, uboot_boot_commands

# What the dispatcher's actions ask of a device's constants; a server's
# base.jinja2 sets the same (here: LAVA's own defaults).
CONSTANTS = {
    "posix": {"lava_test_sh_cmd": "/bin/sh", "lava_test_results_dir": "/lava-%s",
              "lava_test_shell_file": "~/.bashrc"},
    "shutdown-message": "The system is going down for reboot NOW",
    "kernel-start-message": "Linux version [0-9]",
    "default-shell-prompt": "lava-test: # ",
    "spawn_maxread": "4092",
    "failure_retry": 1,
    "boot_retry": 0,
}
TIMEOUTS = {"job": {"minutes": 10}, "action": {"minutes": 5}, "connection": {"minutes": 3}}


def file_url(path):
    return pathlib.Path(path).absolute().as_uri()


def _options(flags):
    """QEMU's flags as LAVA's options: one string per flag with its value."""
    return [flag + (" " + value if value else "") for flag, value in boards.grouped(flags)]


def qemu_device(board):
    """The device dictionary of a QEMU board: the board's flags and the serial
    console on QEMU's standard input and output, where the dispatcher reads it."""
    return {
        "constants": CONSTANTS,
        "parameters": {},
        "available_architectures": [board.debian_arch],
        "actions": {
            "deploy": {"connections": {"serial": None}, "methods": {"image": {"parameters": {}}}},
            "boot": {"connections": {"serial": None}, "methods": {"qemu": {"parameters": {
                "command": board.qemu,
                "options": _options(board.flags + qemu.CONSOLE),
            }}}},
        },
        "timeouts": {"actions": {}, "connections": {}},
    }


def firmware_images(board, paths=None):
    """The board's firmware files as a job's images: Debian's files, or
    those paths (name -> file) gives, each handed to QEMU as the records say."""
    paths = paths or {}
    return {name: {"url": file_url(paths.get(name, path)),
                   "image_arg": " ".join(boards.file_arguments(kind, "{" + name + "}"))}
            for name, kind, path in board.files}


def stick_image(stick):
    return {"url": file_url(stick),
            "image_arg": " ".join(boards.stick_arguments("{stick}"))}


def _job(name, device_type, actions, context=None, expected=None):
    job = {"job_name": name, "device_type": device_type, "timeouts": TIMEOUTS,
           "priority": "medium", "visibility": "public"}
    if context:
        job["context"] = context
    job["actions"] = actions + [{"test": {"timeout": {"minutes": 3},
                                          "monitors": monitors(expected)}}]
    return job


def server_device(board):
    """A server's device dictionary of a QEMU board: base.jinja2 (which every
    LAVA server has) gives the constants and timeouts, the body is the
    board's, as qemu_device has it."""
    device = qemu_device(board)
    body = {"available_architectures": device["available_architectures"],
            "actions": device["actions"]}
    return ("{% extends 'base.jinja2' %}\n{% block body %}\n" +
            yaml.safe_dump(body, sort_keys=False, default_flow_style=False, width=100) +
            "{% endblock body %}\n")


def server_tag(board):
    """The tag of a server's devices for the board, which its jobs ask for."""
    return "glyphdump-" + board.name


def server_job(board, stick, expected=None):
    """qemu_job for a server: on the stock device type qemu, one of the
    devices tagged for the board."""
    job = qemu_job(board, stick, expected=expected)
    job["tags"] = [server_tag(board)]
    return job


def qemu_job(board, stick, firmware=None, device_type="qemu", expected=None):
    """The job that boots the stick on a QEMU board: the firmware files and
    the stick deployed as copies the board may write, the board booted by the
    firmware's own boot."""
    return _job(f"GlyphDump stick on {board.name}", device_type, [
        {"deploy": {"to": "tmpfs", "timeout": {"minutes": 2},
                    "images": {**firmware_images(board, firmware), "stick": stick_image(stick)}}},
        {"boot": {"method": "qemu", "media": "tmpfs", "timeout": {"minutes": 3}}},
    ], context={"arch": board.debian_arch}, expected=expected)


@dataclass(frozen=True)
class RealBoard:
    """How a farm reaches a real board: the commands its device dictionary
    names. Each is a shell command run on the dispatcher."""
    connect: str      # the serial console on standard input and output (telnet to ser2net, ...)
    power_on: str
    power_off: str
    power_cycle: str  # LAVA's hard_reset
    flasher: str      # writes {STICK}, the downloaded stick, to the board's stick


# The two forms of a real board's job.
FLASHER, UBOOT_COMMANDS = "flasher", "u-boot-commands"
FORMS = (FLASHER, UBOOT_COMMANDS)
# What U-Boot prints as bootefi starts an image it loaded: the end of the
# boot commands for LAVA (its default, "Starting kernel", is Linux's).
UBOOT_BOOTING = r"Booting /\S*"
# U-Boot's words for a load or a boot that failed, as patterns (it also says
# "Failed to load EFI variables" on every UEFI boot, and that is no failure;
# the quote as \x27, which a server's templates put between quotes of their own).
UBOOT_ERRORS = ["Resetting CPU", "Must RESET board to recover", r"Failed to load \x27",
                "Unknown command", "Wrong Image Format"]


def board_device(real, form):
    """The device dictionary of a real board in one of the two forms."""
    boot_methods = {"minimal": None}
    constants = dict(CONSTANTS)
    if form == UBOOT_COMMANDS:
        # LAVA's bootloader prompt is U-Boot's without the space after it.
        boot_methods = {"u-boot": {"parameters": {
            "bootloader_prompt": UBOOT_PROMPT.decode().strip(),
            "interrupt_prompt": AUTOBOOT.decode(),
            "interrupt_char": " ", "needs_interrupt": True}}}
        constants["u-boot"] = {
            "interrupt-prompt": AUTOBOOT.decode(), "interrupt-character": " ",
            "interrupt_ctrl_list": [], "interrupt-newline": True,
            "final-message": UBOOT_BOOTING, "error-messages": UBOOT_ERRORS}
    return {
        "constants": constants,
        "parameters": {},
        "commands": {"connect": real.connect, "power_on": real.power_on,
                     "power_off": real.power_off, "hard_reset": real.power_cycle},
        "actions": {
            "deploy": {"connections": {"serial": None},
                       "methods": {"flasher": {"commands": [real.flasher]}}},
            "boot": {"connections": {"serial": None}, "methods": boot_methods},
        },
        "timeouts": {"actions": {}, "connections": {}},
    }


def uboot_commands(boot_file, storage="usb 0:1", scan="usb start"):
    """U-Boot's commands that load the stick's start-up image from a real
    board's storage, a USB stick unless storage and scan say otherwise (see
    uboot_boot_commands), and start it."""
    return uboot_boot_commands(boot_file, storage, scan)


def board_job(form, stick_url, device_type, commands=None, expected=None):
    """A real board's job: the stick written by the device's flasher, then
    the board power-cycled and booted by its firmware's own boot (FLASHER),
    or U-Boot interrupted and given commands (UBOOT_COMMANDS)."""
    boot = {"method": "minimal", "timeout": {"minutes": 3}}
    if form == UBOOT_COMMANDS:
        boot = {"method": "u-boot", "commands": commands, "timeout": {"minutes": 3}}
    return _job(f"GlyphDump stick on a {device_type} board ({form})", device_type, [
        {"deploy": {"to": "flasher", "timeout": {"minutes": 5},
                    "images": {"stick": {"url": stick_url}}}},
        {"boot": boot},
    ], expected=expected)
