#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A 1 MiB download through oxeltool on the paced simulated bus, per bus
# (classic CAN 500 kbit/s, CAN FD 500 kbit/s with a 2, 5 and 8 Mbit/s data
# phase), with --event-wait and with the 1 ms poll. Each run writes a
# trace; paced_trace_ratio takes from it the time on the wire (start of the
# first frame to the end of the last) over the ISO-TP limit (the frame times
# of every frame back to back); transfer_s is the time the tool reports for
# the transfer ("downloaded ... in X s"), and ratio_tool that over the same
# limit.
#   benchmarks/tool_download.sh [BUILD_DIR] [RUNS]
# OXELTOOL=PATH runs that binary instead (e.g. a copy from an earlier tree).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-1}
if [ ! -f "${build}/build.ninja" ]; then
  cmake --preset release >/dev/null
fi
cmake --build "${build}" --target oxeltool paced_trace_ratio >/dev/null
tool=${OXELTOOL:-${build}/tools/oxeltool}
ratio="${build}/benchmarks/paced_trace_ratio"
out=$(mktemp -d /tmp/oxel-tool-download-XXXXXX)
trap 'rm -rf "${out}"' EXIT

printf '%-10s %-6s %8s %10s %10s %8s %10s %10s\n' bus wait frames limit_s wire_s ratio \
  transfer_s ratio_tool
for bus in 500000:0 500000:2000000 500000:5000000 500000:8000000; do
  nominal=${bus%%:*}
  data=${bus##*:}
  args=(--bitrate "${nominal}")
  name="CAN ${nominal}"
  if [ "${data}" != 0 ]; then
    args=(--fd --bitrate "${nominal}" --dbitrate "${data}")
    name="FD ${data}"
  fi
  for wait in event poll; do
    # --event-wait is taken by every version; the poll is the default of
    # older ones and --poll in newer ones.
    extra=(--event-wait)
    if [ "${wait}" = poll ]; then
      extra=()
      if "${tool}" --help 2>&1 | grep -q -- '--poll'; then
        extra=(--poll)
      fi
    fi
    for ((i = 0; i < runs; ++i)); do
      "${tool}" "${args[@]}" "${extra[@]}" --trace "${out}/t.log" download --size 1048576 \
        >"${out}/stdout" 2>&1 || { cat "${out}/stdout"; exit 1; }
      read -r _ frames _ limit _ wire _ r < <("${ratio}" "${out}/t.log" "${nominal}" "${data}")
      transfer=$(sed -n 's/^downloaded .* in \([0-9.]*\) s:.*/\1/p' "${out}/stdout")
      printf '%-10s %-6s %8s %10s %10s %8s %10s %10.4f\n' "${name// /_}" "${wait}" "${frames}" \
        "${limit}" "${wire}" "${r}" "${transfer}" "$(echo "${transfer} / ${limit}" | bc -l)"
    done
  done
done
