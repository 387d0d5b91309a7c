"""Boots UEFI firmware in QEMU, runs an image (or a shell script) on it, and
returns what it wrote.

The image goes on a FAT volume. On edk2 firmware the volume has a startup.nsh
that the firmware's UEFI Shell runs, the image between two markers. U-Boot has
no shell: there the firmware boots our stand-in for it (tools/images) from the
removable-media path, which starts the image as the shell would, between the
same markers, from a list of commands on the volume. Either way the machine
then ends, and the console text between the markers is the application's.
With a disk image instead (the stick `make usb` writes), the firmware boots
the stick's own start-up image. QEMU is never left running.

run(request) does all of that; boot(request) is the boot alone, for a caller
that puts its own boot file on the volume and reads the console itself.
"""

from dataclasses import dataclass, field, replace
import os
import re
import selectors
import shutil
import signal
import subprocess
import tempfile
import time

from .exits import Exit, Failure
from .firmware import ARCHS, EDK2, UBOOT, image_path
from .report import console_text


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
# What the firmware prints when the CPU faults (EDK II waits forever after it,
# U-Boot resets). Only a whole line counts, so that the message is told complete.
CPU_EXCEPTION = re.compile(rb"(!!!! [^\r\n]*Exception[^\r\n]*|Synchronous Exception at [^\r\n]*|"
                           rb"Undefined OpCode Exception[^\r\n]*|Data Abort[^\r\n]*|"
                           rb"\"Synchronous Abort\" handler[^\r\n]*|(?:data|prefetch) abort|"
                           rb"undefined instruction|Unhandled exception: [^\r\n]*)\r?\n")
# U-Boot counts down before its own boot; a key stops it at its prompt, where
# the runner types the boot of our stand-in itself, two seconds sooner.
AUTOBOOT = b"Hit any key to stop autoboot"
UBOOT_PROMPT = b"=> "
UBOOT_BOOT = ("virtio scan; load virtio 0:1 ${{kernel_addr_r}} efi/boot/{}; "
              "bootefi ${{kernel_addr_r}}\r")
# A stick is booted by U-Boot's own boot, which finds its removable-media path.
UBOOT_OWN_BOOT = "run bootcmd\r"
# The stick's start-up image speaks in lines of its own, and asks for a key at the end.
STICK_START = b"GlyphDump: "
STICK_LINE = re.compile(r"^" + STICK_START.decode() + r"([^\r\n]*)\r?$", re.M)
STICK_PROMPT = STICK_START + b"press a key"
STICK_SAVED = "the report is saved as "
STICK_REFUSED = "Secure Boot refused "
STICK_RETURNED = re.compile(r" returned (.*)$")
# What the stand-in prints for each image it starts (see tools/images/ShellStandIn.cpp).
LAUNCH = re.compile(r"@@launch (\d+)@@\r\n")
REFUSED = re.compile(r"@@refused \[([^\]]*)\]@@")
STARTED = re.compile(r"@@glyphdump-begin@@\r\n(.*?)@@glyphdump-end@@ ([0-9A-F]{16})\r\n", re.S)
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
    family: str = EDK2        # the firmware family that ran
    kept_disk: str = None     # with a disk and --keep: the copy that was booted
    # When the console came: (its length after a read, seconds from QEMU's
    # start), one pair per read, so that a caller can time what it printed.
    arrivals: list = field(default_factory=list)

    def seconds_at(self, offset):
        """When the console byte at offset came (the end of the read that
        brought it), in seconds from QEMU's start."""
        for length, seconds in self.arrivals:
            if length > offset:
                return seconds
        raise ValueError(f"no console byte at {offset}")

    @property
    def console_text(self):
        """The console as text, escapes stripped, a line end as CR LF: U-Boot's
        serial console puts a CR of its own before every LF."""
        text = console_text(self.console)
        return text.replace("\r\r\n", "\r\n") if self.family == UBOOT else text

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
    firmware: str = None                  # EDK2 or UBOOT; default: the architecture's own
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
    disk: str = None                      # boot a private copy of this disk image instead
    read_only: bool = False               # serve the disk read-only, as a locked stick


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
    firmware = arch.firmware[request.firmware]
    qemu = shutil.which(arch.qemu)
    if qemu is None:
        raise Failure(Exit.USAGE, f"{arch.qemu} not found (install Debian's {arch.qemu_package})")
    command = [qemu, *firmware.flags,
               "-accel", request.accel,
               "-m", "256",            # enough for the firmware and the shell
               "-nodefaults",          # no default devices: nothing but what follows
               "-display", "none",     # no window: the console is the serial port
               "-no-reboot",           # a reset or power-off ends QEMU, not a new boot
               "-serial", "stdio"]     # the firmware's console, read and answered here
    if firmware.bios:
        command += ["-bios", firmware.bios.path]      # the firmware at the reset vector
    if firmware.kernel:
        command += ["-kernel", firmware.kernel.path]  # what that firmware starts next
    if firmware.family == EDK2:
        # The firmware's code, never written, and our private copy of its variables.
        command += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={request.code}",
                    "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
    if request.disk:
        # The disk: our private copy, written to as a stick would be, unless
        # it is to be read-only.
        read_only = "readonly=on," if request.read_only else ""
        command += ["-drive", f"if=none,id=volume,format=raw,{read_only}file={volume}"]
    else:
        # The volume: a folder QEMU serves as a read-only FAT disk.
        command += ["-drive", f"if=none,id=volume,format=raw,readonly=on,file=fat:{volume}"]
    # The volume on a virtio disk, which every firmware here boots from.
    return command + ["-device", "virtio-blk-pci,drive=volume"]


