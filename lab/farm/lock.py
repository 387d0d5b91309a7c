"""One run at a time of what a lock file guards (the machine's farm, a work
folder): the run flocks the file and writes in it its PID, its start and its
command line, so that a second run says in one line whom it waits for, and
touches nothing of the first. The kernel lets go of a flock when its holder
ends, killed outright too, so nothing stale is left to clear by hand."""

import contextlib
import fcntl
import os
import sys
import time

from lab import entry


def holder(path):
    """The run holding the lock, as it wrote itself in: 'PID N, started ...
    (command)'; None when the file says nothing (a holder that just ended, or
    one that has not written yet)."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read().strip()
    except OSError:
        return None
    return text or None


class RunLock:
    """The lock of path: held from acquire() to release() (or the process's
    end); a run that finds it held says so through say() and waits."""

    def __init__(self, path):
        self.path = path
        self.descriptor = None

    def acquire(self, say, what):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        descriptor = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                say(f"waiting for {what} of {holder(self.path) or 'another run'} to end")
                fcntl.flock(descriptor, fcntl.LOCK_EX)
        except BaseException:  # Ctrl-C while waiting: nothing was held
            os.close(descriptor)
            raise
        os.ftruncate(descriptor, 0)
        os.pwrite(descriptor, self.describe().encode(), 0)
        self.descriptor = descriptor
        return self

    @staticmethod
    def describe():
        return (f"PID {os.getpid()}, started {time.strftime('%Y-%m-%d %H:%M:%S')} "
                f"({' '.join(sys.argv)})\n")

    def release(self):
        if self.descriptor is not None:
            os.ftruncate(self.descriptor, 0)  # whoever reads it next finds no holder
            os.close(self.descriptor)
            self.descriptor = None


@contextlib.contextmanager
def holding(paths, name):
    """Within it, every lock of paths ({path: what it guards}) is held, each
    waited for in turn (saying so, as name); it gives False, holding none,
    when a signal ended a wait."""
    held = []
    say = lambda message: print(f"{name}: {message}", file=sys.stderr, flush=True)  # noqa: E731
    try:
        try:
            with entry.Interrupts():
                for path, what in paths.items():
                    held.append(RunLock(path).acquire(say, what))
        except KeyboardInterrupt:
            say("interrupted while waiting; nothing was started")
            yield False
            return
        yield True
    finally:
        for run_lock in reversed(held):
            run_lock.release()
