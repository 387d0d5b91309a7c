#!/usr/bin/python3
"""Plants faults in the lines a change touched, one at a time, and says which
ones no test caught.

    scripts/mutants.py [--base REV] [--seed N] [--minutes M] [--max-faults N]
                       [--ctest REGEX | --test-command CMD [--build-command CMD]]
                       [--scratch DIR] [PATH...]

The lines are those `git diff BASE` adds or changes (BASE defaults to the merge
base of HEAD and main; the working tree's changes and files git does not know
yet count too), within the PATHs if given; PATHs alone (no --base) take their
every line. The faults are realistic slips (a comparison or boundary flipped,
a condition negated or dropped, a status or exit code swapped, a statement or
call removed, a constant off by one) in C++, Python, shell and Makefiles; code
under tests/ and test_* files is left alone, as are comments and strings.

The user's tree is never written: everything happens in a copy of it (the
files git tracks and those it does not ignore) in the scratch folder, which
--scratch keeps for the next run (so its build stays incremental; `make
mutants` keeps it in build/mutants); without --scratch a temporary one is
removed at the end. Each fault is written into the copy, built there (`make
images host`: a fault that does not build is counted, not tested), tested
there (`make test` with the ctest selection of the tests that use the file:
those whose scripts import or name it, those whose programs the fault rebuilt,
all of the fast selection where that is not known), and taken out again from
the original bytes, also when the run is interrupted. A fault that outlives
its own tests is run against the whole fast selection before it is reported.
Planted faults cannot install anything: apt-get and sudo refuse in the copy.

Prints a line per fault no test caught, `path:line: operator: before -> after`,
then `N faults planted, K caught, S survived, B did not build, in M min (seed
X)`. Exits 0 when it ran to its end (survivors are a report, not an error), 1
when the tests fail with no fault planted, 2 on a bad request, 128+signal when
interrupted."""

import argparse
import ast
import collections
import json
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MAKE = ["make", "--no-print-directory"]
# How long one build may take before it counts as not building.
BUILD_SECONDS = 900
STOP_GRACE_SECONDS = 5
# Exit codes.
DONE, BASELINE_FAILS, BAD_REQUEST = 0, 1, 2
# Variables of an outer make (`make mutants BUILD=x`) that must not reach the copy's.
OUTER_MAKE = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "GLYPHDUMP_BUILD")


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class BadRequest(Exception):
    pass


# ---------------------------------------------------------------- languages

LANGUAGES = {".cpp": "cpp", ".cc": "cpp", ".h": "cpp", ".hpp": "cpp", ".py": "python",
             ".sh": "shell", ".mk": "make"}


def language_of(path, text):
    name = os.path.basename(path)
    if name == "Makefile" or name.endswith(".mk"):
        return "make"
    found = LANGUAGES.get(os.path.splitext(name)[1])
    if found:
        return found
    first = text.split("\n", 1)[0]
    if first.startswith("#!") and "python" in first:
        return "python"
    if first.startswith("#!") and re.search(r"\b(ba)?sh\b", first):
        return "shell"
    return None


def is_test_code(path):
    parts = path.split("/")
    return "tests" in parts[:-1] or parts[-1].startswith("test_")


# ------------------------------------------------- code, strings and comments
# Each masker returns the lines with every character of a comment turned into
# a space and every character inside a string into \x01, lengths kept, so that
# the operators' patterns see code alone and their spans are the original's.

STRING = "\x01"


def _blank(chars, start, end, fill):
    chars[start:end] = fill * (end - start)


def _closing_quote(line, start, quote):
    """The index of the quote that closes a string whose text starts at
    start, past backslash escapes; -1 when the line ends first."""
    i = start
    while i < len(line):
        if line[i] == "\\":
            i += 2
        elif line.startswith(quote, i):
            return i
        else:
            i += 1
    return -1


def mask_cpp(lines):
    masked, in_comment = [], False
    for line in lines:
        chars, i = list(line), 0
        while i < len(line):
            if in_comment:
                end = line.find("*/", i)
                stop = len(line) if end < 0 else end + 2
                _blank(chars, i, stop, " ")
                in_comment, i = end < 0, stop
            elif line.startswith("//", i):
                _blank(chars, i, len(line), " ")
                break
            elif line.startswith("/*", i):
                in_comment = True
            elif line[i] in "\"'":
                raw = re.match(r'R"([^(\s]*)\(', line[i - 1:]) if i else None
                if raw:
                    end = line.find(")" + raw.group(1) + '"', i)
                else:
                    end = _closing_quote(line, i + 1, line[i])
                end = len(line) if end < 0 else end
                _blank(chars, i + 1, end, STRING)
                i = end + (len(raw.group(1)) + 2 if raw else 1)
            else:
                i += 1
        masked.append("".join(chars))
    return masked


PY_QUOTE = re.compile(r"""(?i)(?:[rbuf]|rb|br|fr|rf)?('''|\"\"\"|'|")""")


def mask_python(lines):
    masked, open_quote = [], None  # a triple quote an earlier line left open
    for line in lines:
        chars, i = list(line), 0
        while i < len(line):
            if open_quote:
                end = _closing_quote(line, i, open_quote)
                _blank(chars, i, len(line) if end < 0 else end, STRING)
                if end < 0:
                    break
                open_quote, i = None, end + 3
                continue
            quote = None if i and (line[i - 1].isalnum() or line[i - 1] == "_") else \
                PY_QUOTE.match(line, i)
            if line[i] == "#":
                _blank(chars, i, len(line), " ")
                break
            if quote:
                mark = quote.group(1)
                end = _closing_quote(line, quote.end(), mark)
                _blank(chars, quote.end(), len(line) if end < 0 else end, STRING)
                if end < 0:
                    open_quote = mark if len(mark) == 3 else None
                    break
                i = end + len(mark)
                continue
            i += 1
        masked.append("".join(chars))
    return masked


