"""The farm's jobs, submitted and read back through the server's API with
lavacli, as the run's superuser."""

import os
import subprocess
import time

import yaml

from lab import cases, verdicts
from lab.farm import STATE
from lab.lava import log as lava_log

USER = "glyphdump-lab"            # the superuser that submits the jobs
# lavacli's identity for USER (its XDG_CONFIG_HOME), root's alone.
CONFIG = os.path.join(STATE, "lavacli")


def lavacli(*words, check=True, patience=30.0):
    """lavacli's answer; a call that fails is made again for up to patience
    seconds, through a restart of the server's web process (whose every call
    fails until it is back)."""
    deadline = time.monotonic() + patience
    while True:
        done = subprocess.run(["lavacli", "-i", USER, *words], capture_output=True,
                              text=True, env=dict(os.environ, XDG_CONFIG_HOME=CONFIG))
        if done.returncode == 0 or time.monotonic() > deadline:
            break
        time.sleep(1)
    if check:
        done.check_returncode()
    return done


def idle(names):
    """Whether the server says every device named is idle."""
    done = lavacli("devices", "list", "--yaml", check=False, patience=0)
    if done.returncode != 0:
        return False
    states = {d["hostname"]: d["state"] for d in yaml.safe_load(done.stdout) or []}
    return all(states.get(name) == "Idle" for name in names)


# A job's states until the server has finished with it.
UNFINISHED = ("SUBMITTED", "SCHEDULING", "SCHEDULED", "RUNNING", "CANCELING")


def unfinished(devices=None):
    """The jobs the server has not finished with (on one of the devices
    named, where named): {job id: its state}."""
    found = {}
    for state in UNFINISHED:
        listed = lavacli("jobs", "list", "--state", state, "--limit", "1000", "--verbose",
                         "--yaml")
        found.update({str(job["id"]): job["state"]
                      for job in yaml.safe_load(listed.stdout) or []
                      if devices is None or job.get("actual_device") in devices})
    return found


def worker_online(name):
    shown = yaml.safe_load(lavacli("workers", "show", name, "--yaml").stdout)
    return shown.get("state") == "Online"


def show(job_id):
    return yaml.safe_load(lavacli("jobs", "show", job_id, "--yaml").stdout)


def cancel(job_ids, seconds=60):
    """Cancels the jobs and waits until the server has finished with each (and
    so given its device back); the ones it did not finish in time."""
    if job_ids:
        lavacli("jobs", "cancel", *job_ids)
    deadline = time.monotonic() + seconds
    left = list(job_ids)
    while left and time.monotonic() < deadline:
        left = [job_id for job_id in left if show(job_id).get("state") != "Finished"]
        if left:
            time.sleep(0.5)
    return left


def submit(job_file):
    return lavacli("jobs", "submit", job_file, patience=0).stdout.split()[0]


def wait(job_id, timeout):
    """Whether the server finished the job within timeout seconds; a wait cut
    short by the server's web process gone is taken up again."""
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        done = lavacli("jobs", "wait", job_id, "--polling", "1", "--timeout",
                       str(max(1, int(left))), check=False, patience=0)
        if done.returncode == 0:
            return True
        time.sleep(1)
    return False


def run_job(pair, job_file, expect, timeout, keep, job_id=None):
    """Submits one job (unless job_id, submitted already) and waits for it,
    cancelling it when it is given up on: (pair, job id, verdict, seconds from
    submission to result, the job as the server shows it). Its log as the
    server serves it, raw (lava.log) and as lavacli shows it
    (lava-formatted.log), what its board printed (console.log) and `lavacli
    results` (results.txt) are kept in keep/<pair>."""
    submitted = time.monotonic()
    job_id = job_id or submit(job_file)
    waited = wait(job_id, timeout)
    seconds = time.monotonic() - submitted
    stuck = not waited and cancel([job_id])
    shown = show(job_id)
    results = yaml.safe_load(lavacli("results", job_id, "--yaml").stdout) or []
    raw = lavacli("jobs", "logs", job_id, "--raw", "--no-follow").stdout
    console = lava_log.read(raw)
    folder = os.path.join(keep, pair)
    os.makedirs(folder, exist_ok=True)
    for name, text in (("lava.log", raw), ("console.log", console.console),
                       ("lava-formatted.log",
                        lavacli("jobs", "logs", job_id, "--no-follow", check=False).stdout),
                       ("results.txt", lavacli("results", job_id, check=False).stdout)):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)
    found = [cases.Case(suite=r["suite"], name=r["name"], result=r["result"],
                        measurement=r.get("measurement")) for r in results
             if r.get("suite") != "lava"]
    verdict = verdicts.judge(found, console.console, expect)
    if not waited:
        verdict.problems.insert(0, f"no result after {timeout:g} s; canceled" +
                                (", but the server has not finished it" if stuck else ""))
    if shown.get("health") != "Complete":
        verdict.problems.insert(0, f"the job is {shown.get('health')}")
    return pair, job_id, verdict, seconds, shown
