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
# For the package test: building the .deb and rendering the manual pages.
command -v dpkg-shlibdeps >/dev/null 2>&1 || missing+=(dpkg-dev)
command -v man >/dev/null 2>&1 || missing+=(man-db)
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
