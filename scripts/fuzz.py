#!/usr/bin/python3
"""Runs a libFuzzer target of the host build with parallel workers on one
shared corpus and ends with one line: `<target>: N inputs, M per second
(P per worker, W workers), K findings`. Exits 1 when anything was found; the
inputs are kept in <build>/fuzz-artifacts/<target>, a folder of each target's
own.

usage: fuzz.py BUILD-DIR TARGET SECONDS [WORKERS]   (TARGET: print or report)"""

import glob
import os
import re
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SEEDS = os.path.join(ROOT, "tests", "fuzz", "seeds")
# libFuzzer's options for each target.
OPTIONS = {
    # Several of the writer's 128-character pieces, and no more: longer inputs
    # only slow each run.
    "print": ["-max_len=640", f"-dict={os.path.join(ROOT, 'tests', 'fuzz', 'print.dict')}"],
    "report": ["-max_len=16386"],  # a 64 by 64 image and its two size bytes
}
PROGRESS_SECONDS = float(os.environ.get("GLYPHDUMP_PROGRESS_SECONDS", 30))
EXECUTED = re.compile(r"stat::number_of_executed_units:\s*(\d+)")


def main(argv):
    if len(argv) not in (3, 4) or argv[1] not in OPTIONS:
        sys.exit(__doc__)
    build, name, seconds = argv[0], argv[1], int(argv[2])
    workers = max(1, int(argv[3]) if len(argv) == 4 else 1)
    target = os.path.join(build, f"fuzz_{name}")
    corpus = os.path.join(build, "fuzz-corpus", name)
    artifacts = os.path.join(build, "fuzz-artifacts", name)
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(artifacts, exist_ok=True)
    before = set(glob.glob(os.path.join(artifacts, "*")))
    start = time.monotonic()
    # New inputs go to the first folder, the corpus; the seeds are only read.
    command = [target, f"-max_total_time={seconds}", "-print_final_stats=1",
               f"-artifact_prefix={artifacts}/", *OPTIONS[name], corpus,
               os.path.join(SEEDS, name)]
    processes = [subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  text=True) for _ in range(workers)]
    errors = [[] for _ in processes]
    readers = [threading.Thread(target=lambda p=p, lines=lines: lines.extend(p.stderr))
               for p, lines in zip(processes, errors)]
    for reader in readers:
        reader.start()
    # libFuzzer says little until it ends: a line every so often says how far it is.
    while any(reader.is_alive() for reader in readers):
        next_line = time.monotonic() + PROGRESS_SECONDS
        for reader in readers:
            reader.join(timeout=max(0.0, next_line - time.monotonic()))
        if any(reader.is_alive() for reader in readers):
            ran = time.monotonic() - start
            at = f"{ran:.0f} of {seconds} s" if ran < seconds else "its time is up, ending"
            print(f"fuzz_{name}: {at}, "
                  f"{len(set(glob.glob(os.path.join(artifacts, '*'))) - before)} findings so far",
                  file=sys.stderr, flush=True)
    inputs, failed = 0, 0
    for process, lines in zip(processes, errors):
        process.wait()
        err = "".join(lines)
        found = EXECUTED.findall(err)
        inputs += int(found[-1]) if found else 0
        if process.returncode != 0:
            failed += 1
            print("\n".join(err.splitlines()[-20:]), file=sys.stderr)
    elapsed = time.monotonic() - start
    findings = max(len(set(glob.glob(os.path.join(artifacts, "*"))) - before), failed)
    print(f"fuzz_{name}: {inputs} inputs, {inputs / elapsed:.0f} per second "
          f"({inputs / elapsed / workers:.0f} per worker, {workers} "
          f"worker{'s' if workers != 1 else ''}), {findings} findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
