#!/usr/bin/env bash
# Builds liboxel from scratch and runs the whole suite three times: in the
# release build (g++), under AddressSanitizer + UndefinedBehaviorSanitizer
# (clang, which also runs each fuzz target for about a minute) and under
# ThreadSanitizer (clang), then the SocketCAN suites (scripts/test-socketcan.sh)
# and the Python package, the examples and the Debian packages against the
# release build. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# JOBS=N limits the build and test jobs (default: every processor).
jobs="${JOBS:-$(nproc)}"
for preset in release asan tsan; do
  echo "=== ${preset}: configure and build"
  rm -rf "build/${preset}"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
done

for preset in release asan tsan; do
  echo "=== ${preset}: test"
  ctest --preset "${preset}" -j "${jobs}"
done

# SocketCAN: the kernel's CAN stack and ISO-TP socket, in a VM of Debian's
# kernel unless this machine's kernel has them.
scripts/test-socketcan.sh build/release

scripts/test-python.sh build/release
