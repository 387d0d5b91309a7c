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
    job_result: str = None                        # LAVA's own word on the job: pass or fail;
                                                  # None where the log ends before it
    error: str = ""                               # why LAVA failed the job, when it did
    error_type: str = ""                          # its kind: Canceled, or why the job is
                                                  # incomplete (Infrastructure, Job, Test, Bug)

    def problem(self):
        """Why LAVA did not pass the job, in one line; None where it did. A
        job LAVA failed (a server's Incomplete) or canceled, and a log that
        ends before LAVA's word on the job (lava-run killed, or cut off),
        never count as passed."""
        if self.job_result == "pass":
            return None
        if self.job_result is None:
            return "the log ends before LAVA's word on the job"
        canceled = "canceled" in (self.job_result.lower(), self.error_type.lower())
        kinds = [word for word in (self.job_result, self.error_type)
                 if word and word.lower() not in ("fail", "canceled")]
        return ("LAVA canceled the job" if canceled else "LAVA failed the job") + \
            (f" ({', '.join(kinds)})" if kinds else "") + ": " + \
            (" ".join(self.error.split()) or "no reason given")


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
                    log.job_result = str(message.get("result") or "")
                    log.error = str(message.get("error_msg") or "")
                    log.error_type = str(message.get("error_type") or "")
                continue
            log.cases.append(Case(
                suite=message.get("definition", ""), name=message.get("case", ""),
                result=message.get("result", ""),
                text=(message.get("extra") or {}).get("test_case_id", ""),
                measurement=message.get("measurement")))
    log.console = "\n".join(console) + ("\n" if console else "")
    return log
