#!/usr/bin/python3
"""The install groups against what each make target runs. Every command and
file the build, the scripts, the runner and the tests call must come, on a
fresh Debian 12 machine, from a package of the groups the target asks
scripts/install-deps.sh for, from what those packages depend on, or from the
base system. The groups each target asks for come from make itself (make -n),
the packages each group names from the installer (--packages), and the
package behind each command or file from dpkg on this machine, where `make
test` has installed its groups. Boots nothing."""

import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump.firmware import ARCHS, pairs  # noqa: E402

INSTALLER = os.path.join(ROOT, "scripts", "install-deps.sh")
PYTHON = "/usr/bin/python3"  # Debian's, which sees Debian's modules
SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])

# What each part calls: (command, file or python:MODULE or clang-runtime:NAME,
# the file that calls it, a word of that file that names it).
USES = {
    "build": [
        ("clang++", "cmake/uefi-common.cmake", "clang++"),
        ("lld-link", "cmake/uefi-common.cmake", "lld-link"),
        ("cmake", "Makefile", "cmake"),
        ("ninja", "Makefile", "ninja"),
        ("/usr/bin/python3", "Makefile", "/usr/bin/python3"),
    ],
    "build-riscv64": [
        ("ld.lld", "cmake/uefi-riscv64.cmake", "ld.lld"),
        ("python:elftools", "tools/glyphdump/elf.py", "elftools"),
    ],
    "host": [
        ("clang++", "Makefile", "clang++"),
        ("ctest", "Makefile", "ctest"),
        ("/usr/include/gtest/gtest.h", "cmake/host.cmake", "GTest"),
        ("clang-runtime:asan", "cmake/host.cmake", "address"),
        ("clang-runtime:ubsan_standalone", "cmake/host.cmake", "undefined"),
        ("clang-runtime:fuzzer", "cmake/fuzz.cmake", "fuzzer"),
    ],
    # The tests of the images, the tools and the stick.
    "tests": [
        ("llvm-objdump", "tests/image/check_image.py", "llvm-objdump"),
        ("llvm-objdump-14", "tests/image/check_image.py", "llvm-objdump-14"),
        ("clang", "tests/tools/test_elf_to_pe.py", '"clang"'),
        ("ld.lld", "tests/tools/test_elf_to_pe.py", "ld.lld"),
        ("llvm-readobj", "tests/tools/test_elf_to_pe.py", "llvm-readobj"),
        ("python:elftools", "tests/tools/test_elf_to_pe.py", "elf_to_pe"),
        ("ps", "tests/tools/test_runner.py", '"ps"'),
        ("mcopy", "tests/tools/test_usb.py", "mcopy"),
        ("mdel", "tests/tools/test_usb.py", "mdel"),
        ("mdir", "tests/tools/test_usb.py", "mdir"),
        ("sfdisk", "tests/tools/test_usb.py", "sfdisk"),
        ("sbverify", "tests/tools/test_sign.sh", "sbverify"),
        ("openssl", "tests/tools/test_sign.sh", "openssl"),
    ],
    "usb": [
        ("sfdisk", "scripts/usb-image.py", "sfdisk"),
        ("mformat", "scripts/usb-image.py", "mformat"),
        ("mmd", "scripts/usb-image.py", "mmd"),
        ("mcopy", "scripts/usb-image.py", "mcopy"),
    ],
    "sign": [
        ("sbsign", "scripts/sign.sh", "sbsign"),
        ("faketime", "scripts/sign.sh", "faketime"),
        ("openssl", "scripts/make-keys.sh", "openssl"),
        ("sbsign", "tools/glyphdump/secureboot.py", "sbsign"),
        ("openssl", "tools/glyphdump/secureboot.py", "openssl"),
        ("cert-to-efi-sig-list", "tools/glyphdump/secureboot.py", "cert-to-efi-sig-list"),
        ("sign-efi-sig-list", "tools/glyphdump/secureboot.py", "sign-efi-sig-list"),
    ],
    "png": [("python:PIL", "tools/glyphdump/report.py", "PIL"),
            ("python:PIL", "tools/glyphdump/diff_picture.py", "PIL")],
    "browser": [("chromium", "tests/tools/test_report_browser.py", '"chromium"')],
    # LAVA's schemas, which make test checks the lab's jobs with.
    "lab-jobs": [
        ("python:lava_common", "tests/tools/test_lab.py", "lava_common"),
        ("python:jinja2", "lab/lava/templates.py", "jinja2"),
        ("python:yaml", "lab/generate.py", "yaml"),
    ],
    # The lab's own: make lab and make test-long alone.
    "lab": [
        ("lava-run", "lab/run.py", "lava-run"),
        ("python:lava_dispatcher", "tests/tools/test_lab.py", "lava_dispatcher"),
        ("python:labgrid", "lab/labgrid/strategy.py", "labgrid"),
    ],
    "lint": [
        ("clang-tidy", "scripts/lint.sh", "clang-tidy"),
        ("run-clang-tidy", "scripts/lint.sh", "run-clang-tidy"),
        ("cppcheck", "scripts/lint.sh", "cppcheck"),
    ],
    "bench": [("/usr/include/benchmark/benchmark.h", "cmake/bench.cmake", "benchmark")],
    "mutants": [("git", "scripts/mutants.py", '"git"')],
}