def mask_shell(lines):
    masked, open_quote = [], None  # shell strings may run over lines
    for line in lines:
        chars, i = list(line), 0
        while i < len(line):
            if open_quote:
                end = line.find("'", i) if open_quote == "'" else _closing_quote(line, i, '"')
                _blank(chars, i, len(line) if end < 0 else end, STRING)
                if end < 0:
                    break
                open_quote, i = None, end + 1
            elif line[i] == "#" and (i == 0 or line[i - 1] in " \t;"):
                _blank(chars, i, len(line), " ")
                break
            elif line[i] == "\\":
                i += 2
            elif line[i] in "'\"":
                open_quote, i = line[i], i + 1
            else:
                i += 1
        masked.append("".join(chars))
    return masked


MAKE_TEXT = re.compile(r"\$\((?:error|warning|info) ")


def mask_make(lines):
    """Recipe lines are shell; elsewhere a # starts a comment, and the text of
    $(error ...), $(warning ...) and $(info ...) is prose."""
    masked = []
    for line in lines:
        if line.startswith("\t"):
            masked.append(mask_shell([line])[0])
            continue
        chars = list(line)
        comment = re.search(r"(?<!\\)#", line)
        if comment:
            _blank(chars, comment.start(), len(line), " ")
        for text in MAKE_TEXT.finditer("".join(chars)):
            end = closing(line, text.start() + 1)
            _blank(chars, text.end(), len(line) if end is None else end, STRING)
        masked.append("".join(chars))
    return masked


MASKERS = {"cpp": mask_cpp, "python": mask_python, "shell": mask_shell, "make": mask_make}


