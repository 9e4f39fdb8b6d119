#!/usr/bin/env bash
# Builds Ternox and runs the benchmark against the simulator; by hand, not in CI.
# Options go to bench/run.py (--repeats N, --window SECONDS).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build > /dev/null
command -v strace > /dev/null || echo "(strace is missing: no system-call counts)"
python3 bench/run.py --build build "$@"
