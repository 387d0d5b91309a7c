#!/usr/bin/python3
"""The lab's promises that need no boot: every generated LAVA job is one the
dispatcher accepts with its device, and every labgrid environment loads; the
monitors find the same cases however the console arrives, and each answer
the stick can give gets its result; the verdict names what is missing,
wrong or different from --expect; labgrid's QEMU driver reads without its
sleep."""

import os
import socket
import sys
import tempfile
import unittest
from unittest import mock

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, ROOT)
from lab import cases, generate  # noqa: E402
from lab.lava import jobs  # noqa: E402
from glyphdump.firmware import pairs  # noqa: E402

LOGS = os.path.join(ROOT, "tests", "tools", "logs")
EXPECTED = os.path.join(ROOT, "tests", "firmware", "expected", "report-Z.txt")
ARCHS = os.environ.get("GLYPHDUMP_LAB_ARCHS",
                       " ".join(dict.fromkeys(arch for arch, _ in pairs()))).split()


def console(name):
    with open(os.path.join(LOGS, name), "rb") as f:
        return cases.console_text(f.read())


def key(found):
    return [(case.suite, case.name, case.result, case.measurement) for case in found]


def report_rows():
    with open(EXPECTED, encoding="ascii") as f:
        return f.read().splitlines()[1:20]


EDK2_CASES = ([(cases.SIZE, "this_is", "pass", 8.0)] +
              [(cases.ROWS, cases.case_name(row), "pass", None) for row in report_rows()] +
              [(cases.STATUS, "returned", "pass", None), (cases.SAVED, "saved", "pass", None)])
UBOOT_CASES = [(cases.ERROR, "error_when_locateprotocol_gefihiifontprotocolguid_code_not_found",
                "pass", None),
               (cases.STATUS, "returned", "pass", None), (cases.SAVED, "saved", "pass", None)]
CONSOLES = {"stick-x64-edk2.log": EDK2_CASES, "stick-aarch64-u-boot.log": UBOOT_CASES}


# A server's base.jinja2 as far as a device dictionary that extends it needs:
# the constants, parameters and timeouts around the dictionary's body.
SERVER_BASE = """{% block constants %}constants: {{ constants }}{% endblock constants %}
parameters: {}
{% block body %}{% endblock body %}
timeouts: {actions: {}, connections: {}}
"""


def render_server_device(path, folder):
    """The dictionary a server renders of a device file, written beside it."""
    import jinja2
    import json

    with open(path, encoding="utf-8") as f:
        environment = jinja2.Environment(loader=jinja2.DictLoader(
            {"base.jinja2": SERVER_BASE, "device": f.read()}))
    rendered = os.path.join(folder, os.path.basename(os.path.dirname(path)) + ".yaml")
    with open(rendered, "w", encoding="utf-8") as f:
        f.write(environment.get_template("device").render(constants=json.dumps(jobs.CONSTANTS)))
    return rendered


