#!/usr/bin/python3
"""make bench: the image sizes, the host cost of Print and of the report beside
glibc's snprintf and swprintf, and on firmware GlyphDump's own cost per run
beside a plain program's and the console's, measured inside one boot of each
pair of architecture and firmware family, with what QEMU translates per start
of each.

The host figures come from one benchmark program per flag set the images are
compiled with (cmake/image-flags.cmake), the engine built with those flags for
the host. For each piece of text a run of the program times Print and the C
library's functions REPETITIONS times each, the repetitions interleaved at
random; a ratio pairs the i-th repetition of Print with the i-th of the other
and shows the median of those ratios and their spread (the quartiles), so that
drift in the machine's speed moves both sides of a pair alike.

The firmware figures: one boot of each pair runs ROUNDS rounds of RUNS
turns, a turn starting in order GlyphDump, the plain program
(test-images/PlainGlyphDump.efi: GlyphDump's text written by hand, no
formatting engine), the replay of the pair's expected answer
(test-images/Replay-<answer>.efi: the same OutputString calls with the
finished text, the console's own cost for GlyphDump's writes), GlyphDump's
calls to the firmware alone (test-images/GlyphRequest.efi) and an image on
the same layer that only returns (test-images/ReturnOnly.efi), all one list
of the runner's commands. A run lasts from its command's marker to the next
one, as the host read them off the serial console. In a round, an image's own
cost per run is the median of its runs less the median of the
only-returning image's, which takes out what starting any image costs; the
turns keep a drift in the machine's speed within a round from favouring any.
Shown: the median of the rounds in milliseconds with their lowest and
highest, and GlyphDump's cost over the plain program's and over the replay's
paired by round, median (quartiles), as the host ratios are shown. Beside
them, from boots of their own with QEMU's translation log
(bench_translations.py), the blocks and instructions QEMU translates per
start of each image less the only-returning image's: the layer's start-up,
the same in every image, drops out, and GlyphDump's own code path is held
against the plain program's.

A ratio whose quartiles straddle its goal says so: the rounds disagree on
it, which a loaded machine does; progress goes to stderr as the boots run,
and the machine's load is shown at the start and at the end."""

import json
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import runner  # noqa: E402
from glyphdump.commands import COMMAND, Echo, Run  # noqa: E402
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import (ARCHS as ALL_ARCHS, EDK2, EXPECTED_ANSWER,  # noqa: E402
                                build_dir, image_path, pairs as firmware_pairs)
from glyphdump.pe import read_image  # noqa: E402
import bench_translations  # noqa: E402

# The flag sets, as cmake/image-flags.cmake names them; the goals hold where
# the x86 images' code is measured.
FLAG_SETS = ("x86", "others")
GOAL_SET = "x86"
REPETITIONS = 41
MIN_SECONDS = 0.05
# What is measured: the benchmark's name, its label, and the goal for Print's
# time over snprintf's.
WRITES = (("Hex", 'one "%2X" write', 0.5),
          ("StatusLine", "the status line", 1.0),
          ("Report8x19", "report 8x19", None),
          ("Report256x256", "report 256x256", None))
LIBRARIES = ("snprintf", "swprintf")
# Rounds in one boot, and turns a round: a turn starts each image once.
ROUNDS, RUNS = 9, 40
# On edk2: GlyphDump's own cost at most this many times the plain program's,
# and the replay's; its translated instructions per start at most this many
# times the plain program's.
PLAIN_GOAL = 1.05
REPLAY_GOAL = 1.05
TRANSLATION_GOAL = 1.3
NOISY = "noisy: rerun on a quiet machine"
# The firmware images but the last, which only returns, as the rows name them.
LABELS = ("GlyphDump", "plain", "replay", "calls")


def file_alignment(path):
    with open(path, "rb") as f:
        return read_image(f.read()).file_alignment


def sizes(archs):
    print("Image sizes")
    for arch in archs:
        path = image_path(arch)
        print(f"  {arch:8} GlyphDump.efi  {os.path.getsize(path):6} bytes   "
              f"file alignment {file_alignment(path)}")


def run_program(flag_set, bench):
    """The program's context and the CPU times in ns, by repetition, of Print
    and the C library's functions making the text that bench names."""
    out = subprocess.run([os.path.join(build_dir(), "bench", f"print_bench_{flag_set}"),
                          "--benchmark_format=json", f"--benchmark_filter=^{bench}/",
                          f"--benchmark_repetitions={REPETITIONS}",
                          "--benchmark_enable_random_interleaving=true",
                          f"--benchmark_min_time={MIN_SECONDS}"],
                         capture_output=True, text=True, check=True).stdout
    result = json.loads(out)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6}
    times = {}
    for run in result["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        times.setdefault(run["run_name"], {})[run["repetition_index"]] = (
            run["cpu_time"] * scale[run["time_unit"]])
    return result["context"], times


def show_time(ns):
    for unit, size in (("ms", 1e6), ("us", 1e3)):
        if ns >= size:
            return f"{ns / size:7.2f} {unit}"
    return f"{ns:7.1f} ns"


