#!/usr/bin/env bash
# Prints each test the last ctest run in build directory $1 skipped, with the
# reason the test gave (GTEST_SKIP() << "reason"), after ctest's own list.
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -e "$log" ] || exit 0
awk '
  /^\[ RUN      \] / { test = $4 }
  /: Skipped$/ { getline reason; skipped[test] = reason; order[++count] = test }
  END {
    if (count == 0) exit
    print "Skipped tests and their reasons:"
    for (i = 1; i <= count; i++) printf "  %s: %s\n", order[i], skipped[order[i]]
  }' "$log"
