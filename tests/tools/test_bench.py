#!/usr/bin/python3
"""make bench's arithmetic on firmware, without a boot: the per-run figures
from the times the host read each command's marker, through the same reader
of the console as a real boot's, and each pair's rows of them; the counts of
what QEMU translates per start from made-up translation logs; the goals'
verdicts, the progress lines and the load. Every run's time differs from
every other's, and every start's load address and path from the next, so
that a figure taken from the wrong runs, round, image or start shows."""

import contextlib
import io
import os
import sys
import tempfile
import types
import unittest
from unittest import mock

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import bench  # noqa: E402
import bench_translations  # noqa: E402
from glyphdump import runner, shell, standin  # noqa: E402
from glyphdump.commands import CommandResult, Echo, Run, read_results  # noqa: E402
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import EDK2, UBOOT, pairs  # noqa: E402
from glyphdump.pe import SCN_CODE, SCN_DATA, SCN_EXECUTE, SCN_READ, SCN_WRITE, Section  # noqa: E402

IMAGES = ["GlyphDump.efi", "PlainGlyphDump.efi", "Replay-report-Z.efi", "GlyphRequest.efi",
          "ReturnOnly.efi"]
# Each image's own cost in ms in round r is OWN + DRIFT * r; the last only returns.
OWN = [14.5, 14.0, 12.5, 0.5, 0.0]
DRIFT = [0.5, 0.4375, 0.25, 0.0625, 0.0]
# What each run takes besides: each image's runs of a round take each of these
# once, in an order of their own, so that their medians are alike and a run
# taken for another shows; two are far slower than the rest (the host busy),
# which only a median takes out.
EXTRA = [share / 8 for share in range(bench.RUNS - 2)] + [60.0, 60.0]


def own(image, round_):
    return OWN[image] + DRIFT[image] * round_


def bench_durations():
    """Each run's time in ms, in the order bench_commands starts them:
    starting any image costs more each round (drift), then its own cost in
    that round and its share of EXTRA."""
    durations = []
    for round_ in range(bench.ROUNDS):
        for turn in range(bench.RUNS):
            durations += [30.0 + 4 * round_ + own(image, round_) +
                          EXTRA[(7 * turn + 11 * image + 3 * round_) % bench.RUNS]
                          for image in range(len(IMAGES))]
    return durations


def console_of(durations, commands):
    """The console of a boot that ran commands, the i-th lasting durations[i]
    ms, each command's text in one read: the console and its arrivals."""
    console, arrivals, at = b"", [], 7.0
    for number, command in enumerate(commands, 1):
        console += f"@@command {number}@@\r\n".encode()
        console += b"report\r\n@@status 0x0@@\r\n" if isinstance(command, Run) else b"end\r\n"
        arrivals.append((len(console), at))
        at += durations[number - 1] / 1000 if number <= len(durations) else 0
    console += b"@@commands done@@\r\n"
    arrivals.append((len(console), at))
    return console, arrivals


def marker_times(durations):
    """When each of bench_commands' commands began, as the runner reads it
    off the console of a boot whose runs took durations."""
    commands = bench.bench_commands(IMAGES)
    console, arrivals = console_of(durations, commands)
    results = read_results(commands, runner.RunResult(Exit.SUCCESS, console=console,
                                                      arrivals=arrivals))
    return [result.began for result in results]


# What QEMU translated per start of each image, by family: on edk2
# GlyphDump's own instructions past the start-up's 60 are 190, 1.27 times the
# plain program's 150; on U-Boot 3.5 times.
TRANSLATED = {EDK2: [(40.5, 250), (35, 210), (25, 100), (27, 131), (15, 60)],
              UBOOT: [(100, 760), (30, 260), (20, 120), (16, 64), (15, 60)]}


