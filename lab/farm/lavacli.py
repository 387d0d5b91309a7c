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


def lavacli(*words, check=True):
    return subprocess.run(["lavacli", "-i", USER, *words], capture_output=True, text=True,
                          check=check, env=dict(os.environ, XDG_CONFIG_HOME=CONFIG))


def idle(names):
    """Whether the server says every device named is idle."""
    done = lavacli("devices", "list", "--yaml", check=False)
    if done.returncode != 0:
        return False
    states = {d["hostname"]: d["state"] for d in yaml.safe_load(done.stdout) or []}
    return all(states.get(name) == "Idle" for name in names)


def run_job(pair, job_file, expect, timeout, keep):
    """Submits one job and waits for it: (pair, job id, verdict, seconds from
    submission to result). Its log as the server serves it, raw (lava.log)
    and as lavacli shows it (lava-formatted.log), what its board printed
    (console.log) and `lavacli results` (results.txt) are kept in keep/<pair>."""
    submitted = time.monotonic()
    done = lavacli("jobs", "submit", job_file)
    job_id = done.stdout.split()[0]
    waited = lavacli("jobs", "wait", job_id, "--polling", "1", "--timeout", str(int(timeout)),
                     check=False)
    seconds = time.monotonic() - submitted
    shown = yaml.safe_load(lavacli("jobs", "show", job_id, "--yaml").stdout)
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
    if waited.returncode != 0:
        verdict.problems.insert(0, f"no result after {timeout:g} s")
    if shown.get("health") != "Complete":
        verdict.problems.insert(0, f"the job is {shown.get('health')}")
    return pair, job_id, verdict, seconds
