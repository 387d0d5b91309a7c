"""The verdict on one run of the stick in a lab, which the test cases alone
cannot give: every case there and passed, one row case for each row of the
report, and the checker's word on the console (glyphdump-check's, given here
by the report module itself: tests/tools/test_lab.py holds the two to each
other). The console is read once for all of it."""

from dataclasses import asdict, dataclass, field

from glyphdump import report

from .cases import ERROR, ROWS, SAVED, SIZE, STATUS, Case, case_name, row_index


@dataclass
class Verdict:
    cases: list
    problems: list = field(default_factory=list)  # each a line that names a fault of the run
    check: str = ""                               # the checker's word on the console
    check_ok: bool = False

    @property
    def passed(self):
        return sum(case.result == "pass" for case in self.cases)

    @property
    def failed(self):
        """What was judged and did not pass: each fault once (a case that
        did not pass is one)."""
        return len(self.faults)

    @property
    def ok(self):
        return (not self.problems and self.check_ok and
                all(case.result == "pass" for case in self.cases))

    @property
    def faults(self):
        """Every fault, each a line once: the run's, then the checker's
        (where it had a console to check, and no failed case names it)."""
        named = any(problem.endswith(f"glyphdump-check: {self.check}")
                    for problem in self.problems)
        return self.problems + ([f"glyphdump-check: {self.check}"]
                                if self.check and not self.check_ok and not named else [])

    def line(self, title, seconds):
        """The job's line, the counts as judged, then each fault once
        under it; the checker's word stands on the line when it passed."""
        return "\n".join([f"{title:<32} {self.passed:>3} passed {self.failed:>2} failed   "
                          f"{self.check if self.check_ok else '-'}   {seconds:.1f} s"] +
                         [f"    {fault}" for fault in self.faults])

    def data(self):
        """The verdict as JSON holds it (from_data reads it back)."""
        return asdict(self)


def from_data(data):
    return Verdict(**{**data, "cases": [Case(**case) for case in data["cases"]]})


def _suite(case):
    """The monitor's name, without the level LAVA's server may put before it."""
    name = case.suite
    head, _, rest = name.partition("_")
    return rest if head.isdigit() and rest else name


def judge(cases, console, expect=None):
    """The verdict on one run of the stick: cases as LAVA (or the labgrid
    test) recorded them, console the text it showed, expect an expected
    report to compare with."""
    verdict = Verdict(cases)
    found = report.find(report.decode_text(console))
    verdict.check, verdict.check_ok = check(found, expect)
    for case in cases:
        if case.result != "pass":
            problem = f"case {_suite(case)}.{case.name}: {case.result}"
            # The checker's difference on the same line is the same finding.
            if not verdict.check_ok and f": {_judged_line(case)}: " in verdict.check:
                problem += f"; glyphdump-check: {verdict.check}"
            verdict.problems.append(problem)
    by_suite = {}
    for case in cases:
        row = row_index(_suite(case))
        by_suite.setdefault(ROWS if row is not None else _suite(case), []).append(case)
    for suite, what in ((STATUS, "the status GlyphDump returned"),
                        (SAVED, "whether the report was saved")):
        if suite not in by_suite:
            verdict.problems.append(f"no case for {what} ({suite})")
    if SIZE not in by_suite and ERROR not in by_suite:
        verdict.problems.append(f"no case for a report or an error line ({SIZE}, {ERROR})")
    verdict.problems += _rows_against_report(by_suite.get(ROWS, []), found)
    return verdict


def _judged_line(case):
    """The line of the report a case judges, as report.first_difference() names it."""
    row = row_index(_suite(case))
    if row is not None:
        return f"dump {report.row_name(row)}"
    return "the error line" if _suite(case) == ERROR else None


def _rows_against_report(rows, found):
    """The row cases must be the report's dump rows, one for one, in order
    (a judging job's by their suites' rows)."""
    rows = sorted(rows, key=lambda case: row_index(_suite(case)) or 0)
    reports = [item for item in found if isinstance(item, report.Report)]
    if not reports:
        return [f"{len(rows)} row cases, and no report on the console"] if rows else []
    expected = [case_name(line) for line in reports[0].text.splitlines()[1:1 + reports[0].height]]
    names = [case.name for case in rows]
    if len(names) != len(expected):
        return [f"{len(names)} row cases for the report's {len(expected)} dump rows"]
    for index, (name, want) in enumerate(zip(names, expected)):
        if name != want:
            return [f"the case of dump {report.row_name(index)} is {name}, where the report's "
                    f"is {want}"]
    return []


def check(found, expect=None):
    """glyphdump-check's word on the reports and error lines found on a
    console (report.find's list), with --expect FILE, and whether it passes:
    an unsound report comes before a difference, a difference before
    nothing found, as the checker's exit codes rank them."""
    if not found:
        return "no GlyphDump report or error line found", False
    unsound = [item for item in found if isinstance(item, report.Unsound)]
    if unsound:
        return f"unsound report: {unsound[0]}", False
    if expect:
        with open(expect, "rb") as f:
            wanted = report.decode(f.read())
        for item in found:
            if item.text != wanted:
                return f"differs from {expect}: {report.first_difference(item, wanted)}", False
    return "sound: " + "; ".join(f"line {item.line}: {item.summary()}" for item in found), True