def closing(text, open_index):
    """The index of the bracket closing the one at open_index, or None."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for i in range(open_index, len(text)):
        if text[i] in pairs:
            stack.append(pairs[text[i]])
        elif stack and text[i] == stack[-1]:
            stack.pop()
            if not stack:
                return i
    return None


def depths(masked):
    """The bracket depth each line starts at, and whether it continues the one before."""
    starts, depth, continued = [], 0, False
    for line in masked:
        starts.append((depth, continued))
        depth = max(0, depth + sum(line.count(c) for c in "([{") - sum(line.count(c) for c in ")]}"))
        code = line.rstrip()
        continued = code.endswith(("\\", ",", "|", "&&", "||", "+", "(", "[", "{"))
    return starts


# ------------------------------------------------------------------ operators
# (name, pattern, replacement, languages). A pattern is searched in the masked
# line; the replacement is a template (\1 is the original text of group 1) or
# a function of (match, original line) giving the new text, or None to skip.

EFI_ERRORS = ("LOAD_ERROR INVALID_PARAMETER UNSUPPORTED BAD_BUFFER_SIZE BUFFER_TOO_SMALL "
              "NOT_READY DEVICE_ERROR WRITE_PROTECTED OUT_OF_RESOURCES VOLUME_CORRUPTED "
              "VOLUME_FULL NO_MEDIA MEDIA_CHANGED NOT_FOUND ACCESS_DENIED NO_RESPONSE NO_MAPPING "
              "TIMEOUT NOT_STARTED ALREADY_STARTED ABORTED ICMP_ERROR TFTP_ERROR PROTOCOL_ERROR "
              "INCOMPATIBLE_VERSION SECURITY_VIOLATION CRC_ERROR END_OF_MEDIA END_OF_FILE "
              "INVALID_LANGUAGE COMPROMISED_DATA").split()
C_LIKE = ("cpp", "python")
SHELLS = ("shell", "make")
CALL_FREE_WORDS = r"(?:if|while|for|switch|return|else|do|case|sizeof|static_assert|delete|new)"
NUMBER = r"(?<![\w.])(0[xX][0-9A-Fa-f]+|\d+)([uUlL]*)(?![\w.])"
SHELL_NUMBER = r"(?<![\w.$&>(-])(\d+)()(?![\w.<>])"
SHELL_WORDS = (r"(?:if|then|else|elif|fi|for|while|until|do|done|case|esac|function|select|"
               r"local|export|readonly|declare|return|exit|set|shift|break|continue|"
               r"true|false|:)")


def _bumped(match, _line, step):
    digits, suffix = match.group(1), match.group(2)
    hexadecimal = digits[:2] in ("0x", "0X")
    value = int(digits, 16 if hexadecimal else 10) + step
    if value < 0:
        return None
    if not hexadecimal:
        return str(value) + suffix
    text = f"{value:0{len(digits) - 2}x}"  # as wide as it was
    text = text.upper() if digits[2:].isupper() else text
    return digits[:2] + text + suffix


def _negated_call_condition(match, line):
    end = closing(match.string, match.end() - 1)
    if end is None:
        return None
    return f"{match.group(0)}!({line[match.end():end]}){line[end:end + 1]}", end + 1


def _dropped_call_condition(match, line):
    end = closing(match.string, match.end() - 1)
    if end is None or line[match.end():end].strip() in ("true", "false"):
        return None
    return f"{match.group(0)}true)", end + 1


def _dropped_make_condition(match, line):
    depth = 0
    for i in range(match.end(), len(match.string)):
        c = match.string[i]
        depth += c == "("
        depth -= c == ")"
        if depth < 0:
            return None
        if c == "," and depth == 0:
            return (None if line[match.end():i].strip() == "1" else f"{match.group(0)}1"), i
    return None


def _exit_swapped(match, _line):
    return match.group(1) + ("1" if match.group(2) == "0" else "0")


def _not_after_for(pattern):
    """pattern, but not where the masked line's text before it is a for's target."""
    return pattern, (lambda masked, start: not re.search(r"\bfor\s+[\w\s,()\[\]]*$",
                                                          masked[:start]))


OPERATORS = [
    # Comparisons and boundaries (spaced, so that C++ templates and shifts stay).
    ("boundary", r"(?<=\s)<(?=\s)", "<=", C_LIKE),
    ("boundary", r"(?<=\s)<=(?=\s)", "<", C_LIKE),
    ("boundary", r"(?<=\s)>(?=\s)", ">=", C_LIKE),
    ("boundary", r"(?<=\s)>=(?=\s)", ">", C_LIKE),
    ("boundary", r"(?<=\s)-lt(?=\s)", "-le", SHELLS),
    ("boundary", r"(?<=\s)-le(?=\s)", "-lt", SHELLS),
    ("boundary", r"(?<=\s)-gt(?=\s)", "-ge", SHELLS),
    ("boundary", r"(?<=\s)-ge(?=\s)", "-gt", SHELLS),
    ("comparison", r"(?<=\s)<(?=\s)", ">=", C_LIKE),
    ("comparison", r"(?<=\s)>(?=\s)", "<=", C_LIKE),
    ("comparison", r"(?<=\s)<=(?=\s)", ">", C_LIKE),
    ("comparison", r"(?<=\s)>=(?=\s)", "<", C_LIKE),
    ("comparison", r"(?<![=!<>])==(?!=)", "!=", C_LIKE + SHELLS),
    ("comparison", r"(?<![=!<>])!=(?!=)", "==", C_LIKE + SHELLS),
    ("comparison", r"(?<=\s)=(?=\s.*\])", "!=", SHELLS),  # [ a = b ]
    ("comparison", r"(?<=\s)-eq(?=\s)", "-ne", SHELLS),
    ("comparison", r"(?<=\s)-ne(?=\s)", "-eq", SHELLS),
    ("comparison", r"(?<=\s)-lt(?=\s)", "-ge", SHELLS),
    ("comparison", r"(?<=\s)-gt(?=\s)", "-le", SHELLS),
    ("comparison", r"\bis not\b", "is", ("python",)),
    ("comparison", r"\bis\b(?! not\b)", "is not", ("python",)),
    ("comparison", r"\bnot in\b", "in", ("python",)),
    ("comparison", _not_after_for(r"(?<!\bnot )\bin\b"), "not in", ("python",)),
    # Conditions.
    ("logic", r"&&", "||", ("cpp", "shell", "make")),
    ("logic", r"\|\|", "&&", ("cpp", "shell", "make")),
    ("logic", r"\band\b", "or", ("python",)),
    ("logic", r"\bor\b", "and", ("python",)),
    ("logic", r"\$\(and ", "$(or ", ("make",)),
    ("logic", r"\$\(or ", "$(and ", ("make",)),
    ("negated", r"\b(?:if|while)\s*\(", _negated_call_condition, ("cpp",)),
    ("negated", r"(?<![=!])!(?=[\w(])", "", ("cpp",)),
    ("negated", r"^(\s*(?:if|elif|while)\s+)(?!not\b)(.+):\s*$", r"\1not (\2):", ("python",)),
    ("negated", r"(?<!\bis )\bnot\s+(?!in\b)", "", ("python",)),
    ("negated", r"^(\s*(?:if|elif|while|until)\s+)(?!!)", r"\1! ", ("shell",)),
    ("negated", r"^(\s*(?:if|elif|while|until)\s+)!\s+", r"\1", ("shell",)),
    ("negated", r"(?<=\s)-z(?=\s.*\])", "-n", SHELLS),  # in a [ ] or [[ ]] test
    ("negated", r"(?<=\s)-n(?=\s.*\])", "-z", SHELLS),
    ("negated", r"^(\s*)ifeq\b", r"\1ifneq", ("make",)),
    ("negated", r"^(\s*)ifneq\b", r"\1ifeq", ("make",)),
    ("negated", r"^(\s*)ifdef\b", r"\1ifndef", ("make",)),
    ("negated", r"^(\s*)ifndef\b", r"\1ifdef", ("make",)),
    ("negated", r"\$\(filter ", "$(filter-out ", ("make",)),
    ("negated", r"\$\(filter-out ", "$(filter ", ("make",)),
    ("dropped", r"\bif\s*\(", _dropped_call_condition, ("cpp",)),
    ("dropped", r"^(\s*(?:if|elif)\s+)(?!True:)(.+):\s*$", r"\1True:", ("python",)),
    ("dropped", r"^(\s*(?:if|elif)\s+)(?!true;)(.+?)(;\s*then\b)", r"\1true\3", ("shell",)),
    ("dropped", r"\$\(if ", _dropped_make_condition, ("make",)),
    # Statuses and exit codes.
    ("status", r"\bEFI_SUCCESS\b", "EFI_UNSUPPORTED", ("cpp",)),
    ("status", r"\bEFI_(?:%s)\b" % "|".join(EFI_ERRORS), "EFI_SUCCESS", ("cpp",)),
    ("status", r"\b(\w*Exit)\.(?!SUCCESS\b)[A-Z][A-Z_]*\b", r"\1.SUCCESS", ("python",)),
    ("exit-code", r"\b((?:sys\.exit|exit|SystemExit)\()(\d+)(?=\))", _exit_swapped, ("python",)),
    ("exit-code", r"\b((?:exit|return)\s+)(\d+)\b", _exit_swapped, SHELLS),
    # Statements and calls removed: whole, complete lines alone (see removable);
    # never a macro's (a compile-time check that goes is no fault a test sees).
    ("removed", r"^\s*(?!%s\b)(?![A-Z0-9_]+\s*\()[A-Za-z_*][\w:.\->\[\]]*\s*\(.*\)\s*;\s*$"
     % CALL_FREE_WORDS, ";", ("cpp",)),
    ("removed", r"^\s*\*?[A-Za-z_][\w.\->\[\]]*\s*(?:[-+*/|&^]|<<|>>)?=(?!=)[^;]*;\s*$", ";",
     ("cpp",)),
    ("removed", r"^\s*[A-Za-z_][\w.]*(?:\[.*\])?\s*\(.*\)\s*$", "pass", ("python",)),
    ("removed", r"^\s*(?:raise\b.*|continue|break)\s*$", "pass", ("python",)),
    ("removed", r"^\s*[A-Za-z_][\w.]*(?:\[.*\])?\s*(?:[-+|&]=|\.\w+\s*=|\[.*\]\s*=)(?!=).*$",
     "pass", ("python",)),
    ("removed", r"^\s*(?!%s(?:\s|$))(?!\w+=)[\w./$-]+(?:\s.*)?$" % SHELL_WORDS, ":", ("shell",)),
    ("removed", r"^\t[-@+]*(?!\s*$).+$", "@:", ("make",)),
    ("removed", r"^\s*\$\((?:error|warning) .*$", "", ("make",)),
    # Constants: never a shell's descriptor (2>&1) or parameter ($1).
    ("off-by-one", NUMBER, lambda m, line: _bumped(m, line, 1), C_LIKE),
    ("off-by-one", NUMBER, lambda m, line: _bumped(m, line, -1), C_LIKE),
    ("off-by-one", SHELL_NUMBER, lambda m, line: _bumped(m, line, 1), SHELLS),
    ("off-by-one", SHELL_NUMBER, lambda m, line: _bumped(m, line, -1), SHELLS),
    ("boolean", r"\btrue\b", "false", ("cpp",)),
    ("boolean", r"\bfalse\b", "true", ("cpp",)),
    ("boolean", r"\bTrue\b", "False", ("python",)),
    ("boolean", r"\bFalse\b", "True", ("python",)),
]

# Lines no fault goes in: preprocessor lines, compile-time checks, imports.
SKIPPED_LINES = {
    "cpp": re.compile(r"^\s*(#|static_assert\b)"),
    "python": re.compile(r"^\s*(import\s|from\s+\S+\s+import\s|@)"),
    "shell": re.compile(r"^\s*$"),
    "make": re.compile(r"^\s*(include|export|\.PHONY|define|endef)\b"),
}
WHOLE_LINE_OPERATORS = ("removed",)


def removable(language, masked, start_state):
    """Whether a whole line may go: a complete statement, not a part of one."""
    depth, continued = start_state
    code = masked.rstrip()
    if depth or continued or code.endswith(("\\", ",", "(", "[", "{", ":", "|", "&&", "||")):
        return False
    if language in ("cpp", "python"):
        return all(code.count(a) == code.count(b) for a, b in ("()", "[]", "{}"))
    if language == "shell":
        return not re.search(r"[{}()]|<<|\bthen\b|\bdo\b", code)
    return True


# A fault: one line of a file, old, made new by one operator.
Fault = collections.namedtuple("Fault", "path line operator old new")


def _compiled(pattern):
    if isinstance(pattern, tuple):
        return re.compile(pattern[0]), pattern[1]
    return re.compile(pattern), None


COMPILED = [(name, *_compiled(pattern), replacement, languages)
            for name, pattern, replacement, languages in OPERATORS]


def _expand(replacement, match, line):
    """(new text, where it ends in line) of one replacement at match, or None."""
    if callable(replacement):
        made = replacement(match, line)
        return made if made is None or isinstance(made, tuple) else (made, match.end())
    text = re.sub(r"\\(\d)", lambda g: line[match.start(int(g[1])):match.end(int(g[1]))],
                  replacement)
    return text, match.end()


def faults_of_line(language, line, masked, start_state):
    """Every line one replacement can make of line, with its operator."""
    if SKIPPED_LINES[language].search(masked) or not masked.strip(" \t" + STRING + "\"',;()[]{}"):
        return []
    found = []
    for name, pattern, guard, replacement, languages in COMPILED:
        if language not in languages:
            continue
        if name in WHOLE_LINE_OPERATORS and not removable(language, masked, start_state):
            continue
        for match in pattern.finditer(masked):
            made = None if guard and not guard(masked, match.start()) else \
                _expand(replacement, match, line)
            if made is None:
                continue
            if name in WHOLE_LINE_OPERATORS:
                new = re.match(r"[ \t]*", line).group(0) + made[0]
            else:
                new = line[:match.start()] + made[0] + line[made[1]:]
            if new != line:
                found.append((name, new))
    return found


def faults_of_file(path, text, wanted):
    """The faults of the lines numbered in wanted (None: every line)."""
    language = language_of(path, text)
    if language is None:
        return []
    lines = text.split("\n")
    masked = MASKERS[language](lines)
    faults = []
    for number, (line, code, state) in enumerate(zip(lines, masked, depths(masked)), 1):
        if wanted is None or number in wanted:
            faults += [Fault(path, number, name, line, new)
                       for name, new in faults_of_line(language, line, code, state)]
    return faults


def planted_text(original, fault):
    lines = original.split("\n")
    lines[fault.line - 1] = fault.new
    return "\n".join(lines)


def still_parses(fault, text):
    """Whether a Python or shell program with the fault still parses: one that
    does not counts as not building, at no cost."""
    language = language_of(fault.path, text)
    if language == "python":
        try:
            compile(text, fault.path, "exec")
        except (SyntaxError, ValueError):
            return False
    if language == "shell":
        return subprocess.run(["bash", "-n"], input=text, text=True,
                              capture_output=True).returncode == 0
    return True


# ------------------------------------------------------------- what changed

def git(repo, *args):
    done = subprocess.run(["git", "-C", repo, *args], capture_output=True, text=True)
    if done.returncode:
        raise BadRequest(f"git {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


def default_base(repo):
    if subprocess.run(["git", "-C", repo, "rev-parse", "--verify", "-q", "main"],
                      capture_output=True).returncode:
        raise BadRequest("no branch main to start from: give --base (BASE=) or paths")
    return git(repo, "merge-base", "HEAD", "main").strip()


def changed_lines(repo, base, paths):
    """path -> the numbers of the lines the change since base added or changed
    (None: the whole file, for paths given without a base and for files git
    does not know yet)."""
    if base is None:
        missing = [p for p in paths if not os.path.isfile(os.path.join(repo, p))]
        if missing:
            raise BadRequest(f"no such file: {', '.join(missing)}")
        return {os.path.normpath(p): None for p in paths}
    git(repo, "rev-parse", "--verify", "-q", base + "^{commit}")
    diff = git(repo, "diff", "-U0", "--no-color", "--no-ext-diff", "--no-renames", base,
               "--", *paths)
    lines, current = {}, None
    for text in diff.splitlines():
        if text.startswith("+++ "):
            current = text[6:] if text.startswith("+++ b/") else None
        elif text.startswith("@@") and current:
            start, count = re.match(r"@@ -\S+ \+(\d+)(?:,(\d+))? @@", text).groups()
            first = int(start)
            lines.setdefault(current, set()).update(
                range(first, first + (1 if count is None else int(count))))
    for path in git(repo, "ls-files", "--others", "--exclude-standard", "--", *paths).split("\n"):
        if path:
            lines[path] = None
    return {path: numbers for path, numbers in lines.items() if numbers is None or numbers}


def candidate_faults(repo, changes):
    faults = []
    for path, numbers in sorted(changes.items()):
        if is_test_code(path):
            continue
        try:
            with open(os.path.join(repo, path), encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError):
            continue
        faults += faults_of_file(path, text, numbers)
    return faults


def interleave(groups):
    """The items of each group in turn, one from each while any is left."""
    queues = [collections.deque(group) for group in groups if group]
    while queues:
        for queue in list(queues):
            yield queue.popleft()
            if not queue:
                queues.remove(queue)


def schedule(faults, seed):
    """The order to plant faults in, picked by seed: spread over the files, and
    over the lines of each."""
    rng = random.Random(seed)
    files = collections.defaultdict(lambda: collections.defaultdict(list))
    for fault in faults:
        files[fault.path][fault.line].append(fault)
    orders = []
    for path in sorted(files):
        lines = [files[path][number] for number in sorted(files[path])]
        for faults_of_one in lines:
            rng.shuffle(faults_of_one)
        rng.shuffle(lines)
        orders.append(list(interleave(lines)))
    rng.shuffle(orders)
    return list(interleave(orders))


# ------------------------------------------------------------------ the copy

def tree_files(repo):
    """The tree's files: those git tracks and those it does not ignore."""
    listed = git(repo, "ls-files", "-z", "--cached", "--others", "--exclude-standard")
    return sorted(p for p in set(listed.split("\0"))
                  if p and os.path.lexists(os.path.join(repo, p)))


