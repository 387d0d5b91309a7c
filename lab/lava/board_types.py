"""The real-board forms as a LAVA server takes them: a device dictionary that
extends a device type the server ships (lava-server's device-type
templates), and a job for that type. A server refuses the standalone
dictionaries of jobs.board_device; its own device types already know a
board's U-Boot (its prompt, how to interrupt it) and its deploy and boot
methods, and the dictionary gives them the farm's commands.

Each type below was read in lava-server's templates for what the form
needs: U-Boot's boot method with commands of the job's (every type that
extends base-uboot.jinja2), or the flasher deploy (when the dictionary sets
flasher_deploy_commands) with the minimal boot, the firmware booting the
stick by itself."""

from dataclasses import dataclass
import json

from glyphdump.firmware import EDK2, UBOOT
from .jobs import (FLASHER, UBOOT_BOOTING, UBOOT_COMMANDS, UBOOT_ERRORS, RealBoard, board_job,
                   uboot_commands)

# The type of our own, where no stock type fits (lab/lava/device-types/).
GLYPHDUMP_BOARD = "glyphdump-board"


@dataclass(frozen=True)
class DeviceType:
    name: str     # the device type, as the server names it (its template NAME.jinja2)
    form: str     # jobs.FORMS
    arch: str     # the stick the board boots
    family: str   # its firmware's family
    # In the U-Boot form, the stick as U-Boot's storage commands reach it
    # (jobs.uboot_commands): here the card a USB-SD-mux hands the board,
    # in the board's SD slot.
    storage: dict = None


def sd_card(device):
    return {"storage": f"mmc {device}:1", "scan": "mmc rescan"}


DEVICE_TYPES = [
    # U-Boot boards of three kinds: the stick's own storage commands after
    # U-Boot's prompt, which each type knows ("U-Boot>", "=>", "U-Boot").
    DeviceType("bcm2711-rpi-4-b", UBOOT_COMMANDS, "aarch64", UBOOT, sd_card(0)),  # Raspberry Pi 4
    DeviceType("rk3399-rock-pi-4b", UBOOT_COMMANDS, "aarch64", UBOOT, sd_card(1)),  # mmc 0: eMMC
    DeviceType("beaglebone-black", UBOOT_COMMANDS, "arm", UBOOT, sd_card(0)),  # 32-bit ARM
    # A U-Boot board booted from the stick (the card, or USB storage) by
    # U-Boot's own boot: every base-uboot type has the flasher deploy and
    # the minimal boot.
    DeviceType("bcm2711-rpi-4-b", FLASHER, "aarch64", UBOOT),
    # PCs: the stock x86 SBC types with the flasher deploy and the minimal
    # boot; the generic x86 type has neither (only TFTP, NBD, SSH and
    # iPXE), so any other PC is a glyphdump-board.
    DeviceType("seco-c61", FLASHER, "x64", EDK2),
    DeviceType(GLYPHDUMP_BOARD, FLASHER, "x64", EDK2),
]

# How a farm reaches a board, as a server's dictionary names it: the serial
# console through ser2net, power through a PDU (lavapdu's client) and the
# stick through a USB-SD-mux. A farm puts its own hosts, ports and disks.
# The flasher is a command a step (the server runs each without a shell).
FARM_FLASHER = [
    "usbsdmux /dev/sg0 host",
    "dd if={STICK} of=/dev/disk/by-id/usb-LinuxAut_sdmux_HS-SD_MMC_000000001-0:0 bs=1M conv=fsync",
    "usbsdmux /dev/sg0 dut",
]
FARM_BOARD = RealBoard(
    connect="telnet ser2net.lab 7001",
    power_on="pduclient --daemon pdu.lab --hostname pdu01 --port 3 --command on",
    power_off="pduclient --daemon pdu.lab --hostname pdu01 --port 3 --command off",
    power_cycle="pduclient --daemon pdu.lab --hostname pdu01 --port 3 --command reboot",
    flasher=" && ".join(FARM_FLASHER))
# The tag of the devices whose stick a flasher writes, which the jobs ask for.
STICK_TAG = "glyphdump-stick"


def server_board_device(device_type, real=FARM_BOARD, flasher=FARM_FLASHER):
    """The device dictionary of a board of device_type: the type's template
    with the farm's commands and, in the U-Boot form, what U-Boot prints as
    it starts the stick and when it fails (as jobs.board_device has them)."""
    values = {"connection_command": real.connect, "power_on_command": real.power_on,
              "power_off_command": real.power_off, "hard_reset_command": real.power_cycle,
              "flasher_deploy_commands": list(flasher)}
    if device_type.form == UBOOT_COMMANDS:
        values.update(uboot_final_message=UBOOT_BOOTING, uboot_error_messages=UBOOT_ERRORS)
    # A JSON value is a Jinja2 literal.
    return "".join([f"{{% extends '{device_type.name}.jinja2' %}}\n"] +
                   [f"{{% set {name} = {json.dumps(value)} %}}\n"
                    for name, value in values.items()])


def server_board_job(device_type, stick_url, boot_file, expected=None):
    """jobs.board_job for a server: on the device type, one of its devices
    tagged for the stick; U-Boot loads boot_file from the board's storage;
    expected, as board_job takes it."""
    commands = uboot_commands(boot_file, **device_type.storage) if device_type.storage else None
    job = board_job(device_type.form, stick_url, device_type.name, commands, expected)
    job["tags"] = [STICK_TAG]
    return job
