#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the kernel and the initramfs of the SocketCAN test VM, cached in a
# folder of the build tree: Debian's own kernel (the package that
# linux-image-amd64 points at, fetched with `apt-get download` and unpacked
# with `dpkg-deb -x`, never installed) and a small initramfs of Debian's
# busybox-static, the CAN, virtio and 9p modules of that kernel and our /init
# (scripts/socketcan/init). A cache made for the same kernel version and the
# same /init is used as it is, also when the package archive is out of reach.
# Prints the folder holding `vmlinuz` and `initramfs.gz`.
# Usage: scripts/socketcan/vm-image.sh <cache folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
cache=$(cd "$1" && pwd)

# The modules in the order insmod needs them (each after what it depends on).
modules=(virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
  netfs fscache 9pnet 9pnet_virtio 9p overlay
  can can-raw can-isotp can-dev vcan sch_tbf)

kernel_package() { # the versioned image package linux-image-amd64 depends on
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}'
}

package=$(kernel_package || true)
if [ -z "$package" ]; then
  apt-get update -q >/dev/null 2>&1 || true
  package=$(kernel_package || true)
fi
if [ -z "$package" ]; then
  # No package list: the newest image already cached, if any.
  found=$(find "$cache" -mindepth 2 -maxdepth 2 -name initramfs.gz 2>/dev/null | sort | tail -n 1)
  [ -n "$found" ] || { echo "vm-image: no linux-image-amd64 in the package lists and nothing cached" >&2; exit 1; }
  dirname "$found"
  exit 0
fi

init_sum=$(cat "$here/init" "$0" | sha256sum | cut -c1-16)
out="$cache/$package"
if [ -f "$out/initramfs.gz" ] && [ "$(cat "$out/stamp" 2>/dev/null)" = "$init_sum" ]; then
  echo "$out"
  exit 0
fi

work=$(mktemp -d "$cache/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q "$package" >/dev/null 2>&1) ||
  { echo "vm-image: apt-get download $package failed" >&2; exit 1; }
dpkg-deb -x "$work"/"$package"_*.deb "$work/kernel"
version=${package#linux-image-}
modroot="$work/kernel/lib/modules/$version"
[ -f "$work/kernel/boot/vmlinuz-$version" ] || { echo "vm-image: no vmlinuz-$version in $package" >&2; exit 1; }

initrd="$work/initrd"
mkdir -p "$initrd"/{bin,dev,proc,sys,lower,upper,newroot,share,modules}
cp /bin/busybox "$initrd/bin/busybox"
cp "$here/init" "$initrd/init"
chmod 755 "$initrd/init"
for m in "${modules[@]}"; do
  ko=$(find "$modroot" \( -name "$m.ko" -o -name "$m.ko.xz" -o -name "$m.ko.zst" \) | head -n 1)
  [ -n "$ko" ] || { echo "vm-image: module $m not in $package" >&2; exit 1; }
  case $ko in
  *.xz) xz -dc "$ko" >"$initrd/modules/$m.ko" ;;
  *.zst) zstd -qdc "$ko" >"$initrd/modules/$m.ko" ;;
  *) cp "$ko" "$initrd/modules/$m.ko" ;;
  esac
done
printf '%s\n' "${modules[@]}" >"$initrd/modules/order"
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

rm -rf "$out"
mkdir -p "$out"
mv "$work/kernel/boot/vmlinuz-$version" "$out/vmlinuz"
mv "$work/initramfs.gz" "$out/initramfs.gz"
echo "$init_sum" >"$out/stamp"
echo "$out"
