#!/usr/bin/env bash
# Builds Ternox and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build
cd build
ctest --output-on-failure -j "$(( $(nproc) > 4 ? $(nproc) : 4 ))" --timeout 300
