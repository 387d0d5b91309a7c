#!/usr/bin/python3
"""The path of a real PC whose db holds its maker's keys alone, on Debian's
x64 store with Microsoft's keys enrolled and Secure Boot on: the signed stick
is refused; its \\GlyphDump.cer is then enrolled into db through the
firmware's own setup menu, key by key over the serial console (Device
Manager, Secure Boot Configuration, Custom Mode, DB Options, Enroll Signature
Using File, the stick's volume, the file, Commit), and the menu's Reset ends
the boot. With that store the signed stick runs and saves its report, while
an unsigned stick is still refused. Many boots and a menu driven at the speed
a person types: labelled long."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import replace

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import qemu, runner, secureboot  # noqa: E402
from glyphdump.request import resolved  # noqa: E402
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import ARCHS, EDK2, first_arch_of, image_path  # noqa: E402

# On the pair whose store has its maker's keys (the records': x64).
ARCH = os.environ.get("GLYPHDUMP_ARCH") or first_arch_of("enroll_menu")
CODE, STORE = (file.path for file in ARCHS[ARCH].firmware[EDK2].makers_keys)
CHECK = os.path.join(ROOT, "tools", "glyphdump-check")
EXPECTED = os.path.join(ROOT, "tests", "firmware", "expected", "report-Z.txt")
VOLUME = "@@1M"  # the stick's EFI System Partition starts 1 MiB in

DOWN, ENTER, ESC = b"\x1b[B", b"\r", b"\x1b"
# The menu, as (key, a line the screen shows once the key took). The browser
# draws a highlight moved onto an item by drawing that item again, and a new
# form whole. Enter is never pressed on "Attempt Secure Boot": that turns
# Secure Boot off.
ENROLL_DB = [
    (DOWN, "take you to the"),                       # Device Manager's help
    (ENTER, "Secure Boot Configuration"),            # the Device Manager's form
    (DOWN, "RAM Disk Configuration"),
    (DOWN, "Secure Boot Configuration"),
    (ENTER, "Current Secure Boot State"),
    (DOWN, "Attempt Secure Boot"),
    (DOWN, "Secure Boot Mode:"),                     # its help
    (ENTER, "Custom Mode"),                          # the choice pops up
    (DOWN, "Custom Mode"),
    (ENTER, "Custom Secure Boot Options"),           # shown in Custom Mode alone
    (DOWN, "Custom Secure Boot Options"),
    (ENTER, "DBT Options"),
    (DOWN, "KEK Options"),
    (DOWN, "DB Options"),
    (ENTER, "Delete Signature"),
    (ENTER, "Enroll Signature Using File"),
    (ENTER, "File Explorer"),                        # the volumes: the stick alone
    (ENTER, "GlyphDump.cer"),                        # its root folder
    (DOWN, "***NEW FOLDER***"),
    (DOWN, "***NEW FOLDER***"),                      # left for a blank line of the list
    (DOWN, "<EFI>"),
    (DOWN, "GlyphDump.efi"),
    (DOWN, "GlyphDump.cer"),
    (ENTER, "Commit Changes and Exit"),              # back, the file named
    (DOWN, "Signature GUID"),
    (DOWN, "Commit Changes and Exit"),
    (ENTER, "Enroll/Delete"),                        # back in Custom Secure Boot Options

    (ESC, "Reset Secure Boot Keys"),
    (ESC, "Devices List"),
    (ESC, "Boot Maintenance Manager"),               # the front page
    (DOWN, "Boot Manager"),
    (DOWN, "Boot Maintenance Manager"),
    (DOWN, "Continue"),
    (DOWN, "Reset"),
    (ENTER, None),                                   # the machine resets: QEMU ends
]
FRONT_PAGE = "Boot Maintenance Manager"
# Under emulation a key that comes sooner than this after the last is lost.
KEY_GAP = 1.5
# Quiet this long after the line came: the form is drawn whole.
SETTLED = 0.7
STEP_SECONDS = 60.0


def screen_text(data):
    """The menu's text: each cursor move or colour change starts a line."""
    return re.sub(r"\x1b\[[0-9;?=]*[A-Za-z]", "\n", data.decode("latin-1"))


def shown(data):
    """What the screen drew in data, a line for each piece of text."""
    return "\n".join(line.strip() for line in screen_text(data).splitlines() if line.strip())


