"""Boots UEFI firmware in QEMU, runs an image (or a shell script) from the
firmware's UEFI Shell, and returns what it wrote.

The image goes on a FAT volume with a startup.nsh between two markers; the
shell runs it, the machine powers off, and the console text between the
markers is the application's. QEMU is never left running.
"""

from dataclasses import dataclass, field
import os
import re
import selectors
import shutil
import signal
import subprocess
import tempfile
import time

from .report import console_text
from .firmware import ARCHS, image_path

EXIT_SUCCESS, EXIT_IMAGE_ERROR, EXIT_BOOT_FAILED, EXIT_TIMEOUT, EXIT_USAGE = 0, 1, 2, 3, 4
EXIT_REFUSED, EXIT_DIFFERS = 5, 6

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
KVM_HINT = "KVM could not serve this machine; run without --accel kvm to use TCG"


@dataclass
class RunResult:
    exit_code: int            # one of the EXIT_ codes
    message: str = ""         # why, when the run did not succeed
    status: str = ""          # the image's status as the shell saw it ("0x0")
    raw: str = ""             # the application's text exactly as the console had it
    console: bytes = b""      # everything the console showed
    seconds: float = 0.0      # from QEMU's start to its end
    stalled_boots: int = 0    # boots the firmware stalled in and that were begun again

    @property
    def text(self):
        """The application's text with the host's line ends."""
        return self.raw.replace("\r\n", "\n")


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
    keep: str = None
    accel: str = "tcg"
    skip_countdown: bool = True
    boot_file: str = None                 # boot this from the removable-media path: no shell
    vars_copy: str = None                 # use this variable store as it is, not a fresh copy


