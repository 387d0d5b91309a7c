#!/usr/bin/python3
"""One run at a time: make lab (lab/run.py) in a work folder, the farm
(lab/server.py) on the machine and in its work folder. A second run waits for
the first, says in one line whom it waits for, starts nothing before the
first has ended and leaves the first's lock to it; a signal ends the wait
with nothing started."""

import contextlib
import io
import os
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, ROOT)
from lab import generate, run as lab_run, server  # noqa: E402
from glyphdump import firmware  # noqa: E402  (its path is the lab package's)
from lab.farm import WORK_FOLDER_LOCK  # noqa: E402

HOLDER = """
import sys
sys.path.insert(0, sys.argv[1])
from lab.farm import lock
lock.RunLock(sys.argv[2]).acquire(print, "it")
print("held", flush=True)
sys.stdin.read()
"""


class FirstRun:
    """Another process holding the lock of path, as a running make lab does,
    until end()."""

    def __init__(self, path):
        # Told to end: from here on its lock is free at any moment. (Whether
        # the process still runs says less: an exiting process has let its
        # locks go before it shows as ended.)
        self.ending = False
        self.process = subprocess.Popen([sys.executable, "-c", HOLDER, ROOT, path],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        assert self.process.stdout.readline() == "held\n"

    def end(self):
        self.ending = True
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class SecondRun(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.out = folder.name
        self.farm_lock = os.path.join(self.out, "farm.lock")
        for arch in firmware.ARCHS:  # sticks for every pair: no refusal for want of one
            stick = generate.stick_path(self.out, arch)
            os.makedirs(os.path.dirname(stick), exist_ok=True)
            open(stick, "w").close()

    # (entry point, its body once the locks are held, the lock a first run holds)
    RUNS = [(lab_run, "run", "folder"), (server, "serve", "folder"), (server, "serve", "farm")]

    def lock_path(self, held):
        """The lock a first run holds: the work folder's or the farm's."""
        return os.path.join(self.out, WORK_FOLDER_LOCK) if held == "folder" else self.farm_lock

    def second(self, module, body, while_waiting):
        """main() of module while a first run holds the lock; while_waiting
        (the first run) is called a second into the wait. (exit, what it
        said, whether the first still held the lock, untold to end, when the
        body started)."""
        started = []
        with mock.patch.object(module, body, side_effect=lambda *_: started.append(
                not self.first.ending) or 0) as patched, \
                mock.patch.object(server, "FARM_LOCK", self.farm_lock), \
                mock.patch("os.geteuid", return_value=0), \
                contextlib.redirect_stderr(io.StringIO()) as said:
            timer = threading.Timer(1.0, while_waiting)
            timer.start()
            try:
                code = module.main(["--build", self.out, "--out", self.out])
            finally:
                timer.cancel()
                self.first.end()
        self.assertLessEqual(patched.call_count, 1)
        return code, said.getvalue(), started

    def test_it_waits_for_the_first_saying_for_whom_and_then_runs(self):
        for module, body, held in self.RUNS:
            with self.subTest(f"{module.__name__} with the {held} held"):
                self.first = FirstRun(self.lock_path(held))
                code, said, started = self.second(module, body, self.first.end)
                self.assertEqual(code, 0)
                self.assertEqual(started, [False], "the second run started while the "
                                                   "first held the lock")
                lines = said.splitlines()
                self.assertEqual(len(lines), 1, said)
                what = "the work folder" if held == "folder" else "the farm"
                self.assertRegex(lines[0], rf"^lab(-server)?: waiting for {what} of PID "
                                           rf"{self.first.process.pid}, started [-0-9]+ "
                                           r"[:0-9]+ \(.*\) to end$")

    def test_a_signal_ends_the_wait_with_nothing_started(self):
        for module, body, held in self.RUNS:
            with self.subTest(f"{module.__name__} with the {held} held"):
                self.first = FirstRun(self.lock_path(held))
                code, said, started = self.second(
                    module, body, lambda: os.kill(os.getpid(), signal.SIGTERM))
                self.assertEqual((code, started), (130, []))
                self.assertIn("interrupted while waiting; nothing was started", said)


if __name__ == "__main__":
    unittest.main(verbosity=2)
