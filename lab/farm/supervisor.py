"""The farm's services watched while its jobs run, as a farm's admin would. A
worker that ends (killed, or its machine lost) has what it left stopped and
its jobs ended Incomplete on the server with the reason; it is started
again, and takes no new job until it is back. Any
other service that ends (the server's web process, say) is started again as
it was, on its port: the workers reconnect by themselves."""

import ctypes
import signal
import threading
import time

from lab.farm import lavacli, log, processes

PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans():
    """What a service leaves when it ends (a worker's lava-run and its QEMU, in
    sessions of their own) comes to this process rather than to init: the
    farm's stop finds it below this one."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def how_it_ended(process):
    code = process.returncode
    return f"killed by {signal.Signals(-code).name}" if code < 0 else f"exit {code}"


def stop_left_behind(name, below):
    """Stops what a service that ended left (below: what was below it when
    last seen, (PID, start) each), by PID: a worker's lava-run and QEMU, a web
    server's own workers, which would hold its port."""
    for pid, started in below:
        if processes.start_time(pid) == started:
            log(f"stopping what {name} left: PID {pid}")
            processes.stop_tree(pid, started, 5.0)


class Supervisor:
    """Watches farm's services from start() to stop(); lost holds the jobs a
    lost worker had ({job id: (the worker, the reason)})."""

    def __init__(self, farm, devices):
        self.farm = farm
        self.devices = devices              # the worker of each device: {name: worker}
        self.lost = {}
        self.below = {}                     # {service: [(PID, start) below it]}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopping.set()
        if self.thread.is_alive():
            self.thread.join()

    def watch(self):
        while not self.stopping.wait(0.5):
            for name, process, _ in self.farm.services.started:
                if process.poll() is None:
                    self.below[name] = [(pid, processes.start_time(pid))
                                        for pid in processes.descendants(process.pid)]
            for name, process in self.farm.services.ended():
                if self.stopping.is_set():
                    return
                if name in self.farm.workers:
                    self.worker_lost(name, process)
                else:
                    self.restart(name, process)

    def restart(self, name, process):
        stop_left_behind(name, self.below.pop(name, []))
        started = self.farm.services.restart(name)
        log(f"{name} (PID {process.pid}) ended ({how_it_ended(process)}): started again "
            f"(PID {started.pid})")

    def worker_lost(self, name, process):
        reason = f"{name} lost: its lava-worker (PID {process.pid}) ended " \
                 f"({how_it_ended(process)})"
        # No new job for its devices while it is away.
        self.farm.set_worker_health(name, active=False)
        stop_left_behind(name, self.below.pop(name, []))
        jobs = sorted(lavacli.unfinished([device for device, worker in self.devices.items()
                                          if worker == name]))
        log(f"{reason}; its jobs: {', '.join(jobs) or 'none'}")
        self.lost.update({job_id: (name, reason) for job_id in jobs})
        self.farm.fail(jobs, reason)
        started = self.farm.services.restart(name)
        deadline = time.monotonic() + 60
        while not lavacli.worker_online(name) and time.monotonic() < deadline:
            time.sleep(0.5)
        self.farm.set_worker_health(name, active=True)
        log(f"{name} is back (PID {started.pid}): its devices take jobs again")
