"""edk2's UEFI Shell: the command list as its startup.nsh, what the runner
answers it on the console, and what its output says when a command did not
get to run."""

import re

from . import quoting
from .commands import COMMAND, DONE, SCRIPT_ERROR, Driver, Echo, Run, Script, Set, Unset
from .exits import Exit, Failure

FILE = "startup.nsh"
# The shell counts down before it runs startup.nsh; any key but ESC starts it at once.
COUNTDOWN = re.compile(rb"in (\d+) seconds to skip")
# The shell's own status after each image: %lasterror% is 0x and its hex digits.
STATUS_LINE = "echo @@status %lasterror%@@"
# What a line of the script may hold as it stands: the shell reads anything
# else as a quote, a variable, a redirection or a comment.
PLAIN = re.compile(r"[A-Za-z0-9_.:\\/@ -]*")


class Countdown:
    """Answers the shell's countdown, so that startup.nsh starts at once."""

    def __init__(self):
        self.answered = False

    def answer(self, console, send):
        if not self.answered and COUNTDOWN.search(console):
            send(b" ")
            self.answered = True
        return False


class ScriptStopped:
    """Ends the run once the shell says it stopped the script: it then waits
    at its prompt, and nothing more of the list will come."""

    LINE = re.compile(SCRIPT_ERROR.pattern.encode() + rb"\r?\n")

    def __init__(self):
        self.searched = 0  # the console before this is whole lines, searched
        self.stopped = False

    def answer(self, console, send):
        # Only lines not searched yet: a bench boot's console runs to a
        # megabyte, read in thousands of pieces.
        if not self.stopped:
            self.stopped = self.LINE.search(console, self.searched) is not None
            self.searched = console.rfind(b"\n") + 1
        return self.stopped


def quoted(argument):
    if re.fullmatch(r"[A-Za-z0-9_.:\\/-]+", argument):
        return argument
    return '"' + argument.replace('"', '^"') + '"'


def _plain(text, what):
    if not PLAIN.fullmatch(text):
        raise Failure(Exit.USAGE, f"the UEFI Shell would not take {what} as it stands: "
                                  f"{quoting.quoted(text)}")
    return text


# How the shell does each command it can do.
LINES = {
    Echo: lambda c: [f"echo {_plain(c.text, 'an echo')}"],
    Set: lambda c: [f"set {_plain(c.variable, 'a variable name')} {quoted(c.value)}"],
    Unset: lambda c: [f"set -d {_plain(c.variable, 'a variable name')}"],
    Run: lambda c: [" ".join([quoted(c.name), *map(quoted, c.args)])],
    Driver: lambda c: [f"load {quoted(c.name)}"],
    Script: lambda c: list(c.lines),
}


def can(command):
    return type(command) in LINES


def listing(commands):
    """The startup.nsh that runs commands between their markers, then ends
    the machine."""
    lines = ["@echo -off", "fs0:"]
    for number, command in enumerate(commands, 1):
        lines.append(f"echo {COMMAND.text(number)}")
        lines += LINES[type(command)](command)
        if getattr(command, "has_status", False):
            lines.append(STATUS_LINE)
    lines += [f"echo {DONE.text()}", "reset -s"]
    text = "\r\n".join(lines) + "\r\n"
    if not text.isascii():
        raise Failure(Exit.USAGE, "the shell's script holds ASCII alone: "
                                  f"{quoting.quoted(next(x for x in lines if not x.isascii()))}")
    return text


def no_outcome(result, booted):
    """Why the result of an image command has no status, as the shell's
    console tells it."""
    if result.ended:
        return "the shell gave no status"
    stopped = SCRIPT_ERROR.search(booted.console_text)
    if stopped:
        return (f"the UEFI Shell stopped the runner's startup.nsh at its line {stopped.group(2)}: "
                f"{stopped.group(1)} (--keep DIR keeps the volume and the console log)")
    tail = "\n".join(booted.console_text.strip().splitlines()[-3:])
    return ("the firmware did not run the startup script (--keep DIR keeps the console log)" +
            (f"; the console ended with:\n{tail}" if tail else ""))
