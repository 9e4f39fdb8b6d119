#!/usr/bin/env bash
# Builds Ternox into a directory of its own (build-bench/, or $BENCH_BUILD) and runs
# the benchmark against the simulator; by hand, not in CI. The tree's build/ is
# left as it is. JOBS sets the build's parallelism (default: the core count).
# Options go to bench/run.py (--window SECONDS, --strace-window SECONDS, ...); the
# network server's figures (bench/net_load.py) follow.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build bench
jobs=${JOBS:-$(nproc)}
dir=${BENCH_BUILD:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERNOX_BUILD_TESTS=OFF > /dev/null
cmake --build "$dir" -j "$jobs" --target ternox ternox-upssim > /dev/null
cc -O2 -shared -fPIC -o "$dir/alloc_count.so" bench/alloc_count.c
cc -O2 -o "$dir/bare_poll" bench/bare_poll.c
cc -O2 -o "$dir/wake_cost" bench/wake_cost.c
python3 bench/run.py --build "$dir" "$@"
echo
echo "== The network server (goals: CPU under 1 % of a core, reply p99 under 5 ms)"
python3 bench/net_load.py --build "$dir"