class FirmwareFigures(unittest.TestCase):
    def test_the_commands_are_rounds_of_turns_of_each_image(self):
        commands = bench.bench_commands(IMAGES)
        self.assertEqual(len(commands), bench.ROUNDS * bench.RUNS * len(IMAGES) + 1)
        self.assertEqual([c.image for c in commands[:-1]],
                         IMAGES * (bench.ROUNDS * bench.RUNS))
        self.assertIsInstance(commands[-1], Echo)

    def test_own_cost_is_the_median_run_less_the_only_returning_images_round_by_round(self):
        rounds = bench.own_costs(marker_times(bench_durations()), len(IMAGES))
        self.assertEqual(len(rounds), bench.ROUNDS)
        for number, figures in enumerate(rounds):
            self.assertEqual(len(figures), len(IMAGES) - 1)
            for image, figure in enumerate(figures):
                self.assertAlmostEqual(figure, own(image, number), places=6,
                                       msg=f"round {number}, {IMAGES[image]}")

    def test_each_pairs_rows_show_its_images_figures_over_the_rounds(self):
        done = []

        def fake_translated(arch, family, images, say):
            done.append(("translated", arch, family, [os.path.basename(i) for i in images]))
            return TRANSLATED[family]

        def fake_marker_times(arch, family, images):
            done.append(("timed", arch, family, [os.path.basename(image) for image in images]))
            return marker_times(bench_durations())

        out = io.StringIO()
        out.flush = lambda: done.append("shown")
        with mock.patch.object(bench, "marker_times", fake_marker_times), \
                mock.patch.object(bench_translations, "translated", fake_translated), \
                mock.patch.object(bench, "say", lambda text: None), \
                contextlib.redirect_stdout(out):
            bench.firmware_costs(["ia32"])
        # GlyphDump 14.5 to 18.5 ms, the plain program 14.0 to 17.5, the
        # replay 12.5 to 14.5, the calls 0.5 to 1.0, what is left 1.5 to 3.0;
        # the ratios by round 1.04 to 1.06 (over the plain program: its
        # quartiles on both sides of 1.05) and 1.16 to 1.28 (over the replay).
        rows = {
            EDK2: ["  ia32 edk2",
                   "    GlyphDump   16.50 ms (14.50 to 18.50, +-12%)      25.5 blocks "
                   "  190 instructions",
                   "    plain       15.75 ms (14.00 to 17.50, +-11%)        20 blocks "
                   "  150 instructions",
                   "    replay      13.50 ms (12.50 to 14.50, +-7%)         10 blocks "
                   "   40 instructions",
                   "    calls        0.75 ms (0.50 to 1.00, +-33%)          12 blocks "
                   "   71 instructions",
                   "    left         2.25 ms (1.50 to 3.00, +-33%)",
                   "    start-up   (the image that only returns)            15 blocks "
                   "   60 instructions",
                   "    GlyphDump/plain   cost 1.05 (1.04-1.05)  goal <= 1.05: met; "
                   "noisy: rerun on a quiet machine",
                   "    GlyphDump/replay  cost 1.22 (1.18-1.26)  goal <= 1.05: NOT met",
                   "    GlyphDump/plain   translated instructions 1.27  goal <= 1.3: met"],
            UBOOT: ["  ia32 u-boot",
                    "    GlyphDump   16.50 ms (14.50 to 18.50, +-12%)        85 blocks "
                    "  700 instructions",
                    "    plain       15.75 ms (14.00 to 17.50, +-11%)        15 blocks "
                    "  200 instructions",
                    "    replay      13.50 ms (12.50 to 14.50, +-7%)          5 blocks "
                    "   60 instructions",
                    "    calls        0.75 ms (0.50 to 1.00, +-33%)           1 blocks "
                    "    4 instructions",
                    "    left         2.25 ms (1.50 to 3.00, +-33%)",
                    "    start-up   (the image that only returns)            15 blocks "
                    "   60 instructions",
                    "    GlyphDump/plain   cost 1.05 (1.04-1.05)",
                    "    GlyphDump/replay  cost 1.22 (1.18-1.26)",
                    "    GlyphDump/plain   translated instructions 3.50"]}
        ia32 = [(arch, family) for arch, family in pairs() if arch == "ia32"]
        self.assertEqual(out.getvalue().splitlines()[-len(rows[EDK2]) * len(ia32):],
                         sum((rows[family] for _, family in ia32), []))
        # Each pair's translation boots, then its timed boot, never side by
        # side; its rows shown before the next pair's boots.
        expected = []
        for arch, family in ia32:
            images = ["GlyphDump.efi", "PlainGlyphDump.efi",
                      os.path.basename(bench.replay_image(arch, family)), "GlyphRequest.efi",
                      "ReturnOnly.efi"]
            expected += [("translated", arch, family, images), ("timed", arch, family, images),
                         "shown"]
        self.assertEqual(done, expected)

    def test_markers_that_do_not_fill_the_rounds_are_refused(self):
        count = bench.ROUNDS * bench.RUNS * len(IMAGES) + 1
        for markers in (count - 1, count + 1):
            with self.assertRaisesRegex(ValueError, "markers"):
                bench.own_costs([0.1 * at for at in range(markers)], len(IMAGES))

    def test_the_spread_is_half_the_rounds_range_over_their_median_where_that_is_above_0(self):
        cases = [([0.25, 0.5, 0.75], "  0.50 ms (0.25 to 0.75, +-50%)"),
                 ([2.0, 3.0, 2.5, 2.25], "  2.38 ms (2.00 to 3.00, +-21%)"),
                 ([-0.5, 0.0, 0.25], "  0.00 ms (-0.50 to 0.25)"),
                 ([-0.5, -0.25, 0.25], " -0.25 ms (-0.50 to 0.25)")]
        for figures, shown in cases:
            self.assertEqual(bench.spread(figures), shown, figures)

    def test_the_ratio_pairs_the_rounds(self):
        # Paired round by round the ratios are 2, 2, 1 and 2; the medians of
        # the two sides would give 5.5 / 3.5.
        ours, replay = {0: 2.0, 1: 10.0, 2: 3.0, 3: 8.0}, {0: 1.0, 1: 5.0, 2: 3.0, 3: 4.0}
        self.assertEqual(bench.paired(ours, replay), "2.00 (1.25-2.00)")


