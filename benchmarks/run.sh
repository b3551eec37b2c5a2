#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release preset (g++, Release) and runs the benchmark suite:
# the in-memory cases (oxel_bench.cpp), a host receive thread pushing frames
# back to back and at bus pace, the cost of starting a multi-frame message
# (host_receive_bench.cpp), instances blocked in a request beside idle ones
# (blocked_bench.cpp), the 1 MiB download over the paced simulated bus per
# TransferData length (paced_download_bench.cpp, argument block: 4095, 4094
# and on CAN FD 65535, 65515; OXEL_BENCH_DOWNLOAD_KIB=N for another size,
# OXEL_BENCH_GAPS=1 for where the bus stood idle and whose turn it was) and
# the floors (floor_bench.cpp). The floors (a condition-variable round trip
# and the single-threaded segment-and-reassemble cost per frame) are also
# measured before the first benchmark and printed in the run's context, and
# every time is reported also as round trips (*_xcv), every cost per frame as
# floor frames (*_xseg) (floors.h). OXEL_BENCH_TRACE_BLOCK=N with
# OXEL_BENCH_GAPS=1 prints the timeline of one TransferData block. About
# six minutes in all. Beside it: benchmarks/wakes.sh (futex calls and
# context switches per exchange), benchmarks/tool_download.sh (oxeltool's
# paced 1 MiB download against the ISO-TP limit).
# Extra arguments go to the benchmark binary, e.g.
#   benchmarks/run.sh --benchmark_filter=RoundTrip
#   benchmarks/run.sh --benchmark_format=json --benchmark_out=results.json
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release -j 4 --target oxel_bench
exec build/release/benchmarks/oxel_bench "$@"
