#!/usr/bin/env bash
# Builds Ternox and shows its usage text (the full demonstration comes with the daemon).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build
build/ternox --help || true
