#!/usr/bin/python3
"""make bench: the image sizes, the host cost of Print and of the report beside
glibc's swprintf, and on firmware the wall time of a boot that runs GlyphDump
against one that runs only an echo.

Ratios come from paired runs: each run of the benchmark program measures
Print and swprintf one after the other, and the figure is the median of the
runs' ratios, so a reader can compare it from run to run."""

import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import runner  # noqa: E402
from glyphdump.firmware import ARCHS as ALL_ARCHS, build_dir, image_path  # noqa: E402
from glyphdump.pe import read_image  # noqa: E402

ARCHS = sys.argv[1:] or list(ALL_ARCHS)
PAIRED_RUNS = 7
PAIRS = (("one \"%2X\" write", "PrintHexByte", "SwprintfHexByte", 0.5),
         ("the status line", "PrintStatusLine", "SwprintfStatusLine", 0.9))


def file_alignment(path):
    with open(path, "rb") as f:
        return read_image(f.read())["file_alignment"]


def sizes():
    print("Image sizes")
    for arch in ARCHS:
        path = image_path(arch)
        print(f"  {arch:8} GlyphDump.efi  {os.path.getsize(path):6} bytes   "
              f"file alignment {file_alignment(path)}")


def benchmark(names, repetitions=1):
    """Medians in ns of the named benchmarks, from one run of the program."""
    out = subprocess.run([os.path.join(build_dir(), "bench", "print_bench"),
                          "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
                          "--benchmark_report_aggregates_only=true",
                          f"--benchmark_filter=^({'|'.join(names)})(/|$)"],
                         capture_output=True, text=True, check=True).stdout
    scale = {"ns": 1, "us": 1e3, "ms": 1e6}
    return {b["run_name"]: b["real_time"] * scale[b["time_unit"]]
            for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == "median"}


def host_costs():
    print(f"\nHost cost of Print: median of {PAIRED_RUNS} paired runs "
          "(each run times Print and swprintf one after the other)")
    for what, ours, theirs, goal in PAIRS:
        runs = [benchmark([ours, theirs], repetitions=3) for _ in range(PAIRED_RUNS)]
        ratio = statistics.median(r[ours] / r[theirs] for r in runs)
        print(f"  {what:18} Print {statistics.median(r[ours] for r in runs):7.1f} ns   "
              f"swprintf {statistics.median(r[theirs] for r in runs):7.1f} ns   "
              f"ratio {ratio:.2f} (goal at most {goal})")
    print("  (Print includes its OutputString call; swprintf only fills a buffer and is\n"
          "   handed the status name, which Print looks up itself)")
    print("\nHost cost of the report")
    costs = benchmark(["Report"], repetitions=5)
    for name, label, pixels in (("Report/8/19", "8 by 19 glyph", 8 * 19),
                                ("Report/256/256", "256 by 256 image", 256 * 256)):
        print(f"  {label:17} {costs[name] / 1e3:9.1f} us   {costs[name] / pixels:6.1f} ns per pixel")


def boot_seconds(arch, command, image):
    with tempfile.NamedTemporaryFile("w", suffix=".nsh", delete=False) as script:
        script.write(command + "\n")
    try:
        result = runner.run(runner.Request(arch=arch, script=script.name, files=[image]))
        if result.exit_code != runner.Exit.SUCCESS:
            sys.exit(f"bench: the {arch} boot failed: {result.message}")
        return result.seconds
    finally:
        os.unlink(script.name)


def firmware_costs():
    print("\nFirmware: wall time of one boot, median of 3 paired boots (TCG)")
    for arch in ARCHS:
        image = image_path(arch)
        pairs = [(boot_seconds(arch, "GlyphDump.efi", image),
                  boot_seconds(arch, "echo GlyphDump", image)) for _ in range(3)]
        glyph = statistics.median(p[0] for p in pairs)
        echo = statistics.median(p[1] for p in pairs)
        own = statistics.median(p[0] - p[1] for p in pairs)
        print(f"  {arch:8} GlyphDump {glyph:6.2f} s   echo {echo:6.2f} s   "
              f"GlyphDump's own cost {own:+.2f} s")


if __name__ == "__main__":
    sizes()
    host_costs()
    firmware_costs()