# The architectures `make test` was asked to cover ("all", or the ARCH
# given): what it installed before this test runs.
TESTED = os.environ.get("GLYPHDUMP_TEST_ARCHS", "all").replace(";", " ").split()
TESTED_ARCHS = list(ARCHS) if "all" in TESTED else TESTED
TEST_VARIABLES = [] if "all" in TESTED else ["ARCH=" + " ".join(TESTED)]
TEST_PARTS = ["build", "host", "tests", "usb", "sign", "png", "browser", "lab-jobs"] + (
    ["build-riscv64"] if "riscv64" in TESTED_ARCHS else [])

# What each target runs, as make is asked for it: the parts above, and the
# pairs it boots: every family of the architectures given (by name, or "all"
# for every one), or, as `make run` boots, their own family alone.
TARGETS = [
    ("image", [], ["build"], None),
    ("image", ["ARCH=riscv64"], ["build", "build-riscv64"], None),
    ("run", [], ["build"], ("own", ["ia32"])),
    ("run", ["ARCH=riscv64"], ["build", "build-riscv64"], ("own", ["riscv64"])),
    ("run", ["PNG=glyph.png"], ["build", "png"], ("own", ["ia32"])),
    ("run", ["SECURE_BOOT=1"], ["build", "sign"], ("own", ["ia32"])),
    ("usb", [], ["build", "usb"], None),
    ("usb", ["ARCH=all"], ["build", "build-riscv64", "usb"], None),
    ("usb", ["SIGN=1"], ["build", "usb", "sign"], None),
    ("keys", [], ["sign"], None),
    ("sign", [], ["build", "sign"], None),
    ("host", [], ["host"], None),
    ("fuzz", [], ["host"], None),
    ("test", TEST_VARIABLES, TEST_PARTS, ("every", TESTED_ARCHS)),
    ("test-long", TEST_VARIABLES, TEST_PARTS + ["lab"], ("every", TESTED_ARCHS)),
    ("lab", TEST_VARIABLES, ["build", "usb", "lab-jobs", "lab"], ("every", TESTED_ARCHS)),
    ("lint", [], ["build", "host", "lint"], None),
    ("bench", [], ["build", "build-riscv64", "bench"], ("every", list(ARCHS))),
    ("report", [], ["build", "build-riscv64", "png"], ("every", list(ARCHS))),
    ("report", ["LOGS=a.log"], ["png"], None),
    # It runs make test's tests in a copy of the tree.
    ("mutants", TEST_VARIABLES, TEST_PARTS + ["mutants"], ("every", TESTED_ARCHS)),
]
# Only what `make test` installed is surely on this machine: what another
# target needs, and is not here, has no package to look up.
INSTALLED_TARGETS = ("test",)
# The lab's own packages, which neither make run nor make test may install:
# LAVA's dispatcher pulls in hundreds more and a service at boot.
LAB_ONLY = {"lava-dispatcher", "python3-labgrid"}


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


