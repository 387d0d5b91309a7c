#!/usr/bin/python3
"""make lab SERVER=1: the lab's QEMU jobs as a farm runs them, on this one
machine: a LAVA server (its web and API part under gunicorn, the scheduler,
the publisher) and --workers N workers, with PostgreSQL, every one on
127.0.0.1 alone; two devices for each pair, on two workers in turn, every job
submitted with lavacli, its results and its console read back through the
server's API, each console checked with glyphdump-check (--expect FILE). One
line per job: pair, job id, its worker, cases passed and failed, the
checker's verdict, seconds from submission to result. Exit 1 when any case
is not a pass, any check fails or the server is left with a job unfinished,
4 for a bad request (without root too: the server's state is the machine's).

usage: lab/server.py [--build DIR] [--out DIR] [--expect FILE | --no-expect] [--arch A]...
                     [--firmware F]... [--jobs N] [--workers N] [--timeout S]

Nothing is kept that a farm would not accept: the superuser's API token and
the worker's token are made for the run, readable by root alone, and made
worthless at its end; every service it starts is stopped by its PID whatever
happens (Ctrl-C too), PostgreSQL too when the run started it; a run that was
killed outright leaves its PIDs behind, and the next run stops those first,
and cancels the jobs it left. A worker or a service lost while the jobs run
is started again (farm/supervisor.py); one farm runs on the machine at once."""

if __name__ == "__main__" and not __package__:  # run as a file: as the package's module
    __import__("as_module").run(__file__)
    raise SystemExit

from concurrent.futures import ThreadPoolExecutor
import os
import subprocess
import sys
import threading
import time

import yaml

from lab import entry, generate
from lab.farm import FARM_LOCK, WORK_FOLDER_LOCK, lavacli, lock, log
from lab.farm.lava_server import Farm
from lab.farm.supervisor import Supervisor, adopt_orphans
from lab.generate import LAVA_SERVER
from lab.lava import jobs as lava_jobs

USAGE = entry.USAGE
DEVICES_PER_PAIR = 2


def parse(argv):
    parser = entry.parser("lab/server.py", __doc__.split("\n\n")[0],
                          "jobs each worker runs at once")
    parser.add_argument("--workers", type=int, default=1,
                        help="lava-worker processes, each with its own devices (default 1)")
    return parser.parse_args(argv)


def spread(chosen, workers):
    """The devices, DEVICES_PER_PAIR for each pair, each pair's over the
    workers in turn (a pair's next device on the next worker): (name, tag,
    dictionary, worker)."""
    devices = []
    for number, job in enumerate(chosen):
        tag = lava_jobs.server_tag(job.board)
        with open(job.files["device"], encoding="utf-8") as f:
            dictionary = f.read()
        devices += [(f"{tag}-{index:02d}", tag, dictionary,
                     workers[(number + index) % len(workers)])
                    for index in range(1, DEVICES_PER_PAIR + 1)]
    return devices


def cancel_left_over():
    """Cancels the jobs an earlier run left unfinished (given up on, or the
    run killed): they would hold their devices; their workers are this run's
    from now on, which finish them. The ids canceled."""
    left = lavacli.unfinished()
    if left:
        log(f"canceling {len(left)} jobs an earlier run left unfinished: " +
            ", ".join(f"{job_id} ({state})" for job_id, state in sorted(left.items())))
        lavacli.cancel(sorted(left), seconds=0)
    return sorted(left)


def run_job(job, options, supervisor, devices):
    """The job's outcome (lavacli.run_job's) and, for a job whose worker was
    lost under it, which ran once more on another worker, the id it first had."""
    keep = os.path.join(entry.out_folder(options), "results", LAVA_SERVER)
    first = lavacli.run_job(job.name, job.files["job"], job.expect, options.timeout, keep)
    if first[1] not in supervisor.lost:
        return first, None
    worker, reason = supervisor.lost[first[1]]
    other = next(owner for _, tag, _, owner in devices
                 if tag == lava_jobs.server_tag(job.board) and owner != worker)
    job_id = lavacli.submit(on_another_worker(job.files["job"], other))
    log(f"job {first[1]} ({job.name}) ended Incomplete, {reason}: submitted again as "
        f"{job_id}, for {other}")
    return lavacli.run_job(job.name, job.files["job"], job.expect, options.timeout, keep,
                           job_id), first[1]