class Menu:
    """Drives the setup menu over the serial console as qemu.run's answer:
    ESC until the front page stands, then each key of steps once the screen
    shows what the last key was to bring, and never sooner than KEY_GAP after
    it. Each step's time is kept in `log`; `stuck` names a step whose line never
    came."""

    def __init__(self, steps):
        self.steps, self.index = list(steps), -1
        self.sent_at = self.grew_at = self.seen_at = 0.0
        self.mark = self.length = 0
        self.log, self.stuck = [], None

    def answer(self, console, send):
        now = time.monotonic()
        if len(console) != self.length:
            self.length, self.grew_at = len(console), now
        if self.index < 0:
            # Every ESC while the firmware boots asks for its setup, once it listens.
            if FRONT_PAGE.encode() not in console:
                if now - self.sent_at > 0.5:
                    send(ESC)
                    self.sent_at = now
                return False
            self.index, self.mark, self.seen_at = 0, len(console), now
            return False
        if self.index > 0:
            expected = self.steps[self.index - 1][1]
            if expected is None:
                return False  # the last key sent: QEMU ends by itself
            if not self.seen_at:
                if expected not in screen_text(console[self.mark:]):
                    if now - self.sent_at > STEP_SECONDS:
                        self.stuck = f"{expected!r} never came after key {self.index}"
                        return True
                    return False
                self.seen_at = now
                self.log.append((self.index, expected, round(now - self.sent_at, 1)))
        if now - self.grew_at < SETTLED or now - self.sent_at < KEY_GAP:
            return False
        if self.index == len(self.steps):
            return False
        key = self.steps[self.index][0]
        self.mark = len(console)
        send(key)
        self.sent_at, self.seen_at = now, 0.0
        self.index += 1
        return False


def make_stick(folder, name, signing):
    out = os.path.join(folder, name)
    command = [sys.executable, os.path.join(ROOT, "scripts", "usb-image.py"), out,
               f"{ARCH}:{image_path(ARCH, 'boot/StartGlyphDump.efi')}:{image_path(ARCH)}"]
    subprocess.run(command + (["--sign", *signing] if signing else []), check=True)
    return out


def enroll_through_menu(disk, store, keep):
    """Boots disk (a copy) on store (written in place) and drives the menu;
    returns the Menu and the boot's RunResult."""
    request = resolved(runner.Request(arch=ARCH, code=CODE, vars=store,
                                       mode=runner.BootDisk(disk)))
    result = runner.RunResult(Exit.SUCCESS)
    menu = Menu(ENROLL_DB)
    # The boot manager waits for the setup key as long as a PC's logo stays
    # (10 s; without it, it waits not at all), and goes on at the key.
    line = qemu.command(request, store, disk) + ["-boot", "menu=on,splash-time=10000"]
    try:
        qemu.run(line, result, time.monotonic() + 600, [menu],
                 b"BdsDxe", 120, 600)
    except qemu.Failure as failure:
        result.exit_code, result.message = failure.code, str(failure)
    finally:
        qemu.keep(keep, result, disk)
    return menu, result


class MakersKeys(unittest.TestCase):
    def test_refused_then_enrolled_through_the_menu_then_it_runs(self):
        with tempfile.TemporaryDirectory() as folder:
            signer = secureboot.make_key(folder, "db")
            signed = make_stick(folder, "signed.img", signer)
            unsigned = make_stick(folder, "unsigned.img", None)
            store = shutil.copy(STORE, os.path.join(folder, "vars.fd"))
            on = runner.Request(arch=ARCH, code=CODE, vars=store, timeout=300)

            refused = runner.run(replace(on, mode=runner.BootDisk(signed)))
            self.assertEqual(refused.exit_code, Exit.REFUSED, refused.message)
            self.assertRegex(refused.message, r"^the firmware refused the stick's start-up "
                                              r"image: BdsDxe: failed to load Boot\w+ .*: "
                                              r"Access Denied$")

            started = time.monotonic()
            menu, booted = enroll_through_menu(shutil.copy(signed, os.path.join(
                folder, "menu.img")), store, os.path.join(folder, "menu"))
            menu_seconds = time.monotonic() - started
            with open(os.path.join(folder, "menu", "console.log"), "rb") as f:
                console = f.read()
            self.assertIsNone(menu.stuck, f"{menu.stuck}; after {menu.log[-3:]}:\n"
                                          f"{shown(console[-8000:])}")
            self.assertEqual(booted.exit_code, Exit.SUCCESS, booted.message)
            self.assertEqual(menu.index, len(ENROLL_DB), "the menu's Reset came before the end")
            print(f"menu enrollment: {len(ENROLL_DB)} keys in {menu_seconds:.0f} s",
                  file=sys.stderr)

            keep = os.path.join(folder, "ran")
            ran = runner.run(replace(on, mode=runner.BootDisk(signed), keep=keep))
            self.assertEqual(ran.exit_code, Exit.SUCCESS, ran.message)
            report = os.path.join(folder, "glyphdump-report.txt")
            subprocess.run(["mcopy", "-n", "-i", ran.kept_disk + VOLUME,
                            "::/glyphdump-report.txt", report], check=True)
            checked = subprocess.run([sys.executable, CHECK, report, "--expect", EXPECTED],
                                     capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

            still = runner.run(replace(on, mode=runner.BootDisk(unsigned)))
            self.assertEqual(still.exit_code, Exit.REFUSED, still.message)
            self.assertIn("Access Denied", still.message)


if __name__ == "__main__":
    unittest.main(verbosity=2)
