#!/usr/bin/env bash
# Installs the Debian packages a set of jobs needs, when any is missing. Safe
# to run again: it does nothing when all are there.
#   scripts/deps.sh build   build and install: a compiler, CMake, help2man (the man pages),
#                           libsystemd (the service's sd-bus), python3 (the scripts'
#                           simulator helper, python/enrolink/testing.py)
#   scripts/deps.sh test    also the test suite and the package check (rsvg-convert renders
#                           the plots the tests draw; a private dbus-daemon, busctl, gdbus
#                           and jeepney for the service's; systemd, the system bus (dbus)
#                           and util-linux's unshare, nsenter and pivot_root for the
#                           system tests' machine, tests/system; lintian for the packages;
#                           Cockpit, chromium, its driver and selenium for the web page's,
#                           tests/web)
#   scripts/deps.sh dev     also the sanitizers, fuzzing, lint and benchmarks (the default;
#                           pyserial, xxd and socat: peers the benchmarks measure against)
#   scripts/deps.sh cross ARCH
#                           a cross build for a Debian architecture (arm64, armhf, s390x)
#                           run under qemu-user: the cross compiler, the emulator and the
#                           target's GoogleTest through multiarch (dpkg --add-architecture)
set -euo pipefail

build=(cmake make g++ help2man pkg-config libsystemd-dev python3)
test=("${build[@]}" libgtest-dev libgmock-dev python3 python3-pytest python3-mypy
      dbus-daemon dbus-bin libglib2.0-bin systemd python3-jeepney dbus util-linux
      python3-setuptools python3-wheel python3-pip python3-venv
      binutils pkg-config dpkg-dev file man-db librsvg2-bin lintian
      cockpit-ws cockpit-bridge cockpit-system chromium chromium-driver python3-selenium)
dev=("${test[@]}" clang libclang-rt-14-dev clang-format clang-tidy libbenchmark-dev valgrind
     python3-serial xxd socat time)

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
updated=false
options=()
update() { $updated || "${sudo_cmd[@]}" apt-get update -qq; updated=true; }

case "${1:-dev}" in
    build) packages=("${build[@]}") ;;
    test) packages=("${test[@]}") ;;
    dev) packages=("${dev[@]}") ;;
    cross)
        arch=${2:-}
        triplet=$(sed -n "s/^${arch:-none} //p" "$(dirname "$0")/../cmake/cross/targets")
        if [ -z "$triplet" ]; then
            echo "usage: scripts/deps.sh cross ARCH, ARCH one of: $(cut -d' ' -f1 "$(dirname "$0")/../cmake/cross/targets" | xargs)" >&2
            exit 2
        fi
        if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
            "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
            update
        fi
        # The emulator without qemu-user-binfmt (recommended): the tests run
        # target programs through CMake's emulator, never through the
        # kernel's binfmt handlers, so a missing emulator fails rather than
        # passing unnoticed. The target's C and C++ run-time come with the
        # cross compiler (/usr/TRIPLET), not as ARCH packages: libc6:ARCH
        # must be the build machine's libc6 version exactly, which the
        # archive does not always have (s390x's lagged amd64's here), so
        # nothing that needs it (libsystemd-dev:ARCH, for the service) is
        # installed and cross builds leave the service out.
        options=(--no-install-recommends)
        packages=("${test[@]}" "g++-$triplet" qemu-user "libgtest-dev:$arch" "libgmock-dev:$arch") ;;
    *) echo "usage: scripts/deps.sh [build|test|dev|cross ARCH]" >&2; exit 2 ;;
esac
missing=()
for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${options[@]}" "${missing[@]}"