def on_another_worker(job_file, worker):
    """A copy of the job, beside it, for a device of worker's alone (its
    devices have its name as a tag), taken before the jobs queued: a job
    run again is owed its place."""
    with open(job_file, encoding="utf-8") as f:
        definition = yaml.safe_load(f)
    definition["priority"] = "high"
    definition["tags"] = definition.get("tags", []) + [worker]
    again = job_file.replace(".yaml", ".again.yaml")
    with open(again, "w", encoding="utf-8") as f:
        yaml.safe_dump(definition, f, sort_keys=False)
    return again


def left_on_the_server():
    """What the server has not finished with at the end: every job is to
    have ended in one verdict, none running or queued."""
    left = lavacli.unfinished()
    if left:
        log("left unfinished on the server: " +
            ", ".join(f"{job_id} ({state})" for job_id, state in sorted(left.items())))
    else:
        log("nothing left running or queued on the server")
    return left


def job_line(pair, job_id, worker, verdict, seconds):
    """The job's line, its worker named, and each fault once under it."""
    return verdict.line(f"{pair:<16} job {job_id:>5} on {worker or '-':<22}", seconds)


def selected(jobs, options):
    """The server's jobs of the pairs the command line asks for."""
    return [job for job in jobs if job.kind == LAVA_SERVER and entry.chosen(job, options)]


def main(argv):
    options = parse(argv)
    refusal = entry.refusal(options, "the LAVA server, its database and its worker are the "
                                       "machine's own: run make lab SERVER=1 as root")
    if refusal:
        return entry.refuse("lab-server", refusal)
    out = entry.out_folder(options)
    with lock.holding({os.path.join(out, WORK_FOLDER_LOCK): "the work folder"},
                      "lab-server") as held:
        if not held:
            return 130
        chosen = selected(generate.generate(out, options.build, expect=options.expect,
                                            judge=not options.no_expect), options)
        problem = entry.missing_sticks(chosen) if chosen else entry.nothing_chosen("pair", options)
        if problem:
            return entry.refuse("lab-server", problem)
        # The farm is the machine's: a second run waits for the first and
        # touches nothing of it (its services, its database, its state).
        with lock.holding({FARM_LOCK: "the farm"}, "lab-server") as held:
            return serve(options, out, chosen) if held else 130


def serve(options, out, chosen):
    # No more on a worker than its share of the jobs, so that the scheduler
    # spreads them over every worker.
    farm = Farm(out, min(options.jobs, -(-len(chosen) // options.workers)), options.workers)
    supervisor = None
    began = time.monotonic()
    sampler = threading.Thread(target=farm.sample_memory, daemon=True)
    outcome, pool, left = [], None, {}
    with entry.Interrupts() as interrupts:
        try:
            adopt_orphans()
            farm.prepare()
            farm.install_and_start_database()
            sampler.start()
            farm.start_server()
            devices = spread(chosen, farm.workers)
            farm.configure(devices)
            left_over = cancel_left_over()
            farm.start_workers([name for name, _, _, _ in devices])
            farm.fail(lavacli.cancel(left_over, seconds=30),
                      "left by an earlier run; no worker of this run finished it")
            worker_of = {name: worker for name, _, _, worker in devices}
            log(f"server and {len(farm.workers)} workers ready in "
                f"{time.monotonic() - began:.1f} s: {len(devices)} devices, at most "
                f"{farm.job_limit} jobs at once on each worker")
            supervisor = Supervisor(farm, worker_of)
            supervisor.start()
            pool = ThreadPoolExecutor(max_workers=len(chosen))
            futures = [pool.submit(run_job, job, options, supervisor, devices)
                       for job in chosen]
            for future in futures:
                (pair, job_id, verdict, seconds, shown), lost_id = future.result()
                outcome.append((f"{pair} (job {job_id})", verdict))
                print(job_line(pair, job_id, worker_of.get(shown.get("device")), verdict,
                               seconds), flush=True)
                if lost_id:
                    print(f"    in place of job {lost_id}, whose worker was lost", flush=True)
            supervisor.stop()
            left = left_on_the_server()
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
            interrupts.ignore()  # the stop is not to be cut short
            if supervisor:  # nothing is to be started again from here on
                supervisor.stop()
            farm.sampling.set()
            if pool:  # the waits end with the server; nothing is to wait for them
                pool.shutdown(wait=False, cancel_futures=True)
            farm.stop()
            log(f"all stopped; {time.monotonic() - began:.1f} s in all, memory at peak "
                f"{farm.peak / 2**20:.0f} MiB (logs in {farm.logs})")
    failed = [name for name, verdict in outcome if not verdict.ok]
    print(f"lab-server: {len(outcome) - len(failed)} of {len(outcome)} jobs passed" +
          (f"; failed: {', '.join(failed)}" if failed else ""))
    return 1 if failed or left else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
