#!/usr/bin/env bash
# Builds Ternox and runs every test: besides the build's own packages, the tests'
# peers and tools, and those of the package test (one of the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh suite package
bash scripts/build.sh build
status=0
(cd build && ctest --output-on-failure -j "$(( $(nproc) > 4 ? $(nproc) : 4 ))" --timeout 300) ||
  status=$?
bash scripts/skip-reasons.sh build
exit $status
