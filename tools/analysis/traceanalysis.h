// SPDX-License-Identifier: MIT
// A trace read as diagnostic sessions, frame by frame: ISO-TP messages
// reassembled per identifier with the independent codec (isotp::Reassembler),
// paired into exchanges per link (a request and its ECU's answers, or a
// functional request and the answers of each ECU it reaches), broken
// messages with their reason, and the ECU's timing checked against ISO
// 15765-2 (N_Bs, N_Cr, STmin, block size) and ISO 14229-2 (P2, P2*).
//
// The analyser keeps only what is in progress (one message per identifier,
// one open exchange per link), so a trace of any length costs bounded
// memory; what it finds goes to a TraceSink as it is found.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/candump.h"
#include "analysis/links.h"
#include "isotpcodec.h"

namespace oxeltool {

// ISO 15765-2 timeouts of the receiver (N_Cr) and the sender (N_Bs).
constexpr int64_t kNCrUs = 1000000;
constexpr int64_t kNBsUs = 1000000;
// ISO 14229-2 defaults of the server's P2 and P2* (before a session control
// answer says otherwise).
constexpr uint32_t kDefaultP2Ms = 50;
constexpr uint32_t kDefaultP2StarMs = 5000;

// The check a frame's time was held against: the ECU's answer time (P2, or
// P2* after a response-pending answer), its flow control (N_Bs), the pause
// before its consecutive frame (STmin at least, or N_Cr at most for the
// first of a block). The tester's own frames are not judged.
struct FrameCheck {
  const char* rule = nullptr; // "P2", "P2*", "N_Bs", "STmin", "N_Cr"; null: none
  double limitMs = 0;
};

// One frame of a message as the trace holds it, its flow control frames
// included (listed only when AnalysisSettings::listFrames asks).
struct TraceFrame {
  int64_t us = 0;
  unsigned line = 0;
  uint32_t id = 0;
  bool extended = false;
  isotp::FrameKind kind = isotp::FrameKind::Invalid;
  uint8_t len = 0;
  std::array<uint8_t, 64> data{};
  FrameCheck check;
};

struct TraceMessage {
  int64_t startUs = 0, endUs = 0; // first and last frame
  unsigned startLine = 0, endLine = 0;
  uint32_t id = 0;
  bool extended = false;
  int address = kNoAddress; // extended and mixed addressing: byte 0 of its frames
  char direction = 0;       // the trace's mark of the first frame
  bool tester = false;      // sent by the tester (on a request or functional identifier)
  std::string link;         // the link it was sent on ("7E0/7E8"), or the functional id
  uint32_t linkRequest = 0, linkResponse = 0; // the link's identifiers (0: functional)
  std::vector<uint8_t> bytes;
  size_t frames = 0;
  size_t frameBytes = 0; // data bytes of its longest frame, the address byte included
  bool fd = false;       // sent in CAN FD frames
  size_t wireFrames = 0; // every frame of it on the bus, the flow control frames included
  // Its frames in order, the first kMaxListedFrames of them, with listFrames.
  std::vector<TraceFrame> frameList;
};

// Frames listed of one message at most: a TransferData block of 4095 bytes
// on classic CAN is 586 frames, and far longer messages keep their start.
constexpr size_t kMaxListedFrames = 4096;

// Time to answer, as decode, report and check all count it: from the
// request's last frame to the answer's first frame (P2 of ISO 14229-2), so a
// long request's sending and a long answer's transfer are not in it.
int64_t TimeToAnswerUs(const TraceMessage& request, const TraceMessage& answer);
// The same in words, for the outputs that show the times.
constexpr const char* kTimeToAnswer =
    "time to answer: from the request's last frame to the answer's first frame";

struct TraceExchange {
  uint64_t number = 0; // 1, 2, ... in the order of the requests
  // Several ECUs may answer: a request on a functional identifier, or on a
  // tester identifier that several ECUs share (sharedId); each answer names
  // its ECU's link.
  bool functional = false;
  bool sharedId = false;
  std::string link; // "7E0/7E8", or "7DF" for a functional request
  TraceMessage request;
  std::vector<TraceMessage> answers; // in order, response-pending answers included
  bool suppressed = false;           // the request asked for no positive answer
  bool Answered() const;             // a final (not pending) answer came
};

struct TraceBroken {
  unsigned line = 0; // where it showed
  int64_t us = 0;
  uint32_t id = 0;
  bool extended = false;
  int address = kNoAddress; // extended and mixed addressing: byte 0 of its frames
  std::string reason;
  size_t got = 0, expected = 0; // bytes of the message that came, and announced
  unsigned startLine = 0;
  std::string link; // the link of its identifier, or the functional id
};

// The P2 and P2* an ECU's answers are held against from an answer on: its
// positive session control answer (50 <session> <P2 ms> <P2* in 10 ms>)
// sets them, unless the settings give them.
struct TraceSessionTiming {
  std::string link;
  int64_t us = 0;
  unsigned line = 0;
  uint64_t exchange = 0; // the session control exchange (0: none open)
  uint32_t p2Ms = 0, p2StarMs = 0;
};

struct TraceViolation {
  unsigned line = 0;
  int64_t us = 0;
  uint64_t exchange = 0; // 0: none open
  std::string link;
  std::string request; // hex of the first request bytes
  std::string rule;    // "STmin", "BS", "N_Bs", "N_Cr", "P2", "P2*", "SF in segmented"
  double limit = 0, measured = 0;
  std::string unit; // of limit and measured: "ms", "frames", or "" (no numbers)
  std::string what;
};

class TraceSink {
public:
  virtual ~TraceSink() = default;
  // Every frame of the trace, before the analyser looks at it.
  virtual void OnFrame(const CanFrame&) {}
  // A complete message; exchange is the one it belongs to (null: an answer
  // without a request, or a message of no UDS shape).
  virtual void OnMessage(const TraceMessage& message, const TraceExchange* exchange) = 0;
  virtual void OnBroken(const TraceBroken& broken) = 0;
  virtual void OnViolation(const TraceViolation& violation) = 0;
  // An exchange that will not change any more.
  virtual void OnExchange(const TraceExchange& exchange) = 0;
  // A frame on an identifier that is no diagnostic traffic.
  virtual void OnOther(const CanFrame& frame) = 0;
  virtual void OnErrorFrame(const CanFrame& frame) = 0;
  // Every positive session control answer, with the times it leaves in force.
  virtual void OnSessionTiming(const TraceSessionTiming&) {}
};

struct AnalysisSettings {
  LinkSettings links;
  std::optional<uint32_t> p2Ms, p2StarMs; // given: instead of the session control answer's
  // The STmin of the trace's flow control frames read as ISO 15765-2 says
  // (0xF1-0xF9 100-900 us); false: as plain milliseconds.
  bool strictStMin = true;
  // A consecutive frame of the ECU may come this much before its STmin:
  // the trace's time stamps are taken by software, not at the wire.
  int64_t stMinToleranceUs = 100;
  // Each message lists its frames (TraceMessage::frameList): for the report.
  bool listFrames = false;
};

struct AnalysisCounts {
  size_t frames = 0, messages = 0, requests = 0, answers = 0, broken = 0, unanswered = 0,
         violations = 0, otherFrames = 0, errorFrames = 0, exchanges = 0;
  // Every frame is one of these: part of a message (its flow control frames
  // included), part of a broken message or a broken frame of its own, on an
  // identifier left out, or an error frame.
  size_t messageFrames = 0, brokenFrames = 0;
  std::map<std::pair<uint32_t, bool>, size_t> otherIds; // bounded by kMaxOtherIds
};

class TraceAnalyser {
public:
  TraceAnalyser(const AnalysisSettings& settings, TraceSink& sink);
  ~TraceAnalyser();
  void Feed(const CanFrame& frame);
  // The end of the trace: what is in progress is broken, open exchanges end.
  void Finish();
  // The line of the oldest message still in progress (0: none), so that a
  // printer in time order knows what can go out. A message that has been
  // silent past its timeout does not count: it breaks at a later line.
  unsigned OldestOpenLine() const;
  // The first line of the oldest request whose exchange is still open, or
  // of the oldest message in progress (0: none). Ended exchanges whose
  // requests began before it can go out in time order: every exchange still
  // to end begins at it or later.
  unsigned OldestOpenExchangeLine() const;
  const AnalysisCounts& Counts() const { return counts_; }
  // In normal addressing, when the broken messages of the trace read well
  // after an address byte: one sentence saying so and how to read it
  // (--addressing); else "".
  std::string AddressingHint() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
  AnalysisCounts& counts_;
};

} // namespace oxeltool
