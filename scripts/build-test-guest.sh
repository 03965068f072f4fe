#!/usr/bin/env bash
# Builds the test guest: a small bootable disk image (BIOS -> syslinux ->
# Debian's kernel with a busybox initramfs) whose /init plays a scripted work
# unit (scripts/guest/) through the guest kit (guest/, unpacked from the
# same .deb that job images install). Nothing is installed and nothing is
# mounted: the kernel and busybox packages are fetched with apt-get download
# and unpacked in a scratch folder, the FAT image is filled with mtools.
#
#   scripts/build-test-guest.sh [OUTDIR]     (default: build/guest)
#
# OUTDIR then holds test-guest.vdi (what a job attaches), vmlinuz and
# initrd.gz (for booting with -kernel while debugging) and debs/ (the
# downloaded packages, kept for the next build). A second run whose inputs
# (package versions, this script, scripts/guest/, guest/) are unchanged
# reuses the image and only prints its path. Builds into one OUTDIR are
# serialised.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
out=${1:-$repo/build/guest}
mkdir -p "$out"
out=$(cd "$out" && pwd)
exec 9>"$out/.lock"
flock 9
# Scratch left by a build that was killed (the lock says none runs now).
rm -rf "$out"/work.*

# The guest needs these drivers and everything they depend on: the two
# network cards, the shared folder over SMB (with the ciphers and hashes that
# SMB 3 signing needs; the emulated CPU has no AES instructions) or 9p, the
# floppy channel, the panic notifier and the power button.
modules="e1000 virtio_pci virtio_net 9pnet_virtio 9p cifs cmac ecb ctr gcm ccm \
ghash_generic sha512_generic nls_utf8 floppy pvpanic_mmio pvpanic_pci button"

for tool in apt-get apt-cache dpkg-deb depmod modprobe cpio gzip mkfs.fat syslinux mcopy qemu-img; do
  command -v "$tool" >/dev/null || {
    echo "build-test-guest: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
done

# One look-up gives the kernel package (what linux-image-amd64 depends on)
# and both versions; the .deb file names follow from them.
package_facts() {
  apt-cache show --no-all-versions linux-image-amd64 busybox-static 2>/dev/null | awk '
    /^Package:/ { pkg = $2 }
    pkg == "linux-image-amd64" && /^Depends:/ && match($0, /linux-image-[0-9][^ ,]* \(= [^)]*\)/) {
      split(substr($0, RSTART, RLENGTH), d, /[ ()=]+/); print d[1], d[2] }
    pkg == "busybox-static" && /^Version:/ { print pkg, $2 }'
}
facts=$(package_facts)
if [ "$(echo "$facts" | wc -w)" -ne 4 ] && [ "$(id -u)" -eq 0 ]; then
  apt-get update -qq
  facts=$(package_facts)
fi
read -r kpkg kvers bpkg bvers <<<"$(echo $facts)"
[ -n "${bvers:-}" ] && [ "$bpkg" = busybox-static ] || {
  echo "build-test-guest: apt knows no linux-image-amd64 or busybox-static (apt-get update?)" >&2
  exit 1
}
kver=${kpkg#linux-image-}
# apt-get download names files name_version_arch.deb, the epoch's colon escaped.
kdeb=${kpkg}_${kvers//:/%3a}_amd64.deb
bdeb=${bpkg}_${bvers//:/%3a}_amd64.deb
stamp=$({
  echo "$kdeb $bdeb $modules"
  cat "$0" "$here"/guest/* "$repo"/guest/*
} | sha256sum | cut -d' ' -f1)
if [ -f "$out/test-guest.vdi" ] && [ "$(cat "$out/stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "$out/test-guest.vdi"
  exit 0
fi

mkdir -p "$out/debs"
for deb in "$kdeb" "$bdeb"; do
  [ -f "$out/debs/$deb" ] && continue
  pkg=${deb%%_*}
  (cd "$out/debs" && apt-get download -q "$pkg" 2>&1 | grep -v -e '^Get:' -e 'unsandboxed' || true)
  [ -f "$out/debs/$deb" ] || {
    echo "build-test-guest: downloading $pkg failed" >&2
    exit 1
  }
done

work=$(mktemp -d "$out/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$out/debs/$kdeb" "$work/kernel"
depmod -b "$work/kernel" "$kver"

ir=$work/initramfs
mkdir -p "$ir/bin" "$ir/etc" "$ir/lib/modules" "$ir/proc" "$ir/sys" "$ir/dev" "$ir/mnt"
dpkg-deb -x "$out/debs/$bdeb" "$work/busybox"
cp "$work/busybox/bin/busybox" "$ir/bin/busybox"
for applet in $("$ir/bin/busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$ir/bin/$applet"
done
# The guest kit as a job image gets it: its package, here unpacked rather
# than installed (no dpkg in the guest), with the test guest's settings.
kit=$(sh "$repo/guest/build-deb.sh" "$work/kit")
dpkg-deb -x "$kit" "$ir"
cp "$here/guest/tanquil-guest.conf" "$ir/etc/tanquil-guest.conf"
cp "$here/guest/init" "$ir/init"
cp "$here/guest/main" "$ir/bin/main"
cp "$here/guest/workunit" "$ir/bin/workunit"
chmod 755 "$ir/init" "$ir/bin/main" "$ir/bin/workunit"

# modprobe lists each module after what it needs; keep the first mention.
: >"$ir/etc/modules.list"
for m in $modules; do
  modprobe -d "$work/kernel" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r ko; do
  cp "$ko" "$ir/lib/modules/"
  basename "$ko" >>"$ir/etc/modules.list"
done

(cd "$ir" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -9 >"$work/initrd.gz"
cp "$work/kernel/boot/vmlinuz-$kver" "$work/vmlinuz"

# A partitionless FAT16 disk: the BIOS runs syslinux from its boot sector.
# Unwritten space costs nothing in the VDI.
img=$work/disk.img
mkfs.fat -F 16 -n TQGUEST -C "$img" $((32 * 1024)) >/dev/null
syslinux --install "$img"
mcopy -i "$img" "$work/vmlinuz" "$work/initrd.gz" "$here/guest/syslinux.cfg" ::
qemu-img convert -f raw -O vdi "$img" "$work/test-guest.vdi"

mv -f "$work/vmlinuz" "$work/initrd.gz" "$work/test-guest.vdi" "$out/"
echo "$stamp" >"$out/stamp.tmp" && mv -f "$out/stamp.tmp" "$out/stamp"
# Packages of older versions are of no further use.
for deb in "$out"/debs/*.deb; do
  case ${deb##*/} in "$kdeb" | "$bdeb") ;; *) rm -f "$deb" ;; esac
done
echo "$out/test-guest.vdi"
