#!/usr/bin/python3
"""The lab's promises that need no boot: every generated LAVA job, and its
device (a server's dictionary rendered through lava-server's own device-type
templates), is one LAVA's schemas take; a board's QEMU command line is the
runner's, part for part; make lab and its server pick jobs by the generator's
records and refuse a bad request before they start anything; the monitors
find the same cases however the console arrives, and each answer the stick
can give gets its result; the verdict names what is missing, wrong or
different from --expect, as glyphdump-check itself would. With --lab, what
needs the lab's own packages (make test-long): the dispatcher accepts every
job, its monitor action finds the cases the lab models, and every labgrid
environment loads (the labgrid parts are test_lab_labgrid.py's)."""

import contextlib
import io
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, ROOT)
from lab import boards, cases, generate, run, server, standin, verdicts  # noqa: E402
from lab import entry as lab_entry  # noqa: E402
from lab.lava import board_types, jobs, templates  # noqa: E402
from glyphdump import qemu, report, stick  # noqa: E402
from glyphdump.firmware import pairs  # noqa: E402
from glyphdump.request import BootDisk, Request  # noqa: E402

LOGS = os.path.join(ROOT, "tests", "tools", "logs")
CHECK = os.path.join(ROOT, "tools", "glyphdump-check")
EXPECTED = os.path.join(ROOT, "tests", "firmware", "expected", "report-Z.txt")
ARCHS = os.environ.get("GLYPHDUMP_LAB_ARCHS",
                       " ".join(dict.fromkeys(arch for arch, _ in pairs()))).split()


def load_yaml(text):
    """PyYAML's libyaml loader: the pure one takes seconds over every job."""
    import yaml
    return yaml.load(text, Loader=yaml.CSafeLoader)


def console(name):
    with open(os.path.join(LOGS, name), "rb") as f:
        return cases.console_text(f.read())


def key(found):
    return [(case.suite, case.name, case.result, case.measurement) for case in found]


def report_rows():
    with open(EXPECTED, encoding="ascii") as f:
        return f.read().splitlines()[1:20]


NO_FONT = os.path.join(ROOT, "tests", "firmware", "expected", "no-font-service.txt")
SIZE_CASES = [(cases.SIZE, "this_is", "pass", 8.0), (cases.SIZE, "x", "pass", 19.0)]
END_CASES = [(cases.STATUS, "returned", "pass", None), (cases.SAVED, "saved", "pass", None)]
ERROR_CASE = "error_when_locateprotocol_gefihiifontprotocolguid_code_not_found"


def edk2_cases(row_result=lambda index: "pass", judged=True):
    """The cases of the edk2 console: each row's in its own suite where the
    job judges the glyph, row_result giving each row's result."""
    return SIZE_CASES + [(cases.row_suite(index) if judged else cases.ROWS, cases.case_name(row),
                          row_result(index), None)
                         for index, row in enumerate(report_rows())] + END_CASES


def uboot_cases(result="pass"):
    return [(cases.ERROR, ERROR_CASE, result, None)] + END_CASES


# The console, the expected file (None: soundness alone, a name: one_wrong_row's)
# -> the cases the job's monitors find
CONSOLES = [
    ("stick-x64-edk2.log", None, edk2_cases(judged=False)),
    ("stick-x64-edk2.log", EXPECTED, edk2_cases()),
    ("stick-x64-edk2.log", "one wrong row", edk2_cases(lambda index: "fail" if index == 5
                                                       else "pass")),
    ("stick-x64-edk2.log", NO_FONT, edk2_cases(lambda index: "fail", judged=False)),
    ("stick-aarch64-u-boot.log", None, uboot_cases()),
    ("stick-aarch64-u-boot.log", NO_FONT, uboot_cases()),
    ("stick-aarch64-u-boot.log", EXPECTED, uboot_cases("fail")),
]


def job_monitors(expect, folder):
    """The monitors of a job generated with expect (see CONSOLES)."""
    if expect == "one wrong row":
        expect, _ = one_wrong_row(folder)
    return cases.monitors(expect and cases.expected_answer(expect))


def lava_cases(pieces, monitors):
    """The cases LAVA's own monitor action records of a console that comes
    in pieces, read through pexpect as the dispatcher reads a board (its
    window too): each monitor waits for its start, then takes the earliest
    of its end and its pattern until the end, and the action's own
    check_patterns makes a result of each match."""
    import threading
    import time
    import pexpect
    from pexpect import fdpexpect
    from lava_dispatcher.actions.test.monitor import TestMonitorAction

    found = []
    logger = mock.Mock()
    logger.results.side_effect = found.append
    read, write = os.pipe()

    def feed():
        with os.fdopen(write, "wb") as f:
            for piece in pieces:
                f.write(piece.encode())
                f.flush()
                time.sleep(0.0002)

    feeder = threading.Thread(target=feed)
    feeder.start()
    connection = fdpexpect.fdspawn(read, timeout=10, encoding="utf-8", searchwindowsize=4000)
    try:
        for monitor in monitors:
            if connection.expect([monitor["start"], pexpect.EOF]) == 1:
                break
            action = TestMonitorAction()
            action.logger, action.level = logger, "3.1"
            action.test_suite_name, action.fixupdict = monitor["name"], monitor.get("fixupdict")
            events = ["eof", "timeout", "end", "test_result"]
            while True:
                event = events[connection.expect([pexpect.EOF, pexpect.TIMEOUT,
                                                  monitor["end"], monitor["pattern"]])]
                if event == "eof":
                    return found
                if not action.check_patterns(event, connection):
                    break
    finally:
        feeder.join()
        os.close(read)
    return found