class Generated(unittest.TestCase):
    def test_every_pair_has_a_job_the_dispatcher_takes_and_an_environment_that_loads(self):
        from lava_common import schemas
        from lava_common.log import YAMLLogger
        from lava_common.schemas import device as device_schema
        from lava_dispatcher.device import NewDevice
        from lava_dispatcher.parser import JobParser
        import logging
        import yaml
        import labgrid

        logging.setLoggerClass(YAMLLogger)
        logger = logging.getLogger("dispatcher")
        with tempfile.TemporaryDirectory() as out:
            # The dispatcher asks that each image be there to read: a stick
            # for each architecture, which no boot reads.
            build = os.path.join(out, "build")
            for arch in {arch for arch, _ in pairs()}:
                os.makedirs(os.path.join(build, arch))
                with open(generate.stick_path(build, arch), "wb") as f:
                    f.write(bytes(512))
            written = generate.generate(out, build)
            qemu = {name for kind, name, _ in written if kind == "lava"}
            self.assertEqual(qemu, {f"{arch}-{family}" for arch, family in pairs()},
                             "one QEMU job for each pair in the runner's records")
            for kind, name, files in written:
                arch = name.split("-")[0] if kind in ("lava", "labgrid") else None
                if arch and arch not in ARCHS:
                    continue
                with self.subTest(kind=kind, name=name):
                    if "job" in files:
                        with open(files["job"], encoding="utf-8") as f:
                            text = f.read()
                        schemas.validate(yaml.safe_load(text), strict=True)
                        device = files["device"]
                        if kind == "lava-server":
                            self.assertEqual(yaml.safe_load(text)["tags"], [f"glyphdump-{name}"])
                            device = render_server_device(device, out)
                        with open(device, encoding="utf-8") as f:
                            device_schema.validate(yaml.safe_load(f))
                        # The job's work folders in the test's own, not the
                        # dispatcher's, which only root may write.
                        with mock.patch("lava_dispatcher.job.DISPATCHER_DOWNLOAD_DIR",
                                        os.path.join(out, "dispatcher")):
                            job = JobParser().parse(text, NewDevice(device), "0",
                                                    logger=logger, dispatcher_config=None)
                            job.validate()
                    else:
                        target = labgrid.Environment(files["env"]).get_target("main")
                        self.assertIsNotNone(target.get_driver("PowerProtocol", activate=False))
                        self.assertIsNotNone(target.get_driver("ConsoleProtocol",
                                                               activate=False))
            example = labgrid.Environment(os.path.join(ROOT, "lab", "labgrid",
                                                       "board-example.yaml")).get_target("main")
            for driver in ("PowerProtocol", "ConsoleProtocol", "USBStorageDriver",
                           "USBSDMuxDriver"):
                self.assertIsNotNone(example.get_driver(driver, activate=False))


class Monitors(unittest.TestCase):
    def test_the_cases_of_each_console_however_it_arrives(self):
        for name, expected in CONSOLES.items():
            text = console(name)
            for size in (len(text), 1, 7, 64):
                with self.subTest(name, piece=size):
                    pieces = [text[at:at + size] for at in range(0, len(text), size)]
                    self.assertEqual(key(cases.monitor(pieces)), expected)

    def test_each_answer_the_stick_can_give(self):
        edk2 = console("stick-x64-edk2.log")
        uboot = console("stick-aarch64-u-boot.log")
        returned = r"GlyphDump: \GlyphDump.efi returned Success"
        saved = r"GlyphDump: the report is saved as \glyphdump-report.txt on this volume"
        located = "Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[Not Found]"
        # console, the line it has, what stands there instead -> the case it gives
        answers = [
            (edk2, returned, r"GlyphDump: \GlyphDump.efi returned Not Found",
             (cases.STATUS, "returned", "fail")),
            (edk2, returned, r"GlyphDump: \GlyphDump.efi returned 8000000000000064",
             (cases.STATUS, "returned", "fail")),
            (edk2, returned, r"GlyphDump: \GlyphDump.efi returned Warning Stale Data",
             (cases.STATUS, "returned", "fail")),
            (edk2, saved, "GlyphDump: the report could not be saved on this volume: "
                          "Write Protected", (cases.SAVED, "saved", "fail")),
            (edk2, saved, "GlyphDump: the report is longer than 262144 characters and was "
                          "not saved", (cases.SAVED, "saved", "fail")),
            (uboot, located, "Error when GetGlyph. Code[Out of Resources]",
             (cases.ERROR, "error_when_getglyph_code_out_of_resources", "fail")),
        ]
        for text, line, instead, (suite, name, result) in answers:
            with self.subTest(instead):
                self.assertIn(line, text)
                found = {(case.suite, case.name): case.result
                         for case in cases.monitor(list(text.replace(line, instead)))}
                self.assertEqual(found.get((suite, name)), result, found)


