"""Boots UEFI firmware in QEMU, runs a list of commands on it (an image, a
driver, shell variables, key enrollment, ...) and returns what each wrote.

The files go on a FAT volume. On edk2 firmware the volume holds the list as a
startup.nsh that the firmware's UEFI Shell runs (shell.py). U-Boot has no
shell: there, and on edk2 where the shell cannot do a command (enrolling Secure
Boot keys), the firmware boots our stand-in for it (standin.py) from the
removable-media path, which runs the same list from a file of its own. Both
print the same markers around each command (commands.py), and the machine
then ends. With a disk image instead (the stick `make usb` writes), the
firmware boots the stick's own start-up image (stick.py). QEMU is never left
running (qemu.py).

run_commands(request, commands) does all of that; run(request) boots what
the request's mode says: an image or a shell script through run_commands, a
disk, or a boot file as boot() does; boot(request) is the boot alone, for a
caller that puts its own boot file on the volume (BootFile) and reads the
console itself. The request, its modes and the checks made of it before any
boot, are request.py's.
"""

from dataclasses import dataclass, field, replace
import os
import shutil
import tempfile
import time

from . import qemu, shell, standin, stick
from .commands import CommandResult, Run, Script, files_of, read_results, volume_files
from .exits import Exit, Failure
from .firmware import ARCHS, EDK2, UBOOT
from .report import console_text
from .request import (BootDisk, BootFile, Request, RunImage, RunScript, check_file, check_image,
                      resolved)

# What callers use: the request and its modes (request.py) come with the runner.
__all__ = ["BootDisk", "BootFile", "Request", "RunImage", "RunResult", "RunScript", "boot",
           "check_image", "image_result", "run", "run_commands"]

# How our markers around each command begin: until the first, the console is
# the firmware booting itself (see request.STALL_SECONDS).
MARKER = b"@@"
# The modes whose boot is the caller's own, where no shell or stand-in runs commands.
OWN_BOOTS = {BootDisk: "disk", BootFile: "boot file"}


@dataclass
class RunResult:
    exit_code: Exit
    message: str = ""         # why, when the run did not succeed
    status: int = None        # what the image returned, as an EFI_STATUS value; None for
                              # a script or a run that did not get that far. The shell's
                              # %lasterror% holds the low 32 bits only: on 64-bit firmware
                              # an error's top bit is lost there, not in the stand-in's
    raw: str = ""             # the application's text exactly as the console had it
    console: bytes = b""      # everything the console showed
    seconds: float = 0.0      # from QEMU's start to its end
    stalled_boots: int = 0    # boots the firmware stalled in and that were begun again
    family: str = EDK2        # the firmware family that ran
    kept_disk: str = None     # with a disk and --keep: the copy that was booted
    stick_lines: list = field(default_factory=list)  # with a disk: what the stick said of the run
    by_stand_in: bool = False  # the stand-in, not the shell, ran the commands
    qemu_command: list = field(default_factory=list)  # the last boot's, as it ran
    notice: str = ""          # a line for stderr that tells no failure (how Secure Boot stood)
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
        return stick.without_uboot_cr(text) if self.family == UBOOT else text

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


def _prepare_volume(request, volume):
    os.makedirs(volume, exist_ok=True)
    if isinstance(request.mode, BootFile):
        boot = os.path.join(volume, "EFI", "BOOT")
        os.makedirs(boot, exist_ok=True)
        shutil.copy(request.mode.path, os.path.join(boot, ARCHS[request.arch].boot_file))
    for path in request.files:
        shutil.copy(path, volume)
    for name, path in request.volume_files.items():
        shutil.copy(path, os.path.join(volume, name))


@dataclass(frozen=True)
class _Watch:
    """Shows the console to a caller's watch as it grows; ends no run."""
    watch: object

    def answer(self, console, send):
        self.watch(console)
        return False


def _answers(request):
    """What answers the firmware's console on this boot, and the caller's
    watch last."""
    return _firmware_answers(request) + ([_Watch(request.watch)] if request.watch else [])


def _firmware_answers(request):
    if request.disk:
        return stick.answers(request.firmware)
    if request.firmware == UBOOT:
        commands = stick.uboot_boot_commands(stick.uboot_boot_path(request.arch),
                                             **stick.UBOOT_VIRTIO)
        return [stick.UBootPrompt("; ".join(commands) + "\r")]
    return ([shell.Countdown()] if request.skip_countdown else []) + [shell.ScriptStopped()]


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
            qemu.copy_sparse(request.disk, volume)  # each boot on the stick as it was given
        try:
            qemu.run(qemu.command(request, vars_copy, volume), result, deadline,
                     _answers(request), stick.START if request.disk else MARKER,
                     request.stall_seconds, request.timeout)
            return
        except qemu.Stalled as stall:
            result.stalled_boots += 1
            if attempt == 2 or time.monotonic() >= deadline:
                stall.args = (f"{stall} (booted {attempt} times)",)
                raise


def boot(request):
    """Boots the firmware as request says, on a fresh copy of its variable
    store (and of its disk), and returns a RunResult with the console and
    timings; exit 0 when QEMU ended by itself, or when the stick on a disk
    returned to the firmware. It reads nothing from the console but faults
    and stalls: what the commands wrote is for run_commands(), or for the
    caller that booted its own BootFile. Never raises for a failed boot."""
    result = RunResult(Exit.SUCCESS)
    work = tempfile.mkdtemp(prefix="glyphdump-run.")
    try:
        request = resolved(request)
        result.family = request.firmware
        _boot_twice_on_a_stall(request, result, work)
    except Failure as failure:
        result.exit_code = failure.code
        result.message = str(failure)
    finally:
        if request.keep_vars and os.path.isfile(os.path.join(work, "vars.fd")):
            shutil.copy(os.path.join(work, "vars.fd"), request.keep_vars)
        try:
            if request.keep and result.qemu_command:
                volume = os.path.join(work, os.path.basename(request.disk or "volume"))
                _forget_kept(request.keep)
                result.kept_disk = qemu.keep(request.keep, result, volume)
        except OSError as error:
            result.exit_code = result.exit_code or Exit.USAGE
            result.message = (result.message + "; " if result.message else "") + \
                f"--keep: could not keep the run in {request.keep}: {error.strerror}"
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return result


