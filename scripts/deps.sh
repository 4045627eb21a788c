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
#                           run under qemu-user: what the test set has, the cross compiler
#                           and the emulator on this machine, and the target's sysroot
#                           (make_sysroot below): ARCH's own packages, never installed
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
        # The emulator without qemu-user-binfmt (recommended): the tests run
        # target programs through CMake's emulator, never through the
        # kernel's binfmt handlers, so a missing emulator fails rather than
        # passing unnoticed.
        options=(--no-install-recommends)
        packages=("${test[@]}" "g++-$triplet" qemu-user) ;;
    *) echo "usage: scripts/deps.sh [build|test|dev|cross ARCH]" >&2; exit 2 ;;
esac
missing=()
for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${options[@]}" "${missing[@]}"
fi
[ "${1:-dev}" = cross ] || exit 0

# The target's sysroot: its C and C++ run-time and development files, libsystemd
# (the service and the bus client), GoogleTest, and python3 with pytest and
# jeepney (the Python package's tests, run by the target's python3 under the
# emulator), each with everything it depends on, as Debian's packages for ARCH
# unpacked (dpkg -x) into a folder of their own (cmake/cross/sysroot.cmake says
# where; the toolchain hands it to the compiler as --sysroot and to the
# emulator as -L). Nothing is installed: dpkg's own libc6:ARCH would have to be
# this machine's libc6 version exactly, which the archive does not always
# have. apt resolves the dependencies as for a machine of ARCH with nothing
# installed (an empty status file); when what it resolves is what the folder
# holds, the folder stays as it is.
cd "$(dirname "$0")/.."
sysroot=$(cmake -P cmake/cross/sysroot.cmake "$arch")
wanted=(libc6-dev "libstdc++-$("$triplet-g++" -dumpversion | cut -d. -f1)-dev" libsystemd-dev
        libgtest-dev libgmock-dev python3 python3-pytest python3-jeepney)
# apt reads ARCH's package lists only once dpkg knows the architecture; apt-get
# download fetches through them, still installing nothing of ARCH.
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
    updated=false
fi
folder=$(dirname "$sysroot")
mkdir -p "$folder"
exec 9>"$folder/lock"
flock 9  # one assembly of ARCH at a time: scripts run side by side may each ask for it
work=$(mktemp -d "$folder/new.XXXXXX")
trap 'rm -rf "$work"' EXIT
: >"$work/status"
target_apt=(-o Dir::State::status="$work/status" -o APT::Architecture="$arch"
            -o APT::Architectures::="$arch" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
resolve() {
    apt-get -s "${target_apt[@]}" install --no-install-recommends "${wanted[@]}" 2>"$work/apt.err" |
        sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) [^[]*\[\([a-z0-9]*\)\]).*/\1:\3=\2/p' | sort
}
resolved=$(resolve)
if ! grep -q "^libc6:$arch=" <<<"$resolved"; then
    update
    resolved=$(resolve)
fi
grep -q "^libc6:$arch=" <<<"$resolved" || { cat "$work/apt.err" >&2; echo "deps.sh: apt resolves no sysroot for $arch" >&2; exit 1; }
if [ -d "$sysroot" ] && [ "$(cat "$folder/packages" 2>/dev/null)" = "$resolved" ]; then
    exit 0
fi
echo "Assembling the $arch sysroot in $sysroot ($(wc -l <<<"$resolved") packages)"
mkdir "$work/debs" "$work/root"
# shellcheck disable=SC2046  # one word a package
(cd "$work/debs" && apt-get download -qq "${target_apt[@]}" $resolved)
for deb in "$work"/debs/*.deb; do dpkg -x "$deb" "$work/root"; done
# Absolute links (libm.so -> /lib/TRIPLET/libm.so.6) made relative, so that they
# lead into the sysroot rather than to this machine's files.
while IFS= read -r -d '' link; do
    inside=/${link#"$work/root/"}
    ln -sfn "$(realpath -m -s --relative-to="$(dirname "$inside")" "$(readlink "$link")")" "$link"
done < <(find "$work/root" -type l -lname '/*' -print0)
# Python's modules compiled once here, by the target's python3 (Debian compiles
# them on installing): each of the tests' Python processes would compile them
# again, slowly, under the emulator. qemu names each emulator by the first
# word of the triplet (cmake/cross/toolchain.cmake).
"qemu-${triplet%%-*}" -L "$work/root" "$work/root/usr/bin/python3" -m compileall -q -j 0 \
    "$work/root/usr/lib/python3"* >/dev/null
rm -rf "$sysroot" "$folder/packages"
mv "$work/root" "$sysroot"
echo "$resolved" >"$folder/packages"