def quartiles(ours, theirs):
    """The lower quartile, median and upper quartile of the paired ratios;
    ours and theirs map a repetition (or a round) to its figure."""
    return statistics.quantiles([ours[i] / theirs[i] for i in ours], n=4)


def paired(ours, theirs):
    """Median and quartiles of the paired ratios, as text."""
    low, median, high = quartiles(ours, theirs)
    return f"{median:4.2f} ({low:.2f}-{high:.2f})"


def verdict(ratios, goal):
    """Whether the median of ratios (quartiles' three figures) meets goal, and
    that the figure is noise when the quartiles lie on both sides of it."""
    low, median, high = ratios
    said = f"goal <= {goal}: {'met' if median <= goal else 'NOT met'}"
    return said + (f"; {NOISY}" if low <= goal < high else "")


def say(text):
    """A progress line, on stderr: the figures on stdout stay a table."""
    print(f"bench: {text}", file=sys.stderr, flush=True)


def load_line(when):
    one, five, fifteen = os.getloadavg()
    return (f"Load at the {when}: {one:.2f} {five:.2f} {fifteen:.2f} (1, 5 and 15 min), "
            f"on {len(os.sched_getaffinity(0))} of the machine's {os.cpu_count()} cores")


def host_costs(flag_set):
    runs = {}
    for bench, label, _ in WRITES:
        say(f"host: {label}, flag set {flag_set}")
        runs[bench] = run_program(flag_set, bench)
    context = runs[WRITES[0][0]][0]
    print(f"\nHost cost of Print, the engine compiled as the {context['engine_archs']} "
          f"images ship it:\n  {context['engine_flags']}\n"
          f"  (CPU time, median of {REPETITIONS} repetitions interleaved at random; "
          "ratios paired, median (quartiles); goals for Print/snprintf)")
    print((f"  {'':17}{'Print':>10}  " + "".join(
        f"{name:>10}  {'Print/' + name:16}" for name in LIBRARIES)).rstrip())
    for bench, label, goal in WRITES:
        times = runs[bench][1]
        ours = times[f"{bench}/Print"]
        row = f"  {label:17}{show_time(statistics.median(ours.values()))}  "
        for name in LIBRARIES:
            theirs = times.get(f"{bench}/{name}")
            if theirs is None:
                row += f"{'-':>10}  {'':16}"
                continue
            row += f"{show_time(statistics.median(theirs.values()))}  {paired(ours, theirs):16}"
        if goal is not None and flag_set == GOAL_SET:
            row += f"  {verdict(quartiles(ours, times[f'{bench}/snprintf']), goal)}"
        print(row.rstrip())
    print("  (Print's console and the C library's sink take the text and do nothing with it;\n"
          "   snprintf and swprintf are handed the status name, which Print looks up itself)")


def bench_commands(images):
    """The boot's commands: ROUNDS rounds of RUNS turns, a turn starting each
    image once, in order, then a last command that marks the end."""
    return [Run(image) for _ in range(ROUNDS * RUNS) for image in images] + \
        [Echo("@@bench end@@")]


def own_costs(began, count):
    """Each of count images' own cost per run in ms, one list a round, from
    began: when each command of bench_commands began, in seconds. A run
    lasts from its marker to the next; an image's figure in a round is the
    median of its runs there less that of the last image's, the one that only
    returns, which takes out what starting any image costs. A list has a
    figure for each of the other images."""
    if len(began) != ROUNDS * RUNS * count + 1:
        raise ValueError(f"{len(began)} markers for {ROUNDS} rounds of {RUNS} turns "
                         f"of {count} images")
    rounds = []
    for first in range(0, ROUNDS * RUNS * count, RUNS * count):
        runs = [[began[at + 1] - began[at] for at in range(first + image, first + RUNS * count,
                                                           count)]
                for image in range(count)]
        start_only = statistics.median(runs[-1])
        rounds.append([(statistics.median(each) - start_only) * 1000 for each in runs[:-1]])
    return rounds


# The runner's marker before each command, as the console brings it, and
# more than the longest a read can leave cut at its end.
COMMAND_MARKER = re.compile(COMMAND.pattern.pattern.encode())
MARKER_BYTES = 32


