#!/usr/bin/python3
"""make mutants' fault planter (scripts/mutants.py) on a fixture repository of
its own: a source whose change touched three lines and a test that checks one
of them. A fault the test misses is reported, one it catches is not, one that
does not build is counted as such; the tree is byte for byte as it was, after
a whole run and after one interrupted midway; a seed repeats a run. And the
operators on single lines of each language, comments and strings left alone."""

import hashlib
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "mutants.py")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import mutants  # noqa: E402

PYTHON = "/usr/bin/python3"
BEFORE = """LIMIT = 2


def above(n):
    return n > 0


def below(n):
    return n < 0
"""
# The change: LIMIT, above's comparison and below's (lines 1, 5 and 9).
AFTER = BEFORE.replace("LIMIT = 2", "LIMIT = 3").replace("n > 0", "n > LIMIT") \
    .replace("n < 0", "n < -LIMIT")
# Checks above at its boundary alone: below's faults go unseen.
TEST = """import calc
assert calc.above(calc.LIMIT + 1) and not calc.above(calc.LIMIT), "above is wrong"
"""
# The build: LIMIT must stay 3 (a fault there does not build).
BUILD = f"{PYTHON} -c 'import calc; assert calc.LIMIT == 3'"


def git(folder, *args):
    subprocess.run(["git", "-C", folder, "-c", "user.name=t", "-c", "user.email=t@t", *args],
                   check=True, capture_output=True)


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def tree_digest(folder):
    """Every file's path, mode and bytes under folder, .git's too."""
    digest = hashlib.sha256()
    for top, folders, names in sorted(os.walk(folder)):
        folders.sort()
        for name in sorted(names):
            path = os.path.join(top, name)
            digest.update(os.path.relpath(path, folder).encode())
            digest.update(str(os.stat(path).st_mode).encode())
            with open(path, "rb") as f:
                digest.update(f.read())
    return digest.hexdigest()


def fixture(folder):
    """A repository whose main holds BEFORE and whose working tree AFTER."""
    git(folder, "init", "-q", "-b", "main")
    write(os.path.join(folder, "calc.py"), BEFORE)
    os.makedirs(os.path.join(folder, "tests"))
    write(os.path.join(folder, "tests", "test_calc.py"), TEST)
    write(os.path.join(folder, ".gitignore"), "__pycache__/\n")
    git(folder, "add", ".")
    git(folder, "commit", "-q", "-m", "calc")
    write(os.path.join(folder, "calc.py"), AFTER)


def planter(folder, *args, **options):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.Popen([PYTHON, SCRIPT, *args], cwd=folder, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)


