#!/usr/bin/env bash
# Builds the release preset and runs a short diagnostic session against the
# simulated ECU built into oxeltool: no CAN hardware needed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target oxeltool >/dev/null
exec build/release/tools/oxeltool demo "$@"