def render_server_device(path, folder, job, stock):
    """The dictionary a server renders of a device file for a job (with its
    context), through the server's device types (stock) and ours, written
    beside it."""
    with open(path, encoding="utf-8") as f:
        text = templates.render(f.read(), stock + [templates.DEVICE_TYPES], job.get("context"))
    name = os.path.relpath(os.path.dirname(path), folder).replace(os.sep, "-")
    rendered = os.path.join(folder, name + ".yaml")
    with open(rendered, "w", encoding="utf-8") as f:
        f.write(text)
    return rendered


def lava_uboot_commands(written, form):
    """The commands the LAVA job of a stand-in board's form types at U-Boot's
    prompt: U-Boot's own boot where it gives none (its minimal boot)."""
    job = next(job for job in written if job.kind == generate.LAVA_BOARD and job.form == form)
    with open(job.files["job"], encoding="utf-8") as f:
        boot = next(action["boot"] for action in load_yaml(f)["actions"] if "boot" in action)
    return boot.get("commands", [stick.UBOOT_OWN_BOOT.strip()])


@contextlib.contextmanager
def farm_tools(folder):
    """The commands a farm's dictionaries name (telnet, pduclient, usbsdmux,
    ...) on PATH, which the dispatcher looks for as it validates a job: each
    a stand-in that does nothing."""
    farm = board_types.FARM_BOARD
    commands = [farm.connect, farm.power_on, farm.power_off, farm.power_cycle,
                *board_types.FARM_FLASHER]
    tools = os.path.join(folder, "farm-tools")
    os.makedirs(tools)
    for name in {shlex.split(command)[0] for command in commands}:
        with open(os.path.join(tools, name), "w", encoding="ascii") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(tools, name), 0o755)
    with mock.patch.dict(os.environ, {"PATH": tools + os.pathsep + os.environ["PATH"]}):
        yield


def generated(out):
    """The lab generated into out, with a stick for each architecture in
    out/build (the dispatcher asks that each image be there to read; no
    boot reads it)."""
    build = os.path.join(out, "build")
    for arch in {arch for arch, _ in pairs()}:
        os.makedirs(os.path.join(build, arch))
        with open(generate.stick_path(build, arch), "wb") as f:
            f.write(bytes(512))
    return generate.generate(out, build)


def tested(written):
    """The jobs and environments of the architectures tested, and the boards'."""
    return [job for job in written
            if job.kind not in (generate.LAVA, generate.LABGRID) or job.board.arch in ARCHS]


def device_file(job, out, stock):
    """The device dictionary LAVA runs the job with: a server's rendered."""
    if job.kind not in generate.SERVER_KINDS:
        return job.files["device"]
    with open(job.files["job"], encoding="utf-8") as f:
        return render_server_device(job.files["device"], out, load_yaml(f), stock)


def stock_device_types():
    return templates.stock_folders(os.environ.get("GLYPHDUMP_BUILD") or
                                   os.path.join(ROOT, "build"))


