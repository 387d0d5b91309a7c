#!/usr/bin/python3
"""make test's ctest lines (scripts/ctest-reasons.py): each skipped test says
why on its line and in ctest's closing list, from the note the test left (an
earlier run's note never stands for this one's), every other line is ctest's
own, and the exit is ctest's. On a project of its own, made here; and the
lab's runs, skipped without root, leave their reason."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
REASONS = os.path.join(ROOT, "scripts", "ctest-reasons.py")
LAB_RUNS = os.path.join(ROOT, "tests", "tools", "test_lab_runs.py")

PROJECT = """cmake_minimum_required(VERSION 3.20)
project(reasons NONE)
enable_testing()
set(NOTES ${CMAKE_BINARY_DIR}/skip-notes)
add_test(NAME noted COMMAND sh -c
         "mkdir -p ${NOTES} && echo 'no board here' >$GLYPHDUMP_SKIP_NOTE; exit 77")
add_test(NAME silent COMMAND sh -c "exit 77")
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND sh -c "exit $FAIL")
set_tests_properties(noted silent PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(noted PROPERTIES ENVIRONMENT GLYPHDUMP_SKIP_NOTE=${NOTES}/noted)
set_tests_properties(silent PROPERTIES ENVIRONMENT GLYPHDUMP_SKIP_NOTE=${NOTES}/silent)
"""


class Reasons(unittest.TestCase):
    def test_each_skip_says_why_on_its_lines_and_the_rest_is_ctests_own(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "CMakeLists.txt"), "w", encoding="ascii") as f:
                f.write(PROJECT)
            build = os.path.join(folder, "build")
            subprocess.run(["cmake", "-S", folder, "-B", build, "-G", "Ninja"], check=True,
                           capture_output=True)
            for fail, code in (("0", 0), ("3", 8)):
                with self.subTest(fail=fail):
                    # An earlier run's note for the test that leaves none.
                    os.makedirs(os.path.join(build, "skip-notes"), exist_ok=True)
                    with open(os.path.join(build, "skip-notes", "silent"), "w") as f:
                        f.write("a reason of an earlier run\n")
                    plain = subprocess.run(["ctest", "-j1"], cwd=build, capture_output=True,
                                           text=True, env={**os.environ, "FAIL": fail})
                    done = subprocess.run([sys.executable, REASONS, build, "-j1"],
                                          capture_output=True, text=True,
                                          env={**os.environ, "FAIL": fail})
                    self.assertEqual(done.returncode, code, done.stdout)
                    self.assertEqual(plain.returncode, code)
                    lines, own = done.stdout.splitlines(), plain.stdout.splitlines()
                    self.assertEqual(len(lines), len(own), done.stdout)
                    for line, its_own in zip(lines, own):
                        if "noted" in its_own and "Skipped" in its_own:
                            self.assertRegex(line, r"(Test +#1: noted \..*\*\*\*Skipped .*sec "
                                                   r"\(no board here\)|1 - noted "
                                                   r"\(Skipped: no board here\))$")
                        elif "silent" in its_own and "Skipped" in its_own:
                            self.assertRegex(line, r"(\*\*\*Skipped .*sec|\(Skipped:) ?\(?the "
                                                   r"test left no reason\)$")
                        elif "Test project" not in its_own and "sec" not in its_own:
                            self.assertEqual(line, its_own)
                    skipped = [line for line in lines if "Skipped" in line]
                    self.assertEqual(len(skipped), 4, done.stdout)
                    self.assertNotIn("earlier run", done.stdout)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "runs the lab's runs as a user without root")
    @unittest.skipUnless(os.path.isdir("/usr/lib/python3/dist-packages/labgrid"),
                         "the lab's runs need labgrid, which make test-long and make lab install")
    def test_the_labs_runs_leave_their_reason_without_root(self):
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o777)
            note = os.path.join(folder, "skip-notes", "tools.lab.runs")
            done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   sys.executable, LAB_RUNS], capture_output=True, text=True,
                                  env={**os.environ, "GLYPHDUMP_SKIP_NOTE": note})
            self.assertEqual(done.returncode, 77, done.stderr)
            with open(note, encoding="utf-8") as f:
                self.assertEqual(f.read(), "lava-run runs as root only: the LAVA jobs did not "
                                           "run (the labgrid ones passed)\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