class Verdicts(unittest.TestCase):
    def setUp(self):
        self.text = console("stick-x64-edk2.log")
        self.found = cases.monitor(self.text)

    def test_a_sound_run_passes(self):
        verdict = cases.judge(self.found, self.text, EXPECTED)
        self.assertTrue(verdict.ok, verdict.problems)
        self.assertEqual((verdict.passed, verdict.failed), (22, 0))
        self.assertRegex(verdict.check, r"^sound: .*8x19, foreground 98/98/98")

    def test_each_fault_is_named(self):
        # what is done to the cases -> the fault named
        faults = {
            "the first row taken by the size case's end": (
                lambda found: [c for i, c in enumerate(found) if i != 1],
                "18 row cases for the report's 19 dump rows"),
            "a row case that is not the report's row": (
                lambda found: found[:6] + [cases.Case(cases.ROWS, "00", "pass")] + found[7:],
                f"row case 5 is 00, where the report's dump row 5 is "
                f"{cases.case_name(report_rows()[5])}"),
            "a row too many": (
                lambda found: found[:20] + [found[19]] + found[20:],
                "20 row cases for the report's 19 dump rows"),
            "no status": (lambda found: [c for c in found if c.suite != cases.STATUS],
                          "no case for the status GlyphDump returned (glyphdump-status)"),
            "no report case": (lambda found: [c for c in found if c.suite != cases.SIZE],
                               "no case for a report or an error line"),
            "a failed case": (
                lambda found: found[:-1] + [cases.Case(cases.SAVED, "saved", "fail")],
                "case glyphdump-saved.saved: fail"),
        }
        for what, (change, named) in faults.items():
            with self.subTest(what):
                verdict = cases.judge(change(list(self.found)), self.text)
                self.assertFalse(verdict.ok)
                self.assertTrue(any(problem.startswith(named) for problem in verdict.problems),
                                verdict.problems)

    def test_an_unsound_console_and_one_that_differs_are_named_by_their_row(self):
        rows = report_rows()
        wrong = "00" + rows[5][2:]
        with tempfile.TemporaryDirectory() as folder:
            expect = os.path.join(folder, "one-wrong-row.txt")
            with open(EXPECTED, encoding="ascii") as f:
                expected = f.read()
            with open(expect, "w", encoding="ascii") as f:
                f.write(expected.replace(rows[5], wrong, 1))
            verdict = cases.judge(self.found, self.text, expect)
            self.assertFalse(verdict.ok)
            self.assertIn(f"dump row 5: expected {wrong!r}, found {rows[5]!r}", verdict.check)
        damaged = self.text.replace(rows[5], rows[5][:-1] + "G", 1)
        verdict = cases.judge(cases.monitor(damaged), damaged)
        self.assertFalse(verdict.ok)
        self.assertRegex(verdict.check, r"^unsound report: line \d+: expected dump row 5: ")


class Shim(unittest.TestCase):
    def test_the_qemu_driver_reads_what_has_come_without_sleeping(self):
        sys.path.insert(0, os.path.join(ROOT, "lab", "labgrid"))
        import conftest  # noqa: F401  (puts the shim in place, as pytest does)
        from labgrid.driver.qemudriver import QEMUDriver

        ours, qemus = socket.socketpair()
        with ours, qemus:
            ours.setblocking(False)
            for piece in (b"This is [8]x[19]\r\n", b"0000", b"0000   "):
                qemus.sendall(piece)
            driver = mock.Mock(_clientsocket=ours)
            with mock.patch("labgrid.driver.qemudriver.time.sleep",
                            side_effect=AssertionError(
                                "labgrid's QEMU driver sleeps before it reads: QEMU drops "
                                "serial bytes meanwhile (see lab/labgrid/conftest.py)")):
                self.assertEqual(QEMUDriver._read(driver, timeout=1.0),
                                 b"This is [8]x[19]\r\n00000000   ")


if __name__ == "__main__":
    unittest.main(verbosity=2)