class Generated(unittest.TestCase):
    """Against LAVA's schemas (lava-common, which make test installs; the
    dispatcher's own word is Dispatcher's, below)."""

    def test_every_pair_has_a_job_and_a_device_lavas_schemas_take(self):
        from lava_common import schemas
        from lava_common.schemas import device as device_schema

        stock = stock_device_types()
        with tempfile.TemporaryDirectory() as out:
            written = generated(out)
            qemu = {(job.board.arch, job.board.family) for job in written
                    if job.kind == generate.LAVA}
            self.assertEqual(qemu, set(pairs()),
                             "one QEMU job for each pair in the runner's records")
            for job in tested(written):
                if "job" not in job.files:
                    continue
                with self.subTest(kind=job.kind, name=job.name):
                    with open(job.files["job"], encoding="utf-8") as f:
                        text = f.read()
                    schemas.validate(load_yaml(text), strict=True)
                    # A server's job asks for its pair's devices, or a board with the stick.
                    tags = {generate.LAVA_SERVER: [f"glyphdump-{job.name}"],
                            generate.LAVA_SERVER_BOARD: [board_types.STICK_TAG]}
                    if job.kind in tags:
                        self.assertEqual(load_yaml(text).get("tags"), tags[job.kind])
                    with open(device_file(job, out, stock), encoding="utf-8") as f:
                        rendered = load_yaml(f)
                    device_schema.validate(rendered)
                    if job.kind == generate.LAVA_SERVER_BOARD:
                        self.assert_the_farms_board(rendered, job, stock)
            # The soundness cases' job (the jobs above judge the glyph).
            board = boards.qemu_board("x64", "edk2")
            sound = jobs.qemu_job(board, generate.stick_path(os.path.join(out, "build"), "x64"))
            schemas.validate(sound, strict=True)
            self.assertEqual(sound["actions"][-1]["test"]["monitors"], cases.MONITORS)

    def assert_the_farms_board(self, rendered, job, stock):
        """A real board's server dictionary, rendered: the farm's commands,
        the form's deploy and boot, and U-Boot's words as the standalone
        form has them; on a stock type, or on ours where none fits."""
        farm = board_types.FARM_BOARD
        self.assertEqual(rendered["commands"], {
            "connect": farm.connect, "power_on": farm.power_on, "power_off": farm.power_off,
            "hard_reset": farm.power_cycle})
        actions = rendered["actions"]
        self.assertEqual(actions["deploy"]["methods"]["flasher"]["commands"],
                         board_types.FARM_FLASHER)
        standalone = jobs.board_device(farm, job.form)
        boot = next(iter(standalone["actions"]["boot"]["methods"]))
        self.assertIn(boot, actions["boot"]["methods"])
        if job.form == jobs.UBOOT_COMMANDS:
            words = {key: rendered["constants"]["u-boot"][key]
                     for key in ("final-message", "error-messages")}
            self.assertEqual(words, {key: standalone["constants"]["u-boot"][key]
                                     for key in words})
        # The stock types the server has: installed, or the package's unpacked.
        stocked = any(os.path.isfile(os.path.join(folder, job.device_type + ".jinja2"))
                      for folder in stock)
        self.assertEqual(stocked, job.device_type != board_types.GLYPHDUMP_BOARD,
                         f"{job.device_type}: ours only where no stock type fits")

    def test_a_server_renders_a_dictionary_as_the_lab_does(self):
        """templates.render against lava-server's own environment (its
        Django settings pointed at a folder of ours), where it is installed."""
        try:
            from django.conf import settings
        except ImportError:
            self.skipTest("lava-server is not installed")
        if not os.path.isdir("/usr/lib/python3/dist-packages/lava_scheduler_app"):
            self.skipTest("lava-server is not installed")
        with tempfile.TemporaryDirectory() as out:
            written = [job for job in generate.generate(out, os.path.join(out, "build"))
                       if job.kind in generate.SERVER_KINDS]
            devices = os.path.join(out, "devices")
            os.makedirs(devices)
            folders = templates.stock_folders(out) + [templates.DEVICE_TYPES]
            settings.configure(DEVICES_PATH=devices, DEVICE_TYPES_PATHS=folders,
                               HEALTH_CHECKS_PATH=devices)
            from lava_scheduler_app import environment
            server = environment.devices()
            for job in written:
                with self.subTest(job.title):
                    with open(job.files["device"], encoding="utf-8") as f:
                        text = f.read()
                    name = job.name.replace("/", "-") + ".jinja2"
                    with open(os.path.join(devices, name), "w", encoding="utf-8") as f:
                        f.write(text)
                    context = {"arch": job.board.debian_arch}
                    self.assertEqual(templates.render(text, folders, context),
                                     server.get_template(name).render(**context))

    def test_the_servers_templates_where_no_server_is_installed(self):
        """Fetched once with apt-get download and unpacked into the build
        folder; a download that fails is named."""
        with tempfile.TemporaryDirectory() as folder:
            package = os.path.join(folder, "package")
            types = os.path.join(package, templates.UNPACKED)
            os.makedirs(types)
            with open(os.path.join(types, "base.jinja2"), "w", encoding="utf-8") as f:
                f.write("{% block body %}{% endblock body %}\n")
            os.makedirs(os.path.join(package, "DEBIAN"))
            with open(os.path.join(package, "DEBIAN", "control"), "w", encoding="ascii") as f:
                f.write("Package: lava-server\nVersion: 1\nArchitecture: all\n"
                        "Maintainer: none <none@localhost>\nDescription: the templates\n")
            deb = os.path.join(folder, "lava-server_1_all.deb")
            subprocess.run(["dpkg-deb", "--root-owner-group", "-b", package, deb], check=True,
                           capture_output=True)
            fakes = os.path.join(folder, "bin")
            os.makedirs(fakes)
            calls = os.path.join(folder, "calls")
            with open(os.path.join(fakes, "apt-get"), "w", encoding="ascii") as f:
                f.write(f'#!/bin/sh\necho "$@" >> {calls}\n'
                        f'[ -e {folder}/refuse ] && {{ echo "E: no such package" >&2; '
                        f'exit 100; }}\ncp {deb} .\n')
            os.chmod(os.path.join(fakes, "apt-get"), 0o755)
            build = os.path.join(folder, "build")
            path = fakes + os.pathsep + os.environ["PATH"]
            with mock.patch.dict(os.environ, {"PATH": path}), \
                    mock.patch.object(templates, "SERVER_DEVICE_TYPES", (folder + "/none",)):
                open(os.path.join(folder, "refuse"), "w").close()
                with self.assertRaisesRegex(RuntimeError,
                                            "apt-get download lava-server failed: "
                                            "E: no such package"):
                    templates.stock_folders(build)
                os.unlink(os.path.join(folder, "refuse"))
                for _ in range(2):
                    folders = templates.stock_folders(build)
                    self.assertEqual(folders,
                                     [os.path.join(build, "lava-server", templates.UNPACKED)])
            with open(calls, encoding="ascii") as f:
                self.assertEqual(f.read(), "download lava-server\n" * 2,
                                 "fetched once it failed, then once more only")
            self.assertEqual(templates.render("{% extends 'base.jinja2' %}"
                                              "{% block body %}{{ arch }}{% endblock body %}",
                                              folders, {"arch": "arm"}), "arm")


