#!/usr/bin/python3
"""make bench: the image sizes, the host cost of Print and of the report
(beside glibc's swprintf), and on firmware the wall time of a boot that runs
GlyphDump against one that runs only an echo, median of three each."""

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

ARCHS = sys.argv[1:] or list(ALL_ARCHS)


def sizes():
    print("Image sizes")
    for arch in ARCHS:
        path = image_path(arch)
        print(f"  {arch:5} GlyphDump.efi  {os.path.getsize(path):6} bytes")


def host_costs():
    out = subprocess.run([os.path.join(build_dir(), "host", "print_bench"),
                          "--benchmark_format=json", "--benchmark_repetitions=5",
                          "--benchmark_report_aggregates_only=true"],
                         capture_output=True, text=True, check=True).stdout
    medians = {b["run_name"]: b for b in json.loads(out)["benchmarks"]
               if b.get("aggregate_name") == "median"}

    def ns(name):
        bench = medians[name]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[bench["time_unit"]]
        return bench["real_time"] * scale

    print("\nHost cost of Print (median of 5 repetitions)")
    for what, ours, theirs in (("one \"%2X\" write", "PrintHexByte", "SwprintfHexByte"),
                               ("the status line", "PrintStatusLine", "SwprintfStatusLine")):
        print(f"  {what:18} Print {ns(ours):7.1f} ns   swprintf {ns(theirs):7.1f} ns   "
              f"ratio {ns(ours) / ns(theirs):.2f}")
    print("  (Print includes its OutputString call; swprintf only fills a buffer and is\n"
          "   handed the status name, which Print looks up itself)")
    print("\nHost cost of the report")
    for name, label, pixels in (("Report/8/19", "8 by 19 glyph", 8 * 19),
                                ("Report/256/256", "256 by 256 image", 256 * 256)):
        print(f"  {label:17} {ns(name) / 1e3:9.1f} us   {ns(name) / pixels:6.1f} ns per pixel")


def boot_seconds(arch, command, image):
    with tempfile.NamedTemporaryFile("w", suffix=".nsh", delete=False) as script:
        script.write(command + "\n")
    try:
        result = runner.run(runner.Request(arch=arch, script=script.name, files=[image]))
        if result.exit_code != runner.EXIT_SUCCESS:
            sys.exit(f"bench: the {arch} boot failed: {result.message}")
        return result.seconds
    finally:
        os.unlink(script.name)


def firmware_costs():
    print("\nFirmware: wall time of one boot, median of 3 (TCG)")
    for arch in ARCHS:
        image = image_path(arch)
        glyph = statistics.median(boot_seconds(arch, "GlyphDump.efi", image) for _ in range(3))
        echo = statistics.median(boot_seconds(arch, "echo GlyphDump", image) for _ in range(3))
        print(f"  {arch:5} GlyphDump {glyph:6.2f} s   echo {echo:6.2f} s   "
              f"GlyphDump's own cost {glyph - echo:+.2f} s")


if __name__ == "__main__":
    sizes()
    host_costs()
    firmware_costs()
