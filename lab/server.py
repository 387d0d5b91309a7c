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
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from lab import boards, generate  # noqa: E402
from lab.farm import log, lavacli  # noqa: E402
from lab.farm.lava_server import Farm  # noqa: E402
from lab.lava import jobs as lava_jobs  # noqa: E402

USAGE = 4
DEVICES_PER_PAIR = 2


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
        futures = [pool.submit(lavacli.run_job, board.name, files["job"], options.expect,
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
