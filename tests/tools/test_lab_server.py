#!/usr/bin/python3
"""The local LAVA farm's promises that need no server: it refuses to start
without root before it touches anything; what it starts is stopped by PID
with everything below it, even what left its session; and what a killed run
left is stopped by the next, a process that only has a recorded PID again
left alone. make lab's own runs stop what a job started the same way. Each
pair's devices on as many workers as it can have, and a job run again for
another worker ahead of the queue."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, ROOT)
import yaml  # noqa: E402

from lab import generate, run as lab_run, server  # noqa: E402
from lab.lava import jobs as lava_jobs  # noqa: E402
from lab.farm import processes  # noqa: E402


def alive(pid):
    state = processes.start_time(pid) is not None
    if state:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            state = f.read().rsplit(")", 1)[1].split()[0] != "Z"  # a zombie is gone
    return state


def wait_for(path):
    """The PID written to path."""
    deadline = time.monotonic() + 10
    while True:
        with contextlib.suppress(FileNotFoundError, ValueError), \
                open(path, encoding="ascii") as f:
            return int(f.read())
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} never written")
        time.sleep(0.02)


class WithoutRoot(unittest.TestCase):
    def test_it_refuses_before_it_starts_or_installs_anything(self):
        said = io.StringIO()
        with mock.patch("os.geteuid", return_value=1000), \
                mock.patch("subprocess.Popen", side_effect=AssertionError("started")), \
                mock.patch("subprocess.run", side_effect=AssertionError("ran")), \
                contextlib.redirect_stderr(said):
            self.assertEqual(server.main(["--build", "no-such-build"]), server.USAGE)
        self.assertIn("run make lab SERVER=1 as root", said.getvalue())


class Stopping(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.record = os.path.join(self.folder, "pids")

    def test_a_service_and_what_it_started_in_a_session_of_its_own(self):
        # A service whose child leaves its session (as lava-run's QEMU does)
        # and ignores SIGTERM.
        escaped = os.path.join(self.folder, "escaped")
        services = processes.Services(self.folder, self.record)
        service = services.start("service", [
            "sh", "-c", f"setsid sh -c 'trap \"\" TERM; echo $$ > {escaped}; "
                        f"while :; do sleep 1; done' & exec sleep 300"])
        child = wait_for(escaped)
        self.assertTrue(alive(service.pid) and alive(child))
        services.stop()
        service.wait()
        self.assertFalse(alive(service.pid), "the service")
        self.assertFalse(alive(child), "what it started in a session of its own")
        with open(self.record, encoding="ascii") as f:
            self.assertRegex(f.read(), rf"^{service.pid} \d+ service\n$")

    def test_a_lab_job_out_of_time_is_stopped_with_what_left_its_session(self):
        # As lava-run starts QEMU: through pexpect, in a session of its own.
        escaped = os.path.join(self.folder, "escaped")
        children = lab_run.Children()
        code = children.run(["sh", "-c", f"setsid sh -c 'echo $$ > {escaped}; "
                                         f"exec sleep 300' & exec sleep 300"],
                            os.path.join(self.folder, "job.log"), timeout=1.0)
        self.assertIsNone(code, "a job past its time")
        child = wait_for(escaped)
        deadline = time.monotonic() + 5
        while alive(child) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(child), "what the job started in a session of its own")
        self.assertEqual(children.running, set())

    def test_what_a_killed_run_left_and_only_that(self):
        left = subprocess.Popen(["sleep", "300"], start_new_session=True)
        # The same PID, but a process that started at another time: not ours.
        other = subprocess.Popen(["sleep", "300"], start_new_session=True)
        self.addCleanup(other.kill)
        with open(self.record, "w", encoding="ascii") as f:
            f.write(f"{left.pid} {processes.start_time(left.pid)} scheduler\n"
                    f"{other.pid} {processes.start_time(other.pid) - 1} worker\n")
        with contextlib.redirect_stderr(io.StringIO()) as said:
            processes.Services.stop_left_over(self.record)
        left.wait(timeout=10)
        self.assertIn(f"stopping scheduler (PID {left.pid}), left by an earlier run",
                      said.getvalue())
        self.assertTrue(alive(other.pid), "a process that only has a recorded PID again")
        self.assertFalse(os.path.exists(self.record))


class Workers(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.chosen = [job for job in generate.generate(self.folder, self.folder)
                       if job.kind == generate.LAVA_SERVER]

    def test_each_pair_on_as_many_workers_as_it_has_devices(self):
        for count in (1, 2, 3):
            workers = [f"worker-{number}" for number in range(1, count + 1)]
            with self.subTest(workers=count):
                devices = server.spread(self.chosen, workers)
                self.assertEqual(len({name for name, _, _, _ in devices}),
                                 len(self.chosen) * server.DEVICES_PER_PAIR)
                for job in self.chosen:
                    owners = [worker for _, tag, _, worker in devices
                              if tag == lava_jobs.server_tag(job.board)]
                    self.assertEqual(len(set(owners)),
                                     min(count, server.DEVICES_PER_PAIR), job.name)
                self.assertEqual({worker for *_, worker in devices}, set(workers))

    def test_a_job_run_again_asks_for_the_other_worker_ahead_of_the_queue(self):
        job_file = self.chosen[0].files["job"]
        with open(job_file, encoding="utf-8") as f:
            before = f.read()
        with open(server.on_another_worker(job_file, "worker-2"), encoding="utf-8") as f:
            again = yaml.safe_load(f)
        with open(job_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), before, "the job itself changed")
        original = yaml.safe_load(before)
        self.assertEqual(again["tags"], original["tags"] + ["worker-2"])
        self.assertEqual(again["priority"], "high")
        self.assertEqual({key: value for key, value in again.items()
                          if key not in ("tags", "priority")},
                         {key: value for key, value in original.items()
                          if key not in ("tags", "priority")})


if __name__ == "__main__":
    unittest.main(verbosity=2)
