#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per frame of the library's send and receive paths, counted by
# callgrind: each case runs twice (COUNT messages and none), and the
# difference is divided by the frames on the bus. The callgrind files stay in
# OUT (default /tmp/oxel-profile) for callgrind_annotate.
#   benchmarks/profile.sh [BUILD_DIR] [OUT]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
out=${2:-/tmp/oxel-profile}
if [ ! -f "${build}/build.ninja" ]; then
  cmake --preset release >/dev/null
fi
cmake --build "${build}" --target oxel_profile >/dev/null
mkdir -p "${out}"
bin="${build}/benchmarks/oxel_profile"

instructions() { # callgrind file -> total instructions of all threads
  awk '/^summary:/ { print $2 }' "$1"
}

printf '%-14s %-4s %10s %14s\n' case log frames Ir/frame
for log in nolog log; do
  for item in onreceive:20000 recv-can:40 recv-fd:20 send-can:40 send-fd:20 send-can-bs8:40 \
    send-fd-bs8:20 roundtrip:2000; do
    name=${item%%:*}
    count=${item##*:}
    valgrind --tool=callgrind --callgrind-out-file="${out}/${name}-${log}-0.out" \
      "${bin}" "${name}" 0 ${log/nolog/} >/dev/null 2>&1
    frames=$(valgrind --tool=callgrind --callgrind-out-file="${out}/${name}-${log}.out" \
      "${bin}" "${name}" "${count}" ${log/nolog/} 2>/dev/null | awk '/^frames/ { print $2 }')
    base=$(instructions "${out}/${name}-${log}-0.out")
    full=$(instructions "${out}/${name}-${log}.out")
    printf '%-14s %-4s %10s %14.0f\n' "${name}" "${log/nolog/off}" "${frames}" \
      "$(echo "(${full} - ${base}) / ${frames}" | bc -l)"
  done
done
