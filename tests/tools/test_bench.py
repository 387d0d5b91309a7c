#!/usr/bin/python3
"""make bench's arithmetic on firmware, without a boot: the per-run figures
from the times the host read each command's marker, through the same reader
of the console as a real boot's."""

import os
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import bench  # noqa: E402
from glyphdump import runner  # noqa: E402
from glyphdump.commands import Echo, Run, read_results  # noqa: E402
from glyphdump.exits import Exit  # noqa: E402

IMAGES = ["GlyphDump.efi", "Replay-report-Z.efi", "GlyphRequest.efi", "ReturnOnly.efi"]
# Each image's own cost in ms; the last only returns.
OWN = [13.0, 12.5, 0.5, 0.0]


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


class FirmwareFigures(unittest.TestCase):
    def test_the_commands_are_rounds_of_turns_of_each_image(self):
        commands = bench.bench_commands(IMAGES)
        self.assertEqual(len(commands), bench.ROUNDS * bench.RUNS * len(IMAGES) + 1)
        self.assertEqual([c.image for c in commands[:-1]],
                         IMAGES * (bench.ROUNDS * bench.RUNS))
        self.assertIsInstance(commands[-1], Echo)

    def test_own_cost_is_the_median_run_less_the_only_returning_images_round_by_round(self):
        # Starting an image costs more each round (drift), a few runs are far
        # slower than the rest (the host busy), and the last image's runs are
        # what starting costs: the figures are each image's own cost alone.
        commands = bench.bench_commands(IMAGES)
        durations = []
        for round_ in range(bench.ROUNDS):
            start = 30.0 + 4 * round_
            for turn in range(bench.RUNS):
                slow = 60.0 if turn in (0, 3) else 0.0
                durations += [start + own + (slow if image in (0, 3) else 0.0)
                              for image, own in enumerate(OWN)]
        console, arrivals = console_of(durations, commands)
        results = read_results(commands, runner.RunResult(Exit.SUCCESS, console=console,
                                                          arrivals=arrivals))
        rounds = bench.own_costs([result.began for result in results], len(IMAGES))
        self.assertEqual(len(rounds), bench.ROUNDS)
        for number, figures in enumerate(rounds):
            self.assertEqual(len(figures), len(IMAGES) - 1)
            for image, (figure, own) in enumerate(zip(figures, OWN)):
                self.assertAlmostEqual(figure, own, places=6,
                                       msg=f"round {number}, {IMAGES[image]}")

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