@functools.lru_cache(maxsize=None)
def groups_of(target, variables):
    """The groups make asks the installer for, for target (variables a tuple)."""
    # Nothing of the make that runs the tests (its ARCH=, say) reaches this one.
    clean = {key: value for key, value in os.environ.items()
             if key not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "ARCH", "FIRMWARE", "PNG",
                            "SECURE_BOOT", "BUILD")}
    done = run(["make", "-n", "-s", "--no-print-directory", "-C", ROOT, target, *variables],
               env=clean)
    asked = [line.split()[1:] for line in done.stdout.splitlines()
             if line.startswith("scripts/install-deps.sh ")]
    assert len(asked) == 1, f"make -n {target} asks the installer {len(asked)} times"
    return asked[0]


@functools.lru_cache(maxsize=None)
def packages_of_groups(groups):
    done = run(["bash", INSTALLER, "--packages", *groups], check=True)
    return set(done.stdout.split())


@functools.lru_cache(maxsize=None)
def base_system():
    """What a fresh Debian 12 has: the required and essential packages, apt,
    and make, the one thing the README has the user install."""
    done = run(["dpkg-query", "-W", "-f", "${Package} ${Priority} ${Essential}\n"], check=True)
    base = {"apt", "make"}
    for line in done.stdout.splitlines():
        name, priority, essential = (line.split() + ["", ""])[:3]
        if priority == "required" or essential == "yes":
            base.add(name)
    return base


@functools.lru_cache(maxsize=None)
def dependencies():
    """What each package the groups name, and each it pulls in, depends on
    (Depends and Pre-Depends alone: the installer leaves recommended packages
    out; a virtual package by each package that provides it)."""
    every = set().union(*(packages_of_groups(tuple(groups_of(target, tuple(variables))))
                          for target, variables, _, _ in TARGETS))
    done = run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances",
                *sorted(every)], check=True)
    graph, current = {}, None
    for line in done.stdout.splitlines():
        if not line.startswith(" "):
            current = line.strip().strip("<>")
            graph.setdefault(current, set())
        elif "Depends:" in line:
            graph[current].add(line.split(":", 1)[1].strip().strip("<>"))
        elif line.startswith("    "):  # a provider of the virtual package just named
            graph[current].add(line.strip())
    return graph


def provided(groups):
    """The packages the groups install, with all they depend on, and the base system."""
    graph, seen = dependencies(), set()
    todo = list(packages_of_groups(tuple(groups)))
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo += graph.get(name, ())
    return seen | base_system()


def located(need):
    """The file behind a need on this machine, or None."""
    kind, _, name = need.partition(":")
    if kind == "python" and name:
        done = run([PYTHON, "-c", f"import {name}; print({name}.__file__)"])
        return os.path.dirname(done.stdout.strip()) if done.returncode == 0 else None
    if kind == "clang-runtime" and name:
        folder = run(["clang++", "-print-runtime-dir"]).stdout.strip()
        found = os.path.join(folder, f"libclang_rt.{name}-x86_64.a")
        return found if os.path.exists(found) else None
    if need.startswith("/"):
        return need if os.path.exists(need) else None
    return shutil.which(need, path=SEARCH_PATH)


def candidates(path):
    """path as named, as its link leads, and under the other half of Debian's merged /usr."""
    found = [path, os.path.realpath(path)]
    return found + [each[len("/usr"):] if each.startswith("/usr/") else "/usr" + each
                    for each in found]


