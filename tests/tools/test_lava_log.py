#!/usr/bin/python3
"""LAVA's own word on a job, as lab/lava/log.py reads it from lava-run's log
and as make lab tells it: a job LAVA failed (a server's Incomplete) or
canceled, and a log that ends before LAVA's word on it, never count as
passed, even where every case passed, and each says why in one line. The
endings are lava-run's own lines (captured from lava-run 2023.01: a job run
to its end, one canceled with SIGTERM, one whose monitor timed out, one with
a stick that was not there) on a log captured from a run to its end. make
lab's reading is tried through lab/run.py as a user runs it, with a fake
lava-run that prints each log and exits as told; lab/run.py runs as root
alone, and without root that part is skipped."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, ROOT)
from lab import generate  # noqa: E402
from lab.lava import log as lava_log  # noqa: E402
from glyphdump.firmware import ARCHS, pairs  # noqa: E402

with open(os.path.join(ROOT, "tests", "tools", "logs", "lava-aarch64-u-boot.log"),
          encoding="utf-8") as f:
    COMPLETE = f.read()
JOB_LINE = re.compile(r'^\{[^\n]*"lvl": "results", "msg": \{"case": "job", '
                      r'"definition": "lava"[^\n]*\}\}\n', re.M)


def ending(result, **fields):
    """The complete log with lava-run's last line, its word on the job, as given."""
    line = json.dumps({"dt": "2027-01-01T00:22:05.954157", "lvl": "results",
                       "msg": {"case": "job", "definition": "lava", **fields,
                               "result": result}})
    return JOB_LINE.sub("", COMPLETE) + line + "\n"


CUT = JOB_LINE.sub("", COMPLETE)
CUT = CUT[:CUT.rindex("\n", 0, len(CUT) - 1) + 40]  # lava-run killed mid-line
# how the log ends -> the log, how lava-run exits ("hang": until make lab's
# timeout stops it), the problem LAVA's word on the job gives (None: a pass)
ENDINGS = {
    "run to its end": (COMPLETE, 0, None),
    "canceled after every case passed": (
        ending("fail", error_msg="The job was canceled", error_type="Canceled"), 1,
        "LAVA canceled the job: The job was canceled"),
    "incomplete, its monitor timed out": (
        ending("fail", error_msg="lava-test-monitor timed out after 1 seconds",
               error_type="Test"), 1,
        "LAVA failed the job (Test): lava-test-monitor timed out after 1 seconds"),
    "incomplete, a reason of several lines": (
        ending("fail", error_msg="Invalid job data: [\"Image file '/srv/stick.img' does not "
                                 "exist or is not readable\"]\n", error_type="Job"), 1,
        "LAVA failed the job (Job): Invalid job data: [\"Image file '/srv/stick.img' does not "
        "exist or is not readable\"]"),
    "failed with no reason": (ending("fail", error_msg=None), 1,
                              "LAVA failed the job: no reason given"),
    "a result of incomplete": (ending("incomplete"), 1,
                               "LAVA failed the job (incomplete): no reason given"),
    "a result of canceled": (ending("canceled"), 1, "LAVA canceled the job: no reason given"),
    "cut off before LAVA's word": (CUT, "hang", "the log ends before LAVA's word on the job"),
}
CASES = 3  # the U-Boot stick's: its error line, the status, the save


class Reader(unittest.TestCase):
    def test_each_ending_passes_or_says_why_not_and_keeps_the_cases(self):
        for name, (text, _, problem) in ENDINGS.items():
            with self.subTest(name):
                read = lava_log.read(text)
                self.assertEqual(read.problem(), problem)
                self.assertEqual([case.result for case in read.cases], ["pass"] * CASES)
                self.assertIn("Error when LocateProtocol", read.console)


FAKE_LAVA_RUN = """#!/usr/bin/python3
# lava-run as make lab calls it: prints the log its job's pair has in
# $FAKE_LAVA_RUNS and exits as told there.
import os, sys, time
pair = os.path.basename(os.path.dirname(sys.argv[-1]))
folder = os.environ["FAKE_LAVA_RUNS"]
with open(os.path.join(folder, pair + ".log"), "rb") as f:
    sys.stdout.buffer.write(f.read())
sys.stdout.flush()
with open(os.path.join(folder, pair + ".exit")) as f:
    how = f.read()
if how == "hang":
    time.sleep(600)
sys.exit(int(how))
"""
TIMEOUT = 3


@unittest.skipUnless(os.geteuid() == 0, "lab/run.py runs as root alone")
class MakeLab(unittest.TestCase):
    def test_a_job_is_passed_only_on_lavas_pass_and_each_other_says_why(self):
        chosen = dict(zip((f"{arch}-{family}" for arch, family in pairs()), ENDINGS))
        self.assertEqual(len(chosen), len(ENDINGS), "fewer QEMU jobs than endings")
        with tempfile.TemporaryDirectory(prefix="lava-log.") as folder:
            runs, build = os.path.join(folder, "runs"), os.path.join(folder, "build")
            os.makedirs(os.path.join(folder, "bin"))
            os.makedirs(runs)
            fake = os.path.join(folder, "bin", "lava-run")
            with open(fake, "w", encoding="utf-8") as f:
                f.write(FAKE_LAVA_RUN)
            os.chmod(fake, 0o755)
            for arch in ARCHS:  # make lab asks for each stick; the fake reads none
                os.makedirs(os.path.join(build, arch))
                open(generate.stick_path(build, arch), "wb").close()
            for pair, name in chosen.items():
                text, exits, _ = ENDINGS[name]
                with open(os.path.join(runs, pair + ".log"), "w", encoding="utf-8") as f:
                    f.write(text)
                with open(os.path.join(runs, pair + ".exit"), "w", encoding="ascii") as f:
                    f.write(str(exits))
            done = subprocess.run(
                [sys.executable, os.path.join(ROOT, "lab", "run.py"), "--build", build,
                 "--out", os.path.join(folder, "out"), "--jobs", str(len(chosen)),
                 "--timeout", str(TIMEOUT), "--no-expect",  # the glyph is the U-Boot log's
                 *(f"--job=lava:{pair}" for pair in chosen)],
                capture_output=True, text=True, cwd=folder, timeout=120,
                env={**os.environ, "FAKE_LAVA_RUNS": runs,
                     "PATH": os.path.join(folder, "bin") + os.pathsep + os.environ["PATH"]})
        told = done.stdout + done.stderr
        self.assertEqual(done.returncode, 1, told)
        summary = done.stdout.splitlines()[-1]
        failed = summary.partition("; failed: ")[2].partition(" (logs in ")[0].split(", ")
        for pair, name in chosen.items():
            with self.subTest(name, pair=pair):
                found = re.search(rf"^lava {re.escape(pair)} +{CASES} passed +(\d+) failed +sound: "
                                  rf".*\n((?:    .*\n)*)", done.stdout, re.M)
                self.assertIsNotNone(found, told)
                problems = found.group(2).splitlines()
                self.assertEqual(int(found.group(1)), len(problems), "the faults counted")
                problem, exits = ENDINGS[name][2], ENDINGS[name][1]
                self.assertEqual(f"lava {pair}" in failed, problem is not None,
                                 f"the jobs make lab told as failed: {summary}")
                if problem is None:
                    self.assertEqual(problems, [])
                    continue
                self.assertEqual(problems[:1], [f"    {problem}" + (
                    "" if exits == "hang" else f" (lava-run exit {exits})")])
        self.assertIn(f"    lava-run took longer than {TIMEOUT} s", done.stdout)
        self.assertRegex(summary, rf"^lab: 1 of {len(chosen)} jobs passed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
