"""labgrid's QEMU driver, with QEMU's serial port on a pair of FIFOs. The
QEMU environments name it (EagerQEMUDriver) in place of QEMUDriver, which
stays as labgrid has it.

labgrid 0.4's QEMUDriver gives QEMU a Unix socket for the serial port. QEMU
hands it the port's bytes one write at a time, and such a socket holds only
some 280 of them: when the reader falls that far behind, QEMU finds it full
and bytes of the dump go missing (an unsound report). The driver's own read
sleeps 10 ms first (3 of 3 runs on OVMF X64 lost bytes); without the sleep,
and with a thread of its own draining the socket, three such boots on two
loaded cores still lost a byte or two in 2 to 4 runs of 12 to 15. A FIFO
holds 64 KiB however small the writes are: none of 30 such runs lost one."""

import os
import select
import subprocess

import attr
from labgrid.driver.qemudriver import QEMUDriver
from labgrid.factory import target_factory
from labgrid.step import step
from labgrid.util.qmp import QMPError, QMPMonitor
from pexpect import TIMEOUT


class SerialFifos:
    """QEMU's serial port as a pipe chardev on FIFOs at base.in (what QEMU
    reads) and base.out (what it writes), made private to this user."""

    def __init__(self, base):
        self.base = base
        for end in (".in", ".out"):
            os.mkfifo(base + end, 0o600)
        self._to_qemu = self._from_qemu = None

    @property
    def chardev(self):
        return f"pipe,id=serialsocket,path={self.base}"

    def open(self):
        # Read and write both, as QEMU opens them: neither open waits for
        # QEMU to open its end.
        self._from_qemu = os.open(self.base + ".out", os.O_RDWR | os.O_NONBLOCK)
        self._to_qemu = os.open(self.base + ".in", os.O_RDWR)

    def close(self):
        for descriptor in (self._from_qemu, self._to_qemu):
            if descriptor is not None:
                os.close(descriptor)
        self._to_qemu = self._from_qemu = None

    def read(self, timeout):
        """What QEMU has written since the last read; TIMEOUT when nothing
        comes in timeout s."""
        ready, _, _ = select.select([self._from_qemu], [], [], timeout)
        if not ready:
            raise TIMEOUT(f"Timeout of {timeout:.2f} seconds exceeded")
        try:
            return os.read(self._from_qemu, 65536)
        except BlockingIOError:
            return b""

    def write(self, data):
        return os.write(self._to_qemu, data)


@target_factory.reg_driver
@attr.s(eq=False)
class EagerQEMUDriver(QEMUDriver):
    def on_activate(self):
        super().on_activate()
        self._socket.close()  # labgrid's socket for the serial port: FIFOs instead
        self._serial = SerialFifos(os.path.join(self._tempdir, "serial"))
        socket_chardev = next(index for index, word in enumerate(self._cmd)
                              if word.startswith("socket,id=serialsocket,"))
        self._cmd[socket_chardev] = self._serial.chardev

    @step()
    def on(self):
        """QEMUDriver.on with the FIFOs opened where it takes the socket's connection."""
        if self.status:
            return
        self.logger.debug("Starting with: %s", self._cmd)
        self._child = subprocess.Popen(self._cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._serial.open()
        try:
            self.qmp = QMPMonitor(self._child.stdout, self._child.stdin)
        except QMPError as error:
            self._serial.close()
            if self._child.poll() is not None:
                raise IOError(f"QEMU process terminated with exit code "
                              f"{self._child.returncode}") from error
            raise
        self.status = 1
        self.monitor_command("cont")

    def off(self):
        child = self._child
        try:
            super().off()
        finally:
            if not self.status:
                self._serial.close()
                for pipe in (child.stdin, child.stdout) if child else ():
                    pipe.close()  # QMP's, which QEMUDriver.off leaves open

    def _read(self, size=1, timeout=10):
        return self._serial.read(timeout)

    def _write(self, data):
        return self._serial.write(data)
