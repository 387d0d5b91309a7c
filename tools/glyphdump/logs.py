"""The board's console out of the logs a lab keeps of it: a LAVA job's log as
`lava-run` writes it (one mapping a line: {"dt": ..., "lvl": ..., "msg": ...})
and as a server serves it (`lavacli jobs logs --raw`: the same, each line a
YAML list item; `lavacli jobs logs`: a timestamp and the message, every level
alike), and labgrid's console log (a header, then the console's bytes). The
target's lines are the console; a log of none of these forms is the console
itself. Each console keeps, for each of its lines, the log's line it came from."""

from dataclasses import dataclass, field
import re

from . import report

LAVA_RUN = "a LAVA job log as lava-run writes it"
SERVER_RAW = "a LAVA job log as a server serves it (lavacli jobs logs --raw)"
SERVER_FORMATTED = "a LAVA job log as a server serves it (lavacli jobs logs)"
LABGRID = "a labgrid console log"
CONSOLE = "a console log or report"

_LAVA_ENTRY = re.compile(r'(- )?\{"?dt"?: ')
# lavacli's formatted line: the timestamp (grey on a terminal), a space, the
# message (the target's green there).
_FORMATTED = re.compile(r"(?:\x1b\[0;90m)?(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\x1b\[0m)? "
                        r"(\x1b\[32m)?(.*?)(?:\x1b\[0m)?")
# Without colours (lavacli's output in a file) the levels look alike: what
# the dispatcher itself logs while its monitors read the console, between
# the target's lines, is left out by its words.
_DISPATCHER = re.compile(r"(?:ok|err|error): |test_case_id: |test monitoring timeout: "
                         r"|Waiting for start message: |Setting prompt string to "
                         r"|(?:start|end): \d+(?:\.\d+)* |\{'(?:case|definition)': ")
_LABGRID_HEADER = "Labgrid Console Logfile"
_LABGRID_START = "=== Log starts here ===\n"


@dataclass
class Console:
    form: str                                  # one of the forms above
    text: str                                  # the console, LF line ends, escapes stripped
    lines: list = field(default_factory=list)  # the log's line of each console line, from 1

    def log_line(self, line):
        """The log's line that holds the console's line (from 1)."""
        return self.lines[line - 1] if 0 < line <= len(self.lines) else line


def entries(text):
    """Each (line number, mapping) of a LAVA job log, in order."""
    import yaml  # Debian's python3-yaml, as lava-run's own logs need it

    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    for number, line in enumerate(text.splitlines(), 1):
        if not _LAVA_ENTRY.match(line):
            continue
        try:
            entry = yaml.load(line[2:] if line.startswith("- ") else line, Loader=loader)
        except yaml.YAMLError:
            continue
        if isinstance(entry, dict):
            yield number, entry


def _form(text):
    """The form of a log, as most of its first lines show it (a warning
    printed among a LAVA log's lines does not change it)."""
    if text.startswith(_LABGRID_HEADER):
        return LABGRID
    lines = [line for line in text.splitlines()[:40] if line.strip()][:20]
    entries_ = [line for line in lines if _LAVA_ENTRY.match(line)]
    if lines and 2 * len(entries_) > len(lines):
        return SERVER_RAW if entries_[0].startswith("- ") else LAVA_RUN
    if lines and 2 * sum(bool(_FORMATTED.fullmatch(line)) for line in lines) > len(lines):
        return SERVER_FORMATTED
    return CONSOLE


def _console(form, numbered):
    """A Console of (log line, console line) pairs."""
    return Console(form, report.decode_text("".join(line + "\n" for _, line in numbered)),
                   [number for number, _ in numbered])


def read(data):
    """The Console of a captured log's bytes."""
    text = report.console_text(data) if data[:2] == b"\xff\xfe" else data.decode(
        "utf-8", errors="replace")
    form = _form(text)
    if form in (LAVA_RUN, SERVER_RAW):
        return _console(form, [(number, str(entry.get("msg", "")))
                               for number, entry in entries(text) if entry.get("lvl") == "target"])
    if form == SERVER_FORMATTED:
        lines = [(number, _FORMATTED.fullmatch(line)) for number, line in
                 enumerate(text.splitlines(), 1)]
        coloured = any(found and found.group(2) for _, found in lines)
        return _console(form, [(number, found.group(3)) for number, found in lines
                               if found and (found.group(2) if coloured else
                                             not _DISPATCHER.match(found.group(3)))])
    if form == LABGRID:
        head, _, console = text.partition(_LABGRID_START)
        return Console(form, report.decode_text(console),
                       list(range(head.count("\n") + 2, head.count("\n") + 3 +
                                  console.count("\n"))))
    return Console(form, report.decode(data), [])
