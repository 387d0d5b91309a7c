#!/usr/bin/env bash
# clang-tidy (checks in .clang-tidy) and cppcheck over our sources; fails on any finding.
# Each says nothing of its own until it ends: a line every few seconds says how far it is.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
progress_seconds=${GLYPHDUMP_PROGRESS_SECONDS:-5}
# Host sources through the host build's compile database, the helper images
# (the test images and the runner's launcher) through the IA32 build's.
root=${1:-build}
sources='uefi/|uefi-helpers/|app/|report/|tests/|tools/'
# run-clang-tidy carries the version of the clang-tidy it drives.
major=$(clang-tidy --version | sed -n 's/.*version \([0-9]*\).*/\1/p' | head -1)
tidy=$(command -v "run-clang-tidy-$major" || command -v run-clang-tidy)

# Passes its input on; on stderr every few seconds, for the lines that match
# START, says "lint: WHAT, N of TOTAL files" (counting them), or, without a
# TOTAL, "lint: WHAT: " and the line itself.
progress() {
  local what=$1 start=$2 total=${3-} line count=0 last=$SECONDS
  while IFS= read -r line; do
    printf '%s\n' "$line"
    [[ $line =~ $start ]] || continue
    count=$((count + 1))
    if ((SECONDS - last >= progress_seconds)); then
      if [[ -n $total ]]; then
        echo "lint: $what, $count of $total files" >&2
      else
        echo "lint: $what: $line" >&2
      fi
      last=$SECONDS
    fi
  done
  echo "lint: $what, done" >&2
}

# How many files of a compile database match the sources, each once, as
# run-clang-tidy counts them.
files_in() {
  grep -oE '"file": "[^"]*"' "$1/compile_commands.json" | sort -u | grep -cE "$sources"
}

for build in "$root/host" "$root/ia32"; do
  # Each file's output starts with the clang-tidy command line that checked it.
  { "$tidy" -p "$build" -quiet -extra-arg=-fno-color-diagnostics "$sources" 2>&1 || true; } |
    progress "clang-tidy in $build" '^[^ ]*clang-tidy[^ ]* ' "$(files_in "$build")" \
    >"$build/clang-tidy.log"
  if grep -E '(warning|error):' "$build/clang-tidy.log"; then status=1; fi
done
# cppcheck's findings come on stderr, and how far it is on stdout.
cppcheck --error-exitcode=1 --enable=warning,performance,portability \
  --std=c++17 --language=c++ --library=googletest --inline-suppr -I . \
  --suppress=missingIncludeSystem app report uefi uefi-helpers tests tools/images |
  progress cppcheck '^[0-9]+/[0-9]+ files checked' >/dev/null || status=1
[[ $status -eq 0 ]] && echo "lint: clean"
exit $status
