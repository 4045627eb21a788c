#!/usr/bin/env bash
# Installs into a temporary prefix and uses the result as a client would:
# the C and C++ examples built with find_package and with pkg-config (from a
# moved prefix, to prove the install relocatable; the C++ one as C++17 and as
# C++20), each run against enrolink-sim; then the Debian packages of this
# machine and, cross-built, of arm64, armhf and s390x, the service in each
# (scripts/deb-check.sh, lintian among its checks), this machine's made
# again by a second build in another folder and compared byte for byte,
# installed, upgraded, removed and purged by dpkg under systemd
# (tests/system/test_enrolinkd.py, and the web page's login:
# test_cockpit.py), the Python one run from a temporary root; pip's offline
# install and the static library.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/simulator.sh
work=$(mktemp -d)
trap 'stop_simulator; rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }
# Whether a package lists a file. The listing is read whole first: grep -q
# stopping early would make dpkg-deb fail on a closed pipe under pipefail.
deb_has() { local files; files=$(dpkg-deb -c "$1"); grep -q "$2" <<<"$files"; }

scripts/deps.sh test
# The project's version, as CMakeLists.txt gives it: the libraries' file names.
version=$(sed -n 's/^project(enrolink VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

echo "== install into a temporary prefix"
cmake --install build --prefix "$work/prefix" >/dev/null
for f in lib/libenrolink.so.$version lib/libenrolink.so.1 lib/libenrolink.so include/enrolink.h \
         lib/libenrolink-session.so.$version lib/libenrolink-session.so.1 lib/libenrolink-session.so \
         include/enrolink_session.h lib/pkgconfig/enrolink-session.pc \
         share/doc/libenrolink-session1/copyright \
         lib/cmake/enrolink/enrolinkConfig.cmake lib/cmake/enrolink/enrolinkConfigVersion.cmake \
         lib/pkgconfig/enrolink.pc bin/enrolink bin/enrolink-sim \
         lib/libenrolinkxx.so.$version lib/libenrolinkxx.so.1 lib/libenrolinkxx.so include/enrolink.hpp \
         lib/cmake/enrolinkxx/enrolinkxxConfig.cmake lib/cmake/enrolinkxx/enrolinkxxConfigVersion.cmake \
         lib/pkgconfig/enrolinkxx.pc share/doc/libenrolinkxx1/copyright share/doc/libenrolinkxx-dev/copyright \
         share/man/man1/enrolink.1.gz share/man/man1/enrolink-sim.1.gz \
         share/bash-completion/completions/enrolink share/bash-completion/completions/enrolink-sim \
         share/doc/enrolink-tools/examples/99-enrolink.rules \
         share/doc/libenrolink1/copyright share/doc/libenrolink-dev/copyright \
         share/doc/enrolink-tools/copyright share/doc/python3-enrolink/copyright \
         sbin/enrolinkd share/man/man8/enrolinkd.8.gz share/dbus-1/system.d/org.enrolink1.conf \
         share/dbus-1/interfaces/org.enrolink1.Module.xml share/cockpit/enrolink/manifest.json \
         share/cockpit/enrolink/protocol.json share/doc/cockpit-enrolink/copyright; do
    [ -e "$work/prefix/$f" ] || fail "missing $f"
done
[ "$(readlink "$work/prefix/lib/libenrolink.so")" = libenrolink.so.1 ] || fail "development link"
[ "$(readlink "$work/prefix/lib/libenrolinkxx.so")" = libenrolinkxx.so.1 ] || fail "C++ development link"
[ "$(readlink "$work/prefix/lib/libenrolink-session.so")" = libenrolink-session.so.1 ] ||
    fail "session development link"
# The tree can move, but for the service's unit, which names its program where
# it was installed (systemd needs the path): it says the temporary prefix.
grep -qx "ExecStart=$work/prefix/sbin/enrolinkd" "$work/prefix/lib/systemd/system/enrolinkd.service" ||
    fail "the unit does not start the program where it was installed"
if grep -rIl -e "$root" -e "$work" "$work/prefix" | grep -vx "$work/prefix/lib/systemd/system/enrolinkd.service"; then
    fail "absolute paths in the installed files (listed above)"
fi

echo "== the installed tool carries no simulator code"
# The simulator's code lives in namespace vmod: nm -C shows every symbol of it.
if nm -C "$work/prefix/bin/enrolink" | grep -E '\bvmod::'; then
    fail "bin/enrolink links simulator code (symbols above)"
fi
echo "nm -C bin/enrolink: no simulator symbol"

echo "== man pages render, the completion completes"
for page in man1/enrolink.1 man1/enrolink-sim.1 man8/enrolinkd.8; do
    # man -l formats the page as a reader would see it; troff's complaints fail the check.
    text=$(MANWIDTH=80 man -l "$work/prefix/share/man/$page.gz" 2>"$work/man.err") ||
        fail "man -l $page.gz: $(cat "$work/man.err")"
    [ ! -s "$work/man.err" ] || fail "man -l $page.gz: $(cat "$work/man.err")"
    for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "SEE ALSO"; do
        grep -q "^$heading\$" <<<"$text" || fail "$page has no $heading section"
    done
    echo "$page: $(grep -A1 '^NAME$' <<<"$text" | tail -n 1 | sed 's/^ *//')"
done
completion="$work/prefix/share/bash-completion/completions/enrolink"
offered=$(bash -c 'source "$1"; complete -p enrolink >/dev/null || exit 1
                   COMP_WORDS=("$2" st); COMP_CWORD=1; _enrolink; echo "${COMPREPLY[*]}"' \
          bash "$completion" "$work/prefix/bin/enrolink") || fail "the completion does not load"
[ "$offered" = status ] || fail "the completion offered '$offered' for 'enrolink st'"
echo "completion: enrolink st -> $offered"
sim_completion="$work/prefix/share/bash-completion/completions/enrolink-sim"
offered=$(bash -c 'source "$1"; complete -p enrolink-sim >/dev/null || exit 1
                   COMP_WORDS=("$2" --fau); COMP_CWORD=1; _enrolink_sim; echo "${COMPREPLY[*]}"' \
          bash "$sim_completion" "$work/prefix/bin/enrolink-sim") ||
    fail "the simulator's completion does not load"
[ "$offered" = --fault ] || fail "the completion offered '$offered' for 'enrolink-sim --fau'"
echo "completion: enrolink-sim --fau -> $offered"

# The installed simulator, with one enrolled user for the example to list.
start_sim() {
    start_simulator "$work/prefix/bin/enrolink-sim" --quiet
    "$work/prefix/bin/enrolink" --device "$sim_device" enroll --name example >/dev/null
}
check_host() {
    local out
    out=$("$@" "$sim_device")
    [ "$out" = "$(printf 'module ready\n1 users: 1')" ] || fail "host printed: $out"
    echo "host: $out" | sed -n 1p
}

echo "== examples with find_package (the C++ one as C++17 and as C++20)"
start_sim
for standard in 17 20; do
    cmake -S examples -B "$work/ex-cmake-$standard" -DCMAKE_PREFIX_PATH="$work/prefix" \
        -DCMAKE_CXX_STANDARD=$standard >/dev/null
    cmake --build "$work/ex-cmake-$standard" >/dev/null
    grep -q -- "-std=c++$standard" "$work/ex-cmake-$standard/CMakeFiles/host-cxx.dir/flags.make" ||
        fail "the C++ example was not built as C++$standard"
    check_host "$work/ex-cmake-$standard/host-cxx"
done
check_host "$work/ex-cmake-17/host"
check_host "$work/ex-cmake-17/session-host"

echo "== examples with pkg-config, from a moved prefix"
mv "$work/prefix" "$work/moved"
for package in enrolink enrolink-session enrolinkxx; do
    pc_flags=$(PKG_CONFIG_PATH="$work/moved/lib/pkgconfig" pkg-config --cflags --libs $package)
    echo "pkg-config --cflags --libs $package: $pc_flags"
done
for standard in 17 20; do
    PKG_CONFIG_PATH="$work/moved/lib/pkgconfig" make -s -C examples CXXSTD=c++$standard \
        OUT="$work/host-pc" OUT_CXX="$work/host-cxx-pc-$standard" OUT_SESSION="$work/session-host-pc"
    LD_LIBRARY_PATH="$work/moved/lib" check_host "$work/host-cxx-pc-$standard"
done
LD_LIBRARY_PATH="$work/moved/lib" check_host "$work/host-pc"
LD_LIBRARY_PATH="$work/moved/lib" check_host "$work/session-host-pc"
stop_simulator

# The packages: from the package preset's build here, and from a cross
# build for each target on its sysroot, run under the emulator
# (scripts/deb-check.sh checks each).
cross_targets=(arm64 armhf s390x)
echo "== Debian packages (the package preset; package-${cross_targets[*]}, cross-built)"
for arch in "${cross_targets[@]}"; do scripts/deps.sh cross "$arch"; done
for preset in package "${cross_targets[@]/#/package-}"; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
done
scripts/deb-check.sh build-package "$work/debs"
for arch in "${cross_targets[@]}"; do
    scripts/deb-check.sh "build-package-$arch" "$work/debs-$arch"
    # The cross build's man pages are the build machine's: help2man ran the
    # target's programs through the emulator.
    for page in man1/enrolink.1 man1/enrolink-sim.1 man8/enrolinkd.8; do
        cmp -s <(zcat "$work/debs/root/usr/share/man/$page.gz") \
               <(zcat "$work/debs-$arch/root/usr/share/man/$page.gz") ||
            fail "$page of the $arch packages differs from the build machine's"
    done
    echo "the $arch man pages are the build machine's, byte for byte"
done
# Multi-Arch: same lets one architecture's package beside another's only
# when every file they share (all but those of the multiarch directory) is
# the same: their md5sums agree outside it.
shared_files() { dpkg-deb -I "$1" md5sums | grep -Ev '  usr/lib/[^/]+-linux-gnu[^/]*/'; }
for deb in "$work/debs"/*.deb; do
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || continue
    package=$(dpkg-deb -f "$deb" Package)
    for arch in "${cross_targets[@]}"; do
        other=$(ls "$work/debs-$arch/${package}_"*"_$arch.deb")
        diff <(shared_files "$deb") <(shared_files "$other") >&2 ||
            fail "$package of this machine and of $arch differ outside the multiarch directory (above)"
    done
    echo "$package (Multi-Arch: same): this machine's and ${cross_targets[*]}'s share $(shared_files "$deb" | wc -l) files, the same"
done
echo "== the same source, the same packages: a second build in another folder, later, under another umask"
# Against the first: file times (the source's, SOURCE_DATE_EPOCH), owners,
# modes, the order of the entries and no build path in any file.
(umask 0002 && cmake --preset package -B "$work/again" >/dev/null &&
    cmake --build "$work/again" -j "$(nproc)" >/dev/null && cd "$work/again" && cpack -G DEB -B "$work/debs-again" >/dev/null)
[ "$(cd "$work/debs" && ls -- *.deb)" = "$(cd "$work/debs-again" && ls -- *.deb)" ] ||
    fail "the second build made other packages: $(ls "$work/debs-again")"
for deb in "$work/debs"/*.deb; do
    again="$work/debs-again/${deb##*/}"
    cmp -s "$deb" "$again" ||
        fail "${deb##*/} differs between two builds: $(diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$again"))"