def same_file(source, target):
    if os.path.islink(source) or os.path.islink(target):
        return os.path.islink(source) and os.path.islink(target) and \
            os.readlink(source) == os.readlink(target)
    if not os.path.isfile(target) or os.stat(source).st_mode != os.stat(target).st_mode:
        return False
    with open(source, "rb") as a, open(target, "rb") as b:
        return a.read() == b.read()


def copy_tree(repo, copy, files):
    """copy made the same as the tree's files: what is the same already keeps
    its time, so that the copy's build stays valid."""
    for path in files:
        source, target = os.path.join(repo, path), os.path.join(copy, path)
        if same_file(source, target):
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.isdir(target) and not os.path.islink(target):
            shutil.rmtree(target)
        elif os.path.lexists(target):
            os.remove(target)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
        else:
            shutil.copy2(source, target)
    remove_strays(repo, copy, set(files))


def remove_strays(repo, copy, files):
    """What the copy has and the tree no longer does goes, unless git ignores
    it (the copy's build)."""
    folders_of_files = set()
    for path in files:
        parts = path.split("/")[:-1]
        folders_of_files |= {"/".join(parts[:i]) for i in range(1, len(parts) + 1)}
    for top, folders, names in os.walk(copy):
        relative = os.path.relpath(top, copy)

        def of(name, relative=relative):
            return os.path.normpath(os.path.join(relative, name))
        stray_folders = [of(f) + "/" for f in folders if of(f) not in folders_of_files]
        stray_files = [of(n) for n in names if of(n) not in files]
        ignored = ignored_paths(repo, stray_folders + stray_files)
        folders[:] = [f for f in folders if of(f) + "/" not in ignored]
        for path in stray_files:
            if path not in ignored:
                os.remove(os.path.join(copy, path))


