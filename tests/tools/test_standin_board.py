#!/usr/bin/python3
"""The stand-in board (lab/standin.py) driven as a farm drives a board, through
its own commands (serve, flash, power on, off and cycle) and its serial port,
with a fake QEMU that says which boot it is, of which stick, with how many
boots kept in the board's variable store, echoes what is typed, floods the
port when told, and ticks until it is stopped. One QEMU at most runs at any time: power on while on
starts none, a cycle while on stops the running one before the next starts
(which boots the stick flashed meanwhile); the port shows each boot from its
own first line, nothing of the boot before; the store is kept across boots;
a board that turns itself off is off; and no QEMU outlives the board."""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, ROOT)
from lab import boards, standin  # noqa: E402
from lab.lava import jobs  # noqa: E402

FORM = jobs.FLASHER  # the PC: its firmware boots the stick by itself
ARCH, FAMILY = standin.BOARDS[FORM]
QEMU = boards.qemu_board(ARCH, FAMILY).qemu
FAKE_QEMU = r"""#!/usr/bin/python3
# QEMU as the stand-in board starts it (-serial stdio): says which boot this
# is, of which stick (the drive "volume"), keeps the boot in the variable
# store (pflash unit 1), echoes each line typed, ticks, floods the port on
# "flood" and turns the board off on "poweroff".
import os, select, sys, time
drives = [value for flag, value in zip(sys.argv, sys.argv[1:]) if flag == "-drive"]
def drive(kind):
    return next(d.split("file=", 1)[1] for d in drives if kind in d.split(","))
with open(os.environ["FAKE_QEMU_STARTS"], "a") as log:
    log.write(f"{os.getpid()}\n")
with open(drive("unit=1"), "ab") as store:
    store.write(b"\nfake boot\n")
with open(drive("id=volume"), "rb") as stick:
    name = stick.read().decode().strip()
with open(drive("unit=1"), "rb") as store:
    kept = store.read().count(b"\nfake boot\n")
with open(os.environ["FAKE_QEMU_STARTS"]) as log:
    number = len(log.read().split())
def say(text):
    os.write(1, text.encode() + b"\r\n")
say(f"boot {number} of {name}, {kept} kept")
typed, tick = b"", 0
while True:
    if select.select([0], [], [], 0.05)[0]:
        data = os.read(0, 256)
        if not data:
            sys.exit(0)
        typed += data
        while b"\r" in typed:
            line, typed = typed.split(b"\r", 1)
            if line == b"poweroff":
                sys.exit(0)
            say(f"typed {line.decode()}")
            if line == b"flood":  # more than the port holds: the board keeps the rest
                for count in range(1, 4001):
                    say(f"boot {number} flood {count}")
    else:
        tick += 1
        say(f"boot {number} tick {tick}")
"""
# what the farm does, its word -> the answer, then the next line of the port
# the test waits for (None: none), and how many QEMUs run afterwards
STEPS = [
    ("flash", "stick A", None, None, 0),
    ("power", "on", "on", "boot 1 of stick A, 1 kept", 1),
    ("power", "on", "on already", None, 1),
    ("type", "hello", None, "typed hello", 1),
    ("flash", "stick B", None, None, 1),
    ("type", "flood", None, "boot 1 flood 1", 1),  # the rest left unread
    ("power", "cycle", "on", "boot 2 of stick B, 2 kept", 1),
    ("power", "off", "off", None, 0),
    ("power", "off", "off", None, 0),
    ("power", "cycle", "on", "boot 3 of stick B, 3 kept", 1),
    ("type", "poweroff", None, None, 0),  # the board turns itself off
    ("power", "on", "on", "boot 4 of stick B, 4 kept", 1),
]
SECONDS = 10


def standin_command(*words):
    done = subprocess.run([*standin.COMMAND, *words], capture_output=True,
                          text=True, timeout=SECONDS)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def running(starts):
    """The fake QEMUs that have started and still run (a zombie, left
    unreaped by the board, counts)."""
    with open(starts) as f:
        pids = [int(word) for word in f.read().split()]
    alive = []
    for pid in pids:
        try:
            os.kill(pid, 0)
            alive.append(pid)
        except ProcessLookupError:
            pass
    return alive


