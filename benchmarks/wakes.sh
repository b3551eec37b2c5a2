#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Futex calls per exchange of the library, counted by strace: each case of
# oxel_profile runs twice (COUNT exchanges and none) under
# `strace -f -e trace=futex`, and the difference is divided by COUNT. A
# FUTEX_WAIT is a thread going to sleep; a FUTEX_WAKE that returns 1 woke a
# sleeping thread, one that returns 0 found nobody waiting (a wasted system
# call). strace slows every thread down, so a thread that would still have
# been running may be found asleep: read the counts as an upper bound of
# the hand-offs. The voluntary context switches per exchange that the
# benchmarks report (vcsw_per_exchange) are the undisturbed figure.
#   benchmarks/wakes.sh [BUILD_DIR] [COUNT]
# OXEL_PROFILE=PATH runs that oxel_profile binary instead (e.g. a copy kept
# from an earlier tree, for a before/after comparison).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
count=${2:-2000}
bin=${OXEL_PROFILE:-${build}/benchmarks/oxel_profile}
if [ -z "${OXEL_PROFILE:-}" ]; then
  if [ ! -f "${build}/build.ninja" ]; then
    cmake --preset release >/dev/null
  fi
  cmake --build "${build}" --target oxel_profile >/dev/null
fi
out=$(mktemp -d /tmp/oxel-wakes-XXXXXX)
trap 'rm -rf "${out}"' EXIT

# strace output files (one per thread, so no call is split) -> "waits woken
# wasted". A wait that returns EAGAIN did not sleep (the word had changed).
tally() {
  cat "$1".* | awk '
    /FUTEX_WAIT/ && !/EAGAIN/ { waits++ }
    /FUTEX_WAKE/ { if ($0 ~ /= 0$/) wasted++; else woken++ }
    END { printf "%d %d %d\n", waits, woken, wasted }'
}

# Voluntary context switches of the whole process, without strace: every
# sleep of a thread that ended in a wake-up.
switches() { # case count -> switches
  /usr/bin/time -f '%w' "${bin}" "$1" "$2" 2>&1 >/dev/null | tail -1
}

printf '%-12s %12s %12s %12s %12s\n' case waits wakes wasted switches
for name in roundtrip send-can recv-can; do
  strace -ff -qq -e trace=futex -o "${out}/${name}-0" "${bin}" "${name}" 0 >/dev/null
  strace -ff -qq -e trace=futex -o "${out}/${name}" "${bin}" "${name}" "${count}" >/dev/null
  read -r w0 k0 x0 < <(tally "${out}/${name}-0")
  read -r w1 k1 x1 < <(tally "${out}/${name}")
  s0=$(switches "${name}" 0)
  s1=$(switches "${name}" "${count}")
  printf '%-12s %12.2f %12.2f %12.2f %12.2f\n' "${name}" \
    "$(echo "(${w1} - ${w0}) / ${count}" | bc -l)" \
    "$(echo "(${k1} - ${k0}) / ${count}" | bc -l)" \
    "$(echo "(${x1} - ${x0}) / ${count}" | bc -l)" \
    "$(echo "(${s1} - ${s0}) / ${count}" | bc -l)"
done
