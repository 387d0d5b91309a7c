"""The GlyphDump test's options, and a fix to labgrid's QEMU driver.

labgrid 0.4's QEMUDriver sleeps 10 ms before each read of the socket behind
QEMU's serial port ("to collect some more data"). QEMU hands that socket the
serial port's bytes one write at a time, and a Unix socket holds only so
many small writes: while the driver sleeps, QEMU finds the socket full,
retries a few times and drops the byte. Bytes of the dump go missing (3 of 3
runs on OVMF X64 gave an unsound report). read_without_sleep reads as soon
as the socket has data; tests/tools/test_lab.py fails if it is not in place.
Even so, with eight such boots at once on a loaded machine, 2 of 24 runs
still lost a byte (none of 14 one at a time): make lab runs them one at a
time, and a lost byte makes an unsound report, never a pass."""

import select

from labgrid.driver.qemudriver import QEMUDriver
from pexpect import TIMEOUT


def read_without_sleep(self, size=1, timeout=10):
    """QEMUDriver._read as labgrid has it, less the sleep."""
    ready, _, _ = select.select([self._clientsocket], [], [], timeout)
    if not ready:
        raise TIMEOUT(f"Timeout of {timeout:.2f} seconds exceeded")
    return self._clientsocket.recv(65536)


SLEEPING_READ = QEMUDriver._read
QEMUDriver._read = read_without_sleep


def pytest_addoption(parser):
    group = parser.getgroup("glyphdump")
    group.addoption("--expect", metavar="FILE",
                    help="compare the report (or error line) with FILE")
    group.addoption("--glyphdump-results", metavar="FILE",
                    help="write the cases found and the console to FILE (JSON), for make lab")
    group.addoption("--glyphdump-timeout", type=float, default=180.0, metavar="SECONDS",
                    help="how long to wait for the stick's last line (default 180)")