class Verdicts(unittest.TestCase):
    def test_a_goal_is_met_by_the_median_and_noise_is_told_when_the_quartiles_straddle_it(self):
        cases = [((0.90, 1.00, 1.04), "goal <= 1.05: met"),
                 ((1.00, 1.02, 1.05), "goal <= 1.05: met"),
                 ((1.03, 1.04, 1.06), "goal <= 1.05: met; noisy: rerun on a quiet machine"),
                 ((1.05, 1.06, 1.08), "goal <= 1.05: NOT met; noisy: rerun on a quiet machine"),
                 ((1.04, 1.06, 1.07), "goal <= 1.05: NOT met; noisy: rerun on a quiet machine"),
                 ((1.06, 1.10, 1.20), "goal <= 1.05: NOT met")]
        for quartiles, said in cases:
            self.assertEqual(bench.verdict(quartiles, 1.05), said, quartiles)

    def test_a_host_ratio_straddling_its_goal_is_told_noisy(self):
        # Print over snprintf by repetition: 0.40, 0.45, 0.55 and 0.60, the median on the
        # goal of 0.5 itself.
        times = {"Hex/Print": {0: 4.0, 1: 4.5, 2: 5.5, 3: 6.0},
                 "Hex/snprintf": {0: 10.0, 1: 10.0, 2: 10.0, 3: 10.0}}
        out = io.StringIO()
        context, said = {"engine_archs": "ia32 x64", "engine_flags": "-Oz"}, []
        with mock.patch.object(bench, "WRITES", (("Hex", 'one "%2X" write', 0.5),)), \
                mock.patch.object(bench, "run_program", lambda flags, name: (context, times)), \
                mock.patch.object(bench, "say", said.append), \
                contextlib.redirect_stdout(out):
            bench.host_costs(bench.GOAL_SET)
        self.assertEqual(said, ['host: one "%2X" write, flag set x86'])
        row, = [line for line in out.getvalue().splitlines() if "write" in line]
        self.assertTrue(row.endswith("goal <= 0.5: met; noisy: rerun on a quiet machine"), row)


