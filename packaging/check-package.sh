#!/usr/bin/env bash
# Builds the Debian package in a build directory of its own (prefix /usr), checks
# its contents and conffiles, installs it into a scratch root with dpkg, verifies
# the systemd unit and renders both manual pages.
# Usage: check-package.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
fail() { echo "package check failed: $*" >&2; exit 1; }

rm -rf "$work"
cmake -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DTERNOX_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$work/build" -j "$(nproc)" > /dev/null
(cd "$work/build" && cpack -G DEB > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/build/ternox_*.deb)

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/sbin/ternox ./usr/bin/ternox-upssim ./usr/share/man/man8/ternox.8 \
            ./usr/share/man/man1/ternox-upssim.1 ./etc/ternox/TERNOX.CFG \
            ./lib/systemd/system/ternox.service; do
  grep -qx -- "$path" <<< "$contents" || fail "$path is not in the package"
done
[ "$(dpkg-deb --info "$deb" conffiles)" = "/etc/ternox/TERNOX.CFG" ] || fail "conffiles"
dpkg-deb --field "$deb" Depends | grep -q libc6 || fail "no dependency on libc6"

# Install into a scratch root with its own dpkg database.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# Its dependencies are the host's libraries, which the scratch root does not list.
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
dpkg --root="$root" -s ternox | grep -q "^Status: install ok installed" || fail "not installed"
dpkg --root="$root" -s ternox | grep -q "^ /etc/ternox/TERNOX.CFG " || fail "conffile not registered"
set +e
"$root/usr/sbin/ternox" --help > "$work/usage"
code=$?
set -e
[ "$code" -eq 0 ] || fail "installed ternox --help exited $code"
grep -q "Usage:    TERNOX" "$work/usage" || fail "installed ternox shows no usage"
grep -q "^ExecStart=/usr/sbin/ternox /etc/ternox/TERNOX.CFG$" \
  "$root/lib/systemd/system/ternox.service" || fail "unit does not start the packaged daemon"

# The example configuration reads without a config error. Its port and log are
# moved out of the way, so that the daemon stops at the port (exit code 254).
sed "s|^PORT = .*|PORT = $work/no-port|; s|^LOG_NAME = .*|LOG_NAME = $work/TERNOX.LOG|" \
  "$root/etc/ternox/TERNOX.CFG" > "$work/example.cfg"
set +e
TERNOX_RUNTIME_DIR="$work/run" TERNOX_POWEROFF_COMMAND=true TERNOX_REBOOT_COMMAND=true \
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
fi
for page in usr/share/man/man8/ternox.8 usr/share/man/man1/ternox-upssim.1; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/$page" 2>&1 > /dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$root/$page" 2> /dev/null | grep -q "^NAME" || fail "$page does not render"
done
echo "package check: $(basename "$deb") built, installed and verified"
