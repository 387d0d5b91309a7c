"""QEMU itself: the command line for a pair of architecture and firmware
family, the loop that reads the serial console and answers what the firmware
asks on it, the firmware's fault lines that end a run at once, the kill that
never leaves QEMU running, and what --keep keeps."""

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
from .firmware import ARCHS, EDK2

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
BOOT_OPTION_FAILED = re.compile(rb'BdsDxe: failed to (?:load|start) Boot[0-9A-F]+ "([^"]*)" '
                                rb'from [^\r\n]*: ([^\r\n:]+)\r?\n')
# U-Boot counts down before its own boot; a key stops it at its prompt, where
# the runner types the boot it wants itself, two seconds sooner.
AUTOBOOT = b"Hit any key to stop autoboot"
UBOOT_PROMPT = b"=> "
# The boot of a file at the removable-media path, from U-Boot's prompt.
UBOOT_BOOT_FILE = ("virtio scan; load virtio 0:1 ${{kernel_addr_r}} efi/boot/{}; "
                   "bootefi ${{kernel_addr_r}}\r")


class Stalled(Failure):
    """The firmware stopped writing before our image or script had started."""


class UBootPrompt:
    """Stops U-Boot's autoboot countdown and types command at its prompt."""

    # Where it stands, in this order: nothing sent yet; the key sent, its
    # prompt awaited; the command typed, nothing more to do.
    COUNTING_DOWN, INTERRUPTED, TYPED = range(3)

    def __init__(self, command):
        self.command, self.state = command, self.COUNTING_DOWN

    def answer(self, console, send):
        if self.state == self.COUNTING_DOWN and AUTOBOOT in console:
            send(b" ")
            self.state = self.INTERRUPTED
        if self.state == self.INTERRUPTED and UBOOT_PROMPT in console[console.index(AUTOBOOT):]:
            send(self.command.encode())
            self.state = self.TYPED
        return False


def check_kvm():
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
    except OSError as error:
        raise Failure(Exit.USAGE, f"--accel kvm needs a usable /dev/kvm ({error.strerror}); "
                                  "run without it to use TCG")


def command(request, vars_copy, volume):
    """QEMU's command line for request (resolved): the firmware, our copy of
    its variable store and the volume, a folder or a disk image."""
    arch = ARCHS[request.arch]
    firmware = arch.firmware[request.firmware]
    qemu = shutil.which(arch.qemu)
    if qemu is None:
        raise Failure(Exit.USAGE, f"{arch.qemu} not found (install Debian's {arch.qemu_package})")
    line = [qemu, *firmware.flags,
            "-accel", request.accel,
            "-m", "256",            # enough for the firmware and the shell
            "-nodefaults",          # no default devices: nothing but what follows
            "-display", "none",     # no window: the console is the serial port
            "-no-reboot",           # a reset or power-off ends QEMU, not a new boot
            "-serial", "stdio"]     # the firmware's console, read and answered here
    if firmware.bios:
        line += ["-bios", firmware.bios.path]      # the firmware at the reset vector
    if firmware.kernel:
        line += ["-kernel", firmware.kernel.path]  # what that firmware starts next
    if firmware.family == EDK2:
        # The firmware's code, never written, and our private copy of its variables.
        line += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={request.code}",
                 "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
    if request.disk:
        # The disk: our private copy, written to as a stick would be, unless
        # it is to be read-only.
        if request.write_log:
            # The same disk under QEMU's blklogwrites filter, which logs each
            # write (and each flush) in the order the firmware made them.
            line += ["-blockdev", json.dumps({
                "driver": "raw", "node-name": "volume",
                "file": {"driver": "blklogwrites", "log-sector-size": 512,
                         "file": {"driver": "file", "filename": volume},
                         "log": {"driver": "file", "filename": request.write_log}}})]
        else:
            read_only = "readonly=on," if request.read_only else ""
            line += ["-drive", f"if=none,id=volume,format=raw,{read_only}file={volume}"]
    else:
        # The volume: a folder QEMU serves as a read-only FAT disk.
        line += ["-drive", f"if=none,id=volume,format=raw,readonly=on,file=fat:{volume}"]
    # The volume on a virtio disk, which every firmware here boots from.
    return line + ["-device", "virtio-blk-pci,drive=volume"]


def run(line, result, deadline, answers, started, stall_seconds, timeout):
    """Runs QEMU's command line to its end or the deadline, collecting the
    console, its arrivals and the time in result (a RunResult). Each of
    answers is asked, as the console grows, what to send; one that says the
    run is over ends QEMU. Silence before started comes on the console is a
    stall (Stalled)."""
    result.qemu_command = list(line)
    start = last_output = time.monotonic()
    process = subprocess.Popen(line, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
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
    options = [f'"{name.decode(errors="replace")}": {status.decode(errors="replace").strip()}'
               for name, status in BOOT_OPTION_FAILED.findall(console)]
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
