"""What a lab makes of the stick's console: the test cases, as LAVA's test
monitors find them and as the wrapper reads them back (the verdict on a run,
with what the monitors cannot see, is lab/verdicts.py's). A job generated
with an expected file has cases that judge the glyph in LAVA's own results;
one without has the soundness cases alone, which cannot.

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
half a line is never taken for a whole one. A judging job's dump rows are a
monitor each, in turn: each takes one row and leaves its line end, which
ends it and starts the next.
"""

from dataclasses import dataclass
import re

from glyphdump import report, stick

ROW = r"(?:[0-9A-F]{2})+   (?:[0-9A-F]{2})+   (?:[0-9A-F]{2})+"
# Where each part begins, as a look-ahead that leaves it for its own monitor.
AFTER_SIZE = rf"(?={ROW}|Error when |GlyphDump: )"
AFTER_ROWS = r"(?=Error when |GlyphDump: )"
AFTER_ANSWER = r"(?=GlyphDump: )"
# What stands in the stick's prompt line: where a job's console has ended.
STICK_PROMPT = stick.PROMPT.decode()
AFTER_STATUS = rf"(?=GlyphDump: the report|{STICK_PROMPT})"

SIZE, ROWS, ERROR, STATUS, SAVED = ("glyphdump-size", "glyphdump-rows", "glyphdump-error",
                                    "glyphdump-status", "glyphdump-saved")
# The size line gives two cases, each a measurement named by the words before
# its number: "this_is" the width, "x" the height. Each number is taken only
# once the whole line has come.
SIZE_MONITOR = {
    "name": SIZE,
    "start": r"GlyphDump: running [^\r\n]*\r*\n",
    "pattern": r"(?:\]|(?=This is))(?P<test_case_id>This is|x) ?\[(?P<measurement>\d+)"
               r"(?=\](?:x\[\d+\])?\r*\n)",
    "end": AFTER_SIZE,
}
STATUS_MONITOR = {
    # The status GlyphDump returned: "returned Success" passes; the result
    # of any other status is the word "returned" alone. The whole line must
    # be there, so that "Success" is not missed for half of it.
    "name": STATUS,
    "start": AFTER_ANSWER,
    "pattern": r"GlyphDump: [^\r\n]* "
               r"(?P<result>(?P<test_case_id>returned)(?: Success(?=\r*\n))?)[^\r\n]*\r*\n",
    "fixupdict": {"returned Success": "pass", "returned": "fail"},
    "end": AFTER_STATUS,
}
SAVED_MONITOR = {
    # Whether the stick kept the report.
    "name": SAVED,
    "start": AFTER_ANSWER,
    "pattern": r"GlyphDump: the report (?=[^\r\n]*?(?P<test_case_id>saved))"
               r"(?P<result>is saved|could not|is longer)",
    "fixupdict": {"is saved": "pass", "could not": "fail", "is longer": "fail"},
    "end": STICK_PROMPT,
}


def _rows_monitor(result):
    """One case per dump row, named by the row; a row has no word of its own
    for its result: one that came whole to its line end gets result."""
    return {"name": ROWS, "start": AFTER_SIZE,
            "pattern": rf"(?P<test_case_id>{ROW})\r*(?P<result>\n)",
            "fixupdict": {"\n": result}, "end": AFTER_ROWS}


def _error_monitor(result, fixups):
    """The error line in place of a report, its case named by the line, its
    result what the pattern result takes of the line after "Error when ",
    as fixups maps it."""
    return {"name": ERROR, "start": AFTER_ROWS,
            "pattern": rf"(?P<test_case_id>Error when (?P<result>{result})[^\]\r\n]*)\]\r*\n",
            "fixupdict": fixups, "end": AFTER_ANSWER}


# Without an expected answer: the soundness cases. They cannot judge the
# glyph: every row case passes whatever its bytes, and so does any font
# service's "Z".
MONITORS = [
    SIZE_MONITOR,
    _rows_monitor("pass"),
    # No font service is GlyphDump's sound answer on firmware without one
    # (U-Boot's); a service that is there and cannot draw "Z" is a failure.
    _error_monitor("LocateProtocol|GetGlyph", {"LocateProtocol": "pass", "GetGlyph": "fail"}),
    STATUS_MONITOR,
    SAVED_MONITOR,
]

