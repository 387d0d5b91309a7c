#!/usr/bin/python3
"""make lab: every generated LAVA job with lava-run on QEMU, the labgrid test
on QEMU, and both real-board forms of the LAVA job and the labgrid test on
the stand-in boards; one line per job: what ran, cases passed, faults found
(each named once under its job's line), the checker's verdict when sound,
seconds; what each job's board printed is in its folder's console.log. Exit
1 when any case or check failed, 4 for a bad request. Without root it runs
the labgrid jobs alone: lava-run runs as root only.

usage: lab/run.py [--build DIR] [--out DIR] [--expect FILE | --no-expect] [--arch A]...
                  [--firmware F]... [--only lava|labgrid|board]... [--job KIND:NAME]...
                  [--jobs N] [--timeout S]"""

if __name__ == "__main__" and not __package__:  # run as a file: as the package's module
    __import__("as_module").run(__file__)
    raise SystemExit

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

from lab import ROOT, entry, generate, standin, verdicts
from lab.farm import WORK_FOLDER_LOCK, lock, processes
from lab.generate import LABGRID, LABGRID_BOARD, SERVER_KINDS
from lab.lava import log as lava_log

LABGRID_TEST = os.path.join(ROOT, "lab", "labgrid", "test_glyphdump.py")
LABGRID_KINDS = (LABGRID, LABGRID_BOARD)  # what runs without root
USAGE = entry.USAGE


@dataclass
class Outcome:
    job: generate.Job
    verdict: verdicts.Verdict
    seconds: float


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


def write_console(folder, console):
    """What the job's board printed, as its console.log."""
    with open(os.path.join(folder, "console.log"), "w", encoding="utf-8") as f:
        f.write(console)


def run_lava(job, children, results, timeout):
    """The verdict on a LAVA job run with lava-run."""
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
    write_console(folder, read.console)
    verdict = verdicts.judge(read.cases, read.console, job.expect)
    if code is None:
        verdict.problems.insert(0, f"lava-run took longer than {timeout:g} s")
    problem = read.problem()
    if problem:
        verdict.problems.insert(0, problem + ("" if code is None else
                                              f" (lava-run exit {code})"))
    return verdict


def run_labgrid(job, children, results, timeout):
    """The verdict on a labgrid job, as its test found it."""
    folder = os.path.join(results, job.kind, job.name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    found = os.path.join(folder, "results.json")
    log = os.path.join(folder, "pytest.log")
    command = [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rfE",
               f"--rootdir={folder}", LABGRID_TEST, "--lg-env", job.files["env"],
               "--glyphdump-results", found, "--lg-log", folder]
    if job.expect:
        command += ["--expect", job.expect]
    code = children.run(command, log, timeout)
    judged = os.path.exists(found)
    if judged:
        with open(found, encoding="utf-8") as f:
            kept = json.load(f)
        write_console(folder, kept["console"])
        verdict = verdicts.from_data(kept["verdict"])
    else:
        verdict = verdicts.Verdict([], ["the labgrid test did not get the console"])
    # pytest fails (exit 1) on the verdict's faults, each named already: its
    # own word only where it failed on anything else.
    if code != 0 and (verdict.ok or not judged or code != 1):
        with open(log, encoding="utf-8", errors="replace") as f:
            failed = [line for line in f.read().splitlines()
                      if line.startswith(("FAILED", "ERROR", "E  "))]
        verdict.problems.append(f"pytest exit {code}" +
                                (": " + failed[0].strip() if failed else ""))
    return verdict


def start_board(job, children, results):
    """The stand-in board a job runs on, served in its folder: its process,
    once its port is up."""
    shutil.rmtree(job.standin, ignore_errors=True)
    os.makedirs(results, exist_ok=True)
    log = os.path.join(results, f"board-{job.form}.log")
    process = children.start([*standin.COMMAND, "serve", job.standin, "--arch", job.board.arch,
                              "--firmware", job.board.family], log)
    deadline = time.monotonic() + 30
    while not os.path.exists(os.path.join(job.standin, "control")):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"the stand-in board {job.form} did not start (see {log})")
        time.sleep(0.05)
    return process


