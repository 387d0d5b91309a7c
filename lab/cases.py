"""What a lab makes of the stick's console: the test cases, as LAVA's test
monitors find them and as the wrapper reads them back (the verdict on a run,
which the monitors alone cannot give, is lab/verdicts.py's).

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
    return stick.without_uboot_cr(report.console_text(data))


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