class Fixture(unittest.TestCase):
    def setUp(self):
        self.temporary = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.temporary.name, "repo")
        os.makedirs(self.folder)
        fixture(self.folder)
        self.digest = tree_digest(self.folder)

    def tearDown(self):
        self.temporary.cleanup()

    def run_planter(self, *args):
        process = planter(self.folder, "--test-command", f"PYTHONPATH=. {PYTHON} tests/test_calc.py",
                          "--build-command", BUILD, *args)
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(tree_digest(self.folder), self.digest, "the run changed the tree")
        return out, err

    def test_the_faults_no_test_caught_alone_are_reported(self):
        out, err = self.run_planter("--seed", "5")
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^mutants: seed 5 \(--seed 5 repeats this run\); "
                                   r"6 possible faults on 3 changed lines of 1 files")
        # below's two comparison faults no test sees; above's the test catches;
        # LIMIT's off by one do not build.
        self.assertEqual(sorted(lines[1:-2]), [
            "calc.py:9: boundary: return n < -LIMIT -> return n <= -LIMIT",
            "calc.py:9: comparison: return n < -LIMIT -> return n >= -LIMIT",
        ])
        self.assertRegex(lines[-2], r"^6 faults planted, 2 caught, 2 survived, 2 did not build, "
                                    r"in \d+\.\d min \(seed 5\)$")
        self.assertRegex(lines[-1], r"^a fault took \d+\.\d s on average")
        self.assertIn("not built: calc.py:1: off-by-one: LIMIT = 3 -> LIMIT = 4", err)
        self.assertIn("not built: calc.py:1: off-by-one: LIMIT = 3 -> LIMIT = 2", err)

    def test_a_seed_repeats_the_order_and_a_budget_of_faults_stops_the_run(self):
        def planted(seed):
            out, err = self.run_planter("--seed", str(seed), "--max-faults", "3")
            self.assertIn("3 faults planted", out)
            return re.findall(r"^mutants: \d/6 (\S+ \S+):", err, re.M)
        first = planted(11)
        self.assertEqual(len(first), 3)
        self.assertEqual(planted(11), first)
        orders = {tuple(planted(seed)) for seed in (1, 2, 3, 4)}
        self.assertGreater(len(orders), 1, "the seed does not pick the order")

    def test_an_interrupted_run_stops_its_tests_and_leaves_tree_and_copy_as_they_were(self):
        scratch = os.path.join(self.temporary.name, "scratch")
        marker = os.path.join(self.temporary.name, "testing")
        # The tests with no fault pass; the first fault's never end.
        slow = (f"if [ -e {marker} ]; then echo $$ > {marker}.pid; exec sleep 120; fi; "
                f"touch {marker}")
        process = planter(self.folder, "--test-command", slow, "--scratch", scratch,
                          "--seed", "1")
        deadline = time.monotonic() + 60
        while not os.path.exists(marker + ".pid") and time.monotonic() < deadline:
            self.assertIsNone(process.poll(), process.stderr.read() if process.poll() else "")
            time.sleep(0.05)
        time.sleep(0.2)  # the pid written, sleep started
        with open(marker + ".pid", encoding="utf-8") as f:
            sleeper = int(f.read())
        with open(os.path.join(scratch, "tree", "calc.py"), encoding="utf-8") as f:
            self.assertNotEqual(f.read(), AFTER, "no fault was planted in the copy")
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 128 + signal.SIGINT, err)
        self.assertIn("interrupted (SIGINT)", err)
        self.assertRegex(out, r"0 faults planted, 0 caught, 0 survived, 0 did not build")
        self.assertEqual(tree_digest(self.folder), self.digest, "the run changed the tree")
        with open(os.path.join(scratch, "tree", "calc.py"), encoding="utf-8") as f:
            self.assertEqual(f.read(), AFTER, "the fault was left in the copy")
        self.assertFalse(os.path.exists(f"/proc/{sleeper}"), "the fault's tests still run")

    def test_bad_requests(self):
        cases = [
            (["--ctest", "x", "--test-command", "true"], "--ctest selects"),
            (["--build-command", "true"], "--build-command goes with --test-command"),
            (["--base", "no-such-revision", "--test-command", "true"], "no-such-revision"),
            (["--test-command", "true", "missing.py"], "no such file: missing.py"),
            (["--test-command", "true", "--scratch", "inside"], "git does not ignore it"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                process = planter(self.folder, *args)
                out, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode, 2, out + err)
                self.assertIn(said, err)
        self.assertEqual(tree_digest(self.folder), self.digest)


# (language, line, a fault it must give), and lines that must give none.
LINE_FAULTS = [
    ("cpp", "  if (Size < Limit) return EFI_NOT_FOUND;", "boundary",
     "  if (Size <= Limit) return EFI_NOT_FOUND;"),
    ("cpp", "  if (Size < Limit) return EFI_NOT_FOUND;", "negated",
     "  if (!(Size < Limit)) return EFI_NOT_FOUND;"),
    ("cpp", "  if (Size < Limit) return EFI_NOT_FOUND;", "dropped",
     "  if (true) return EFI_NOT_FOUND;"),
    ("cpp", "  if (Size < Limit) return EFI_NOT_FOUND;", "status",
     "  if (Size < Limit) return EFI_SUCCESS;"),
    ("cpp", "  Buffer[0x1F] = 16U; // 8 more", "off-by-one", "  Buffer[0x20] = 16U; // 8 more"),
    ("cpp", "  Buffer[0x1F] = 16U; // 8 more", "off-by-one", "  Buffer[0x1F] = 15U; // 8 more"),
    ("cpp", "  gBS->FreePool(Buffer);", "removed", "  ;"),
    ("cpp", "  return Ok && !Done;", "logic", "  return Ok || !Done;"),
    ("cpp", "  return Ok && !Done;", "negated", "  return Ok && Done;"),
    ("python", "    if len(text) > LIMIT and not quiet:", "negated",
     "    if not (len(text) > LIMIT and not quiet):"),
    ("python", "    if len(text) > LIMIT and not quiet:", "negated",
     "    if len(text) > LIMIT and quiet:"),
    ("python", "    if len(text) > LIMIT and not quiet:", "dropped", "    if True:"),
    ("python", "    if len(text) > LIMIT and not quiet:", "logic",
     "    if len(text) > LIMIT or not quiet:"),
    ("python", "    return name in NAMES", "comparison", "    return name not in NAMES"),
    ("python", "        raise Failure(Exit.USAGE, 'no')", "status",
     "        raise Failure(Exit.SUCCESS, 'no')"),
    ("python", "        raise Failure(Exit.USAGE, 'no')", "removed", "        pass"),
    ("python", "    sys.exit(1)", "exit-code", "    sys.exit(0)"),
    ("python", "    count += 1", "removed", "    pass"),
    ("shell", '  [[ ${#later[@]} -eq 0 ]] || echo "and these"', "comparison",
     '  [[ ${#later[@]} -ne 0 ]] || echo "and these"'),
    ("shell", '  [[ -z $found ]] && exit 2', "negated", '  [[ -n $found ]] && exit 2'),
    ("shell", '  [[ -z $found ]] && exit 2', "exit-code", '  [[ -z $found ]] && exit 0'),
    ("shell", "  if present mtools; then", "negated", "  if ! present mtools; then"),
    ("shell", "  if present mtools; then", "dropped", "  if true; then"),
    ("shell", "  missing_in build 2>&1 >&2", "removed", "  :"),
    ("make", "ifneq ($(SERVER),0)", "negated", "ifeq ($(SERVER),0)"),
    ("make", "\t@echo $(filter-out 0,$(SIGN))", "negated", "\t@echo $(filter 0,$(SIGN))"),
    ("make", "\t@echo $(filter-out 0,$(SIGN))", "removed", "\t@:"),
    ("make", "X = $(if $(filter all,$(A)),every,one)", "dropped", "X = $(if 1,every,one)"),
]
NO_FAULTS = [
    ("cpp", "  // if (Size < Limit) return 1;"),
    ("cpp", '  Print(u"%d < %d == 3\\n");'.replace("Print(", "")),
    ("cpp", "#include <Uefi.h> // 2"),
    ("python", "    # if a > b: return 1"),
    ("python", '    "if a > b and 1 == 2"'),
    ("python", "import os  # 3"),
    ("shell", "  # exit 1 when -z"),
    ("shell", "  words='exit 1 && 2' more=\"$((3)) -eq 4\""),
    ("make", "# ifeq 1 && 2"),
    ("make", "NOTE = $(info make lab needs 2 or more && root)"),
]


class Operators(unittest.TestCase):
    def faults(self, language, line):
        masked = mutants.MASKERS[language]([line])[0]
        return mutants.faults_of_line(language, line, masked, (0, False))

    def test_each_operator_makes_its_fault(self):
        for language, line, operator, fault in LINE_FAULTS:
            with self.subTest(language=language, line=line, fault=fault):
                self.assertIn((operator, fault), self.faults(language, line))

    def test_comments_strings_and_skipped_lines_give_none(self):
        for language, line in NO_FAULTS:
            with self.subTest(language=language, line=line):
                self.assertEqual(self.faults(language, line), [])

    def test_strings_and_comments_over_lines_are_masked(self):
        cases = [
            ("python", ['x = """a', "if 1 > 2:", '"""  # 3', "y = 4"], [(4, "off-by-one")]),
            ("cpp", ["int a; /* 1", "x < 2 */ int b = 5;"], [(2, "off-by-one")]),
            ("shell", ['list="a', '  b 2"', "exit 3"], [(3, "exit-code"), (3, "off-by-one")]),
        ]
        for language, lines, wanted in cases:
            with self.subTest(language=language):
                path = {"python": "a.py", "cpp": "a.cpp", "shell": "a.sh"}[language]
                found = {(f.line, f.operator) for f in
                         mutants.faults_of_file(path, "\n".join(lines), None)}
                self.assertEqual(found, set(wanted))

    def test_a_line_that_goes_on_is_not_removed(self):
        text = "def f():\n    call(a,\n         b)\n    other(\n        c)\n    done()\n"
        removed = [f.line for f in mutants.faults_of_file("a.py", text, None)
                   if f.operator == "removed"]
        self.assertEqual(removed, [6])


class MakeTarget(unittest.TestCase):
    def test_make_mutants_passes_its_variables_to_the_planter(self):
        build = os.path.join(tempfile.gettempdir(), "mutants-make-n")
        fixed = ["/usr/bin/python3", "scripts/mutants.py", "--scratch", f"{build}/mutants"]
        cases = [
            ([], fixed),
            (["BASE=main~3", "SEED=7", "MINUTES=5", "PATHS=a.py b.sh"],
             fixed + ["--base", "main~3", "--seed", "7", "--minutes", "5", "a.py", "b.sh"]),
        ]
        clean = {key: value for key, value in os.environ.items()
                 if key not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "BASE", "SEED", "MINUTES",
                                "PATHS")}
        for variables, wanted in cases:
            with self.subTest(variables=variables):
                done = subprocess.run(["make", "-n", "-s", "--no-print-directory", "-C", ROOT,
                                       "mutants", f"BUILD={build}", *variables],
                                      capture_output=True, text=True, env=clean, check=True)
                lines = done.stdout.replace("\\\n", " ").splitlines()  # continuations joined
                runs = [line for line in lines if "scripts/mutants.py" in line]
                self.assertEqual(len(runs), 1, done.stdout)
                self.assertEqual(shlex.split(runs[0]), wanted)


if __name__ == "__main__":
    unittest.main(verbosity=2)
