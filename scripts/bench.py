#!/usr/bin/python3
"""make bench: the image sizes, the host cost of Print and of the report beside
glibc's snprintf and swprintf, and on firmware GlyphDump's own cost per run,
measured inside one boot of each pair of architecture and firmware family.

The host figures come from one benchmark program per flag set the images are
compiled with (cmake/image-flags.cmake), the engine built with those flags for
the host. For each piece of text a run of the program times Print and the C
library's functions REPETITIONS times each, the repetitions interleaved at
random; a ratio pairs the i-th repetition of Print with the i-th of the other
and shows the median of those ratios and their spread (the quartiles), so that
drift in the machine's speed moves both sides of a pair alike.

The firmware figures: one boot of each pair runs ROUNDS rounds of RUNS
turns, a turn starting in order GlyphDump, the replay of the pair's expected
answer (test-images/Replay-<answer>.efi: the same OutputString calls with
the finished text, the console's own cost for GlyphDump's writes) and an
image on the same layer that only returns (test-images/ReturnOnly.efi), all
one list of the runner's commands. A run lasts from its command's marker to
the next one, as the host read them off the serial console. In a round, an
image's own cost per run is the median of its runs less the median of the
only-returning image's, which takes out what starting any image costs; the
turns keep a drift in the machine's speed within a round from favouring
either. Shown: the median of the rounds in milliseconds with their lowest
and highest, and the ratio of GlyphDump's cost to the replay's paired by
round, median (quartiles), as the host ratios are shown."""

import json
import os
import statistics
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import runner  # noqa: E402
from glyphdump.commands import Echo, Run  # noqa: E402
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import (ARCHS as ALL_ARCHS, EDK2, EXPECTED_ANSWER,  # noqa: E402
                                build_dir, image_path, pairs as firmware_pairs)
from glyphdump.pe import read_image  # noqa: E402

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
# GlyphDump's own cost at most this many times the replay's, on edk2.
REPLAY_GOAL = 1.05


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


def paired(ours, theirs):
    """Median and quartiles of the paired ratios, as text; ours and theirs
    map a repetition (or a round) to its figure."""
    low, median, high = statistics.quantiles([ours[i] / theirs[i] for i in ours], n=4)
    return f"{median:4.2f} ({low:.2f}-{high:.2f})"


def host_costs(flag_set):
    runs = {bench: run_program(flag_set, bench) for bench, _, _ in WRITES}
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
            ratio = statistics.median(ours[i] / times[f"{bench}/snprintf"][i] for i in ours)
            row += f"  goal <= {goal}: {'met' if ratio <= goal else 'NOT met'}"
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


def marker_times(arch, family, images):
    """One boot of bench_commands(images); returns when each command began,
    in seconds from QEMU's start."""
    booted, results = runner.run_commands(
        runner.Request(arch=arch, firmware=family, timeout=1800), bench_commands(images))
    if booted.exit_code != Exit.SUCCESS:
        sys.exit(f"bench: the {arch} {family} boot failed: {booted.message}")
    if not all(result.ran for result in results):
        sys.exit(f"bench: the {arch} {family} boot did not run every command")
    return [result.began for result in results]


def replay_image(arch, family):
    answer = os.path.splitext(EXPECTED_ANSWER[family])[0]
    return image_path(arch, f"test-images/Replay-{answer}.efi")


def spread(figures):
    return (f"{statistics.median(figures):6.2f} ms "
            f"({min(figures):.2f} to {max(figures):.2f})")


def firmware_costs(archs):
    print(f"\nFirmware: own cost per run inside one boot ({ROUNDS} rounds of {RUNS} runs of "
          "each image in turn,\n  less an image that only returns; TCG):\n"
          "  GlyphDump's, the replay's (its writes to the console, nothing else) and their\n"
          "  ratio; costs: median of the rounds (lowest to highest), ratio: median (quartiles);\n"
          "  below, GlyphDump's calls to the firmware alone (locate, GetGlyph, FreePool) and\n"
          "  what is left of GlyphDump's cost past those and the replay's: our formatting")
    for arch, family in firmware_pairs():
        if arch not in archs:
            continue
        images = [image_path(arch), replay_image(arch, family),
                  image_path(arch, "test-images/GlyphRequest.efi"),
                  image_path(arch, "test-images/ReturnOnly.efi")]
        rounds = own_costs(marker_times(arch, family, images), len(images))
        ours, replay, request = ({at: figures[image] for at, figures in enumerate(rounds)}
                                 for image in range(3))
        rest = [ours[at] - replay[at] - request[at] for at in ours]
        row = (f"  {arch:8} {family:7} GlyphDump {spread(list(ours.values()))}  "
               f"replay {spread(list(replay.values()))}  ratio {paired(ours, replay)}")
        if family == EDK2:
            ratio = statistics.median(ours[at] / replay[at] for at in ours)
            row += f"  goal <= {REPLAY_GOAL}: {'met' if ratio <= REPLAY_GOAL else 'NOT met'}"
        print(row)
        print(f"  {'':17}calls {spread(list(request.values()))}  left {spread(rest)}")


def main(archs):
    sizes(archs)
    for flag_set in FLAG_SETS:
        host_costs(flag_set)
    firmware_costs(archs)


if __name__ == "__main__":
    main(sys.argv[1:] or list(ALL_ARCHS))
