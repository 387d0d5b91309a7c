"""QEMU itself: the command line for a pair of architecture and firmware
family, of the parts the lab's boards (lab/boards.py) are built of too (the
base flags, the firmware's files, a disk, the console); the loop that reads
the serial console and answers what the firmware asks on it, the firmware's
fault lines that end a run at once and edk2's line for a boot option that
failed; the kill that never leaves QEMU running, and what --keep keeps."""

from dataclasses import dataclass
import functools
import json
import os
import re
import selectors
import shlex
import shutil
import signal
import subprocess
import time

from .exits import Exit, Failure
from .firmware import ARCHS

KVM_FAILURE = b"KVM internal error"
KVM_HINT = "KVM could not serve this machine; run without --accel kvm to use TCG"
# What the firmware prints when the CPU faults (EDK II waits forever after it,
# U-Boot resets). Only a whole line counts, so that the message is told complete.
CPU_EXCEPTION = re.compile(rb"(!!!! [^\r\n]*Exception[^\r\n]*|Synchronous Exception at [^\r\n]*|"
                           rb"Undefined OpCode Exception[^\r\n]*|Data Abort[^\r\n]*|"
                           rb"\"Synchronous Abort\" handler[^\r\n]*|(?:data|prefetch) abort|"
                           rb"undefined instruction|Unhandled exception: [^\r\n]*)\r?\n")
# What EDK II's boot manager prints when no boot option would start (Secure
# Boot refusing them all, say); it then waits for a key forever.
NOTHING_BOOTED = b"BdsDxe: No bootable option or device was found."
# Its line for each boot option it could not load or start: the option's
# description, its device path and the status, which ends the line.
BOOT_OPTION_FAILED = re.compile(r'BdsDxe: failed to (load|start) Boot[0-9A-F]+ "([^"\r\n]*)" '
                                r'from ([^\r\n]*): ([^\r\n:]+)(?=\r?$)', re.M)
# What the firmware answers when it could not load an image for Secure Boot's
# sake; any other load failure is one of the image's own.
SECURE_BOOT_REFUSALS = ("Access Denied", "Security Violation")
# The firmware's console, read and answered on QEMU's standard input and output.
CONSOLE = ("-serial", "stdio")
# A firmware's files as the records name them, in the order QEMU is given them.
FIRMWARE_FILES = ("bios", "kernel", "code", "vars")


class Stalled(Failure):
    """The firmware stopped writing before our image or script had started."""


@dataclass(frozen=True)
class BootOptionFailure:
    line: str     # the boot manager's whole line
    action: str   # "load" or "start"
    name: str     # the boot option's description
    device: str   # where from: PciRoot(...) a disk, Fv(...) the firmware's own
    status: str   # the firmware's name for the status


def boot_option_failures(text):
    """Each boot option EDK II's boot manager says in text (a console) it
    could not load or start, in the order it said so."""
    return [BootOptionFailure(found.group(0), *found.groups())
            for found in BOOT_OPTION_FAILED.finditer(text)]


def check_kvm():
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
    except OSError as error:
        raise Failure(Exit.USAGE, f"--accel kvm needs a usable /dev/kvm ({error.strerror}); "
                                  "run without it to use TCG")


def base_flags(firmware, accel="tcg"):
    """The flags every QEMU command line for firmware (a record) begins with:
    the records' board and CPU (each commented where the records are made),
    then the machine as every boot here has it. The console, the firmware's
    files and the disk are each caller's to add."""
    return [*firmware.flags,
            "-accel", accel,        # TCG unless KVM is asked for: KVM is not to be had everywhere
            "-m", "256",            # enough for the firmware and the shell or the stick
            "-nodefaults",          # no default devices: nothing but what follows
            "-display", "none",     # no window: the console is the serial port
            "-no-reboot"]           # a reset or power-off ends QEMU, not a new boot


def firmware_files(firmware, paths=None):
    """(name, path) of each of firmware's files, in the order QEMU is given
    them: at paths[name] where paths names one (a copy of the variable store,
    a build of one's own), else where the records have it."""
    paths = paths or {}
    return [(name, paths.get(name) or getattr(firmware, name).path)
            for name in FIRMWARE_FILES if getattr(firmware, name)]