def owners(needs):
    """need -> the packages that ship its file (None when it is not here), by one dpkg call."""
    paths = {need: located(need) for need in needs}
    asked = sorted({each for path in paths.values() if path for each in candidates(path)})
    shipped = {}
    for line in run(["dpkg", "-S", *asked]).stdout.splitlines():
        if line.startswith("diversion ") or ": " not in line:
            continue
        names, path = line.split(": ", 1)
        shipped.setdefault(path, set()).update(
            name.strip().split(":")[0] for name in names.split(","))
    return {need: None if path is None else
            set().union(*(shipped.get(each, set()) for each in candidates(path)))
            for need, path in paths.items()}


def pair_needs(boots):
    """The runner's QEMU and firmware files for the pairs a target boots."""
    if boots is None:
        return []
    which, archs = boots
    chosen = [(arch, family) for arch, family in pairs()
              if arch in archs and (which == "every" or family == ARCHS[arch].default_family)]
    needs = []
    for arch, family in chosen:
        needs.append((ARCHS[arch].qemu, f"the runner, for {arch} on {family}"))
        needs += [(f.path, f"the runner, for {arch} on {family}")
                  for f in ARCHS[arch].firmware[family].files]
    return needs


# make's variables that a user's environment may hold: each test says its own.
MAKE_VARIABLES = ("ARCH", "FIRMWARE", "BUILD", "MAKEFLAGS", "MAKELEVEL", "MFLAGS")


def make(*arguments, build):
    environment = {name: value for name, value in os.environ.items()
                   if name not in MAKE_VARIABLES}
    return subprocess.run(["make", "--no-print-directory", "-C", ROOT, *arguments,
                           f"BUILD={build}"], capture_output=True, text=True, env=environment)