class EntryPoints(unittest.TestCase):
    """make lab (lab/run.py) and make lab SERVER=1 (lab/server.py)."""

    @classmethod
    def setUpClass(cls):
        folder = tempfile.TemporaryDirectory()
        cls.addClassCleanup(folder.cleanup)
        cls.folder = folder.name
        cls.build = os.path.join(cls.folder, "build")  # no stick in it
        cls.written = generate.generate(os.path.join(cls.folder, "lab"), cls.build)

    def test_each_writes_into_build_lab_unless_given_out(self):
        # the command line -> where the run writes its files and logs
        for argv, out in (([], os.path.join(self.build, "lab")),
                          (["--out", "elsewhere"], os.path.abspath("elsewhere"))):
            for entry in (run, server):
                with self.subTest(argv, entry=entry.__name__):
                    options = entry.parse(["--build", self.build] + argv)
                    self.assertEqual(lab_entry.out_folder(options), out)

    def test_each_picks_its_jobs_by_board_and_kind(self):
        # the command line -> make lab's jobs, the server's
        table = [
            ([], {job.title for job in self.written if job.kind not in generate.SERVER_KINDS},
             {job.name for job in self.written if job.kind == generate.LAVA_SERVER}),
            (["--arch", "x64"],
             {"lava x64-edk2", "lava x64-u-boot", "labgrid x64-edk2", "labgrid x64-u-boot",
              "lava-board flasher", "labgrid-board flasher"}, {"x64-edk2", "x64-u-boot"}),
            (["--arch", "aarch64", "--firmware", "u-boot"],
             {"lava aarch64-u-boot", "labgrid aarch64-u-boot", "lava-board u-boot-commands",
              "labgrid-board u-boot-commands"},
             {"aarch64-u-boot"}),
            (["--arch", "arm", "--arch", "ia32", "--firmware", "edk2"],
             {"lava arm-edk2", "lava ia32-edk2", "labgrid arm-edk2", "labgrid ia32-edk2"},
             {"arm-edk2", "ia32-edk2"}),
            (["--firmware", "edk2", "--only", "board"],
             {"lava-board flasher", "labgrid-board flasher"}, None),
            (["--only", "labgrid", "--arch", "riscv64", "--arch", "ia32"],
             {"labgrid riscv64-u-boot", "labgrid ia32-edk2", "labgrid ia32-u-boot"}, None),
            (["--job", "labgrid-board:flasher", "--job", "lava:arm-u-boot"],
             {"labgrid-board flasher", "lava arm-u-boot"}, None),
            (["--arch", "riscv64", "--firmware", "edk2"], set(), set()),
        ]
        for argv, lab, farm in table:
            with self.subTest(argv):
                self.assertEqual({job.title for job in run.selected(self.written,
                                                                    run.parse(argv))}, lab)
                if farm is not None:
                    self.assertEqual({job.name for job in server.selected(self.written,
                                                                          server.parse(argv))},
                                     farm)

    def test_each_job_is_judged_by_its_familys_file_a_file_given_or_none(self):
        """The monitors each job's file holds, and the file its verdict takes,
        as generate.py's options make them."""

        with tempfile.TemporaryDirectory() as folder:
            wrong, _ = one_wrong_row(folder)
            family = {"edk2": EXPECTED, "u-boot": NO_FONT}
            # each job's name -> its board's family, as the records have it
            families = {job.name: job.board.family for job in
                        generate.generate(os.path.join(folder, "records"), self.build)}
            # generate.py's options -> each job's expected file by its board's family
            table = [([], family), (["--expect", wrong], {"edk2": wrong, "u-boot": wrong}),
                     (["--no-expect"], {"edk2": None, "u-boot": None})]
            for argv, expected in table:
                out = os.path.join(folder, "out")
                with self.subTest(argv), contextlib.redirect_stdout(io.StringIO()) as said:
                    self.assertIsNone(generate.main([out, "--build", self.build] + argv))
                    for line in said.getvalue().splitlines():
                        kind, name, *files = shlex.split(line)
                        want = expected[families[name]]
                        if not kind.startswith("lava"):
                            continue
                        with open(files[-1], encoding="utf-8") as f:
                            monitors = load_yaml(f)["actions"][-1]["test"]["monitors"]
                        self.assertEqual(monitors, cases.monitors(
                            want and cases.expected_answer(want)), line)
                    # and the verdict's, by the same file
                    given = argv[1] if argv[:1] == ["--expect"] else None
                    for job in generate.generate(out, self.build, expect=given,
                                                 judge=argv != ["--no-expect"]):
                        self.assertEqual(job.expect, expected[job.board.family], job.title)
        self.assertIs(cases.monitors(None), cases.MONITORS)

    def test_each_job_boots_the_stick_its_record_names(self):
        for job in self.written:
            with self.subTest(job.title):
                self.assertEqual(job.stick, generate.stick_path(self.build, job.board.arch))
                with open(job.files.get("job") or job.files["env"], encoding="utf-8") as f:
                    self.assertIn(job.stick, f.read())
                if job.standin:
                    self.assertEqual(job.board.name, "-".join(standin.BOARDS[job.form]))

    def test_a_bad_request_is_refused_before_anything_starts(self):
        missing = generate.stick_path(self.build, "x64")
        out = os.path.join(self.folder, "out")
        no_file = os.path.join(self.folder, "no-such-report.txt")
        no_report = os.path.join(self.folder, "no-report.txt")
        with open(no_report, "w", encoding="ascii") as f:
            f.write("U-Boot 2023.01\n")
        # the entry point, its arguments, as root -> the line it says
        refusals = [
            (run, ["--only", "lava", "--arch", "x64"], False,
             "lab: lava-run runs as root only: run make lab as root"),
            (run, ["--arch", "x64"], False, f"lab: no stick at {missing} (make usb ARCH=...)"),
            (run, ["--expect", no_file], True, f"lab: expected file not found: {no_file}"),
            (run, ["--arch", "x64"], True, f"lab: no stick at {missing} (make usb ARCH=...)"),
            (server, ["--expect", no_file], True,
             f"lab-server: expected file not found: {no_file}"),
            (server, ["--arch", "x64"], True,
             f"lab-server: no stick at {missing} (make usb ARCH=...)"),
            (server, ["--arch", "riscv64", "--firmware", "edk2"], True,
             "lab-server: no pair chosen by --arch riscv64 --firmware edk2\n"),
            (run, ["--arch", "riscv64", "--firmware", "edk2"], True,
             "lab: no job chosen by --arch riscv64 --firmware edk2\n"),
            (run, ["--arch", "riscv64", "--only", "board"], True,
             "lab: no job chosen by --arch riscv64 --only board\n"),
            (run, ["--job", "nosuch:job"], True,
             "lab: no job 'nosuch:job'; the jobs: lava:ia32-edk2, "),
            # the server's jobs are lab/server.py's
            (run, ["--job", "lava:x64-edk2", "--job", "lava-server:x64-edk2"], True,
             "lab: no job 'lava-server:x64-edk2'; the jobs: "),
            (run, ["--job", "j" * 5000], True,
             f"lab: no job {'j' * 120!r} and 4880 characters more; "),
            (run, ["--expect", no_report], True, f"lab: {no_report}: line 1 is neither a size "
                                                 "line nor an error line"),
            (server, ["--expect", no_report], True, f"lab-server: {no_report}: line 1 is "
                                                    "neither a size line nor an error line"),
        ]
        for entry, argv, root, said in refusals:
            with self.subTest(entry=entry.__name__, argv=argv, root=root):
                told = io.StringIO()
                with mock.patch("os.geteuid", return_value=0 if root else 1000), \
                        mock.patch("subprocess.Popen", side_effect=AssertionError("started")), \
                        contextlib.redirect_stderr(told), \
                        contextlib.redirect_stdout(io.StringIO()):
                    code = entry.main(["--build", self.build, "--out", out] + argv)
                self.assertEqual(code, 4)
                self.assertTrue(told.getvalue().startswith(said), told.getvalue())
                self.assertEqual(len(told.getvalue().splitlines()), 1, told.getvalue())
                self.assertLess(len(told.getvalue()), 1000, "the input quoted whole")
        # arguments -> the line after the entry point's name, before anything is written
        unwritten = os.path.join(self.folder, "unwritten")
        usage = [
            (["--no-such-option"], "unrecognized arguments: --no-such-option"),
            (["--arch", "mips"], "argument --arch: invalid choice: 'mips' (choose from 'ia32', "
                                 "'x64', 'aarch64', 'arm', 'riscv64')"),
            (["--firmware", "bogus"], "argument --firmware: invalid choice: 'bogus' "
                                      "(choose from 'edk2', 'u-boot')"),
            (["--arch", "x64", "--firmware", "uboot"], "argument --firmware: invalid choice: "
                                                       "'uboot'"),
        ]
        for entry in (run, server):
            for argv, said in usage:
                with self.subTest(entry=entry.__name__, argv=argv):
                    told = io.StringIO()
                    with self.assertRaises(SystemExit) as stopped, \
                            contextlib.redirect_stderr(told):
                        entry.main(["--out", unwritten, *argv])
                    self.assertEqual(stopped.exception.code, 4)
                    self.assertRegex(told.getvalue(), rf"^lab/\w+\.py: {re.escape(said)}.* "
                                                      r"\(see --help\)\n$")
                    self.assertFalse(os.path.exists(unwritten), "it wrote before it refused")


    def test_a_user_runs_the_labgrid_jobs_and_is_told_why_the_others_are_skipped(self):
        labgrid = {job.title for job in self.written if job.kind in run.LABGRID_KINDS}
        lava = [job for job in self.written if job.kind in (generate.LAVA, generate.LAVA_BOARD)]
        why = "(lava-run runs as root only; make lab as root runs them)"
        # the command line -> the jobs a user runs, and the line said first
        table = [
            ([], labgrid, f"lab: {len(lava)} lava-run jobs skipped {why}\n"),
            (["--only", "labgrid"], {title for title in labgrid if "board" not in title}, ""),
            (["--job", "lava-board:flasher", "--job", "labgrid:x64-edk2"], {"labgrid x64-edk2"},
             f"lab: 1 lava-run job skipped {why}\n"),
        ]
        for argv, runs, said in table:
            with self.subTest(argv):
                told = io.StringIO()
                with contextlib.redirect_stdout(told):
                    jobs_ = run.for_a_user(run.selected(self.written, run.parse(argv)))
                self.assertEqual(({job.title for job in jobs_}, told.getvalue()), (runs, said))
        # As make lab calls it: the line, then the stick the labgrid jobs want.
        told, refused = io.StringIO(), io.StringIO()
        with mock.patch("os.geteuid", return_value=1000), \
                mock.patch("subprocess.Popen", side_effect=AssertionError("started")), \
                contextlib.redirect_stdout(told), contextlib.redirect_stderr(refused):
            code = run.main(["--build", self.build, "--out", os.path.join(self.folder, "user"),
                             "--arch", "x64"])
        self.assertEqual((code, told.getvalue(), refused.getvalue()),
                         (4, f"lab: 3 lava-run jobs skipped {why}\n",
                          f"lab: no stick at {generate.stick_path(self.build, 'x64')} "
                          "(make usb ARCH=...)\n"))

    def test_each_runs_as_a_file_from_any_folder_with_the_trees_build(self):
        out = os.path.join(self.folder, "generated")
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("GLYPHDUMP_BUILD", "PYTHONPATH")}
        # the entry point's arguments -> its exit, the start of what it says
        table = [
            (["lab/generate.py", out], 0, "lava ia32-edk2 "),
            (["lab/run.py", "--no-such-option"], 4, "lab/run.py: unrecognized arguments"),
            (["lab/server.py", "--no-such-option"], 4, "lab/server.py: unrecognized arguments"),
            (["lab/generate.py"], 4, "lab/generate.py: the following arguments are required"),
            (["lab/generate.py", os.path.join(ROOT, "README.md")], 4,
             f"lab/generate.py: OUT names a folder to write into; {ROOT}/README.md is a file\n"),
            (["lab/generate.py", out, "--board-dir", os.path.join(ROOT, "README.md")], 4,
             "lab/generate.py: --board-dir names a folder to write into; "),
        ]
        for argv, code, said in table:
            with self.subTest(argv):
                done = subprocess.run([os.path.join(ROOT, argv[0]), *argv[1:]], cwd=self.folder,
                                      env=environment, capture_output=True, text=True)
                self.assertEqual((done.returncode, (done.stdout or done.stderr)[:len(said)]),
                                 (code, said), done.stderr)
        # Without $GLYPHDUMP_BUILD, the sticks are the tree's own, wherever it ran.
        with open(os.path.join(out, "lava", "qemu", "x64-edk2", "job.yaml"),
                  encoding="utf-8") as f:
            self.assertIn(jobs.file_url(os.path.join(ROOT, "build", "x64", "glyphdump-usb.img")),
                          f.read())


