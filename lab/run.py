#!/usr/bin/python3
"""make lab: every generated LAVA job with lava-run on QEMU, the labgrid test
on QEMU, and both real-board forms of the LAVA job and the labgrid test on
the stand-in boards; one line per job: what ran, cases passed and failed,
the checker's verdict, seconds. Exit 1 when any case or check failed (each
fault named under its job's line), 4 for a bad request.

usage: lab/run.py [--build DIR] [--out DIR] [--expect FILE] [--arch A]... [--firmware F]...
                  [--only lava|labgrid|board]... [--jobs N]"""

import argparse
from concurrent.futures import ThreadPoolExecutor
import contextlib
from dataclasses import dataclass
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from lab import boards, cases, generate, standin  # noqa: E402
from lab.farm import processes  # noqa: E402
from lab.lava import log as lava_log  # noqa: E402

ROOT = boards.ROOT
LABGRID_TEST = os.path.join(ROOT, "lab", "labgrid", "test_glyphdump.py")
USAGE = 4


@dataclass
class Job:
    kind: str                 # lava, labgrid, lava-board, labgrid-board
    name: str                 # the pair, or the real-board form
    files: dict
    verdict: cases.Verdict = None
    seconds: float = 0.0

    @property
    def title(self):
        return f"{self.kind} {self.name}"


