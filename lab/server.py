#!/usr/bin/python3
"""make lab SERVER=1: the lab's QEMU jobs as a farm runs them, on this one
machine: a LAVA server (its web and API part under gunicorn, the scheduler,
the publisher) and a worker, with PostgreSQL, every one on 127.0.0.1 alone;
two devices for each pair, every job submitted with lavacli, its results and
its console read back through the server's API, each console checked with
glyphdump-check (--expect FILE). One line per job: pair, job id, cases passed
and failed, the checker's verdict, seconds from submission to result. Exit 1
when any case is not a pass or any check fails, 4 for a bad request (without
root too: the server's state is the machine's).

usage: lab/server.py [--build DIR] [--out DIR] [--expect FILE] [--arch A]...
                     [--firmware F]... [--jobs N] [--timeout S]

Nothing is kept that a farm would not accept: the superuser's API token and
the worker's token are made for the run, readable by root alone, and made
worthless at its end; every service it starts is stopped by its PID whatever
happens (Ctrl-C too), PostgreSQL too when the run started it; a run that was
killed outright leaves its PIDs behind, and the next run stops those first."""

import argparse
from concurrent.futures import ThreadPoolExecutor
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from lab import boards, cases, generate  # noqa: E402
from lab.lava import jobs as lava_jobs, log as lava_log  # noqa: E402

ROOT = boards.ROOT
INSTALL = os.path.join(ROOT, "scripts", "install-deps.sh")
USAGE = 4
# Root's own, for the run: the tokens (0600), the worker's folder, the PIDs.
STATE = "/run/glyphdump-lab"
USER = "glyphdump-lab"            # the superuser that submits the jobs
WORKER = "glyphdump-lab-worker"
DEVICES_PER_PAIR = 2
LAVA_USER = "lavaserver"          # what the server's packages run it as


def log(message):
    print(f"lab-server: {message}", file=sys.stderr, flush=True)


