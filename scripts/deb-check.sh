#!/usr/bin/env bash
# Makes the Debian packages of one build of the package preset (or of
# package-ARCH, a cross build) with cpack and checks them as Debian would:
# lintian (no error, no warning), every package's Architecture (the
# target's; python3-enrolink and cockpit-enrolink all), Multi-Arch, a
# Description of its own,
# its copyright and changelog.Debian.gz (cmake/debian/changelog, whose
# newest entry is the packages' Version), the libraries' ldconfig trigger
# in place of maintainer scripts, the
# library in the multiarch directory with its SONAME link, the pkg-config
# and CMake files beside it (the C++ interface's too), the runtime
# packages' shlibs files and libenrolink1's symbols file
# (and that dpkg-shlibdeps gives a program linked with the library
# "libenrolink-session1 (>= 1.1.0)" from them), stripped binaries for the target's
# machine, a libc6 dependency no lower than the newest C library version
# the binaries call, the man pages, completion, udev example, copyright and
# maintainer; then it unpacks the runtime, the tools and the service into a
# temporary root and runs them there (through the build's emulator in a cross
# build, on the target's sysroot): the tool against the simulator, the
# service's --version.
#   scripts/deb-check.sh BUILD_DIR OUT_DIR
# The packages are left in OUT_DIR, the unpacked tree in OUT_DIR/root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1 out=$2
source scripts/simulator.sh
trap stop_simulator EXIT
fail() { echo "deb check ($build): $*" >&2; exit 1; }
# Whether a package lists a file. The listing is read whole first: grep -q
# stopping early would make dpkg-deb fail on a closed pipe under pipefail.
deb_has() { local files; files=$(dpkg-deb -c "$1"); grep -q "$2" <<<"$files"; }
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