class RoundProgress:
    """Says which round of a timed boot runs, from the markers as the console
    brings them (the runner's watch); each read is searched from where the
    last one ended, less a marker's length that a read may have cut."""

    def __init__(self, pair, count):
        self.pair, self.count = pair, count
        self.searched = self.shown = 0

    def __call__(self, console):
        last = None
        for last in COMMAND_MARKER.finditer(console, max(0, self.searched - MARKER_BYTES)):
            pass
        self.searched = len(console)
        if last is None:
            return
        round_ = min((int(last.group(1)) - 1) // (RUNS * self.count) + 1, ROUNDS)
        if round_ > self.shown:
            self.shown = round_
            say(f"{self.pair}: timed boot, round {round_} of {ROUNDS}")


def marker_times(arch, family, images):
    """One boot of bench_commands(images); returns when each command began,
    in seconds from QEMU's start."""
    booted, results = runner.run_commands(
        runner.Request(arch=arch, firmware=family, timeout=1800,
                       watch=RoundProgress(f"{arch} {family}", len(images))),
        bench_commands(images))
    if booted.exit_code != Exit.SUCCESS:
        sys.exit(f"bench: the {arch} {family} boot failed: {booted.message}")
    if not all(result.ran for result in results):
        sys.exit(f"bench: the {arch} {family} boot did not run every command")
    return [result.began for result in results]


def replay_image(arch, family):
    answer = os.path.splitext(EXPECTED_ANSWER[family])[0]
    return image_path(arch, f"test-images/Replay-{answer}.efi")


def pair_images(arch, family):
    """The images a turn starts, in order: those LABELS names, then the one
    that only returns."""
    return [image_path(arch), image_path(arch, "test-images/PlainGlyphDump.efi"),
            replay_image(arch, family), image_path(arch, "test-images/GlyphRequest.efi"),
            image_path(arch, "test-images/ReturnOnly.efi")]


def spread(figures):
    """The median of a round's figures with the lowest and highest, and half
    their distance as a share of the median: the spread between rounds."""
    median = statistics.median(figures)
    share = f", +-{(max(figures) - min(figures)) / 2 / median:.0%}" if median > 0 else ""
    return f"{median:6.2f} ms ({min(figures):.2f} to {max(figures):.2f}{share})"


def count(figure):
    return f"{figure:.0f}" if figure == int(figure) else f"{figure:.1f}"


def translated_row(blocks, instructions):
    return f"{count(blocks):>5} blocks {count(instructions):>5} instructions"


def pair_rows(arch, family, rounds, translations):
    """The pair's rows: each image's cost per run and what QEMU translated
    per start of it less the start-up's (translations' last, the image that
    only returns); then the ratios, with their goals on edk2."""
    ours, plain, replay, request = ({at: figures[image] for at, figures in enumerate(rounds)}
                                    for image in range(len(LABELS)))
    start_blocks, start_instructions = translations[-1]
    own = [(blocks - start_blocks, instructions - start_instructions)
           for blocks, instructions in translations[:-1]]
    left = {at: ours[at] - replay[at] - request[at] for at in ours}
    rows = [f"  {arch} {family}"]
    for label, figures, counted in zip(LABELS + ("left",), (ours, plain, replay, request, left),
                                       own + [None]):
        cost = spread(list(figures.values()))
        rows.append(f"    {label:11}{cost:36}  {translated_row(*counted)}" if counted
                    else f"    {label:11}{cost}")
    rows.append(f"    {'start-up':11}{'(the image that only returns)':36}  "
                f"{translated_row(start_blocks, start_instructions)}")
    goals = family == EDK2
    for label, theirs, goal in (("GlyphDump/plain", plain, PLAIN_GOAL),
                                ("GlyphDump/replay", replay, REPLAY_GOAL)):
        rows.append(f"    {label:17} cost {paired(ours, theirs)}" +
                    (f"  {verdict(quartiles(ours, theirs), goal)}" if goals else ""))
    # A count is the same every boot: its one figure for all three quartiles.
    ratio = own[0][1] / own[1][1]
    rows.append(f"    {'GlyphDump/plain':17} translated instructions {ratio:.2f}" +
                (f"  {verdict((ratio, ratio, ratio), TRANSLATION_GOAL)}" if goals else ""))
    return rows


def firmware_costs(archs):
    print(f"\nFirmware: own cost per run inside one boot ({ROUNDS} rounds of {RUNS} runs of "
          "each image in turn,\n  less an image that only returns; TCG), and what QEMU "
          "translates per start:\n"
          "  GlyphDump's, the plain program's (its text written by hand, no formatting "
          "engine),\n  the replay's (its writes to the console, nothing else); GlyphDump's "
          "calls to the firmware\n  alone (locate, GetGlyph, FreePool) and what is left of "
          "GlyphDump's cost past those\n  and the replay's: our formatting. Costs: median of "
          "the rounds (lowest to highest,\n  +- half that as a share of the median); ratios: "
          "paired by round, median (quartiles).\n  Translated: blocks and guest instructions "
          "per start, less those of the start-up")
    for arch, family in firmware_pairs():
        if arch not in archs:
            continue
        images = pair_images(arch, family)
        translations = bench_translations.translated(arch, family, images, say)
        say(f"{arch} {family}: timed boot of {ROUNDS} rounds of {RUNS} turns of "
            f"{len(images)} images")
        rounds = own_costs(marker_times(arch, family, images), len(images))
        print("\n".join(pair_rows(arch, family, rounds, translations)), flush=True)


def main(archs):
    print(load_line("start"), flush=True)
    sizes(archs)
    for flag_set in FLAG_SETS:
        host_costs(flag_set)
    firmware_costs(archs)
    print(f"\n{load_line('end')}")


if __name__ == "__main__":
    main(sys.argv[1:] or list(ALL_ARCHS))