class BadValues(unittest.TestCase):
    def test_each_is_named_with_the_valid_ones_before_anything_is_built_or_installed(self):
        archs = ", ".join(ARCHS)
        # make's arguments, as a user gives them -> the one line make stops with
        cases = [
            (["run", "ARCH=mips"], f"ARCH=mips is no architecture here: {archs}"),
            (["run", "ARCH=riscv64", "FIRMWARE=edk2"],
             "FIRMWARE=edk2 is not there for ARCH=riscv64: riscv64 has u-boot"),
            (["run", "FIRMWARE=uboot"], "FIRMWARE=uboot is no firmware family: edk2, u-boot"),
            (["run", "ARCH=all"],
             f"ARCH=all stands for every architecture; this target takes one: {archs}"),
            (["image", "ARCH=all"],
             f"ARCH=all stands for every architecture; this target takes one: {archs}"),
            # the default target: the image
            (["ARCH=all"], f"ARCH=all stands for every architecture; this target takes one: "
                           f"{archs}"),
            (["sign", "ARCH=x64 arm"],
             f"ARCH=x64 arm is not one architecture; this target takes one: {archs}"),
            (["usb", "ARCH=mips"], f"ARCH=mips is no architecture here: {archs}, or all for "
                                   "every one"),
            (["lab", "ARCH=mips"], f"ARCH=mips is no architecture here: {archs}, or all for "
                                   "every one"),
            (["lab", "FIRMWARE=bogus"], "FIRMWARE=bogus is no firmware family: edk2, u-boot"),
            (["lab", "ARCH=riscv64", "FIRMWARE=edk2"],
             "FIRMWARE=edk2 is not there for ARCH=riscv64: riscv64 has u-boot"),
            (["test", "ARCH=sparc"], f"ARCH=sparc is no architecture here: {archs}, or all "
                                     "for every one"),
            (["images", "run", "ARCH=all"],
             f"ARCH=all stands for every architecture; this target takes one: {archs}"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            build = os.path.join(folder, "build")
            for arguments, said in cases:
                with self.subTest(arguments):
                    done = make(*arguments, build=build)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertEqual(done.stdout, "")
                    self.assertRegex(done.stderr, rf"^Makefile:\d+: \*\*\* {re.escape(said)}\.  "
                                                  r"Stop\.\n$")
                    self.assertFalse(os.path.exists(build), "it built or wrote before it stopped")
            # What the records have passes the check: make -n goes on to the recipes.
            for arguments in (["run", "ARCH=riscv64"], ["run", "ARCH=x64", "FIRMWARE=u-boot"],
                              ["usb", "ARCH=all"], ["lab", "FIRMWARE=edk2"],
                              ["test", "ARCH=arm"], ["clean", "ARCH=mips"]):
                with self.subTest(arguments):
                    done = make("-n", *arguments, build=build)
                    self.assertEqual((done.returncode, done.stderr), (0, ""))


class InstallGroups(unittest.TestCase):
    def test_each_use_is_named_by_the_file_that_calls_it(self):
        for part, uses in USES.items():
            for need, caller, word in uses:
                with self.subTest(need=need, caller=caller):
                    with open(os.path.join(ROOT, caller), encoding="utf-8") as f:
                        self.assertIn(word, f.read(), f"{caller} no longer calls {need}")

    def test_each_target_installs_what_it_runs(self):
        wanted = {}
        for target, variables, parts, boots in TARGETS:
            wanted[(target, *variables)] = (
                [(need, caller) for part in parts for need, caller, _ in USES[part]] +
                pair_needs(boots))
        packages = owners({need for needs in wanted.values() for need, _ in needs})
        for (target, *variables), needs in wanted.items():
            name = " ".join(["make", target, *variables])
            with self.subTest(name):
                groups = groups_of(target, tuple(variables))
                have = provided(groups)
                unmet = []
                for need, caller in needs:
                    if packages[need] is None and target not in INSTALLED_TARGETS:
                        continue
                    if packages[need] is None:
                        unmet.append(f"{need} ({caller}) is on no path here: no group installs it")
                    elif not packages[need] & have:
                        unmet.append(f"{need} ({caller}) comes from "
                                     f"{', '.join(sorted(packages[need]))}, which none of the "
                                     f"groups installs")
                self.assertEqual(unmet, [], f"{name} asks for the groups {' '.join(groups)}")

    def test_make_run_and_make_test_leave_the_labs_packages_out(self):
        for target, variables in (("run", ()), ("test", ()), ("test", ("ARCH=x64",))):
            with self.subTest(target=target, variables=variables):
                # make run's --also groups too: the one command it prints serves make test.
                groups = tuple(group for group in groups_of(target, variables) if group != "--also")
                self.assertEqual(packages_of_groups(groups) & LAB_ONLY, set(),
                                 f"make {target} installs the lab's packages")
        for target in ("test-long", "lab"):
            with self.subTest(target=target):
                self.assertLessEqual(LAB_ONLY, packages_of_groups(tuple(groups_of(target, ()))),
                                     f"make {target} leaves the lab's packages out")

    def test_a_tool_a_test_or_script_starts_is_in_the_table(self):
        """Commands started from Python (a list's first string, which(),
        the signing helper) and the first word of a shell script's lines:
        each one outside the base system is one of the uses above."""
        named = {need for uses in USES.values() for need, _, _ in uses}
        named |= {ARCHS[arch].qemu for arch in ARCHS}
        started = {}
        python_call = re.compile(r'(?:\[\s*|which\(\s*|_tool\(\s*|run\(\s*)"([\w.+-]+)"')
        shell_word = re.compile(r"^\s*(?:if |then |else |! |\S+=\$\()?\s*([\w.+-]+)", re.M)
        for folder in ("scripts", "tests", "tools"):
            for top, _, files in os.walk(os.path.join(ROOT, folder)):
                for file in files:
                    path = os.path.join(top, file)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        text = f.read()
                    if file.endswith(".py") or text.startswith("#!/usr/bin/python3") or \
                            text.startswith("#!/usr/bin/env python3"):
                        found = python_call.findall(text)
                    elif file.endswith(".sh") or text.startswith("#!/usr/bin/env bash"):
                        found = shell_word.findall(text)
                    else:
                        continue
                    for word in found:
                        started.setdefault(word, os.path.relpath(path, ROOT))
        unknown = []
        words = {word for word in started if word not in named}
        packages = owners({word for word in words if shutil.which(word, path=SEARCH_PATH)})
        for word, where in sorted(started.items()):
            if word not in packages or os.path.basename(INSTALLER) in where:
                continue
            if packages[word] and not packages[word] <= base_system():
                unknown.append(f"{word} ({where}, from {', '.join(sorted(packages[word]))})")
        self.assertEqual(unknown, [], "commands no part of the table above names")


# apt-get as the installer calls it, in a folder of the test's: what it was
# asked and whether a policy-rc.d refused starts as it installed, into calls;
# it enables the units of "enables" and fails when "refuse" is there.
FAKE_APT = """#!/bin/sh
folder=$(dirname "$0")/..
case " $* " in
  *" --assume-no "*) echo "Need to get 5 MB of archives."; exit 1 ;;
  *" install "*)
    "$GLYPHDUMP_POLICY_RC" x start >/dev/null 2>&1
    echo "apt-get install (policy-rc.d: $?)" >> "$folder/calls"
    for unit in $(cat "$folder/enables"); do
      case $unit in
        rc*) for level in $(echo "${unit%%:*}" | tr , " "); do  # rc2.d,rcS.d:name: a script's
               ln -sf ../init.d/${unit#*:} "$GLYPHDUMP_ETC/$level/S01${unit#*:}"
             done ;;
        *) ln -sf /lib/systemd/system/$unit "$GLYPHDUMP_ETC/systemd/system/multi-user.target.wants/$unit" ;;
      esac
    done
    [ ! -e "$folder/refuse" ] || { echo "E: refused" >&2; exit 100; } ;;
esac
"""
# systemctl disable, which removes the unit's links.
FAKE_SYSTEMCTL = """#!/bin/sh
folder=$(dirname "$0")/..
echo "systemctl $1 (policy-rc.d there: $(test -e "$GLYPHDUMP_POLICY_RC" && echo yes || echo no))" \\
  >> "$folder/calls"
for unit; do rm -f "$GLYPHDUMP_ETC"/systemd/system/*.wants/"$unit"; done
"""
# update-rc.d NAME disable LEVEL...: its start links in those levels become stop links.
FAKE_UPDATE_RC = """#!/bin/sh
folder=$(dirname "$0")/..
echo "update-rc.d $*" >> "$folder/calls"
name=$1; shift 2
for level; do
  for link in "$GLYPHDUMP_ETC/rc$level.d/S"??"$name"; do
    [ -L "$link" ] && mv "$link" "$GLYPHDUMP_ETC/rc$level.d/K01$name"
  done
done
"""


class Services(unittest.TestCase):
    def install(self, folder, enables, refuse=False, own_policy=False):
        """The lab's group installed by a copy of the installer (lava-run
        missing) through the fakes; (exit, stderr, calls, units left)."""
        bin_folder = os.path.join(folder, "bin")
        os.makedirs(bin_folder)
        for name, text in (("apt-get", FAKE_APT), ("systemctl", FAKE_SYSTEMCTL),
                           ("update-rc.d", FAKE_UPDATE_RC),
                           ("sudo", '#!/bin/sh\n[ "$1" != -n ] || shift\nexec "$@"\n')):
            with open(os.path.join(bin_folder, name), "w", encoding="ascii") as f:
                f.write(text)
            os.chmod(os.path.join(bin_folder, name), 0o755)
        with open(INSTALLER, encoding="utf-8") as f:
            script = f.read().replace('"lab      lava-run ', '"lab      no-lava-run-here ')
        with open(os.path.join(folder, "install-deps.sh"), "w", encoding="utf-8") as f:
            f.write(script)
        etc = os.path.join(folder, "etc")
        units = os.path.join(etc, "systemd", "system")
        os.makedirs(os.path.join(units, "multi-user.target.wants"))
        os.symlink("/lib/systemd/system/ssh.service",
                   os.path.join(units, "multi-user.target.wants", "ssh.service"))
        for level in "2345S":
            os.makedirs(os.path.join(etc, f"rc{level}.d"))
        os.symlink("../init.d/ssh", os.path.join(etc, "rc2.d", "S01ssh"))
        with open(os.path.join(folder, "enables"), "w", encoding="ascii") as f:
            f.write(" ".join(enables))
        if refuse:
            open(os.path.join(folder, "refuse"), "w").close()
        policy = os.path.join(folder, "policy-rc.d")
        if own_policy:
            with open(policy, "w", encoding="ascii") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(policy, 0o755)
        open(os.path.join(folder, "calls"), "w").close()
        done = run(["bash", os.path.join(folder, "install-deps.sh"), "lab"],
                   env={**os.environ, "PATH": bin_folder + os.pathsep + os.environ["PATH"],
                        "GLYPHDUMP_ETC": etc, "GLYPHDUMP_POLICY_RC": policy,
                        "GLYPHDUMP_INSTALL_LOG": os.path.join(folder, "log")})
        with open(os.path.join(folder, "calls"), encoding="utf-8") as f:
            calls = f.read().splitlines()
        left = sorted(os.listdir(os.path.join(units, "multi-user.target.wants")) +
                      [name for level in "2345S" for name in os.listdir(
                          os.path.join(etc, f"rc{level}.d")) if name.startswith("S")])
        return done.returncode, done.stderr, calls, left

    def test_no_install_leaves_a_service_at_boot_that_was_not_there_before(self):
        installed = "apt-get install (policy-rc.d: 101)"
        # units the packages enable, apt refuses, a policy-rc.d of the machine's
        # -> exit, what was done in order, what the last line says was disabled
        cases = [
            (["lava-worker.service"], False, False, 0,
             [installed, "systemctl disable (policy-rc.d there: no)"], "lava-worker.service"),
            (["lava-worker.service", "ssh.service", "lvm2-monitor.service"], False, False, 0,
             [installed, "systemctl disable (policy-rc.d there: no)"],
             "lava-worker.service lvm2-monitor.service"),
            ([], False, False, 0, [installed], None),
            # Init scripts' start links, which a machine without systemd follows.
            (["rc2.d,rc5.d:mdadm", "rc2.d:ssh", "rcS.d,rc2.d:udev", "uuidd.socket"], False, False,
             0, [installed, "systemctl disable (policy-rc.d there: no)",
                 "update-rc.d mdadm disable 2 3 4 5", "update-rc.d udev disable 2 3 4 5",
                 "update-rc.d udev disable S"], "uuidd.socket mdadm udev"),
            (["lava-worker.service"], True, False, 1,
             [installed, "systemctl disable (policy-rc.d there: no)"], "lava-worker.service"),
            # The machine's own policy is its say: left as it is.
            (["lava-worker.service"], False, True, 0,
             ["apt-get install (policy-rc.d: 0)", "systemctl disable (policy-rc.d there: yes)"],
             "lava-worker.service"),
        ]
        for enables, refuse, own_policy, code, calls, disabled in cases:
            with self.subTest(enables=enables, refuse=refuse, own_policy=own_policy), \
                    tempfile.TemporaryDirectory() as folder:
                done, said, made, left = self.install(folder, enables, refuse, own_policy)
                self.assertEqual(done, code, said)
                self.assertEqual(made, calls, said)
                self.assertEqual(left, ["S01ssh", "ssh.service"], "a service left enabled at boot")
                self.assertEqual(os.path.exists(os.path.join(folder, "policy-rc.d")), own_policy,
                                 "the installer's policy-rc.d outlived the install")
                self.assertIn("install-deps: the lab's packages, for make lab and make "
                              "test-long alone", said)
                line = ("install-deps: disabled at boot what the packages enabled, which was "
                        f"not before: {disabled}")
                if disabled:
                    self.assertIn(line, said)
                else:
                    self.assertNotIn("disabled at boot", said)


if __name__ == "__main__":
    unittest.main(verbosity=2)
