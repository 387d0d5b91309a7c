#!/usr/bin/env bash
# clang-tidy (checks in .clang-tidy) and cppcheck over our sources; fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
# Host sources through the host build's compile database, the helper images
# (the test images and the runner's launcher) through the IA32 build's.
root=${1:-build}
# run-clang-tidy carries the version of the clang-tidy it drives.
major=$(clang-tidy --version | sed -n 's/.*version \([0-9]*\).*/\1/p' | head -1)
tidy=$(command -v "run-clang-tidy-$major" || command -v run-clang-tidy)
for build in "$root/host" "$root/ia32"; do
  "$tidy" -p "$build" -quiet -extra-arg=-fno-color-diagnostics 'uefi/|uefi-helpers/|app/|report/|tests/|tools/' >"$build/clang-tidy.log" 2>&1 || true
  if grep -E '(warning|error):' "$build/clang-tidy.log"; then status=1; fi
done
cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability \
  --std=c++17 --language=c++ --library=googletest --inline-suppr -I . \
  --suppress=missingIncludeSystem \
  app report uefi uefi-helpers tests tools/images || status=1
[[ $status -eq 0 ]] && echo "lint: clean"
exit $status