def ignored_paths(repo, paths):
    if not paths:
        return set()
    done = subprocess.run(["git", "-C", repo, "check-ignore", "--no-index", "--stdin", "-z"],
                          input="\0".join(paths) + "\0", capture_output=True, text=True)
    return {p for p in done.stdout.split("\0") if p}


REFUSING_STUB = """#!/bin/sh
echo "$(basename "$0"): nothing is installed while a fault is planted" >&2
exit 100
"""


def refusing_tools(folder):
    """A folder of apt-get and sudo stand-ins that refuse, for PATH."""
    os.makedirs(folder, exist_ok=True)
    for name in ("apt-get", "sudo"):
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(REFUSING_STUB)
        os.chmod(path, 0o755)
    return folder


# ------------------------------------------------------------------ commands

Outcome = collections.namedtuple("Outcome", "passed timed_out seconds")


def run_step(command, cwd, env, timeout, log):
    """command (a list, or a shell line) in a process group of its own, all of
    which is stopped at the timeout or an interruption; its output to log."""
    started = time.monotonic()
    with open(log, "ab") as out:
        shown = command if isinstance(command, str) else shlex.join(command)
        out.write(f"$ {shown}\n".encode())
        out.flush()
        process = subprocess.Popen(command, cwd=cwd, env=env, shell=isinstance(command, str),
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            process.wait(timeout=timeout)
            return Outcome(process.returncode == 0, False, time.monotonic() - started)
        except subprocess.TimeoutExpired:
            return Outcome(False, True, time.monotonic() - started)
        finally:
            stop_group(process)


def stop_group(process):
    """Ends what is left of process's group: SIGTERM, a grace, then SIGKILL."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + STOP_GRACE_SECONDS
    while time.monotonic() < deadline:
        process.poll()
        try:
            os.killpg(process.pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.1)
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


class Project:
    """The project's own build and tests in the copy: make images host, then
    make test narrowed to the tests of each fault's file."""

    def __init__(self, copy, env, regex):
        self.copy, self.env, self.regex = copy, env, regex
        self.tests, self.uses = [], {}

    def build(self, log):
        return run_step(MAKE + ["images", "host"], self.copy, self.env, BUILD_SECONDS, log)

    def learn(self, files):
        """The fast selection's tests, and the files each one's scripts use."""
        shown = subprocess.run(["ctest", "--show-only=json-v1", "--label-exclude", "long"],
                               cwd=os.path.join(self.copy, "build", "host"), env=self.env,
                               capture_output=True, text=True, check=True)
        self.tests = [t for t in json.loads(shown.stdout).get("tests", []) if t.get("command")]
        index = ScriptIndex(self.copy, files)
        self.uses = {t["name"]: index.closure(scripts_of(t, self.copy)) for t in self.tests}

    def test(self, selection, timeout, log):
        flags = f"--timeout {int(timeout)}" + (f" -R {shlex.quote(selection)}" if selection else "")
        flags = flags.replace("$", "$$")  # make's, not a variable
        return run_step(MAKE + ["test", f"CTEST_FLAGS={flags}"], self.copy, self.env,
                        timeout + 60, log)

    def selection(self, fault, rebuilt):
        """The ctest regex of the tests of fault's file, None for all of them:
        those whose scripts use the file, and those whose programs the fault
        rebuilt; all of them when it rebuilt anything else (an image)."""
        if self.regex:
            return self.regex
        names = {name for name, used in self.uses.items() if fault.path in used}
        if rebuilt:
            programs = {t["command"][0] for t in self.tests}
            if not rebuilt <= programs:
                return None
            names |= {t["name"] for t in self.tests if t["command"][0] in rebuilt}
        if not names:
            return None
        return "^(" + "|".join(re.escape(name) for name in sorted(names)) + ")$"

    def outputs(self):
        return build_outputs(os.path.join(self.copy, "build"))


class Command:
    """The user's test command (and build command), run in the copy."""

    def __init__(self, copy, env, build_command, test_command):
        self.copy, self.env = copy, env
        self.build_command, self.test_command = build_command, test_command
        self.regex = None

    def build(self, log):
        if not self.build_command:
            return Outcome(True, False, 0.0)
        return run_step(self.build_command, self.copy, self.env, BUILD_SECONDS, log)

    def learn(self, _files):
        pass

    def test(self, _selection, timeout, log):
        return run_step(self.test_command, self.copy, self.env, timeout, log)

    def selection(self, _fault, _rebuilt):
        return None

    def outputs(self):
        return {}


def scripts_of(test, copy):
    """The tree's files a test's command runs or names."""
    prefix = os.path.join(copy, "")
    return [arg[len(prefix):] for arg in test["command"]
            if arg.startswith(prefix) and not arg.startswith(os.path.join(copy, "build", ""))
            and os.path.isfile(arg)]


def build_outputs(build):
    """Each program and image the build made, with its time: what a fault
    rebuilt is what changed."""
    found = {}
    for top, folders, names in os.walk(build):
        folders[:] = [f for f in folders if f not in ("Testing", "CMakeFiles", "fuzz-corpus")]
        for name in names:
            path = os.path.join(top, name)
            if name.endswith(".efi") or (os.access(path, os.X_OK) and os.path.isfile(path)):
                found[path] = os.stat(path).st_mtime_ns
    return found


class ScriptIndex:
    """What each test script uses: the modules it imports, the files it names
    (a program it starts, a file it reads), and the modules those import in
    turn. Names are followed from test code alone: the Makefile or a README
    names nearly everything."""

    def __init__(self, root, files):
        self.root = root
        self.modules = collections.defaultdict(set)  # a dotted name's ending -> paths
        self.named = collections.defaultdict(set)  # a file's distinctive name -> paths
        for path in files:
            name = os.path.basename(path)
            if path.endswith(".py"):
                parts = path[:-3].split("/")
                parts = parts[:-1] if parts[-1] == "__init__" else parts
                for i in range(len(parts)):
                    self.modules[".".join(parts[i:])].add(path)
            if re.search(r"[.-]", name) or name == "Makefile":
                self.named[name].add(path)
        self.known = {}

    def closure(self, scripts):
        seen, todo = set(), list(scripts)
        while todo:
            path = todo.pop()
            if path not in seen:
                seen.add(path)
                todo += self.uses(path)
        return seen

    def uses(self, path):
        if path not in self.known:
            try:
                with open(os.path.join(self.root, path), encoding="utf-8") as f:
                    text = f.read()
            except (OSError, UnicodeDecodeError):
                text = ""
            found = {p for name, paths in self.named.items() if name in text
                     for p in paths} if is_test_code(path) else set()
            if language_of(path, text) == "python":
                found |= self.imported(path, text)
            self.known[path] = found - {path}
        return self.known[path]

    def imported(self, path, text):
        try:
            tree = ast.parse(text)
        except (SyntaxError, ValueError):
            return set()
        package = os.path.dirname(path).split("/")
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom):
                parts = [node.module] if node.module else []
                if node.level:
                    parts = package[:len(package) - node.level + 1] + parts
                base = ".".join(parts)
                names = [base] + [".".join(parts + [alias.name]) for alias in node.names]
            else:
                continue
            for name in names:
                found |= self.modules.get(name, set())
        return found


