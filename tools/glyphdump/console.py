"""Console text as captured: from the serial port, or from the file the UEFI
Shell writes for a redirection."""

import re

ESCAPES = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-z]|[()][0-9A-Za-z]|[=>78cDEHMZ])")


def console_text(data):
    """Captured bytes as text, console escapes stripped and line ends as they
    came: UCS-2 when a byte-order mark leads (the shell's redirected output),
    UTF-8 otherwise (the serial console)."""
    if data[:2] == b"\xff\xfe":
        text = data[2:].decode("utf-16-le", errors="replace")
    else:
        text = data.decode("utf-8", errors="replace")
    return ESCAPES.sub("", text)
