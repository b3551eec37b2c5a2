#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release preset and runs a short diagnostic session against the
# simulated ECU built into oxeltool: no CAN hardware needed.
#   JOBS=N scripts/demo.sh [oxeltool options]   build with N parallel jobs
#                                                (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "demo.sh: JOBS must be a positive number, not '$jobs'" >&2
  exit 64
fi

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target oxeltool >/dev/null
exec build/release/tools/oxeltool demo "$@"
