#!/usr/bin/env bash
# Installs the Debian packages a set of jobs needs, when any is missing. Safe
# to run again: it does nothing when all are there.
#   scripts/deps.sh build   build and install: a compiler, CMake, help2man (the man pages),
#                           libsystemd (the service's sd-bus)
#   scripts/deps.sh test    also the test suite and the package check (rsvg-convert renders
#                           the plots the tests draw; a private dbus-daemon, busctl, gdbus
#                           and jeepney for the service's)
#   scripts/deps.sh dev     also the sanitizers, fuzzing, lint and benchmarks (the default;
#                           pyserial, xxd and socat: peers the benchmarks measure against)
set -euo pipefail

build=(cmake make g++ help2man pkg-config libsystemd-dev)
test=("${build[@]}" libgtest-dev libgmock-dev python3 python3-pytest python3-mypy
      dbus-daemon dbus-bin libglib2.0-bin systemd python3-jeepney
      python3-setuptools python3-wheel python3-pip python3-venv
      binutils pkg-config dpkg-dev file man-db librsvg2-bin)
dev=("${test[@]}" clang libclang-rt-14-dev clang-format clang-tidy libbenchmark-dev valgrind
     python3-serial xxd socat time)

case "${1:-dev}" in
    build) packages=("${build[@]}") ;;
    test) packages=("${test[@]}") ;;
    dev) packages=("${dev[@]}") ;;
    *) echo "usage: scripts/deps.sh [build|test|dev]" >&2; exit 2 ;;
esac
missing=()
for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
