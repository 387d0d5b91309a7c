#!/usr/bin/python3
"""The lab's labgrid parts without a boot: the stick's StickStrategy
(lab/labgrid/strategy.py) does each board's steps in their order (the stick
written as the target's drivers say, before power-on; U-Boot answered; the
target off at the end whatever failed), on fake drivers that can be told to
fail; and the QEMU environments' driver reads QEMU's serial port without
labgrid's sleep, while labgrid's own QEMUDriver stays as it is."""

import contextlib
import io
import logging
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock
import warnings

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
from lab.lava import board_types  # noqa: E402
from glyphdump.stick import uboot_boot_path  # noqa: E402
from lab.labgrid.qemudriver import EagerQEMUDriver, SerialFifos  # noqa: E402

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
# The same U-Boot given a LAVA job's commands in place of its own boot: each
# after its prompt.
LOAD = ["usb start", "load usb 0:1 ${kernel_addr_r} efi/boot/bootaa64.efi",
        "bootefi ${kernel_addr_r}"]
LOADED = ["starting USB...\r\nscanning usb for storage devices... 1 Storage Device(s) found"
          "\r\n=> ",
          "12288 bytes read in 2 ms (5.9 MiB/s)\r\n=> ", UBOOT[PROMPT:]]
LOAD_PARTS = UBOOT_PARTS[:2] + [[command + "\r", text] for command, text in zip(LOAD, LOADED)]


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
            "a U-Boot board given a LAVA job's commands": (
                {"ScriptedBoard": {"parts": LOAD_PARTS},
                 "StickStrategy": {"uboot_commands": LOAD}},
                {}, ["off", "on", ("typed", b" ")] + [("typed", command.encode() + b"\r")
                                                       for command in LOAD] + ["off"],
                UBOOT[:PROMPT] + "".join(LOADED)),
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


class FakeCoordinator:
    """labgrid's coordinator as a client's session sees it: one place, which
    has the resources it was given (name -> what the exporter serves)."""

    def __init__(self, place, resources):
        self.place, self.resources, self.loop = place, resources, None
        self.asked = []

    def get_place(self, name):
        self.asked.append(name)
        if name != self.place:
            raise AssertionError(f"the environment asks for place {name}, not {self.place}")
        return name

    def get_target_resources(self, place):
        return self.resources


def exported(path):
    """What labgrid's exporter serves of its configuration at path, read with
    its own parser, each resource (name -> ResourceEntry) as the client gets
    it: a local one through the exporter's own export (ser2net for a serial
    port, the USB-SD-mux's host and path), a network one as it is."""
    from labgrid.remote import exporter
    from labgrid.remote.common import ResourceEntry
    from labgrid.remote.config import ResourceConfig

    with contextlib.redirect_stdout(io.StringIO()):  # it prints what it read
        config = ResourceConfig(path)
    served = {}
    for group, resources in config.data.items():
        for name, params in resources.items():
            params = dict(params)
            cls = params.pop("cls", name)
            export = exporter.exports.get(cls, ResourceEntry)
            entry = {"avail": True, "cls": cls, "params": params}
            if issubclass(export, exporter.ResourceExport):
                with warnings.catch_warnings():  # that ser2net is not here: none is started
                    warnings.simplefilter("ignore")
                    local = export(dict(entry), host="exporter.lab")
                entry = {"avail": True, "cls": local.data["cls"], "params": local._get_params()}
            served[f"{group}/{name}"] = ResourceEntry(entry)
    return served


class RemoteForm(unittest.TestCase):
    """The board form on a labgrid farm: the exporter's configuration and the
    place's environment, each read by labgrid's own parsers offline (no
    coordinator can be run here), the environment's drivers bound to what
    the exporter serves, and U-Boot given the LAVA job's commands."""

    def test_the_exporter_serves_what_the_places_environment_binds(self):
        served = exported(os.path.join(ROOT, "lab", "labgrid", "exporter.yaml"))
        self.assertEqual({name: entry.cls for name, entry in served.items()}, {
            "glyphdump-board/console": "NetworkSerialPort",
            "glyphdump-board/stick": "NetworkUSBSDMuxDevice",
            "glyphdump-board/power": "NetworkPowerPort"})
        # As get_target_resources names them: the resource's own name.
        coordinator = FakeCoordinator("glyphdump-board", {
            name.split("/")[1]: entry for name, entry in served.items()})
        with mock.patch("labgrid.remote.client.start_session", return_value=coordinator):
            environment = labgrid.Environment(os.path.join(ROOT, "lab", "labgrid",
                                                           "remote.yaml"))
            target = environment.get_target("main")
            boots = target.get_driver("Strategy", activate=False)
        self.assertEqual(coordinator.asked, ["glyphdump-board"])
        self.assertIsInstance(boots, strategy.StickStrategy)
        bound = {binding: type(getattr(boots, binding)).__name__
                 for binding in ("power", "console", "mux", "storage")}
        self.assertEqual(bound, {"power": "NetworkPowerDriver", "console": "SerialDriver",
                                 "mux": "USBSDMuxDriver", "storage": "USBStorageDriver"})
        resources = {binding: type(resource).__name__ for binding, resource in (
            ("console", boots.console.port), ("power", boots.power.port),
            ("mux", boots.mux.mux), ("storage", boots.storage.storage))}
        self.assertEqual(resources, {"console": "NetworkSerialPort", "power": "NetworkPowerPort",
                                     "mux": "NetworkUSBSDMuxDevice",
                                     "storage": "NetworkUSBSDMuxDevice"})
        self.assertEqual(os.path.normpath(environment.config.get_image_path("stick")),
                         os.path.join(ROOT, "build", "aarch64", "glyphdump-usb.img"))
        # U-Boot boots the stick as the LAVA job of the same board does.
        board = next(device_type for device_type in board_types.DEVICE_TYPES
                     if device_type.name == "bcm2711-rpi-4-b" and device_type.storage)
        job = board_types.server_board_job(board, "file:///stick",
                                           uboot_boot_path(board.arch))
        lava = next(action["boot"]["commands"] for action in job["actions"] if "boot" in action)
        self.assertEqual(boots.uboot_commands, lava)