# ------------------------------------------------------------------- the run

def window(text, other):
    """text, cut around where it differs from other when it is long."""
    if len(text) <= 90:
        return text
    start = next((i for i, (a, b) in enumerate(zip(text, other)) if a != b), 0)
    left = max(0, start - 40)
    return ("..." if left else "") + text[left:left + 80] + ("..." if left + 80 < len(text) else "")


def describe(fault):
    before, after = fault.old.strip(), fault.new.strip()
    return (f"{fault.path}:{fault.line}: {fault.operator}: {window(before, after)} -> "
            f"{window(after, before) or '(removed)'}")


class Tally:
    def __init__(self):
        self.caught = self.survived = self.unbuilt = self.timed_out = 0
        self.built = 0  # faults that got as far as a build
        self.tested = 0
        self.build_seconds = self.test_seconds = self.fault_seconds = 0.0

    @property
    def planted(self):
        return self.caught + self.survived + self.unbuilt


def write_file(path, data):
    """data written with no signal between: a file is never left half written."""
    signals = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
    old = signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    try:
        with open(path, "wb") as f:
            f.write(data)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def try_fault(runner, fault, copy, timeout, log, tally):
    """fault planted in the copy, built and tested, and taken out again:
    'caught', 'survived' or 'unbuilt'."""
    path = os.path.join(copy, fault.path)
    with open(path, "rb") as f:
        original = f.read()
    text = planted_text(original.decode("utf-8"), fault)
    if not still_parses(fault, text):
        return "unbuilt"
    before = runner.outputs()
    try:
        write_file(path, text.encode("utf-8"))
        built = runner.build(log)
        tally.built += 1
        tally.build_seconds += built.seconds
        if not built.passed:
            return "unbuilt"
        after = runner.outputs()
        selection = runner.selection(fault, {p for p, t in after.items() if before.get(p) != t})
        result = runner.test(selection, timeout, log)
        if result.passed and selection and not runner.regex:
            # Its own tests missed it: then all of them, before it is reported.
            again = runner.test(None, timeout, log)
            result = again._replace(seconds=result.seconds + again.seconds)
        tally.tested += 1
        tally.test_seconds += result.seconds
        tally.timed_out += result.timed_out
        return "survived" if result.passed else "caught"
    finally:
        write_file(path, original)


