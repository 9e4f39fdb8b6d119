#!/usr/bin/env bash
# Builds and runs the whole test suite under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer, each in a build directory
# of its own. Every process the tests start (the daemon, the simulator, hooks'
# parents) writes its reports to a directory; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build tests suite
jobs=$(( $(nproc) > 4 ? $(nproc) : 4 ))
status=0

run_suite() {
  local name=$1 flags=$2
  local dir="build-$name"
  local reports
  reports="$(pwd)/$dir/sanitizer-reports"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" > /dev/null
  cmake --build "$dir" -j "$(nproc)"
  rm -rf "$reports"
  mkdir -p "$reports"
  echo "== tests under $name"
  local common="halt_on_error=1:log_path=$reports/report"
  if ! (cd "$dir" &&
        ASAN_OPTIONS="$common:detect_leaks=1:abort_on_error=0" \
        UBSAN_OPTIONS="$common:print_stacktrace=1" \
        TSAN_OPTIONS="$common:second_deadlock_stack=1" \
        ctest --output-on-failure -j "$jobs" --timeout 300 -E PackageTest); then
    status=1
  fi
  bash scripts/skip-reasons.sh "$dir"
  if compgen -G "$reports/report*" > /dev/null; then
    echo "== $name reports:" >&2
    cat "$reports"/report* >&2
    status=1
  fi
}

run_suite asan "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
run_suite tsan "-fsanitize=thread"
exit $status
