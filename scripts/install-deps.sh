#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian 12 packages liboxel needs, in two sets:
#   scripts/install-deps.sh demo   what scripts/demo.sh needs: the compilers,
#                                  CMake and Ninja (a release build of oxeltool)
#   scripts/install-deps.sh [test] the demo set and what building and testing
#                                  everything needs (scripts/test.sh)
# The test set: GoogleTest/GoogleMock, Google Benchmark, clang with its
# sanitizer and libFuzzer runtimes, clang-format, clang-tidy (the complexity
# check), pkg-config and gdb (the stress test's watchdog prints every thread's
# stack with it), Debian's python3 with python-can, pytest, setuptools,
# wheel, venv, pip and mypy (the Python package, its tests, its wheel and its
# type check), dpkg-dev and lintian (cpack's Debian packages and their
# check), srecord (the tool's tests flash HEX and S-record files written by
# srec_cat), chromium, chromium-driver and python3-selenium (the browser
# tests drive the tool's trace report in headless Chromium), and for the
# SocketCAN suites qemu-system-x86, busybox-static, cpio, can-utils and
# iproute2 (Debian's kernel booted in a VM, with vcan and the kernel's ISO-TP
# socket). Does nothing when all of the set is there already.
set -euo pipefail

demo_packages=(g++ gcc cmake ninja-build)
test_packages=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev pkg-config gdb
  clang-format clang-tidy
  python3 python3-can python3-pytest python3-setuptools python3-wheel python3-venv python3-pip
  python3-mypy dpkg-dev srecord chromium chromium-driver python3-selenium lintian qemu-system-x86
  busybox-static cpio can-utils iproute2)

case "${1:-test}" in
demo) packages=("${demo_packages[@]}") ;;
test) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
*)
  echo "usage: scripts/install-deps.sh [demo|test]" >&2
  exit 64
  ;;
esac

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
