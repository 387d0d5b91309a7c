"""The GlyphDump test's options, and the one boot its tests read: the stick's,
as the environment's StickStrategy (strategy.py) runs it."""

import pytest

from lab import cases


def pytest_addoption(parser):
    group = parser.getgroup("glyphdump")
    group.addoption("--expect", metavar="FILE",
                    help="compare the report (or error line) with FILE")
    group.addoption("--glyphdump-results", metavar="FILE",
                    help="write the console and the verdict on it to FILE (JSON), for make lab")


@pytest.fixture(scope="module")
def console(strategy):
    strategy.transition("reported")
    return cases.console_text(strategy.transcript)
