#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# oxeltool's trace commands on a large log: frames per second and the largest
# resident memory of decode, check and report, for a 300,000-frame log and
# for one ten times longer (the memory must not grow with the log: the
# commands stream). The logs are a recorded download on classic CAN (seven
# bytes per consecutive frame) with a vehicle bus's cyclic frames on other
# identifiers woven in, one after every ten frames.
#
#   benchmarks/trace_commands.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
tool=$build/tools/oxeltool
[ -x "$tool" ] || { echo "no $tool: build the release preset first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# A download recorded by the tool, then noise woven in: "(t) can0 1A0#..."
# between the frames, at the time of the frame before it.
make_log() { # bytes out
  "$tool" --trace "$dir/download.log" download --size "$1" >/dev/null
  awk 'BEGIN { n = 0 }
       { print; if (++n % 10 == 0) {
           split($0, f, " "); x = (n * 2654435761) % 4294967296
           printf "%s %s 1A0#%08X%08X\n", f[1], f[2], x, (x * 7) % 4294967296 } }' \
    "$dir/download.log" >"$2"
}

measure() { # label log args...
  local label=$1 log=$2
  shift 2
  local frames
  frames=$(wc -l <"$log")
  /usr/bin/time -f "%e %M" -o "$dir/time" "$tool" "$@" >/dev/null 2>"$dir/err" || true
  read -r seconds rss <"$dir/time"
  awk -v l="$label" -v f="$frames" -v s="$seconds" -v r="$rss" \
    'BEGIN { printf "%-8s %9d frames %7.2f s %10.0f frames/s %8d KiB max RSS\n", l, f, s, (s > 0 ? f / s : 0), r }'
  grep -m1 'lines read' "$dir/err" | sed 's/^/         stderr: /' || true
}

make_log 1960000 "$dir/300k.log"
make_log 19600000 "$dir/3m.log"
for log in 300k 3m; do
  echo "-- $log.log"
  measure decode "$dir/$log.log" decode "$dir/$log.log"
  measure check "$dir/$log.log" check "$dir/$log.log"
  measure report "$dir/$log.log" --bitrate 500000 report "$dir/$log.log" -o "$dir/r.html" \
    --json "$dir/r.json"
done
