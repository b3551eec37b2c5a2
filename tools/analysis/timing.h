// SPDX-License-Identifier: MIT
// What the host's own time stamps tell about one exchange: the frames this
// process handed to the bus and got from it, with the time it saw each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oxeltool {

struct TimedFrame {
  double ms;   // host time stamp, any fixed origin
  bool tx;     // true: sent by this side
  uint32_t id; // CAN identifier
  std::vector<uint8_t> data;
};

struct GapStats {
  unsigned gaps = 0; // number of gaps measured
  double minMs = 0, avgMs = 0, maxMs = 0;
  std::optional<uint8_t> stMin; // the STmin byte asked for in the flow control frame
};

struct TimingReport {
  bool requestSeen = false;
  size_t requestBytes = 0;
  size_t responseBytes = 0;
  // Request's last frame (single or last consecutive) to the first frame of
  // the answer (a response-pending answer counts).
  std::optional<double> firstAnswerMs;
  std::optional<double> ourFfToTheirFcMs;   // our first frame -> their flow control
  std::optional<double> theirFfToOurFcMs;   // their first frame -> our flow control
  unsigned theirWaitFrames = 0;             // FC WAIT frames of the peer
  GapStats ourCfs;                          // our consecutive frames vs the peer's STmin
  GapStats theirCfs;                        // theirs vs the STmin we asked for
  unsigned pending = 0;                     // response-pending answers (7F sid 78)
  std::optional<double> pendingAddedMs;     // first pending answer -> start of the answer
  std::optional<double> responseTransferMs; // first to last frame of the final answer
  std::optional<double> exchangeMs;         // first frame of the request to last of the answer
};

// Analyses the frames of one exchange on txId (ours) and rxId (the ECU's),
// whose PCI follows addressBytes bytes of address (1 in extended and mixed
// addressing). Frames on other identifiers and tester-present traffic (3E
// 00 / 3E 80 and 7E 00 when the request is not itself a tester present) are
// ignored.
TimingReport AnalyzeTiming(const std::vector<TimedFrame>& frames, uint32_t txId, uint32_t rxId,
                           size_t addressBytes = 0);

// The report as indented lines for the terminal; gaps and STmin in
// microseconds, STmin read as ISO 15765-2 says when strict (0xF1-0xF9
// 100-900 us, reserved values 127 ms), as plain milliseconds otherwise (the
// library without OXEL_OPTION_ISO_STRICT).
std::string FormatTiming(const TimingReport& report, bool strict = true);

// The frames of the exchange in order, runs of one kind joined, e.g.
// "-> FF, <- FC, -> 2 CF, <- SF" (keep-alive frames left out as above).
std::string FrameSummary(const std::vector<TimedFrame>& frames, uint32_t txId, uint32_t rxId,
                         size_t addressBytes = 0);

// The pause an STmin byte stands for, in microseconds: read as ISO
// 15765-2 says (isotp::StMinDuration) when strict, else as milliseconds.
double StMinUs(uint8_t value, bool strict);

} // namespace oxeltool
