#!/usr/bin/env bash
# Builds the Debian package in a build directory of its own (prefix /usr), checks
# its contents and conffiles, runs lintian on it, installs it into a scratch root
# with dpkg (which makes the server's user), checks the installed layout, verifies
# the systemd unit, scores its sandbox and runs the daemon inside what of it can be
# built without a service manager, tries the logrotate file, renders both manual
# pages, and checks that `cmake --install` keeps an edited configuration.
# Usage: check-package.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
fail() { echo "package check failed: $*" >&2; exit 1; }
# Whatever the installed program is run for below, it can never power this machine
# off, reboot it, or meet a real daemon's runtime directory.
export TERNOX_POWEROFF_COMMAND=true TERNOX_REBOOT_COMMAND=true
export TERNOX_RUNTIME_DIR="$work/run"

rm -rf "$work"
cmake -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DTERNOX_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERNOX_WERROR=ON > /dev/null
cmake --build "$work/build" -j "$(nproc)" > /dev/null
# A build without tests compiles no fuzz target either.
[ ! -e "$work/build/CMakeFiles/ternox_fuzz_targets.dir" ] || fail "the package build compiles the fuzz targets"
(cd "$work/build" && cpack -G DEB > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/build/ternox_*.deb)

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/sbin/ternox ./usr/bin/ternox-upssim ./usr/share/man/man8/ternox.8.gz \
            ./usr/share/man/man1/ternox-upssim.1.gz ./etc/ternox/TERNOX.CFG \
            ./lib/systemd/system/ternox.service ./etc/logrotate.d/ternox \
            ./usr/share/doc/ternox/copyright ./usr/share/doc/ternox/changelog.gz \
            "./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/ternox/ternox-tls.so"; do
  grep -qx -- "$path" <<< "$contents" || fail "$path is not in the package"