def _forget_kept(folder):
    """Takes away the volume --keep DIR holds of an earlier run, which the
    volume kept now would otherwise be merged into (the other files kept are
    written anew)."""
    volume = os.path.join(folder, "volume")
    if os.path.isdir(volume) and not os.path.islink(volume):
        shutil.rmtree(volume)
    elif os.path.lexists(volume):
        os.remove(volume)


def _runs_them(request, commands):
    """Who runs commands on request's firmware: edk2's shell where it can do
    them all, else the stand-in."""
    if request.firmware == EDK2 and all(map(shell.can, commands)):
        return shell
    if all(map(standin.can, commands)):
        return standin
    if request.firmware == UBOOT:
        raise Failure(Exit.USAGE, "U-Boot has no UEFI Shell to run a script: "
                                  "--script needs edk2 firmware")
    raise Failure(Exit.USAGE, "neither the UEFI Shell nor the stand-in can run all of: " +
                  ", ".join(type(command).__name__ for command in commands))


def run_commands(request, commands):
    """Runs commands (commands.py) in one boot as request says, and returns
    the boot's RunResult and a CommandResult for each command: the volume is
    booted, and request's image or script is not run (run() makes it a
    command). Never raises for a failed boot: its exit code and message are
    the RunResult's."""
    commands = list(commands)
    try:
        request = resolved(request)
        own = OWN_BOOTS.get(type(request.mode))
        if own:
            raise Failure(Exit.USAGE, f"the shell or the stand-in runs commands from the volume: "
                                      f"a request that boots its own {own} runs none")
        runs_them = _runs_them(request, commands)
        for command in commands:
            for path in files_of(command).values():
                check_file(path, getattr(command, "missing", "file"))
        try:
            files = volume_files(commands)
        except ValueError as clash:
            raise Failure(Exit.USAGE, str(clash))
        listing = runs_them.listing(commands)
        if runs_them is standin and not os.path.isfile(standin.path(request.arch)):
            raise Failure(Exit.USAGE, f"the shell's stand-in not found: "
                                      f"{standin.path(request.arch)} "
                                      f"(make image ARCH={request.arch} builds it)")
        for command in commands:
            if hasattr(command, "image"):
                check_image(command.image, request.arch)
    except Failure as failure:
        return (RunResult(failure.code, message=str(failure)),
                [CommandResult(command) for command in commands])
    with tempfile.TemporaryDirectory(prefix="glyphdump-commands.") as folder:
        files[runs_them.FILE] = os.path.join(folder, runs_them.FILE)
        with open(files[runs_them.FILE], "w", encoding="ascii", newline="") as f:
            f.write(listing)
        by_stand_in = runs_them is standin
        booted = boot(replace(request, volume_files={**request.volume_files, **files},
                              mode=BootFile(standin.path(request.arch)) if by_stand_in
                              else request.mode))
    booted.by_stand_in = by_stand_in
    return booted, read_results(commands, booted)


def image_result(booted, result):
    """The RunResult of one image a boot ran, from the boot's (booted) and the
    image command's own (result): exit 5 for an image the firmware refused."""
    out = replace(booted)
    if out.exit_code != Exit.SUCCESS:
        return out
    if result.status is not None:
        out.returned(result.text, result.status)
    elif result.refused in qemu.SECURE_BOOT_REFUSALS:
        out.exit_code = Exit.REFUSED
        out.message = f"the firmware refused the image: {result.refused}"
    elif result.refused is not None:
        out.exit_code = Exit.LOAD_FAILED
        out.message = f"the firmware could not load or start the image: {result.refused}"
    else:
        out.exit_code = Exit.BOOT_FAILED
        out.message = (standin if booted.by_stand_in else shell).no_outcome(result, booted)
    return out


def run(request):
    """Boots what request's mode says and returns a RunResult: with an
    image's (or a script's) text and status, with a disk's report as the
    stick showed it, or, for a boot file, the boot as boot() returns it.
    Never raises for a failed run."""
    try:
        checked = resolved(request)
    except Failure as failure:
        return RunResult(failure.code, message=str(failure))
    if isinstance(checked.mode, BootFile):
        return boot(request)
    if isinstance(checked.mode, BootDisk):
        booted = boot(request)
        # A start-up image Secure Boot refused ends either way: the firmware
        # boots nothing, or its own shell where that may run.
        return stick.refused(stick.read(booted) if booted.exit_code == Exit.SUCCESS else booted)
    if isinstance(checked.mode, RunScript):
        with open(checked.mode.path, encoding="utf-8") as script:
            command = Script(tuple(script.read().splitlines()))
    else:
        command = Run(checked.mode.path, checked.mode.args)
    booted, (result,) = run_commands(request, [command])
    if booted.exit_code == Exit.SUCCESS and isinstance(command, Script) and result.ended:
        booted.raw = result.text
        return booted
    ran = image_result(booted, result)
    if ran.exit_code == Exit.BOOT_FAILED and booted.exit_code == Exit.SUCCESS and \
            request.accel == "kvm":
        ran.message += f"\n{qemu.KVM_HINT}"
    return ran
