"""The farm's LAVA server (its web and API part under gunicorn, the
scheduler, the publisher) and its worker, every one on 127.0.0.1 alone, set
up through the server's Django shell with the run's tokens."""

import json
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import threading
import time
import urllib.request

import yaml

from lab import ROOT
from lab.farm import STATE, log, lavacli, processes
from lab.farm.postgres import Postgres, lock_down_devel_role

INSTALL = os.path.join(ROOT, "scripts", "install-deps.sh")
WORKER = "glyphdump-lab-worker"    # the workers are WORKER-1, WORKER-2, ...
LAVA_USER = "lavaserver"          # what the server's packages run it as
# What the run started, for a later run to stop should this one be killed.
PIDS = os.path.join(STATE, "pids")


def free_port():
    """A port on the loopback that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def install(groups):
    subprocess.run([INSTALL, *groups], check=True)


def manage(*words, stdin=None, env=None):
    return subprocess.run(["lava-server", "manage", *words], input=stdin, env=env,
                          capture_output=True, text=True, check=True).stdout


# Run in the server's Django shell, with the settings as JSON on its first
# line: the superuser (no password that works) and its one token, the run's
# workers and their tokens (every other of ours, an earlier run's, without
# one that works, in maintenance), the devices, their workers and their
# dictionaries.
SETUP = """
import json, os, secrets, shutil, sys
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
for name in cfg["workers"]:
    Worker.objects.get_or_create(hostname=name)
workers = {}
for worker in Worker.objects.filter(hostname__startswith=cfg["prefix"]):
    worker.token = cfg["workers"].get(worker.hostname) or secrets.token_hex(16)
    worker.job_limit = cfg["job_limit"]
    worker.health = (Worker.HEALTH_ACTIVE if worker.hostname in cfg["workers"]
                     else Worker.HEALTH_MAINTENANCE)
    worker.save()
    workers[worker.hostname] = worker
device_type, _ = DeviceType.objects.get_or_create(name="qemu")
folder = settings.DEVICES_PATH
for name, tag, dictionary, worker in cfg["devices"]:
    device, _ = Device.objects.get_or_create(hostname=name, defaults={
        "device_type": device_type, "worker_host": workers[worker]})
    device.device_type, device.worker_host = device_type, workers[worker]
    device.health = Device.HEALTH_GOOD
    device.save()
    # Its pair's tag, and its worker's, which a job run again names to keep
    # off the worker it was lost with.
    device.tags.set([Tag.objects.get_or_create(name=name)[0] for name in (tag, worker)])
    path = os.path.join(folder, name + ".jinja2")
    with open(path, "w") as f:
        f.write(dictionary)
    shutil.chown(path, cfg["owner"], cfg["owner"])  # as the server's API writes it
"""

# Ends jobs Incomplete with the reason, as the server does for a job whose
# worker reported an infrastructure error.
FAIL = """
import json, sys
from django.db import transaction
from lava_scheduler_app.models import TestJob
cfg = json.loads(sys.stdin.readline())
for job_id in cfg["jobs"]:
    with transaction.atomic():
        job = TestJob.objects.select_for_update().get(pk=job_id)
        if job.state != TestJob.STATE_FINISHED:
            job.failure_comment = cfg["reason"]
            job.go_state_finished(TestJob.HEALTH_INCOMPLETE, infrastructure_error=True)
            job.save()
