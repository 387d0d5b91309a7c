"""labgrid's QEMU driver, reading QEMU's serial port as soon as it has data.
The QEMU environments name it (EagerQEMUDriver) in place of QEMUDriver, which
stays as labgrid has it.

labgrid 0.4's QEMUDriver sleeps 10 ms before each read of the socket behind
QEMU's serial port ("to collect some more data"). QEMU hands that socket the
serial port's bytes one write at a time, and a Unix socket holds only so
many small writes: while the driver sleeps, QEMU finds the socket full,
retries a few times and drops the byte. Bytes of the dump go missing (3 of 3
runs on OVMF X64 gave an unsound report). Even without the sleep, with eight
such boots at once on a loaded machine, 2 of 24 runs still lost a byte (none
of 14 one at a time): make lab runs them one at a time, and a lost byte
makes an unsound report, never a pass."""

import select

import attr
from labgrid.driver.qemudriver import QEMUDriver
from labgrid.factory import target_factory
from pexpect import TIMEOUT


@target_factory.reg_driver
@attr.s(eq=False)
class EagerQEMUDriver(QEMUDriver):
    def _read(self, size=1, timeout=10):
        """QEMUDriver._read as labgrid has it, less the sleep."""
        ready, _, _ = select.select([self._clientsocket], [], [], timeout)
        if not ready:
            raise TIMEOUT(f"Timeout of {timeout:.2f} seconds exceeded")
        return self._clientsocket.recv(65536)
