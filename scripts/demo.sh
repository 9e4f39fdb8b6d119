#!/usr/bin/env bash
# Builds Ternox and rehearses a power failure: the UPS simulator plays on line, on
# battery, back on line and on battery again until the shutdown delay runs out,
# against the real daemon. The power-off is replaced by a harmless echo.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
run=$(mktemp -d "${TMPDIR:-/tmp}/ternox-demo-XXXXXX")

echo "== Building Ternox into build/ (from a fresh clone about a minute on four cores;"
echo "   later runs take seconds)"
start=$(date +%s)
# The build's progress, one line per finished part; all of it on failure.
if ! bash scripts/build.sh build 2>&1 | tee "$run/build.log" |
    { grep --line-buffered -E "^Installing|Built target" | sed -u 's/^/   /' || true; }; then
  tail -n 40 "$run/build.log" >&2
  echo "== The build failed; the whole output is in $run/build.log" >&2
  exit 1
fi
echo "   built in $(( $(date +%s) - start )) seconds"
echo

cat > "$run/scenario" <<'STEPS'
# seconds  command
0   status 08
6   status 10
11  status 08
16  status 10
STEPS

cat > "$run/TERNOX.CFG" <<CFG
# The simulated UPS, and a short delay so that the rehearsal ends soon.
PORT = $run/ttyUPS
SHUTDOWN_DELAY = 8
LOG_NAME = $run/TERNOX.LOG
POPUP_MSG = off
EXEC_NOPOWER = echo "-> hook EXEC_NOPOWER: mains power is gone"
EXEC_POWER = echo "-> hook EXEC_POWER: mains power is back"
EXEC_CONNECTION_LOST = echo "-> hook EXEC_CONNECTION_LOST"
EXEC_CONNECTION_OK = echo "-> hook EXEC_CONNECTION_OK"
EXEC_DOWN = echo "-> hook EXEC_DOWN: saving work before the shutdown"
CFG

export TERNOX_RUNTIME_DIR="$run/run"
export TERNOX_POWEROFF_COMMAND="echo '-> (rehearsal: the power-off command would run here)'; touch '$run/powered-off'"
export TERNOX_REBOOT_COMMAND="echo '-> (rehearsal: the reboot command would run here)'; touch '$run/powered-off'"

cleanup() {
  # After its (rehearsed) shutdown the daemon sleeps for good and lets no signal
  # but SIGKILL end it.
  kill -KILL "${daemon:-}" 2>/dev/null || true
  kill "${sim:-}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

echo "== Ternox demonstration: a power failure, rehearsed (about 30 seconds)"
echo "   files in $run"
echo
build/ternox-upssim --quiet --link "$run/ttyUPS" --scenario "$run/scenario" \
  --transcript "$run/transcript" > /dev/null &
sim=$!
for _ in $(seq 100); do [ -e "$run/ttyUPS" ] && break; sleep 0.05; done

build/ternox "$run/TERNOX.CFG" &
daemon=$!

sleep 3
set +e
build/ternox -check > /dev/null
echo "    ternox -check: exit code $? (0: daemon running, UPS answering)"
set -e

for _ in $(seq 600); do [ -e "$run/powered-off" ] && break; sleep 0.1; done
sleep 0.5
echo
if [ -e "$run/powered-off" ]; then
  echo "== The rehearsed shutdown is complete. The log is $run/TERNOX.LOG;"
  echo "   what the UPS received is in $run/transcript."
else
  echo "== The shutdown did not happen; see $run/TERNOX.LOG" >&2
  exit 1
fi
