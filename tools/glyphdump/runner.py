"""Boots UEFI firmware in QEMU, runs an image (or a shell script) from the
firmware's UEFI Shell, and returns what it wrote.

The image goes on a FAT volume with a startup.nsh between two markers; the
shell runs it, the machine powers off, and the console text between the
markers is the application's. QEMU is never left running.

run(request) does all of that; boot(request) is the boot alone, for a caller
that puts its own boot file on the volume and reads the console itself.
"""

from dataclasses import dataclass, field, replace
from enum import IntEnum
import os
import re
import selectors
import shutil
import signal
import subprocess
import tempfile
import time

from .firmware import ARCHS, image_path
from .report import console_text


class Exit(IntEnum):
    """The exit codes of glyphdump-run and glyphdump-check, one table. 1 and 2
    mean one thing to each tool; their second names are the checker's."""
    SUCCESS = 0        # run: the image returned success; check: every report is sound
    IMAGE_ERROR = 1    # run: the image returned an error status
    UNSOUND = 1        # check: a report does not hold together
    BOOT_FAILED = 2    # run: QEMU or the firmware did not get to run the image
    NOTHING_FOUND = 2  # check: neither a report nor an error line in the log
    TIMEOUT = 3        # run: the run took longer than its timeout
    USAGE = 4          # a bad request: a missing file, an unusable KVM, firmware
                       # that cannot enforce Secure Boot
    REFUSED = 5        # run: the firmware refused the image (Secure Boot)
    DIFFERS = 6        # the output differs from the --expect file


BEGIN = "@@glyphdump-begin@@"
END = "@@glyphdump-end@@"
# Until the first of our markers, the console is the firmware booting itself:
# silence that long there is a stalled boot (seen, rarely, on AAVMF under TCG),
# which is booted again once.
STALL_SECONDS = 60.0
MARKER = b"@@"
# The shell counts down before it runs startup.nsh; any key but ESC starts it at once.
COUNTDOWN = re.compile(rb"in (\d+) seconds to skip")
KVM_FAILURE = b"KVM internal error"
# What EDK II firmware prints when the CPU faults; it then waits forever.
# Only a whole line counts, so that the message is told complete.
CPU_EXCEPTION = re.compile(rb"(!!!! [^\r\n]*Exception[^\r\n]*|Synchronous Exception at [^\r\n]*|"
                           rb"Undefined OpCode Exception[^\r\n]*|Data Abort[^\r\n]*)\r?\n")
# What EDK II's boot manager prints when no boot option would start (Secure
# Boot refusing them all, say); it then waits for a key forever.
NOTHING_BOOTED = b"BdsDxe: No bootable option or device was found."
BOOT_OPTION_FAILED = re.compile(rb'BdsDxe: failed to (?:load|start) Boot[0-9A-F]+ "([^"]*)" '
                                rb'from [^\r\n]*: ([^\r\n:]+)\r?\n')
KVM_HINT = "KVM could not serve this machine; run without --accel kvm to use TCG"


@dataclass
class RunResult:
    exit_code: Exit
    message: str = ""         # why, when the run did not succeed
    status: int = None        # what the image returned, as an EFI_STATUS value; None for
                              # a script or a run that did not get that far. The shell's
                              # %lasterror% holds the low 32 bits only: on 64-bit firmware
                              # an error's top bit is lost there, not in the launcher's
    raw: str = ""             # the application's text exactly as the console had it
    console: bytes = b""      # everything the console showed
    seconds: float = 0.0      # from QEMU's start to its end
    stalled_boots: int = 0    # boots the firmware stalled in and that were begun again

    @property
    def text(self):
        """The application's text with the host's line ends."""
        return self.raw.replace("\r\n", "\n")

    def returned(self, raw, status):
        """Records what the image wrote and the status it returned: exit 1 and
        a message for any status but success."""
        self.raw, self.status = raw, status
        if status != 0:
            self.exit_code = Exit.IMAGE_ERROR
            self.message = f"the image returned status 0x{status:X}"  # as the shell writes it


@dataclass
class Request:
    arch: str = "ia32"
    image: str = None                     # default: the build's GlyphDump.efi
    args: list = field(default_factory=list)
    code: str = None                      # default: $OVMF_CODE or Debian's firmware
    vars: str = None                      # default: $OVMF_VARS or Debian's store
    files: list = field(default_factory=list)
    script: str = None                    # shell commands to run instead of the image
    timeout: float = 180.0                # for the whole run, a second boot too
    stall_seconds: float = STALL_SECONDS  # silence that counts as a stalled boot
    keep: str = None                      # keep the volume and console.log in this folder
    accel: str = "tcg"
    skip_countdown: bool = True
    boot_file: str = None                 # boot this from the removable-media path: no shell


