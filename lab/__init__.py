"""GlyphDump in a board farm. Its modules are the `lab` package, run as files
(lab/run.py, from any folder: lab/as_module.py) or from the repository's root
(`python3 -m lab.run`), and they use the runner's own package, `glyphdump`
(tools/glyphdump/), which importing `lab` makes importable: here, once, for
all of them."""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)