def firmware_file_arguments(name, path):
    """QEMU's arguments for the firmware's file name (as the records name it) at path."""
    if name == "bios":
        return ["-bios", path]      # the firmware at the reset vector
    if name == "kernel":
        return ["-kernel", path]    # what that firmware starts next
    if name == "code":
        # edk2's code, never written ...
        return ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={path}"]
    if name == "vars":
        # ... and its variable store: a copy of its own, which the firmware writes.
        return ["-drive", f"if=pflash,format=raw,unit=1,file={path}"]
    raise ValueError(f"no firmware file is named {name!r}; one of {', '.join(FIRMWARE_FILES)}")


def own_files(firmware, request):
    """{name: path} of the files of one's own that request (resolved or not)
    gives for U-Boot's firmware (a record), as firmware.own names them: U-Boot
    (--code) and, on riscv64, OpenSBI (--opensbi); None where it gives none."""
    return {name: getattr(request, field) for field, name in firmware.own}


def firmware_arguments(firmware, paths=None):
    """QEMU's arguments for all of firmware's files (see firmware_files)."""
    return [word for name, path in firmware_files(firmware, paths)
            for word in firmware_file_arguments(name, path)]


def disk_arguments(path, read_only=False, write_log=None):
    """QEMU's arguments for the disk image at path ("fat:FOLDER": a folder
    QEMU serves as a FAT disk) on a virtio disk, which every firmware here
    boots from: written to as a stick would be, unless read_only."""
    if write_log:
        # The same disk under QEMU's blklogwrites filter, which logs each
        # write (and each flush) to write_log in the order the firmware made them.
        drive = ["-blockdev", json.dumps({
            "driver": "raw", "node-name": "volume",
            "file": {"driver": "blklogwrites", "log-sector-size": 512,
                     "file": {"driver": "file", "filename": path},
                     "log": {"driver": "file", "filename": write_log}}})]
    else:
        locked = "readonly=on," if read_only else ""
        drive = ["-drive", f"if=none,id=volume,format=raw,{locked}file={path}"]
    return drive + ["-device", "virtio-blk-pci,drive=volume"]


def command(request, vars_copy, volume):
    """QEMU's command line for request (resolved): the firmware, our copy of
    its variable store and the volume, a folder or a disk image."""
    arch = ARCHS[request.arch]
    firmware = arch.firmware[request.firmware]
    qemu = shutil.which(arch.qemu)
    if qemu is None:
        raise Failure(Exit.USAGE, f"{arch.qemu} not found (install Debian's {arch.qemu_package})")
    line = [qemu, *base_flags(firmware, request.accel), *CONSOLE,
            *firmware_arguments(firmware, {"code": request.code, "vars": vars_copy,
                                           **own_files(firmware, request)})]
    if request.translation_log:
        # Each block TCG translates, with its guest instructions, to the file:
        # what make bench counts. Off by default: the log slows the guest.
        line += ["-d", "in_asm", "-D", request.translation_log]
    if request.disk:
        # Our private copy of the disk.
        return line + disk_arguments(volume, request.read_only, request.write_log)
    # The volume: a folder, served read-only.
    return line + disk_arguments("fat:" + volume, read_only=True)


@functools.lru_cache(maxsize=None)
def machines(qemu):
    """The machines the QEMU system emulator qemu knows, as it lists them
    (query-machines), asked of it without a board."""
    commands = "".join(json.dumps({"execute": name}) + "\n"
                       for name in ("qmp_capabilities", "query-machines", "quit"))
    done = subprocess.run([qemu, "-machine", "none",  # no board, nothing to run
                           "-nodefaults", "-display", "none",  # as base_flags has them
                           "-S",                      # no CPU started
                           "-qmp", "stdio"],          # asked and answered on stdin and stdout
                          input=commands, capture_output=True, text=True, timeout=30, check=True)
    for line in done.stdout.splitlines():
        answer = json.loads(line).get("return")
        if isinstance(answer, list):
            return answer
    raise RuntimeError(f"{qemu} did not list its machines")


# How QEMU is started: killed with the process that started it, however that
# ends. A runner stopped by a signal stops QEMU itself, but one killed outright
# (SIGKILL, or SIGTERM to a program that runs the runner without its signal
# handling, as a test's time limit does) runs no cleanup, and QEMU, in a
# session of its own, would run on. util-linux's setpriv sets the kernel's
# parent-death signal and then is QEMU.
DIE_WITH_RUNNER = ["setpriv", "--pdeathsig", "KILL", "--"]


