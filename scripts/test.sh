#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds liboxel from scratch and runs the whole suite three times: in the
# release build (g++), under AddressSanitizer + UndefinedBehaviorSanitizer
# (clang, which also runs each fuzz target for about a minute) and under
# ThreadSanitizer (clang), then the SocketCAN suites against the kernel's CAN
# stack and ISO-TP socket, in a VM of Debian's kernel unless this machine's
# kernel has them (scripts/test-socketcan.sh), then the Python package, the
# examples and the Debian packages against the release build
# (scripts/test-python.sh).
#
# Every suite writes JUnit XML files into $OXEL_RESULTS_DIR (default
# build/results; its .xml and .log files are removed first): ctest-<preset>.xml,
# socketcan-*.xml, pytest.xml, python-checks.xml, and checks.xml for this script's own steps (the
# dependencies, the three builds, ctest's runs). The whole output of each
# build and ctest run is kept there too, as <step>.log. A failure does not
# stop the run, so that the verdict counts every suite (a build that fails
# skips its tests); the run ends with scripts/summary.py: each skip with its
# reason, each failure with the end of its output, and the last line
#   N passed, N failed, N skipped
# The status is non-zero when anything failed.
#   JOBS=N scripts/test.sh   N parallel build and test jobs (default: every processor)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/checks.sh
source scripts/checks.sh

jobs="${JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "test.sh: JOBS must be a positive number, not '$jobs'" >&2
  exit 64
fi
presets=(release asan tsan)

results=${OXEL_RESULTS_DIR:-build/results}
mkdir -p "$results"
OXEL_RESULTS_DIR=$(cd "$results" && pwd)
# Only what a run writes: the folder may be one the caller keeps other files in.
find "$OXEL_RESULTS_DIR" -type f \( -name '*.xml' -o -name '*.log' \) -delete
export OXEL_RESULTS_DIR
results=$OXEL_RESULTS_DIR

build_preset() { # <preset>: the log in the results, its end shown on failure
  local log="$results/build-$1.log"
  rm -rf "build/$1"
  if ! { cmake --preset "$1" && cmake --build --preset "$1" -j "$jobs"; } >"$log" 2>&1; then
    tail -n 40 "$log"
    return 1
  fi
  echo "$(grep -c '^\[' "$log") build steps (log: $log)"
}

# The tests' outcomes are counted from the JUnit file; this step fails only
# when ctest wrote no results to count.
# The live SocketCAN case needs vcan and AF_CAN: scripts/test-socketcan.sh
# runs it against a real kernel's CAN stack (in its VM where this kernel has
# none), so the runs here leave it out rather than list it as skipped.
run_ctest() { # <preset>
  local xml="$results/ctest-$1.xml" log="$results/ctest-$1.log" rc=0
  ctest --preset "$1" -j "$jobs" -E '^ToolSocketCan\.' --output-junit "$xml" >"$log" 2>&1 || rc=$?
  grep -E '^[0-9]+% tests passed|^Total Test time' "$log" || true
  [ -s "$xml" ] && [ "$(scripts/summary.py --count "$xml")" -gt 0 ] || {
    tail -n 40 "$log"
    echo "ctest wrote no results (status $rc)"
    return 1
  }
  echo "ctest status $rc (log: $log)"
}

checks_begin checks
check "dependencies installed (scripts/install-deps.sh test)" scripts/install-deps.sh test

declare -A built
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  check "build ${preset}" build_preset "$preset"
  built[$preset]=$checks_last
done

for preset in "${presets[@]}"; do
  echo "=== ${preset}: test"
  if [ "${built[$preset]}" = passed ]; then
    check "ctest ${preset} ran" run_ctest "$preset"
  else
    skip "ctest ${preset} ran" "the ${preset} build failed"
  fi
done

echo "=== socketcan"
socketcan_suites() {
  scripts/test-socketcan.sh build/release || true
  compgen -G "$results/socketcan-*.xml" >/dev/null || {
    echo "scripts/test-socketcan.sh wrote no socketcan-*.xml"
    return 1
  }
}
if [ "${built[release]}" = passed ]; then
  check "scripts/test-socketcan.sh ran" socketcan_suites
else
  skip "scripts/test-socketcan.sh ran" "the release build failed"
fi

echo "=== python and packages"
python_and_packages() {
  scripts/test-python.sh build/release || true
  for f in pytest python-checks; do
    [ -s "$results/$f.xml" ] || { echo "scripts/test-python.sh wrote no $f.xml"; return 1; }
  done
}
if [ "${built[release]}" = passed ]; then
  check "scripts/test-python.sh ran" python_and_packages
else
  skip "scripts/test-python.sh ran" "the release build failed"
fi

checks_end || true
echo "=== verdict"
exec scripts/summary.py "$results"
