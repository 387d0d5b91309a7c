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

The firmware figure: in one boot, ROUNDS rounds each start GlyphDump RUNS
times and then, as many times, an image on the same layer that only returns
(test-images/ReturnOnly.efi), all one list of the runner's commands. The time
of a block is the time from the start of its first run to that of the next
block's (or of the list's last command), as the host read each command's
marker off the serial console;
a round gives GlyphDump's own cost per run as the difference of its two blocks
over RUNS, which takes out what starting any image costs. Shown: the median
of the rounds in milliseconds, and their lowest and highest."""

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
from glyphdump.firmware import (ARCHS as ALL_ARCHS, build_dir, image_path,  # noqa: E402
                                pairs as firmware_pairs)
from glyphdump.pe import read_image  # noqa: E402

ARCHS = sys.argv[1:] or list(ALL_ARCHS)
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
# Rounds in one boot, and starts of each image a round.
ROUNDS, RUNS = 5, 10


def file_alignment(path):
    with open(path, "rb") as f:
        return read_image(f.read()).file_alignment


def sizes():
    print("Image sizes")
    for arch in ARCHS:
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
    """Median and quartiles of the paired ratios, as text."""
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


def block_starts(arch, family, images):
    """One boot that starts each image RUNS times a block, the blocks of each
    round in turn; returns when each block began, and when the list ended,
    in seconds from QEMU's start."""
    commands, firsts = [], []
    for _ in range(ROUNDS):
        for image in images:
            firsts.append(len(commands))
            commands += [Run(image)] * RUNS
    firsts.append(len(commands))
    commands.append(Echo("@@bench end@@"))
    booted, results = runner.run_commands(
        runner.Request(arch=arch, firmware=family, timeout=1800), commands)
    if booted.exit_code != Exit.SUCCESS:
        sys.exit(f"bench: the {arch} {family} boot failed: {booted.message}")
    if not all(result.ran for result in results):
        sys.exit(f"bench: the {arch} {family} boot did not run every command")
    return [results[first].began for first in firsts]


def own_cost(arch, family):
    """GlyphDump's own cost per run in ms on the pair, one figure a round."""
    at = block_starts(arch, family, [image_path(arch),
                                     image_path(arch, "test-images/ReturnOnly.efi")])
    rounds = []
    for round_ in range(ROUNDS):
        glyphdump, only_return = (at[2 * round_ + 1] - at[2 * round_],
                                  at[2 * round_ + 2] - at[2 * round_ + 1])
        rounds.append((glyphdump - only_return) / RUNS * 1000)
    return rounds


def firmware_costs():
    print(f"\nFirmware: GlyphDump's own cost per run, inside one boot ({ROUNDS} rounds of "
          f"{RUNS} runs against an image that only returns; TCG)")
    for arch, family in firmware_pairs():
        if arch not in ARCHS:
            continue
        rounds = own_cost(arch, family)
        print(f"  {arch:8} {family:7} {statistics.median(rounds):6.2f} ms   "
              f"(rounds {min(rounds):.2f} to {max(rounds):.2f})")


if __name__ == "__main__":
    sizes()
    for flag_set in FLAG_SETS:
        host_costs(flag_set)
    firmware_costs()