def free_port():
    """A port on the loopback that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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


class Services:
    """The processes the run starts, each recorded (PID and start) in
    STATE/pids as it starts, so that a later run can stop what a killed one
    left; stopped, with everything below them, by PID."""

    def __init__(self, logs):
        self.logs = logs
        self.started = []   # (name, Popen, start)
        self.record = os.path.join(STATE, "pids")

    def start(self, name, command, env=None):
        out = open(os.path.join(self.logs, name + ".out"), "wb")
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

    def pids(self):
        return [process.pid for _, process, _ in self.started if process.poll() is None]

    def stop(self):
        """Every service, the last started first, and what each started."""
        for name, process, started in reversed(self.started):
            below = [(pid, start_time(pid)) for pid in descendants(process.pid)]
            kill(process.pid, started, 10.0)
            process.poll()
            for pid, child_started in below:
                kill(pid, child_started, 2.0)
        self.started.clear()

    @staticmethod
    def stop_left_over():
        """What a run that could not clean up left running."""
        record = os.path.join(STATE, "pids")
        if not os.path.exists(record):
            return
        with open(record, encoding="ascii") as f:
            entries = [line.split(None, 2) for line in f if line.strip()]
        for pid, started, name in reversed(entries):
            pid, started = int(pid), int(started) if started != "None" else None
            if started is not None and start_time(pid) == started:
                log(f"stopping {name.strip()} (PID {pid}), left by an earlier run")
                below = [(child, start_time(child)) for child in descendants(pid)]
                kill(pid, started, 10.0)
                for child, child_started in below:
                    kill(child, child_started, 2.0)
        os.unlink(record)


class Postgres:
    """Debian's PostgreSQL cluster, started with pg_ctlcluster where it is
    down (on 127.0.0.1 alone), and stopped again by its PID when this run (or
    a killed one, as STATE/postgres says) started it."""

    def __init__(self):
        self.version = self.name = self.data = None
        self.ours = False
        self.marker = os.path.join(STATE, "postgres")

    def find(self):
        done = subprocess.run(["pg_lsclusters", "--no-header"], capture_output=True, text=True)
        clusters = [line.split() for line in done.stdout.splitlines() if line.strip()]
        if not clusters:
            raise RuntimeError("PostgreSQL has no cluster (pg_createcluster makes one)")
        self.version, self.name, _, status, _, self.data = clusters[0][:6]
        return status.startswith("online")

    def pid(self):
        if self.data is None:
            return None
        try:
            with open(os.path.join(self.data, "postmaster.pid"), encoding="ascii") as f:
                return int(f.readline())
        except (OSError, ValueError):
            return None

    def start(self, was_installed):
        online = self.find()
        self.ours = os.path.exists(self.marker)
        if online and (self.ours or not was_installed):
            # Started by its own installation (its init script), or by an
            # earlier run: restarted here, on the loopback alone.
            self.ours = True
            self.stop()
            online = False
        if online:
            log(f"PostgreSQL {self.version}/{self.name} was running: it is left as it is")
            return
        open(self.marker, "w").close()
        self.ours = True
        subprocess.run(["pg_ctlcluster", "-o", "-c listen_addresses=127.0.0.1",
                        self.version, self.name, "start"], check=True)

    def stop(self):
        if not self.ours:
            return
        pid = self.pid()
        if pid:
            started = start_time(pid)
            # SIGINT is PostgreSQL's fast shutdown: sessions ended, data kept.
            try:
                os.kill(pid, signal.SIGINT)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + 30
            while start_time(pid) == started and time.monotonic() < deadline:
                time.sleep(0.1)
            if start_time(pid) == started:
                os.kill(pid, signal.SIGQUIT)  # its immediate shutdown
        if os.path.exists(self.marker):
            os.unlink(self.marker)


def install(groups):
    subprocess.run([INSTALL, *groups], check=True)


def manage(*words, stdin=None, env=None):
    return subprocess.run(["lava-server", "manage", *words], input=stdin, env=env,
                          capture_output=True, text=True, check=True).stdout


# Run in the server's Django shell, with the settings as JSON on its first
# line: the superuser (no password that works) and its one token, the worker
# and its token, the devices and their dictionaries.
SETUP = """
import json, os, shutil, sys
from django.contrib.auth.models import User
from linaro_django_xmlrpc.models import AuthToken
from lava_scheduler_app.models import Device, DeviceType, Tag, Worker
from django.conf import settings
cfg = json.loads(sys.stdin.readline())
user, _ = User.objects.get_or_create(username=cfg["user"])
user.is_superuser = user.is_staff = True
user.set_unusable_password()
user.save()
AuthToken.objects.filter(user=user).delete()
if cfg["token"]:
    AuthToken.objects.create(user=user, secret=cfg["token"], description="make lab SERVER=1")
worker, _ = Worker.objects.get_or_create(hostname=cfg["worker"])
worker.token = cfg["worker_token"]
worker.job_limit = cfg["job_limit"]
worker.health = Worker.HEALTH_ACTIVE if cfg["token"] else Worker.HEALTH_MAINTENANCE
worker.save()
device_type, _ = DeviceType.objects.get_or_create(name="qemu")
folder = settings.DEVICES_PATH
for name, tag, dictionary in cfg["devices"]:
    device, _ = Device.objects.get_or_create(hostname=name, defaults={
        "device_type": device_type, "worker_host": worker})
    device.device_type, device.worker_host = device_type, worker
    device.health = Device.HEALTH_GOOD
    device.save()
    device.tags.set([Tag.objects.get_or_create(name=tag)[0]])
    path = os.path.join(folder, name + ".jinja2")
    with open(path, "w") as f:
        f.write(dictionary)
    shutil.chown(path, cfg["owner"], cfg["owner"])  # as the server's API writes it
