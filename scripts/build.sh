#!/usr/bin/env bash
# Configures and builds Ternox into build/ (or the directory given).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build tests
dir=${1:-build}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERNOX_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"