def say(*words):
    print("mutants:", *words, file=sys.stderr, flush=True)


def prepare(args, repo, scratch):
    """The copy, built, and its tests passing with no fault planted: (the
    runner, the copy, the log, the tests' time), or None when they fail."""
    copy, log = os.path.join(scratch, "tree"), os.path.join(scratch, "mutants.log")
    with open(log, "w", encoding="utf-8"):
        pass
    say(f"working in a copy of the tree, {copy}; the builds' and tests' output is in {log}")
    files = tree_files(repo)
    copy_tree(repo, copy, files)
    env = {k: v for k, v in os.environ.items() if k not in OUTER_MAKE}
    env["PATH"] = refusing_tools(os.path.join(scratch, "bin")) + os.pathsep + env.get("PATH", "")
    env["PYTHONDONTWRITEBYTECODE"] = "1"  # no cached byte code taken for a fault's
    runner = (Command(copy, env, args.build_command, args.test_command) if args.test_command
              else Project(copy, env, args.ctest))
    if not runner.build(log).passed:
        say(f"the copy does not build with no fault planted: see {log}")
        return None
    runner.learn(files)
    baseline = runner.test(args.ctest, args.timeout or BUILD_SECONDS, log)
    if not baseline.passed:
        say(f"the tests fail with no fault planted ({baseline.seconds:.0f} s): see {log}")
        return None
    return runner, copy, log, baseline.seconds


