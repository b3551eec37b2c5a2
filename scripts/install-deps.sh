#!/usr/bin/env bash
# Installs what building and testing liboxel needs on a Debian 12 machine:
# the compilers, CMake and Ninja, GoogleTest/GoogleMock, Google Benchmark,
# clang's sanitizer and libFuzzer runtimes, clang-format, clang-tidy (the
# complexity check), pkg-config and gdb (the stress test's watchdog prints
# every thread's stack with it), Debian's python3 with
# python-can, pytest, setuptools, wheel, venv and pip (the Python package and its
# tests), dpkg-dev and lintian (cpack's Debian packages and their check), srecord
# (the tool's tests flash HEX and S-record files written by srec_cat) and chromium
# (a test renders the tool's trace report in the headless browser), and for the
# SocketCAN suites qemu-system-x86, busybox-static and cpio (the VM of Debian's
# kernel and its initramfs), can-utils (candump, isotpsend/isotprecv/isotpdump)
# and iproute2 (ip and tc). Does nothing when all of it is there already.
set -euo pipefail

packages=(g++ gcc clang libclang-rt-14-dev cmake ninja-build libgtest-dev libgmock-dev
  libbenchmark-dev pkg-config gdb clang-format clang-tidy
  python3 python3-can python3-pytest python3-setuptools python3-wheel python3-venv python3-pip
  dpkg-dev srecord chromium lintian qemu-system-x86 busybox-static cpio can-utils iproute2)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "error: missing packages (${missing[*]}) and no root rights to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
