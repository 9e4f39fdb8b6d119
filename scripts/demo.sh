#!/usr/bin/env bash
# Builds Ternox and rehearses a power failure in two acts. First the UPS simulator
# plays on line, on battery, back on line and on battery again until the shutdown
# delay runs out, against the real daemon. Then two daemons share one simulated
# UPS, the second a secondary of the first over 127.0.0.1, and a low battery takes
# the secondary down first, then the primary. Every power-off is a harmless echo.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
# Everything the demonstration makes is under build/demo (replaced by the next
# run), so that the logs can be read afterwards and nothing is left elsewhere.
demo="$top/build/demo"
mkdir -p build
rm -rf "$demo"
mkdir -m 700 "$demo" "$demo/act1" "$demo/act2"
run="$demo/act1"

echo "== Building Ternox into build/ (from a fresh clone about a minute on four cores;"
echo "   later runs take seconds)"
start=$(date +%s)
# Python picks the second act's free port; the build installs what it needs itself.
bash scripts/install-deps.sh demo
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

# Every daemon gets its own runtime directory and harmless power-off and reboot
# commands on its own command line.
act1_env=(TERNOX_RUNTIME_DIR="$run/run"
  TERNOX_POWEROFF_COMMAND="echo '-> (rehearsal: the power-off command would run here)'; touch '$run/powered-off'"
  TERNOX_REBOOT_COMMAND="echo '-> (rehearsal: the reboot command would run here)'; touch '$run/powered-off'")