done
mkdir "$work/all"
for deb in "$work/debs"/*.deb; do dpkg-deb -x "$deb" "$work/all"; done
if grep -rlF -e "$root" -e "$work" "$work/all"; then fail "build paths in the packages' files (listed above)"; fi
debs=("$work/debs"/*.deb)
echo "${#debs[@]} packages, byte for byte the same; no build path in them"

echo "== the packages under systemd: installed by dpkg, upgraded, removed, purged (tests/system)"
# Skipped (77) where no machine can be made, a failure then under
# ENROLINK_REQUIRE_SYSTEM_TESTS=1.
for test in test_enrolinkd test_cockpit; do
    status=0
    PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "tests/system/$test.py" "$work/debs" || status=$?
    case $status in
    0) ;;
    77) echo "system test $test skipped (the reason above)" ;;
    *) fail "the system test $test failed" ;;
    esac
done

runtime=$(ls "$work/debs"/libenrolink1_*.deb)
session_runtime=$(ls "$work/debs"/libenrolink-session1_*.deb)
cxx_runtime=$(ls "$work/debs"/libenrolinkxx1_*.deb)

echo "== python3-enrolink: installed into a temporary root, the first example of docs/python.md against enrolink-sim"
python_deb=$(ls "$work/debs"/python3-enrolink_*_all.deb)
dpkg-deb -c "$python_deb"
deb_has "$python_deb" '\./usr/lib/python3/dist-packages/enrolink/py\.typed' || fail "py.typed missing from python3-enrolink"
deb_has "$python_deb" '\./usr/lib/python3/dist-packages/enrolink/protocol\.json' ||
    fail "protocol.json missing from python3-enrolink"
[ "$(dpkg-deb -f "$python_deb" Architecture)" = all ] || fail "python3-enrolink is not Architecture: all"
package_version=$(dpkg-deb -f "$python_deb" Version)
python_depends=$(dpkg-deb -f "$python_deb" Depends)
echo "python3-enrolink depends: $python_depends"
echo "$python_depends" | grep -q "libenrolink1 (= $package_version)" ||
    fail "python3-enrolink does not depend on libenrolink1 (= $package_version)"
echo "$python_depends" | grep -q "libenrolink-session1 (= $package_version)" ||
    fail "python3-enrolink does not depend on libenrolink-session1 (= $package_version)"
echo "$python_depends" | grep -q 'python3' || fail "python3-enrolink does not depend on python3"
for deb in "$runtime" "$session_runtime" "$cxx_runtime" "$python_deb" "$(ls "$work/debs"/enrolink-tools_*.deb)"; do
    dpkg-deb -x "$deb" "$work/root"
done
installed_lib=$(find "$work/root/usr/lib" -name libenrolink.so.1)
site="$work/root/usr/lib/python3/dist-packages"
start_simulator "$work/root/usr/bin/enrolink-sim" --quiet
mkdir "$work/examples"
/usr/bin/python3 python/tests/readme.py docs/python.md "$work/examples" >/dev/null
py_run() { (cd "$work" && env ENROLINK_LIBRARY="$installed_lib" ENROLINK_DEVICE="$sim_device" "$@"); }
where=$(py_run PYTHONPATH="$site" /usr/bin/python3 -s -c \
    'import enrolink; print(enrolink.__file__, enrolink.lowlevel.library_path)')
[ "$where" = "$site/enrolink/__init__.py $installed_lib" ] || fail "imported from elsewhere: $where"
# The package's table of the protocol, as it reads it: the same bytes as protocol/protocol.json.
py_table() { py_run "$@" -c 'from enrolink import _protocol; _protocol.facts(); print(_protocol.DATA_FILE)'; }
table=$(py_table PYTHONPATH="$site" /usr/bin/python3 -s) || fail "the installed package cannot read its protocol.json"
cmp -s "$table" protocol/protocol.json || fail "the installed $table is not protocol/protocol.json"
echo "python3-enrolink reads $table"
out=$(py_run PYTHONPATH="$site" /usr/bin/python3 -s "$work/examples/example_1.py")
example_out=$(/usr/bin/python3 -c 'print("1 alice 1"); print("User(id=1, data=%r, attr=1)" % b"alice".ljust(32, bytes(1)))')
[ "$out" = "$example_out" ] || fail "docs/python.md example printed: $out"
echo "docs/python.md example: $(echo "$out" | sed -n 1p)"

echo "== pip install --no-build-isolation, offline, into a virtual environment"
# From a copy of the checkout's python/ and protocol/ (pip builds in the
# source folder), without the build's protocol.json: pip's build puts
# protocol/protocol.json into the package itself (python/setup.py).
mkdir "$work/src"
cp -r python protocol "$work/src/"
rm -rf "$work/src/python/enrolink/protocol.json" "$work/src/python/build" "$work/src/python/"*.egg-info
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install -q --no-index --no-build-isolation "$work/src/python" || fail "pip install"
where=$(py_run "$work/venv/bin/python" -c 'import enrolink; print(enrolink.__version__, enrolink.__file__)')
case "$where" in "$version $work/venv/"*) echo "pip: $where" ;; *) fail "pip installed package: $where" ;; esac
table=$(py_table "$work/venv/bin/python") || fail "the pip installed package cannot read its protocol.json"
case "$table" in "$work/venv/"*) ;; *) fail "pip: the table read is $table, not the installed one" ;; esac
cmp -s "$table" protocol/protocol.json || fail "pip installed $table, not protocol/protocol.json"
echo "pip: reads $table"
py_run "$work/venv/bin/python" "$work/examples/example_3.py" >/dev/null || fail "asyncio example from the pip install"
stop_simulator

echo "== static library"
cmake -S . -B "$work/static" -DBUILD_SHARED_LIBS=OFF -DENROLINK_BUILD_TESTS=OFF -DENROLINK_BUILD_TOOLS=OFF >/dev/null
cmake --build "$work/static" -j "$(nproc)" >/dev/null
names=$(nm --defined-only --extern-only "$work/static/libenrolink.a" | awk 'NF == 3 {print $3}' | sort)
expected=$(nm -D --defined-only build/libenrolink.so | awk '{print $3}' | sort)
[ "$names" = "$expected" ] || fail "static library names differ: $names"
echo "static library defines the same $(echo "$names" | wc -l) names"
names=$(nm --defined-only --extern-only "$work/static/session/libenrolink-session.a" | awk 'NF == 3 {print $3}' | sort)
expected=$(nm -D --defined-only build/session/libenrolink-session.so | awk '{print $3}' | sort)
[ "$names" = "$expected" ] || fail "static session library names differ: $names"
echo "static session library defines the same $(echo "$names" | wc -l) names"
# Each archive keeps its copy of the core to itself: a host links both.
cc -std=c99 -Iinclude -Isession/include -x c - -x none "$work/static/session/libenrolink-session.a" \
   "$work/static/libenrolink.a" -o "$work/both" <<'C' || fail "a host of both static libraries does not link"
#include <enrolink.h>
#include <enrolink_session.h>
int main(void) { return module_checksum(0, 0) + (enrolink_kind_name(ENROLINK_KIND_NONE) == 0); }
C
"$work/both" || fail "a host of both static libraries does not run"
echo "static libraries: a host links the C library and the session library side by side"
# A host with its own log_print and uart_init links against the shared library
# (tests/name_clash_test.cpp); against the archive it must fail to link, while
# the same host without them links.
cc -std=c99 -Iinclude tests/name_clash_host.c "$work/static/libenrolink.a" -o "$work/plain" ||
    fail "the host without names of its own does not link against the static library"
if cc -std=c99 -DHOST_OWN_NAMES -Iinclude tests/name_clash_host.c "$work/static/libenrolink.a" \
      -o "$work/clash" 2>"$work/clash.err"; then
    fail "a host defining log_print and uart_init linked against the static library"
fi
grep -q 'multiple definition of .log_print' "$work/clash.err" || fail "$(cat "$work/clash.err")"
grep -q 'multiple definition of .uart_init' "$work/clash.err" || fail "$(cat "$work/clash.err")"
echo "static library: a second definition of an exported name is a link error"
echo "package check passed"
