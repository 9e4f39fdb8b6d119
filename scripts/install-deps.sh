#!/usr/bin/env bash
# Installs what building and testing Ternox needs, from Debian's packages, when it
# is missing; with --bench also the benchmark's tools, with --fuzz the fuzzers'
# compiler. It says which packages it installs and why before it asks apt-get
# (which first runs `apt-get update`). `--list` prints every row and installs
# nothing. The README lists the same rows.
set -euo pipefail

missing=()
reasons=()
# need GROUP PACKAGE "PRESENT WHEN" "WHY": one row a package. PRESENT WHEN is one or
# more programs (looked up in PATH) or paths (shell patterns allowed), all of which
# must be there. GROUP is "build", "bench" or "fuzz".
need() {
  local group=$1 package=$2 present=$3 why=$4 item
  if [ "$mode" = list ]; then
    printf '  %-6s %-16s %s\n' "$group" "$package" "$why"
    return
  fi
  [ "$group" = build ] || [ "$group" = "$mode" ] || return 0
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

case "${1:-}" in
  --bench) mode=bench ;;
  --fuzz) mode=fuzz ;;
  --list) mode=list ;;
  "") mode=build ;;
  *) echo "usage: install-deps.sh [--bench | --fuzz | --list]" >&2; exit 2 ;;
esac

need build cmake        cmake                    "configures the build"
need build g++          g++                      "the C++20 compiler"
need build make         make                     "runs the build"
need build libgtest-dev /usr/include/gtest/gtest.h "GoogleTest, for the tests"
need build dpkg-dev     dpkg-shlibdeps           "the package test: the .deb's library dependencies"
need build man-db       man                      "the package test: renders the manual pages"
need build lintian      lintian                  "the package test: checks the .deb"
need build logrotate    logrotate                "the package test: tries the logrotate file"
need build systemd      systemd-analyze          "the package test: verifies the unit and scores its sandbox"
need build libssl-dev   /usr/include/openssl/ssl.h "TLS (STARTTLS), in the module ternox-tls.so"
need build libnss3-tools certutil                "tests: the certificate databases of upsmon, upsc and upsd with TLS"
need build strace       strace                   "tests: the order of sync and the power-off, seen from outside; the system calls inside the unit's sandbox"
need build util-linux   setpriv                  "tests: a daemon run as another user, or inside the unit's capabilities"
need build nut-server   "/lib/nut/upsd /lib/nut/dummy-ups" "tests: a real UPS server as the secondary's peer (run from a test directory, never as a service)"
need build nut-client   "/usr/bin/upsc /lib/nut/upsmon" "tests: upsc and upsmon as clients of the network service"
need build python3      python3                  "the demonstration and the package test pick a free port with it"
need bench linux-perf   perf                     "the benchmark: times ternox -check with perf stat"
need fuzz  clang        clang++                  "the fuzz targets are built with clang"
need fuzz  libclang-rt-dev "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" "libFuzzer's runtime"

[ "$mode" = list ] && exit 0
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing (apt-get update, then apt-get install):"
printf '%s\n' "${reasons[@]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