class QEMUSerial(unittest.TestCase):
    def test_the_serial_port_holds_a_dump_of_one_byte_writes_while_nobody_reads(self):
        self.assertIsNot(QEMUDriver._read, EagerQEMUDriver._read,
                         "labgrid's own QEMUDriver is changed for every test in the process")
        with tempfile.TemporaryDirectory() as folder:
            serial = SerialFifos(os.path.join(folder, "serial"))
            self.assertEqual(serial.chardev, f"pipe,id=serialsocket,path={folder}/serial")
            serial.open()
            # Before QEMU has opened its ends, a read waits for what comes.
            with self.assertRaises(pexpect.TIMEOUT):
                serial.read(timeout=0.05)
            # QEMU's ends, opened as QEMU opens them.
            out = os.open(os.path.join(folder, "serial.out"), os.O_RDWR | os.O_NONBLOCK)
            into = os.open(os.path.join(folder, "serial.in"), os.O_RDWR | os.O_NONBLOCK)
            try:
                # A report's worth of the serial port's one-byte writes, as
                # QEMU makes them, and nobody reading: not one finds it full.
                sent = bytearray()
                for index in range(3000):
                    byte = b"0123456789ABCDEF\r\n"[index % 18:index % 18 + 1]
                    try:
                        os.write(out, byte)
                    except BlockingIOError:
                        self.fail(f"the serial port was full after {index} one-byte writes "
                                  "that nobody read: QEMU drops what follows (see "
                                  "lab/labgrid/qemudriver.py)")
                    sent += byte
                got = bytearray()
                while len(got) < len(sent):
                    got += serial.read(timeout=1.0)
                self.assertEqual(bytes(got), bytes(sent))
                self.assertEqual(serial.write(b" \r"), 2)
                self.assertEqual(os.read(into, 16), b" \r")
            finally:
                os.close(out)
                os.close(into)
                serial.close()


class QEMUDriverRuns(unittest.TestCase):
    """The environments' driver on a real QEMU: started and spoken to, and
    nothing of it left once it is off or could not start."""

    def driver(self, folder, extra):
        path = os.path.join(folder, "env.yaml")
        with open(path, "w", encoding="utf-8") as f:
            yaml.safe_dump({"imports": ["lab.labgrid.qemudriver"],
                            "targets": {"main": {"drivers": {"EagerQEMUDriver": {
                                "qemu_bin": "qemu", "machine": "q35", "cpu": "qemu64",
                                "memory": "32M", "extra_args": extra}}}},
                            "tools": {"qemu": "/usr/bin/qemu-system-x86_64"}}, f)
        target = labgrid.Environment(path).get_target("main")
        self.addCleanup(target.deactivate_all_drivers)
        return target.get_driver("EagerQEMUDriver")

    def assert_closed(self, descriptors):
        for descriptor in descriptors:
            with self.assertRaises(OSError, msg=f"descriptor {descriptor} of the serial "
                                                "port's FIFOs is still open"):
                os.fstat(descriptor)

    @unittest.skipUnless(os.path.exists("/usr/bin/qemu-system-x86_64"), "no QEMU for x64")
    def test_on_runs_qemu_off_ends_it_and_closes_the_serial_port(self):
        with tempfile.TemporaryDirectory() as folder:
            driver = self.driver(folder, "-nodefaults")
            driver.on()
            child = driver._child
            self.assertEqual(driver.monitor_command("query-status")["status"], "running")
            ends = [driver._serial._from_qemu, driver._serial._to_qemu]
            for descriptor in ends:
                os.fstat(descriptor)
            driver.off()
            self.assertIsNotNone(child.poll(), "QEMU still runs after off()")
            self.assertEqual(driver.status, 0)
            self.assert_closed(ends)
            driver.on()  # and again, as a power cycle does
            self.assertEqual(driver.monitor_command("query-status")["status"], "running")
            driver.off()

    @unittest.skipUnless(os.path.exists("/usr/bin/qemu-system-x86_64"), "no QEMU for x64")
    def test_a_qemu_that_cannot_start_is_said_and_leaves_no_serial_port_open(self):
        with tempfile.TemporaryDirectory() as folder:
            driver = self.driver(folder, "-no-such-option")
            with self.assertRaisesRegex(IOError, "QEMU process terminated with exit code 1"):
                driver.on()
            self.assertEqual(driver.status, 0)
            self.assertIsNone(driver._serial._from_qemu, "the FIFOs are left open")


if __name__ == "__main__":
    unittest.main(verbosity=2)