class Progress(unittest.TestCase):
    def test_each_round_is_told_once_as_soon_as_its_first_marker_is_whole(self):
        commands = bench.bench_commands(IMAGES)
        console, _ = console_of(bench_durations(), commands)
        turns = bench.RUNS * len(IMAGES)
        # Where each round's first marker ends.
        begins = [console.index(f"@@command {turns * k + 1}@@".encode()) +
                  len(f"@@command {turns * k + 1}@@") for k in range(bench.ROUNDS)]
        said, searched, pattern = [], [], bench.COMMAND_MARKER

        class Marker:
            """The marker's pattern, telling where each read was searched from."""
            @staticmethod
            def finditer(text, at):
                searched.append((len(text), at))
                return pattern.finditer(text, at)

        watch = bench.RoundProgress("ia32 edk2", len(IMAGES))
        with mock.patch.object(bench, "say", said.append), \
                mock.patch.object(bench, "COMMAND_MARKER", Marker):
            # Reads of 5 to 11 bytes: most markers come cut in two.
            at, step = 0, 0
            while at < len(console):
                at = min(len(console), at + 5 + step % 7)
                step += 1
                watch(console[:at])
                begun = sum(1 for end in begins if end <= at)
                self.assertEqual(said, [f"ia32 edk2: timed boot, round {k} of {bench.ROUNDS}"
                                        for k in range(1, begun + 1)], f"after {at} bytes")
                if step % 50 == 0:
                    watch(console[:at])  # a wait with nothing new tells nothing new
        self.assertEqual(len(said), bench.ROUNDS)
        # Each read searched from the last one's end, less a marker's length:
        # a long boot's reads never slow as its console grows.
        for (before, _), (_, at) in zip(searched, searched[1:]):
            self.assertGreaterEqual(at, before - bench.MARKER_BYTES)
        longest = f"@@command {len(commands)}@@"
        self.assertGreater(bench.MARKER_BYTES, len(longest))

    def test_a_progress_line_goes_to_stderr_at_once(self):
        err, out = io.StringIO(), io.StringIO()
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(out), \
                mock.patch.object(err, "flush", wraps=err.flush) as flushed:
            bench.say("ia32 edk2: timed boot, round 3 of 9")
        self.assertEqual(err.getvalue(), "bench: ia32 edk2: timed boot, round 3 of 9\n")
        self.assertEqual(out.getvalue(), "")
        flushed.assert_called()

    def test_the_load_is_shown_before_anything_at_once_and_after_everything(self):
        done = []
        loads = iter([(1.5, 1.25, 1.0), (3.5, 2.25, 1.75)])

        def getloadavg():
            done.append("load")
            return next(loads)

        out = io.StringIO()
        out.flush = lambda: done.append("shown")
        with mock.patch.object(bench.os, "getloadavg", getloadavg), \
                mock.patch.object(bench.os, "sched_getaffinity", lambda pid: set(range(8, 15))), \
                mock.patch.object(bench.os, "cpu_count", lambda: 15), \
                mock.patch.object(bench, "sizes", lambda archs: done.append("sizes")), \
                mock.patch.object(bench, "host_costs", lambda flags: done.append(flags)), \
                mock.patch.object(bench, "firmware_costs", lambda archs: done.append(archs)), \
                contextlib.redirect_stdout(out):
            bench.main(["ia32"])
        self.assertEqual(done, ["load", "shown", "sizes", *bench.FLAG_SETS, ["ia32"], "load"])
        lines = out.getvalue().splitlines()
        self.assertEqual(lines[0], "Load at the start: 1.50 1.25 1.00 (1, 5 and 15 min), "
                                   "on 7 of the machine's 15 cores")
        self.assertEqual(lines[-1], "Load at the end: 3.50 2.25 1.75 (1, 5 and 15 min), "
                                    "on 7 of the machine's 15 cores")


# A made-up image: its code page at 0x1000, data after it; the entry where
# the code begins, or a Thumb entry (its low bit set) a little way in.
def made_up_image(entry=0x1000):
    return types.SimpleNamespace(
        entry=entry, section_alignment=0x1000,
        sections=[Section(".text", 0x1000, 0x400, SCN_CODE | SCN_EXECUTE | SCN_READ),
                  Section(".data", 0x2000, 0x200, SCN_DATA | SCN_READ | SCN_WRITE)])


def log_lines(blocks, privilege=False):
    """QEMU's in_asm log of blocks, each (address, instructions), as it
    writes them (RISC-V's with its privilege line)."""
    lines = []
    for address, instructions in blocks:
        lines += ["----------------", "IN: "] + (["Priv: 1; Virt: 0"] if privilege else [])
        lines += [f"0x{address + 4 * at:016x}:  00000013          nop"
                  for at in range(instructions)] + [""]
    return [line + "\n" for line in lines]


