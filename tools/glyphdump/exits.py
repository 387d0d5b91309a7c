"""The exit codes of glyphdump-run and glyphdump-check, each with what it
means; both tools' --help tables are made from these. 0, 4 and 6 mean the same
to both; 1 and 2 mean one thing to each."""

import argparse
from enum import IntEnum
import signal
import sys
import textwrap

from .quoting import cut_quotes


class _Described(IntEnum):
    """An exit code with the sentence --help says for it."""

    def __new__(cls, value, description):
        member = int.__new__(cls, value)
        member._value_ = value
        member.description = description
        return member


class Exit(_Described):
    """glyphdump-run's exit codes."""
    SUCCESS = 0, "the image returned success"
    IMAGE_ERROR = 1, "the image returned an error status"
    BOOT_FAILED = 2, "QEMU or the firmware did not get to run the image"
    TIMEOUT = 3, "the run took longer than its timeout"
    USAGE = 4, ("a bad request: a missing or unusable file (an "
                "image not for this machine, code with no firmware volume), a usage error, an "
                "unusable KVM, firmware that cannot enforce Secure Boot")
    REFUSED = 5, "the firmware refused the image (Secure Boot)"
    DIFFERS = 6, "the output differs from the expected file"
    LOAD_FAILED = 7, ("the firmware could not load or start the image, for a reason other "
                      "than Secure Boot (the status is named)")


class CheckExit(_Described):
    """glyphdump-check's exit codes."""
    SUCCESS = 0, "every report is sound (or an error line stands alone)"
    UNSOUND = 1, "a report does not hold together (the line at fault is named)"
    NOTHING_FOUND = 2, "neither a report nor an error line was found"
    USAGE = 4, ("a bad request: a missing or unreadable file, a scale below 1, a picture "
                "that cannot be drawn")
    DIFFERS = 6, "a report or error line differs from the --expect file"

    @classmethod
    def worst(cls, codes):
        """The one exit for several logs or reports: an unsound report wins
        over a difference, and a difference over a log with nothing found."""
        for code in (cls.UNSOUND, cls.DIFFERS, cls.NOTHING_FOUND):
            if code in codes:
                return code
        return cls.SUCCESS


def help_table(codes):
    """The exit codes as --help lists them."""
    return "Exit codes:\n" + "".join(
        textwrap.fill(code.description, 79, initial_indent=f"  {code.value}  ",
                      subsequent_indent="     ") + "\n" for code in codes)


class ArgumentParser(argparse.ArgumentParser):
    """argparse as both tools use it: a usage error is one line and the
    tool's bad-request exit (argparse's own 2 means something else to each)."""

    def error(self, message):
        print(f"{self.prog}: {cut_quotes(message)} (see --help)", file=sys.stderr)
        sys.exit(int(Exit.USAGE))


class Stopped(BaseException):
    """A signal that ends the run (stop_on_signals): a BaseException, so that
    what catches a failure lets it through and every cleanup on the way runs."""

    def __init__(self, number):
        super().__init__(signal.Signals(number).name)
        self.number = number

    @property
    def exit_code(self):
        return 128 + self.number  # as a shell reports a process a signal ended


# Each way a terminal ends a run: Ctrl-C, kill, the terminal closing.
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def stop_on_signals():
    """From now on the first of STOPPING_SIGNALS raises Stopped where the main
    thread is; those after it are ignored, so that the cleanup is not cut short."""
    def stop(number, _):
        for each in STOPPING_SIGNALS:
            signal.signal(each, signal.SIG_IGN)
        raise Stopped(number)
    for number in STOPPING_SIGNALS:
        signal.signal(number, stop)


class Failure(Exception):
    """A run that cannot go on: code is its Exit, the message says why."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