class Failure(Exception):
    """A run that cannot go on: code is its Exit, the message says why."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


class Stalled(Failure):
    """The firmware stopped writing before our image or script had started."""


def _shell_quote(argument):
    if re.fullmatch(r"[A-Za-z0-9_.:\\/-]+", argument):
        return argument
    return '"' + argument.replace('"', '^"') + '"'


def _startup_script(request):
    lines = ["@echo -off", "fs0:", f"echo {BEGIN}"]
    if request.script:
        with open(request.script, encoding="utf-8") as script:
            lines += script.read().splitlines()
        lines.append(f"echo {END}")
    else:
        command = " ".join([os.path.basename(request.image)] +
                           [_shell_quote(a) for a in request.args])
        lines += [command, "set GlyphDumpStatus %lasterror%", f"echo {END} %GlyphDumpStatus%"]
    lines.append("reset -s")
    return "\r\n".join(lines) + "\r\n"


def _prepare_volume(request, volume):
    os.makedirs(volume, exist_ok=True)
    if request.boot_file:
        boot = os.path.join(volume, "EFI", "BOOT")
        os.makedirs(boot, exist_ok=True)
        shutil.copy(request.boot_file, os.path.join(boot, ARCHS[request.arch].boot_file))
    elif not request.script:
        shutil.copy(request.image, volume)
    for path in request.files:
        shutil.copy(path, volume)
    if not request.boot_file:
        with open(os.path.join(volume, "startup.nsh"), "w", encoding="ascii", newline="") as f:
            f.write(_startup_script(request))


def _check_kvm():
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
    except OSError as error:
        raise Failure(Exit.USAGE, f"--accel kvm needs a usable /dev/kvm ({error.strerror}); "
                                  "run without it to use TCG")


def _qemu_command(request, vars_copy, volume):
    arch = ARCHS[request.arch]
    qemu = shutil.which(arch.qemu)
    if qemu is None:
        raise Failure(Exit.USAGE, f"{arch.qemu} not found (install Debian's {arch.qemu_package})")
    return [qemu, *arch.machine,
            "-accel", request.accel,
            "-m", "256",            # enough for the firmware and the shell
            "-nodefaults",          # no default devices: nothing but what follows
            "-display", "none",     # no window: the console is the serial port
            "-no-reboot",           # the script's "reset -s" ends QEMU, not a new boot
            "-serial", "stdio",     # the firmware's console, read and answered here
            # The firmware's code, never written, and our private copy of its variables.
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={request.code}",
            "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
            # The volume: a folder QEMU serves as a read-only FAT disk.
            "-drive", f"if=none,id=volume,format=raw,readonly=on,file=fat:{volume}",
            "-device", "virtio-blk-pci,drive=volume"]


def _run_qemu(command, request, result, deadline):
    """Runs QEMU to its end or the deadline, collecting the console in result."""
    start = time.monotonic()
    last_output = start
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    console = bytearray()
    answered = not request.skip_countdown
    try:
        selector = selectors.DefaultSelector()
        selector.register(process.stdout, selectors.EVENT_READ)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(Exit.TIMEOUT, f"timed out after {request.timeout:g} s")
            if not selector.select(timeout=min(left, 1.0)):
                if (MARKER not in console and
                        time.monotonic() - last_output > request.stall_seconds):
                    raise Stalled(Exit.BOOT_FAILED, f"the firmware wrote nothing for "
                                                    f"{request.stall_seconds:g} s while booting")
                continue
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            console += chunk
            last_output = time.monotonic()
            if KVM_FAILURE in console:
                # QEMU stops the guest but stays up: nothing more will come.
                raise Failure(Exit.BOOT_FAILED, KVM_HINT)
            fault = cpu_exception(console)
            if fault:
                raise Failure(Exit.BOOT_FAILED, f"the firmware stopped on a CPU exception: {fault} "
                                                "(--keep DIR keeps the console log)")
            if NOTHING_BOOTED in console:
                raise Failure(Exit.BOOT_FAILED, _nothing_booted(console))
            if not answered and COUNTDOWN.search(console):
                process.stdin.write(b" ")
                process.stdin.flush()
                answered = True
        process.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        raise Failure(Exit.TIMEOUT, "QEMU did not stop in time")
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        process.stdin.close()
        process.stdout.close()
        result.console = bytes(console)
        result.seconds = time.monotonic() - start


def cpu_exception(console):
    """The firmware's report of a CPU exception in console, or None."""
    found = CPU_EXCEPTION.search(console)
    return found.group(1).decode("ascii", errors="replace").strip() if found else None


def _nothing_booted(console):
    """Why the firmware booted nothing, by its own words on each boot option."""
    options = [f'"{name.decode(errors="replace")}": {status.decode(errors="replace").strip()}'
               for name, status in BOOT_OPTION_FAILED.findall(console)]
    return "the firmware booted nothing" + (f" ({', '.join(options)})" if options else "")


