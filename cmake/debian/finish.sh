#!/bin/sh
# Finishes, in place, a package that CPack made:
#   sh cmake/debian/finish.sh DEB SOURCE_DATE_EPOCH MULTI_ARCH SCRIPTS
# - its Multi-Arch field: MULTI_ARCH (same or foreign; none when empty),
#   which CPack has no variable for;
# - of its maintainer scripts only those SCRIPTS names (",postinst,prerm"):
#   for a shared library CPack writes a postinst and a postrm that call
#   ldconfig, which the package's trigger does instead;
# - the same bytes from the same source: every file at the source's time,
#   owned by root, folders 0755 and nothing writable but by its owner
#   (whatever the umask of the build), md5sums in the order of the names,
#   packed again by dpkg-deb (which sorts the entries and dates its
#   members SOURCE_DATE_EPOCH).
set -eu
deb=$1 epoch=$2 multi_arch=$3 scripts=$4
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -R "$deb" "$tree/p"
control=$tree/p/DEBIAN
for script in preinst postinst prerm postrm; do
    [ -e "$control/$script" ] || continue
    case "$scripts," in *",$script,"*) continue ;; esac
    if ! grep -q 'ldconfig' "$control/$script"; then
        echo "$deb: a $script of no table (cmake/packaging.cmake)" >&2
        exit 1
    fi
    rm "$control/$script"
done
if [ -n "$multi_arch" ]; then
    sed -i "/^Architecture: /a Multi-Arch: $multi_arch" "$control/control"
fi
(cd "$tree/p" && find . -path ./DEBIAN -prune -o -type f -print0 | LC_ALL=C sort -z |
    xargs -0 -r md5sum | sed 's|  \./|  |') >"$control/md5sums"
find "$tree/p" -type d -exec chmod 0755 {} +
find "$tree/p" -type f -exec chmod go-w {} +
find "$tree/p" -exec touch -h -d "@$epoch" {} +
SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$tree/p" "$deb" >/dev/null
