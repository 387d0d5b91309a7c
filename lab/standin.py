"""A stand-in for a real board, so that the real-board forms of the LAVA job
and of the labgrid environment run here: QEMU as the board, its serial port
behind a pseudo-terminal (FOLDER/serial, as a USB serial adapter's
/dev/ttyUSB0 would be), and the commands a farm has for a board: power on,
off and cycle, and a flasher that writes the stick.

usage: python3 -m lab.standin serve FOLDER --arch ARCH --firmware FAMILY
       python3 -m lab.standin power on|off|cycle FOLDER
       python3 -m lab.standin flash FOLDER IMAGE
       python3 -m lab.standin console FOLDER  (the serial port on standard input and output)

`serve` runs the board until it is stopped (SIGTERM, SIGINT), printing what
the board prints and its power's changes (its log): the firmware's
variable store is the board's own (FOLDER/vars.fd, kept across power cycles
as a board keeps its settings), the stick is FOLDER/stick.img. QEMU runs
only while the board is on and never outlives `serve`."""

import argparse
import errno
import fcntl
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import termios
import tty

from glyphdump import qemu
from glyphdump.stick import UBOOT_VIRTIO
from lab import ROOT, boards
from lab.boards import EDK2, UBOOT
from lab.lava import jobs

# The stand-in as a command that runs wherever a dispatcher or labgrid runs it.
COMMAND = ("env", f"PYTHONPATH={ROOT}", sys.executable, "-m", "lab.standin")
# The boards make lab runs: a PC whose firmware boots the stick by itself,
# and a U-Boot board that is given the commands that load it.
BOARDS = {jobs.FLASHER: ("x64", EDK2), jobs.UBOOT_COMMANDS: ("aarch64", UBOOT)}
# The stand-in's stick as U-Boot's storage commands reach it: QEMU's virtio
# disk, as the runner's.
UBOOT_STORAGE = UBOOT_VIRTIO
# Output of the board kept for a slow reader beyond what the terminal holds.
BACKLOG_BYTES = 1 << 20


def _command(*words):
    return " ".join([*COMMAND, *words])


def real_board(folder):
    """The commands of the stand-in board in folder, as a farm's device
    dictionary names those of a real board."""
    return jobs.RealBoard(
        connect=_command("console", folder),
        power_on=_command("power", "on", folder),
        power_off=_command("power", "off", folder),
        power_cycle=_command("power", "cycle", folder),
        flasher=_command("flash", folder, "{STICK}"))


