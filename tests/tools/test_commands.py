#!/usr/bin/python3
"""How the runner reads a boot's console, without a boot: one reader for the
shell's script and the stand-in's list alike, stripped escapes, line ends as
they came, faults told at once; one reader of edk2's line for a boot option
that failed; U-Boot's countdown stopped once; what neither writer will take,
and the lists at the stand-in's limits; a request's one mode, and what it
cannot ask; a run's timeout and the deadline a stalled boot's second boot
keeps, on a fake QEMU; whether an enrolling boot turned Secure Boot on; the
stand-in's markers and limits as ShellStandIn.cpp has them; an image and a
code file at the ends their checks hold them to; the exit codes."""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import pe, qemu, request, runner, secureboot, shell  # noqa: E402
from glyphdump import standin, stick  # noqa: E402
from glyphdump.commands import Driver, Echo, Run, Set, Unset, read_results  # noqa: E402
from glyphdump.exits import CheckExit, Exit, Failure  # noqa: E402
from glyphdump.firmware import ARCHS, EDK2, UBOOT, image_path  # noqa: E402
from glyphdump.request import resolved  # noqa: E402
import fake_qemu  # noqa: E402

# An architecture whose firmware is installed: the first one under test.
ARCH = os.environ.get("GLYPHDUMP_ARCH", "ia32")
# One with edk2 firmware, for the requests that name files of their own.
EDK2_ARCH = ARCH if EDK2 in ARCHS[ARCH].firmware else "ia32"
STAND_IN_SOURCE = os.path.join(ROOT, "tools", "images", "ShellStandIn.cpp")
LOGS = os.path.join(ROOT, "tests", "tools", "logs")


def captured(name):
    with open(os.path.join(LOGS, name), "rb") as f:
        return f.read()


# A stand-in line running GlyphDump.efi, before its argument; a list of 64 KiB
# is LIST_LINES of them, each 256 bytes with its CR LF.
RUN_LINE = "run\tGlyphDump.efi\t"
LIST_LINES = standin.LIST_BYTES // standin.LINE_CHARS


def longest_argument(more=0):
    """The argument that makes RUN_LINE's line as long as the stand-in reads,
    and more characters (fewer, when negative)."""
    return "x" * (standin.LINE_CHARS - len(RUN_LINE) + more)


COMMANDS = [Driver("/images/FontFault.efi"), Set("GlyphDumpCase", "locate:8000000E"),
            Echo("@@bench end@@"), Run("/images/ShowArgs.efi", ("a b",)), Unset("GlyphDumpCase")]


def booted(console, family=EDK2, arrivals=None):
    return runner.RunResult(Exit.SUCCESS, console=console, family=family,
                            arrivals=arrivals or [(len(console), 1.0)])


def as_the_shell_prints(*parts):
    return b"".join(part.replace(b"\n", b"\r\n") for part in parts)


def as_u_boot_prints(*parts):
    """The stand-in's lines as U-Boot's serial console shows them: a CR of
    its own before each CR LF that Print writes."""
    return b"".join(part.replace(b"\n", b"\r\r\n") for part in parts)


