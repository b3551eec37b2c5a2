// SPDX-License-Identifier: MIT
// The frame every command that talks to an ECU runs in: the bus of --bus
// opened, the trace and the --out file created, the command's work, then a
// failure of the bus reported and the output files closed. Every step that
// may block in the kernel (a replay's FIFO, a trace FIFO) can be ended with
// Ctrl-C.
#pragma once

#include <functional>

#include "base/options.h"
#include "buses/bus.h"
#include "session/tester.h"

namespace oxeltool {

// What a command asks of its liboxel instance.
struct TesterUse {
  bool keepAlive = true;   // run the keep-alive of --tester-present around the work
  bool keepFrames = false; // keep the frames for analysis even without --timing
};

// Runs work on the opened bus; returns its exit status, or that of the
// failure that came first (bus not opened, trace or --out file not created,
// bus failed, output not written).
int RunOnBus(const Options& o, SignalWatcher& signals, bool keepFrames,
             const std::function<int(Bus&)>& work);

// The same on one started tester instance.
int RunOnTester(const Options& o, SignalWatcher& signals, TesterUse use,
                const std::function<int(Tester&)>& work);

} // namespace oxeltool
