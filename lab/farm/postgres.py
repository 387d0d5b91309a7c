"""The farm's database: Debian's PostgreSQL cluster, through pg_ctlcluster
and psql."""

import os
import signal
import subprocess
import time

from lab.farm import STATE, log
from lab.farm.processes import start_time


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


def lock_down_devel_role():
    """The server's package makes a development role whose password is
    "devel": no login for it here."""
    subprocess.run(["runuser", "-u", "postgres", "--", "psql", "-qAtX", "-c",
                    "DO $$ BEGIN IF EXISTS (SELECT FROM pg_roles WHERE rolname = 'devel') "
                    "THEN ALTER ROLE devel NOLOGIN PASSWORD NULL; END IF; END $$;"],
                   check=True, capture_output=True)