class FakeFirmwareLog:
    """A firmware whose translation log grows as a real one's does: its boot,
    once; for each start, the image wherever it loads it (two places in
    turn, as U-Boot does) with each of the image's blocks, and a block of its
    own it translates again every start; now and then, a block of its own
    translated for the first time (a pool that grew), never where an image
    loads."""

    LOADS = (0x0DCCD000, 0x0DCD0000)
    AGAIN = 0x0FFCE010       # the firmware's block each start translates again

    def __init__(self, paths):
        self.paths = paths   # image: [(offset from the load, instructions)] per block

    def name(self, command):
        """The image's name: its file's, or in a copy under another name, its content."""
        if os.path.basename(command.image) in self.paths:
            return os.path.basename(command.image)
        with open(command.image, encoding="ascii") as f:
            return f.read()

    def blocks(self, commands):
        # Its boot's blocks, one at the start of the page of the block it
        # translates again, where an entry could be.
        blocks = [(0xFFFFFFF0, 3), (0x0FFC0000, 12), (0x0FFC1000, 7), (0x0FFCE000, 4)]
        starts = 0
        for number, command in enumerate(commands):
            if not isinstance(command, Run):
                blocks.append((0x0E000100, 2))
                continue
            load = self.LOADS[starts % 2]
            blocks += [(load + offset, size) for offset, size in self.paths[self.name(command)]]
            blocks.insert(len(blocks) - 1, (self.AGAIN, 5))
            if starts % 3 == 2:
                blocks.append((0x0D7F0000 + 0x40 * number + 4, 1 + starts % 4))
            starts += 1
        return blocks


# Each image's path: the blocks a start translates, at their offsets from the
# image's load address; each image's own, so that one counted for another shows.
PATHS = {"GlyphDump.efi": [(0x1000, 6), (0x1010, 3), (0x1234, 9), (0x13F0, 2)],
         "PlainGlyphDump.efi": [(0x1000, 4), (0x1100, 7), (0x1180, 1)],
         "Replay-report-Z.efi": [(0x1000, 5), (0x1040, 2)],
         "ReturnOnly.efi": [(0x1000, 2)]}


