#!/usr/bin/python3
"""The lab for real, as make lab runs it, on the fewest and cheapest boots
that still put each part to work: a LAVA job on QEMU X64 with edk2 (the
report's rows are where the monitors' traps lie), the labgrid test on QEMU
X64 with U-Boot (the environment, the driver, the stick's copies and the
checks are the same on either family; the strategy's steps and the driver's
read are tested without a boot in test_lab_labgrid.py), and the stand-in
board's U-Boot form of the LAVA job (flasher, power cycle and U-Boot's own
commands; its autoboot is interrupted, which makes it the cheapest boot).
With --all, every job `make lab` runs on the architectures
$GLYPHDUMP_LAB_ARCHS names (a long test: a boot for each). lava-run runs as
root only: without root the labgrid jobs run alone, and when they pass the
test is skipped (exit 77) with a line that says why, which make test
prints on the test's line (scripts/ctest-reasons.py)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
JOBS = {"lava:x64-edk2": 23, "labgrid:x64-u-boot": 3, "lava-board:u-boot-commands": 3}
SKIPPED = 77


def skipped(why):
    """Skips the test, leaving why where make test's lines read it."""
    print(why)
    if os.environ.get("GLYPHDUMP_SKIP_NOTE"):
        os.makedirs(os.path.dirname(os.environ["GLYPHDUMP_SKIP_NOTE"]), exist_ok=True)
        with open(os.environ["GLYPHDUMP_SKIP_NOTE"], "w", encoding="utf-8") as f:
            f.write(why + "\n")
    return SKIPPED


# What each job's console.log must hold: its report's size line or the error line.
ANSWERS = {"lava:x64-edk2": "This is [8]x[19]\n", "labgrid:x64-u-boot": "Error when ",
           "lava-board:u-boot-commands": "Error when "}


def kept_logs(results, ran):
    """What is wrong with the logs the run kept of the jobs that ran: each
    job's console, and the stand-in board's log of what it printed between
    its power on and off."""
    failures = []
    for job, answer in ANSWERS.items():
        if job not in ran:
            continue
        path = os.path.join(results, *job.split(":"), "console.log")
        with open(path, encoding="utf-8", errors="replace") as f:
            if answer not in f.read():
                failures.append(f"{path} does not hold {answer!r}")
    if "lava-board:u-boot-commands" not in ran:
        return failures
    path = os.path.join(results, "board-u-boot-commands.log")
    with open(path, encoding="utf-8", errors="replace") as f:
        board = f.read()
    marks = [board.find(mark) for mark in ("[stand-in board: power on]", "U-Boot ", "Error when ",
                                           "[stand-in board: power off]")]
    if -1 in marks or marks != sorted(marks):
        failures.append(f"{path} does not hold the power on, U-Boot, the error line and the "
                        "power off in that order")
    return failures


def main(argv):
    root = os.geteuid() == 0
    # The lab's own packages, which make test-long and make lab install.
    needed = {"lava-run": shutil.which("lava-run"),
              "labgrid": os.path.isdir("/usr/lib/python3/dist-packages/labgrid")}
    absent = [name for name, there in needed.items() if not there and (root or name == "labgrid")]
    if absent:
        return skipped(f"{' and '.join(absent)} not installed: make test-long and make lab "
                       "install the lab's packages")
    wanted = {job: passed for job, passed in JOBS.items()
              if root or job.startswith("labgrid")}
    every = "--all" in argv
    with tempfile.TemporaryDirectory(prefix="glyphdump-lab.") as out:
        command = [sys.executable, "-m", "lab.run", "--out", out,
                   "--jobs", "3" if every else "1"]
        for job in [] if every else wanted:
            command += ["--job", job]
        for arch in os.environ.get("GLYPHDUMP_LAB_ARCHS", "").split() if every else []:
            command += ["--arch", arch]  # the architectures built
        done = subprocess.run(command, capture_output=True, text=True, timeout=540, cwd=ROOT)
        kept = [] if every else kept_logs(os.path.join(out, "results"), wanted)
    print(done.stdout + done.stderr)
    failures = [] if done.returncode == 0 else [f"lab/run.py exit {done.returncode}"]
    failures += kept
    if every:
        lines = re.findall(r"^(\S+ \S+) +\d+ passed +(\d+) failed +(\S+)", done.stdout, re.M)
        failures += [f"{job}: {failed} failed, {verdict}" for job, failed, verdict in lines
                     if failed != "0" or verdict != "sound:"]
        if not lines:
            failures.append("no job ran")
    for job, passed in ({} if every else wanted).items():
        kind, name = job.split(":")
        line = re.search(rf"^{re.escape(kind)} {re.escape(name)} +(\d+) passed +(\d+) failed +"
                         r"sound: ", done.stdout, re.M)
        if not line or (int(line.group(1)), int(line.group(2))) != (passed, 0):
            failures.append(f"{job}: expected {passed} cases passed, none failed, and a sound "
                            "report")
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    if not root:
        return skipped("lava-run runs as root only: the LAVA jobs did not run "
                       "(the labgrid ones passed)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