# Ends the daemons and the simulator of an act. After its (rehearsed) shutdown a
# daemon sleeps for good and lets no signal but SIGKILL end it; the daemons are
# disowned when started, so that the shell does not report that as a crash.
cleanup() {
  local pid
  for pid in ${daemon:-} ${secondary:-}; do kill -KILL "$pid" 2>/dev/null || true; done
  kill "${sim:-}" 2>/dev/null || true
  for pid in ${daemon:-} ${secondary:-}; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT

echo "== Ternox demonstration, first act: a power failure, rehearsed (about 30 seconds)"
echo "   files in $run"
echo
build/ternox-upssim --quiet --link "$run/ttyUPS" --scenario "$run/scenario" \
  --transcript "$run/transcript" > /dev/null &
sim=$!
for _ in $(seq 100); do [ -e "$run/ttyUPS" ] && break; sleep 0.05; done

env "${act1_env[@]}" build/ternox "$run/TERNOX.CFG" &
daemon=$!
disown "$daemon"

sleep 3
set +e
env "${act1_env[@]}" build/ternox -check > /dev/null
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

# Second act: one UPS, two machines. The primary on the simulated UPS serves it on
# 127.0.0.1; a second Ternox follows it over the network as a secondary. On the low
# battery the secondary goes down first; the primary waits until it has logged
# out, then switches the UPS off and powers off.
cleanup
daemon= sim=
net="$demo/act2"
mkdir -m 700 "$net/primary" "$net/secondary"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

cat > "$net/primary/TERNOX.CFG" <<CFG
PORT = $net/ttyUPS
SHUTDOWN_DELAY = 120
LOG_NAME = $net/primary/TERNOX.LOG
POPUP_MSG = off
LISTEN = 127.0.0.1:$port
USERS_FILE = $net/primary/TERNOX.USERS
HOSTSYNC = 20
EXEC_NOPOWER = echo "-> hook EXEC_NOPOWER"
EXEC_DOWN = test -e $net/secondary/powered-off && echo "-> hook EXEC_DOWN: the secondary has powered off and logged out, the primary goes on" || echo "-> hook EXEC_DOWN"
CFG
echo "mon demo-password secondary" > "$net/primary/TERNOX.USERS"
chmod 600 "$net/primary/TERNOX.USERS"
cat > "$net/secondary/TERNOX.CFG" <<CFG
PORT = ups@127.0.0.1:$port
NETWORK_USER = mon
NETWORK_PASSWORD = demo-password
SHUTDOWN_DELAY = 120
LOG_NAME = $net/secondary/TERNOX.LOG
POPUP_MSG = off
EXEC_NOPOWER = echo "-> hook EXEC_NOPOWER"
EXEC_DOWN = echo "-> hook EXEC_DOWN: saving work before the shutdown"
CFG
chmod 600 "$net/secondary/TERNOX.CFG"
primary_env=(TERNOX_RUNTIME_DIR="$net/primary/run"
  TERNOX_POWEROFF_COMMAND="echo '-> (rehearsal: the primary would power off here)'; touch '$net/primary/powered-off'"
  TERNOX_REBOOT_COMMAND="echo '-> (rehearsal: the primary would reboot here)'; touch '$net/primary/powered-off'")
secondary_env=(TERNOX_RUNTIME_DIR="$net/secondary/run"
  TERNOX_POWEROFF_COMMAND="echo '-> (rehearsal: the secondary would power off here)'; touch '$net/secondary/powered-off'"
  TERNOX_REBOOT_COMMAND="echo '-> (rehearsal: the secondary would reboot here)'; touch '$net/secondary/powered-off'")

# Waits up to $3 seconds for the text $2 in the file $1.
wait_for() {
  for _ in $(seq $(($3 * 10))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "== \"$2\" did not come; see $1" >&2
  exit 1
}

echo
echo "== Second act: one UPS, two machines (about 15 seconds)"
echo "   the primary serves its UPS on 127.0.0.1:$port; a second Ternox follows it"
echo "   as a secondary. Files in $net"
echo
# This time the simulator takes its commands from the script, as things happen.
mkfifo "$net/ups-commands"
build/ternox-upssim --quiet --link "$net/ttyUPS" --transcript "$net/transcript" \
  < "$net/ups-commands" > /dev/null &
sim=$!
exec 4> "$net/ups-commands"
for _ in $(seq 100); do [ -e "$net/ttyUPS" ] && break; sleep 0.05; done
env "${primary_env[@]}" build/ternox "$net/primary/TERNOX.CFG" \
  > >(sed -u 's/^/   [primary]   /') &
daemon=$!
disown "$daemon"
# The secondary starts once the primary is in contact with its UPS: before, the
# primary serves no status, and the secondary would count that as a lost link.
wait_for "$net/primary/TERNOX.LOG" "Communication established" 10
env "${secondary_env[@]}" build/ternox "$net/secondary/TERNOX.CFG" \
  > >(sed -u 's/^/   [secondary] /') &
secondary=$!
disown "$secondary"
wait_for "$net/secondary/TERNOX.LOG" "Communication established" 15
set +e
env "${secondary_env[@]}" build/ternox -check > /dev/null
echo "    ternox -check on the secondary: exit code $? (0: following the UPS)"
set -e

echo "== The mains fail:"
echo "status 10" >&4
wait_for "$net/secondary/TERNOX.LOG" "UPS on battery" 10
echo "== The battery runs low:"
echo "status 40" >&4
wait_for "$net/primary/TERNOX.LOG" "All secondaries logged out" 20
for _ in $(seq 100); do [ -e "$net/primary/powered-off" ] && break; sleep 0.1; done
sleep 0.3
echo
if [ -e "$net/secondary/powered-off" ] && [ -e "$net/primary/powered-off" ] &&
  [ "$(awk 'END { print $NF }' "$net/transcript")" = S ]; then
  echo "== The secondary went down first; the primary waited until it had logged out,"
  echo "   then switched the UPS off (the \"S\" at the end of $net/transcript)"
  echo "   and powered off. Logs: $net/primary/TERNOX.LOG, $net/secondary/TERNOX.LOG"
else
  echo "== The second act did not complete; see $net/primary/TERNOX.LOG" >&2
  exit 1
fi