"""

# A worker in or out of the scheduler's choice of devices.
HEALTH = """
import json, sys
from lava_scheduler_app.models import Worker
cfg = json.loads(sys.stdin.readline())
worker = Worker.objects.get(hostname=cfg["worker"])
worker.health = Worker.HEALTH_ACTIVE if cfg["active"] else Worker.HEALTH_MAINTENANCE
worker.save()
"""


class Farm:
    """The server, its worker and its database, for one run; stop() ends every
    one of them and withdraws the run's tokens."""

    def __init__(self, out, job_limit, workers=1):
        self.out = out
        self.logs = os.path.join(out, "services")
        self.job_limit = job_limit
        self.workers = [f"{WORKER}-{number}" for number in range(1, workers + 1)]
        self.services = processes.Services(self.logs, PIDS)
        self.postgres = Postgres()
        self.ports = {}
        self.env = None
        self.peak = 0
        self.sampling = threading.Event()

    def prepare(self):
        os.makedirs(STATE, mode=0o711, exist_ok=True)
        os.chmod(STATE, 0o711)  # the server's user passes through to its events folder
        processes.Services.stop_left_over(PIDS)
        shutil.rmtree(self.logs, ignore_errors=True)
        os.makedirs(self.logs)

    def install_and_start_database(self):
        was_installed = shutil.which("pg_lsclusters") is not None
        install(["lab-db"])
        self.postgres.start(was_installed)
        # lava-server's own set-up needs the database running.
        install(["lab-server"])
        lock_down_devel_role()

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
        # The services write their own logs as the server's user, who may not
        # reach the build folder (a clone under /root, say): they write in a
        # folder of that user's within the run's state, copied out at the end.
        service_logs = os.path.join(STATE, "logs")
        os.makedirs(service_logs, mode=0o700, exist_ok=True)
        os.chown(service_logs, account.pw_uid, account.pw_gid)
        log_file = lambda name: os.path.join(service_logs, name + ".log")  # noqa: E731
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
        token = secrets.token_hex(32)
        worker_tokens = {name: secrets.token_hex(16) for name in self.workers}
        for name, worker_token in worker_tokens.items():
            self.write_private(self.token_file(name), worker_token)
        os.makedirs(lavacli.CONFIG, mode=0o700, exist_ok=True)
        self.write_private(os.path.join(lavacli.CONFIG, "lavacli.yaml"), yaml.safe_dump({
            lavacli.USER: {"uri": f"http://127.0.0.1:{self.ports['http']}/RPC2",
                           "username": lavacli.USER, "token": token}}))
        self.set_tokens(token, worker_tokens, devices)

    @staticmethod
    def token_file(worker):
        return os.path.join(STATE, worker + ".token")

    def set_tokens(self, token, worker_tokens, devices=()):
        cfg = {"user": lavacli.USER, "token": token, "prefix": WORKER,
               "workers": worker_tokens, "job_limit": self.job_limit,
               "devices": list(devices), "owner": LAVA_USER}
        manage("shell", "--command", SETUP, stdin=json.dumps(cfg) + "\n", env=self.env)

    @staticmethod
    def write_private(path, text):
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w", encoding="utf-8") as f:
            f.write(text)

    def start_workers(self, device_names):
        for name in self.workers:
            self.start_worker(name)
        self.wait_for(lambda: lavacli.idle(device_names), "the devices")

    @staticmethod
    def worker_folder(name):
        return os.path.join(STATE, name)

    def start_worker(self, name):
        folder = self.worker_folder(name)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        return self.services.start(name, [
            "lava-worker", "--name", name, "--url", f"http://127.0.0.1:{self.ports['http']}/",
            "--ws-url", f"http://127.0.0.1:{self.ports['publisher']}/ws/",
            "--token-file", self.token_file(name), "--worker-dir", folder,
            "--ping-interval", "2", "--level", "INFO",
            "--log-file", os.path.join(self.logs, name + ".log")], self.env)

    def fail(self, job_ids, reason):
        """Ends the jobs Incomplete, with the reason, on the server itself: for
        jobs no worker can finish any more (its worker lost, or not this
        run's); their devices are free again."""
        if job_ids:
            log(f"ending {', '.join(job_ids)} Incomplete: {reason}")
            manage("shell", "--command", FAIL, stdin=json.dumps(
                {"jobs": [int(job_id) for job_id in job_ids], "reason": reason}) + "\n",
                env=self.env)

    def set_worker_health(self, name, active):
        manage("shell", "--command", HEALTH, env=self.env,
               stdin=json.dumps({"worker": name, "active": active}) + "\n")

    def sample_memory(self):
        """The most memory the run's processes held at once (their
        proportional set sizes, which count each shared page once): the
        services, what they started, and PostgreSQL."""
        while not self.sampling.wait(0.5):
            postgres = self.postgres.pid()
            total = processes.memory(self.services.pids() + ([postgres] if postgres else []))
            self.peak = max(self.peak, total)

    def stop(self):
        self.services.stop()
        # What a service that ended left and came to this process (see
        # supervisor.adopt_orphans), should the supervisor not have seen it.
        for pid in processes.descendants(os.getpid()):
            processes.stop_tree(pid, processes.start_time(pid), 5.0)
        if shutil.which("lava-server") and self.postgres.pid() and self.env:
            try:  # the run's tokens are worth nothing from now on
                self.set_tokens("", {})
            except subprocess.CalledProcessError as error:
                log(f"the tokens could not be withdrawn: {error.stderr.strip()[-300:]}")
        self.postgres.stop()
        service_logs = os.path.join(STATE, "logs")
        if os.path.isdir(service_logs):
            for name in os.listdir(service_logs):
                shutil.copyfile(os.path.join(service_logs, name), os.path.join(self.logs, name))
        shutil.rmtree(STATE, ignore_errors=True)
