// SPDX-License-Identifier: MIT
// The conformance bench's own side of ISO-TP: it puts frames on the bus
// itself and reads the ECU's frames straight from the bus, with their time
// stamps, because the frames it must send are the ones a correct sender
// (the library) never produces: a wrong sequence number, a message cut off,
// a new single frame in the middle of one, a late or missing flow control,
// FC WAIT, overflow or a reserved flow status, a frame of an unknown type.
// The frames are read and built with the independent codec (isotpcodec.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analysis/candump.h"
#include "analysis/links.h"
#include "analysis/timing.h"
#include "buses/bus.h"
#include "isotpcodec.h"
#include "session/tester.h"

namespace oxeltool {

using Bytes = std::vector<uint8_t>;

// How the bench reaches the ECU. The addressing is one field: the address
// byte that extended and mixed addressing put in front of the PCI (none in
// normal addressing), on our frames and on the ECU's.
struct Connection {
  uint32_t txId = 0x7E0; // our physical requests and flow control frames
  uint32_t rxId = 0x7E8; // the ECU's frames
  std::optional<uint32_t> functionalId;
  std::optional<uint8_t> txAddress;         // the byte in front of our PCI
  std::optional<uint8_t> rxAddress;         // the byte the ECU's frames carry in front of theirs
  std::optional<uint8_t> functionalAddress; // in front of the PCI of a functional request
  uint8_t frameLen = 8;                     // our TX_DL: 8 classic, 8..64 CAN FD
  uint8_t padding = 1;                      // 0 shortest, 1 at least 8 bytes, 2 always frameLen
  uint8_t fill = 0xCC;
  bool fd = false;
  // ISO 15765-2:2016's single frame form: the escape form (00 LL) in frames
  // longer than 8 bytes, STmin F1-F9 as 100-900 us.
  bool strict = true;

  size_t Prefix() const { return txAddress ? 1 : 0; }
  // Our frames as the codec describes them: its length rules are ours.
  isotp::FrameFormat Format() const;
  // Message bytes a single frame of ours carries.
  size_t SingleFrameCapacity() const { return isotp::SingleFrameCapacity(Format()); }
  std::string Name() const; // "7E0/7E8", "6F1[12]/612[F1]"
};

// The bench's one link for the trace analyser and the report: the ECU's
// pair with its address bytes, the functional identifier, the addressing.
LinkSettings BenchLinks(const Options& o);

// One frame of the ECU as the bench read it.
struct EcuFrame {
  double ms = 0;  // its stamp (FrameLog's clock)
  Bytes frame;    // as on the bus
  Bytes pdu;      // without the address byte
  isotp::Pci pci; // of the pdu
};

// A message of the ECU, reassembled by the bench.
struct EcuMessage {
  Bytes bytes;
  double firstMs = 0, lastMs = 0; // its first and last frame
  size_t frames = 0;
  bool complete = false;
  std::string problem;           // why it is not complete
  std::vector<uint8_t> sequence; // the sequence numbers of its consecutive frames
  std::vector<EcuFrame> parts;   // its frames, in order (for the padding checks)
};

// A flow control frame of the ECU, and when the frame of ours it answers
// went out: our first frame, the last frame of a block, or its own WAIT
// before it.
struct FcRecord {
  EcuFrame fc;
  double askedMs = 0;
};

// Our flow control for the ECU's segmented messages.
struct OurFlowControl {
  uint8_t blockSize = 0;
  uint8_t stMin = 0;
};

class ConformLink {
public:
  ConformLink(Bus& bus, const Connection& connection, SignalWatcher& signals);
  ~ConformLink();
  ConformLink(const ConformLink&) = delete;
  ConformLink& operator=(const ConformLink&) = delete;

  const Connection& Conn() const { return c_; }
  double Now() const;
  bool Interrupted() const { return signals_.Interrupted(); }
  // Waits until the time (FrameLog's clock), or a signal: false when interrupted.
  bool SleepUntil(double ms);

  // One frame of ours: the PCI and data given, the address byte put in
  // front, padded as our frames are. False when the bus refused it.
  bool Send(const Bytes& pdu, bool functional = false);
  // The time just before the last frame of ours went to the bus: its stamp
  // is no earlier, nor is the ECU's reaction to it.
  double LastSendMs() const { return lastSendMs_; }

  // The ECU's next frame (on its identifier, with its address byte) that
  // arrives before the deadline; nothing at the deadline or on a signal.
  std::optional<EcuFrame> Next(double deadlineMs);
  // Frames of the ECU that came and were not read yet are forgotten.
  void Forget();

