#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds oxeltool (the demo preset: a release build without the tests, in
# build/demo) and runs a short diagnostic session against the simulated ECU
# built into it: no CAN hardware needed. Installs only what that build needs
# (scripts/install-deps.sh demo: the compilers, CMake, Ninja).
#   JOBS=N scripts/demo.sh [oxeltool options]   build with N parallel jobs
#                                                (default: half the processors)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${JOBS:-$((($(nproc) + 1) / 2))}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "demo.sh: JOBS must be a positive number, not '$jobs'" >&2
  exit 64
fi

scripts/install-deps.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$jobs" --target oxeltool >/dev/null
exec build/demo/tools/oxeltool demo "$@"