class _Console:
    """What the runner answers on the console as the boot goes on."""

    def __init__(self, request, process):
        self.request, self.process = request, process
        self.family = request.firmware
        self.countdown_answered = not request.skip_countdown
        self.autoboot = "running" if self.family == UBOOT else "stopped"
        self.key_sent_at = None

    def _send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def answer(self, console):
        """Answers what console (so far) asks for; True once the run is over
        for the runner (the stick returned to the firmware)."""
        if self.family == EDK2 and not self.countdown_answered and COUNTDOWN.search(console):
            self._send(b" ")
            self.countdown_answered = True
        if self.autoboot == "running" and AUTOBOOT in console:
            self._send(b" ")
            self.autoboot = "interrupted"
        if (self.autoboot == "interrupted" and
                UBOOT_PROMPT in console[console.index(AUTOBOOT):]):
            boot_file = ARCHS[self.request.arch].boot_file.lower()
            self._send((UBOOT_OWN_BOOT if self.request.disk else
                        UBOOT_BOOT.format(boot_file)).encode())
            self.autoboot = "stopped"
        if self.request.disk and self.key_sent_at is None and STICK_PROMPT in console:
            self._send(b" ")
            self.key_sent_at = time.monotonic()
        return self.key_sent_at is not None and time.monotonic() - self.key_sent_at > 0.2