class Translations(unittest.TestCase):
    def test_each_images_blocks_per_start_are_counted_where_it_loaded_and_nowhere_else(self):
        firmware = FakeFirmwareLog(PATHS)
        images = list(PATHS)
        base = bench_translations.read_log(log_lines(firmware.blocks(
            bench_translations.base_commands(EDK2, images))))
        for image in images:
            own = bench_translations.read_log(log_lines(firmware.blocks(
                bench_translations.image_commands(images, image))))
            self.assertEqual(bench_translations.per_start(base, own, made_up_image()),
                             (len(PATHS[image]), sum(size for _, size in PATHS[image])), image)

    def test_a_thumb_entry_and_riscvs_privilege_lines(self):
        # The entry 0x1010 marked Thumb; each start of the image translates
        # its blocks at 0x1010 and 0x1020, then another block on every second
        # start: 2.5 blocks and 6.5 instructions a start.
        starts = bench_translations.STARTS
        base = [(0x40001000, 9)]
        more = base + sum(([(0x40000000 + 0x10000 * at + 0x1010, 4),
                            (0x40000000 + 0x10000 * at + 0x1020, 1)] +
                           ([(0x40000000 + 0x10000 * at + 0x1300, 3)] if at % 2 else [])
                           for at in range(starts)), [])
        figures = bench_translations.per_start(
            bench_translations.read_log(log_lines(base, privilege=True)),
            bench_translations.read_log(log_lines(more, privilege=True)),
            made_up_image(entry=0x1011), starts)
        self.assertEqual(figures, (2.5, 6.5))

    def test_a_firmware_block_where_an_entry_would_be_is_refused_by_name(self):
        firmware = FakeFirmwareLog(PATHS)
        images = list(PATHS)
        base = bench_translations.read_log(log_lines(firmware.blocks(
            bench_translations.base_commands(EDK2, images))))
        blocks = firmware.blocks(bench_translations.image_commands(images, "ReturnOnly.efi"))
        own = bench_translations.read_log(log_lines(blocks + [(0x0ABC0000, 2)]))
        with self.assertRaisesRegex(ValueError, "11 translations of the image's entry at "
                                                "0xabc0000, 0xdcce000, 0xdcd1000 for 10 starts"):
            bench_translations.per_start(base, own, made_up_image(entry=0x1000))

    def test_the_base_boots_list_is_as_long_as_each_images_line_by_line(self):
        images = [f"/images/Image{number}.efi" for number in range(5)]
        for family, listing in ((EDK2, shell.listing), (UBOOT, standin.listing)):
            commands = bench_translations.base_commands(family, images)
            self.assertEqual(commands[:len(images)], [Run(image) for image in images])
            self.assertFalse([c for c in commands[len(images):] if isinstance(c, Run)],
                             "the base boot starts each image once alone")
            base = listing(commands)
            for image in images:
                with self.subTest(family=family, image=image):
                    own = listing(bench_translations.image_commands(images, image))
                    self.assertEqual([len(line) for line in base.split("\n")],
                                     [len(line) for line in own.split("\n")])

    def test_a_pair_takes_a_base_boot_and_a_boot_of_each_image_with_logs_of_their_own(self):
        firmware = FakeFirmwareLog(PATHS)
        asked = []

        def run_commands(request, commands):
            asked.append((request.arch, request.firmware, request.translation_log, commands,
                          [firmware.name(c) if isinstance(c, Run) else c for c in commands]))
            with open(request.translation_log, "w", encoding="ascii") as log:
                log.writelines(log_lines(firmware.blocks(commands)))
            return (runner.RunResult(Exit.SUCCESS),
                    [CommandResult(command, began=float(at))
                     for at, command in enumerate(commands)])

        said = []
        with tempfile.TemporaryDirectory() as folder:
            images = []
            for name in PATHS:
                images.append(os.path.join(folder, name))
                with open(images[-1], "w", encoding="ascii") as f:
                    f.write(name)
            with mock.patch.object(bench_translations.runner, "run_commands", run_commands), \
                    mock.patch.object(bench_translations, "image_of",
                                      lambda path: made_up_image()):
                figures = bench_translations.translated("arm", EDK2, images, said.append)
        self.assertEqual(figures, [(len(PATHS[name]), sum(size for _, size in PATHS[name]))
                                   for name in PATHS])
        # The images under names of one length, in their order; the base boot
        # with its lines in place of the starts, each image's boot with them.
        copies = [command for command in asked[0][3][:len(PATHS)]]
        self.assertEqual([os.path.basename(c.image) for c in copies],
                         [f"Image{number}.efi" for number in range(len(PATHS))])
        end, pad = bench_translations.END, bench_translations.padding(EDK2, copies[0])
        names = list(PATHS)
        expected = [names + [pad] * bench_translations.STARTS + [end]] + [
            names + [name] * bench_translations.STARTS + [end] for name in names]
        self.assertCountEqual([started for *_, started in asked], expected)
        self.assertEqual({(arch, family) for arch, family, *_ in asked}, {("arm", EDK2)})
        self.assertEqual(len({log for _, _, log, _, _ in asked}), len(expected),
                         "each boot logs to a file of its own")
        self.assertEqual(sorted(said), sorted(
            ["arm edk2: translation log, boot 1 of 5 done (the base boot)"] +
            [f"arm edk2: translation log, boot {at} of 5 done ({name} 10 times more)"
             for at, name in enumerate(PATHS, 2)]))

    def test_a_boot_that_fails_or_runs_short_stops_the_bench_by_name(self):
        cases = [(runner.RunResult(Exit.TIMEOUT, message="timed out after 1800 s"), True,
                  "the x64 edk2 boot with the translation log failed: timed out after 1800 s"),
                 (runner.RunResult(Exit.SUCCESS), False,
                  "the x64 edk2 boot with the translation log did not run every command")]
        for booted, ran, message in cases:
            with self.subTest(message), tempfile.TemporaryDirectory() as folder, \
                    mock.patch.object(bench_translations.runner, "run_commands",
                                      lambda request, commands: (booted, [
                                          CommandResult(c, began=1.0 if ran else None)
                                          for c in commands])):
                with self.assertRaises(SystemExit) as stopped:
                    bench_translations.logged_boot("x64", EDK2, [Run("a.efi")],
                                                   os.path.join(folder, "log"))
                self.assertEqual(str(stopped.exception), f"bench: {message}")


if __name__ == "__main__":
    unittest.main()
