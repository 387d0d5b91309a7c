"""The farm's processes: started in sessions of their own, each recorded (PID
and start) as it starts, and stopped by PID with everything below them; what
a killed run left is found again by its record."""

import os
import signal
import subprocess
import time

from lab.farm import log


def start_time(pid):
    """The process's start (in clock ticks since boot), which tells it from a
    later one with the same PID; None when there is none."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def descendants(pid):
    """Every process below pid, by the parents /proc names."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


def kill(pid, started, grace):
    """Stops one process (the one that started at `started`) by its PID:
    SIGTERM, then SIGKILL after grace seconds."""
    for number, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        if start_time(pid) != started:
            return
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and start_time(pid) == started:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
            time.sleep(0.05)


def stop_tree(pid, started, grace):
    """Stops the process (the one that started at `started`) and everything
    below it, by PID: what it started may have left its session (as QEMU
    does under lava-run, started through pexpect)."""
    below = [(child, start_time(child)) for child in descendants(pid)]
    kill(pid, started, grace)
    for child, child_started in below:
        kill(child, child_started, 2.0)


def memory(roots):
    """The memory the processes roots and everything below them hold now
    (their proportional set sizes, which count each shared page once)."""
    pids = set(roots)
    for pid in list(pids):
        pids.update(descendants(pid))
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as f:
                total += next(int(line.split()[1]) * 1024 for line in f
                              if line.startswith("Pss:"))
        except (OSError, ValueError, StopIteration):
            pass
    return total


class Services:
    """The processes the run starts, each recorded (PID and start) in the
    file record as it starts, so that a later run can stop what a killed one
    left; stopped, with everything below them, by PID."""

    def __init__(self, logs, record):
        self.logs = logs
        self.started = []   # (name, Popen, start)
        self.commands = {}  # name: (command, env), to start it again
        self.record = record

    def start(self, name, command, env=None):
        self.commands[name] = (command, env)
        out = open(os.path.join(self.logs, name + ".out"), "ab")
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        out.close()
        started = start_time(process.pid)
        self.started.append((name, process, started))
        with open(self.record, "a", encoding="ascii") as f:
            f.write(f"{process.pid} {started} {name}\n")
        return process

    def check(self):
        """Raises when a service has ended by itself."""
        for name, process, _ in self.started:
            if process.poll() is not None:
                raise RuntimeError(f"{name} ended (exit {process.returncode}); see "
                                   f"{self.logs}/{name}.out")

    def ended(self):
        """The services that have ended by themselves: (name, Popen)."""
        return [(name, process) for name, process, _ in self.started
                if process.poll() is not None]

    def restart(self, name):
        """Starts the ended service name again, as it was started."""
        self.started = [entry for entry in self.started
                        if entry[0] != name or entry[1].poll() is None]
        return self.start(name, *self.commands[name])

    def pids(self):
        return [process.pid for _, process, _ in self.started if process.poll() is None]

    def stop(self):
        """Every service, the last started first, and what each started."""
        for name, process, started in reversed(self.started):
            stop_tree(process.pid, started, 10.0)
            process.poll()
        self.started.clear()

    @staticmethod
    def stop_left_over(record):
        """What a run that could not clean up left running, as its record
        says."""
        if not os.path.exists(record):
            return
        with open(record, encoding="ascii") as f:
            entries = [line.split(None, 2) for line in f if line.strip()]
        for pid, started, name in reversed(entries):
            pid, started = int(pid), int(started) if started != "None" else None
            if started is not None and start_time(pid) == started:
                log(f"stopping {name.strip()} (PID {pid}), left by an earlier run")
                stop_tree(pid, started, 10.0)
        os.unlink(record)
