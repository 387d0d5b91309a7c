"""Reading a LAVA job's log, as `lava-run` prints it and as a server gives
it back (`lavacli jobs logs --raw`): one YAML mapping per line, with the
console's lines ("target"), the results, and the job's own end ("lava", "job")."""

from dataclasses import dataclass, field

from glyphdump import logs

from ..cases import Case


@dataclass
class JobLog:
    cases: list = field(default_factory=list)     # the monitors' cases
    console: str = ""                             # the board's console, a line at a time
    job_result: str = None                        # LAVA's own word on the job: pass or fail
    error: str = ""                               # why LAVA failed the job, when it did


def read(text):
    """A JobLog of the log's lines."""
    log, console = JobLog(), []
    for _, entry in logs.entries(text):
        message = entry.get("msg")
        if entry.get("lvl") == "target":
            console.append(message if isinstance(message, str) else str(message))
        elif entry.get("lvl") == "results" and isinstance(message, dict):
            if message.get("definition") == "lava":
                if message.get("case") == "job":
                    log.job_result = message.get("result")
                    log.error = message.get("error_msg", "")
                continue
            log.cases.append(Case(
                suite=message.get("definition", ""), name=message.get("case", ""),
                result=message.get("result", ""),
                text=(message.get("extra") or {}).get("test_case_id", ""),
                measurement=message.get("measurement")))
    log.console = "\n".join(console) + ("\n" if console else "")
    return log
