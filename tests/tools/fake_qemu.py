"""A stand-in for QEMU in the runner's own tests: while it is patched in
(`with FakeQemu(...)`), qemu.run shows each boot's planned console instead of
booting, on a clock of its own that the runner's deadline is taken from; and
edk2 firmware files that the runner takes for real ones, which boot nothing."""

from dataclasses import dataclass
import os
import sys
import types
from unittest import mock

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import qemu, request, runner  # noqa: E402
from glyphdump.exits import Exit, Failure  # noqa: E402


@dataclass
class Boot:
    console: bytes = b""     # what the console shows, LF as CR LF
    ends_at: float = 1.0     # on the clock, in seconds from the first boot's start
    stalls: bool = False     # it ends as a stall: the firmware wrote nothing for a while
    fails: tuple = None      # it ends as a failure qemu.run tells: (exit code, message)


@dataclass
class Booted:
    """What one boot was given."""
    line: list               # the command line, as the fake qemu.command makes it
    started_at: float        # on the clock
    deadline: float
    store: bytes             # the variable store's copy as the boot found it (edk2)
    volume: str              # the folder, or the disk's copy, it booted


class FakeQemu:
    def __init__(self, *boots):
        self.planned, self.boots, self.now = list(boots), [], 0.0

    def __enter__(self):
        self.patches = [mock.patch.object(qemu, "run", self.run),
                        mock.patch.object(qemu, "command", self.command),
                        mock.patch.object(runner, "time", types.SimpleNamespace(
                            monotonic=lambda: self.now))]
        for patch in self.patches:
            patch.start()
        return self

    def __exit__(self, *_):
        for patch in reversed(self.patches):
            patch.stop()

    @staticmethod
    def command(request, vars_copy, volume):
        return ["fake-qemu", "-disk" if request.disk else "-folder", volume, vars_copy]

    def run(self, line, result, deadline, answers, started, stall_seconds, timeout):
        assert self.planned, f"a boot more than planned: {line}"
        boot = self.planned.pop(0)
        store = b""
        if os.path.isfile(line[3]):
            with open(line[3], "rb") as f:
                store = f.read()
            with open(line[3], "ab") as f:
                f.write(b" and written by a boot")
        self.boots.append(Booted(line, self.now, deadline, store, line[2]))
        result.qemu_command = list(line)
        self.now = boot.ends_at
        result.console = boot.console.replace(b"\n", b"\r\n")
        result.arrivals.append((len(result.console), boot.ends_at))
        if boot.stalls:
            raise qemu.Stalled(Exit.BOOT_FAILED, f"the firmware wrote nothing for "
                                                 f"{stall_seconds:g} s while booting")
        if boot.fails:
            raise Failure(*boot.fails)


def edk2_files(folder):
    """An edk2 code file (zeros but for a firmware volume's signature) and a
    variable store in folder, as the runner checks them: (code, vars)."""
    code, store = os.path.join(folder, "CODE.fd"), os.path.join(folder, "VARS.fd")
    data = bytearray(64 * 1024)
    data[request.SIGNATURE_OFFSET:request.SIGNATURE_OFFSET + 4] = request.VOLUME_SIGNATURE
    with open(code, "wb") as f:
        f.write(data)
    with open(store, "wb") as f:
        f.write(b"the store as given")
    return code, store