class OneReader(unittest.TestCase):
    def test_the_shell_and_the_stand_in_give_the_same_results(self):
        shell = booted(as_the_shell_prints(
            b"\x1b[2J\x1b[01;01HBdsDxe: loading Boot0001\n",
            b"@@command 1@@\nImage 'FS0:\\FontFault.efi' loaded at 6A5B000 - Success\n",
            b"@@status 0x0@@\n@@command 2@@\n@@command 3@@\n@@bench end@@\n",
            b"@@command 4@@\n\x1b[0m\x1b[37m\x1b[40m[ShowArgs.efi]\n\x1b(B[a b]\n",
            b"@@status 0x80000003@@\n@@command 5@@\n@@commands done@@\n"))
        stand_in = booted(as_u_boot_prints(
            b"U-Boot 2023.01\n=> bootefi ${kernel_addr_r}\n@@secure-boot -1 setup-mode -1@@\n",
            b"@@command 1@@\n@@status 0x0000000000000000@@\n@@command 2@@\n",
            b"@@command 3@@\n@@bench end@@\n@@command 4@@\n[ShowArgs.efi]\n[a b]\n",
            b"@@status 0x0000000080000003@@\n@@command 5@@\n@@commands done@@\n"), UBOOT)
        # what each command gives: (text, status), the driver's text being the family's own
        expected = [(None, 0), ("", None), ("@@bench end@@\r\n", None),
                    ("[ShowArgs.efi]\r\n[a b]\r\n", 0x80000003), ("", None)]
        for name, boot in (("shell", shell), ("stand-in", stand_in)):
            results = read_results(COMMANDS, boot)
            got = [(None if index == 0 else r.text, r.status) for index, r in enumerate(results)]
            self.assertEqual(got, expected, name)
            self.assertTrue(all(r.ran and r.ended and r.refused is None for r in results), name)
        self.assertEqual(read_results(COMMANDS, shell)[0].text,
                         "Image 'FS0:\\FontFault.efi' loaded at 6A5B000 - Success\r\n")

    def test_escapes_are_stripped_and_line_ends_kept_as_they_came(self):
        console = (b"\x1b[2J\x1b[01;01HBdsDxe: loading\r\n@@command 1@@\r\n"
                   b"\x1b[0m\x1b[37m\x1b[40mThis is [2]x[1]\r\n\x1b(B *\r\nlone LF\n"
                   b"@@status 0x8000000E@@\r\n@@commands done@@\r\nShell> ")
        result, = read_results([Run("/x/GlyphDump.efi")], booted(console))
        self.assertEqual(result.text, "This is [2]x[1]\r\n *\r\nlone LF\n")
        self.assertEqual(result.status, 0x8000000E)
        self.assertEqual(runner.image_result(booted(console), result).text,
                         "This is [2]x[1]\n *\nlone LF\n")

    def test_what_became_of_each_image(self):
        run = [Run("/x/GlyphDump.efi")]
        # console after the command's marker -> (text, status, refused, exit code, message)
        cases = {
            b"@@refused [Access Denied]@@\n@@commands done@@\n":
                ("", None, "Access Denied", Exit.REFUSED,
                 "the firmware refused the image: Access Denied"),
            # The image's own text may look like ours: the last marker is the stand-in's.
            b"@@status 0x0@@ @@refused [X]@@\n@@status 0x0000000000000003@@\n@@commands done@@\n":
                ("@@status 0x0@@ @@refused [X]@@\r\n", 3, None, Exit.IMAGE_ERROR,
                 "the image returned status 0x3"),
            # ... and where a refusal comes after the image's look-alike status, the refusal
            # is ours: the stand-in's, or the shell's when it stopped the script there.
            b"@@status 0x0000000000000000@@\n@@refused [Access Denied]@@\n@@commands done@@\n":
                ("@@status 0x0000000000000000@@\r\n", None, "Access Denied", Exit.REFUSED,
                 "the firmware refused the image: Access Denied"),
            b"@@status 0x0@@\nScript Error Status: Unsupported (line number 4)\n":
                ("@@status 0x0@@\r\n", None, "Unsupported", Exit.LOAD_FAILED,
                 "the firmware could not load or start the image: Unsupported"),
            # Without a line end of its own, the status follows on the same line.
            b"no line end@@status 0x0000000000000000@@\n@@commands done@@\n":
                ("no line end", 0, None, Exit.SUCCESS, ""),
            # Secure Boot's refusals are told apart from the image's own load failures.
            b"@@refused [Security Violation]@@\n@@commands done@@\n":
                ("", None, "Security Violation", Exit.REFUSED,
                 "the firmware refused the image: Security Violation"),
            b"Machine type 0x8664 is not supported\n@@refused [Load Error]@@\n@@commands done@@\n":
                ("Machine type 0x8664 is not supported\r\n", None, "Load Error", Exit.LOAD_FAILED,
                 "the firmware could not load or start the image: Load Error"),
            b"half a report\n":
                ("half a report\r\n", None, None, Exit.BOOT_FAILED,
                 "the stand-in did not say what became of the image "
                 "(--keep DIR keeps the console log)"),
        }
        for after, (text, status, refused, code, message) in cases.items():
            with self.subTest(after):
                boot = booted(as_u_boot_prints(b"@@command 1@@\n", after), UBOOT)
                boot.by_stand_in = True
                result, = read_results(run, boot)
                self.assertEqual((result.text, result.status, result.refused),
                                 (text, status, refused))
                ran = runner.image_result(boot, result)
                self.assertEqual((ran.exit_code, ran.message), (code, message))

    def test_the_shells_script_error_ends_the_run_at_once_as_a_load_failure(self):
        # The shell given an image it cannot load: it names the status and
        # stops the script, waiting at its prompt.
        console = captured("shell-script-error-ia32.log")
        end = console.index(b"Script Error Status")
        self.assertFalse(shell.ScriptStopped().answer(console[:end + 40], None), "a part line")
        # Read in pieces, cut inside the line too, it is told once it is whole.
        stopped, line_end = shell.ScriptStopped(), console.index(b"\n", end) + 1
        cuts = [*range(end - 300, len(console), 7), len(console)]
        self.assertEqual([stopped.answer(console[:cut], None) for cut in cuts],
                         [cut >= line_end for cut in cuts])
        answers = runner._answers(runner.Request(arch=ARCH, firmware=EDK2))
        self.assertTrue(any([a.answer(console, lambda data: None) for a in answers]),
                        "nothing ends the wait at the shell's prompt")
        boot = booted(console)
        result, = read_results([Run("/x/GlyphDump.efi")], boot)
        self.assertEqual((result.refused, result.status), ("Unsupported", None))
        ran = runner.image_result(boot, result)
        self.assertEqual((ran.exit_code, ran.message),
                         (Exit.LOAD_FAILED, "the firmware could not load or start the image: "
                                            "Unsupported"))
        # A line of a user's script the shell could not do is told as such.
        script, = read_results([runner.Script(("x.efi",))], boot)
        self.assertIn("stopped the runner's startup.nsh at its line 4: Unsupported",
                      shell.no_outcome(script, boot))

    def test_when_each_command_began_and_what_never_ran(self):
        first = b"noise\r\n@@command 1@@\r\n@@bench 0@@\r\n"
        console = first + b"@@command 2@@\r\n@@bench 1@@\r\n"
        results = read_results([Echo("@@bench 0@@"), Echo("@@bench 1@@"), Echo("x")],
                               booted(console, arrivals=[(len(first), 1.5),
                                                         (len(console), 2.5)]))
        self.assertEqual([r.began for r in results], [1.5, 2.5, None])
        self.assertEqual([(r.ran, r.ended) for r in results],
                         [(True, True), (True, False), (False, False)])

    def test_a_console_without_the_markers_is_a_failed_boot(self):
        boot = booted(b"Boot failed\r\n")
        ran = runner.image_result(boot, read_results([Run("/x/GlyphDump.efi")], boot)[0])
        self.assertEqual(ran.exit_code, Exit.BOOT_FAILED)
        self.assertIn("did not run the startup script", ran.message)
        self.assertIn("Boot failed", ran.message)

    def test_a_cpu_exception_is_told_at_once(self):
        # As OVMF and AAVMF print them before they stop for good.
        for line in (b"!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000 !!!!",
                     b"!!!! IA32 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!",
                     b"Synchronous Exception at 0x000000013F2E1234"):
            self.assertEqual(qemu.cpu_exception(b"Shell> GlyphDump.efi\r\n" + line + b"\r\nRAX  - 0"),
                             line.decode())
        self.assertIsNone(qemu.cpu_exception(b"This is [8]x[19]\r\n"))

    def test_a_fault_line_that_comes_in_pieces_is_told_when_it_is_whole(self):
        # Each read is searched for what it can have completed alone: a line
        # begun reads before, or a text cut between two reads, still counts.
        long_boot = b"BdsDxe: loading Boot0001\r\n" * 4000
        for pieces, told in (
                ([long_boot + b"Shell> x\r\n!!!! IA32 Exception Type - 06(#UD - Invalid",
                  b" Opcode)  CPU Apic ID - 00000000 !!!!", b"\r\nEIP  - 0"], "Invalid Opcode"),
                ([long_boot + b"BdsDxe: No bootable option or dev", b"ice was found.\r\n"],
                 "booted nothing")):
            script = ("import sys, time\n"
                      f"for piece in {pieces!r}:\n"
                      "    sys.stdout.buffer.write(piece); sys.stdout.buffer.flush()\n"
                      "    time.sleep(0.2)\n"
                      "time.sleep(30)\n")
            with self.assertRaises(Failure) as caught:
                qemu.run([sys.executable, "-c", script], runner.RunResult(Exit.SUCCESS),
                         time.monotonic() + 20, [], b"@@", 20, 20)
            self.assertEqual(caught.exception.code, Exit.BOOT_FAILED, caught.exception)
            self.assertIn(told, str(caught.exception))