class Failure(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


class Stalled(Failure):
    """The firmware stopped writing before our image or script had started."""


def shell_quote(argument):
    if re.fullmatch(r"[A-Za-z0-9_.:\\/-]+", argument):
        return argument
    return '"' + argument.replace('"', '^"') + '"'


def startup_script(request):
    lines = ["@echo -off", "fs0:", f"echo {BEGIN}"]
    if request.script:
        with open(request.script, encoding="utf-8") as script:
            lines += script.read().splitlines()
        lines.append(f"echo {END}")
    else:
        command = " ".join([os.path.basename(request.image)] +
                           [shell_quote(a) for a in request.args])
        lines += [command, "set GlyphDumpStatus %lasterror%", f"echo {END} %GlyphDumpStatus%"]
    lines.append("reset -s")
    return "\r\n".join(lines) + "\r\n"


def prepare_volume(request, volume):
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
            f.write(startup_script(request))


def check_kvm():
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
    except OSError as error:
        raise Failure(EXIT_USAGE, f"--accel kvm needs a usable /dev/kvm ({error.strerror}); "
                                  "run without it to use TCG")


def qemu_command(request, vars_copy, volume):
    arch = ARCHS[request.arch]
    qemu = shutil.which(arch.qemu)
    if qemu is None:
        raise Failure(EXIT_USAGE, f"{arch.qemu} not found (install Debian's {arch.qemu_package})")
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


def run_qemu(command, request, result, deadline):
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
                raise Failure(EXIT_TIMEOUT, f"timed out after {request.timeout:g} s")
            if not selector.select(timeout=min(left, 1.0)):
                if (MARKER not in console and
                        time.monotonic() - last_output > request.stall_seconds):
                    raise Stalled(EXIT_BOOT_FAILED, f"the firmware wrote nothing for "
                                                    f"{request.stall_seconds:g} s while booting")
                continue
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            console += chunk
            last_output = time.monotonic()
            if KVM_FAILURE in console:
                # QEMU stops the guest but stays up: nothing more will come.
                raise Failure(EXIT_BOOT_FAILED, KVM_HINT)
            fault = cpu_exception(console)
            if fault:
                raise Failure(EXIT_BOOT_FAILED, f"the firmware stopped on a CPU exception: {fault} "
                                                "(--keep DIR keeps the console log)")
            if not answered and COUNTDOWN.search(console):
                process.stdin.write(b" ")
                process.stdin.flush()
                answered = True
        process.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        raise Failure(EXIT_TIMEOUT, "QEMU did not stop in time")
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        result.console = bytes(console)
        result.seconds = time.monotonic() - start


def cpu_exception(console):
    """The firmware's report of a CPU exception in console, or None."""
    found = CPU_EXCEPTION.search(console)
    return found.group(1).decode("ascii", errors="replace").strip() if found else None


def application_text(console):
    """The text between the markers, escapes stripped and line ends as they
    came, and the status after the end marker."""
    return between_markers(console_text(console))


def between_markers(text):
    """application_text for console text already decoded."""
    begin = text.find(BEGIN + "\r\n")
    end = text.find(END, begin + 1) if begin >= 0 else -1
    if begin < 0 or end < 0:
        tail = "\n".join(text.strip().splitlines()[-3:])
        raise Failure(EXIT_BOOT_FAILED, "the firmware did not run the startup script "
                                        "(--keep DIR keeps the console log)" +
                      (f"; the console ended with:\n{tail}" if tail else ""))
    body = text[begin + len(BEGIN) + 2:end]
    status = text[end + len(END):].split("\r\n", 1)[0].strip()
    return body, status


def firmware_files(arch):
    """The firmware code and variable store: $OVMF_CODE and $OVMF_VARS, or Debian's."""
    return (os.environ.get("OVMF_CODE") or ARCHS[arch].code,
            os.environ.get("OVMF_VARS") or ARCHS[arch].vars)


def resolve(request):
    """Fills in Request's defaults and refuses one whose files are missing."""
    arch = ARCHS.get(request.arch)
    if arch is None:
        raise Failure(EXIT_USAGE, f"unknown architecture {request.arch!r}; "
                                  f"one of {', '.join(ARCHS)}")
    request.image = request.image or image_path(request.arch)
    code, variables = firmware_files(request.arch)
    request.code = request.code or code
    request.vars = request.vars or variables
    for path, what in ((request.code, "firmware code file"),
                       (request.vars_copy or request.vars, "firmware variable file")):
        if not os.path.isfile(path):
            raise Failure(EXIT_USAGE, f"{what} not found: {path}")
    if not request.script and not request.boot_file and not os.path.isfile(request.image):
        raise Failure(EXIT_USAGE, f"image not found: {request.image}")
    for path in request.files + [p for p in (request.script, request.boot_file) if p]:
        if not os.path.isfile(path):
            raise Failure(EXIT_USAGE, f"file not found: {path}")
    if request.accel == "kvm":
        check_kvm()


def boot(request, result, work):
    """One boot as Request says, and a second one if the first stalls before
    our image or script started; fills result's console and timings."""
    deadline = time.monotonic() + request.timeout
    volume = os.path.join(work, "volume")
    prepare_volume(request, volume)
    for attempt in (1, 2):
        vars_copy = request.vars_copy
        if vars_copy is None:
            vars_copy = os.path.join(work, "vars.fd")
            shutil.copy(request.vars, vars_copy)
        try:
            run_qemu(qemu_command(request, vars_copy, volume), request, result, deadline)
            return
        except Stalled as stall:
            result.stalled_boots += 1
            if attempt == 2 or time.monotonic() >= deadline:
                stall.args = (f"{stall} (booted {attempt} times)",)
                raise


def run(request):
    """Runs Request and returns a RunResult; never raises for a failed run."""
    result = RunResult(EXIT_SUCCESS)
    work = tempfile.mkdtemp(prefix="glyphdump-run.")
    try:
        resolve(request)
        boot(request, result, work)
        try:
            result.raw, result.status = application_text(result.console)
        except Failure as failure:
            if request.accel == "kvm":
                failure.args = (f"{failure}\n{KVM_HINT}",)
            raise
        if not request.script and result.status not in ("0x0", "0"):
            result.exit_code = EXIT_IMAGE_ERROR
            result.message = f"the image returned status {result.status}"
    except Failure as failure:
        result.exit_code = failure.code
        result.message = str(failure)
    finally:
        if request.keep:
            keep(request.keep, result.console, {"volume": os.path.join(work, "volume")})
        shutil.rmtree(work, ignore_errors=True)
    return result


def keep(folder, console, volumes):
    """What --keep DIR keeps: console.log, and each volume (name: its folder)
    that was made."""
    os.makedirs(folder, exist_ok=True)
    for name, volume in volumes.items():
        if os.path.isdir(volume):
            shutil.copytree(volume, os.path.join(folder, name), dirs_exist_ok=True)
    with open(os.path.join(folder, "console.log"), "wb") as log:
        log.write(console)
