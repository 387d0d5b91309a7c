"""GlyphDump's stick on a labgrid target, QEMU or a real board alike: the
environment file (--lg-env) is all that differs.

The test writes the stick (a real board's through its USB-SD-mux or USB
storage, or the command the environment's option "flasher" names; a QEMU
board's copies, in the folder its path "board" names), powers the target on,
waits for the stick's last line on the console (starting U-Boot's own boot at
once where U-Boot counts down to it), powers it off, and checks what came:
the report (or error line) with the project's report module, against
--expect FILE when given, and the cases a LAVA job finds in the same text."""

import json
import os
import shlex
import shutil
import subprocess

import pytest
from labgrid.exceptions import NoDriverFoundError

from lab import cases, verdicts


# U-Boot counts down before its own boot; the test stops the count and starts
# that boot at once (as the runner does), at U-Boot's prompt ("=> ", or the
# environment's option "uboot_prompt").
AUTOBOOT = "Hit any key to stop autoboot"
UBOOT_BOOT = "run bootcmd"


def optional_driver(target, name):
    try:
        return target.get_driver(name)
    except NoDriverFoundError:
        return None


def write_stick(target, config, stick):
    """Writes the stick as the environment says."""
    folder = config.get_paths().get("board")
    if folder:  # a QEMU board: a fresh copy of each image, under its name
        os.makedirs(folder, exist_ok=True)
        for name, image in config.get_images().items():
            shutil.copyfile(image, os.path.join(folder, name))
    mux = optional_driver(target, "USBSDMuxDriver")
    storage = optional_driver(target, "USBStorageDriver")
    if storage:
        if mux:
            mux.set_mode("host")
        storage.write_image(stick)
        if mux:
            mux.set_mode("dut")
    flasher = config.get_option("flasher", "")
    if flasher:
        subprocess.run(shlex.split(flasher) + [stick], check=True)


@pytest.fixture(scope="module")
def run(target, env, pytestconfig):
    """One boot of the stick: the console text from power-on to the stick's
    last line."""
    stick = env.config.get_image_path("stick")
    power = target.get_driver("PowerProtocol")
    console = target.get_driver("ConsoleProtocol")
    power.off()
    write_stick(target, env.config, stick)
    timeout = pytestconfig.getoption("glyphdump_timeout")
    power.on()
    try:
        index, before, _, after = console.expect([cases.STICK_PROMPT, AUTOBOOT], timeout=timeout)
        data = before + after
        if index == 1:
            console.write(b" ")
            _, before, _, after = console.expect(env.config.get_option("uboot_prompt", "=> "),
                                                 timeout=timeout)
            console.sendline(UBOOT_BOOT)
            _, more, _, last = console.expect(cases.STICK_PROMPT, timeout=timeout)
            data += before + after + more + last
    finally:
        power.off()
    return cases.console_text(data)


@pytest.fixture(scope="module")
def verdict(run, pytestconfig):
    """The one verdict on the boot, which make lab reads back (--glyphdump-results)."""
    judged = verdicts.judge(cases.monitor(run), run, pytestconfig.getoption("expect"))
    results = pytestconfig.getoption("glyphdump_results")
    if results:
        with open(results, "w", encoding="utf-8") as f:
            json.dump({"console": run, "verdict": judged.data()}, f)
    return judged


def test_report_is_sound_and_as_expected(verdict):
    assert verdict.check_ok, verdict.check


def test_every_case_is_there_and_passes(verdict):
    assert not verdict.problems, "\n".join(verdict.problems)
