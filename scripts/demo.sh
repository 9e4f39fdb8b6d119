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

# Second rehearsal: one UPS, two machines. The daemon serves its UPS on 127.0.0.1;
# upsmon of Network UPS Tools follows it as a secondary. On the low battery the
# secondary goes down first; the daemon waits until it has logged out, then
# switches the UPS off and powers off. Skipped when upsmon is not installed.
if [ ! -x /lib/nut/upsmon ]; then
  echo "(upsmon is not installed: bash scripts/install-deps.sh; no network rehearsal)"
  exit 0
fi
cleanup
net=$(mktemp -d "${TMPDIR:-/tmp}/ternox-demo-net-XXXXXX")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

cat > "$net/scenario" <<'STEPS'
0   status 08
6   status 10
12  status 40
STEPS
cat > "$net/TERNOX.CFG" <<CFG
PORT = $net/ttyUPS
SHUTDOWN_DELAY = 120
LOG_NAME = $net/TERNOX.LOG
POPUP_MSG = off
EXEC_DOWN = echo "-> hook EXEC_DOWN: the secondary is gone, the primary goes on"
LISTEN = 127.0.0.1:$port
HOSTSYNC = 20
CFG
echo "mon demo-password secondary" > "$net/TERNOX.USERS"
chmod 600 "$net/TERNOX.USERS"
mkdir -m 700 "$net/nut"
echo "MODE=netclient" > "$net/nut/nut.conf"
cat > "$net/nut/upsmon.conf" <<CFG
MONITOR ups@127.0.0.1:$port 1 mon demo-password secondary
MINSUPPLIES 1
SHUTDOWNCMD "echo '-> (rehearsal: the secondary would power off here)'"
POLLFREQ 1
POLLFREQALERT 1
FINALDELAY 0
POWERDOWNFLAG $net/nut/killpower
RUN_AS_USER root
CFG
chmod 600 "$net/nut/upsmon.conf"
export TERNOX_RUNTIME_DIR="$net/run"
export TERNOX_POWEROFF_COMMAND="echo '-> (rehearsal: the primary would power off here)'; touch '$net/powered-off'"
export TERNOX_REBOOT_COMMAND="$TERNOX_POWEROFF_COMMAND"

echo
echo "== Second rehearsal: one UPS, two machines (about 20 seconds)"
echo "   the primary serves its UPS on 127.0.0.1:$port; upsmon follows it as a secondary"
echo "   files in $net"
echo
build/ternox-upssim --quiet --link "$net/ttyUPS" --scenario "$net/scenario" \
  --transcript "$net/transcript" > /dev/null &
sim=$!
for _ in $(seq 100); do [ -e "$net/ttyUPS" ] && break; sleep 0.05; done
build/ternox "$net/TERNOX.CFG" > >(sed -u 's/^/   [primary]   /') &
daemon=$!
sleep 1
# upsmon keeps its PID file in /run/nut: give it a scratch /run of its own, in a
# private mount namespace, so that the machine's own is never touched.
unshare_args=(-m)
[ "$(id -u)" -eq 0 ] || unshare_args=(-r -m)
NUT_CONFPATH="$net/nut" NUT_STATEPATH="$net/nut" unshare "${unshare_args[@]}" /bin/sh -c \
  'mount -n --make-rprivate / && mount -n -t tmpfs tmpfs /run && mkdir /run/nut &&
   exec /lib/nut/upsmon -D -p' \
  > >(sed -u -n -e '/\[D[0-9]\]/d' -e '/certificate/d' -e '/Network UPS Tools/d' \
  -e '/PID file/d' -e '/upsmon.pid/d' -e '/^[ \t]*$/d' -e 's/^ *[0-9.]*\t*/   [secondary] /p') 2>&1 &
monitor=$!
trap 'kill "${daemon:-}" "${sim:-}" "${monitor:-}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 400); do [ -e "$net/powered-off" ] && break; sleep 0.1; done
sleep 0.5
echo
if [ -e "$net/powered-off" ]; then
  echo "== The secondary went down first; the primary waited for it, then switched the"
  echo "   UPS off (see $net/transcript) and powered off. Log: $net/TERNOX.LOG"
else
  echo "== The network rehearsal did not complete; see $net/TERNOX.LOG" >&2
  exit 1
fi