def run(line, result, deadline, answers, started, stall_seconds, timeout):
    """Runs QEMU's command line to its end or the deadline, collecting the
    console, its arrivals and the time in result (a RunResult). Each of
    answers is asked, as the console grows, what to send; one that says the
    run is over ends QEMU. Silence before started comes on the console is a
    stall (Stalled)."""
    result.qemu_command = list(line)
    start = last_output = time.monotonic()
    process = subprocess.Popen(DIE_WITH_RUNNER + list(line), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    console = bytearray()

    def send(data):
        process.stdin.write(data)
        process.stdin.flush()

    def over():
        return any([answer.answer(console, send) for answer in answers])

    try:
        selector = selectors.DefaultSelector()
        selector.register(process.stdout, selectors.EVENT_READ)
        done = False
        while not done:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(Exit.TIMEOUT, f"timed out after {timeout:g} s")
            if not selector.select(timeout=min(left, 0.5)):
                done = over()
                if not done and started not in console and \
                        time.monotonic() - last_output > stall_seconds:
                    raise Stalled(Exit.BOOT_FAILED, f"the firmware wrote nothing for "
                                                    f"{stall_seconds:g} s while booting")
                continue
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            grown = len(console)
            console += chunk
            last_output = time.monotonic()
            result.arrivals.append((len(console), last_output - start))
            # Only what this read can have completed is searched: a scan of the
            # whole console on every read falls behind on a long boot, and then
            # every later arrival is timed late.
            if _came(console, grown, KVM_FAILURE):
                # QEMU stops the guest but stays up: nothing more will come.
                raise Failure(Exit.BOOT_FAILED, KVM_HINT)
            fault = cpu_exception(console[console.rfind(b"\n", 0, grown) + 1:])
            if fault:
                raise Failure(Exit.BOOT_FAILED, f"the firmware stopped on a CPU exception: {fault} "
                                                "(--keep DIR keeps the console log)")
            if _came(console, grown, NOTHING_BOOTED):
                raise Failure(Exit.BOOT_FAILED, _nothing_booted(console))
            done = over()
        if done and process.poll() is None:
            process.terminate()  # the firmware would go on, with nothing more for us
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


def _came(console, grown, text):
    """Whether text is in console and ends past offset grown."""
    return console.find(text, max(0, grown - len(text) + 1)) >= 0


def cpu_exception(console):
    """The firmware's report of a CPU exception in console, or None."""
    found = CPU_EXCEPTION.search(console)
    return found.group(1).decode("ascii", errors="replace").strip() if found else None


def _nothing_booted(console):
    """Why the firmware booted nothing, by its own words on each boot option."""
    options = [f'"{failure.name}": {failure.status.strip()}'
               for failure in boot_option_failures(console.decode(errors="replace"))]
    return "the firmware booted nothing" + (f" ({', '.join(options)})" if options else "")


def copy_sparse(source, target):
    """Copies the disk image source to target, leaving holes where source is
    zeros: a stick's image is mostly empty. Returns target."""
    chunk = 1 << 16
    with open(source, "rb") as src, open(target, "wb") as dst:
        size = os.fstat(src.fileno()).st_size
        while True:
            data = src.read(chunk)
            if not data:
                break
            if data.count(0) == len(data):
                dst.seek(len(data), os.SEEK_CUR)
            else:
                dst.write(data)
        dst.truncate(size)
    return target


def keep(folder, result, volume):
    """What --keep DIR keeps: console.log, QEMU's command line as it ran
    (qemu-command.txt), and the volume's folder or the disk's copy when it was
    made; returns the kept disk, if any."""
    os.makedirs(folder, exist_ok=True)
    kept = None
    if os.path.isdir(volume):
        shutil.copytree(volume, os.path.join(folder, "volume"), dirs_exist_ok=True)
    elif os.path.isfile(volume):
        kept = copy_sparse(volume, os.path.join(folder, os.path.basename(volume)))
    with open(os.path.join(folder, "console.log"), "wb") as log:
        log.write(result.console)
    if result.qemu_command:
        with open(os.path.join(folder, "qemu-command.txt"), "w", encoding="utf-8") as f:
            f.write(shlex.join(result.qemu_command) + "\n")
    return kept
