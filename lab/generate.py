#!/usr/bin/python3
"""Writes the lab's files from the runner's records (tools/glyphdump/firmware.py):
for every pair of architecture and firmware family, a LAVA device dictionary
and job that boot the stick on QEMU and a labgrid environment for QEMU; and
the real-board forms of both, as the stand-in board (lab/standin.py) runs them.

usage: lab/generate.py OUT [--build DIR] [--board-dir DIR] [--expect FILE | --no-expect]

OUT/lava/qemu/<pair>/{device,job}.yaml        lava-run --device ... job.yaml
OUT/lava/board/<form>/{device,job}.yaml       the two real-board forms
OUT/lava/server/<pair>/device.jinja2, job.yaml  lavacli devices dict set / jobs submit
OUT/lava/server/board/<form>/<device type>/device.jinja2, job.yaml
                                              the real-board forms on a server's stock types
OUT/labgrid/qemu/<pair>.yaml                  pytest --lg-env ... lab/labgrid
OUT/labgrid/board/<form>.yaml                 the same test on the stand-in boards

The stick of a pair is BUILD/<arch>/glyphdump-usb.img (`make usb ARCH=<arch>`).
Each job's cases judge the glyph against an expected file: FILE, or by
default its family's in tests/firmware/expected/ (edk2: report-Z.txt, U-Boot:
no-font-service.txt); with --no-expect they check the report's soundness
alone, and cannot judge the glyph."""

if __name__ == "__main__" and not __package__:  # run as a file: as the package's module
    __import__("as_module").run(__file__)
    raise SystemExit

from dataclasses import dataclass
import os
import shlex
import sys

import yaml

from glyphdump.exits import ArgumentParser
from glyphdump.firmware import EXPECTED_ANSWER
from lab import ROOT, boards, cases, entry, standin
from lab.labgrid import envs
from lab.lava import board_types, jobs

# The kinds of job: a LAVA job for lava-run and one for a server, each on a
# QEMU board; the labgrid test on a QEMU board; and each on a stand-in board
# in a real board's form.
LAVA, LAVA_SERVER, LABGRID = "lava", "lava-server", "labgrid"
LAVA_BOARD, LABGRID_BOARD = "lava-board", "labgrid-board"
# A real board's form for a server, on one of its device types.
LAVA_SERVER_BOARD = "lava-server-board"
# What a server runs (lab/server.py: those on QEMU), not lava-run.
SERVER_KINDS = (LAVA_SERVER, LAVA_SERVER_BOARD)


@dataclass(frozen=True)
class Job:
    """One job the lab's files make: what runs it, on which board, with what."""
    kind: str
    board: boards.Board   # the QEMU board it boots: its pair's, or the one a stand-in board runs
    files: dict           # what was written for it: "device" and "job", or "env"
    stick: str            # the stick it boots
    form: str = None      # on a stand-in board: the real board's form (jobs.FORMS)
    standin: str = None   # and the stand-in board's folder
    device_type: str = None  # or a server's device type of the real board
    expect: str = None    # the expected file its cases judge by; None: soundness alone

    @property
    def name(self):
        """The pair, or the real-board form (and the server's device type)."""
        if self.device_type:
            return f"{self.form}/{self.device_type}"
        return self.form or self.board.name

    @property
    def title(self):
        return f"{self.kind} {self.name}"


HEADER = "# Written by lab/generate.py from the runner's records; edit the generator, not this.\n"


def stick_path(build, arch):
    return os.path.join(os.path.abspath(build), arch, "glyphdump-usb.img")


class _Dumper(yaml.CSafeDumper):
    """Writes a text with a control character in it (a line end) quoted, as
    "\\n". libyaml's emitter: the pure one takes most of a generate()."""


_Dumper.add_representer(str, lambda dumper, text: dumper.represent_scalar(
    "tag:yaml.org,2002:str", text, style='"' if any(c in text for c in "\r\n") else None))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(HEADER)
        yaml.dump(data, f, Dumper=_Dumper, sort_keys=False, default_flow_style=False, width=100)
    return path


def write_template(path, text):
    """A device dictionary for a server: Jinja2, the header a comment of its own."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write("{# " + HEADER.strip("# \n") + " #}\n" + text)
    return path


def server_board(out, device_type, build, expected):
    """The Job of a real board's form on a server's device type; expected
    gives its expected file and answer, as generate's does."""
    board = boards.qemu_board(device_type.arch, device_type.family)
    stick = stick_path(build, board.arch)
    path, answer = expected(board)
    folder = os.path.join(out, "lava", "server", "board", device_type.form, device_type.name)
    device = write_template(os.path.join(folder, "device.jinja2"),
                            board_types.server_board_device(device_type))
    job = write(os.path.join(folder, "job.yaml"), board_types.server_board_job(
        device_type, jobs.file_url(stick), board.stick_boot_file, answer))
    return Job(LAVA_SERVER_BOARD, board, {"device": device, "job": job}, stick,
               device_type.form, device_type=device_type.name, expect=path)


