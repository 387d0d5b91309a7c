#!/usr/bin/python3
"""Writes the lab's files from the runner's records (tools/glyphdump/firmware.py):
for every pair of architecture and firmware family, a LAVA device dictionary
and job that boot the stick on QEMU and a labgrid environment for QEMU; and
the real-board forms of both, as the stand-in board (lab/standin.py) runs them.

usage: lab/generate.py OUT [--build DIR] [--board-dir DIR]

OUT/lava/qemu/<pair>/{device,job}.yaml        lava-run --device ... job.yaml
OUT/lava/board/<form>/{device,job}.yaml       the two real-board forms
OUT/lava/server/<pair>/device.jinja2, job.yaml  lavacli devices dict set / jobs submit
OUT/labgrid/qemu/<pair>.yaml                  pytest --lg-env ... lab/labgrid
OUT/labgrid/board.yaml                        the same test on the stand-in board

The stick of a pair is BUILD/<arch>/glyphdump-usb.img (`make usb ARCH=<arch>`)."""

import argparse
import os
import shlex
import sys

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from lab import boards, standin  # noqa: E402
from lab.labgrid import envs  # noqa: E402
from lab.lava import jobs  # noqa: E402

HEADER = "# Written by lab/generate.py from the runner's records; edit the generator, not this.\n"


def stick_path(build, arch):
    return os.path.join(os.path.abspath(build), arch, "glyphdump-usb.img")


class _Dumper(yaml.SafeDumper):
    """Writes a text with a control character in it (a line end) quoted, as "\\n"."""


_Dumper.add_representer(str, lambda dumper, text: dumper.represent_scalar(
    "tag:yaml.org,2002:str", text, style='"' if any(c in text for c in "\r\n") else None))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(HEADER)
        yaml.dump(data, f, Dumper=_Dumper, sort_keys=False, default_flow_style=False, width=100)
    return path


def generate(out, build, board_dir=None):
    """Writes every file; returns what a run needs: (kind, name, files) each."""
    out = os.path.abspath(out)
    written = []
    for board in boards.boards():
        stick = stick_path(build, board.arch)
        folder = os.path.join(out, "lava", "qemu", board.name)
        device = write(os.path.join(folder, "device.yaml"), jobs.qemu_device(board))
        job = write(os.path.join(folder, "job.yaml"), jobs.qemu_job(board, stick))
        written.append(("lava", board.name, {"device": device, "job": job}))
        folder = os.path.join(out, "lava", "server", board.name)
        os.makedirs(folder, exist_ok=True)
        device = os.path.join(folder, "device.jinja2")
        with open(device, "w", encoding="utf-8") as f:
            f.write("{# " + HEADER.strip("# \n") + " #}\n" + jobs.server_device(board))
        job = write(os.path.join(folder, "job.yaml"), jobs.server_job(board, stick))
        written.append(("lava-server", board.name, {"device": device, "job": job}))
        env = os.path.join(out, "labgrid", "qemu", board.name + ".yaml")
        write(env, envs.qemu_env(board, stick, os.path.join(out, "labgrid", "qemu", board.name)))
        written.append(("labgrid", board.name, {"env": env}))
    board_dir = os.path.abspath(board_dir or os.path.join(out, "boards"))
    for form, pair in standin.BOARDS.items():
        board = boards.qemu_board(*pair)
        real = standin.real_board(os.path.join(board_dir, form))
        folder = os.path.join(out, "lava", "board", form)
        device = write(os.path.join(folder, "device.yaml"), jobs.board_device(real, form))
        commands = jobs.uboot_commands(board.stick_boot_file, **standin.UBOOT_STORAGE)
        job = write(os.path.join(folder, "job.yaml"), jobs.board_job(
            form, jobs.file_url(stick_path(build, board.arch)), "glyphdump-board",
            commands))
        written.append(("lava-board", form, {"device": device, "job": job,
                                             "board": os.path.join(board_dir, form)}))
    form = standin.LABGRID_BOARD
    env = os.path.join(out, "labgrid", "board.yaml")
    folder = os.path.join(board_dir, form)
    write(env, envs.board_env(standin.real_board(folder),
                              stick_path(build, boards.qemu_board(*standin.BOARDS[form]).arch),
                              os.path.join(folder, "serial")))
    written.append(("labgrid-board", form, {"env": env, "board": os.path.join(board_dir, form)}))
    return written


def main(argv):
    parser = argparse.ArgumentParser(prog="lab/generate.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--build", default=os.environ.get("GLYPHDUMP_BUILD", "build"),
                        help="where `make usb` wrote the sticks "
                             "(default: $GLYPHDUMP_BUILD or build)")
    parser.add_argument("--board-dir", help="the stand-in boards' folder (default: OUT/boards)")
    options = parser.parse_args(argv)
    for kind, name, files in generate(options.out, options.build, options.board_dir):
        print(kind, name, " ".join(shlex.quote(path) for path in files.values()))


if __name__ == "__main__":
    main(sys.argv[1:])
