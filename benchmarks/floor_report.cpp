// SPDX-License-Identifier: MIT
#include "floor_report.h"

#include <cstdio>
#include <string>
#include <unistd.h>

#include "floors.h"

namespace oxelbench {

namespace {

using Run = benchmark::BenchmarkReporter::Run;

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test comes first because the unsigned subtraction would wrap for a tail longer than
  // s.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsMicroseconds(const std::string& name) {
  return EndsWith(name, "_us") || name.find("_us_") != std::string::npos;
}

void AddMultiples(Run& run, const Floors& floors) {
  // A coefficient of variation (--benchmark_repetitions) is a percentage,
  // no time.
  if (run.error_occurred || run.iterations == 0 || run.aggregate_unit == benchmark::kPercentage)
    return;
  // GetAdjustedRealTime is per iteration in the run's own unit, and the multiplier is that unit's
  // count per second: 2.5 ms gives 2.5 / 1000 * 1e6 = 2500.
  const double timeUs =
      run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
  // Collected apart from run.counters: a new "x_us_xcv" contains "_us_" itself, so inserting it
  // during the loop would match again without end.
  benchmark::UserCounters added;
  if (floors.condVarRoundTripUs > 0)
    added["time_xcv"] = timeUs / floors.condVarRoundTripUs;
  for (const auto& [name, counter] : run.counters) {
    if (counter.flags != benchmark::Counter::kDefaults)
      continue;
    if (IsMicroseconds(name) && floors.condVarRoundTripUs > 0)
      added[name + "_xcv"] = counter.value / floors.condVarRoundTripUs;
    else if (name.find("ns_per_frame") != std::string::npos && floors.segmentNsPerFrame > 0)
      added[name + "_xseg"] = counter.value / floors.segmentNsPerFrame;
  }
  // insert keeps an existing entry, so a counter the benchmark set under the same name wins.
  run.counters.insert(added.begin(), added.end());
}

template <typename Base> class WithFloorMultiples : public Base {
public:
  template <typename... Args>
  explicit WithFloorMultiples(const Floors& f, Args... args) : Base(args...), floors(f) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // The runs belong to the caller and are const, so the counters go into a copy.
    std::vector<Run> copy = runs;
    for (Run& run : copy)
      AddMultiples(run, floors);
    Base::ReportRuns(copy);
  }

private:
  const Floors floors;
};

// The value of --NAME=VALUE in argv, or `otherwise`.
std::string Flag(int argc, char** argv, const std::string& name, const std::string& otherwise) {
  // The "=" keeps "benchmark_out" from matching --benchmark_out_format. When a flag is repeated,
  // the last one wins.
  const std::string prefix = "--" + name + "=";
  std::string value = otherwise;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind(prefix, 0) == 0)
      value = std::string(argv[i]).substr(prefix.size());
  return value;
}

std::unique_ptr<benchmark::BenchmarkReporter> MakeReporter(const std::string& format,
                                                           const Floors& floors, bool console) {
  if (format == "json")
    return std::make_unique<WithFloorMultiples<benchmark::JSONReporter>>(floors);
  using Console = benchmark::ConsoleReporter;
  // Colour codes only suit a terminal, not a pipe or the output file.
  const bool color = console && isatty(STDOUT_FILENO) != 0;
  return std::make_unique<WithFloorMultiples<Console>>(floors, color ? Console::OO_Color
                                                                     : Console::OO_None);
}

std::string Format(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

} // namespace

FloorReporters MakeFloorReporters(int argc, char** argv) {
  const Floors& floors = MachineFloors();
  benchmark::AddCustomContext("floor_cv_round_trip_us", Format(floors.condVarRoundTripUs));
  benchmark::AddCustomContext("floor_segment_ns_per_frame", Format(floors.segmentNsPerFrame));
  FloorReporters reporters;
  reporters.display = MakeReporter(Flag(argc, argv, "benchmark_format", "console"), floors, true);
  // The library refuses a file reporter when no --benchmark_out names a file, so the pointer stays
  // null then.
  if (!Flag(argc, argv, "benchmark_out", "").empty())
    reporters.file = MakeReporter(Flag(argc, argv, "benchmark_out_format", "json"), floors, false);
  return reporters;
}

int RunBenchmarksWithFloors(int argc, char** argv) {
  // Before Initialize, which takes the reporters' flags out of argv.
  const FloorReporters reporters = MakeFloorReporters(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks(reporters.display.get(), reporters.file.get());
  benchmark::Shutdown();
  return 0;
}

} // namespace oxelbench
