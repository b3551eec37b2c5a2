// SPDX-License-Identifier: MIT
// Reporters that print every figure of a run also as a multiple of the
// machine's floors measured in the same run (floors.h): a time in
// microseconds (the real time per iteration, every counter named *_us or
// *_us_*) also as condition-variable round trips (*_xcv), a cost per frame
// in nanoseconds (*ns_per_frame*) also as frames of the single-threaded
// segment-and-reassemble floor (*_xseg).
#pragma once

#include <benchmark/benchmark.h>

#include <memory>

namespace oxelbench {

struct FloorReporters {
  std::unique_ptr<benchmark::BenchmarkReporter> display;
  std::unique_ptr<benchmark::BenchmarkReporter> file; // null without --benchmark_out
};

// Measures the floors, puts them into the run's context (the header of the
// console output, "context" of the JSON) and makes the reporters that
// --benchmark_format, --benchmark_out and --benchmark_out_format ask for.
// Call before benchmark::Initialize, which takes those flags out of argv.
FloorReporters MakeFloorReporters(int argc, char** argv);

// The whole run: the floors, then every benchmark the flags select, reported
// with their multiples. Returns the process's exit status.
int RunBenchmarksWithFloors(int argc, char** argv);

} // namespace oxelbench