def selected(jobs, options):
    """The jobs the command line asks for."""
    return [job for job in jobs
            if job.kind not in SERVER_KINDS  # for a server: lab/server.py
            and (not options.job or f"{job.kind}:{job.name}" in options.job)
            and (not options.only or ("board" if job.form else job.kind) in options.only)
            and entry.chosen(job, options)]


LAVA_RUN_ROOT = "lava-run runs as root only"


def for_a_user(jobs):
    """The jobs a user can run, the labgrid ones; the lava-run jobs skipped
    with one line that says why."""
    lava = [job for job in jobs if job.kind not in LABGRID_KINDS]
    if lava:
        print(f"lab: {len(lava)} lava-run job{'s' * (len(lava) != 1)} skipped "
              f"({LAVA_RUN_ROOT}; make lab as root runs them)", flush=True)
    return [job for job in jobs if job.kind in LABGRID_KINDS]


def parse(argv):
    parser = entry.parser("lab/run.py", __doc__.split("\n\n")[0],
                            "jobs side by side")
    parser.add_argument("--only", action="append", choices=("lava", "labgrid", "board"),
                        default=[])
    parser.add_argument("--job", action="append", default=[], metavar="KIND:NAME",
                        help="run this job alone (lava:x64-edk2, labgrid-board:flasher, ...)")
    return parser.parse_args(argv)


def main(argv):
    options = parse(argv)
    refusal = entry.refusal(options)
    if refusal:
        return entry.refuse("lab", refusal)
    out = entry.out_folder(options)
    # Two runs in one folder would overwrite each other's jobs, boards and
    # results: the second waits for the first.
    with lock.holding({os.path.join(out, WORK_FOLDER_LOCK): "the work folder"}, "lab") as held:
        return run(options, out) if held else 130


def run(options, out):
    results = os.path.join(out, "results")
    written = generate.generate(out, options.build, os.path.join(out, "boards"),
                                options.expect, not options.no_expect)
    problem = entry.unknown_jobs(options.job, [f"{job.kind}:{job.name}" for job in written
                                               if job.kind not in SERVER_KINDS])
    jobs = selected(written, options)
    if not problem and not jobs:
        problem = entry.nothing_chosen("job", options)
    if not problem and os.geteuid() != 0:
        jobs = for_a_user(jobs)
        if not jobs:
            problem = f"{LAVA_RUN_ROOT}: run make lab as root"
    problem = problem or entry.missing_sticks(jobs)
    if problem:
        return entry.refuse("lab", problem)
    children = Children()
    pool = ThreadPoolExecutor(max_workers=options.jobs)
    with entry.Interrupts() as interrupts:
        try:
            board_locks = {}
            for job in jobs:
                if job.standin and job.standin not in board_locks:
                    start_board(job, children, results)
                    board_locks[job.standin] = threading.Lock()

            # labgrid's QEMU boots run one at a time: several at once lost
            # serial bytes while the driver read them through a socket (see
            # lab/labgrid/qemudriver.py), and one at a time is how they were
            # found sound.
            qemu_socket = threading.Lock()
            printing = threading.Lock()

            def one(job):
                lock = qemu_socket if job.kind == LABGRID else board_locks.get(job.standin)
                runner = run_lava if job.kind.startswith("lava") else run_labgrid
                with lock or contextlib.nullcontext():
                    started = time.monotonic()
                    verdict = runner(job, children, results, options.timeout)
                    outcome = Outcome(job, verdict, time.monotonic() - started)
                # A job's line and its faults under it, whole: jobs end side by side.
                with printing:
                    print(verdict.line(job.title, outcome.seconds), flush=True)
                return outcome

            done = list(pool.map(one, jobs))
        except KeyboardInterrupt:
            print("lab: interrupted; stopping every process it started", file=sys.stderr)
            return 130
        finally:
            interrupts.ignore()  # the stop is not to be cut short
            children.stop_all()
            pool.shutdown(wait=True, cancel_futures=True)
    failed = [outcome.job for outcome in done if not outcome.verdict.ok]
    print(f"lab: {len(done) - len(failed)} of {len(done)} jobs passed"
          + (f"; failed: {', '.join(job.title for job in failed)}" if failed else "")
          + f" (logs in {results})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