def family_file(family):
    """The expected file of a firmware family's answer."""
    return os.path.join(ROOT, "tests", "firmware", "expected", EXPECTED_ANSWER[family])


def generate(out, build, board_dir=None, expect=None, judge=True):
    """Writes every file; returns the Job each makes. Its cases judge the
    glyph against expect, or its family's file where that is None; with
    judge False they check soundness alone. ValueError names an expected
    file that is no report or error line."""
    out = os.path.abspath(out)
    written = []
    answers = {}

    def expected(board):
        """The board's expected file and its Expected, or two Nones."""
        if not judge:
            return None, None
        path = os.path.abspath(expect or family_file(board.family))
        if path not in answers:
            answers[path] = cases.expected_answer(path)
        return path, answers[path]

    for board in boards.boards():
        stick = stick_path(build, board.arch)
        path, answer = expected(board)
        folder = os.path.join(out, "lava", "qemu", board.name)
        device = write(os.path.join(folder, "device.yaml"), jobs.qemu_device(board))
        job = write(os.path.join(folder, "job.yaml"), jobs.qemu_job(board, stick, expected=answer))
        written.append(Job(LAVA, board, {"device": device, "job": job}, stick, expect=path))
        folder = os.path.join(out, "lava", "server", board.name)
        device = write_template(os.path.join(folder, "device.jinja2"), jobs.server_device(board))
        job = write(os.path.join(folder, "job.yaml"), jobs.server_job(board, stick, answer))
        written.append(Job(LAVA_SERVER, board, {"device": device, "job": job}, stick,
                           expect=path))
        env = os.path.join(out, "labgrid", "qemu", board.name + ".yaml")
        write(env, envs.qemu_env(board, stick, os.path.join(out, "labgrid", "qemu", board.name)))
        written.append(Job(LABGRID, board, {"env": env}, stick, expect=path))
    board_dir = os.path.abspath(board_dir or os.path.join(out, "boards"))
    for form, pair in standin.BOARDS.items():
        board = boards.qemu_board(*pair)
        stick = stick_path(build, board.arch)
        path, answer = expected(board)
        folder = os.path.join(board_dir, form)
        real = standin.real_board(folder)
        device = write(os.path.join(out, "lava", "board", form, "device.yaml"),
                       jobs.board_device(real, form))
        # U-Boot's commands, the same in the LAVA job and the labgrid environment.
        commands = (jobs.uboot_commands(board.stick_boot_file, **standin.UBOOT_STORAGE)
                    if form == jobs.UBOOT_COMMANDS else None)
        job = write(os.path.join(out, "lava", "board", form, "job.yaml"), jobs.board_job(
            form, jobs.file_url(stick), "glyphdump-board", commands, answer))
        written.append(Job(LAVA_BOARD, board, {"device": device, "job": job}, stick,
                           form, folder, expect=path))
        env = write(os.path.join(out, "labgrid", "board", form + ".yaml"),
                    envs.board_env(real, stick, os.path.join(folder, "serial"), commands))
        written.append(Job(LABGRID_BOARD, board, {"env": env}, stick, form, folder,
                           expect=path))
    written += [server_board(out, device_type, build, expected)
                for device_type in board_types.DEVICE_TYPES]
    return written


def main(argv):
    parser = ArgumentParser(prog="lab/generate.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    entry.add_build(parser)
    parser.add_argument("--board-dir", help="the stand-in boards' folder (default: OUT/boards)")
    entry.add_expect(parser)
    options = parser.parse_args(argv)
    for what, path in (("OUT", options.out), ("--board-dir", options.board_dir)):
        if path and os.path.exists(path) and not os.path.isdir(path):
            return entry.refuse("lab/generate.py", f"{what} names a folder to write into; "
                                                   f"{path} is a file")
    try:
        written = generate(options.out, options.build, options.board_dir, options.expect,
                           not options.no_expect)
    except ValueError as error:
        return entry.refuse("lab/generate.py", str(error))
    for job in written:
        print(job.kind, job.name, " ".join(shlex.quote(path) for path in job.files.values()))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
