#!/usr/bin/env bash
# Builds the release preset (g++, Release) and runs the benchmark suite.
# Extra arguments go to the benchmark binary, e.g.
#   benchmarks/run.sh --benchmark_filter=RoundTrip
#   benchmarks/run.sh --benchmark_format=json --benchmark_out=results.json
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release --target oxel_bench
exec build/release/benchmarks/oxel_bench "$@"
