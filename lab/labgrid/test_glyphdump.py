"""GlyphDump's stick on a labgrid target, QEMU or a real board alike: the
environment file (--lg-env) is all that differs, and its StickStrategy boots
the stick (lab/labgrid/strategy.py, the fixture in conftest.py). The tests
hold the one verdict on what came (lab/verdicts.py): the report (or error
line) sound, and as --expect FILE has it when given; the cases a LAVA job
generated with the same expected file finds in the same text all there and
passed."""

import json

import pytest

from lab import cases, verdicts


@pytest.fixture(scope="module")
def verdict(console, pytestconfig):
    """The one verdict on the boot, which make lab reads back (--glyphdump-results)."""
    expect = pytestconfig.getoption("expect")
    monitors = cases.monitors(expect and cases.expected_answer(expect))
    judged = verdicts.judge(cases.monitor(console, monitors), console, expect)
    results = pytestconfig.getoption("glyphdump_results")
    if results:
        with open(results, "w", encoding="utf-8") as f:
            json.dump({"console": console, "verdict": judged.data()}, f)
    return judged


def test_report_is_sound_and_as_expected(verdict):
    assert verdict.check_ok, verdict.check


def test_every_case_is_there_and_passes(verdict):
    assert not verdict.problems, "\n".join(verdict.problems)
