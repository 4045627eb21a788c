#!/usr/bin/env bash
# Installs into a temporary prefix and uses the result as a client would:
# the C example built with find_package and with pkg-config (from a moved
# prefix, to prove the install relocatable), each run against enrolink-sim;
# then the Debian packages and the static library.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/simulator.sh
work=$(mktemp -d)
trap 'stop_simulator; rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

echo "== install into a temporary prefix"
cmake --install build --prefix "$work/prefix" >/dev/null
for f in lib/libenrolink.so.1.0.0 lib/libenrolink.so.1 lib/libenrolink.so include/enrolink.h \
         lib/cmake/enrolink/enrolinkConfig.cmake lib/cmake/enrolink/enrolinkConfigVersion.cmake \
         lib/pkgconfig/enrolink.pc bin/enrolink bin/enrolink-sim; do
    [ -e "$work/prefix/$f" ] || fail "missing $f"
done
[ "$(readlink "$work/prefix/lib/libenrolink.so")" = libenrolink.so.1 ] || fail "development link"
if grep -rIl -e "$root" -e "$work" "$work/prefix"; then
    fail "absolute paths in the installed files (listed above)"
fi

# The installed simulator, with one enrolled user for the example to list.
start_sim() {
    start_simulator "$work/prefix/bin/enrolink-sim" "$work" --quiet
    "$work/prefix/bin/enrolink" --device "$sim_device" enroll --name example >/dev/null
}
check_host() {
    local out
    out=$("$@" "$sim_device")
    [ "$out" = "$(printf 'module ready\n1 users: 1')" ] || fail "host printed: $out"
    echo "host: $out" | head -n 1
}

echo "== example with find_package"
start_sim
cmake -S examples -B "$work/ex-cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/ex-cmake" >/dev/null
check_host "$work/ex-cmake/host"

echo "== example with pkg-config, from a moved prefix"
mv "$work/prefix" "$work/moved"
pc_flags=$(PKG_CONFIG_PATH="$work/moved/lib/pkgconfig" pkg-config --cflags --libs enrolink)
echo "pkg-config --cflags --libs enrolink: $pc_flags"
PKG_CONFIG_PATH="$work/moved/lib/pkgconfig" make -s -C examples OUT="$work/host-pc"
LD_LIBRARY_PATH="$work/moved/lib" check_host "$work/host-pc"
stop_simulator

echo "== Debian packages"
(cd build && cpack -G DEB -B "$work/debs" >/dev/null)
ls "$work/debs"/*.deb
runtime=$(ls "$work/debs"/libenrolink1_*.deb)
dev=$(ls "$work/debs"/libenrolink-dev_*.deb)
dpkg-deb -c "$runtime"
dpkg-deb -c "$dev"
dpkg-deb -c "$runtime" | grep -q '\./usr/lib/.*libenrolink\.so\.1 -> libenrolink\.so\.1\.0\.0' || fail "SONAME link missing from libenrolink1"
dpkg-deb -c "$dev" | grep -q '\./usr/include/enrolink\.h' || fail "header missing from libenrolink-dev"
dpkg-deb -c "$dev" | grep -q 'libenrolink\.so -> libenrolink\.so\.1' || fail "development link missing from libenrolink-dev"
dpkg-deb -f "$runtime" Depends | grep -q libc6 || fail "libenrolink1 does not depend on libc6"
dpkg-deb -f "$dev" Depends | grep -q 'libenrolink1 (= 1.0.0)' || fail "libenrolink-dev does not depend on libenrolink1"
echo "libenrolink1 depends: $(dpkg-deb -f "$runtime" Depends)"
echo "libenrolink-dev depends: $(dpkg-deb -f "$dev" Depends)"

echo "== static library"
cmake -S . -B "$work/static" -DBUILD_SHARED_LIBS=OFF -DENROLINK_BUILD_TESTS=OFF -DENROLINK_BUILD_TOOLS=OFF >/dev/null
cmake --build "$work/static" -j "$(nproc)" >/dev/null
names=$(nm --defined-only --extern-only "$work/static/libenrolink.a" | awk 'NF == 3 {print $3}' | sort)
expected=$(nm -D --defined-only build/libenrolink.so | awk '{print $3}' | sort)
[ "$names" = "$expected" ] || fail "static library names differ: $names"
echo "static library defines the same $(echo "$names" | wc -l) names"
echo "package check passed"
