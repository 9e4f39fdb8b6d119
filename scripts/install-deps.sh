#!/usr/bin/env bash
# Installs what building and testing Ternox needs, when it is missing: a C++20
# compiler, CMake and GoogleTest, from Debian's packages. With --bench also the
# benchmark's tools (strace, perf).
set -euo pipefail

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
# For the package test: building the .deb, lintian, the logrotate file and
# rendering the manual pages.
command -v dpkg-shlibdeps >/dev/null 2>&1 || missing+=(dpkg-dev)
command -v man >/dev/null 2>&1 || missing+=(man-db)
# For the tests: the order of sync and the power-off command, seen from outside;
# a daemon run as another user.
command -v strace >/dev/null 2>&1 || missing+=(strace)
command -v setpriv >/dev/null 2>&1 || missing+=(util-linux)

# A real UPS server (upsd with its dummy-ups driver) as a peer of the secondary's
# tests; they run it from a test directory, never as a service.
[ -x /lib/nut/upsd ] && [ -x /lib/nut/dummy-ups ] || missing+=(nut-server)

# Peers of the network service in the tests: upsc and upsmon.
[ -x /usr/bin/upsc ] && [ -x /lib/nut/upsmon ] || missing+=(nut-client)
command -v lintian >/dev/null 2>&1 || missing+=(lintian)
command -v logrotate >/dev/null 2>&1 || missing+=(logrotate)
if [ "${1:-}" = "--bench" ]; then
  command -v strace >/dev/null 2>&1 || missing+=(strace)
  command -v perf >/dev/null 2>&1 || missing+=(linux-perf)
  command -v python3 >/dev/null 2>&1 || missing+=(python3)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
