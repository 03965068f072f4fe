#!/bin/sh
# Builds the guest kit's package from the files beside this script, with
# dpkg-deb alone (no network, no root):
#
#   guest/build-deb.sh OUTDIR [VERSION]
#
# VERSION defaults to the project's (from the top CMakeLists.txt). Prints
# the path of OUTDIR/tanquil-guest_VERSION_all.deb.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build-deb.sh OUTDIR [VERSION]}
version=${2:-$(sed -n 's/^project(tanquil VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")}
[ -n "$version" ] || {
  echo "build-deb: no version" >&2
  exit 1
}
mkdir -p "$out"
out=$(cd "$out" && pwd)
deb=$out/tanquil-guest_${version}_all.deb
root=$(mktemp -d "$out/pkg.XXXXXX")
chmod 755 "$root"
trap 'rm -rf "$root"' EXIT

install -D -m 755 "$here/tanquil-guest" "$root/usr/bin/tanquil-guest"
install -D -m 644 "$here/lib.sh" "$root/usr/lib/tanquil-guest/lib.sh"
install -D -m 644 "$here/tanquil-guest.conf" "$root/etc/tanquil-guest.conf"
install -D -m 755 "$here/tanquil-guest.init" "$root/etc/init.d/tanquil-guest"
install -D -m 644 "$here/tanquil-guest.service" "$root/lib/systemd/system/tanquil-guest.service"
install -D -m 755 "$here/postinst" "$root/DEBIAN/postinst"
install -D -m 755 "$here/prerm" "$root/DEBIAN/prerm"
cat >"$root/DEBIAN/conffiles" <<CONFFILES
/etc/tanquil-guest.conf
/etc/init.d/tanquil-guest
CONFFILES
# In KiB as dpkg counts it: each file rounded up, one for each folder.
size=$(find "$root" -path "$root/DEBIAN" -prune -o -mindepth 1 -printf '%y %s\n' |
  awk '{ n += ($1 == "d") ? 1 : int(($2 + 1023) / 1024) } END { print n }')
cat >"$root/DEBIAN/control" <<CONTROL
Package: tanquil-guest
Version: $version
Architecture: all
Maintainer: tanquil developers <tanquil@localhost>
Installed-Size: $size
Recommends: cifs-utils, iproute2
Section: misc
Priority: optional
Description: guest kit for tanquil VM work units
 Makes a Debian-based job image run under VirtualBox and QEMU alike: a
 service that mounts the shared folder (vboxsf with the Guest Additions,
 else SMB or 9p as the QEMU backend offers it), takes the init data from
 the floppy channel and starts the project's program, and a command that
 writes the fraction done, trickles, uploads and the completion or
 temporary-exit file atomically.
CONTROL
# Same input, same package: fixed times in the archive.
find "$root" -exec touch -h -d @0 {} +
SOURCE_DATE_EPOCH=0 dpkg-deb --root-owner-group -Zxz --build "$root" "$deb.tmp" >/dev/null
mv -f "$deb.tmp" "$deb"
echo "$deb"
