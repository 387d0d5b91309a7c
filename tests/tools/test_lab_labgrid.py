#!/usr/bin/python3
"""The lab's labgrid parts without a boot: the stick's StickStrategy
(lab/labgrid/strategy.py) does each board's steps in their order (the stick
written as the target's drivers say, before power-on; U-Boot answered; the
target off at the end whatever failed), on fake drivers that can be told to
fail; and the QEMU environments' driver reads QEMU's serial port without
labgrid's sleep, while labgrid's own QEMUDriver stays as it is."""

import logging
import os
import socket
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import attr
import labgrid
from labgrid.driver import Driver
from labgrid.driver.consoleexpectmixin import ConsoleExpectMixin
from labgrid.driver.exception import ExecutionError
from labgrid.driver.qemudriver import QEMUDriver
from labgrid.driver.usbsdmuxdriver import USBSDMuxDriver
from labgrid.driver.usbstoragedriver import USBStorageDriver
from labgrid.factory import target_factory
from labgrid.protocol import ConsoleProtocol, PowerProtocol
import pexpect
import yaml

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, ROOT)
from lab.labgrid import strategy  # noqa: E402
from lab.labgrid.qemudriver import EagerQEMUDriver  # noqa: E402

LOGS = os.path.join(ROOT, "tests", "tools", "logs")
EVENTS = []  # what the fakes were told to do, in order


@target_factory.reg_driver
@attr.s(eq=False)
class ScriptedBoard(ConsoleExpectMixin, Driver, PowerProtocol, ConsoleProtocol):
    """A board and its console: once on, it prints each part of its console
    when the keys that part waits for have been typed, and nothing more.
    Told to, its power switch refuses. At power-on it notes what the folder
    `sees` holds (a QEMU board's copies)."""
    parts = attr.ib(factory=list)    # [keys awaited, text printed], as Latin-1 text
    refuses = attr.ib(default=False)
    sees = attr.ib(default=None)

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.logger = logging.getLogger("ScriptedBoard")
        self.txdelay = None
        self.waiting, self.typed = [], b""

    def on(self):
        EVENTS.append(("on", folder_files(self.sees)) if self.sees else "on")
        if self.refuses:
            raise ExecutionError("the power switch refused")
        self.waiting = [(keys.encode("latin-1"), text.encode("latin-1"))
                        for keys, text in self.parts]
        self.typed = b""

    def off(self):
        EVENTS.append("off")
        self.waiting = []

    def cycle(self):
        self.off()
        self.on()

    def _read(self, size=1, timeout=0.0):
        if self.waiting and self.waiting[0][0] in self.typed:
            self.typed = b""
            return self.waiting.pop(0)[1]
        raise pexpect.TIMEOUT(f"nothing more on the console after {timeout} s")

    def _write(self, data):
        EVENTS.append(("typed", data))
        self.typed += data
        return len(data)


@target_factory.reg_driver
@attr.s(eq=False)
class FakeMux(USBSDMuxDriver):
    bindings = {}

    def set_mode(self, mode):
        EVENTS.append(("mux", mode))


@target_factory.reg_driver
@attr.s(eq=False)
class FakeStorage(USBStorageDriver):
    """USB storage whose medium, told to, never comes."""
    bindings = {}
    fails = attr.ib(default=False)

    def write_image(self, filename=None, **_):
        EVENTS.append(("storage", filename))
        if self.fails:
            raise ExecutionError("Timeout while waiting for medium")


def folder_files(folder):
    files = {}
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), "rb") as f:
            files[name] = f.read()
    return files


def flasher(fails=False):
    """subprocess.run for the strategy's flasher command: noted, and failing when told to."""
    def run(argv, check):
        EVENTS.append(("flasher", argv))
        if fails:
            raise subprocess.CalledProcessError(1, argv)
    return mock.patch("lab.labgrid.strategy.subprocess.run", side_effect=run)


def log(name):
    with open(os.path.join(LOGS, name), "rb") as f:
        return f.read().decode("latin-1")


EDK2 = log("stick-x64-edk2.log")
UBOOT = log("stick-aarch64-u-boot.log")
# U-Boot's console a part at a time: its countdown, its prompt once a key
# stops it, and its own boot once it is told to run it.
COUNTDOWN = UBOOT.index("Hit any key to stop autoboot:  2 ") + len("Hit any key to stop autoboot:  2 ")
PROMPT = UBOOT.index("=> ", COUNTDOWN) + len("=> ")
UBOOT_PARTS = [["", UBOOT[:COUNTDOWN]], [" ", UBOOT[COUNTDOWN:PROMPT]],
               ["run bootcmd\r", UBOOT[PROMPT:]]]
ANSWERED = [("typed", b" "), ("typed", b"run bootcmd\r")]


