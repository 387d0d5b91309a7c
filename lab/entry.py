"""What make lab's two entry points (lab/run.py, lab/server.py) share: their
options, the checks before anything is started, the bad-request exit (the
runner's, tools/glyphdump/exits.py) and the signals that end a run."""

import os
import signal
import sys

from glyphdump.exits import STOPPING_SIGNALS, ArgumentParser, Exit
from glyphdump.firmware import ARCHS, FAMILIES, build_dir
from glyphdump.quoting import quoted

from . import cases

USAGE = Exit.USAGE
# Each ends a run as Ctrl-C does (SIGINT too where the shell that started the
# run left it ignored), so that what the run started is stopped.
SIGNALS = STOPPING_SIGNALS


def add_build(options):
    """--build, as the runner finds the build: the tree's own build/ from any
    working folder, or $GLYPHDUMP_BUILD (which make sets to its BUILD)."""
    options.add_argument("--build", default=build_dir(),
                         help="where `make usb` wrote the sticks "
                              "(default: $GLYPHDUMP_BUILD or the tree's build/)")


def add_expect(options):
    """--expect FILE and --no-expect: what every job's cases judge the glyph by."""
    group = options.add_mutually_exclusive_group()
    group.add_argument("--expect", metavar="FILE",
                       help="judge every report by FILE (default: each family's file in "
                            "tests/firmware/expected/)")
    group.add_argument("--no-expect", action="store_true",
                       help="check each report's soundness alone, which cannot judge the glyph")


def parser(prog, description, jobs_help):
    """The options both take; a usage error is one line and USAGE."""
    options = ArgumentParser(prog=prog, description=description)
    add_build(options)
    options.add_argument("--out", help="the generated files and the logs (default: BUILD/lab)")
    add_expect(options)
    # A name of neither is a slip that would choose nothing: a bad request.
    options.add_argument("--arch", action="append", default=[], choices=list(ARCHS))
    options.add_argument("--firmware", action="append", default=[], choices=list(FAMILIES))
    options.add_argument("--jobs", type=int, default=max(1, len(os.sched_getaffinity(0)) // 2),
                         help=jobs_help + " (default: half the processors)")
    options.add_argument("--timeout", type=float, default=300.0, help="seconds for each job")
    return options


def out_folder(options):
    return os.path.abspath(options.out or os.path.join(options.build, "lab"))


def refusal(options, without_root=None):
    """Why the run cannot start, checked before it starts anything: without
    root, where it needs root (without_root says why), or with an expected
    file that is not there; None when it can."""
    if without_root and os.geteuid() != 0:
        return without_root
    if options.expect and not os.path.isfile(options.expect):
        return f"expected file not found: {options.expect}"
    if options.expect:
        try:
            cases.expected_answer(options.expect)
        except ValueError as error:
            return str(error)
    return None


def chosen(job, options):
    """Whether the job's board is of an architecture and family the command
    line asks for (every one where it names none)."""
    return ((not options.arch or job.board.arch in options.arch) and
            (not options.firmware or job.board.family in options.firmware))


def unknown_jobs(asked, names):
    """What to say of the KIND:NAME jobs asked for that are not among names;
    None when each is."""
    unknown = [name for name in asked if name not in names]
    if not unknown:
        return None
    return f"no job {', '.join(map(quoted, unknown))}; the jobs: {', '.join(names)}"


def nothing_chosen(what, options):
    """What to say when the command line's choice matches no job: what it chose."""
    chosen = " ".join(f"--{option} {value}" for option in ("arch", "firmware", "only", "job")
                      for value in getattr(options, option, []))
    return f"no {what} chosen by {chosen}" if chosen else f"no {what} to run"


def missing_sticks(jobs):
    """What to say when a stick that jobs boot is not there; None when all are."""
    missing = sorted({job.stick for job in jobs if not os.path.isfile(job.stick)})
    return "no stick at " + ", ".join(missing) + " (make usb ARCH=...)" if missing else None


def refuse(name, message):
    print(f"{name}: {message}", file=sys.stderr)
    return USAGE


class Interrupts:
    """Within it, each of SIGNALS raises KeyboardInterrupt; ignore() then keeps
    them from cutting short what must not be (stopping what the run started)."""

    def __enter__(self):
        self.previous = {number: signal.signal(number, _interrupted) for number in SIGNALS}
        return self

    def ignore(self):
        for number in SIGNALS:
            signal.signal(number, signal.SIG_IGN)

    def __exit__(self, *_):
        for number, handler in self.previous.items():
            signal.signal(number, handler)


def _interrupted(*_):
    raise KeyboardInterrupt
