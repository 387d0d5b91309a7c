#!/usr/bin/python3
"""How the runner reads a boot's console, without a boot: one reader for the
shell's script and the stand-in's list alike, stripped escapes, line ends as
they came, faults told at once; what neither writer will take; the stand-in's
markers and limits as ShellStandIn.cpp has them; the exit codes."""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import qemu, runner, shell, standin, stick  # noqa: E402
from glyphdump.commands import Driver, Echo, Run, Set, Unset, read_results  # noqa: E402
from glyphdump.exits import CheckExit, Exit, Failure  # noqa: E402
from glyphdump.firmware import ARCHS, EDK2, UBOOT  # noqa: E402

# An architecture whose firmware is installed: the first one under test.
ARCH = os.environ.get("GLYPHDUMP_ARCH", "ia32")
STAND_IN_SOURCE = os.path.join(ROOT, "tools", "images", "ShellStandIn.cpp")
LOGS = os.path.join(ROOT, "tests", "tools", "logs")


def captured(name):
    with open(os.path.join(LOGS, name), "rb") as f:
        return f.read()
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
            (UBOOT, [Run(image, ("x",) * 15)], "at most 16 fields"),
            (UBOOT, [Run(image, ("x" * 250,))], "256 characters"),
            (UBOOT, [Run(image, ("x" * 200,))] * 400, "at most 65536 bytes"),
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