class StickStrategy(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.stick = os.path.join(self.folder, "stick.img")
        with open(self.stick, "wb") as f:
            f.write(b"the stick as make usb wrote it")
        EVENTS.clear()

    def target(self, drivers, **environment):
        """The strategy of a target with drivers (name -> attributes, in
        order), the strategy's own attributes last."""
        path = os.path.join(self.folder, "env.yaml")
        with open(path, "w", encoding="utf-8") as f:
            yaml.safe_dump({"imports": ["lab.labgrid.strategy"],
                            "targets": {"main": {"drivers": drivers}},
                            "images": {"stick": self.stick}, **environment}, f)
        return labgrid.Environment(path).get_target("main").get_driver("Strategy")

    def test_each_board_in_its_order(self):
        board = os.path.join(self.folder, "board")
        os.makedirs(board)
        with open(os.path.join(board, "stick"), "wb") as f:
            f.write(b"what the last boot left on the copy")
        vars_image = os.path.join(self.folder, "vars.fd")
        with open(vars_image, "wb") as f:
            f.write(b"the firmware's variables")
        fresh = {"stick": b"the stick as make usb wrote it", "vars": b"the firmware's variables"}
        # the target's drivers and environment -> what was done, in order, and the console
        boards = {
            "a QEMU board on edk2: fresh copies of its images, its own boot": (
                {"ScriptedBoard": {"parts": [["", EDK2]], "sees": board},
                 "StickStrategy": {"copies": "board"}},
                {"paths": {"board": board}, "images": {"stick": self.stick, "vars": vars_image}},
                ["off", ("on", fresh), "off"], EDK2),
            "a real board with a USB-SD-mux, on U-Boot": (
                {"ScriptedBoard": {"parts": UBOOT_PARTS}, "FakeMux": {}, "FakeStorage": {},
                 "StickStrategy": {}}, {},
                ["off", ("mux", "host"), ("storage", self.stick), ("mux", "dut"), "on",
                 *ANSWERED, "off"], UBOOT),
            "USB storage alone": (
                {"ScriptedBoard": {"parts": [["", EDK2]]}, "FakeStorage": {},
                 "StickStrategy": {}}, {},
                ["off", ("storage", self.stick), "on", "off"], EDK2),
            "a flasher command, and a U-Boot with a prompt of its own": (
                {"ScriptedBoard": {"parts": [[keys, text.replace("=> ", "U-Boot> ")]
                                             for keys, text in UBOOT_PARTS]},
                 "StickStrategy": {"flasher": "write-stick --to board-3",
                                   "uboot_prompt": "U-Boot> "}}, {},
                ["off", ("flasher", ["write-stick", "--to", "board-3", self.stick]), "on",
                 *ANSWERED, "off"], UBOOT.replace("=> ", "U-Boot> ")),
        }
        for what, (drivers, environment, done, console) in boards.items():
            with self.subTest(what):
                EVENTS.clear()
                target = self.target(drivers, **environment)
                with flasher():
                    target.transition("reported")
                self.assertEqual(EVENTS, done)
                last = console.index("GlyphDump: press a key") + len("GlyphDump: press a key")
                self.assertEqual(target.transcript, console[:last].encode("latin-1"),
                                 "the console from power-on to the stick's last line")
                self.assertEqual(target.status, strategy.Status.reported)
                target.transition("reported")
                self.assertEqual(EVENTS, done, "a second transition to where it is does nothing")

    def test_a_failed_step_leaves_the_target_off_and_the_stick_to_write_again(self):
        # what fails -> what was done, in order, and what is raised
        failures = {
            "the flasher": (
                {"ScriptedBoard": {"parts": [["", EDK2]]}, "StickStrategy": {"flasher": "flash"}},
                True, ["off", ("flasher", ["flash", self.stick])],
                subprocess.CalledProcessError),
            "the USB storage's medium": (
                {"ScriptedBoard": {"parts": [["", EDK2]]}, "FakeMux": {},
                 "FakeStorage": {"fails": True}, "StickStrategy": {}},
                False, ["off", ("mux", "host"), ("storage", self.stick)], ExecutionError),
            "the power switch": (
                {"ScriptedBoard": {"parts": [["", EDK2]], "refuses": True},
                 "StickStrategy": {}}, False, ["off", "on", "off"], ExecutionError),
            "the stick, which never comes to its prompt": (
                {"ScriptedBoard": {"parts": [["", EDK2.split("GlyphDump: press")[0]]]},
                 "StickStrategy": {"timeout": 1}}, False, ["off", "on", "off"], pexpect.TIMEOUT),
            "U-Boot, which never shows its prompt": (
                {"ScriptedBoard": {"parts": UBOOT_PARTS[:1]}, "StickStrategy": {"timeout": 1}},
                False, ["off", "on", ("typed", b" "), "off"], pexpect.TIMEOUT),
        }
        for what, (drivers, flasher_fails, done, raised) in failures.items():
            with self.subTest(what):
                EVENTS.clear()
                target = self.target(drivers)
                with flasher(flasher_fails), self.assertRaises(raised):
                    target.transition("reported")
                self.assertEqual(EVENTS, done)
                self.assertEqual(target.status, strategy.Status.off)
                EVENTS.clear()
                with flasher(flasher_fails), self.assertRaises(raised):
                    target.transition("reported")
                self.assertEqual(EVENTS, done[1:], "the next try writes the stick again "
                                                   "(the target is off already)")


class QEMUSerial(unittest.TestCase):
    def test_the_environments_driver_reads_what_has_come_without_sleeping(self):
        self.assertIsNot(QEMUDriver._read, EagerQEMUDriver._read,
                         "labgrid's own QEMUDriver is changed for every test in the process")
        ours, qemus = socket.socketpair()
        with ours, qemus:
            ours.setblocking(False)
            for piece in (b"This is [8]x[19]\r\n", b"0000", b"0000   "):
                qemus.sendall(piece)
            driver = mock.Mock(_clientsocket=ours)
            with mock.patch("labgrid.driver.qemudriver.time.sleep",
                            side_effect=AssertionError(
                                "the QEMU driver sleeps before it reads: QEMU drops serial "
                                "bytes meanwhile (see lab/labgrid/qemudriver.py)")):
                self.assertEqual(EagerQEMUDriver._read(driver, timeout=1.0),
                                 b"This is [8]x[19]\r\n00000000   ")
                with self.assertRaises(pexpect.TIMEOUT):
                    EagerQEMUDriver._read(driver, timeout=0.05)


if __name__ == "__main__":
    unittest.main(verbosity=2)