def runner_command(board, files, disk):
    """The runner's QEMU command line for the board's pair with the firmware's
    files at files (name -> path) and the disk image disk, QEMU named as the
    board names it."""
    request = Request(arch=board.arch, firmware=board.family, code=files.get("code"),
                      mode=BootDisk(disk))
    with mock.patch.object(qemu.shutil, "which", lambda name: name):
        return qemu.command(request, files.get("vars"), disk)


def lava_command(board, files, stick):
    """The QEMU command line the dispatcher runs for the board's job, its
    images downloaded to files (name -> path) and stick: the device's command
    and options, then each image's argument with its file, in the job's
    order, given to the shell as one line."""
    device = jobs.qemu_device(board)["actions"]["boot"]["methods"]["qemu"]["parameters"]
    images = jobs.qemu_job(board, stick)["actions"][0]["deploy"]["images"]
    downloaded = {**files, "stick": stick}
    arguments = [image["image_arg"].replace("{" + name + "}", downloaded[name])
                 for name, image in images.items()]
    return shlex.split(" ".join([device["command"], *device["options"], *arguments]))


class Boards(unittest.TestCase):
    def test_every_board_runs_qemu_as_the_runner_does(self):
        # The same base flags, console, firmware files and disk, in the same
        # order, for the same files: the LAVA job's command line and the
        # stand-in board's, each with the variable store a copy of its own.
        with tempfile.TemporaryDirectory() as folder:
            stick = os.path.join(folder, "stick.img")
            open(stick, "wb").close()
            for arch, family in pairs():
                board = boards.qemu_board(arch, family)
                files = {name: path for name, _, path in board.files}
                if "vars" in files:
                    files["vars"] = os.path.join(folder, "vars.fd")
                runner = runner_command(board, files, stick)
                with self.subTest(board.name):
                    self.assertEqual(lava_command(board, files, stick), runner,
                                     "the LAVA job's QEMU command line is not the runner's")
                    self.assertEqual(standin.Board(folder, arch, family).command(), runner,
                                     "the stand-in board's QEMU command line is not the runner's")


