"""What a lab makes of the stick's console: the test cases (as LAVA's test
monitors find them, and as the wrapper reads them back), and the verdict on a
run, which the monitors alone cannot give: every case there and passed, one
row case for each row of the report, and the checker's word on the console.

The stick's start-up image prints, in this order:

    GlyphDump: running \\GlyphDump.efi
    This is [8]x[19]                     (or, without a font service, one
    <19 dump rows, 19 picture rows>       error line naming the status)
    GlyphDump: \\GlyphDump.efi returned Success
    GlyphDump: the report is saved as \\glyphdump-report.txt on this volume
    GlyphDump: press a key to return to the firmware (...)

Each monitor takes one part. LAVA's monitors run one after the other, each
from its start to its end, on the console as it arrives: a monitor ends with
a look-ahead at the next part, which it leaves for the next monitor, so that
a part the firmware did not print (the report, on U-Boot) gives no case and
no wait; every result ends on a line end or on text that settles it, so that
half a line is never taken for a whole one.
"""

from dataclasses import dataclass, field
import os
import re
import subprocess
import sys

from glyphdump import report

from . import ROOT

CHECK = os.path.join(ROOT, "tools", "glyphdump-check")

ROW = r"(?:[0-9A-F]{2})+   (?:[0-9A-F]{2})+   (?:[0-9A-F]{2})+"
# Where each part begins, as a look-ahead that leaves it for its own monitor.
AFTER_SIZE = rf"(?={ROW}|Error when |GlyphDump: )"
AFTER_ROWS = r"(?=Error when |GlyphDump: )"
AFTER_ANSWER = r"(?=GlyphDump: )"
AFTER_STATUS = r"(?=GlyphDump: (?:the report|press a key))"
# What stands in the stick's prompt line: where a job's console has ended.
STICK_PROMPT = "GlyphDump: press a key"

SIZE, ROWS, ERROR, STATUS, SAVED = ("glyphdump-size", "glyphdump-rows", "glyphdump-error",
                                    "glyphdump-status", "glyphdump-saved")
MONITORS = [
    {   # The size line; its measurement is the glyph's width in pixels (the
        # height is the number of row cases).
        "name": SIZE,
        "start": r"GlyphDump: running [^\r\n]*\r*\n",
        "pattern": r"(?P<test_case_id>This is) \[(?P<measurement>\d+)\]x\[\d+\]\r*\n",
        "end": AFTER_SIZE,
    },
    {   # One case per dump row, named by the row; a row has no word of its own
        # for its result: one that came whole to its line end passes.
        "name": ROWS,
        "start": AFTER_SIZE,
        "pattern": rf"(?P<test_case_id>{ROW})\r*(?P<result>\n)",
        "fixupdict": {"\n": "pass"},
        "end": AFTER_ROWS,
    },
    {   # The error line in place of a report: no font service is GlyphDump's
        # sound answer on firmware without one (U-Boot's); a service that is
        # there and cannot draw "Z" is a failure.
        "name": ERROR,
        "start": AFTER_ROWS,
        "pattern": r"(?P<test_case_id>Error when (?P<result>LocateProtocol|GetGlyph)[^\]\r\n]*)"
                   r"\]\r*\n",
        "fixupdict": {"LocateProtocol": "pass", "GetGlyph": "fail"},
        "end": AFTER_ANSWER,
    },
    {   # The status GlyphDump returned: "returned Success" passes; the result
        # of any other status is the word "returned" alone. The whole line must
        # be there, so that "Success" is not missed for half of it.
        "name": STATUS,
        "start": AFTER_ANSWER,
        "pattern": r"GlyphDump: [^\r\n]* "
                   r"(?P<result>(?P<test_case_id>returned)(?: Success(?=\r*\n))?)[^\r\n]*\r*\n",
        "fixupdict": {"returned Success": "pass", "returned": "fail"},
        "end": AFTER_STATUS,
    },
    {   # Whether the stick kept the report.
        "name": SAVED,
        "start": AFTER_ANSWER,
        "pattern": r"GlyphDump: the report (?=[^\r\n]*?(?P<test_case_id>saved))"
                   r"(?P<result>is saved|could not|is longer)",
        "fixupdict": {"is saved": "pass", "could not": "fail", "is longer": "fail"},
        "end": STICK_PROMPT,
    },
]


@dataclass
class Case:
    suite: str          # the monitor's name
    name: str           # as LAVA makes it of the text it found
    result: str         # pass, fail, skip or unknown
    text: str = ""      # the text the case was found in
    measurement: str = None


def case_name(text):
    """A case's name as LAVA makes it of the text it found."""
    return re.sub(r"\W+", "_", text.strip().lower())


def console_text(data):
    """Console bytes as the monitors and the checker read them: escapes
    stripped, and U-Boot's CR before its CR LF dropped."""
    return report.console_text(data).replace("\r\r\n", "\r\n")


