#!/usr/bin/python3
"""make bench's arithmetic on firmware, without a boot: the per-run figures
from the times the host read each command's marker, through the same reader
of the console as a real boot's, and each pair's row of them. Every run's
time differs from every other's, so that a figure taken from the wrong runs,
round or image shows."""

import contextlib
import io
import os
import sys
import unittest
from unittest import mock

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import bench  # noqa: E402
from glyphdump import runner  # noqa: E402
from glyphdump.commands import Echo, Run, read_results  # noqa: E402
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import EDK2, pairs  # noqa: E402

IMAGES = ["GlyphDump.efi", "Replay-report-Z.efi", "GlyphRequest.efi", "ReturnOnly.efi"]
# Each image's own cost in ms in round r is OWN + DRIFT * r; the last only returns.
OWN = [14.5, 12.5, 1.0, 0.0]
DRIFT = [0.5, 0.25, 0.0625, 0.0]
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

    def test_each_pairs_row_shows_its_images_figures_over_the_rounds(self):
        asked = []

        def fake_marker_times(arch, family, images):
            asked.append((arch, family, [os.path.basename(image) for image in images]))
            return marker_times(bench_durations())

        out = io.StringIO()
        with mock.patch.object(bench, "marker_times", fake_marker_times), \
                contextlib.redirect_stdout(out):
            bench.firmware_costs(["ia32"])
        # GlyphDump 14.5 to 18.5 ms, the replay 12.5 to 14.5, the calls 1.0 to
        # 1.5, what is left 1.0 to 2.5; the ratio by round 1.16 to 1.28.
        figures = ("GlyphDump  16.50 ms (14.50 to 18.50)  replay  13.50 ms (12.50 to 14.50)  "
                   "ratio 1.22 (1.18-1.26)")
        calls = f"  {'':17}calls   1.25 ms (1.00 to 1.50)  left   1.75 ms (1.00 to 2.50)"
        ia32 = [(arch, family) for arch, family in pairs() if arch == "ia32"]
        rows = [[f"  ia32     {family:7} {figures}" +
                 ("  goal <= 1.05: NOT met" if family == EDK2 else ""), calls]
                for _, family in ia32]
        self.assertEqual(out.getvalue().splitlines()[-2 * len(ia32):], sum(rows, []))
        self.assertEqual([(arch, family) for arch, family, _ in asked], ia32)
        for arch, family, images in asked:
            self.assertEqual(images, ["GlyphDump.efi",
                                      os.path.basename(bench.replay_image(arch, family)),
                                      "GlyphRequest.efi", "ReturnOnly.efi"], family)

    def test_markers_that_do_not_fill_the_rounds_are_refused(self):
        count = bench.ROUNDS * bench.RUNS * len(IMAGES) + 1
        for markers in (count - 1, count + 1):
            with self.assertRaisesRegex(ValueError, "markers"):
                bench.own_costs([0.1 * at for at in range(markers)], len(IMAGES))

    def test_the_ratio_pairs_the_rounds(self):
        # Paired round by round the ratios are 2, 2, 1 and 2; the medians of
        # the two sides would give 5.5 / 3.5.
        ours, replay = {0: 2.0, 1: 10.0, 2: 3.0, 3: 8.0}, {0: 1.0, 1: 5.0, 2: 3.0, 3: 4.0}
        self.assertEqual(bench.paired(ours, replay), "2.00 (1.25-2.00)")


if __name__ == "__main__":
    unittest.main()