class Monitors(unittest.TestCase):
    def test_the_cases_of_each_console_however_it_arrives_as_lava_finds_them(self):
        with tempfile.TemporaryDirectory() as folder:
            for name, expect, expected in CONSOLES:
                text = console(name)
                monitors = job_monitors(expect, folder)
                for size in (len(text), 1, 7, 64):
                    pieces = [text[at:at + size] for at in range(0, len(text), size)]
                    modelled = key(cases.monitor(pieces, monitors))
                    with self.subTest(name, expect=expect, piece=size):
                        self.assertEqual(modelled, expected)

    def test_an_expected_file_that_is_no_report_is_named(self):
        row = report_rows()[3]
        # the expected file's text -> what the refusal says
        table = [
            ("", "line 1 is neither a size line nor an error line"),
            ("GlyphDump: running\n", "line 1 is neither a size line nor an error line"),
            ("This is [8]x[2]\n" + row + "\n", "line 3 is not dump row 2 of a 8x2 report"),
            ("This is [8]x[2]\n" + row + "\n" + row[:-2] + "\n",
             "line 3 is not dump row 2 of a 8x2 report"),
            ("This is [8]x[1]\n" + "ab" + row[2:] + "\n", "line 2 is not dump row 1 of a 8x1"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "expected.txt")
            for text, said in table:
                with self.subTest(text):
                    with open(path, "w", encoding="ascii") as f:
                        f.write(text)
                    with self.assertRaises(ValueError) as refused:
                        cases.expected_answer(path)
                    self.assertIn(said, str(refused.exception))
            self.assertEqual(cases.expected_answer(NO_FONT).error,
                             "LocateProtocol gEfiHiiFontProtocolGuid. Code[Not Found")
            self.assertEqual(cases.expected_answer(EXPECTED).rows, tuple(report_rows()))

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


def one_wrong_row(folder):
    """An expected report in folder with dump row 6 changed: its path, and the row."""
    rows = report_rows()
    wrong = "00" + rows[5][2:]
    expect = os.path.join(folder, "one-wrong-row.txt")
    with open(EXPECTED, encoding="ascii") as f:
        expected = f.read()
    with open(expect, "w", encoding="ascii") as f:
        f.write(expected.replace(rows[5], wrong, 1))
    return expect, wrong


class Verdicts(unittest.TestCase):
    def setUp(self):
        self.text = console("stick-x64-edk2.log")
        self.found = cases.monitor(self.text)

    def test_a_sound_run_passes(self):
        verdict = verdicts.judge(self.found, self.text, EXPECTED)
        self.assertTrue(verdict.ok, verdict.faults)
        self.assertEqual((verdict.passed, verdict.failed, verdict.faults), (23, 0, []))
        self.assertRegex(verdict.check, r"^sound: .*8x19, foreground 98/98/98")
        # As make lab reads back the labgrid test's.
        self.assertEqual(verdicts.from_data(json.loads(json.dumps(verdict.data()))), verdict)

    def test_each_fault_is_named(self):
        # what is done to the cases -> the fault named
        faults = {
            "the first row taken by the size case's end": (
                lambda found: [c for i, c in enumerate(found) if i != 2],
                "18 row cases for the report's 19 dump rows"),
            "a row case that is not the report's row": (
                lambda found: found[:7] + [cases.Case(cases.ROWS, "00", "pass")] + found[8:],
                f"the case of dump row 6 is 00, where the report's is "
                f"{cases.case_name(report_rows()[5])}"),
            "a row too many": (
                lambda found: found[:21] + [found[20]] + found[21:],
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
                verdict = verdicts.judge(change(list(self.found)), self.text)
                self.assertFalse(verdict.ok)
                self.assertTrue(any(problem.startswith(named) for problem in verdict.problems),
                                verdict.problems)

    def test_an_unsound_console_and_one_that_differs_are_named_by_their_row(self):
        rows = report_rows()
        with tempfile.TemporaryDirectory() as folder:
            expect, wrong = one_wrong_row(folder)
            verdict = verdicts.judge(self.found, self.text, expect)
            self.assertFalse(verdict.ok)
            self.assertEqual(verdict.check, f"differs from {expect}: dump row 6: "
                                            f"expected {wrong!r}, found {rows[5]!r}")
            self.assertEqual(verdict.faults, [f"glyphdump-check: {verdict.check}"])
        damaged = self.text.replace(rows[5], rows[5][:-1] + "G", 1)
        verdict = verdicts.judge(cases.monitor(damaged), damaged)
        self.assertFalse(verdict.ok)
        self.assertRegex(verdict.check, r"^unsound report: line \d+: expected dump row 6: ")

    def test_an_expected_file_of_any_length_is_quoted_cut(self):
        with tempfile.TemporaryDirectory() as folder:
            expect = os.path.join(folder, "long.txt")
            with open(expect, "w", encoding="ascii") as f:
                f.write("x" * 5_000_000 + "\n")
            verdict = verdicts.judge(self.found, self.text, expect)
        self.assertFalse(verdict.ok)
        self.assertEqual(verdict.check, f"differs from {expect}: the size line: expected "
                                        f"{'x' * 120!r} and 4999880 characters more, "
                                        f"found 'This is [8]x[19]'")

    def test_the_job_line_counts_as_judged_and_names_each_fault_once(self):
        rows = report_rows()
        uboot = console("stick-aarch64-u-boot.log")
        with tempfile.TemporaryDirectory() as folder:
            wrong, want = one_wrong_row(folder)
            differs = (f"glyphdump-check: differs from {wrong}: dump row 6: expected {want!r}, "
                       f"found {rows[5]!r}")
            row_case = f"case glyphdump-row-6.{cases.case_name(rows[5])}: fail"
            not_error = (f"glyphdump-check: differs from {EXPECTED}: the error line: expected "
                         "'This is [8]x[19]', found ")
            # console, the expected file the cases were found by (None: the
            # soundness cases), the one checked against -> passed, failed, faults
            table = [
                (self.text, EXPECTED, EXPECTED, 23, []),
                (self.text, wrong, wrong, 22, [f"{row_case}; {differs}"]),
                (self.text, None, wrong, 23, [differs]),
                (uboot, EXPECTED, EXPECTED, 2,
                 [f"case glyphdump-error.{ERROR_CASE}: fail; {not_error}"]),
                (self.text.replace("report is saved", "report could not be saved"), wrong, wrong,
                 21, [f"{row_case}; {differs}", "case glyphdump-saved.saved: fail"]),
            ]
            for text, found_by, expect, passed, faults in table:
                with self.subTest(found_by=found_by, expect=expect, passed=passed):
                    found = cases.monitor(text, cases.monitors(
                        found_by and cases.expected_answer(found_by)))
                    verdict = verdicts.judge(found, text, expect)
                    self.assertEqual(len(faults) == 0, verdict.ok)
                    lines = verdict.line("lava x64-edk2", 6.25).split("\n")
                    self.assertEqual(lines[0], f"{'lava x64-edk2':<32} {passed:>3} passed "
                                               f"{len(faults):>2} failed   "
                                               f"{verdict.check if not faults else '-'}   6.2 s")
                    # Each fault once, in order, under the line (the error
                    # line's as far as the test knows it).
                    self.assertEqual(len(lines) - 1, len(faults), lines)
                    for line, fault in zip(lines[1:], faults):
                        self.assertTrue(line.startswith("    " + fault), (line, fault))

    def test_the_command_line_checker_says_the_same(self):
        """The verdict's check is glyphdump-check's own word, on the console as
        a LAVA log holds it (escapes and CR LF line ends) as on the labgrid
        test's text, and the checker's exit tells the same pass or fail."""
        with open(os.path.join(LOGS, "stick-x64-edk2.log"), "rb") as f:
            raw = f.read().decode("utf-8")
        rows = report_rows()
        damaged = raw.replace(rows[5], rows[5][:-1] + "G", 1)
        escaped = raw.replace(rows[5], rows[5] + "\x1b[0m\x1b[37m\x1b[40m", 1)
        with tempfile.TemporaryDirectory() as folder:
            wrong_row, _ = one_wrong_row(folder)
            # console, expected file -> the checker's exit
            runs = [
                (raw, None, 0), (self.text, EXPECTED, 0), (escaped, EXPECTED, 0),
                (console("stick-aarch64-u-boot.log"), None, 0),
                (raw, wrong_row, 6), (self.text, wrong_row, 6),
                (damaged, None, 1), (damaged, wrong_row, 1),
                ("U-Boot 2023.01\r\n=> ", None, 2), ("U-Boot 2023.01\r\n=> ", EXPECTED, 2),
            ]
            log = os.path.join(folder, "console.log")
            for text, expect, code in runs:
                with self.subTest(console=text[:40], expect=expect):
                    with open(log, "w", encoding="utf-8", newline="") as f:
                        f.write(text)
                    done = subprocess.run([sys.executable, CHECK, log] +
                                          (["--expect", expect] if expect else []),
                                          capture_output=True, text=True)
                    self.assertEqual(done.returncode, code, done.stderr)
                    word, sound = verdicts.check(report.find(report.decode_text(text)), expect)
                    self.assertEqual(sound, code == 0,
                                     f"glyphdump-check exits {code}; the verdict: {word}")
                    said = [line.removeprefix(log + ": ") for line in
                            (done.stdout if code == 0 else done.stderr).splitlines()]
                    if code == 0:
                        self.assertEqual(word, "sound: " + "; ".join(said))
                    elif code == 6:
                        named = re.fullmatch(rf"differs from {re.escape(expect)}: dump row 6: "
                                             r"expected '(.*)', found '(.*)'", word)
                        self.assertIsNotNone(named, word)
                        self.assertIn("-" + named.group(1), said)
                        self.assertIn("+" + named.group(2), said)
                    else:
                        self.assertEqual(word, said[0])


class Dispatcher(unittest.TestCase):
    """LAVA's dispatcher and labgrid themselves, which only the lab's targets
    install: make test-long runs these (--lab), make test the rest."""

    @classmethod
    def setUpClass(cls):
        # The dispatcher's logger, as lava-run sets it up (its actions log
        # their results through it).
        import logging
        from lava_common.log import YAMLLogger
        logging.setLoggerClass(YAMLLogger)
        cls.logger = logging.getLogger("dispatcher")

    def test_the_dispatcher_takes_every_job_and_every_environment_loads(self):
        from lava_dispatcher.device import NewDevice
        from lava_dispatcher.parser import JobParser
        import labgrid
        from lab.labgrid.qemudriver import EagerQEMUDriver
        from lab.labgrid.strategy import StickStrategy

        logger = self.logger
        stock = stock_device_types()
        with tempfile.TemporaryDirectory() as out, farm_tools(out):
            written = generated(out)
            for job in tested(written):
                with self.subTest(kind=job.kind, name=job.name):
                    if "job" in job.files:
                        with open(job.files["job"], encoding="utf-8") as f:
                            text = f.read()
                        # The job's work folders in the test's own, not the
                        # dispatcher's, which only root may write.
                        with mock.patch("lava_dispatcher.job.DISPATCHER_DOWNLOAD_DIR",
                                        os.path.join(out, "dispatcher")):
                            parsed = JobParser().parse(text, NewDevice(device_file(job, out, stock)),
                                                       "0", logger=logger, dispatcher_config=None)
                            parsed.validate()
                        continue
                    target = labgrid.Environment(job.files["env"]).get_target("main")
                    boots = target.get_driver("Strategy", activate=False)
                    self.assertIsInstance(boots, StickStrategy)
                    console = target.get_driver("ConsoleProtocol", activate=False)
                    self.assertIs(boots.power, target.get_driver("PowerProtocol", activate=False))
                    self.assertIs(boots.console, console)
                    if job.kind == generate.LABGRID:
                        self.assertIsInstance(console, EagerQEMUDriver)
                        self.assertEqual(boots.copies, "board")
                    else:
                        self.assertIn("lab.standin flash", boots.flasher)
                        self.assertEqual(boots.uboot_commands, lava_uboot_commands(
                            written, job.form), "U-Boot boots the stick as the LAVA job "
                                                "of the same form has it")
        example = labgrid.Environment(os.path.join(ROOT, "lab", "labgrid",
                                                   "board-example.yaml")).get_target("main")
        boots = example.get_driver("Strategy", activate=False)
        self.assertIsInstance(boots, StickStrategy)
        for binding, driver in (("power", "PowerProtocol"), ("console", "ConsoleProtocol"),
                                ("storage", "USBStorageDriver"), ("mux", "USBSDMuxDriver")):
            self.assertIs(getattr(boots, binding), example.get_driver(driver, activate=False))

    def test_lavas_own_monitor_action_finds_the_cases_the_lab_models(self):
        with tempfile.TemporaryDirectory() as folder:
            for name, expect, expected in CONSOLES:
                text = console(name)
                monitors = job_monitors(expect, folder)
                for size in (len(text), 7):
                    pieces = [text[at:at + size] for at in range(0, len(text), size)]
                    with self.subTest(name, expect=expect, piece=size):
                        self.assertEqual(
                            [(r["definition"], r["case"], r["result"], r.get("measurement"))
                             for r in lava_cases(pieces, monitors)], expected,
                            "LAVA's own monitor action finds other cases than cases.monitor")


if __name__ == "__main__":
    # --lab: the dispatcher's and labgrid's tests alone; without it, the rest.
    lab = "--lab" in sys.argv
    chosen = [case for case in list(globals().values())
              if isinstance(case, type) and issubclass(case, unittest.TestCase)
              and (case is Dispatcher) == lab]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(case)
                               for case in chosen)
    sys.exit(not unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful())
