#!/usr/bin/env bash
# Installs from Debian's packages what one command of the project needs, when it is
# missing, and nothing else. Each script names its groups:
#   build.sh     build tests          (the build compiles the test suite too)
#   test.sh      build tests suite package
#   demo.sh      build tests demo
#   sanitize.sh  build tests suite
#   fuzz.sh      build fuzz
#   bench/run.sh build bench
# It says which packages it installs, for what and why, before it asks apt-get
# (which first runs `apt-get update`); when nothing is missing it does nothing.
# `--list` prints every row and installs nothing. docs/DEVELOPING.md lists the same
# rows.
set -euo pipefail

missing=()
reasons=()
groups=()
# need GROUP PACKAGE "PRESENT WHEN" "WHY": one row a package. PRESENT WHEN is one or
# more programs (looked up in PATH) or paths (shell patterns allowed), all of which
# must be there.
need() {
  local group=$1 package=$2 present=$3 why=$4 item wanted=no
  if [ "$mode" = list ]; then
    printf '  %-8s %-16s %s\n' "$group" "$package" "$why"
    return
  fi
  for item in "${groups[@]}"; do [ "$item" = "$group" ] && wanted=yes; done
  [ "$wanted" = yes ] || return 0
  for item in "${missing[@]}"; do [ "$item" = "$package" ] && return 0; done
  for item in $present; do
    if [[ $item == */* ]]; then
      compgen -G "$item" > /dev/null && continue
    else
      command -v "$item" > /dev/null 2>&1 && continue
    fi
    missing+=("$package")
    reasons+=("$(printf '  %-16s %s' "$package" "$why")")
    return
  done
}

mode=install
for word in "$@"; do
  case "$word" in
    --list) mode=list ;;
    build | tests | suite | package | demo | fuzz | bench) groups+=("$word") ;;
    *) echo "usage: install-deps.sh GROUP... (build tests suite package demo fuzz bench) | --list" >&2
       exit 2 ;;
  esac
done
if [ "$mode" = install ] && [ ${#groups[@]} -eq 0 ]; then
  echo "install-deps.sh: name the groups to install (--list shows them)" >&2
  exit 2
fi

need build   cmake        cmake                    "configures the build"
need build   g++          g++                      "the C++20 compiler"
need build   make         make                     "runs the build"
need build   libssl-dev   /usr/include/openssl/ssl.h "TLS (STARTTLS), in the module ternox-tls.so"
need tests   libgtest-dev /usr/include/gtest/gtest.h "GoogleTest, for the tests"
need suite   libnss3-tools certutil                "tests: the certificate databases of upsmon, upsc and upsd with TLS"
need suite   strace       strace                   "tests: the order of sync and the power-off, seen from outside"
need suite   util-linux   setpriv                  "tests: a daemon run as another user, or inside the unit's capabilities"
need suite   nut-server   "/lib/nut/upsd /lib/nut/dummy-ups" "tests: a real UPS server as the secondary's peer (run from a test directory, never as a service)"
need suite   nut-client   "/usr/bin/upsc /lib/nut/upsmon" "tests: upsc and upsmon as clients of the network service"
need suite   python3      python3                  "tests: the package test picks a free port with it"
need package dpkg-dev     dpkg-shlibdeps           "the package test: the .deb's library dependencies"
need package man-db       man                      "the package test: renders the manual pages"
need package lintian      lintian                  "the package test: checks the .deb"
need package logrotate    logrotate                "the package test: tries the logrotate file"
need package systemd      systemd-analyze          "the package test: verifies the unit and scores its sandbox"
need package strace       strace                   "the package test: the system calls inside the unit's sandbox"
need package util-linux   setpriv                  "the package test: the daemon inside the unit's capabilities"
need package python3      python3                  "the package test picks a free port with it"
need demo    python3      python3                  "the demonstration picks a free port with it"
need fuzz    clang        clang++                  "the fuzz targets are built with clang"
need fuzz    libclang-rt-dev "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" "libFuzzer's runtime"
need bench   linux-perf   perf                     "the benchmark: times ternox -check with perf stat"
need bench   strace       strace                   "the benchmark: counts the daemon's system calls"
need bench   python3      python3                  "the benchmark's driver"
need bench   nut-server   "/lib/nut/upsd /lib/nut/dummy-ups" "the benchmark: upsd measured beside the network server"
need bench   nut-client   "/usr/bin/upsc"          "the benchmark: upsc reads both servers"
need bench   iproute2     "/usr/bin/ss /usr/sbin/ip" "the benchmark: the server's TCP segments, and a network namespace of its own"

[ "$mode" = list ] && exit 0
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing for ${groups[*]} (apt-get update, then apt-get install):"
printf '%s\n' "${reasons[@]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
