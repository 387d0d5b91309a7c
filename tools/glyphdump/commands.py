"""The commands a boot carries out, and what became of each.

One list serves both firmware families: edk2's UEFI Shell runs it as its
startup.nsh (shell.py), and where there is no shell, or the shell cannot do a
command, the runner's stand-in runs it from its own list (standin.py). Both
print the same markers around each command, so that one reader serves both:
"@@command N@@" before the N-th command, "@@status 0x<hex>@@" after an image
that ran, "@@refused [<status name>]@@" for one the firmware would not load
(the stand-in alone tells that), and "@@commands done@@" after the last.
"""

from dataclasses import dataclass
import os
import re


@dataclass(frozen=True)
class Marker:
    """A line the shell's script or the stand-in prints, as the stand-in's
    Print format has it (%d a number, %r a status name, %8X%8X a status in
    hex); pattern reads it back."""
    format: str

    @property
    def pattern(self):
        parts = re.split(r"(%d|%r|%8X%8X)", self.format)
        fields = {"%d": r"(-?\d+)", "%r": r"([^\]\r\n]*)",
                  # The shell's %lasterror% has as many digits as the value needs.
                  "%8X%8X": r"([0-9A-Fa-f]+)"}
        return re.compile("".join(fields.get(part) or re.escape(part) for part in parts))

    def text(self, *values):
        """The marker with values in place of its %d fields."""
        return self.format.replace("%d", "{}").format(*values)


# What edk2's UEFI Shell prints when it could not carry out a line of its
# script (an image it could not load, say); it then stops the script.
SCRIPT_ERROR = re.compile(r"Script Error Status: ([^\r\n]*) \(line number (\d+)\)")

COMMAND = Marker("@@command %d@@")
STATUS = Marker("@@status 0x%8X%8X@@")
REFUSED = Marker("@@refused [%r]@@")
DONE = Marker("@@commands done@@")


@dataclass(frozen=True)
class Echo:
    """Writes text and a line end."""
    text: str


@dataclass(frozen=True)
class Set:
    """Sets a shell variable, volatile, as the shell's set keeps it."""
    variable: str
    value: str


@dataclass(frozen=True)
class Unset:
    """Takes a shell variable away."""
    variable: str


@dataclass(frozen=True)
class _Image:
    """A command that starts image, a host file, on the volume under its own
    name; the status it returned follows it."""
    image: str
    has_status = True

    @property
    def name(self):
        return os.path.basename(self.image)

    @property
    def files(self):
        return {self.name: self.image}


@dataclass(frozen=True)
class Run(_Image):
    """Starts the image as the shell does, with args after its name as its
    argument list."""
    args: tuple = ()
    missing = "image"


@dataclass(frozen=True)
class Driver(_Image):
    """Loads and starts the driver image, which stays."""
    missing = "driver"


@dataclass(frozen=True)
class Enroll:
    """Enrolls db, KEK and PK from these signed payloads (.auth files, for
    time-based authenticated writes); PK ends setup mode and turns Secure
    Boot on there and then. When one does not take, the list ends there."""
    db: str
    kek: str
    pk: str

    @property
    def files(self):
        return {"db.auth": self.db, "KEK.auth": self.kek, "PK.auth": self.pk}


@dataclass(frozen=True)
class Script:
    """Lines for the UEFI Shell itself, as a user's script has them."""
    lines: tuple


def files_of(command):
    """The files command needs on the volume: name there -> host file."""
    return getattr(command, "files", {})


@dataclass
class CommandResult:
    command: object
    text: str = ""           # what it wrote, as the console had it (CR LF)
    status: int = None       # Run and Driver: what the image returned, as EFI_STATUS
    refused: str = None      # the status name when the firmware would not load or start
                             # the image (the stand-in's word, or the shell's script error)
    began: float = None      # when its marker came, seconds from QEMU's start; None: never
    ended: bool = False      # the next marker came after it: all it wrote is in text

    @property
    def ran(self):
        return self.began is not None


def read_results(commands, booted):
    """One CommandResult per command, from the console of the boot that ran
    them (booted, a RunResult)."""
    text, console = booted.console_text, booted.console
    results = [CommandResult(command) for command in commands]
    starts, at, raw_at = [], 0, 0
    for number, result in enumerate(results, 1):
        marker = COMMAND.text(number)
        found = text.find(marker + "\r\n", at)
        raw = console.find(marker.encode(), raw_at)
        if found < 0 or raw < 0:
            break
        result.began = booted.seconds_at(raw)
        at, raw_at = found + len(marker) + 2, raw + len(marker)
        starts.append((found, at))
    done = text.find(DONE.text(), at)
    for index, (_, begin) in enumerate(starts):
        result = results[index]
        if index + 1 < len(starts):
            end, result.ended = starts[index + 1][0], True
        else:
            end, result.ended = (done, True) if done >= 0 else (len(text), False)
        section = text[begin:end]
        result.text = section
        if not getattr(result.command, "has_status", False):
            continue
        # The last of each: the image's own text comes before ours.
        status = _last(STATUS.pattern, section)
        refused = _last(REFUSED.pattern, section) or _last(SCRIPT_ERROR, section)
        if status and (not refused or status.start() > refused.start()):
            result.text, result.status = section[:status.start()], int(status.group(1), 16)
        elif refused:
            result.text, result.refused = section[:refused.start()], refused.group(1)
    return results


def _last(pattern, text):
    found = None
    for found in pattern.finditer(text):
        pass
    return found


def volume_files(commands):
    """Every file the commands need on the volume, name -> host file; a
    ValueError when two different files would take one name."""
    files = {}
    for command in commands:
        for name, path in files_of(command).items():
            known = files.setdefault(name, path)
            if os.path.realpath(known) != os.path.realpath(path):
                raise ValueError(f"{known} and {path} would both be {name} on the volume")
    return files

