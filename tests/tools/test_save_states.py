#!/usr/bin/python3
"""The stick's save holds through any power cut: on each stick pair (edk2
for IA32, U-Boot for AArch64) a boot is logged write by write (QEMU's
blklogwrites), and every disk state a cut can leave in it (disk_states.py:
after each write, each write torn, each order between flushes) must keep one
whole report, old or new, under the name the README gives: \\USE-NEW
standing, \\glyphdump-report.new; else \\glyphdump-report.txt. A boot must
end with the new report under the main name alone.

It starts with the first save on a new stick and a save over a report
already there; each kind of state those boots can leave (which of the three
names stand, and as what) is then the start of a boot of its own, and so on
until no boot leaves a kind not seen before. Before such a boot, every whole
copy on it is rewritten in place as another text of the same length, so that
old and new tell apart. Each state the reader sees at a flush is read with
mtools too, and the two must agree. Many boots: labelled long."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)
import disk_states  # noqa: E402
from glyphdump import runner  # noqa: E402
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import image_path, stick_pairs  # noqa: E402

REPORT, SPARE, MARK = "glyphdump-report.txt", "glyphdump-report.new", "USE-NEW"
NAMES = (REPORT, SPARE, MARK)
BACK = "GlyphDump: a save was interrupted; its whole copy \\glyphdump-report.new is back as " \
       "\\glyphdump-report.txt"
# The most boots one family may need before its kinds of state close; far
# more than the save's steps can leave.
MAX_BOOTS = 40


def aged(report):
    """Another text of report's length and byte-order mark: every character
    after the mark differs."""
    units = memoryview(report[2:]).cast("H")
    return report[:2] + b"".join(((u ^ 0x2000) & 0xFFFF).to_bytes(2, "little") for u in units)


def files(volume):
    """What each of the three names holds: bytes, None, or a Broken."""
    held = {}
    for name in NAMES:
        try:
            held[name] = volume.file(name)
        except disk_states.Broken as broken:
            held[name] = broken
    return held


def standing(held):
    """The copy the README names: the spare while the mark stands."""
    return held[SPARE] if held[MARK] is not None else held[REPORT]


def kind(held, whole):
    def of(content):
        if content is None:
            return "absent"
        if isinstance(content, disk_states.Broken):
            return "broken"
        return "whole" if content in whole else "empty" if not content else "partial"
    return tuple(of(held[name]) for name in NAMES)


def mtools_files(path):
    """The three names as mtools reads them from the disk image at path."""
    held = {}
    for name in NAMES:
        done = subprocess.run(["mcopy", "-n", "-i", path + "@@1M", "::/" + name, "-"],
                              capture_output=True, env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})
        held[name] = done.stdout if done.returncode == 0 else None
    return held


class SaveStates(unittest.TestCase):
    def logged_boot(self, arch, family, disk, folder):
        log = os.path.join(folder, "writes.log")
        open(log, "wb").close()
        result = runner.run(runner.Request(arch=arch, firmware=family, timeout=300,
                                           mode=runner.BootDisk(disk, write_log=log)))
        self.assertEqual(result.exit_code, Exit.SUCCESS, result.message)
        return result, disk_states.read_log(log)

    def check_boot(self, arch, family, start, folder, kinds, starts):
        """Boots start (a disk image), checks every state of its log, and
        adds a start for each kind of state not seen before; returns the
        number of states checked."""
        result, groups = self.logged_boot(arch, family, start, folder)
        disk = disk_states.Disk(start)
        old = standing(files(disk_states.Volume(disk, {})))
        old = old if isinstance(old, bytes) else None
        states = list(disk_states.states(disk, groups))
        final = files(disk_states.Volume(disk, states[-1][1]))
        new = final[REPORT]
        self.assertEqual({name: final[name] for name in (SPARE, MARK)}, {SPARE: None, MARK: None},
                         "the boot leaves the report alone under its name")
        self.assertTrue(isinstance(new, bytes), f"{family}: the boot saved no report: {new!r}")
        self.assertEqual(new[:2], b"\xff\xfe", "UCS-2 behind a byte-order mark")
        self.assertEqual(new[2:].decode("utf-16-le").replace("\r\n", "\n"),
                         result.text.replace("\r\n", "\n"), "the saved report is the one shown")
        self.assertNotEqual(old, new, "an old report tells from the new one")
        whole = {copy for copy in (old, new) if copy}
        started_marked = files(disk_states.Volume(disk, {}))[MARK] is not None
        if started_marked:
            self.assertIn(BACK, result.console_text)
        required, recovered, seen, checked = False, False, set(), 0
        for index, overlay, at_flush in states:
            digest = disk.digest(overlay)
            held = files(disk_states.Volume(disk, overlay))
            copy = standing(held)
            where = f"{family}: after {index} of {len(groups)} flushes, the names hold " \
                    f"{kind(held, whole)}"
            if at_flush:
                required = required or copy in whole
                if started_marked and held[MARK] is None and held[REPORT] == old:
                    recovered = True
            if digest in seen:
                continue
            seen.add(digest)
            checked += 1
            if at_flush:
                path = os.path.join(folder, "state.img")
                disk.write(overlay, path)
                by_mtools = mtools_files(path)
                for name in NAMES:
                    if not isinstance(held[name], disk_states.Broken):
                        self.assertEqual(by_mtools[name], held[name], f"{where}: mtools reads "
                                                                      f"{name} otherwise")
            if required:
                self.assertTrue(copy in whole, f"{where}: no whole report stands")
            state_kind = kind(held, whole)
            if state_kind not in kinds:
                kinds.add(state_kind)
                path = os.path.join(folder, f"start-{len(kinds)}.img")
                self.age(disk, dict(overlay), new, path)
                starts.append((state_kind, path))
        if started_marked:
            self.assertTrue(recovered, f"{family}: the whole copy was not back under "
                                       f"{REPORT} before the new save")
        return checked, new

    @staticmethod
    def age(disk, overlay, new, path):
        """Writes the state overlay of disk to path with each whole copy of
        new in it rewritten in place as another text, so that the next boot's
        new report tells from it."""
        volume = disk_states.Volume(disk, overlay)
        for name, content in files(volume).items():
            if content == new:
                volume.rewrite(name, aged(new))
        disk.write(overlay, path)

    def test_every_state_a_cut_leaves_keeps_a_whole_report(self):
        for arch, family in stick_pairs():
            with self.subTest(firmware=family), tempfile.TemporaryDirectory() as folder:
                stick = image_path(arch, "glyphdump-usb.img")
                fresh = os.path.join(folder, "fresh.img")
                disk_states.Disk(stick).write({}, fresh)
                kinds, starts, boots, checked = set(), [], 0, 0
                n, new = self.check_boot(arch, family, fresh, folder, kinds, starts)
                boots, checked = boots + 1, checked + n
                # A save over a report already there: an older one, of the new one's length.
                over = os.path.join(folder, "over.img")
                planted = os.path.join(folder, REPORT)
                with open(planted, "wb") as f:
                    f.write(aged(new))
                subprocess.run(["mcopy", "-i", fresh + "@@1M", planted, "::/" + REPORT],
                               check=True, env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})
                os.replace(fresh, over)
                n, _ = self.check_boot(arch, family, over, folder, kinds, starts)
                boots, checked = boots + 1, checked + n
                while starts:
                    self.assertLess(boots, MAX_BOOTS, "the kinds of state do not close")
                    state_kind, start = starts.pop(0)
                    with self.subTest(start=state_kind):
                        n, _ = self.check_boot(arch, family, start, folder, kinds, starts)
                    os.remove(start)
                    boots, checked = boots + 1, checked + n
                print(f"{family}: {checked} disk states checked in {boots} logged boots, "
                      f"{len(kinds)} kinds of state", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
