"""Compares a report with an expected one, as `--expect FILE` does."""

import difflib

from .report import decode


def differences(actual, expected_path, label="output"):
    """A unified diff of actual against the text of expected_path, or "" when
    they are the same; line ends do not count."""
    with open(expected_path, "rb") as f:
        expected = decode(f.read())
    actual = actual.replace("\r\n", "\n")
    if actual == expected:
        return ""
    return "".join(difflib.unified_diff(expected.splitlines(True), actual.splitlines(True),
                                        expected_path, label))