"""


class Farm:
    def __init__(self, out, job_limit):
        self.out = out
        self.logs = os.path.join(out, "services")
        self.job_limit = job_limit
        self.services = Services(self.logs)
        self.postgres = Postgres()
        self.ports = {}
        self.env = None
        self.peak = 0
        self.sampling = threading.Event()

    def prepare(self):
        os.makedirs(STATE, mode=0o711, exist_ok=True)
        os.chmod(STATE, 0o711)  # the server's user passes through to its events folder
        Services.stop_left_over()
        shutil.rmtree(self.logs, ignore_errors=True)
        os.makedirs(self.logs)

    def install_and_start_database(self):
        was_installed = shutil.which("pg_lsclusters") is not None
        install(["lab-db"])
        self.postgres.start(was_installed)
        # lava-server's own set-up needs the database running.
        install(["lab-server"])
        # The server's package makes a development role whose password is
        # "devel": no login for it here.
        subprocess.run(["runuser", "-u", "postgres", "--", "psql", "-qAtX", "-c",
                        "DO $$ BEGIN IF EXISTS (SELECT FROM pg_roles WHERE rolname = 'devel') "
                        "THEN ALTER ROLE devel NOLOGIN PASSWORD NULL; END IF; END $$;"],
                       check=True, capture_output=True)

    def start_server(self):
        self.ports = {name: free_port() for name in ("http", "publisher", "events")}
        events = os.path.join(STATE, "events")
        os.makedirs(events, mode=0o700, exist_ok=True)
        account = pwd.getpwnam(LAVA_USER)
        os.chown(events, account.pw_uid, account.pw_gid)
        self.env = dict(os.environ,
                        # The publisher's event socket on the loopback (its
                        # default is every interface), the server's own event
                        # socket in a folder of its own, events on, and no worker
                        # taken in without its token.
                        LAVA_SETTINGS_EVENT_SOCKET=f"tcp://127.0.0.1:{self.ports['events']}",
                        LAVA_SETTINGS_INTERNAL_EVENT_SOCKET=f"ipc://{events}/internal",
                        LAVA_YAML_SETTINGS_EVENT_NOTIFICATION="true",
                        LAVA_YAML_SETTINGS_WORKER_AUTO_REGISTER="false")
        log_file = lambda name: os.path.join(self.logs, name + ".log")  # noqa: E731
        self.services.start("gunicorn", [
            "gunicorn3", "lava_server.wsgi", "--bind", f"127.0.0.1:{self.ports['http']}",
            "-u", LAVA_USER, "-g", LAVA_USER, "--worker-class", "eventlet", "--workers", "2",
            "--log-level", "info", "--log-file", log_file("gunicorn")], self.env)
        self.services.start("publisher", [
            "lava-server", "manage", "lava-publisher", "--host", "127.0.0.1",
            "--port", str(self.ports["publisher"]), "-u", LAVA_USER, "-g", LAVA_USER,
            "--level", "INFO", "--log-file", log_file("publisher")], self.env)
        self.services.start("scheduler", [
            "lava-server", "manage", "lava-scheduler", "--level", "INFO",
            "--event-url", f"tcp://127.0.0.1:{self.ports['events']}",
            "--log-file", log_file("scheduler")], self.env)
        self.wait_for(lambda: self.http("/api/v0.2/system/version/"), "the server's API")

    def http(self, path):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.ports['http']}{path}",
                                        timeout=5) as answer:
                return answer.status == 200
        except OSError:
            return False

    def wait_for(self, ready, what, seconds=120):
        deadline = time.monotonic() + seconds
        while not ready():
            self.services.check()
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} not ready after {seconds} s (logs in {self.logs})")
            time.sleep(0.3)

    def configure(self, devices):
        """The superuser, the worker and the devices, with the run's tokens;
        lavacli's identity for the superuser, in root's folder for the run."""
        token, worker_token = secrets.token_hex(32), secrets.token_hex(16)
        self.write_private("worker-token", worker_token)
        config = os.path.join(STATE, "lavacli")
        os.makedirs(config, mode=0o700, exist_ok=True)
        self.write_private(os.path.join("lavacli", "lavacli.yaml"), yaml.safe_dump({
            USER: {"uri": f"http://127.0.0.1:{self.ports['http']}/RPC2", "username": USER,
                   "token": token}}))
        self.set_tokens(token, worker_token, devices)

    def set_tokens(self, token, worker_token, devices=()):
        cfg = {"user": USER, "token": token, "worker": WORKER, "worker_token": worker_token,
               "job_limit": self.job_limit, "devices": list(devices), "owner": LAVA_USER}
        manage("shell", "--command", SETUP, stdin=json.dumps(cfg) + "\n", env=self.env)

    @staticmethod
    def write_private(name, text):
        path = os.path.join(STATE, name)
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w", encoding="utf-8") as f:
            f.write(text)

    def start_worker(self, device_names):
        worker = os.path.join(STATE, "worker")
        os.makedirs(worker, mode=0o700, exist_ok=True)
        self.services.start("worker", [
            "lava-worker", "--name", WORKER, "--url", f"http://127.0.0.1:{self.ports['http']}/",
            "--ws-url", f"http://127.0.0.1:{self.ports['publisher']}/ws/",
            "--token-file", os.path.join(STATE, "worker-token"), "--worker-dir", worker,
            "--ping-interval", "2", "--level", "INFO",
            "--log-file", os.path.join(self.logs, "worker.log")], self.env)
        self.wait_for(lambda: self.idle(device_names), "the devices")

    def idle(self, names):
        done = self.lavacli("devices", "list", "--yaml", check=False)
        if done.returncode != 0:
            return False
        states = {d["hostname"]: d["state"] for d in yaml.safe_load(done.stdout) or []}
        return all(states.get(name) == "Idle" for name in names)

    def lavacli(self, *words, check=True):
        return subprocess.run(["lavacli", "-i", USER, *words], capture_output=True, text=True,
                              check=check, env=dict(os.environ,
                                                    XDG_CONFIG_HOME=os.path.join(STATE, "lavacli")))

    def sample_memory(self):
        """The most memory the run's processes held at once (their
        proportional set sizes, which count each shared page once): the
        services, what they started, and PostgreSQL."""
        while not self.sampling.wait(0.5):
            pids = set(self.services.pids())
            for pid in list(pids):
                pids.update(descendants(pid))
            postgres = self.postgres.pid()
            if postgres:
                pids.add(postgres)
                pids.update(descendants(postgres))
            total = 0
            for pid in pids:
                try:
                    with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as f:
                        total += next(int(line.split()[1]) * 1024 for line in f
                                      if line.startswith("Pss:"))
                except (OSError, ValueError, StopIteration):
                    pass
            self.peak = max(self.peak, total)

    def stop(self):
        self.services.stop()
        if shutil.which("lava-server") and self.postgres.pid() and self.env:
            try:  # the run's tokens are worth nothing from now on
                self.set_tokens("", secrets.token_hex(16))
            except subprocess.CalledProcessError as error:
                log(f"the tokens could not be withdrawn: {error.stderr.strip()[-300:]}")
        self.postgres.stop()
        shutil.rmtree(STATE, ignore_errors=True)


def run_job(farm, pair, job_file, expect, timeout):
    submitted = time.monotonic()
    done = farm.lavacli("jobs", "submit", job_file)
    job_id = done.stdout.split()[0]
    waited = farm.lavacli("jobs", "wait", job_id, "--polling", "1", "--timeout", str(int(timeout)),
                          check=False)
    seconds = time.monotonic() - submitted
    shown = yaml.safe_load(farm.lavacli("jobs", "show", job_id, "--yaml").stdout)
    results = yaml.safe_load(farm.lavacli("results", job_id, "--yaml").stdout) or []
    console = lava_log.read(farm.lavacli("jobs", "logs", job_id, "--raw", "--no-follow").stdout)
    found = [cases.Case(suite=r["suite"], name=r["name"], result=r["result"],
                        measurement=r.get("measurement")) for r in results
             if r.get("suite") != "lava"]
    verdict = cases.judge(found, console.console, expect)
    if waited.returncode != 0:
        verdict.problems.insert(0, f"no result after {timeout:g} s")
    if shown.get("health") != "Complete":
        verdict.problems.insert(0, f"the job is {shown.get('health')}")
    return pair, job_id, verdict, seconds


def main(argv):
    parser = argparse.ArgumentParser(prog="lab/server.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.environ.get("GLYPHDUMP_BUILD", "build"))
    parser.add_argument("--out", help="the generated files and the logs (default: BUILD/lab)")
    parser.add_argument("--expect", metavar="FILE", help="compare every report with FILE")
    parser.add_argument("--arch", action="append", default=[])
    parser.add_argument("--firmware", action="append", default=[])
    parser.add_argument("--jobs", type=int, default=max(1, len(os.sched_getaffinity(0)) // 2),
                        help="jobs the worker runs at once (default: half the processors)")
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds for each job")
    options = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("lab-server: the LAVA server, its database and its worker are the machine's "
              "own: run make lab SERVER=1 as root", file=sys.stderr)
        return USAGE
    if options.expect and not os.path.isfile(options.expect):
        print(f"lab-server: expected file not found: {options.expect}", file=sys.stderr)
        return USAGE
    out = os.path.abspath(options.out or os.path.join(options.build, "lab"))
    chosen = []
    for kind, name, files in generate.generate(out, options.build):
        arch, family = name.split("-", 1) if kind == "lava-server" else (None, None)
        if kind == "lava-server" and (not options.arch or arch in options.arch) and \
                (not options.firmware or family in options.firmware):
            chosen.append((boards.qemu_board(arch, family), files))
    missing = sorted({path for path in (generate.stick_path(options.build, board.arch)
                                        for board, _ in chosen) if not os.path.isfile(path)})
    if not chosen or missing:
        print("lab-server: " + ("no stick at " + ", ".join(missing) + " (make usb ARCH=...)"
                                if missing else "no pair chosen"), file=sys.stderr)
        return USAGE
    farm = Farm(out, options.jobs)
    # Ctrl-C, SIGTERM and SIGHUP alike (SIGINT even where the shell that
    # started the run left it ignored) end the run and stop what it started.
    previous = {number: signal.signal(number, _interrupted)
                for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    began = time.monotonic()
    sampler = threading.Thread(target=farm.sample_memory, daemon=True)
    outcome, pool = [], None
    try:
        farm.prepare()
        farm.install_and_start_database()
        sampler.start()
        farm.start_server()
        devices = [(f"{lava_jobs.server_tag(board)}-{index:02d}", lava_jobs.server_tag(board),
                    open(files["device"], encoding="utf-8").read())
                   for board, files in chosen for index in range(1, DEVICES_PER_PAIR + 1)]
        farm.configure(devices)
        farm.start_worker([name for name, _, _ in devices])
        log(f"server and worker ready in {time.monotonic() - began:.1f} s: "
            f"{len(devices)} devices, at most {options.jobs} jobs at once")
        pool = ThreadPoolExecutor(max_workers=len(chosen))
        futures = [pool.submit(run_job, farm, board.name, files["job"], options.expect,
                               options.timeout) for board, files in chosen]
        for future in futures:
            pair, job_id, verdict, seconds = future.result()
            outcome.append((f"{pair} (job {job_id})", verdict))
            print(f"{pair:<16} job {job_id:>5} {verdict.passed:>3} passed "
                  f"{verdict.failed:>2} failed   {verdict.check or '-'}   {seconds:.1f} s",
                  flush=True)
            for problem in verdict.problems:
                print(f"    {problem}", flush=True)
    except KeyboardInterrupt:
        log("interrupted; stopping every service it started")
        return 130
    except RuntimeError as error:
        log(str(error))
        return 1
    except subprocess.CalledProcessError as error:
        log(f"{' '.join(error.cmd[:3])} ... exit {error.returncode}" +
            (f": {error.stderr.strip()[-500:]}" if error.stderr else ""))
        return 1
    finally:
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)  # the stop is not to be cut short
        farm.sampling.set()
        if pool:  # the waits end with the server; nothing is to wait for them
            pool.shutdown(wait=False, cancel_futures=True)
        farm.stop()
        for number, handler in previous.items():
            signal.signal(number, handler)
        log(f"all stopped; {time.monotonic() - began:.1f} s in all, memory at peak "
            f"{farm.peak / 2**20:.0f} MiB (logs in {farm.logs})")
    failed = [name for name, verdict in outcome if not verdict.ok]
    print(f"lab-server: {len(outcome) - len(failed)} of {len(outcome)} jobs passed" +
          (f"; failed: {', '.join(failed)}" if failed else ""))
    return 1 if failed else 0


def _interrupted(*_):
    raise KeyboardInterrupt


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
