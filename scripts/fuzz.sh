#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 20) from its seed corpus. A crash fails the run; its input
# is left in build-fuzz/artifacts/ and belongs in fuzz/corpus/TARGET/, where the
# regular tests replay it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build fuzz
seconds=${FUZZ_SECONDS:-20}
dir=build-fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -g"
CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERNOX_BUILD_TESTS=OFF \
  -DTERNOX_BUILD_FUZZERS=ON -DCMAKE_CXX_FLAGS="$flags" > /dev/null
cmake --build "$dir" -j "$(nproc)" > "$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 1; }
rm -rf "$dir/artifacts" "$dir/work"
mkdir -p "$dir/artifacts"

pids=()
# One program a target of fuzz/targets.h.
names=()
for program in "$dir"/fuzz/fuzz_*; do
  [ -x "$program" ] && names+=("${program##*/fuzz_}")
done
[ ${#names[@]} -gt 0 ] || { echo "no fuzz program was built" >&2; exit 1; }
for name in "${names[@]}"; do
  mkdir -p "$dir/work/$name"
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  "$dir/fuzz/fuzz_$name" "$dir/work/$name" "fuzz/corpus/$name" \
    -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/artifacts/$name-" > /dev/null 2> "$dir/work/$name.log" &
  pids+=($!)
done
status=0
for i in "${!names[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: $(grep -o 'Done [0-9]* runs' "$dir/work/${names[$i]}.log" || echo done)"
  else
    echo "fuzz ${names[$i]}: FAILED" >&2
    tail -40 "$dir/work/${names[$i]}.log" >&2
    status=1
  fi
done
if compgen -G "$dir/artifacts/*" > /dev/null; then
  echo "Inputs that failed (add each to fuzz/corpus/TARGET/):" >&2
  ls "$dir/artifacts" >&2
  status=1
fi
exit $status
