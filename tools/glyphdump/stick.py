"""The stick `make usb` writes, booted by the firmware's own removable-media
boot: what the runner answers on its console and what its start-up image's
lines (boot/StartGlyphDump.cpp) say of the run; and U-Boot's words on the
console, which the runner and the lab both answer."""

import re
import time

from .exits import Exit
from .firmware import ARCHS, UBOOT
from .qemu import SECURE_BOOT_REFUSALS, boot_option_failures

# The stick's start-up image speaks in lines of its own, and asks for a key at the end.
START = b"GlyphDump: "
LINE = re.compile(r"^" + START.decode() + r"([^\r\n]*)\r?$", re.M)
PROMPT = START + b"press a key"
SAVED = "the report is saved as "
REFUSED = "Secure Boot refused "
# The db certificate a signed stick carries at its top, for a firmware's enrollment menu.
CERTIFICATE = "GlyphDump.cer"
RETURNED = re.compile(r" returned (.*)$")
# What edk2 starts when no boot option would: its own shell.
OWN_SHELL = b"UEFI Interactive Shell"

# U-Boot counts down before its own boot; a key stops it at its prompt, where
# the runner (and the lab) types the boot it wants itself, two seconds sooner.
AUTOBOOT = b"Hit any key to stop autoboot"
UBOOT_PROMPT = b"=> "
# U-Boot boots the stick by its own boot, which finds its removable-media path.
UBOOT_OWN_BOOT = "run bootcmd\r"
# A stick on QEMU's virtio disk, as U-Boot's storage commands reach it.
UBOOT_VIRTIO = {"scan": "virtio scan", "storage": "virtio 0:1"}


def uboot_boot_path(arch):
    """The removable-media boot path of arch as U-Boot's load command names it."""
    return "efi/boot/" + ARCHS[arch].boot_file.lower()


def uboot_boot_commands(path, storage, scan):
    """U-Boot's commands that load the image at path from its storage and
    start it: scan finds the storage, storage names the partition as U-Boot's
    load command does (virtio 0:1, usb 0:1, mmc 1:1)."""
    return [scan, f"load {storage} ${{kernel_addr_r}} {path}", "bootefi ${kernel_addr_r}"]


def without_uboot_cr(text):
    """A console's text with U-Boot's CR before its CR LF dropped: its serial
    console puts a CR of its own before every LF, which is no line of its own."""
    return text.replace("\r\r\n", "\r\n")


class UBootPrompt:
    """Stops U-Boot's autoboot countdown and types command at its prompt."""

    # Where it stands, in this order: nothing sent yet; the key sent, its
    # prompt awaited; the command typed, nothing more to do.
    COUNTING_DOWN, INTERRUPTED, TYPED = range(3)

    def __init__(self, command):
        self.command, self.state = command, self.COUNTING_DOWN

    def answer(self, console, send):
        if self.state == self.COUNTING_DOWN and AUTOBOOT in console:
            send(b" ")
            self.state = self.INTERRUPTED
        if self.state == self.INTERRUPTED and UBOOT_PROMPT in console[console.index(AUTOBOOT):]:
            send(self.command.encode())
            self.state = self.TYPED
        return False


class Key:
    """Gives the stick the key it asks for at its end; the run is over a
    moment later, once the firmware has it."""

    def __init__(self):
        self.sent_at = None

    def answer(self, console, send):
        if self.sent_at is None and PROMPT in console:
            send(b" ")
            self.sent_at = time.monotonic()
        return self.sent_at is not None and time.monotonic() - self.sent_at > 0.2


class NoStartUp:
    """Ends the run when the firmware has given up on the disk before the
    stick's start-up image spoke: edk2 then starts its own UEFI Shell, and
    U-Boot's own boot comes back to its prompt."""

    def __init__(self, family):
        self.family = family

    def answer(self, console, send):
        if START in console:
            return False
        if self.family == UBOOT:
            typed = console.find(UBOOT_OWN_BOOT.encode().strip())
            return typed >= 0 and UBOOT_PROMPT in console[typed:]
        return OWN_SHELL in console


def answers(family):
    return ([UBootPrompt(UBOOT_OWN_BOOT)] if family == UBOOT else []) + [Key(), NoStartUp(family)]


def read(result):
    """Fills in result (a RunResult of a stick's boot that went well) from
    the stick's lines: the report GlyphDump printed, exit 0 when the stick
    saved it, 1 or 5 with what the stick said when not, 2 when it said
    nothing."""
    text = result.console_text
    lines = [(found.start(), found.end(), found.group(1)) for found in LINE.finditer(text)]
    said = [line for _, _, line in lines]
    # What the stick told, beside the running line and its prompt.
    told = [line for line in said
            if not line.startswith("running ") and not (START + line.encode()).startswith(PROMPT)]
    result.stick_lines = [START.decode() + line for line in told]
    running = [index for index, (_, _, line) in enumerate(lines) if line.startswith("running ")]
    if running:
        first = running[0]
        after = lines[first + 1][0] if first + 1 < len(lines) else len(text)
        result.raw = text[lines[first][1]:after].lstrip("\n")
    returned = [found.group(1) for found in map(RETURNED.search, said) if found]
    if any(line.startswith(SAVED) for line in said) and returned == ["Success"]:
        return result
    if not said:
        result.exit_code = Exit.BOOT_FAILED
        result.message = "the firmware did not start the stick's start-up image"
        if OWN_SHELL in result.console:
            result.message += " and started its own UEFI Shell: the disk holds none it could boot"
        elif result.family == UBOOT:
            result.message += ": U-Boot's own boot found none on this disk"
    else:
        result.exit_code = (Exit.REFUSED if any(line.startswith(REFUSED) for line in said)
                            else Exit.IMAGE_ERROR)
        result.message = "the stick said: " + "; ".join(
            line for line in told if not line.endswith(" returned Success"))
    return result


def refused(result):
    """result (a RunResult of a stick's boot that failed) as exit 5 with the
    firmware's own line when Secure Boot refused the stick's start-up image;
    as it is otherwise."""
    if result.exit_code == Exit.BOOT_FAILED:
        # edk2's boot manager on the stick's start-up image (it then boots
        # nothing): a boot option on a device, not one of the firmware's own
        # applications (Fv(...)).
        refusals = [failure for failure in boot_option_failures(result.console_text)
                    if failure.action == "load" and failure.device.startswith("PciRoot") and
                    failure.status in SECURE_BOOT_REFUSALS]
        if refusals:
            result.exit_code = Exit.REFUSED
            result.message = f"the firmware refused the stick's start-up image: {refusals[0].line}"
    return result