class Children:
    """Every process the run starts, so that each is stopped by its PID
    whatever happens (Ctrl-C too)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.running = set()
        self.stopping = False

    def run(self, command, log, timeout):
        """The command's exit status, or None when it ran out of time; it
        is stopped either way."""
        process = self.start(command, log)
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        finally:
            stop(process)
            with self.lock:
                self.running.discard(process)

    def start(self, command, log):
        with open(log, "wb") as out, self.lock:
            if self.stopping:
                raise KeyboardInterrupt
            process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, start_new_session=True)
            self.running.add(process)
        return process

    def stop_all(self):
        with self.lock:
            self.stopping = True
            running = list(self.running)
        for process in running:
            stop(process)


def stop(process, grace=5.0):
    """Stops process and everything below it, by PID (lava-run's QEMU is in a
    session of its own), then what is left in its session."""
    if process.poll() is None:
        processes.stop_tree(process.pid, processes.start_time(process.pid), grace)
    process.wait()
    try:
        os.killpg(process.pid, signal.SIGKILL)  # what it left behind in its session
    except (ProcessLookupError, PermissionError):
        pass


def run_lava(job, children, results, expect, timeout):
    folder = os.path.join(results, job.kind, job.name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    log = os.path.join(folder, "lava.log")
    command = ["lava-run", "--job-id", f"glyphdump-{os.getpid()}-{job.kind}-{job.name}",
               "--output-dir", os.path.join(folder, "output"),
               "--device", job.files["device"], job.files["job"]]
    code = children.run(command, log, timeout)
    with open(log, encoding="utf-8", errors="replace") as f:
        read = lava_log.read(f.read())
    job.verdict = cases.judge(read.cases, read.console, expect)
    if code is None:
        job.verdict.problems.insert(0, f"lava-run took longer than {timeout:g} s")
    problem = read.problem()
    if problem:
        job.verdict.problems.insert(0, problem + ("" if code is None else
                                                  f" (lava-run exit {code})"))


def run_labgrid(job, children, results, expect, timeout):
    folder = os.path.join(results, job.kind, job.name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    found = os.path.join(folder, "results.json")
    log = os.path.join(folder, "pytest.log")
    command = [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rfE",
               f"--rootdir={folder}", LABGRID_TEST, "--lg-env", job.files["env"],
               "--glyphdump-results", found, "--lg-log", folder]
    if expect:
        command += ["--expect", os.path.abspath(expect)]
    code = children.run(command, log, timeout)
    if os.path.exists(found):
        with open(found, encoding="utf-8") as f:
            data = json.load(f)
        job.verdict = cases.judge([cases.Case(**case) for case in data["cases"]],
                                  data["console"], expect)
    else:
        job.verdict = cases.Verdict([], ["the labgrid test did not get the console"])
    if code != 0:
        with open(log, encoding="utf-8", errors="replace") as f:
            failed = [line for line in f.read().splitlines()
                      if line.startswith(("FAILED", "ERROR", "E  "))]
        job.verdict.problems.append(f"pytest exit {code}" +
                                    (": " + failed[0].strip() if failed else ""))


def line(job):
    verdict = job.verdict
    return (f"{job.title:<32} {verdict.passed:>3} passed {verdict.failed:>2} failed   "
            f"{verdict.check or '-'}   {job.seconds:.1f} s")


def start_board(form, folder, children, results):
    """A stand-in board served in folder: its process, once its port is up."""
    arch, family = standin.BOARDS[form]
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(results, exist_ok=True)
    process = children.start([sys.executable, standin.SCRIPT, "serve", folder, "--arch", arch,
                              "--firmware", family], os.path.join(results, f"board-{form}.log"))
    deadline = time.monotonic() + 30
    while not os.path.exists(os.path.join(folder, "control")):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"the stand-in board {form} did not start "
                               f"(see {results}/board-{form}.log)")
        time.sleep(0.05)
    return process


def selected(jobs, options):
    """The jobs the command line asks for."""
    chosen = []
    for job in jobs:
        if job.kind == "lava-server":  # for a server: lab/server.py
            continue
        if options.job and f"{job.kind}:{job.name}" not in options.job:
            continue
        kind = "board" if job.kind.endswith("board") else job.kind
        if options.only and kind not in options.only:
            continue
        arch, family = standin.BOARDS[job.name] if kind == "board" else job.name.split("-", 1)
        if (options.arch and arch not in options.arch) or \
                (options.firmware and family not in options.firmware):
            continue
        chosen.append(job)
    return chosen


def main(argv):
    parser = argparse.ArgumentParser(prog="lab/run.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.environ.get("GLYPHDUMP_BUILD", "build"))
    parser.add_argument("--out", help="the generated files and each job's log (default: BUILD/lab)")
    parser.add_argument("--expect", metavar="FILE", help="compare every report with FILE")
    parser.add_argument("--arch", action="append", default=[])
    parser.add_argument("--firmware", action="append", default=[])
    parser.add_argument("--only", action="append", choices=("lava", "labgrid", "board"),
                        default=[])
    parser.add_argument("--job", action="append", default=[], metavar="KIND:NAME",
                        help="run this job alone (lava:x64-edk2, labgrid-board:flasher, ...)")
    parser.add_argument("--jobs", type=int, default=max(1, len(os.sched_getaffinity(0)) // 2),
                        help="jobs side by side (default: half the processors)")
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds for each job")
    options = parser.parse_args(argv)
    if options.expect and not os.path.isfile(options.expect):
        print(f"lab: expected file not found: {options.expect}", file=sys.stderr)
        return USAGE
    if os.geteuid() != 0:
        print("lab: lava-run runs as root only: run make lab as root", file=sys.stderr)
        return USAGE
    out = os.path.abspath(options.out or os.path.join(options.build, "lab"))
    results = os.path.join(out, "results")
    jobs = selected([Job(kind, name, files) for kind, name, files in
                     generate.generate(out, options.build, os.path.join(out, "boards"))], options)
    missing = sorted({path for job in jobs for path in _sticks(job) if not os.path.isfile(path)})
    if missing:
        print("lab: no stick at " + ", ".join(missing) + " (make usb ARCH=...)", file=sys.stderr)
        return USAGE
    children = Children()
    previous = {number: signal.signal(number, _interrupted)
                for number in (signal.SIGTERM, signal.SIGHUP)}
    pool = ThreadPoolExecutor(max_workers=options.jobs)
    try:
        board_locks = {}
        for job in jobs:
            if "board" in job.files and job.files["board"] not in board_locks:
                start_board(job.name, job.files["board"], children, results)
                board_locks[job.files["board"]] = threading.Lock()

        # labgrid's QEMU driver reads QEMU's serial port through a socket that
        # holds few bytes: with several such boots at once, one byte in some
        # dozens of runs still went missing (see lab/labgrid/conftest.py).
        # Those run one at a time.
        qemu_socket = threading.Lock()
        printing = threading.Lock()

        def one(job):
            lock = board_locks.get(job.files.get("board"))
            if job.kind == "labgrid":
                lock = qemu_socket
            runner = run_lava if job.kind.startswith("lava") else run_labgrid
            with lock or contextlib.nullcontext():
                started = time.monotonic()
                runner(job, children, results, options.expect, options.timeout)
                job.seconds = time.monotonic() - started
            # A job's line and its faults under it, whole: jobs end side by side.
            with printing:
                print(line(job), flush=True)
                for problem in job.verdict.problems:
                    print(f"    {problem}", flush=True)
            return job

        done = list(pool.map(one, jobs))
    except KeyboardInterrupt:
        print("lab: interrupted; stopping every process it started", file=sys.stderr)
        return 130
    finally:
        children.stop_all()
        pool.shutdown(wait=True, cancel_futures=True)
        for number, handler in previous.items():
            signal.signal(number, handler)
    failed = [job for job in done if not job.verdict.ok]
    print(f"lab: {len(done) - len(failed)} of {len(done)} jobs passed"
          + (f"; failed: {', '.join(job.title for job in failed)}" if failed else "")
          + f" (logs in {results})")
    return 1 if failed else 0


def _interrupted(*_):
    raise KeyboardInterrupt


def _sticks(job):
    paths = []
    for key in ("job", "env"):
        if key in job.files:
            with open(job.files[key], encoding="utf-8") as f:
                for word in f.read().split():
                    word = word.removeprefix("file://")
                    if word.endswith("glyphdump-usb.img"):
                        paths.append(word)
    return paths


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