def _run_qemu(command, request, result, deadline):
    """Runs QEMU to its end or the deadline, collecting the console in result."""
    start = time.monotonic()
    last_output = start
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    console = bytearray()
    answers = _Console(request, process)
    started = STICK_START if request.disk else MARKER
    try:
        selector = selectors.DefaultSelector()
        selector.register(process.stdout, selectors.EVENT_READ)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(Exit.TIMEOUT, f"timed out after {request.timeout:g} s")
            if not selector.select(timeout=min(left, 0.5)):
                if answers.answer(console):
                    break
                if (started not in console and
                        time.monotonic() - last_output > request.stall_seconds):
                    raise Stalled(Exit.BOOT_FAILED, f"the firmware wrote nothing for "
                                                    f"{request.stall_seconds:g} s while booting")
                continue
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            console += chunk
            last_output = time.monotonic()
            result.arrivals.append((len(console), last_output - start))
            if KVM_FAILURE in console:
                # QEMU stops the guest but stays up: nothing more will come.
                raise Failure(Exit.BOOT_FAILED, KVM_HINT)
            fault = cpu_exception(console)
            if fault:
                raise Failure(Exit.BOOT_FAILED, f"the firmware stopped on a CPU exception: {fault} "
                                                "(--keep DIR keeps the console log)")
            if NOTHING_BOOTED in console:
                raise Failure(Exit.BOOT_FAILED, _nothing_booted(console))
            if answers.answer(console):
                break
        if process.poll() is None and answers.key_sent_at is not None:
            process.terminate()  # the stick is done; the firmware would boot on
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
    family = request.firmware or arch.default_family
    firmware = arch.firmware.get(family)
    if firmware is None:
        raise Failure(Exit.USAGE, f"no {family} firmware for {arch.name} here; "
                                  f"{' or '.join(arch.firmware)}")
    request = replace(request, firmware=family, image=request.image or image_path(request.arch))
    if family == EDK2:
        request = replace(request,
                          code=request.code or os.environ.get("OVMF_CODE") or firmware.code.path,
                          vars=request.vars or os.environ.get("OVMF_VARS") or firmware.vars.path)
        for path, what in ((request.code, "firmware code file"),
                           (request.vars, "firmware variable file")):
            if not os.path.isfile(path):
                raise Failure(Exit.USAGE, f"{what} not found: {path}")
    else:
        if request.code or request.vars:
            raise Failure(Exit.USAGE, "--code and --vars name an edk2 build's files; "
                                      "U-Boot is started from Debian's u-boot-qemu")
        if request.script:
            raise Failure(Exit.USAGE, "U-Boot has no UEFI Shell to run a script: "
                                      "--script needs edk2 firmware")
        for file in firmware.files:
            if not os.path.isfile(file.path):
                raise Failure(Exit.USAGE, f"firmware file not found: {file.path} (install "
                                          f"Debian's {' and '.join(firmware.packages)})")
    if request.disk:
        if not os.path.isfile(request.disk):
            raise Failure(Exit.USAGE, f"disk image not found: {request.disk}")
    elif not request.script and not request.boot_file and not os.path.isfile(request.image):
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
    if request.disk:
        volume = os.path.join(work, os.path.basename(request.disk))
    else:
        _prepare_volume(request, volume)
    for attempt in (1, 2):
        vars_copy = os.path.join(work, "vars.fd")
        if request.firmware == EDK2:
            shutil.copy(request.vars, vars_copy)
        if request.disk:
            shutil.copy(request.disk, volume)  # each boot on the stick as it was given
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
    store (and of its disk), and returns a RunResult with the console and
    timings; exit 0 when QEMU ended by itself, or when the stick on a disk
    returned to the firmware. It reads nothing from the console but faults
    and stalls: the application's text is for run(), or for the caller that
    booted its own boot_file. Never raises for a failed boot."""
    result = RunResult(Exit.SUCCESS)
    work = tempfile.mkdtemp(prefix="glyphdump-run.")
    try:
        request = _resolved(request)
        result.family = request.firmware
        _boot_twice_on_a_stall(request, result, work)
    except Failure as failure:
        result.exit_code = failure.code
        result.message = str(failure)
    finally:
        if request.keep:
            volume = os.path.join(work, os.path.basename(request.disk or "volume"))
            result.kept_disk = _keep(request.keep, result.console, volume)
        shutil.rmtree(work, ignore_errors=True)
    return result


def stand_in_path(arch):
    """The runner's stand-in for the UEFI Shell, as `make` builds it."""
    return image_path(arch, "tool-images/ShellStandIn.efi")


def launch_list(path, commands):
    """Writes the stand-in's list of commands: each a list of fields."""
    for fields in commands:
        if any("\t" in field or "\n" in field or "\r" in field for field in fields):
            raise Failure(Exit.USAGE, f"a stand-in command cannot hold tabs or line ends: {fields}")
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write("".join("\t".join(fields) + "\r\n" for fields in commands))


