#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The SocketCAN suites, on a kernel with vcan and the ISO-TP socket: inside
# the test VM (scripts/test-socketcan.sh boots it) or on this machine when
# its kernel has them. Makes the virtual interfaces it needs when they are
# missing (root: modprobe and ip link), then runs
#   1. the SocketCAN cases of the C++ suites (ctest -R 'SocketCan|UnopenableBus'),
#   2. tests/socketcan: the interop matrix against the kernel's ISO-TP,
#      can-utils as peers, the bus's fault cases and the live decode/check,
# each under a time limit, with its JUnit file in $OXEL_RESULTS_DIR.
# Exits non-zero when a suite failed or ran out of time.
# Usage: scripts/socketcan/guest.sh <release build dir>
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
build=$(cd "${1:-build/release}" && pwd)
results=${OXEL_RESULTS_DIR:-build/results}
mkdir -p "$results"
results=$(cd "$results" && pwd)
suite_limit=${OXEL_SOCKETCAN_SUITE_TIMEOUT:-300}

# vcan0 classic (MTU 16), vcan1 CAN FD (MTU 72), vcan2 for the fault cases,
# which take it down and change its queue.
export OXEL_VCAN=${OXEL_VCAN:-vcan0} OXEL_VCANFD=${OXEL_VCANFD:-vcan1} OXEL_VCAN_FAULT=${OXEL_VCAN_FAULT:-vcan2}
make_vcan() { # <name> <mtu>
  ip link show "$1" >/dev/null 2>&1 && return 0
  modprobe -q vcan 2>/dev/null || true
  ip link add dev "$1" type vcan && ip link set "$1" mtu "$2" up
}
for iface in "$OXEL_VCAN:16" "$OXEL_VCANFD:72" "$OXEL_VCAN_FAULT:16"; do
  make_vcan "${iface%:*}" "${iface#*:}" || echo "socketcan: cannot make ${iface%:*}; its tests skip"
done
modprobe -q can-isotp 2>/dev/null || true

failed=0
run_suite() { # <name> <its JUnit file> <command...>: under the time limit
  local name=$1 junit=$2 rc start=$SECONDS why=""
  shift 2
  echo "=== socketcan: $name"
  timeout --kill-after=10 "$suite_limit" "$@"
  rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    why="ran out of its ${suite_limit} s"
  elif [ "$rc" -ne 0 ] && [ ! -s "$junit" ]; then
    why="ended with status $rc and no results"
  fi
  [ "$rc" -eq 0 ] || echo "FAILED: socketcan: $name (${why:-status $rc})"
  echo "socketcan: $name took $((SECONDS - start)) s"
  # A suite that could not say how it went is one failed case.
  [ -z "$why" ] || cat >"$junit" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<testsuites><testsuite name="socketcan" tests="1" failures="1" errors="0" skipped="0">
<testcase classname="socketcan" name="$name"><failure message="$why"/></testcase>
</testsuite></testsuites>
EOF
  [ "$rc" -eq 0 ] || failed=1
}

# ctest writes its Testing/ folder into the build tree: inside the VM that
# is the overlay's, which is thrown away.
run_suite "C++ SocketCAN cases" "$results/socketcan-ctest.xml" \
  ctest --test-dir "$build" -R 'SocketCan|UnopenableBus' \
  --output-on-failure --no-tests=error --output-junit "$results/socketcan-ctest.xml"

run_suite "kernel ISO-TP interop, faults and live path" "$results/socketcan-pytest.xml" \
  env PYTHONDONTWRITEBYTECODE=1 OXEL_BUILD="$build" /usr/bin/python3 -m pytest -q -rs \
  -p no:cacheprovider -W "ignore:SelectableGroups dict interface:DeprecationWarning" \
  tests/socketcan --junitxml="$results/socketcan-pytest.xml" -o junit_suite_name=socketcan

exit "$failed"