libdir=$(cached CMAKE_INSTALL_LIBDIR)
triplet=${libdir#lib/}
read -r -a emulator <"$build/emulator" || emulator=()
if [ ${#emulator[@]} -eq 0 ]; then
    arch=$(dpkg --print-architecture)
else
    arch=$(sed -n "s/ $triplet\$//p" cmake/cross/targets)
fi
[ "$libdir" = "lib/$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)" ] ||
    fail "the library directory is $libdir, not $arch's multiarch directory (a build of the package preset?)"
objdump=$(cached CMAKE_OBJDUMP)
# The libraries' file names ("1.1.0", "1\.1\.0"), and the packages'
# version: the changelog's newest entry, the project's version and a
# Debian revision ("1.1.0-1").
project_version=$(cached CMAKE_PROJECT_VERSION)
so_version=${project_version//./\\.}
version=$(dpkg-parsechangelog -l cmake/debian/changelog -S Version)
case "$version" in "$project_version"-*) ;; *) fail "the changelog's newest entry is $version, not $project_version-N" ;; esac

echo "== Debian packages for $arch (${emulator[*]:-native})"
rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null) || fail "cpack failed"
ls "$out"/*.deb
runtime=$(ls "$out"/libenrolink1_*.deb)
session_runtime=$(ls "$out"/libenrolink-session1_*.deb)
dev=$(ls "$out"/libenrolink-dev_*.deb)
cxx_runtime=$(ls "$out"/libenrolinkxx1_*.deb)
cxx_dev=$(ls "$out"/libenrolinkxx-dev_*.deb)
tools=$(ls "$out"/enrolink-tools_*.deb)
service=$(ls "$out"/enrolinkd_*.deb 2>/dev/null) || fail "no enrolinkd package"
python=$(ls "$out"/python3-enrolink_*_all.deb)
cockpit=$(ls "$out"/cockpit-enrolink_*_all.deb)

echo "== lintian"
# Every tag shown; an error or a warning fails (lintian says so when run as root).
linted=0
tags=$(lintian --fail-on error,warning --display-info --tag-display-limit 0 "$out"/*.deb 2>&1) || linted=$?
grep -v '^running with root privileges' <<<"$tags" || true
[ "$linted" -eq 0 ] || fail "lintian found errors or warnings (above)"
echo "lintian: no error, no warning"

maintainer=$(sed -n 's/^set(ENROLINK_MAINTAINER "\(.*\)")$/\1/p' cmake/packaging.cmake)
# Multi-Arch: same for the libraries and their development files (each
# architecture's in its multiarch directory, the rest the same bytes on
# every one), foreign for the programs and the web page (used by what they
# do, not linked); none for python3-enrolink, which loads the libraries of
# the python3 that imports it.
multi_arch() {
    case "$1" in
    libenrolink1 | libenrolink-session1 | libenrolinkxx1 | libenrolink-dev | libenrolinkxx-dev) echo same ;;
    enrolink-tools | enrolinkd | cockpit-enrolink) echo foreign ;;
    *) echo no ;;
    esac
}
# The packages without binaries, for every architecture.
independent() { case "$1" in python3-enrolink | cockpit-enrolink) return 0 ;; *) return 1 ;; esac; }
gzip -9nc cmake/debian/changelog >"$out/changelog.Debian.gz"
summaries=()
for deb in "$out"/*.deb; do
    package=$(dpkg-deb -f "$deb" Package)
    want=$arch
    if independent "$package"; then want=all; fi
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$want" ] ||
        fail "$package is Architecture: $(dpkg-deb -f "$deb" Architecture), not $want"
    case "$deb" in *"_${version}_${want}.deb") ;; *) fail "$deb is not named for $version and $want" ;; esac
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$package is version $(dpkg-deb -f "$deb" Version)"
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = "$(multi_arch "$package")" ] ||
        fail "$package is Multi-Arch: '$(dpkg-deb -f "$deb" Multi-Arch)', not '$(multi_arch "$package")'"
    deb_has "$deb" "\./usr/share/doc/$package/copyright" || fail "no copyright file in $package"
    cmp -s <(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$package/changelog.Debian.gz") \
        "$out/changelog.Debian.gz" || fail "$package's changelog.Debian.gz is not cmake/debian/changelog"
    [ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] || fail "$package's maintainer: $(dpkg-deb -f "$deb" Maintainer)"
    summaries+=("$(dpkg-deb -f "$deb" Description | sed -n 1p)")
    echo "$package: Architecture $(dpkg-deb -f "$deb" Architecture), Multi-Arch $(dpkg-deb -f "$deb" Multi-Arch), Depends: $(dpkg-deb -f "$deb" Depends)"
done
[ "$(printf '%s\n' "${summaries[@]}" | sort -u | wc -l)" = "${#summaries[@]}" ] ||
    fail "packages share a description: $(printf '%s\n' "${summaries[@]}" | sort | uniq -d)"
# The libraries: ldconfig runs through the trigger, not a maintainer script.
for deb in "$runtime" "$session_runtime" "$cxx_runtime"; do
    scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E '^\./(pre|post)(inst|rm)$' || true)
    [ -z "$scripts" ] || fail "$(dpkg-deb -f "$deb" Package) has maintainer scripts: $scripts"
    [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./triggers)" = "activate-noawait ldconfig" ] ||
        fail "$(dpkg-deb -f "$deb" Package) has no ldconfig trigger"
done

m="\./usr/$libdir"
deb_has "$runtime" "$m/libenrolink\.so\.1 -> libenrolink\.so\.$so_version" || fail "SONAME link missing from libenrolink1 ($m)"
deb_has "$runtime" "$m/libenrolink\.so\.$so_version" || fail "library missing from libenrolink1 ($m)"
deb_has "$session_runtime" "$m/libenrolink-session\.so\.1 -> libenrolink-session\.so\.$so_version" ||
    fail "SONAME link missing from libenrolink-session1 ($m)"
for header in enrolink enrolink_session; do
    deb_has "$dev" "\./usr/include/$header\.h" || fail "$header.h missing from libenrolink-dev"
done
for f in "libenrolink\.so -> libenrolink\.so\.1" pkgconfig/enrolink\.pc cmake/enrolink/enrolinkConfig\.cmake \
         cmake/enrolink/enrolinkTargets\.cmake "libenrolink-session\.so -> libenrolink-session\.so\.1" \
         pkgconfig/enrolink-session\.pc; do
    deb_has "$dev" "$m/$f" || fail "$m/$f missing from libenrolink-dev"
done
deb_has "$cxx_runtime" "$m/libenrolinkxx\.so\.1 -> libenrolinkxx\.so\.$so_version" || fail "SONAME link missing from libenrolinkxx1 ($m)"
deb_has "$cxx_dev" '\./usr/include/enrolink\.hpp' || fail "header missing from libenrolinkxx-dev"
for f in "libenrolinkxx\.so -> libenrolinkxx\.so\.1" pkgconfig/enrolinkxx\.pc cmake/enrolinkxx/enrolinkxxConfig\.cmake; do
    deb_has "$cxx_dev" "$m/$f" || fail "$m/$f missing from libenrolinkxx-dev"
done
for f in '\./usr/share/man/man1/enrolink\.1\.gz' '\./usr/share/man/man1/enrolink-sim\.1\.gz' \
         '\./usr/share/bash-completion/completions/enrolink' \
         '\./usr/share/bash-completion/completions/enrolink-sim' \
         '\./usr/share/doc/enrolink-tools/examples/99-enrolink\.rules'; do
    deb_has "$tools" "$f" || fail "$f missing from enrolink-tools"
done
# The tool's client of the service comes with it.
deb_has "$tools" '\./usr/libexec/enrolink/enrolink-bus' || fail "enrolink-bus missing from enrolink-tools"
for f in '\./usr/sbin/enrolinkd' '\./usr/share/man/man8/enrolinkd\.8\.gz' \
         '\./usr/share/dbus-1/system\.d/org\.enrolink1\.conf' \
         '\./usr/share/dbus-1/system-services/org\.enrolink1\.service' \
         '\./usr/share/dbus-1/interfaces/org\.enrolink1\.Module\.xml' \
         '\./usr/lib/systemd/system/enrolinkd\.service' '\./usr/lib/sysusers\.d/enrolinkd\.conf' \
         '\./usr/lib/modules-load\.d/enrolinkd\.conf' \
         '\./usr/lib/systemd/catalog/enrolinkd\.catalog' \
         '\./usr/share/doc/enrolinkd/examples/enrolink-health\.timer' \
         '\./usr/share/doc/enrolinkd/examples/enrolinkd\.conf' \
         '\./usr/share/doc/enrolinkd/examples/99-enrolink\.rules'; do
    deb_has "$service" "$f" || fail "$f missing from enrolinkd"
done
for script in postinst prerm postrm; do
    dpkg-deb --ctrl-tarfile "$service" | tar -t | grep -qx "./$script" || fail "enrolinkd has no $script"
done
dpkg-deb -f "$service" Depends | grep -q "libenrolink-session1 (= $version)" || fail "enrolinkd does not depend on libenrolink-session1"
deb_has "$service" '\./usr/share/doc/enrolinkd/README\.Debian' || fail "enrolinkd has no README.Debian"
dpkg-deb -f "$dev" Depends | grep -q "libenrolink1 (= $version)" || fail "libenrolink-dev does not depend on libenrolink1"
dpkg-deb -f "$dev" Depends | grep -q "libenrolink-session1 (= $version)" ||
    fail "libenrolink-dev does not depend on libenrolink-session1"
dpkg-deb -f "$tools" Depends | grep -q "libenrolink-session1 (= $version)" ||
    fail "enrolink-tools does not depend on libenrolink-session1"
# Its client of the service, enrolink-bus, links the C++ interface's library.
dpkg-deb -f "$tools" Depends | grep -q "libenrolinkxx1 (= $version)" ||
    fail "enrolink-tools does not depend on libenrolinkxx1 (enrolink-bus needs it)"
# enrolink.bus needs jeepney, the rest of the package does not.
[ "$(dpkg-deb -f "$python" Recommends)" = python3-jeepney ] ||
    fail "python3-enrolink does not recommend python3-jeepney (enrolink.bus needs it)"
if dpkg-deb -f "$python" Depends | grep -q jeepney; then fail "python3-enrolink depends on jeepney"; fi
# The Cockpit page: its files where the bridge looks, the protocol's table as
# it is, and the console's parts it needs.
for file in manifest.json index.html enrolink.js enrolink.css protocol.json; do
    deb_has "$cockpit" "\./usr/share/cockpit/enrolink/$file\$" || fail "$file missing from cockpit-enrolink"
done
[ "$(dpkg-deb -f "$cockpit" Depends)" = "cockpit-bridge, cockpit-system" ] ||
    fail "cockpit-enrolink depends on: $(dpkg-deb -f "$cockpit" Depends)"
cmp -s protocol/protocol.json <(dpkg-deb --fsys-tarfile "$cockpit" | tar -xOf - ./usr/share/cockpit/enrolink/protocol.json) ||
    fail "cockpit-enrolink's protocol.json is not protocol/protocol.json"
dpkg-deb -f "$cxx_runtime" Depends | grep -q "libenrolink-session1 (= $version)" ||
    fail "libenrolinkxx1 does not depend on libenrolink-session1"
dpkg-deb -f "$cxx_runtime" Depends | grep -q 'libstdc++6' || fail "libenrolinkxx1 does not depend on libstdc++6"
dpkg-deb -f "$cxx_dev" Depends | grep -q "libenrolinkxx1 (= $version)" || fail "libenrolinkxx-dev does not depend on libenrolinkxx1"

echo "== libenrolink1's shlibs and symbols"
control=$(mktemp -d)
trap 'stop_simulator; rm -rf "$control"' EXIT
dpkg-deb -e "$runtime" "$control"
[ "$(cat "$control/shlibs")" = "libenrolink 1 libenrolink1 (>= $version)" ] || fail "shlibs: $(cat "$control/shlibs")"
cmp -s "$control/symbols" cmake/libenrolink1.symbols || fail "the symbols file is not cmake/libenrolink1.symbols"
echo "shlibs: $(cat "$control/shlibs"); symbols: $(grep -c '@Base' "$control/symbols") symbols"
# The C++ interface's library: a shlibs file (C++ names make no symbols file).
cxx_control=$(mktemp -d)
dpkg-deb -e "$cxx_runtime" "$cxx_control"
cxx_shlibs=$(cat "$cxx_control/shlibs")
rm -rf "$cxx_control"
[ "$cxx_shlibs" = "libenrolinkxx 1 libenrolinkxx1 (>= $version)" ] || fail "libenrolinkxx1's shlibs: $cxx_shlibs"
echo "libenrolinkxx1's shlibs: $cxx_shlibs"
# The session library's: its symbols file, as the C library's.
session_control=$(mktemp -d)
dpkg-deb -e "$session_runtime" "$session_control"
cmp -s "$session_control/symbols" cmake/libenrolink-session1.symbols ||
    fail "libenrolink-session1's symbols file is not cmake/libenrolink-session1.symbols"
session_shlibs=$(cat "$session_control/shlibs")
rm -rf "$session_control"
[ "$session_shlibs" = "libenrolink-session 1 libenrolink-session1 (>= $version)" ] ||
    fail "libenrolink-session1's shlibs: $session_shlibs"
echo "libenrolink-session1's shlibs: $session_shlibs"

root="$out/root"
rm -rf "$root"
for deb in "$runtime" "$session_runtime" "$dev" "$cxx_runtime" "$cxx_dev" "$tools" "$service"; do dpkg-deb -x "$deb" "$root"; done
grep -q "^ExecStart=/usr/sbin/enrolinkd$" "$root/usr/lib/systemd/system/enrolinkd.service" ||
    fail "enrolinkd.service does not start /usr/sbin/enrolinkd"

# The symbols the library defines are those of the symbols file.
defined=$("$(cached CMAKE_NM)" -D --defined-only "$root/usr/$libdir/libenrolink.so.$project_version" | awk '{print $3 "@Base"}' | sort)
listed=$(awk '/@Base/ {print $1}' cmake/libenrolink1.symbols | sort)
[ "$defined" = "$listed" ] || fail "the library's exports are not the symbols file's: $(diff <(echo "$listed") <(echo "$defined"))"

# A package built against libenrolink-session1 (here: the tool, linked with
# it) gets the dependency from its symbols file.
shlibdeps=$(mktemp -d)
mkdir -p "$shlibdeps/debian/libenrolink-session1/DEBIAN" "$shlibdeps/debian/libenrolink-session1/usr"
cp -a "$root/usr/lib" "$shlibdeps/debian/libenrolink-session1/usr/"
cp cmake/libenrolink-session1.symbols "$shlibdeps/debian/libenrolink-session1/DEBIAN/symbols"
: >"$shlibdeps/debian/control"
# A cross target's libraries are in its sysroot (cmake/cross/sysroot.cmake).
search=()
if [ ${#emulator[@]} -gt 0 ]; then
    sysroot=$(cmake -P cmake/cross/sysroot.cmake "$arch")
    search=(-l"$sysroot/lib/$triplet" -l"$sysroot/usr/lib/$triplet")
fi
dependency=$(cd "$shlibdeps" && DEB_HOST_ARCH=$arch DEB_HOST_GNU_TYPE=$triplet DEB_HOST_MULTIARCH=$triplet \
             dpkg-shlibdeps -O --ignore-missing-info "${search[@]}" -Sdebian/libenrolink-session1 "$root/usr/bin/enrolink" 2>"$shlibdeps/err") ||
    fail "dpkg-shlibdeps: $(cat "$shlibdeps/err")"
rm -rf "$shlibdeps"
grep -q 'libenrolink-session1 (>= 1.1.0)' <<<"$dependency" || fail "dpkg-shlibdeps gives the tool: $dependency"
echo "dpkg-shlibdeps for a program linked with it: $(grep -o 'libenrolink-session1 ([^)]*)' <<<"$dependency")"

echo "== the binaries: stripped, for $arch, needing no newer C library than Depends says"
for package in "$runtime" "$session_runtime" "$cxx_runtime" "$tools" "$service"; do
    libc=$(dpkg-deb -f "$package" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
    [ -n "$libc" ] || fail "$(dpkg-deb -f "$package" Package) does not depend on libc6 at a version"
    tree=$(mktemp -d)
    dpkg-deb -x "$package" "$tree"
    while IFS= read -r -d '' f; do
        what=$(file -b "$f")
        case "$what" in ELF*) ;; *) continue ;; esac
        case "$what" in *", stripped"*) ;; *) fail "${f#"$tree"} is not stripped: $what" ;; esac
        newest=$("$objdump" -T "$f" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
        [ "$(printf '%s\n%s\n' "$newest" "$libc" | sort -V | tail -n 1)" = "$libc" ] ||
            fail "${f#"$tree"} calls GLIBC_$newest, above its package's libc6 (>= $libc)"
        echo "${f#"$tree"}: $(cut -d, -f1-2 <<<"$what"), newest C library call GLIBC_$newest (Depends libc6 >= $libc)"
    done < <(find "$tree" -type f -print0)
    rm -rf "$tree"
done

echo "== the unpacked packages run$([ ${#emulator[@]} -gt 0 ] && echo " under ${emulator[0]}")"
# The tool finds the packaged library beside it ($ORIGIN), not the build's.
run_dir=$(mktemp -d)
trap 'stop_simulator; rm -rf "$control" "$run_dir"' EXIT
for program in enrolink enrolink-sim; do
    printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${emulator[*]}" "$root/usr/bin/$program" >"$run_dir/$program"
    chmod +x "$run_dir/$program"
done
# The simulator under the emulator takes longer to start: its helper waits longer.
[ ${#emulator[@]} -eq 0 ] || export ENROLINK_EMULATOR="${emulator[*]}"
tool_version=$("$run_dir/enrolink" --version | sed -n 1p)
[ "$tool_version" = "enrolink (enrolink) $project_version" ] || fail "enrolink --version: $tool_version"
# The service loads libsystemd (the target's, in a cross build) and its session library.
service_version=$(${emulator[@]+"${emulator[@]}"} "$root/usr/sbin/enrolinkd" --version | sed -n 1p)
[ "$service_version" = "enrolinkd (enrolink) $project_version" ] || fail "enrolinkd --version: $service_version"
start_simulator "$run_dir/enrolink-sim" --quiet
status=$("$run_dir/enrolink" --device "$sim_device" status) || fail "enrolink status failed: $status"
[ "$status" = "module ready (state 0)" ] || fail "enrolink status printed: $status"
stop_simulator
echo "$tool_version; $service_version; enrolink status against enrolink-sim: $status"
echo "deb check passed for $arch"