def application_text(console):
    """The text between the markers, escapes stripped and line ends as they
    came, and the status the shell gave after the end marker (None after a
    script)."""
    text = console_text(console)
    begin = text.find(BEGIN + "\r\n")
    end = text.find(END, begin + 1) if begin >= 0 else -1
    if begin < 0 or end < 0:
        tail = "\n".join(text.strip().splitlines()[-3:])
        raise Failure(Exit.BOOT_FAILED, "the firmware did not run the startup script "
                                        "(--keep DIR keeps the console log)" +
                      (f"; the console ended with:\n{tail}" if tail else ""))
    body = text[begin + len(BEGIN) + 2:end]
    status = text[end + len(END):].split("\r\n", 1)[0].strip()
    try:
        return body, int(status, 16) if status else None
    except ValueError:
        raise Failure(Exit.BOOT_FAILED, f"the shell's status is not a hex number: {status!r}")


def _resolved(request):
    """A copy of request with its defaults filled in, the one place that reads
    $OVMF_CODE and $OVMF_VARS; refuses a request whose files are missing."""
    arch = ARCHS.get(request.arch)
    if arch is None:
        raise Failure(Exit.USAGE, f"unknown architecture {request.arch!r}; "
                                  f"one of {', '.join(ARCHS)}")
    request = replace(request,
                      image=request.image or image_path(request.arch),
                      code=request.code or os.environ.get("OVMF_CODE") or arch.code,
                      vars=request.vars or os.environ.get("OVMF_VARS") or arch.vars)
    for path, what in ((request.code, "firmware code file"),
                       (request.vars, "firmware variable file")):
        if not os.path.isfile(path):
            raise Failure(Exit.USAGE, f"{what} not found: {path}")
    if not request.script and not request.boot_file and not os.path.isfile(request.image):
        raise Failure(Exit.USAGE, f"image not found: {request.image}")
    for path in request.files + [p for p in (request.script, request.boot_file) if p]:
        if not os.path.isfile(path):
            raise Failure(Exit.USAGE, f"file not found: {path}")
    if request.accel == "kvm":
        _check_kvm()
    return request


def _boot_twice_on_a_stall(request, result, work):
    """One boot as request (resolved) says, and a second one if the first
    stalls before our image or script started; fills result's console and
    timings."""
    deadline = time.monotonic() + request.timeout
    volume = os.path.join(work, "volume")
    _prepare_volume(request, volume)
    for attempt in (1, 2):
        vars_copy = os.path.join(work, "vars.fd")
        shutil.copy(request.vars, vars_copy)
        try:
            _run_qemu(_qemu_command(request, vars_copy, volume), request, result, deadline)
            return
        except Stalled as stall:
            result.stalled_boots += 1
            if attempt == 2 or time.monotonic() >= deadline:
                stall.args = (f"{stall} (booted {attempt} times)",)
                raise


def boot(request):
    """Boots the firmware as request says, on a fresh copy of its variable
    store, and returns a RunResult with the console and timings; exit 0 when
    QEMU ended by itself. It reads nothing from the console but faults and
    stalls: the application's text is for run(), or for the caller that booted
    its own boot_file. Never raises for a failed boot."""
    result = RunResult(Exit.SUCCESS)
    work = tempfile.mkdtemp(prefix="glyphdump-run.")
    try:
        _boot_twice_on_a_stall(_resolved(request), result, work)
    except Failure as failure:
        result.exit_code = failure.code
        result.message = str(failure)
    finally:
        if request.keep:
            _keep(request.keep, result.console, os.path.join(work, "volume"))
        shutil.rmtree(work, ignore_errors=True)
    return result


def run(request):
    """Runs request's image or script from the shell and returns a RunResult
    with the application's text and status; never raises for a failed run."""
    result = boot(request)
    if result.exit_code != Exit.SUCCESS:
        return result
    try:
        raw, status = application_text(result.console)
    except Failure as failure:
        result.exit_code = failure.code
        result.message = str(failure)
        if request.accel == "kvm":
            result.message += f"\n{KVM_HINT}"
        return result
    if request.script:
        result.raw = raw
    elif status is None:
        result.exit_code, result.message = Exit.BOOT_FAILED, "the shell gave no status"
    else:
        result.returned(raw, status)
    return result


def _keep(folder, console, volume):
    """What --keep DIR keeps: console.log, and the volume's folder when it was made."""
    os.makedirs(folder, exist_ok=True)
    if os.path.isdir(volume):
        shutil.copytree(volume, os.path.join(folder, "volume"), dirs_exist_ok=True)
    with open(os.path.join(folder, "console.log"), "wb") as log:
        log.write(console)
