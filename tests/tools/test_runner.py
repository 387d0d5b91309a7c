#!/usr/bin/python3
"""The runner's promises to its users: its exit codes, its errors for a bad
request, --keep, the arguments after --, the answered countdown, and that it
never leaves QEMU running. (How it reads the console: test_commands.py.)"""

import contextlib
import fcntl
import importlib.machinery
import importlib.util
import io
import os
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from unittest import mock

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import qemu, request, runner, secureboot, uboot_file  # noqa: E402
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import ARCHS, EDK2, UBOOT, image_path  # noqa: E402

RUNNER = os.path.join(ROOT, "tools", "glyphdump-run")
ARCH = os.environ.get("GLYPHDUMP_ARCH", "ia32")

# The runs of this test keep their work folders here, so that their QEMU
# processes can be told from those of tests running beside it.
PRIVATE_TMP = tempfile.mkdtemp(prefix="runner-test.")


def run(*arguments, timeout=600, env=None):
    # newline="" semantics: the runner's own line ends, not Python's universal ones.
    done = subprocess.run([sys.executable, RUNNER, "--arch", ARCH, *arguments],
                          capture_output=True, timeout=timeout,
                          env={**(env or os.environ), "TMPDIR": PRIVATE_TMP})
    return subprocess.CompletedProcess(done.args, done.returncode,
                                       done.stdout.decode("utf-8", "replace"),
                                       done.stderr.decode("utf-8", "replace"))


def quick_uboot_arch():
    """An architecture whose U-Boot is here and whose own boot is quick: x86's
    resets IDE buses that are not there for five seconds first."""
    for arch in ("aarch64", "arm", "riscv64"):
        firmware = ARCHS[arch].firmware.get(UBOOT)
        if firmware and all(os.path.isfile(path) for _, path in qemu.firmware_files(firmware)) \
                and shutil.which(ARCHS[arch].qemu):
            return arch
    return ARCH


def firmware_volume(size):
    """A code file of zeros but for a firmware volume's signature: what the
    runner takes for edk2 code, which the CPU runs without a word."""
    data = bytearray(size)
    data[request.SIGNATURE_OFFSET:request.SIGNATURE_OFFSET + 4] = request.VOLUME_SIGNATURE
    return bytes(data)


def qemu_children():
    """QEMU processes that a run of ours started and left behind."""
    out = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if "qemu-system" in line and PRIVATE_TMP in line]


