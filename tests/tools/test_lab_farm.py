#!/usr/bin/python3
"""The local LAVA farm (lab/server.py) for real, where it fails: a job that
never ends (a stick with nothing to boot) is given up on, and a run killed
outright in the middle of one; the run after each still passes, having
canceled on the server what the earlier one left. With two workers: one
killed in the middle of a job, the server's web process killed while jobs
run; the run still passes. As root only (exit 77 without); a long test: a
farm started five times, one job given a minute."""

import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import yaml

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, ROOT)
from lab import generate  # noqa: E402
from lab.farm import STATE, lavacli  # noqa: E402
from glyphdump.firmware import build_dir  # noqa: E402

SKIPPED = 77
PAIR = ["--arch", "x64", "--firmware", "edk2"]
READY = re.compile(r"server and \d+ workers ready")


def farm(out, *words, build=None, pairs=PAIR):
    """lab/server.py started on the pair: its process (its lines on pipes)."""
    return subprocess.Popen(["/usr/bin/python3", "-m", "lab.server", "--out", out,
                             "--build", build or build_dir(), *pairs, *words], cwd=ROOT,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finished(process, seconds):
    out, err = process.communicate(timeout=seconds)
    return process.returncode, out, err


class Farm(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="glyphdump-farm.")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        # A stick with nothing on it to boot: the firmware waits at its own
        # prompt, and the job never gets its report.
        self.blank = os.path.join(self.folder, "blank-build")
        stick = generate.stick_path(self.blank, "x64")
        os.makedirs(os.path.dirname(stick))
        with open(stick, "wb") as f:
            f.truncate(os.path.getsize(generate.stick_path(build_dir(), "x64")))

    def out(self, name):
        return os.path.join(self.folder, name)

    def assertPasses(self, name, then_said=None):
        code, out, err = finished(farm(self.out(name)), 240)
        self.assertEqual(code, 0, f"the run after it failed:\n{out}{err}")
        self.assertIn("lab-server: 1 of 1 jobs passed", out)
        if then_said:
            self.assertRegex(err, then_said)
        else:
            self.assertNotIn("an earlier run left unfinished", err, "nothing was left to it")

    def test_a_job_given_up_on_is_canceled_and_the_next_run_passes(self):
        code, out, err = finished(farm(self.out("stuck"), "--timeout", "60",
                                       build=self.blank), 240)
        self.assertEqual(code, 1, out + err)
        self.assertRegex(out, r"x64-edk2 +job +\d+ .*\n    the job is Canceled\n"
                              r"    no result after 60 s; canceled\n")
        self.assertNotIn("the server has not finished it", out)
        self.assertPasses("after-stuck")

    def test_a_job_left_by_a_killed_run_is_canceled_first_saying_so(self):
        killed = farm(self.out("killed"), build=self.blank)
        try:
            while not READY.search(killed.stderr.readline()):
                self.assertIsNone(killed.poll(), "the farm ended before it was ready")
            deadline = time.monotonic() + 60
            while "Running" not in lavacli.unfinished().values():
                self.assertLess(time.monotonic(), deadline, "the job never ran")
                time.sleep(0.5)
        finally:
            killed.send_signal(signal.SIGKILL)  # nothing stopped, nothing canceled
            finished(killed, 10)
        self.assertPasses("after-killed",
                          r"canceling 1 jobs an earlier run left unfinished: \d+ \(Running\)")


class Lines:
    """What a running farm prints, read as it comes."""

    def __init__(self, process):
        self.process = process
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=lines.extend, args=(stream,), daemon=True)
                        for lines, stream in ((self.out, process.stdout),
                                              (self.err, process.stderr))]
        for reader in self.readers:
            reader.start()

    def wait_for(self, pattern, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = [re.search(pattern, line) for line in list(self.err)]
            if any(found):
                return next(match for match in found if match)
            if self.process.poll() is not None:
                break
            time.sleep(0.2)
        raise AssertionError(f"never said {pattern!r}:\n{''.join(self.err)}")

    def end(self, seconds):
        code = self.process.wait(timeout=seconds)
        for reader in self.readers:
            reader.join()
        self.process.stdout.close()
        self.process.stderr.close()
        return code, "".join(self.out), "".join(self.err)


def service_pid(name):
    """The PID the farm's record has for its service name, the latest."""
    with open(os.path.join(STATE, "pids"), encoding="ascii") as f:
        return [int(line.split()[0]) for line in f if line.split()[2] == name][-1]


def running_jobs(pairs=""):
    """The jobs running on a device whose name has pairs: (job id, device)."""
    running = [job_id for job_id, state in lavacli.unfinished().items() if state == "Running"]
    devices = [(job_id, lavacli.show(job_id)["device"]) for job_id in running]
    return [(job_id, device) for job_id, device in devices if pairs in device]


class TwoWorkers(unittest.TestCase):
    def test_a_worker_and_the_web_process_lost_while_jobs_run(self):
        folder = tempfile.TemporaryDirectory(prefix="glyphdump-farm.")
        self.addCleanup(folder.cleanup)
        # Every pair, one job at a time on each worker: jobs are still queued
        # when the worker lost is back.
        process = farm(folder.name, "--workers", "2", "--jobs", "1", pairs=[])
        lines = Lines(process)
        try:
            lines.wait_for(READY, 180)
            # A job of edk2's, the longest, killed in its first seconds.
            deadline = time.monotonic() + 60
            while not (long_ones := running_jobs("edk2")):
                self.assertLess(time.monotonic(), deadline, "no job ran")
                time.sleep(0.3)
            job_id, device = random.choice(long_ones)
            worker = yaml_of("devices", "show", device)["worker"]
            os.kill(service_pid(worker), signal.SIGKILL)
            lines.wait_for(rf"{worker} is back", 180)
            while not running_jobs():
                self.assertLess(time.monotonic(), deadline + 180, "no job ran after")
                time.sleep(0.3)
            os.kill(service_pid("gunicorn"), signal.SIGKILL)
        finally:
            code, out, err = lines.end(400)
            print(out + err)
            with open(os.path.join(folder.name, "services", worker + ".log"),
                      encoding="utf-8") as f:
                print(f.read()[-6000:])
        self.assertEqual(code, 0)
        self.assertRegex(out, r"lab-server: (\d+) of \1 jobs passed")
        self.assertRegex(err, rf"{worker} lost: its lava-worker \(PID \d+\) ended \(killed "
                              rf"by SIGKILL\); its jobs: {job_id}\n")
        again = re.search(rf"job {job_id} \(\S+\) ended Incomplete, {worker} lost: .*: "
                          r"submitted again as (\d+), for (\S+)\n", err)
        self.assertTrue(again, err)
        line = re.search(rf"^\S+ +job +{again.group(1)} on (\S+) .*\n"
                         rf"    in place of job {job_id}, whose worker was lost\n", out, re.M)
        self.assertTrue(line, out)
        self.assertNotEqual(line.group(1), worker, "run again on the worker lost")
        self.assertRegex(err, r"gunicorn \(PID \d+\) ended \(killed by SIGKILL\): started "
                              r"again")
        self.assertIn("nothing left running or queued on the server", err)
        # Back, the worker took jobs again: its log, after its second start.
        with open(os.path.join(folder.name, "services", worker + ".log"),
                  encoding="utf-8") as f:
            after = f.read().split("LAVA worker has started")
        self.assertEqual(len(after), 3, "the worker started twice")
        self.assertIn("Starting job", after[2], "no job for the worker once back")
        workers = set(re.findall(r"^\S+ +job +\d+ on (\S+) ", out, re.M))
        self.assertEqual(workers, {"glyphdump-lab-worker-1", "glyphdump-lab-worker-2"})


def yaml_of(*words):
    return yaml.safe_load(lavacli.lavacli(*words, "--yaml").stdout)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("the farm runs as root only: skipped")
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
