#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A 1 MiB download through oxeltool on the paced simulated bus, per bus
# (classic CAN 500 kbit/s and 1 Mbit/s, CAN FD 500 kbit/s with a 2, 5 and
# 8 Mbit/s data phase), per TransferData length, with --event-wait and with
# the 1 ms poll. Each run writes a trace; paced_trace_ratio takes from it the
# time on the wire (start of the first frame to the end of the last) over the
# ISO-TP limit (the frame times of every frame back to back); transfer_s is
# the time the tool reports for the transfer ("downloaded ... in X s"),
# ratio_tool that over the same limit, length the TransferData length the
# tool used.
#   benchmarks/tool_download.sh [BUILD_DIR] [RUNS] [BLOCKS]
# BLOCKS, "4095 aligned 65535 aligned:65535" by default: a number N is sent as
# --block-length N to an ECU announcing N; "aligned" is the tool's own choice
# with the ECU announcing 4095, "aligned:N" with the ECU announcing N. Lengths
# above 4095 run on CAN FD only (classic CAN carries 4095 bytes a message).
# WAITS="event poll" and BUSES="500000:0 1000000:0 500000:2000000
# 500000:5000000 500000:8000000" (NOMINAL:DATA, DATA 0 for classic CAN) by
# default; ADDRESSING="normal" by default, "extended" the tester id 6F1 to the
# ECU 12 answering on 612 with the address byte in every frame (counted in the
# limit, as it is on the wire), "mixed" 7E0/7E8 with the address extension
# 3A; OXELTOOL=PATH runs that binary instead (e.g. a copy from an earlier
# tree).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-1}
blocks=${3:-4095 aligned 65535 aligned:65535}
waits=${WAITS:-event poll}
buses=${BUSES:-500000:0 1000000:0 500000:2000000 500000:5000000 500000:8000000}
addressings=${ADDRESSING:-normal}
if [ ! -f "${build}/build.ninja" ]; then
  cmake --preset release >/dev/null
fi
cmake --build "${build}" --target oxeltool paced_trace_ratio >/dev/null
tool=${OXELTOOL:-${build}/tools/oxeltool}
ratio="${build}/benchmarks/paced_trace_ratio"
out=$(mktemp -d /tmp/oxel-tool-download-XXXXXX)
trap 'rm -rf "${out}"' EXIT

# The options of one BLOCKS word on one line, or an empty line for a length
# classic CAN cannot carry.
block_options() { # <word> <fd 0|1>
  local word=$1 fd=$2 announced
  case "${word}" in
  aligned) announced=4095 ;;
  aligned:*) announced=${word#aligned:} ;;
  *) announced=${word} ;;
  esac
  if [ "${fd}" = 0 ] && [ "${announced}" -gt 4095 ]; then
    echo
  elif [ "${word#aligned}" != "${word}" ]; then
    echo "--ecu-max-block ${announced}"
  else
    echo "--ecu-max-block ${announced} --block-length ${word}"
  fi
}

# The options of one ADDRESSING word.
addressing_options() { # <word>
  case "$1" in
  normal) echo ;;
  extended) echo "--addressing extended --tx-id 6F1 --rx-id 612" ;;
  mixed) echo "--addressing mixed --ae 3A" ;;
  *) echo "unknown addressing $1" >&2; exit 1 ;;
  esac
}

printf '%-10s %-8s %-6s %-14s %7s %8s %10s %10s %8s %10s %10s\n' bus address wait block length \
  frames limit_s wire_s ratio transfer_s ratio_tool
for addressing in ${addressings}; do
  read -r -a addressed < <(addressing_options "${addressing}")
  for bus in ${buses}; do
    nominal=${bus%%:*}
    data=${bus##*:}
    args=(--bitrate "${nominal}")
    name="CAN_${nominal}"
    fd=0
    if [ "${data}" != 0 ]; then
      args=(--fd --bitrate "${nominal}" --dbitrate "${data}")
      name="FD_${data}"
      fd=1
    fi
    for block in ${blocks}; do
      read -r -a chosen < <(block_options "${block}" "${fd}")
      if [ "${#chosen[@]}" = 0 ]; then
        continue
      fi
      for wait in ${waits}; do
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
          "${tool}" "${args[@]}" "${addressed[@]}" "${extra[@]}" "${chosen[@]}" \
            --trace "${out}/t.log" download --size 1048576 >"${out}/stdout" 2>&1 ||
            { cat "${out}/stdout"; exit 1; }
          read -r _ frames _ limit _ wire _ r < <("${ratio}" "${out}/t.log" "${nominal}" "${data}")
          transfer=$(sed -n 's/^downloaded .* in \([0-9.]*\) s:.*/\1/p' "${out}/stdout")
          length=$(sed -n 's/^downloaded .*(\([0-9]*\)-byte messages.*/\1/p' "${out}/stdout")
          printf '%-10s %-8s %-6s %-14s %7s %8s %10s %10s %8s %10s %10.4f\n' "${name}" \
            "${addressing}" "${wait}" "${block}" "${length:-?}" "${frames}" "${limit}" "${wire}" \
            "${r}" "${transfer}" "$(echo "${transfer} / ${limit}" | bc -l)"
        done
      done
    done
  done
done
