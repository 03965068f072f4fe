#!/usr/bin/env bash
# Installs what building and testing need, when it is missing (Debian).
# As root it uses apt-get; otherwise it names what is missing and fails.
set -euo pipefail
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# googletest: the sources in /usr/src/googletest, built by each target with
# its own flags. g++-multilib: the i386 targets. nlohmann-json3-dev: the QEMU
# backend's QMP parsing. The QEMU tests: the emulator and qemu-img, smbd for
# the guest's shared folder, and what scripts/build-test-guest.sh uses to
# make the test guest (kmod, cpio, dosfstools, syslinux, mtools). clang and
# libclang-rt-14-dev: the fuzz targets (libFuzzer).
for p in cmake make g++ g++-multilib googletest file procps python3 nlohmann-json3-dev \
  qemu-system-x86 qemu-utils samba kmod cpio dosfstools syslinux syslinux-common mtools \
  clang libclang-rt-14-dev; do
  have "$p" || need+=("$p")
done
if ((${#need[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} (run as root, or install them)" >&2
    exit 1
  fi
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "no GoogleTest sources in /usr/src/googletest" >&2; exit 1; }
