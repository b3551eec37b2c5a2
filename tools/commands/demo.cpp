// SPDX-License-Identifier: MIT
// The demo command: a short diagnostic session against the simulated ECU
// in this process, each step explained.
#include <cstdint>
#include <vector>

#include "analysis/timing.h"
#include "base/names.h"
#include "base/output.h"
#include "buses/bus.h"
#include "commands/commands.h"
#include "session/busrun.h"
#include "session/report.h"

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

// The VIN's answer, 62 F1 90 and 17 characters, fits the ECU's single frame
// from a frame length of 22 bytes on (an escape single frame carries the
// length minus 2); the step says which the bus will show.
const char* VinStepTitle(const Options& o) {
  constexpr unsigned kVinAnswerBytes = 3 + 17;
  return o.EcuFrameLen() - 2u >= kVinAnswerBytes
             ? "Read the VIN (identifier F190): a single CAN FD frame answers"
             : "Read the VIN (identifier F190): a multi-frame answer";
}

int RunDemoSession(Tester& t, const Options& o) {
  SimulatedPeer& ecu = *t.GetBus().Peer(); // checked: the demo runs on --bus sim
  constexpr uint16_t kKeepAliveMs = 20;
  Out("oxeltool demo: a diagnostic session with the simulated ECU in this process\n"
      "(%s, requests on 0x%X, answers on 0x%X, P2 %u ms)\n",
      o.fd ? "CAN FD" : "classic CAN", o.txId, o.rxId, o.p2);

  int status = kExitPositive;
  unsigned steps = 0, asExpected = 0;
  // A step as expected is counted; the first one that is not sets the status.
  auto tally = [&](const Outcome& r, bool expectPositive) {
    if (r.status == OXEL_STATUS_OK && r.positive == expectPositive)
      ++asExpected;
    else if (status == kExitPositive)
      status = ExitFor(r) == kExitPositive ? kExitOtherError : ExitFor(r);
  };
  auto step = [&](const char* title, const Bytes& req, bool expectPositive,
                  size_t limit) -> Outcome {
    Out("\n%u. %s\n", ++steps, title);
    std::vector<TimedFrame> frames;
    const Outcome r = Exchange(t, req, limit, &frames);
    Out("   frames: %s\n", FrameSummary(frames, o.txId, o.rxId, o.AddressBytes()).c_str());
    tally(r, expectPositive);
    return r;
  };

  step("Enter the extended diagnostic session", {0x10, 0x03}, true, 0);

  Outcome r = step(VinStepTitle(o), {0x22, 0xF1, 0x90}, true, 0);
  if (r.positive && r.response.size() > 3)
    Out("   VIN: %s\n", Printable(r.response.data() + 3, r.response.size() - 3).c_str());

  step("Tester present by hand, then kept alive by the library", {0x3E, 0x00}, true, 0);
  t.SetTesterPresent(true, kKeepAliveMs);
  Out("   keep-alive: 3E %s on 0x%X every %u ms from now on\n", o.tpSups ? "80" : "00",
      o.TesterPresentId(), kKeepAliveMs);

  step("A negative answer: an identifier the ECU does not know", {0x22, 0x12, 0x34}, false, 0);

  r = step("A long read: 100 bytes of identifier 0100, with our flow control", {0x22, 0x01, 0x00},
           true, 0);

  // The ECU is made to ask for more time twice before it answers; the
  // library waits through the response-pending answers with P2*.
  ecu.SetPendingAnswers(2, 20);
  std::vector<TimedFrame> frames;
  Out("\n%u. Start routine FF00: the ECU answers 'response pending' twice first\n", ++steps);
  r = Exchange(t, {0x31, 0x01, 0xFF, 0x00}, 0, &frames);
  const TimingReport timing = AnalyzeTiming(frames, o.txId, o.rxId, o.AddressBytes());
  Out("   frames: %s\n", FrameSummary(frames, o.txId, o.rxId, o.AddressBytes()).c_str());
  Out("   %u response-pending answers (7F 31 78, %s) kept the request open for %.1f ms\n",
      timing.pending, NrcName(0x78).c_str(), timing.pendingAddedMs.value_or(0));
  tally(r, true);
  ecu.RestoreFaults();

  step("Reset the ECU", {0x11, 0x01}, true, 0);
  t.SetTesterPresent(false, 0);
  unsigned keepAlives = 0;
  for (const auto& m : ecu.Requests())
    if (m.size() == 2 && m[0] == 0x3E && m[1] == (o.tpSups ? 0x80 : 0x00))
      ++keepAlives;
  if (!o.tpSups && keepAlives > 0)
    --keepAlives; // the one sent by hand
  Out("\nkeep-alive stopped; it sent %u tester present request%s in the background\n", keepAlives,
      keepAlives == 1 ? "" : "s");
  Out("demo: %u of %u steps as expected\n", asExpected, steps);
  return status;
}

} // namespace

std::string CheckDemo(const Options& o) {
  if (!o.args.empty())
    return "demo: takes no arguments";
  if (o.bus != "sim")
    return "demo: runs against the simulated ECU only (--bus sim)";
  return "";
}

// The demo starts and stops a keep-alive of its own, and reads the frames
// of its steps.
int RunDemo(const Options& o, SignalWatcher& signals) {
  return RunOnTester(o, signals, {false, true}, [&](Tester& t) { return RunDemoSession(t, o); });
}

} // namespace oxeltool
