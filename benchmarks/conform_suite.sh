#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The run time of oxeltool's conformance bench against the simulated ECU:
# every case with ISO 14229-2's timers (S3 5000 ms, the ECU's lockout after
# wrong keys 10000 ms), every case with both shortened as the tests run it,
# the 17 cases that wait out no timer, and each timer case alone. Each line:
# the run, its cases' verdicts and its time (the bench's own count).
#
#   benchmarks/conform_suite.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
tool=$build/tools/oxeltool
[ -x "$tool" ] || { echo "no $tool: build the release preset first" >&2; exit 1; }

# The cases and the timer cases, as --help names them.
help=$("$tool" --help | tr '\n' ' ' | tr -s ' ')
all=$(sed 's/.* Cases: //; s/\. Timer cases.*//; s/ //g' <<<"$help")
timers=$(sed 's/.*--only leaves them out): //; s/\. --only takes.*//; s/ //g' <<<"$help")
others=$(tr ',' '\n' <<<"$all" | grep -vxF -f <(tr ',' '\n' <<<"$timers") | paste -sd,)

run() { # label args...
  local label=$1
  shift
  local last
  last=$("$tool" conform "$@" | tail -n 1)
  printf '%-34s %s\n' "$label" "${last#conform: }"
}

run "every case, ISO timers"
run "every case, short S3 and lockout" --s3 2000 --ecu-s3 2000 --security-delay 1000 \
  --ecu-security-delay 1000
run "the cases without a timer" --only "$others"
for t in ${timers//,/ }; do
  run "$t" --only "$t"
done
