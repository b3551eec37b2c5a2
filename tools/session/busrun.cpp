// SPDX-License-Identifier: MIT
#include "session/busrun.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "session/report.h"

namespace oxeltool {

namespace {

// The bus, the trace and the --out file; false with the exit status.
bool OpenOutputs(const Options& o, SignalWatcher& signals, Bus& bus, int& status) {
  SignalWatcher::ExitOnSignal interruptible(signals); // a replay may read a FIFO
  std::string error;
  if (!bus.Open(error)) {
    status = Fail(bus.OpenFailureStatus(), error);
    return false;
  }
  // A FIFO waits for its reader.
  if (!o.trace.empty() && !bus.Log().OpenTrace(o.trace, bus.Name())) {
    status = Fail(kExitCantCreate,
                  "cannot create trace file '" + o.trace + "': " + std::strerror(errno));
    return false;
  }
  if (!o.out.empty() && !OpenAnswerFile(o.out)) {
    status =
        Fail(kExitCantCreate, "cannot create answer file '" + o.out + "': " + std::strerror(errno));
    return false;
  }
  return true;
}

// A failure of the bus, then output that did not reach its file, makes the
// run fail.
int CloseOutputs(Bus& bus, int status) {
  if (const std::string f = bus.Failure(); !f.empty())
    return Fail(kExitBackend, f);
  for (const std::string& e : {bus.Log().CloseTrace(), CloseAnswerFile()})
    if (!e.empty())
      return Fail(kExitIoError, e);
  return status;
}

} // namespace

int RunOnBus(const Options& o, SignalWatcher& signals, bool keepFrames,
             const std::function<int(Bus&)>& work) {
  std::unique_ptr<Bus> bus = MakeBus(o);
  int status = kExitPositive;
  if (!OpenOutputs(o, signals, *bus, status))
    return status;
  // Frames are kept for analysis only where something reads them.
  bus->Log().KeepFrames(o.timing || keepFrames);
  bus->Log().SetStrictStMin(!o.plainIso);
  if (o.addressing != Addressing::Normal)
    bus->Log().SetAddressing(o.AddressBytes(), AnswerAddresses(o));
  return CloseOutputs(*bus, work(*bus));
}

int RunOnTester(const Options& o, SignalWatcher& signals, TesterUse use,
                const std::function<int(Tester&)>& work) {
  return RunOnBus(o, signals, use.keepFrames, [&](Bus& bus) {
    std::string error;
    Tester tester(o, bus, signals);
    if (!tester.Start(error))
      return Fail(kExitOtherError, error);
    const bool keepAlive = use.keepAlive && o.testerPresent.has_value();
    if (keepAlive)
      tester.SetTesterPresent(true, *o.testerPresent);
    const int status = work(tester);
    if (keepAlive)
      tester.SetTesterPresent(false, 0);
    return status;
  });
}

} // namespace oxeltool
