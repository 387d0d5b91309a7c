"""The Python half of the runner's stand-in for the UEFI Shell
(tools/images/ShellStandIn.cpp): the list it runs, and every line it prints,
listed once here as its Print formats have them (a test finds the same in the
C++ file).

Booted from the removable-media path, the stand-in runs the list where
the firmware has no shell (U-Boot) or the shell cannot do a command (enroll;
Debian's edk2 builds also start no shell under Secure Boot)."""

from .commands import COMMAND, DONE, REFUSED, STATUS, Driver, Echo, Enroll, Marker, Run, Set, Unset
from .exits import Exit, Failure
from .quoting import quoted
from .firmware import image_path

FILE = "launch.txt"
# What the stand-in reads of a line: longer ones, and more fields, it would cut.
LINE_CHARS, FIELDS = 256, 16
# The most of its list it reads: a longer list it would not run at all.
LIST_BYTES = 64 * 1024

# What SecureBoot and SetupMode read: once at its start, once after enrolling.
MODE = Marker("@@secure-boot %d setup-mode %d@@")
# Each of db, KEK and PK (0, 1, 2) as it was enrolled.
ENROLLED = Marker("@@enrolled %d [%r]@@")
NO_LIST = Marker("@@no launch list [%r]@@")
UNKNOWN = Marker("@@unknown command@@")
# How many images stand loaded: at the start, and after each refusal.
LOADED = Marker("@@images loaded %d@@")
MARKERS = (COMMAND, STATUS, REFUSED, DONE, MODE, ENROLLED, NO_LIST, UNKNOWN, LOADED)

# Each command's word and the fields after it, tab-separated on its line.
COMMANDS = {
    Echo: ("echo", lambda c: [c.text]),
    Set: ("set", lambda c: [c.variable, c.value]),
    Unset: ("unset", lambda c: [c.variable]),
    Run: ("run", lambda c: [c.name, *c.args]),
    Driver: ("driver", lambda c: [c.name]),
    Enroll: ("enroll", lambda c: []),
}


def path(arch):
    """The stand-in as `make` builds it."""
    return image_path(arch, "tool-images/ShellStandIn.efi")


def can(command):
    return type(command) in COMMANDS


def listing(commands):
    """The stand-in's list for commands: ASCII, a line each, fields by tabs."""
    lines = []
    for command in commands:
        word, arguments = COMMANDS[type(command)]
        fields = [word, *arguments(command)]
        line = "\t".join(fields)
        if any("\t" in f or "\n" in f or "\r" in f for f in fields) or not line.isascii():
            raise Failure(Exit.USAGE, "a stand-in command holds ASCII alone, without tabs or "
                                      f"line ends: {quoted(repr(fields))}")
        if len(line) > LINE_CHARS or len(fields) > FIELDS:
            raise Failure(Exit.USAGE, f"a stand-in command has at most {FIELDS} fields and "
                                      f"{LINE_CHARS} characters: {quoted(repr(fields))}")
        lines.append(line + "\r\n")
    text = "".join(lines)
    if len(text) > LIST_BYTES:
        raise Failure(Exit.USAGE, f"the stand-in's list holds at most {LIST_BYTES} bytes: "
                                  f"these {len(commands)} commands take {len(text)}")
    return text


def no_outcome(result, booted):
    return ("the stand-in did not say what became of the image "
            "(--keep DIR keeps the console log)")