  // A flow control frame of ours (PCI only; Send pads it).
  static Bytes FlowControl(uint8_t status, uint8_t blockSize, uint8_t stMin) {
    return {static_cast<uint8_t>(0x30 | (status & 0x0F)), blockSize, stMin};
  }
  // Our frames: a single frame, the first frame and the consecutive frames
  // of msg (PCI and data; sequence numbers 1, 2, ... modulo 16).
  Bytes SingleFrame(const Bytes& msg) const;
  std::vector<Bytes> Segments(const Bytes& msg) const;
  // Data bytes of our first frame and of our consecutive frames.
  size_t FirstFrameData(size_t length) const;
  size_t ConsecutiveFrameData() const;

  // Every frame on the connection's identifiers from `fromMs` on (to the
  // end when toMs is 0), both directions, in stamp order.
  std::vector<TimedFrame> Frames(double fromMs, double toMs = 0) const;
  // Frames of the link as a trace's, in order, for the trace analyser and
  // the report: stamped as a trace file would stamp them (the wall clock),
  // as they were on the bus (the analyser reads the addressing of
  // BenchLinks).
  std::vector<CanFrame> AsTrace(const std::vector<TimedFrame>& frames) const;
  // Frames left out of the recording once it holds kMaxFrames.
  size_t FramesLost() const;

  static constexpr size_t kMaxFrames = 500000;

private:
  void Tap(const TimedFrame& f);

  Bus& bus_;
  const Connection c_;
  SignalWatcher& signals_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<EcuFrame> queue_;     // guarded by mutex_: the ECU's frames not read yet
  std::vector<TimedFrame> frames_; // guarded by mutex_: the recording
  size_t lost_ = 0;                // guarded by mutex_
  double lastSendMs_ = 0;          // the bench's thread only
};

// Our segmented message: its first frame, then its consecutive frames as the
// ECU's flow control allows (its block size and STmin, WAIT restarting the
// wait), with the steps a case needs to break the rules on purpose.
class SegmentedSend {
public:
  SegmentedSend(ConformLink& link, Bytes msg);

  // Sends the first frame and waits for the ECU's clear-to-send (up to N_Bs
  // and a margin after each of its frames, WAIT included); false with the
  // problem (none came, overflow, a reserved status).
  bool Start(std::string& problem);
  // Sends the consecutive frames up to index `end` (0-based, exclusive),
  // with the ECU's STmin, waiting for its flow control after each block
  // unless ignoreBlocks (the ECU is not expected to send one any more).
  bool SendUpTo(size_t end, std::string& problem, bool ignoreBlocks = false);
  bool SendRest(std::string& problem, bool ignoreBlocks = false) {
    return SendUpTo(cfs_.size(), problem, ignoreBlocks);
  }
  // The next consecutive frame with another sequence number (the next one
  // is passed over).
  bool SendWithSequence(uint8_t sequence);
  // A frame of ours between the consecutive frames, as the case wants it.
  bool SendOther(const Bytes& pdu) { return link_.Send(pdu); }

  size_t Consecutives() const { return cfs_.size(); }
  size_t NextIndex() const { return next_; }
  double FirstFrameMs() const { return ffMs_; }
  double LastSentMs() const { return lastMs_; }
  // The ECU's flow control frames so far.
  const std::vector<FcRecord>& FlowControls() const { return fcs_; }
  // Frames of the ECU that came while we waited and were no flow control.
  const std::vector<EcuFrame>& Others() const { return others_; }

private:
  bool AwaitClearToSend(double askedMs, std::string& problem);
  bool SendConsecutive(const Bytes& pdu);

  ConformLink& link_;
  Bytes ff_;
  std::vector<Bytes> cfs_;
  size_t next_ = 0;
  unsigned inBlock_ = 0;
  uint8_t blockSize_ = 0;
  double stMinMs_ = 0;
  double ffMs_ = 0, lastMs_ = 0;
  std::vector<FcRecord> fcs_;
  std::vector<EcuFrame> others_;
};

// Reads the ECU's next message: waits for its single or first frame until
// firstDeadlineMs, answers a first frame with our flow control and reads
// the consecutive frames, each within N_Cr and a margin. Sequence numbers
// are recorded, not enforced: a case that checks them reads `sequence`.
// Flow control frames of the ECU met on the way are skipped. Nothing when
// no frame came.
std::optional<EcuMessage> ReceiveMessage(ConformLink& link, double firstDeadlineMs,
                                         const OurFlowControl& fc);
// The same from its single or first frame, read already.
EcuMessage ReceiveFrom(ConformLink& link, const EcuFrame& first, const OurFlowControl& fc);

} // namespace oxeltool