# Where a row monitor begins: the line end its previous row left, or (the
# first row's, or where rows stop short) the next part.
ROW_START = rf"\r*\n(?={ROW})|{AFTER_SIZE}"
# A row monitor ends at the line end of the one row it took, or where there
# is no row to take.
ROW_END = r"(?=\r*\n|Error when |GlyphDump: )"


def row_suite(index):
    """The suite of dump row index's case (from 0) in a job that judges the
    glyph: glyphdump-row-1 for the first."""
    return "glyphdump-" + report.row_name(index).replace(" ", "-")


def row_index(suite):
    """The row (from 0) whose suite is suite, or None for any other suite."""
    found = re.fullmatch(r"glyphdump-row-(\d+)", suite)
    return int(found.group(1)) - 1 if found else None


def _row_monitor(index, expected):
    """The case of one dump row, as the row's bytes name it: it passes where
    the row is the expected one and fails on any other. The result is the
    row's text where it is the expected row and nothing where it is not; the
    row is taken up to its line end, which is left to end the monitor."""
    return {"name": row_suite(index), "start": ROW_START,
            "pattern": rf"(?=(?P<test_case_id>{ROW})\r*\n)"
                       rf"(?P<result>{expected}(?=\r*\n)|)[0-9A-F ]*",  # a row has no metacharacter
            "fixupdict": {expected: "pass", "": "fail"}, "end": ROW_END}


@dataclass(frozen=True)
class Expected:
    """What a job is to see, as an expected file (as `make run` prints it)
    holds it: its dump rows, or the error line's text after "Error when "
    without its closing "]". The picture is not the monitors' to judge."""
    rows: tuple = None
    error: str = None


def expected_answer(path):
    """The Expected of the file at path; ValueError names what is wrong with it."""
    try:
        with open(path, "rb") as f:
            lines = report.decode(f.read()).splitlines()
    except OSError as error:
        raise ValueError(f"cannot read {path}: {error.strerror}") from None
    first = lines[0] if lines else ""
    error, size = report.ERROR_LINE.fullmatch(first), report.SIZE_LINE.fullmatch(first)
    if error:
        return Expected(error=first[len("Error when "):-1])
    if not size:
        raise ValueError(f"{path}: line 1 is neither a size line nor an error line")
    rows = tuple(lines[1:1 + int(size.group(2))])
    for index, row in enumerate(rows + ("",) * (int(size.group(2)) - len(rows))):
        if not re.fullmatch(ROW, row) or len(row) != 3 * 2 * int(size.group(1)) + 6:
            raise ValueError(f"{path}: line {index + 2} is not dump {report.row_name(index)} "
                             f"of a {size.group(1)}x{size.group(2)} report")
    return Expected(rows=rows)


def monitors(expected=None):
    """A job's monitors: the soundness cases (MONITORS) without an Expected;
    with one, cases that judge the glyph: a case for each expected dump row
    in turn, which fails where the row is not the expected one, and an error
    line that fails where it is not the expected one (or where a report was
    expected); any dump row where an error line was expected fails."""
    if expected is None:
        return MONITORS
    if expected.error is not None:
        rest = expected.error
        escaped = re.escape(rest).replace("\\ ", " ")  # the spaces as they are, for a reader
        return [SIZE_MONITOR, _rows_monitor("fail"),
                # The expected line's text where it is that line, nothing where not.
                _error_monitor(rf"{escaped}(?=\]\r*\n)|", {rest: "pass", "": "fail"}),
                STATUS_MONITOR, SAVED_MONITOR]
    return ([SIZE_MONITOR] + [_row_monitor(index, row) for index, row in enumerate(expected.rows)]
            + [_error_monitor("", {"": "fail"}), STATUS_MONITOR, SAVED_MONITOR])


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
    return stick.without_uboot_cr(report.console_text(data))


def monitor(arrivals, watched=MONITORS):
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

    for monitor in watched:
        # As pexpect compiles them for the dispatcher.
        start, end, pattern = (re.compile(monitor[key], re.DOTALL)
                               for key in ("start", "end", "pattern"))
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