done
[ "$(dpkg-deb --info "$deb" conffiles)" = "/etc/ternox/TERNOX.CFG
/etc/ternox/TERNOX.USERS
/etc/logrotate.d/ternox" ] || fail "conffiles: $(dpkg-deb --info "$deb" conffiles)"
dpkg-deb --contents "$deb" > "$work/contents"
grep -q -e '^-rw------- root/root .* ./etc/ternox/TERNOX.USERS$' "$work/contents" ||
  fail "TERNOX.USERS is not installed mode 0600"
# The default log's directory is shipped: `ternox -t` on a fresh installation finds it.
grep -q -e '^drwxr-xr-x root/root .* ./var/log/ternox/$' "$work/contents" ||
  fail "/var/log/ternox is not in the package (mode 0755)"
dpkg-deb --field "$deb" Depends | grep -q libc6 || fail "no dependency on libc6"
dpkg-deb --field "$deb" Depends | grep -qw passwd || fail "no dependency on passwd (useradd)"
# The TLS module's library.
dpkg-deb --field "$deb" Depends | grep -q libssl3 || fail "no dependency on libssl3"
for script in postinst prerm postrm; do
  dpkg-deb --info "$deb" "$script" > "$work/$script" || fail "no $script"
done
grep -q "daemon-reload" "$work/postinst" || fail "postinst does not reload systemd"
grep -q "try-restart ternox.service" "$work/postinst" || fail "postinst restarts nothing"
grep -q "stop ternox.service" "$work/prerm" || fail "prerm does not stop the service"
grep -q "daemon-reload" "$work/postrm" || fail "postrm does not reload systemd"

# lintian: no error and no warning (information tags are left to taste).
if command -v lintian > /dev/null; then
  lintian --no-tag-display-limit "$deb" > "$work/lintian" 2>&1 || true
  if grep -E "^[EW]: " "$work/lintian"; then fail "lintian"; fi
else
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
fi

# Install into a scratch root with its own dpkg database.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
touch "$root/var/lib/dpkg/status"
# The scratch root's user database, as a base system has it.
echo "root:x:0:0:root:/root:/bin/sh" > "$root/etc/passwd"
echo "root:x:0:" > "$root/etc/group"
echo "root:*:19000:0:99999:7:::" > "$root/etc/shadow"
echo "root:*::" > "$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
# Its dependencies are the host's libraries, which the scratch root does not list.
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
dpkg --root="$root" -s ternox | grep -q "^Status: install ok installed" || fail "not installed"
dpkg --root="$root" -s ternox | grep -q "^ /etc/ternox/TERNOX.CFG " || fail "conffile not registered"
[ -d "$root/var/log/ternox" ] || fail "installing made no /var/log/ternox"
# The network server's user: a system account of its own group, no home, no login.
check_server_user() {
  local entries
  entries=$(grep "^ternox:" "$root/etc/passwd") || fail "$1: no user ternox"
  [ "$(wc -l <<< "$entries")" -eq 1 ] || fail "$1: user ternox is there more than once"
  IFS=: read -r _ _ uid gid _ home shell <<< "$entries"
  [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "$1: ternox is no system user (uid $uid)"
  [ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] ||
    fail "$1: ternox has home $home and shell $shell"
  grep -q "^ternox:x:$gid:" "$root/etc/group" || fail "$1: no group ternox of gid $gid"
}
check_server_user "installing"
set +e
"$root/usr/sbin/ternox" --help > "$work/usage"
code=$?
set -e
[ "$code" -eq 0 ] || fail "installed ternox --help exited $code"
grep -q "Usage:    TERNOX" "$work/usage" || fail "installed ternox shows no usage"
unit="$root/lib/systemd/system/ternox.service"
for line in "ExecStart=/usr/sbin/ternox /etc/ternox/TERNOX.CFG" "Type=notify" \
            "ExecReload=/bin/kill -HUP \$MAINPID" "Restart=always" "WatchdogSec=30"; do
  grep -qxF "$line" "$unit" || fail "unit has no line $line"
done

# The installed layout: /etc/ternox/TERNOX.CFG is searched after the other places,
# and the default log is /var/log/ternox/TERNOX.LOG.
set +e
env -u ETC "$root/usr/sbin/ternox" -t > "$work/layout"
set -e
grep -q "^Looked for the configuration in: $root/usr/sbin/TERNOX.CFG, /etc/ternox/TERNOX.CFG"$'\r'"$" \
  "$work/layout" || { cat "$work/layout" >&2; fail "installed ternox does not search /etc/ternox"; }
if [ ! -e /etc/ternox/TERNOX.CFG ]; then
  grep -q "^   LOG_NAME = /var/log/ternox/TERNOX.LOG   (default)" "$work/layout" ||
    { cat "$work/layout" >&2; fail "installed ternox does not log to /var/log/ternox"; }
fi
if command -v logrotate > /dev/null; then
  sed "s|/var/log/ternox|$work/logs|" "$root/etc/logrotate.d/ternox" > "$work/logrotate.conf"
  mkdir -p "$work/logs" && echo line > "$work/logs/TERNOX.LOG"
  logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" 2> "$work/logrotate.err" ||
    { cat "$work/logrotate.err" >&2; fail "logrotate"; }
  [ -e "$work/logs/TERNOX.LOG.1" ] || fail "logrotate did not rotate the log"
fi

# The example configuration reads without a config error. Its port and log are
# moved out of the way, so that the daemon stops at the port (exit code 254).
sed "s|^PORT = .*|PORT = $work/no-port|; s|^LOG_NAME = .*|LOG_NAME = $work/TERNOX.LOG|" \
  "$root/etc/ternox/TERNOX.CFG" > "$work/example.cfg"
set +e
"$root/usr/sbin/ternox" "$work/example.cfg" > "$work/example.out"
code=$?
set -e
[ "$code" -eq 254 ] || fail "daemon on the example configuration exited $code"
if grep -q "Config error" "$work/example.out"; then fail "$(cat "$work/example.out")"; fi

if command -v systemd-analyze > /dev/null; then
  # The unit as installed, with its programs where the scratch root holds them.
  sed "s|/usr/sbin/ternox|$root/usr/sbin/ternox|; s|/etc/ternox|$root/etc/ternox|" \
    "$root/lib/systemd/system/ternox.service" > "$work/ternox.service"
  systemd-analyze verify --man=no "$work/ternox.service" 2> "$work/verify" || { cat "$work/verify" >&2; fail "unit does not verify"; }
  if grep -v -e "^$" "$work/verify" | grep -qi "ternox"; then cat "$work/verify" >&2; fail "unit warnings"; fi
else
  fail "systemd-analyze is not installed (scripts/install-deps.sh installs it)"
fi
# The sandbox of the installed unit scores 4.0 or better (lower is better).
systemd-analyze security --offline=yes --threshold=40 "$unit" > "$work/security" 2>&1 ||
  { cat "$work/security" >&2; fail "the unit's exposure is above 4.0"; }

# The installed daemon inside the unit's sandbox, as far as it can be built without
# a service manager: the unit's capability bounding set and no_new_privs (setpriv),
# with every system call it and its children make (strace) held against the unit's
# deny list. A power failure runs the hooks and the power-off, the network server
# answers, and the monitor loop has real-time priority.
sandbox="$work/sandbox"
mkdir -m 700 "$sandbox"
capabilities=$(sed -n '/^CapabilityBoundingSet=/,/[^\\]$/p' "$unit" |
  sed 's/^CapabilityBoundingSet=//; s/\\$//' | tr 'A-Z' 'a-z' | tr -s ' \n' ' ')
bounding=-all
for capability in $capabilities; do bounding="$bounding,+${capability#cap_}"; done
denied_groups=$(sed -n 's/^SystemCallFilter=~//p' "$unit")
[ -n "$denied_groups" ] || fail "the unit denies no system call"
# shellcheck disable=SC2086  # one argument a group
systemd-analyze syscall-filter $denied_groups | sed -n 's/^    \([a-z0-9_]*\)$/\1/p' |
  sort -u > "$sandbox/denied"
# The network server's process changes to its own user inside the unit's sandbox,
# and then installs a filter of its own: the unit refuses none of the calls for it.
for call in setgroups setresgid setresuid capget capset prctl prlimit64 seccomp; do
  ! grep -qx "$call" "$sandbox/denied" || fail "the unit denies $call, which the network server needs"
done
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '0 status 08\n2 status 10\n' > "$sandbox/scenario"
cat > "$sandbox/TERNOX.CFG" <<CFG
PORT = $sandbox/ttyUPS
SHUTDOWN_DELAY = 2
LOG_NAME = $sandbox/TERNOX.LOG
POPUP_MSG = off
EXEC_NOPOWER = touch $sandbox/nopower-hook-ran
EXEC_DOWN = touch $sandbox/down-hook-ran
LISTEN = 127.0.0.1:$port
CFG
"$root/usr/bin/ternox-upssim" --quiet --link "$sandbox/ttyUPS" --scenario "$sandbox/scenario" \
  > /dev/null 2> "$sandbox/upssim.err" &
simulator=$!
TERNOX_RUNTIME_DIR="$sandbox/run" TERNOX_POWEROFF_COMMAND="touch $sandbox/powered-off" \
  TERNOX_REBOOT_COMMAND="touch $sandbox/rebooted" \
  strace -f -qq -o "$sandbox/trace" \
  setpriv --no-new-privs --bounding-set "$bounding" -- \
  "$root/usr/sbin/ternox" "$sandbox/TERNOX.CFG" > "$sandbox/console" 2>&1 &
tracer=$!
stop_sandbox() {
  local daemon
  daemon=$(pgrep -P "$tracer" || true)
  [ -z "$daemon" ] || kill -KILL "$daemon" 2> /dev/null || true
  kill "$simulator" 2> /dev/null || true
  wait "$tracer" "$simulator" 2> /dev/null || true
}
trap stop_sandbox EXIT
served=""
for _ in $(seq 200); do
  served=$( (exec 3<> "/dev/tcp/127.0.0.1/$port" && echo "LIST UPS" >&3 && timeout 2 head -n 1 <&3) \
    2> /dev/null || true)
  [ -z "$served" ] || break
  sleep 0.05
done
for _ in $(seq 400); do [ -e "$sandbox/powered-off" ] && break; sleep 0.05; done
daemon=$(pgrep -P "$tracer" || true)
policy=$([ -n "$daemon" ] && ps -o cls= -p "$daemon" || true)
stop_sandbox
trap - EXIT
sandbox_failed() { cat "$sandbox/console" "$sandbox/TERNOX.LOG" >&2 || true; fail "in the unit's sandbox: $*"; }
[ -e "$sandbox/nopower-hook-ran" ] || sandbox_failed "EXEC_NOPOWER did not run"
[ -e "$sandbox/down-hook-ran" ] || sandbox_failed "EXEC_DOWN did not run"
[ -e "$sandbox/powered-off" ] || sandbox_failed "the power-off command did not run"
[ "$served" = "BEGIN LIST UPS" ] || sandbox_failed "the server answered \"$served\" to LIST UPS"
[ "$(tr -d ' ' <<< "$policy")" = RR ] || sandbox_failed "the daemon runs at scheduling class \"$policy\", not RR"
if grep -i "not permitted" "$sandbox/console" "$sandbox/TERNOX.LOG"; then
  sandbox_failed "something was refused"
fi
sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$sandbox/trace" | sort -u > "$sandbox/called"
called_denied=$(comm -12 "$sandbox/called" "$sandbox/denied")
[ -z "$called_denied" ] || sandbox_failed "the unit denies what the daemon calls: $called_denied"
for page in usr/share/man/man8/ternox.8.gz usr/share/man/man1/ternox-upssim.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/$page" 2>&1 > /dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$root/$page" 2> /dev/null | grep -q "^NAME" || fail "$page does not render"
done
# The maintainer scripts on an upgrade (the same version again) and on a purge.
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i over the installed package"; }
check_server_user "installing again"
# The TLS pair the daemon makes beside the installed configuration begins with the
# daemon's marker line (the tests see the daemon write it; the installed daemon
# would load its TLS module from /usr, outside the scratch root).
etc="$root/etc/ternox"
marker=$(sed -n '/kMadeTlsMarker\[\] =/{n;s/^ *"\(.*\)";$/\1/p}' "$src/config/tls_settings.h")
[ -n "$marker" ] || fail "no marker of the made TLS pair in config/tls_settings.h"
printf '%s\n-----BEGIN PRIVATE KEY-----\n' "$marker" > "$etc/TERNOX.KEY"
printf '%s\n-----BEGIN CERTIFICATE-----\n' "$marker" > "$etc/TERNOX.CRT"
# What the administrator put there stays.
echo "kept" > "$etc/admin-notes"
dpkg --root="$root" --force-depends --force-script-chrootless --purge ternox > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg --purge"; }
[ ! -e "$root/etc/ternox/TERNOX.CFG" ] || fail "purge left the configuration"
[ ! -e "$etc/TERNOX.KEY" ] && [ ! -e "$etc/TERNOX.CRT" ] || fail "purge left the TLS pair the daemon made"
[ "$(cat "$etc/admin-notes")" = kept ] || fail "purge removed a file of the administrator's"
# A pair of the administrator's own under the same names is no pair of the daemon's.
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i after the purge"; }
echo "administrator's key" > "$etc/TERNOX.KEY"
echo "administrator's certificate" > "$etc/TERNOX.CRT"
dpkg --root="$root" --force-depends --force-script-chrootless --purge ternox > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg --purge"; }
[ "$(cat "$etc/TERNOX.KEY")" = "administrator's key" ] &&
  [ "$(cat "$etc/TERNOX.CRT")" = "administrator's certificate" ] ||
  fail "purge removed the administrator's own TERNOX.KEY or TERNOX.CRT"
# Files the server's user owned may outlive the package: its account stays.
check_server_user "purging"

# cmake --install into a staging root: the second install keeps an edited
# configuration and puts the new example beside it.
stage="$work/stage"
DESTDIR="$stage" cmake --install "$work/build" > /dev/null
echo "PORT = /dev/ttyUSB0" >> "$stage/etc/ternox/TERNOX.CFG"
edited=$(cat "$stage/etc/ternox/TERNOX.CFG")
DESTDIR="$stage" cmake --install "$work/build" > "$work/install.log"
[ "$(cat "$stage/etc/ternox/TERNOX.CFG")" = "$edited" ] || fail "cmake --install overwrote the edited configuration"
cmp -s "$src/packaging/TERNOX.CFG" "$stage/etc/ternox/TERNOX.CFG.new" || fail "no TERNOX.CFG.new beside it"
grep -q "Keeping the edited" "$work/install.log" || fail "cmake --install does not say it kept the file"
echo "package check: $(basename "$deb") built, installed and verified"