class StandInBoard(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="standin-board.")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.board = os.path.join(self.folder, "board")
        self.starts = os.path.join(self.folder, "starts")
        open(self.starts, "w").close()
        fakes = os.path.join(self.folder, "bin")
        os.makedirs(fakes)
        with open(os.path.join(fakes, QEMU), "w", encoding="utf-8") as f:
            f.write(FAKE_QEMU)
        os.chmod(os.path.join(fakes, QEMU), 0o755)
        # What the board printed is serve's standard output, its log: a file,
        # which never fills as an unread pipe would.
        self.log = os.path.join(self.folder, "board.log")
        with open(self.log, "wb") as log:
            self.serve = subprocess.Popen(
                [*standin.COMMAND, "serve", self.board, "--arch", ARCH,
                 "--firmware", FAMILY], stdout=log, stderr=subprocess.STDOUT,
                env={**os.environ, "FAKE_QEMU_STARTS": self.starts,
                     "PATH": fakes + os.pathsep + os.environ["PATH"]})
        self.addCleanup(self.stop_serving)
        deadline = time.monotonic() + SECONDS
        while not os.path.exists(os.path.join(self.board, "control")):
            if self.serve.poll() is not None:
                with open(self.log, encoding="utf-8", errors="replace") as log:
                    self.fail(f"the board ended: {log.read()}")
            self.assertLess(time.monotonic(), deadline, "the board did not start")
            time.sleep(0.05)
        self.port = os.open(os.path.join(self.board, "serial"), os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, self.port)
        tty.setraw(self.port)

    def stop_serving(self):
        if self.serve.poll() is None:
            self.serve.kill()
            self.serve.wait()
        for pid in running(self.starts):
            os.kill(pid, signal.SIGKILL)

    def next_line(self, wanted):
        """The port's text up to and with wanted's line."""
        text, deadline = b"", time.monotonic() + SECONDS
        while not re.search(rb"(^|\n)" + re.escape(wanted.encode()) + rb"\r\n", text):
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail(f"no {wanted!r} on the port; it showed {text[-300:]!r}")
            if select.select([self.port], [], [], left)[0]:
                text += os.read(self.port, 4096)
        return text.decode()

    def wait_running(self, count):
        deadline = time.monotonic() + SECONDS
        while len(running(self.starts)) != count and time.monotonic() < deadline:
            time.sleep(0.05)
        return running(self.starts)

    def test_power_on_off_and_cycle_as_a_farm_gives_them(self):
        for index, (what, word, answer, line, count) in enumerate(STEPS):
            with self.subTest(step=index, what=what, word=word):
                if what == "flash":
                    image = os.path.join(self.folder, word.replace(" ", "-"))
                    with open(image, "w", encoding="ascii") as f:
                        f.write(word)
                    self.assertEqual(standin_command("flash", self.board, image), "")
                elif what == "type":
                    os.write(self.port, word.encode() + b"\r")
                else:
                    self.assertEqual(standin_command("power", word, self.board), answer)
                if line:
                    shown = self.next_line(line)
                    if re.match(r"boot \d+ of ", line):  # a boot's first line: its own
                        self.assertTrue(shown.startswith(line),
                                        f"the port showed {shown[:200]!r} before {line!r}")
                self.assertEqual(len(self.wait_running(count)), count,
                                 f"{count} QEMU meant to run, these run: "
                                 f"{running(self.starts)}")
        qemu = running(self.starts)
        self.serve.send_signal(signal.SIGTERM)
        self.assertEqual(self.serve.wait(timeout=SECONDS), 0)
        self.assertEqual(running(self.starts), [], f"QEMU {qemu} outlived the board")
        self.assertEqual(sorted(os.listdir(self.board)), ["qemu.log", "stick.img", "vars.fd"])
        # serve's output is the board's log: what it printed, each power change on its own line.
        with open(self.log, encoding="utf-8", errors="replace") as f:
            logged = re.findall(r"^(boot \d+ of [^\r\n]*|\[stand-in board: power \w+\])",
                                f.read(), re.M)
        boots = [line for _, _, _, line, _ in STEPS if line and re.match(r"boot \d+ of ", line)]
        self.assertEqual([line for line in logged if re.match(r"boot \d+ of ", line)], boots,
                         "the board's log lacks a boot it printed")
        self.assertEqual(logged[:2], ["[stand-in board: power on]", "boot 1 of stick A, 1 kept"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
