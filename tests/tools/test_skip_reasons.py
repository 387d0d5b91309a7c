#!/usr/bin/python3
"""make test's word on each skipped test (scripts/skip-reasons.py), on the
JUnit report a real ctest writes of a run, tests side by side: each skipped
test named once, in the report's order, with the test's own reason where it
gives one and ctest's word where not; a test that ran and says "skipped: "
is not named."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "skip-reasons.py")

# name, what it prints and its exit, its skip property
TESTS = [
    ("by-code", "echo start; echo 'skipped: lava-run runs as root only'; exit 77",
     "SKIP_RETURN_CODE 77"),
    ("ran", "echo 'skipped: no, it ran'", ""),
    ("by-pattern", "echo 'skipped: no firmware for riscv64'",
     "SKIP_REGULAR_EXPRESSION \"skipped: \""),
    ("silent", "exit 77", "SKIP_RETURN_CODE 77"),
]


class SkipReasons(unittest.TestCase):
    def test_each_skipped_test_and_why(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "CMakeLists.txt"), "w", encoding="utf-8") as f:
                f.write("cmake_minimum_required(VERSION 3.20)\nproject(skips NONE)\n"
                        "enable_testing()\n")
                for name, script, skip in TESTS:
                    f.write(f'add_test(NAME {name} COMMAND sh -c "{script}")\n')
                    if skip:
                        f.write(f"set_tests_properties({name} PROPERTIES {skip})\n")
            build = os.path.join(folder, "build")
            subprocess.run(["cmake", "-S", folder, "-B", build], check=True, capture_output=True)
            report = os.path.join(build, "results.xml")
            subprocess.run(["ctest", "-j", "4", "--output-junit", report], cwd=build,
                           check=True, capture_output=True)
            done = subprocess.run([sys.executable, SCRIPT, report], capture_output=True,
                                  text=True)
            self.assertEqual((done.returncode, done.stdout), (0, (
                "by-code skipped: lava-run runs as root only\n"
                "by-pattern skipped: no firmware for riscv64\n"
                "silent skipped: SKIP_RETURN_CODE=77\n")))
            # No report (ctest ran nothing): nothing said.
            done = subprocess.run([sys.executable, SCRIPT, os.path.join(folder, "none.xml")],
                                  capture_output=True, text=True)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