def run(args, repo, scratch):
    started = time.monotonic()
    faults = candidate_faults(repo, changed_lines(repo, args.base, args.paths))
    order = schedule(faults, args.seed)
    lines = len({(f.path, f.line) for f in faults})
    budget = f"{args.minutes:g} min" + (f" or {args.max_faults} faults" if args.max_faults else "")
    print(f"mutants: seed {args.seed} (--seed {args.seed} repeats this run); {len(faults)} "
          f"possible faults on {lines} changed lines of {len({f.path for f in faults})} files; "
          f"budget {budget}", flush=True)
    tally = Tally()
    if not order:
        return summary(tally, started, args.seed)
    prepared = prepare(args, repo, scratch)
    if prepared is None:
        return BASELINE_FAILS
    runner, copy, log, baseline = prepared
    timeout = args.timeout or max(60.0, 3 * baseline)
    say(f"the tests pass with no fault planted, in {baseline:.0f} s: a fault's tests may take "
        f"{timeout:.0f} s")
    try:
        for number, fault in enumerate(order, 1):
            estimate = tally.fault_seconds / tally.planted if tally.planted else baseline
            if args.max_faults and tally.planted >= args.max_faults:
                break
            if time.monotonic() + estimate > started + args.minutes * 60:
                say(f"the budget is spent: {len(order) - number + 1} faults not planted")
                break
            begun = time.monotonic()
            verdict = try_fault(runner, fault, copy, timeout, log, tally)
            setattr(tally, verdict, getattr(tally, verdict) + 1)
            tally.fault_seconds += time.monotonic() - begun
            say(f"{number}/{len(order)} {fault.path}:{fault.line} {fault.operator}: "
                f"{VERDICTS[verdict]} ({time.monotonic() - begun:.0f} s)")
            if verdict == "survived":
                print(describe(fault), flush=True)
            elif verdict == "unbuilt":
                say(f"  not built: {describe(fault)}")
    except Interrupted:
        summary(tally, started, args.seed)
        raise
    return summary(tally, started, args.seed)


VERDICTS = {"caught": "caught", "survived": "survived", "unbuilt": "does not build"}


def summary(tally, started, seed):
    minutes = (time.monotonic() - started) / 60
    print(f"{tally.planted} faults planted, {tally.caught} caught, {tally.survived} survived, "
          f"{tally.unbuilt} did not build, in {minutes:.1f} min (seed {seed})", flush=True)
    if tally.tested:
        print(f"a fault took {tally.fault_seconds / tally.planted:.1f} s on average: "
              f"{tally.build_seconds / tally.built:.1f} s to build, "
              f"{tally.test_seconds / tally.tested:.1f} s to test"
              + (f"; {tally.timed_out} caught by the time limit" if tally.timed_out else ""),
              flush=True)
    return DONE


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="mutants.py", description=__doc__.split("\n\n")[0],
        epilog="\n\n".join(__doc__.split("\n\n")[2:]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("paths", nargs="*", metavar="PATH",
                        help="the files to plant faults in (with --base, their changed lines)")
    parser.add_argument("--base", help="the revision the change starts from "
                        "(default: the merge base of HEAD and main, unless PATHs are given)")
    parser.add_argument("--seed", type=int, help="picks the faults and their order (default: new)")
    parser.add_argument("--minutes", type=float, default=20.0, help="the budget (default: 20)")
    parser.add_argument("--max-faults", type=int, help="plant at most this many")
    parser.add_argument("--timeout", type=float,
                        help="seconds one fault's tests may take (default: three times the "
                        "tests' time with no fault, at least 60)")
    parser.add_argument("--ctest", metavar="REGEX",
                        help="these tests of the fast selection for every fault, instead of "
                        "each fault's own")
    parser.add_argument("--test-command", help="a shell command run in the copy instead of the "
                        "project's tests: a fault is caught when it fails")
    parser.add_argument("--build-command", help="with --test-command, a shell command that "
                        "builds the copy: a fault does not build when it fails")
    parser.add_argument("--scratch", help="a folder to keep the copy in from run to run "
                        "(default: a temporary one)")
    args = parser.parse_args(argv)
    if args.ctest and args.test_command:
        parser.error("--ctest selects the project's tests, --test-command replaces them")
    if args.build_command and not args.test_command:
        parser.error("--build-command goes with --test-command")
    if args.minutes <= 0 or (args.max_faults is not None and args.max_faults <= 0):
        parser.error("the budget must be more than nothing")
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(100000)
    return args


def raise_interrupted(signum, _frame):
    raise Interrupted(signum)


def scratch_folder(args, repo):
    if not args.scratch:
        return tempfile.mkdtemp(prefix="mutants-")
    scratch = os.path.abspath(args.scratch)
    inside = os.path.commonpath([scratch, repo]) == repo
    if inside and not ignored_paths(repo, [os.path.relpath(scratch, repo) + "/"]):
        raise BadRequest(f"the scratch folder {scratch} is in the tree and git does not "
                         "ignore it")
    os.makedirs(scratch, exist_ok=True)
    return scratch


def main(argv=None):
    try:
        args = parse_args(argv)
    except SystemExit as stop:
        return BAD_REQUEST if stop.code else DONE
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, raise_interrupted)
    scratch = None
    try:
        repo = git(os.getcwd(), "rev-parse", "--show-toplevel").strip()
        if args.base is None and not args.paths:
            args.base = default_base(repo)
        scratch = scratch_folder(args, repo)
        return run(args, repo, scratch)
    except BadRequest as error:
        say(error)
        return BAD_REQUEST
    except Interrupted as stop:
        say(f"interrupted ({stop}): the copy is as the tree was")
        return 128 + stop.signum
    finally:
        if scratch and not args.scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
