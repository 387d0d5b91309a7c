"""How a message quotes what it was given (a line of a log, an argument, a
line of an expected file): in quotes, and cut when long, with a count of what
was left out, so that no input of any length makes a message of that length."""

import re

# What a message quotes of one input at most.
QUOTED_CHARS = 120
# A quoted input in a message that argparse made ('...'), too long to stand whole.
_LONG_QUOTE = re.compile(r"'([^']{%d,})'" % (QUOTED_CHARS + 1))


def quoted(text):
    """text as a message shows it: in quotes, and cut when it is long."""
    if text is None or len(text) <= QUOTED_CHARS:
        return repr(text)
    return f"{text[:QUOTED_CHARS]!r} and {len(text) - QUOTED_CHARS} characters more"


def cut_quotes(message):
    """message with each input quoted in it ('...') as quoted() shows it."""
    return _LONG_QUOTE.sub(lambda found: quoted(found.group(1)), message)