class BadRequests(unittest.TestCase):
    def test_missing_firmware_file_is_named(self):
        result = run("--code", "/nonexistent/OVMF_CODE.fd")
        self.assertEqual(result.returncode, 4)
        self.assertIn("firmware code file not found: /nonexistent/OVMF_CODE.fd", result.stderr)

    def test_missing_vars_from_the_environment_is_named(self):
        result = run(env={**os.environ, "OVMF_VARS": "/nonexistent/VARS.fd"})
        self.assertEqual(result.returncode, 4)
        self.assertIn("firmware variable file not found: /nonexistent/VARS.fd", result.stderr)

    def test_missing_image_is_named(self):
        result = run("--image", "/nonexistent/GlyphDump.efi")
        self.assertEqual(result.returncode, 4)
        self.assertIn("image not found", result.stderr)

    def test_each_bad_request_is_one_line_and_exit_4_before_any_boot(self):
        folder = tempfile.mkdtemp(dir=PRIVATE_TMP)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))

        def file(name, data):
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            return path
        other_arch = next(name for name in ARCHS if name != ARCH)
        other_code = next(ARCHS[name].firmware[EDK2].code.path for name in ARCHS
                          if name != ARCH and EDK2 in ARCHS[name].firmware)
        other_edk2 = next(name for name in ARCHS if ARCHS[name].firmware.get(EDK2) and
                          ARCHS[name].firmware[EDK2].code.path == other_code)
        with open(image_path(ARCH), "rb") as f:
            whole = f.read()
        flipped_magic = bytearray(whole)
        flipped_magic[struct.unpack_from("<I", whole, 0x3C)[0] + 24 + 1] ^= 0x03
        stale = os.path.join(folder, "stale.png")
        # arguments -> words of the one line on stderr (and the environment's variables)
        cases = [
            (["--code", other_code], f"--code {other_code} is edk2 code for {other_edk2}, "
                                     f"not for {ARCH}"),
            ([], f"$OVMF_CODE {other_code} is edk2 code for {other_edk2}, not for {ARCH}",
             {"OVMF_CODE": other_code}),
            (["--timeout", "nan"], "argument --timeout: 'nan' is not a number of seconds above 0"),
            (["--timeout", "0"], "'0' is not a number of seconds above 0"),
            (["--timeout", "-5"], "'-5' is not a number of seconds above 0"),
            (["--colour"], "unrecognized arguments: --colour (see --help)"),
            (["--arch", "vax"], "argument --arch: invalid choice: 'vax'"),
            (["--scale", "0", "--png", stale], "--scale must be at least 1"),
            (["--scale", "99999999999", "--png", stale], "--scale must be at most 256"),
            (["--arch", "v" * 5000], "invalid choice: 'vvvvvvvvvvvv"),
            (["--timeout", "9" * 5000], "and 4880 characters more is not a number of seconds"),
            (["--image", folder], f"image is a folder, not a file: {folder}"),
            (["--file", folder], f"file is a folder, not a file: {folder}"),
            (["--expect", folder], f"expected file is a folder, not a file: {folder}"),
            (["--secure-boot", "--db-cert", folder],
             f"certificate is a folder, not a file: {folder}"),
            (["--secure-boot", "--db-cert", file("text.cer", b"no certificate\n")],
             "not a certificate, PEM or DER: "),
            (["--firmware", "u-boot", "--", *["x" * 100] * 700],
             "a stand-in command has at most 16 fields and 256 characters: "),
            (["--png", os.path.join(folder, "missing", "z.png")], "--png: no folder"),
            (["--keep", file("kept", b"a file")], "is a file"),
            (["--image", file("text.efi", b"hello\n"), "--png", stale], "no MZ header"),
            (["--image", file("empty.efi", b"")], "no MZ header"),
            (["--image", file("random.efi", b"MZ" + os.urandom(4094))], "not"),
            (["--image", image_path(other_arch)], f"({other_arch}), not for {ARCH}"),
            (["--image", file("cut.efi", whole[:len(whole) // 2])], "the file is cut short"),
            (["--image", file("headers.efi", whole[:0x100])], "EFI image"),
            # PE32 made PE32+ or the other way round: its magic's high byte.
            (["--image", file("magic.efi", bytes(flipped_magic))], "the optional header of a PE32"),
            (["--firmware", "u-boot", "--image", file("text.efi", b"hello\n")], "no MZ header"),
            (["--secure-boot", "--image", file("text.efi", b"hello\n")], "no MZ header"),
            (["--code", file("code.fd", os.urandom(4 * 1024 * 1024))],
             "not an edk2 firmware code file"),
            # A stick boots as it is: nothing of a folder's run goes with it.
            (["--disk", image_path(ARCH), "--file", image_path(ARCH)], "no --image, --file"),
            (["--disk", image_path(ARCH), "--image", image_path(ARCH)], "no --image, --file"),
            (["--disk", image_path(ARCH), "--secure-boot", "--image", image_path(ARCH)],
             "no --image, --file"),
            (["--disk", image_path(ARCH), "--script", file("script.nsh", b"echo\n")],
             "--disk boots the stick as it is"),
            # A stick under Secure Boot: on edk2, and with a db certificate to enroll.
            (["--disk", image_path(ARCH), "--secure-boot", "--firmware", "u-boot"],
             "boots on edk2 firmware alone"),
            (["--disk", image_path(ARCH), "--secure-boot"], "holds no \\GlyphDump.cer"),
            (["--disk", image_path(ARCH), "--", "x"], "--disk boots the stick as it is"),
            (["--db-cert", image_path(ARCH)], "--db-cert goes with --secure-boot"),
            (["--secure-boot", "--", "x"], "--secure-boot runs the image alone"),
            # The stand-in's list is fields split by tabs.
            (["--firmware", "u-boot", "--", "a\tb"], "without tabs"),
        ]
        for arguments, words, *variables in cases:
            with self.subTest(arguments=[os.path.basename(word) for word in arguments],
                              variables=variables):
                with open(stale, "w", encoding="ascii") as f:
                    f.write("a picture of an earlier run")
                keep = os.path.join(folder, "keep")
                subprocess.run(["rm", "-rf", keep])  # a row that booted tells on itself alone
                os.makedirs(keep)
                extra = [] if "--keep" in arguments else ["--keep", keep]
                result = run(*extra, *arguments,
                             env={**os.environ, **variables[0]} if variables else None)
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr[:1000])
                self.assertIn(words, result.stderr)
                # Whatever length the input, the message quotes it cut.
                self.assertLess(len(result.stderr), 600, result.stderr[:1000])
                self.assertEqual(os.listdir(keep), [], "it booted")
                if stale in arguments:
                    self.assertFalse(os.path.exists(stale), "a picture of an earlier run was left")
        with open(os.path.join(folder, "kept"), "rb") as f:
            self.assertEqual(f.read(), b"a file")
        self.assertEqual(os.listdir(PRIVATE_TMP), [os.path.basename(folder)],
                         "a work folder was left")

    def test_help_lists_the_options(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        for option in ("--arch", "--code", "--vars", "--keep", "--timeout", "--accel", "Exit codes"):
            self.assertIn(option, result.stdout)

    def test_kvm_serves_or_says_why_not(self):
        try:
            os.close(os.open("/dev/kvm", os.O_RDWR))
            usable = True
        except OSError:
            usable = False
        with tempfile.TemporaryDirectory() as keep:
            result = run("--accel", "kvm", "--timeout", "120", "--keep", keep)
            # A request refused before any boot keeps nothing: there is no console to read.
            kept = sorted(os.listdir(keep))
            log = os.path.join(keep, "console.log")
            console = b""
            if os.path.isfile(log):
                with open(log, "rb") as f:
                    console = f.read()
        if not usable:
            self.assertEqual(result.returncode, 4, result.stderr)
            self.assertIn("--accel kvm needs a usable /dev/kvm", result.stderr)
            self.assertEqual(kept, [], "a request refused before the boot kept files")
        elif result.returncode != 0:
            # Only QEMU's own word makes the runner's claim true.
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn("KVM could not serve this machine", result.stderr)
            self.assertRegex(console, rb"KVM internal error|not supported by this hypervisor")
        else:
            self.assertTrue(result.stdout.startswith("This is ["))


# A QEMU that says it started, then waits to be stopped: a boot in its middle.
WAITING_QEMU = """#!/usr/bin/python3
import os, sys, time
with open(os.environ["WAITING_QEMU_PID"] + ".partial", "w") as f:
    f.write(str(os.getpid()))
os.rename(os.environ["WAITING_QEMU_PID"] + ".partial", os.environ["WAITING_QEMU_PID"])
sys.stdout.write("BdsDxe: loading Boot0001\\r\\n")
sys.stdout.flush()
time.sleep(120)
"""


def waiting_qemu_pid(runner, pid_file):
    """The pid WAITING_QEMU wrote to pid_file once the runner started it,
    None if the runner ended first or a minute passed."""
    end = time.monotonic() + 60
    while not os.path.exists(pid_file) and time.monotonic() < end and runner.poll() is None:
        time.sleep(0.05)
    if not os.path.exists(pid_file):
        return None
    with open(pid_file, encoding="ascii") as f:
        return int(f.read())


def gone(pid, seconds=5.0):
    """Whether the process pid is gone (or a zombie no one reaps) within seconds."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open(f"/proc/{pid}/stat", encoding="ascii") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


class Signals(unittest.TestCase):
    def waiting_qemu(self, prefix):
        """A folder removed at the test's end, and its bin folder, which
        holds a QEMU of ARCH's name that waits (WAITING_QEMU)."""
        folder = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        bin_folder = os.path.join(folder, "bin")
        os.makedirs(bin_folder)
        fake = os.path.join(bin_folder, ARCHS[ARCH].qemu)
        with open(fake, "w", encoding="ascii") as f:
            f.write(WAITING_QEMU)
        os.chmod(fake, 0o755)
        return folder, bin_folder

    def test_each_way_a_terminal_ends_a_run_stops_qemu_and_removes_the_work_folder(self):
        """A real glyphdump-run on a QEMU that waits: Ctrl-C (SIGINT to the
        terminal's process group), kill (SIGTERM), SIGHUP, and the terminal
        closing (its pseudo-terminal's other end closed: the kernel's SIGHUP)."""
        folder, bin_folder = self.waiting_qemu("signals.")
        # how the run is ended -> the signal its exit and its line name
        cases = {
            "Ctrl-C": signal.SIGINT, "kill": signal.SIGTERM, "SIGHUP": signal.SIGHUP,
            "the terminal closing": signal.SIGHUP,
        }
        for how, number in cases.items():
            with self.subTest(how):
                work, pid_file = os.path.join(folder, "tmp"), os.path.join(folder, "qemu.pid")
                subprocess.run(["rm", "-rf", work, pid_file])  # each row tells on its own
                os.makedirs(work)
                terminal, own_end = os.openpty() if how == "the terminal closing" else (None, None)

                def controlling_terminal():
                    if own_end is not None:
                        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
                process = subprocess.Popen(
                    [sys.executable, RUNNER, "--arch", ARCH],
                    stdin=own_end if own_end is not None else subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                    preexec_fn=controlling_terminal,
                    env={**os.environ, "TMPDIR": work, "WAITING_QEMU_PID": pid_file,
                         "PATH": bin_folder + os.pathsep + os.environ["PATH"]})
                try:
                    qemu_pid = waiting_qemu_pid(process, pid_file)
                    self.assertIsNotNone(qemu_pid, process.stderr.read()
                                         if process.poll() is not None else "QEMU did not start")
                    time.sleep(0.3)  # the runner reading the console
                    if how == "the terminal closing":
                        os.close(own_end)
                        os.close(terminal)
                    elif how == "Ctrl-C":
                        os.killpg(process.pid, number)
                    else:
                        os.kill(process.pid, number)
                    _, said = process.communicate(timeout=30)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    if own_end is not None and how != "the terminal closing":
                        os.close(own_end)
                        os.close(terminal)
                said = said.decode("utf-8", "replace")
                stayed = not gone(qemu_pid)
                if stayed:
                    os.kill(qemu_pid, signal.SIGKILL)
                self.assertFalse(stayed, "QEMU was left running")
                self.assertEqual(process.returncode, 128 + number, said)
                self.assertEqual(said, f"glyphdump-run: stopped by {signal.Signals(number).name}; "
                                       "QEMU stopped and its work folder removed\n")
                self.assertEqual(os.listdir(work), [], "a work folder was left")


    def test_a_runner_killed_outright_takes_qemu_with_it(self):
        """A glyphdump-run killed with SIGKILL runs no cleanup of its own, and
        a runner library in a program without glyphdump-run's signal handling
        (a test that a time limit ends with SIGTERM) is killed alike: QEMU,
        started in a session of its own, must end with it all the same."""
        folder, bin_folder = self.waiting_qemu("killed.")
        pid_file = os.path.join(folder, "qemu.pid")
        process = subprocess.Popen(
            [sys.executable, RUNNER, "--arch", ARCH], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            env={**os.environ, "TMPDIR": folder, "WAITING_QEMU_PID": pid_file,
                 "PATH": bin_folder + os.pathsep + os.environ["PATH"]})
        try:
            qemu_pid = waiting_qemu_pid(process, pid_file)
            self.assertIsNotNone(qemu_pid, "QEMU did not start")
            process.kill()
            process.wait()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        stayed = not gone(qemu_pid)
        if stayed:
            os.kill(qemu_pid, signal.SIGKILL)
        self.assertFalse(stayed, "QEMU was left running")


class Boots(unittest.TestCase):
    def test_firmware_that_will_not_start_is_a_failed_boot(self):
        with tempfile.NamedTemporaryFile(suffix=".fd") as bogus:
            bogus.write(firmware_volume(1000))  # no firmware size QEMU accepts
            bogus.flush()
            result = run("--code", bogus.name, "--timeout", "60")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("did not run the startup script", result.stderr)
        self.assertIn("invalid size", result.stderr, "QEMU's own complaint is shown")
        self.assertEqual(qemu_children(), [])

    def test_a_boot_that_stalls_is_booted_again_once_then_a_failed_boot(self):
        # Code of zeros: the CPU runs it without a word, as a stalled firmware would.
        with tempfile.NamedTemporaryFile(suffix=".fd", dir=PRIVATE_TMP) as silent:
            silent.write(firmware_volume(4 * 1024 * 1024))
            silent.flush()
            result = runner.run(runner.Request(arch=ARCH, code=silent.name, stall_seconds=0.5,
                                               timeout=60))
        self.assertEqual(result.exit_code, Exit.BOOT_FAILED, result.message)
        self.assertEqual(result.message, "the firmware wrote nothing for 0.5 s while booting "
                                         "(booted 2 times)")
        self.assertEqual(result.stalled_boots, 2)
        self.assertEqual(qemu_children(), [])

    def test_a_boot_past_its_time_is_a_timeout_and_qemu_is_gone(self):
        result = run("--timeout", "2")
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("timed out after 2 s", result.stderr)
        self.assertEqual(qemu_children(), [])

    def test_arguments_reach_the_image_its_error_is_told_and_keep_keeps(self):
        # ShowArgs writes back its arguments and returns their count as its status.
        with tempfile.TemporaryDirectory() as keep:
            # What an earlier run kept there is not mixed into this one's.
            os.makedirs(os.path.join(keep, "volume"))
            open(os.path.join(keep, "volume", "Earlier.efi"), "wb").close()
            result = run("--image", image_path(ARCH, "test-images/ShowArgs.efi"), "--keep", keep,
                         "--", "one", "two words", 'say "hi"')
            self.assertEqual(sorted(os.listdir(os.path.join(keep, "volume"))),
                             ["ShowArgs.efi", "startup.nsh"])
            self.assertTrue(os.path.isfile(os.path.join(keep, "volume", "startup.nsh")))
            with open(os.path.join(keep, "console.log"), "rb") as log:
                console = log.read()
            with open(os.path.join(keep, "qemu-command.txt"), encoding="utf-8") as f:
                command = f.read()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("the image returned status 0x3", result.stderr)
        lines = result.stdout.splitlines()
        self.assertTrue(lines[0].endswith("ShowArgs.efi]"), lines[0])
        self.assertEqual(lines[1:], ["[one]", "[two words]", '[say "hi"]'])
        self.assertIn(b"UEFI Interactive Shell", console)
        # The shell counts 5, 4, 3 ... each second until a key comes.
        self.assertIn(b"in 5 seconds to skip", console)
        self.assertNotIn(b"in 4 seconds to skip", console, "the runner waited the countdown out")
        self.assertRegex(command, r"^\S*qemu-system-\S+ .*-serial stdio .*\n$")

    def test_a_disk_with_no_stick_on_it_is_a_failed_boot_told_at_once(self):
        # U-Boot's own boot comes back to its prompt (edk2's own shell: test_commands.py).
        with tempfile.NamedTemporaryFile(suffix=".img", dir=PRIVATE_TMP) as disk:
            disk.write(os.urandom(1024 * 1024))
            disk.flush()
            result = run("--arch", quick_uboot_arch(), "--firmware", "u-boot", "--disk", disk.name,
                         "--timeout", "100")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stderr, "glyphdump-run: the firmware did not start the stick's "
                                        "start-up image: U-Boot's own boot found none on this "
                                        "disk\n")
        self.assertEqual(qemu_children(), [])

    def test_on_u_boot_the_stand_in_passes_the_same_arguments_and_status(self):
        with tempfile.TemporaryDirectory() as keep:
            result = run("--firmware", "u-boot", "--image",
                         image_path(ARCH, "test-images/ShowArgs.efi"), "--keep", keep,
                         "--", "one", "two words", 'say "hi"')
            with open(os.path.join(keep, "console.log"), "rb") as log:
                console = log.read()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("the image returned status 0x3", result.stderr)
        # Exactly these bytes: U-Boot's console doubles each CR, and that is undone.
        self.assertEqual(result.stdout.encode(), b'[ShowArgs.efi]\n[one]\n[two words]\n[say "hi"]\n')
        self.assertIn(b"U-Boot", console)
        self.assertEqual(qemu_children(), [])


def debians(arch, field="code"):
    """The file of Debian's U-Boot firmware for arch that --code (or the
    request's field) stands in for."""
    firmware = ARCHS[arch].firmware[UBOOT]
    return dict(qemu.firmware_files(firmware))[dict(firmware.own)[field]]


UBOOT_ARCHS = [name for name in ARCHS if UBOOT in ARCHS[name].firmware]


class OwnUBoot(unittest.TestCase):
    """A U-Boot of one's own (--code with --firmware u-boot; on riscv64 an
    OpenSBI too, --opensbi): checked to be one for the architecture before
    any boot, and booted as given."""

    def test_a_copy_of_debians_u_boot_given_by_path_is_the_one_booted(self):
        folder = tempfile.mkdtemp(dir=PRIVATE_TMP)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        own = shutil.copy(debians(ARCH), os.path.join(folder, "own-u-boot"))
        keep = os.path.join(folder, "keep")
        start = time.monotonic()
        result = run("--firmware", "u-boot", "--code", own, "--keep", keep, "--timeout", "100",
                     "--image", image_path(ARCH, "test-images/ShowArgs.efi"), "--", "one")
        print(f"\nU-Boot of one's own on {ARCH}: booted in {time.monotonic() - start:.1f} s",
              file=sys.stderr)
        self.assertEqual((result.returncode, result.stdout), (1, "[ShowArgs.efi]\n[one]\n"),
                         result.stderr)
        with open(os.path.join(keep, "qemu-command.txt"), encoding="utf-8") as f:
            line = shlex.split(f.read())
        option = "-" + dict(ARCHS[ARCH].firmware[UBOOT].own)["code"]  # -bios or -kernel
        self.assertEqual(line[line.index(option) + 1], own, "QEMU was given another U-Boot")
        self.assertNotIn(debians(ARCH), line)
        self.assertEqual(qemu_children(), [])

    def test_a_file_that_is_no_u_boot_for_the_architecture_is_refused_in_one_line(self):
        folder = tempfile.mkdtemp(dir=PRIVATE_TMP)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        text = os.path.join(folder, "u-boot.txt")
        with open(text, "w", encoding="ascii") as f:
            f.write("U-Boot, a text about it\n")
        binary = os.path.join(folder, "u-boot.bin")
        with open(binary, "wb") as f:
            f.write(bytes(range(128, 256)) * 64)  # no text, no version string
        other = next(name for name in UBOOT_ARCHS if name != ARCH)
        edk2_code = ARCHS[ARCH].firmware[EDK2].code.path
        riscv_m_mode = "/usr/lib/u-boot/qemu-riscv64/u-boot.bin"
        fw_jump = debians("riscv64", "opensbi")
        # arguments -> the one line on stderr, whole
        cases = [
            (["--code", debians(other)], f"--code {debians(other)} is U-Boot for {other}, "
                                         f"not for {ARCH}"),
            (["--code", edk2_code], f"--code {edk2_code} is no U-Boot: an edk2 firmware code file"),
            (["--code", text], f"--code {text} is no U-Boot: a text file"),
            (["--code", binary], f"--code {binary} is no U-Boot: data with neither U-Boot's "
                                 "nor OpenSBI's version string"),
            (["--code", folder], f"U-Boot file is a folder, not a file: {folder}"),
            (["--code", os.path.join(folder, "missing")],
             f"U-Boot file not found: {os.path.join(folder, 'missing')}"),
            (["--code", image_path(ARCH)], f"--code {image_path(ARCH)} is no U-Boot: an EFI (PE) "
                                           "image"),
            (["--vars", text], "--vars names an edk2 build's variable store; U-Boot has none"),
            (["--opensbi", fw_jump], "--opensbi names the OpenSBI that U-Boot runs under, on "
                                     "riscv64 alone"),
            (["--arch", "riscv64", "--code", riscv_m_mode],
             f"--code {riscv_m_mode} is a machine-mode U-Boot for riscv64 (qemu-riscv64), which "
             "runs without OpenSBI; under it runs the supervisor-mode one (qemu-riscv64_smode)"),
            (["--arch", "riscv64", "--opensbi", text],
             f"--opensbi {text} is no OpenSBI: a text file"),
            (["--arch", "riscv64", "--opensbi", debians("riscv64")],
             f"--opensbi {debians('riscv64')} is no OpenSBI: a U-Boot"),
        ]
        keep = os.path.join(folder, "keep")
        for arguments, said in cases:
            with self.subTest(arguments=arguments):
                subprocess.run(["rm", "-rf", keep])  # a row that booted tells on itself alone
                result = run("--firmware", "u-boot", "--keep", keep, *arguments)
                self.assertEqual((result.returncode, result.stderr),
                                 (4, f"glyphdump-run: {said}\n"))
                self.assertFalse(os.path.exists(keep), "it booted")

    def test_each_architectures_u_boot_is_its_own_and_no_other_ones(self):
        """Debian's builds, each as the records have it, told apart without a
        boot; its ELF where QEMU takes a raw binary; x86's binary without its
        ROM's reset vector."""
        for arch in UBOOT_ARCHS:
            for built_for in UBOOT_ARCHS:
                with self.subTest(arch=arch, built_for=built_for):
                    said = uboot_file.uboot_problem(
                        debians(built_for), arch, as_kernel=arch == "riscv64")
                    self.assertEqual(said, None if built_for == arch else
                                     f"{debians(built_for)} is U-Boot for {built_for}, "
                                     f"not for {arch}")
        elf_of = {os.path.join(os.path.dirname(debians(arch)), "uboot.elf"): arch
                  for arch in UBOOT_ARCHS}
        for elf, arch in elf_of.items():
            with self.subTest(elf=elf):
                said = uboot_file.uboot_problem(elf, arch, as_kernel=arch == "riscv64")
                self.assertEqual(said, None if arch == "riscv64" else
                                 f"{elf} is U-Boot's ELF file for {arch}; QEMU's -bios takes its "
                                 "raw binary (u-boot.bin, on x86 u-boot.rom)")
        for arch in ("ia32", "x64"):
            binary = os.path.join(os.path.dirname(debians(arch)), "u-boot.bin")
            with self.subTest(binary=binary):
                self.assertEqual(uboot_file.uboot_problem(binary, arch, as_kernel=False),
                                 f"{binary} is U-Boot for x86 but no ROM image (no jump at its "
                                 "reset vector): QEMU's -bios takes u-boot.rom")
        for opensbi in (debians("riscv64", "opensbi"),
                        debians("riscv64", "opensbi").replace(".elf", ".bin")):
            with self.subTest(opensbi=opensbi):
                self.assertIsNone(uboot_file.opensbi_problem(opensbi))


def command_line():
    """glyphdump-run as a module, to be run without a boot."""
    loader = importlib.machinery.SourceFileLoader("glyphdump_run", RUNNER)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


class WhatRanIsChecked(unittest.TestCase):
    """--expect and --png on what a run returned, the run a fake one."""

    def run_on(self, raw, *arguments):
        tool = command_line()
        tool.runner.run = lambda request: runner.RunResult(Exit.SUCCESS, raw=raw, status=0)
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            code = tool.main(list(arguments))
        return code, out.getvalue(), err.getvalue()

    def test_an_error_line_differing_from_expect_and_asked_for_a_picture(self):
        error = "Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[Not Found]"
        with tempfile.TemporaryDirectory() as folder:
            expected = os.path.join(folder, "expected.txt")
            with open(expected, "w", encoding="ascii") as f:
                f.write("Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[Unsupported]\n")
            code, out, err = self.run_on(error + "\r\n", "--expect", expected)
            self.assertEqual(code, Exit.DIFFERS, err)
            self.assertEqual(out, error + "\n")
            self.assertIn(f"-{error.replace('Not Found', 'Unsupported')}\n+{error}\n", err)
            png = os.path.join(folder, "z.png")
            with open(png, "w", encoding="ascii") as f:
                f.write("a picture of an earlier run")
            code, out, err = self.run_on(error + "\r\n", "--png", png)
            self.assertEqual(code, Exit.USAGE, err)
            self.assertEqual(err, f"glyphdump-run: --png: no glyph to draw: the output is an "
                                  f"error line, not a report: {error}\n")
            self.assertFalse(os.path.exists(png), "a picture of an earlier run was left")

    def test_a_scale_of_1_draws_each_pixel_as_one(self):
        from PIL import Image
        with tempfile.TemporaryDirectory() as folder:
            png = os.path.join(folder, "z.png")
            code, _, err = self.run_on("This is [2]x[1]\r\n00AB   1000   FF01\r\n *\r\n",
                                       "--png", png, "--scale", "1")
            self.assertEqual(code, Exit.SUCCESS, err)
            with Image.open(png) as picture:
                self.assertEqual((picture.size, list(picture.convert("RGB").getdata())),
                                 ((2, 1), [(0xFF, 0x10, 0x00), (0x01, 0x00, 0xAB)]))


class SecureBootRequest(unittest.TestCase):
    """What the command line under --secure-boot hands the boot (a fake one
    here; test_secure_boot.py boots it): the image, --file's files, and the db
    certificate, the user's or a throwaway one that signs the image first."""

    def test_the_image_its_files_and_the_certificate_reach_the_boot(self):
        with tempfile.TemporaryDirectory() as folder:
            own = secureboot.make_key(folder, "own")
            given = os.path.join(folder, "data.txt")
            with open(given, "w", encoding="ascii") as f:
                f.write("for the volume")
            show_args = image_path(ARCH, "test-images/ShowArgs.efi")
            # the command line's words -> the image booted, the db certificate given
            cases = [(["--file", given], image_path(ARCH), None),
                     (["--file", given, "--db-cert", own[1], "--image", show_args], show_args,
                      own[1])]
            for words, image, cert in cases:
                with self.subTest(words=[os.path.basename(word) for word in words]):
                    asked = []

                    def run_images(request, images, db_certs, sign_with=None):
                        asked.append((request, images, db_certs, sign_with))
                        return [runner.RunResult(Exit.SUCCESS, raw="", status=0)]
                    with mock.patch.object(secureboot, "run_images", run_images), \
                            contextlib.redirect_stdout(io.StringIO()), \
                            contextlib.redirect_stderr(io.StringIO()) as err:
                        code = command_line().main(["--arch", ARCH, "--secure-boot", *words])
                    self.assertEqual(code, Exit.SUCCESS, err.getvalue())
                    ((request, images, db_certs, sign_with),) = asked
                    self.assertEqual(request.files, [given], "--file did not reach the boot")
                    self.assertEqual(images, [image])
                    if cert:
                        self.assertEqual((db_certs, sign_with), ([cert], None))
                    else:  # signed with a throwaway key, whose certificate is db
                        self.assertEqual(db_certs, [sign_with[1]])


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        os.rmdir(PRIVATE_TMP)
