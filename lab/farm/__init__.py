"""The local LAVA farm of make lab SERVER=1 (lab/server.py): its processes
(processes.py), its database (postgres.py), the LAVA server and worker
(lava_server.py) and the jobs submitted to them with lavacli (lavacli.py)."""

import sys

# Root's own, for the run: the tokens (0600), the worker's folder, the PIDs.
STATE = "/run/glyphdump-lab"
# One farm at a time on the machine (lock.py); beside STATE, which a run removes.
FARM_LOCK = STATE + ".lock"
# One run at a time in a work folder (make lab's and the farm's build/lab).
WORK_FOLDER_LOCK = "run.lock"


def log(message):
    print(f"lab-server: {message}", file=sys.stderr, flush=True)
