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

if __name__ == "__main__" and not __package__:  # run as a file: as the package's module
    __import__("as_module").run(__file__)
    raise SystemExit

from dataclasses import dataclass
import os
import shlex
import sys

import yaml

from glyphdump.exits import ArgumentParser
from lab import boards, entry, standin
from lab.labgrid import envs
from lab.lava import jobs

# The kinds of job: a LAVA job for lava-run and one for a server, each on a
# QEMU board; the labgrid test on a QEMU board; and each on a stand-in board
# in a real board's form.
LAVA, LAVA_SERVER, LABGRID = "lava", "lava-server", "labgrid"
LAVA_BOARD, LABGRID_BOARD = "lava-board", "labgrid-board"


@dataclass(frozen=True)
class Job:
    """One job the lab's files make: what runs it, on which board, with what."""
    kind: str
    board: boards.Board   # the QEMU board it boots: its pair's, or the one a stand-in board runs
    files: dict           # what was written for it: "device" and "job", or "env"
    stick: str            # the stick it boots
    form: str = None      # on a stand-in board: the real board's form (jobs.FORMS)
    standin: str = None   # and the stand-in board's folder

    @property
    def name(self):
        """The pair, or the real-board form."""
        return self.form or self.board.name

    @property
    def title(self):
        return f"{self.kind} {self.name}"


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
    """Writes every file; returns the Job each makes."""
    out = os.path.abspath(out)
    written = []
    for board in boards.boards():
        stick = stick_path(build, board.arch)
        folder = os.path.join(out, "lava", "qemu", board.name)
        device = write(os.path.join(folder, "device.yaml"), jobs.qemu_device(board))
        job = write(os.path.join(folder, "job.yaml"), jobs.qemu_job(board, stick))
        written.append(Job(LAVA, board, {"device": device, "job": job}, stick))
        folder = os.path.join(out, "lava", "server", board.name)
        os.makedirs(folder, exist_ok=True)
        device = os.path.join(folder, "device.jinja2")
        with open(device, "w", encoding="utf-8") as f:
            f.write("{# " + HEADER.strip("# \n") + " #}\n" + jobs.server_device(board))
        job = write(os.path.join(folder, "job.yaml"), jobs.server_job(board, stick))
        written.append(Job(LAVA_SERVER, board, {"device": device, "job": job}, stick))
        env = os.path.join(out, "labgrid", "qemu", board.name + ".yaml")
        write(env, envs.qemu_env(board, stick, os.path.join(out, "labgrid", "qemu", board.name)))
        written.append(Job(LABGRID, board, {"env": env}, stick))
    board_dir = os.path.abspath(board_dir or os.path.join(out, "boards"))
    for form, pair in standin.BOARDS.items():
        board = boards.qemu_board(*pair)
        stick = stick_path(build, board.arch)
        folder = os.path.join(board_dir, form)
        real = standin.real_board(folder)
        device = write(os.path.join(out, "lava", "board", form, "device.yaml"),
                       jobs.board_device(real, form))
        commands = jobs.uboot_commands(board.stick_boot_file, **standin.UBOOT_STORAGE)
        job = write(os.path.join(out, "lava", "board", form, "job.yaml"), jobs.board_job(
            form, jobs.file_url(stick), "glyphdump-board", commands))
        written.append(Job(LAVA_BOARD, board, {"device": device, "job": job}, stick,
                           form, folder))
        if form == standin.LABGRID_BOARD:
            env = write(os.path.join(out, "labgrid", "board.yaml"),
                        envs.board_env(real, stick, os.path.join(folder, "serial")))
            written.append(Job(LABGRID_BOARD, board, {"env": env}, stick, form, folder))
    return written


def main(argv):
    parser = ArgumentParser(prog="lab/generate.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    entry.add_build(parser)
    parser.add_argument("--board-dir", help="the stand-in boards' folder (default: OUT/boards)")
    options = parser.parse_args(argv)
    for what, path in (("OUT", options.out), ("--board-dir", options.board_dir)):
        if path and os.path.exists(path) and not os.path.isdir(path):
            return entry.refuse("lab/generate.py", f"{what} names a folder to write into; "
                                                   f"{path} is a file")
    for job in generate(options.out, options.build, options.board_dir):
        print(job.kind, job.name, " ".join(shlex.quote(path) for path in job.files.values()))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