def launched(booted, text, count):
    """The runner's result for each of the stand-in's first count runs, from
    the console text of its boot: exit 5 for an image the firmware refused."""
    sections = LAUNCH.split(text)[1:]
    by_number = dict(zip(sections[0::2], sections[1::2]))
    results = []
    for number in range(1, count + 1):
        section = by_number.get(str(number), "")
        result = replace(booted)
        refused = REFUSED.search(section)
        started = STARTED.search(section)
        if started:
            result.returned(started.group(1), int(started.group(2), 16))
        elif refused:
            result.exit_code = Exit.REFUSED
            result.message = f"the firmware refused the image: {refused.group(1)}"
        else:
            result.exit_code = Exit.BOOT_FAILED
            result.message = ("the stand-in did not say what became of the image "
                              "(--keep DIR keeps the console log)")
        results.append(result)
    return results


def _run_on_stand_in(request):
    """request's image from the stand-in, as U-Boot runs it."""
    if not os.path.isfile(stand_in_path(request.arch)):
        return RunResult(Exit.USAGE, message=f"the shell's stand-in not found: "
                                             f"{stand_in_path(request.arch)} "
                                             f"(make image ARCH={request.arch} builds it)")
    with tempfile.TemporaryDirectory(prefix="glyphdump-list.") as folder:
        image = request.image or image_path(request.arch)
        commands = os.path.join(folder, "launch.txt")
        try:
            launch_list(commands, [["run", os.path.basename(image), *request.args]])
        except Failure as failure:
            return RunResult(failure.code, message=str(failure))
        result = boot(replace(request, boot_file=stand_in_path(request.arch),
                              files=[image, *request.files, commands]))
    if result.exit_code != Exit.SUCCESS:
        return result
    return launched(result, result.console_text, 1)[0]


def _run_disk(request):
    """The stick on request.disk, booted by the firmware's own removable-media
    boot: the report GlyphDump printed, exit 0 when the stick saved it."""
    result = boot(request)
    if result.exit_code != Exit.SUCCESS:
        return result
    text = result.console_text
    lines = [(found.start(), found.end(), found.group(1)) for found in STICK_LINE.finditer(text)]
    said = [line for _, _, line in lines]
    running = [index for index, (_, _, line) in enumerate(lines) if line.startswith("running ")]
    if running:
        first = running[0]
        after = lines[first + 1][0] if first + 1 < len(lines) else len(text)
        result.raw = text[lines[first][1]:after].lstrip("\n")
    returned = [found.group(1) for found in map(STICK_RETURNED.search, said) if found]
    if any(line.startswith(STICK_SAVED) for line in said) and returned == ["Success"]:
        return result
    if not said:
        result.exit_code = Exit.BOOT_FAILED
        result.message = "the firmware did not start the stick's start-up image"
    else:
        result.exit_code = (Exit.REFUSED if any(line.startswith(STICK_REFUSED) for line in said)
                            else Exit.IMAGE_ERROR)
        result.message = "the stick said: " + "; ".join(
            line for line in said if not line.startswith(("running ", "press a key")) and
            not line.endswith(" returned Success"))
    return result


def run(request):
    """Runs request's image (or script) and returns a RunResult with the
    application's text and status; never raises for a failed run."""
    try:
        resolved = _resolved(request)
    except Failure as failure:
        return RunResult(failure.code, message=str(failure))
    if resolved.disk:
        return _run_disk(request)
    if resolved.firmware == UBOOT:
        return _run_on_stand_in(request)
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
    """What --keep DIR keeps: console.log, and the volume's folder or the
    disk's copy when it was made; returns the kept disk, if any."""
    os.makedirs(folder, exist_ok=True)
    kept = None
    if os.path.isdir(volume):
        shutil.copytree(volume, os.path.join(folder, "volume"), dirs_exist_ok=True)
    elif os.path.isfile(volume):
        kept = shutil.copy(volume, os.path.join(folder, os.path.basename(volume)))
    with open(os.path.join(folder, "console.log"), "wb") as log:
        log.write(console)
    return kept