class Refused(unittest.TestCase):
    def test_what_a_list_cannot_hold_is_a_bad_request_before_any_boot(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        image, other = (os.path.join(folder.name, *name) for name in
                        (["GlyphDump.efi"], ["other", "GlyphDump.efi"]))
        os.makedirs(os.path.dirname(other))
        for path in (image, other):
            open(path, "wb").close()
        # family, commands -> words the message holds
        cases = [
            (EDK2, [Run(image, ("gr\u00fc\u00dfe",))], "ASCII"),
            (UBOOT, [Run(image, ("gr\u00fc\u00dfe",))], "ASCII"),
            (UBOOT, [Run(image, ("a\tb",))], "tabs"),
            # One past each of the stand-in's limits (StandInLimits: at them).
            (UBOOT, [Run(image, ("x",) * (standin.FIELDS - 1))], "at most 16 fields"),
            (UBOOT, [Run(image, (longest_argument(1),))], "256 characters"),
            (UBOOT, [Run(image, (longest_argument(-1),))] +
             [Run(image, (longest_argument(-2),))] * (LIST_LINES - 1),
             "at most 65536 bytes: these 256 commands take 65537"),
            (EDK2, [Echo("50% done")], "would not take an echo"),
            (EDK2, [Run(image), Run(other)], "would both be GlyphDump.efi"),
            (EDK2, [Run("/nonexistent/GlyphDump.efi")], "image not found: /nonexistent"),
        ]
        for family, commands, words in cases:
            firmware = ARCHS[ARCH].firmware.get(family)
            if not firmware or not all(os.path.isfile(f.path) for f in firmware.files):
                continue  # not installed: make test installs it
            with self.subTest(family=family, words=words):
                boot, results = runner.run_commands(runner.Request(arch=ARCH, firmware=family),
                                                    commands)
                self.assertEqual(boot.exit_code, Exit.USAGE, boot.message)
                self.assertIn(words, boot.message)
                self.assertEqual(boot.console, b"", "it booted")
                self.assertFalse(any(r.ran for r in results))


class Deadlines(unittest.TestCase):
    """The run's timeout, as a library caller gives it, and the deadline it
    sets: no boot starts without time for it."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.code, self.vars = fake_qemu.edk2_files(folder.name)

    def request(self, timeout):
        return runner.Request(arch=EDK2_ARCH, firmware=EDK2, code=self.code, vars=self.vars,
                              timeout=timeout)

    def test_a_timeout_of_no_time_or_no_number_is_a_bad_request_before_any_boot(self):
        entries = {"run": lambda request: runner.run(request),
                   "boot": lambda request: runner.boot(request),
                   "run_commands": lambda request: runner.run_commands(request, [Echo("x")])[0]}
        for timeout in (0, 0.0, -0.0, -1, -1e-9, float("-inf"), float("inf"), float("nan"),
                        "10", None):
            for entry, call in entries.items():
                with self.subTest(timeout=timeout, entry=entry), fake_qemu.FakeQemu() as fake:
                    result = call(self.request(timeout))
                    self.assertEqual((result.exit_code, result.message),
                                     (Exit.USAGE, "the timeout must be a number of seconds "
                                                  f"above 0, not {timeout!r}"))
                    self.assertEqual(fake.boots, [], "it booted")

    def test_a_stalled_boot_is_booted_again_only_before_the_runs_deadline(self):
        Boot = fake_qemu.Boot
        stalled = "the firmware wrote nothing for 60 s while booting"
        # the boots as planned (on a clock from 0, the timeout 100 s) -> exit, message,
        # the boots begun, the stalls counted
        cases = {
            "a stall, then a boot": ([Boot(stalls=True, ends_at=60), Boot(ends_at=90)],
                                     Exit.SUCCESS, "", 2, 1),
            "two stalls": ([Boot(stalls=True, ends_at=60), Boot(stalls=True, ends_at=99)],
                           Exit.BOOT_FAILED, f"{stalled} (booted 2 times)", 2, 2),
            "a stall a moment before the deadline": (
                [Boot(stalls=True, ends_at=99.9), Boot(ends_at=99.95)], Exit.SUCCESS, "", 2, 1),
            "a stall at the deadline": ([Boot(stalls=True, ends_at=100)],
                                        Exit.BOOT_FAILED, f"{stalled} (booted 1 times)", 1, 1),
            "a stall past the deadline": ([Boot(stalls=True, ends_at=130)],
                                          Exit.BOOT_FAILED, f"{stalled} (booted 1 times)", 1, 1),
        }
        for name, (boots, code, message, begun, stalls) in cases.items():
            with self.subTest(name), fake_qemu.FakeQemu(*boots) as fake:
                result = runner.boot(self.request(100))
                self.assertEqual((result.exit_code, result.message), (code, message))
                self.assertEqual((len(fake.boots), result.stalled_boots), (begun, stalls),
                                 "boots begun, stalls counted")
                self.assertEqual([boot.deadline for boot in fake.boots], [100] * begun,
                                 "each boot's deadline")
                self.assertEqual([boot.store for boot in fake.boots],
                                 [b"the store as given"] * begun,
                                 "each boot on a fresh copy of the store")

    def test_silence_is_a_stall_only_before_the_deadline_and_qemu_is_gone_either_way(self):
        # A QEMU that writes nothing: (seconds of silence that are a stall, the
        # timeout) -> the failure's class, exit code and message
        cases = [(0.8, 5, qemu.Stalled, Exit.BOOT_FAILED,
                  "the firmware wrote nothing for 0.8 s while booting"),
                 (5, 1, Failure, Exit.TIMEOUT, "timed out after 1 s")]
        for stall_seconds, timeout, kind, code, message in cases:
            with self.subTest(stall_seconds=stall_seconds, timeout=timeout), \
                    tempfile.TemporaryDirectory() as folder:
                pid_file = os.path.join(folder, "pid")
                script = (f"import os, time\nopen({pid_file!r}, 'w').write(str(os.getpid()))\n"
                          "time.sleep(30)\n")
                with self.assertRaises(Failure) as caught:
                    qemu.run([sys.executable, "-c", script], runner.RunResult(Exit.SUCCESS),
                             time.monotonic() + timeout, [], runner.MARKER, stall_seconds,
                             timeout)
                self.assertEqual((type(caught.exception), caught.exception.code,
                                  str(caught.exception)), (kind, code, message))
                with open(pid_file, encoding="ascii") as f:
                    pid = int(f.read())
                with self.assertRaises(ProcessLookupError, msg="QEMU left running"):
                    os.kill(pid, 0)


class BootOptionFailures(unittest.TestCase):
    STICK = 'BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): '
    SHELL = ('BdsDxe: failed to start Boot0002 "EFI Internal Shell" from '
             'Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/'
             'FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1): ')
    NOTHING = "BdsDxe: No bootable option or device was found.\r\n"

    def test_each_line_on_a_boot_option_that_failed_and_only_those(self):
        stick_device, shell_device = (line.split(" from ")[1][:-2] for line in (self.STICK,
                                                                              self.SHELL))
        # console -> (action, name, device, status) of each failure it tells, in order
        cases = {
            "two, with CR LF": (self.STICK + "Not Found\r\n" + self.SHELL + "Aborted\r\n" +
                                self.NOTHING,
                                [("load", "UEFI Misc Device", stick_device, "Not Found"),
                                 ("start", "EFI Internal Shell", shell_device, "Aborted")]),
            "escapes before it, LF alone": ("\x1b[2J\x1b[01;01H" + self.STICK + "Access Denied\n",
                                            [("load", "UEFI Misc Device", stick_device,
                                              "Access Denied")]),
            "the last line, as far as it came": (self.STICK + "Security Violation",
                                                 [("load", "UEFI Misc Device", stick_device,
                                                   "Security Violation")]),
            "cut before its status": (self.STICK.rstrip(": ") + "\r\n", []),
            "a boot option loaded": ('BdsDxe: loading Boot0002 "EFI Internal Shell" from ' +
                                     shell_device + "\r\n", []),
            "another line's words": (self.STICK.replace("BdsDxe", "Shell") + "Not Found\r\n",
                                     []),
            "a name over two lines": (self.STICK.replace("Misc ", "Misc\r\n") + "Not Found\r\n",
                                      []),
        }
        for what, (console, expected) in cases.items():
            with self.subTest(what):
                found = qemu.boot_option_failures(console)
                self.assertEqual([(f.action, f.name, f.device, f.status) for f in found],
                                 expected)
                lines = console.splitlines()
                for failure in found:
                    self.assertTrue(any(line.endswith(failure.line) for line in lines),
                                    f"{failure.line!r} is not a whole line's end")

    def test_what_each_reader_makes_of_them(self):
        # What QEMU's run says when the firmware booted nothing: each option's name and status.
        console = self.STICK + "Access Denied\r\n" + self.SHELL + "Not Found\r\n" + self.NOTHING
        script = (f"import sys, time\nsys.stdout.write({console!r})\nsys.stdout.flush()\n"
                  "time.sleep(30)\n")
        with self.assertRaises(Failure) as caught:
            qemu.run([sys.executable, "-c", script], runner.RunResult(Exit.SUCCESS),
                     time.monotonic() + 20, [], b"@@", 20, 20)
        self.assertEqual(str(caught.exception), 'the firmware booted nothing ("UEFI Misc Device": '
                                                'Access Denied, "EFI Internal Shell": Not Found)')
        # Secure Boot's run: the boot manager refused to load the unsigned
        # stand-in, and the stand-in never ran, only where keys were there already.
        # console -> whether it tells keys of the store's own
        cases = {
            "the stand-in refused": (self.STICK + "Access Denied\r\n", True),
            "a security violation": (self.STICK + "Security Violation\r\n", False),
            "a start refused": (self.SHELL + "Access Denied\r\n", False),
            "the stand-in ran": (self.STICK + "Access Denied\r\n" +
                                 "@@secure-boot 0 setup-mode 1@@\r\n", False),
        }
        for what, (console, keys) in cases.items():
            with self.subTest(what):
                booted = runner.RunResult(Exit.BOOT_FAILED, message="the firmware booted nothing",
                                          console=console.encode())
                self.assertEqual(secureboot._keys_of_its_own(booted), keys)
                self.assertEqual(booted.exit_code, Exit.USAGE if keys else Exit.BOOT_FAILED)


class StandInLimits(unittest.TestCase):
    def test_a_list_at_each_of_the_stand_ins_limits_is_written_whole(self):
        image = "/x/GlyphDump.efi"
        # what -> commands, the list the stand-in gets for them
        cases = {
            "a line of 256 characters": ([Run(image, (longest_argument(),))],
                                         RUN_LINE + longest_argument() + "\r\n"),
            "16 fields": ([Run(image, ("x",) * (standin.FIELDS - 2))],
                          "run\tGlyphDump.efi" + "\tx" * (standin.FIELDS - 2) + "\r\n"),
            "a list of 64 KiB": ([Run(image, (longest_argument(-2),))] * LIST_LINES,
                                 (RUN_LINE + longest_argument(-2) + "\r\n") * LIST_LINES),
        }
        for what, (commands, listing) in cases.items():
            with self.subTest(what):
                self.assertEqual(standin.listing(commands), listing)
        self.assertEqual(len(cases["a list of 64 KiB"][1]), standin.LIST_BYTES)


class WholeFiles(unittest.TestCase):
    """The runner's checks of an image and a code file before any boot: a byte
    and a step either side of where the file must end or hold its volume."""

    def test_an_image_is_taken_whole_and_refused_a_byte_or_a_file_alignment_short(self):
        for arch in (arch for arch in ARCHS if os.path.isfile(image_path(arch))):
            with open(image_path(arch), "rb") as f:
                whole = f.read()
            image = pe.read_image(whole)
            last = max(image.sections, key=lambda s: s.raw_at + s.raw_size)
            self.assertEqual(last.raw_at + last.raw_size, len(whole),
                             f"{arch}: the image no longer ends with its last section's data")
            # bytes cut from the end -> words of the refusal, None when it is taken
            cases = {0: None, 1: f"the file is cut short before its section {last.name} ends",
                     image.file_alignment: "the file is cut short"}
            for cut, words in cases.items():
                with self.subTest(arch=arch, cut=cut), tempfile.NamedTemporaryFile() as f:
                    f.write(whole[:len(whole) - cut])
                    f.flush()
                    if words is None:
                        request.check_image(f.name, arch)
                        continue
                    with self.assertRaises(Failure) as caught:
                        request.check_image(f.name, arch)
                    self.assertEqual(caught.exception.code, Exit.USAGE)
                    self.assertIn(words, str(caught.exception))

    def test_a_code_file_holds_a_firmware_volume_at_an_aligned_place_within_64_kib(self):
        firmware = ARCHS[ARCH].firmware.get(EDK2)
        if not firmware or not all(os.path.isfile(f.path) for f in firmware.files):
            self.skipTest(f"no edk2 firmware for {ARCH} installed")  # make test installs it
        last = request.FIRST_VOLUME_WITHIN - request.VOLUME_ALIGNMENT
        signature_end = request.SIGNATURE_OFFSET + len(request.VOLUME_SIGNATURE)
        # what -> where the volume starts, the file's size, whether it is taken
        cases = {
            "at the start": (0, 4 << 20, True),
            "at the last aligned place": (last, 4 << 20, True),
            "the file ending with its signature": (last, last + signature_end, True),
            "the file a byte short of it": (last, last + signature_end - 1, False),
            "at 64 KiB": (request.FIRST_VOLUME_WITHIN, 4 << 20, False),
            "off the alignment": (last + request.VOLUME_ALIGNMENT // 2, 4 << 20, False),
        }
        for what, (start, size, taken) in cases.items():
            with self.subTest(what), tempfile.NamedTemporaryFile(suffix=".fd") as f:
                data = bytearray(min(size, start + signature_end))
                at = start + request.SIGNATURE_OFFSET
                data[at:at + len(request.VOLUME_SIGNATURE)] = request.VOLUME_SIGNATURE
                f.write(data[:size])
                f.truncate(size)
                f.flush()
                checked = runner.Request(arch=ARCH, firmware=EDK2, code=f.name)
                if taken:
                    self.assertEqual(request.resolved(checked).code, f.name)
                    continue
                with self.assertRaises(Failure) as caught:
                    request.resolved(checked)
                self.assertEqual(caught.exception.code, Exit.USAGE)
                self.assertIn("not an edk2 firmware code file (no firmware volume in its "
                              "first 64 KiB)", str(caught.exception))


class OneMode(unittest.TestCase):
    def test_a_request_boots_one_thing_and_anything_else_is_refused_before_any_boot(self):
        firmware = ARCHS[ARCH].firmware[ARCHS[ARCH].default_family]
        if not all(os.path.isfile(f.path) for f in firmware.files):
            self.skipTest("the firmware is not installed: make test installs it")
        with tempfile.TemporaryDirectory() as folder:
            there, missing = os.path.join(folder, "there"), os.path.join(folder, "missing")
            open(there, "wb").close()
            # the request's mode and files -> the refusal
            cases = [
                (there, [], "a request boots one of RunImage, RunScript, BootDisk, BootFile, "
                            f"not {there!r}"),
                (runner.BootDisk(there), [there], request.DISK_AS_IT_IS),
                (runner.BootDisk(missing), [], f"disk image not found: {missing}"),
                (runner.RunScript(missing), [], f"file not found: {missing}"),
                (runner.BootFile(missing), [], f"file not found: {missing}"),
            ]
            for mode, files, message in cases:
                asked = runner.Request(arch=ARCH, mode=mode, files=files)
                for name, call in (("run", runner.run), ("boot", runner.boot),
                                   ("run_commands", lambda r: runner.run_commands(r, [])[0])):
                    with self.subTest(mode=mode, call=name):
                        result = call(asked)
                        self.assertEqual((result.exit_code, result.message),
                                         (Exit.USAGE, message))
                        self.assertEqual(result.qemu_command, [], "it booted")
            # A disk or a boot file boots instead of the shell or the stand-in,
            # which would run none of the commands.
            for mode, own in ((runner.BootDisk(there), "disk"),
                              (runner.BootFile(there), "boot file")):
                with self.subTest(commands_with=own):
                    booted, results = runner.run_commands(
                        runner.Request(arch=ARCH, mode=mode), [Echo("never")])
                    self.assertEqual((booted.exit_code, booted.message),
                                     (Exit.USAGE, "the shell or the stand-in runs commands from "
                                                  f"the volume: a request that boots its own "
                                                  f"{own} runs none"))
                    self.assertEqual(booted.qemu_command, [], "it booted")
                    self.assertFalse(results[0].ran)
        # An image's default is the build's GlyphDump.efi, its arguments a tuple.
        self.assertEqual(resolved(runner.Request(arch=ARCH)).mode,
                         runner.RunImage(image_path(ARCH), ()))
        given = runner.RunImage("x.efi", ["a b"])
        self.assertEqual(resolved(runner.Request(arch=ARCH, mode=given)).mode,
                         runner.RunImage("x.efi", ("a b",)))


class BenchHooks(unittest.TestCase):
    """What make bench asks of a boot beyond the commands: QEMU's log of
    what it translates, and the console shown to it as the boot goes."""

    def test_qemu_logs_its_translation_to_the_file_a_request_names_and_else_not(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "in_asm.log")
            for family in ARCHS[ARCH].firmware:
                with self.subTest(family):
                    plain = resolved(runner.Request(arch=ARCH, firmware=family))
                    line = qemu.command(plain, os.path.join(folder, "vars.fd"), folder)
                    self.assertNotIn("-d", line)
                    self.assertNotIn("-D", line)
                    logged = qemu.command(resolved(runner.Request(
                        arch=ARCH, firmware=family, translation_log=log)),
                        os.path.join(folder, "vars.fd"), folder)
                    at = logged.index("-d")
                    self.assertEqual(logged[at:at + 4], ["-d", "in_asm", "-D", log])
                    self.assertEqual(logged[:at] + logged[at + 4:], line)

    def test_a_watch_sees_the_console_each_time_after_the_firmwares_answers_and_ends_nothing(self):
        for family in ARCHS[ARCH].firmware:
            with self.subTest(family):
                seen = []
                unwatched = runner._answers(runner.Request(arch=ARCH, firmware=family))
                answers = runner._answers(runner.Request(arch=ARCH, firmware=family,
                                                         watch=seen.append))
                self.assertEqual([type(a) for a in answers[:-1]], [type(a) for a in unwatched])
                pieces = [b"Booting", b"Booting\r\n@@command 1@@", b"Booting\r\n@@command 1@@\r\n"]
                for console in pieces:
                    self.assertFalse(answers[-1].answer(console, lambda data: None))
                self.assertEqual(seen, pieces)


class UBootCountdown(unittest.TestCase):
    def test_u_boot_is_stopped_once_and_told_the_boot_once_after_its_countdown(self):
        # U-Boot's console as the runner met it, in pieces; a prompt before
        # its countdown (as a second boot has) is another boot's, not the one to answer.
        console = b"an earlier boot's => \r\n" + captured("stick-aarch64-u-boot.log")
        line = b"Hit any key to stop autoboot"
        countdown = console.index(line) + len(line)
        prompt = console.index(b"=> ", countdown) + 3
        # what answers U-Boot, in pieces of how many bytes -> the boot it types
        cases = {
            "the stand-in's boot": (
                runner._answers(runner.Request(arch="aarch64", firmware=UBOOT)), 5,
                b"virtio scan; load virtio 0:1 ${kernel_addr_r} efi/boot/bootaa64.efi; "
                b"bootefi ${kernel_addr_r}\r"),
            "the stick's own boot": ([stick.UBootPrompt(stick.UBOOT_OWN_BOOT)], 7,
                                     b"run bootcmd\r"),
        }
        for what, (answers, piece, typed) in cases.items():
            with self.subTest(what):
                sent, cuts = [], range(piece, len(console) + piece, piece)
                for cut in cuts:
                    for answer in answers:
                        ended = answer.answer(console[:cut],
                                              lambda data: sent.append((cut, data)))
                        self.assertFalse(ended, "the run ends by QEMU's own end, "
                                                "not at U-Boot's prompt")
                # Each at the first piece that brought what it waits for, and once.
                self.assertEqual(sent, [(next(c for c in cuts if c >= countdown), b" "),
                                        (next(c for c in cuts if c >= prompt), typed)])


class Enrolment(unittest.TestCase):
    def test_one_check_tells_whether_the_enrolling_boot_turned_secure_boot_on(self):
        def console(*statuses, after=(1, 0)):
            lines = [standin.MODE.text(0, 1)]
            lines += [standin.ENROLLED.text(index).replace("%r", status)
                      for index, status in enumerate(statuses)]
            return as_the_shell_prints(*(f"{line}\n".encode() for line in
                                         lines + [standin.MODE.text(*after)]))
        refused = ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from '
                   'PciRoot(0x0)/Pci(0x1,0x0): Access Denied\r\n').encode()
        cannot = "the x64 firmware cannot enforce Secure Boot: enrolling db, KEK, PK gave "
        # the boot's exit, message and console -> whether enrolled, the exit and message then
        cases = {
            "on": (Exit.SUCCESS, "", console("Success", "Success", "Success"),
                   True, Exit.SUCCESS, ""),
            "not finished": (Exit.SUCCESS, "", console("Success", "Success"), False,
                             Exit.BOOT_FAILED, "the stand-in did not finish enrolling the keys "
                                               "(--keep DIR keeps the console log)"),
            "a key refused": (Exit.SUCCESS, "", console("Success", "Write Protected", "Aborted",
                                                        after=(0, 1)), False, Exit.USAGE,
                              cannot + "Success, Write Protected, Aborted; SecureBoot and "
                                       "SetupMode then read 0 and 1"),
            "still in setup mode": (Exit.SUCCESS, "", console("Success", "Success", "Success",
                                                              after=(0, 1)), False, Exit.USAGE,
                                    cannot + "Success, Success, Success; SecureBoot and "
                                             "SetupMode then read 0 and 1"),
            "keys of its own": (Exit.BOOT_FAILED, "the firmware booted nothing", refused, False,
                                Exit.USAGE, "Secure Boot is on already in this variable store, "
                                            "with keys of its own: the firmware booted nothing; "
                                            "--secure-boot needs a store without a PK (in setup "
                                            "mode), as the firmware's blank one is"),
            "a boot that failed": (Exit.TIMEOUT, "timed out after 9 s", b"", False, Exit.TIMEOUT,
                                   "timed out after 9 s"),
        }
        for name, (code, message, shown, on, then, told) in cases.items():
            with self.subTest(name):
                booted = runner.RunResult(code, message=message, console=shown)
                self.assertEqual(secureboot.enrolled(booted, "x64"), on)
                self.assertEqual((booted.exit_code, booted.message), (then, told))


class StickRefusal(unittest.TestCase):
    def test_a_start_up_image_secure_boot_refused_is_exit_5_with_the_firmwares_line(self):
        stick_option = ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from '
                        'PciRoot(0x0)/Pci(0x1,0x0): ')
        internal_shell = ('BdsDxe: failed to start Boot0002 "EFI Internal Shell" from '
                          'Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/'
                          'FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1): ')
        nothing = "BdsDxe: No bootable option or device was found.\r\n"
        # the boot's console -> the exit code and message it gives
        cases = {
            "refused (edk2)": (stick_option + "Access Denied\r\n" + internal_shell +
                               "Security Violation\r\n" + nothing, Exit.REFUSED,
                               "the firmware refused the stick's start-up image: " +
                               stick_option + "Access Denied"),
            "a security violation": (stick_option + "Security Violation\r\n" + nothing,
                                     Exit.REFUSED, "the firmware refused the stick's start-up "
                                     "image: " + stick_option + "Security Violation"),
            "damaged, the shell refused": (stick_option + "Unsupported\r\n" + internal_shell +
                                           "Security Violation\r\n" + nothing,
                                           Exit.BOOT_FAILED, "the firmware booted nothing"),
            "the firmware's own application": (internal_shell.replace("start", "load") +
                                               "Access Denied\r\n" + nothing,
                                               Exit.BOOT_FAILED, "the firmware booted nothing"),
        }
        for name, (console, code, message) in cases.items():
            with self.subTest(name):
                booted = runner.RunResult(Exit.BOOT_FAILED, message="the firmware booted nothing",
                                          console=console.encode())
                result = stick.refused(booted)
                self.assertEqual((result.exit_code, result.message), (code, message))
        timed_out = stick.refused(runner.RunResult(Exit.TIMEOUT, message="timed out",
                                                   console=(stick_option + "Access Denied\r\n")
                                                   .encode()))
        self.assertEqual(timed_out.exit_code, Exit.TIMEOUT, "only a boot that booted nothing")


class StickLines(unittest.TestCase):
    def test_what_a_stick_said_becomes_the_exit(self):
        def stick_console(*lines):
            return b"".join(b"GlyphDump: " + line + b"\r\n" if not line.startswith(b"|")
                            else line[1:] + b"\r\n" for line in lines)
        report_line = b"|Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[Not Found]"
        saved = b"the report is saved as \\glyphdump-report.txt on this volume"
        # console -> (exit, the message, the text shown)
        cases = {
            "saved": (stick_console(b"running \\GlyphDump.efi", report_line,
                                    b"\\GlyphDump.efi returned Success", saved),
                      Exit.SUCCESS, "", report_line[1:].decode() + "\n"),
            # Saved, but GlyphDump said it failed: not a success.
            "an error status": (stick_console(b"running \\GlyphDump.efi", report_line,
                                              b"\\GlyphDump.efi returned Invalid Parameter",
                                              saved),
                                Exit.IMAGE_ERROR, "the stick said: \\GlyphDump.efi returned "
                                "Invalid Parameter; " + saved.decode().replace("\\\\", "\\"),
                                report_line[1:].decode() + "\n"),
            # A signed stick whose GlyphDump.efi Secure Boot would not load.
            "GlyphDump refused": (stick_console(b"running \\GlyphDump.efi", b"Secure Boot refused "
                                                b"\\GlyphDump.efi: Access Denied"), Exit.REFUSED,
                                  "the stick said: Secure Boot refused \\GlyphDump.efi: "
                                  "Access Denied", ""),
            "no stick on the disk": (captured("stick-no-start-up-ia32.log"), Exit.BOOT_FAILED,
                                     "the firmware did not start the stick's start-up image and "
                                     "started its own UEFI Shell: the disk holds none it could "
                                     "boot", ""),
        }
        for what, (console, code, message, text) in cases.items():
            with self.subTest(what):
                result = stick.read(booted(console))
                self.assertEqual((result.exit_code, result.message, result.text),
                                 (code, message, text))

    def test_a_disk_the_firmware_gives_up_on_ends_the_run_at_once(self):
        u_boot = (b"Hit any key to stop autoboot:  2  0 \r\n=> run bootcmd\r\n"
                  b"** No partition table - virtio 0 **\r\n")
        # family, console -> whether the run is over
        cases = [(EDK2, captured("stick-no-start-up-ia32.log"), True),
                 (EDK2, b"BdsDxe: starting Boot0001\r\nGlyphDump: running \\GlyphDump.efi\r\n"
                        b"UEFI Interactive Shell", False),
                 (UBOOT, u_boot, False), (UBOOT, u_boot + b"No ethernet found.\r\n=> ", True),
                 (UBOOT, u_boot + b"GlyphDump: running \\GlyphDump.efi\r\n=> ", False)]
        for family, console, over in cases:
            with self.subTest(family=family, console=console[-30:]):
                answers = stick.answers(family)
                self.assertEqual(any([a.answer(console, lambda data: None) for a in answers]),
                                 over)


class StandInSource(unittest.TestCase):
    def test_the_stand_in_prints_the_markers_and_knows_the_commands_listed_here(self):
        with open(STAND_IN_SOURCE, encoding="utf-8") as f:
            source = f.read()
        printed = {text.replace("\\n", "") for text in re.findall(r'u"(@@[^"]*)"', source)}
        self.assertEqual(printed, {marker.format for marker in standin.MARKERS})
        words = set(re.findall(r'SameText\(Fields\[0\], u"(\w+)"\)', source))
        self.assertEqual(words, {word for word, _ in standin.COMMANDS.values()})
        self.assertIn(f"{standin.FILE}\"", source.replace("\\\\", ""))
        for name, value in (("kLineChars", standin.LINE_CHARS), ("kMaxFields", standin.FIELDS)):
            self.assertRegex(source, rf"constexpr UINTN {name} = {value};")
        self.assertIn("constexpr UINTN kPayloadLimit = "
                      f"UINTN({standin.LIST_BYTES // 1024}) * 1024;", source)


class ExitCodes(unittest.TestCase):
    def test_each_code_has_one_name_and_both_tools_list_theirs(self):
        self.assertEqual(repr(CheckExit.UNSOUND), "<CheckExit.UNSOUND: 1>")
        self.assertEqual(repr(Exit.IMAGE_ERROR), "<Exit.IMAGE_ERROR: 1>")
        for tool, codes in (("glyphdump-run", Exit), ("glyphdump-check", CheckExit)):
            self.assertTrue(all(codes(code.value) is code for code in codes), tool)
            shown = subprocess.run([sys.executable, os.path.join(ROOT, "tools", tool), "--help"],
                                   capture_output=True, text=True, check=True).stdout
            listed = " ".join(shown[shown.index("Exit codes:"):].split())
            for code in codes:
                self.assertIn(f"{code.value} {code.description}", listed, tool)


if __name__ == "__main__":
    unittest.main(verbosity=2)