def monitor(arrivals):
    """The cases LAVA's monitors find in a console that came as arrivals (its
    pieces, in order; a whole text is one piece), found as LAVA finds them:
    each monitor from its start to its end, at each step the earliest match
    of its end or its pattern in what has come and not been taken (the end
    first where both begin at once), waiting for the next piece when neither
    matches yet. For a labgrid run, which has no monitors of its own."""
    pieces = iter([arrivals] if isinstance(arrivals, str) else arrivals)
    found, buffer = [], ""

    def expect(*patterns):
        """The first of patterns to match in buffer, and the match; None at
        the console's end, where LAVA would wait until its timeout."""
        nonlocal buffer
        while True:
            matches = [(m.start(), index, m) for index, p in enumerate(patterns)
                       for m in [p.search(buffer)] if m]
            if matches:
                _, index, match = min(matches, key=lambda found_: found_[:2])
                buffer = buffer[match.end():]
                return index, match
            piece = next(pieces, None)
            if piece is None:
                return None, None
            buffer += piece

    for monitor in MONITORS:
        start, end, pattern = (re.compile(monitor[key]) for key in ("start", "end", "pattern"))
        fixups = monitor.get("fixupdict") or {}
        if expect(start)[0] is None:
            break
        while True:
            index, match = expect(end, pattern)
            if index is None:
                return found
            if index == 0:
                break
            groups = match.groupdict()
            result, measurement = groups.get("result"), groups.get("measurement")
            if "result" in groups:
                result = fixups.get(result, result)
                if result not in ("pass", "fail", "skip", "unknown"):
                    continue
            elif measurement:
                result, measurement = "pass", float(measurement)  # as LAVA records it
            else:
                continue
            found.append(Case(monitor["name"], case_name(groups["test_case_id"]), result,
                              groups["test_case_id"].strip(), measurement))
    return found


@dataclass
class Verdict:
    cases: list
    problems: list = field(default_factory=list)  # each a line that names a fault
    check: str = ""                               # the checker's word on the console
    check_ok: bool = False

    @property
    def passed(self):
        return sum(case.result == "pass" for case in self.cases)

    @property
    def failed(self):
        return sum(case.result != "pass" for case in self.cases)

    @property
    def ok(self):
        return not self.problems and self.failed == 0 and self.check_ok


def _suite(case):
    """The monitor's name, without the level LAVA's server may put before it."""
    name = case.suite
    head, _, rest = name.partition("_")
    return rest if head.isdigit() and rest else name


def judge(cases, console, expect=None, check=True):
    """The verdict on one run of the stick: cases as LAVA (or the labgrid
    test) recorded them, console the text it showed, expect an expected
    report to compare with; check=False leaves out the checker."""
    verdict = Verdict(cases)
    for case in cases:
        if case.result != "pass":
            verdict.problems.append(f"case {_suite(case)}.{case.name}: {case.result}")
    by_suite = {}
    for case in cases:
        by_suite.setdefault(_suite(case), []).append(case)
    for suite, what in ((STATUS, "the status GlyphDump returned"),
                        (SAVED, "whether the report was saved")):
        if suite not in by_suite:
            verdict.problems.append(f"no case for {what} ({suite})")
    if SIZE not in by_suite and ERROR not in by_suite:
        verdict.problems.append(f"no case for a report or an error line ({SIZE}, {ERROR})")
    verdict.problems += _rows_against_report(by_suite.get(ROWS, []), console)
    if not check:
        verdict.check_ok = True
        return verdict
    verdict.check, verdict.check_ok = check_console(console, expect)
    if not verdict.check_ok:
        verdict.problems.append(f"glyphdump-check: {verdict.check}")
    return verdict


def _rows_against_report(rows, console):
    """The row cases must be the report's dump rows, one for one, in order."""
    found = [item for item in report.find(report.decode(console.encode()))
             if isinstance(item, report.Report)]
    if not found:
        return [f"{len(rows)} row cases, and no report on the console"] if rows else []
    expected = [case_name(line) for line in found[0].text.splitlines()[1:1 + found[0].height]]
    names = [case.name for case in rows]
    if len(names) != len(expected):
        return [f"{len(names)} row cases for the report's {len(expected)} dump rows"]
    for index, (name, want) in enumerate(zip(names, expected)):
        if name != want:
            return [f"row case {index} is {name}, where the report's dump row {index} is {want}"]
    return []


def check_console(console, expect=None):
    """glyphdump-check on the console text (and --expect FILE): (its word, sound)."""
    import tempfile
    with tempfile.NamedTemporaryFile("w", suffix=".log", encoding="utf-8") as log:
        log.write(console)
        log.flush()
        done = subprocess.run([sys.executable, CHECK, log.name] +
                              (["--expect", expect] if expect else []),
                              capture_output=True, text=True)
    said = done.stdout.replace(log.name + ": ", "").strip().splitlines()
    if done.returncode == 0:
        return "sound: " + "; ".join(said), True
    if done.returncode == 6 and expect:
        return "differs from " + expect + ": " + difference(console, expect), False
    errors = done.stderr.replace(log.name + ": ", "").strip().splitlines()
    return (errors[0] if errors else f"exit {done.returncode}"), False


def difference(console, expect):
    """The first line where the console's report (or error line) differs
    from the expected one, named as a reader of the report names it."""
    with open(expect, "rb") as f:
        wanted = report.decode(f.read()).splitlines()
    found = [item for item in report.find(report.decode(console.encode()))
             if not isinstance(item, report.Unsound)]
    if not found:
        return "no report or error line on the console"
    got = found[0].text.splitlines()
    height = found[0].height if isinstance(found[0], report.Report) else 0
    for index in range(max(len(got), len(wanted))):
        have = got[index] if index < len(got) else None
        want = wanted[index] if index < len(wanted) else None
        if have != want:
            return f"{_line_name(index, height)}: expected {want!r}, found {have!r}"
    return "the same text"


def _line_name(index, height):
    if index == 0:
        return "the size line" if height else "the error line"
    if index <= height:
        return f"dump row {index - 1}"
    if index <= 2 * height:
        return f"picture row {index - 1 - height}"
    return f"line {index + 1}"