class Board:
    def __init__(self, folder, arch, family):
        self.folder = os.path.abspath(folder)
        self.board = boards.qemu_board(arch, family)
        self.qemu = None
        self.backlog = bytearray()
        self.files = {name: path for name, _, path in self.board.files}
        if "vars" in self.files:
            self.files["vars"] = os.path.join(self.folder, "vars.fd")

    def path(self, name):
        return os.path.join(self.folder, name)

    def setup(self):
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        for name, _, path in self.board.files:
            if name == "vars" and not os.path.exists(self.files["vars"]):
                shutil.copy(path, self.files["vars"])
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        # The board holds its own end of the port open, so that a reader may
        # come and go; what it writes waits in the terminal for the reader.
        _nonblocking(self.master)
        link = self.path("serial")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(self.slave), link)
        control = self.path("control")
        if os.path.exists(control):
            os.unlink(control)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o077)
        try:
            self.listener.bind(control)
        finally:
            os.umask(old)
        self.listener.listen(4)

    def command(self):
        stick = self.path("stick.img")
        command = [self.board.qemu, *self.board.flags, *qemu.CONSOLE]
        for name, kind, _ in self.board.files:
            command += boards.file_arguments(kind, self.files[name])
        if os.path.exists(stick):
            command += boards.stick_arguments(stick)
        return command

    def said(self, data):
        """What the board printed, and its power's changes on lines of their
        own, on serve's standard output: the board's log."""
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()

    def power_said(self, state):
        self.said(f"\n[stand-in board: power {state}]\n".encode())

    def power_on(self):
        if self.qemu:
            return "on already"
        self.power_said("on")
        # What the port held from before is not this boot's.
        termios.tcflush(self.slave, termios.TCIFLUSH)
        self.backlog.clear()
        with open(self.path("qemu.log"), "ab") as log:
            self.qemu = subprocess.Popen(self.command(), stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=log,
                                         start_new_session=True)
        _nonblocking(self.qemu.stdout.fileno())
        return "on"

    def power_off(self):
        if self.qemu:
            self.power_said("off")
            try:
                os.killpg(self.qemu.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # the board turned itself off, and nothing of its session is left
            self.qemu.wait()
            self.qemu.stdin.close()
            self.qemu.stdout.close()
            self.qemu = None
        return "off"

    def answer(self, line):
        if line == "on":
            return self.power_on()
        if line == "off":
            return self.power_off()
        if line == "cycle":
            self.power_off()
            return self.power_on()
        return f"error: unknown command {line!r}"

    def serve(self):
        self.setup()
        clients = []
        stop = []
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, lambda *_: stop.append(True))
        try:
            while not stop:
                readers = [self.listener, *clients]
                if self.qemu:
                    readers += [self.qemu.stdout, self.master]
                writers = [self.master] if self.backlog else []
                try:
                    readable, writable, _ = select.select(readers, writers, [], 0.5)
                except InterruptedError:
                    continue
                if self.qemu and self.qemu.poll() is not None:
                    self._drain()
                    self.power_off()  # the board turned itself off (-no-reboot)
                    continue
                if self.qemu and self.qemu.stdout in readable:
                    self._drain()
                if self.master in writable or self.backlog:
                    self._flush()
                if self.qemu and self.master in readable:
                    self._typed()
                if self.listener in readable:
                    clients.append(self.listener.accept()[0])
                for client in [c for c in clients if c in readable]:
                    data = client.recv(256)
                    if data:
                        client.sendall((self.answer(data.decode().strip()) + "\n").encode())
                    client.close()
                    clients.remove(client)
        finally:
            self.power_off()
            for client in clients:
                client.close()
            self.listener.close()
            for name in ("control", "serial"):
                if os.path.lexists(self.path(name)):
                    os.unlink(self.path(name))

    def _drain(self):
        try:
            data = os.read(self.qemu.stdout.fileno(), 65536)
        except BlockingIOError:
            return
        self.said(data)
        self.backlog += data
        del self.backlog[:-BACKLOG_BYTES]

    def _flush(self):
        try:
            written = os.write(self.master, self.backlog)
        except BlockingIOError:
            return
        del self.backlog[:written]

    def _typed(self):
        try:
            data = os.read(self.master, 4096)
        except OSError as error:
            if error.errno in (errno.EAGAIN, errno.EIO):
                return
            raise
        try:
            self.qemu.stdin.write(data)
            self.qemu.stdin.flush()
        except BrokenPipeError:
            pass


def _nonblocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


def tell(folder, command):
    """Sends the serving board in folder one command; its answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
        try:
            control.connect(os.path.join(folder, "control"))
        except OSError as error:
            sys.exit(f"standin: no board is served in {folder} ({error.strerror})")
        control.sendall(command.encode() + b"\n")
        answer = control.makefile().readline().strip()
    if answer.startswith("error"):
        sys.exit(f"standin: {answer}")
    return answer


def flash(folder, image):
    """Writes image to the board's stick, whole or not at all."""
    target = os.path.join(folder, "stick.img")
    partial = target + ".new"
    shutil.copyfile(image, partial)
    os.replace(partial, target)


def console(folder):
    """The board's serial port on standard input and output, raw, until
    either side ends."""
    port = os.open(os.path.join(folder, "serial"), os.O_RDWR | os.O_NOCTTY)
    tty.setraw(port)
    saved = termios.tcgetattr(0) if os.isatty(0) else None
    if saved:
        tty.setraw(0)
    try:
        while True:
            readable, _, _ = select.select([0, port], [], [])
            if port in readable:
                data = os.read(port, 4096)
                if not data:
                    return
                os.write(1, data)
            if 0 in readable:
                data = os.read(0, 4096)
                if not data:
                    return
                os.write(port, data)
    finally:
        if saved:
            termios.tcsetattr(0, termios.TCSADRAIN, saved)


def main(argv):
    parser = argparse.ArgumentParser(prog="python3 -m lab.standin",
                                     description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve")
    serve.add_argument("folder")
    serve.add_argument("--arch", required=True)
    serve.add_argument("--firmware", required=True, choices=(EDK2, UBOOT))
    power = commands.add_parser("power")
    power.add_argument("state", choices=("on", "off", "cycle"))
    power.add_argument("folder")
    flasher = commands.add_parser("flash")
    flasher.add_argument("folder")
    flasher.add_argument("image")
    port = commands.add_parser("console")
    port.add_argument("folder")
    options = parser.parse_args(argv)
    if options.command == "serve":
        Board(options.folder, options.arch, options.firmware).serve()
    elif options.command == "power":
        print(tell(options.folder, options.state))
    elif options.command == "flash":
        flash(options.folder, options.image)
    else:
        console(options.folder)


if __name__ == "__main__":
    main(sys.argv[1:])
