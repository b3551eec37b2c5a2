// SPDX-License-Identifier: MIT
// The buses oxeltool talks through, seen from the library as a host sees
// them: a transmit callback the library calls, and frames the bus pushes in
// with OXEL_OnReceive. Every frame in both directions passes the FrameLog
// (time stamps for --timing, lines for --trace).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/timing.h"
#include "base/output.h"
#include "oxel.h"

namespace oxeltool {

struct Options;
struct EcuIds;

// What a peer's clear-to-send flow control frame asks of our consecutive
// frames.
struct PeerFlowControl {
  uint8_t blockSize = 0;
  uint8_t stMin = 0; // the byte as sent
};

// Records the frames of the bus. Thread-safe: the library's threads, the
// simulated ECU's thread and the SocketCAN receive thread all call it.
class FrameLog {
public:
  FrameLog()
      : origin_(std::chrono::steady_clock::now()), wallOrigin_(std::chrono::system_clock::now()) {}
  ~FrameLog();
  // Opens the candump trace file; false with errno set when it cannot.
  // Waits for a reader when path is a FIFO.
  bool OpenTrace(const std::string& path, const std::string& iface);
  // Closes the trace: "" when every line was written, else the reason.
  std::string CloseTrace();
  // How a reserved STmin in the peer's flow control is read, for the one
  // warning about it: true as ISO 15765-2 says (127 ms), false as plain
  // milliseconds.
  void SetStrictStMin(bool strict);
  // Stamps the frame with the time of the call, or with `at`: the moment it
  // was on the bus, when the bus knows better (a paced bus: the end of the
  // frame's time on the wire).
  void Record(bool tx, const _OXEL_FRAME& frame, bool fd, uint8_t fdFlags,
              std::optional<std::chrono::steady_clock::time_point> at = std::nullopt);
  // The last clear-to-send flow control received since the last call.
  std::optional<PeerFlowControl> TakePeerFlowControl();
  // Extended and mixed addressing: byte 0 of every frame is an address.
  // What reads received frames here reads the PCI after it, and takes a
  // frame on an identifier of `expected` only when it carries that
  // identifier's byte (another is another connection's).
  void SetAddressing(size_t addressBytes, std::map<uint32_t, uint8_t> expected);
  // Frames from now on are kept for TakeFrames (earlier ones are dropped).
  void StartExchange();
  std::vector<TimedFrame> TakeFrames();
  // Stops keeping frames in memory (long downloads without --timing).
  void KeepFrames(bool keep);
  // Hands every frame recorded from now on, with its stamp, to tap (an
  // empty function ends that), in the order they are recorded: for a caller
  // that watches the bus itself (the conformance bench). The tap runs under
  // the log's lock on the recording thread: it must be quick and must not
  // call the log.
  void SetTap(std::function<void(const TimedFrame&)> tap);
  // The time now on the clock of TimedFrame::ms.
  double NowMs() const;
  // A time of that clock as the wall clock's microseconds since 1970, as a
  // trace line stamps it.
  int64_t WallUs(double ms) const;
  // Calls onPending with each response-pending answer (a single frame
  // 7F <sid> 78) received on `id` from now on; an empty function ends that.
  // It is called on the thread that records the frame, never after the call
  // that ends it has returned.
  void WatchPending(uint32_t id, std::function<void(const std::vector<uint8_t>&)> onPending);
  // Calls onNegative with the identifier and the message of every negative
  // answer (a single frame 7F <sid> <nrc>) received from now on, whatever
  // the request in progress: the refusal of a suppressed request comes when
  // no request waits for it. An empty function ends that, as above.
  using NegativeWatcher = std::function<void(uint32_t id, const std::vector<uint8_t>&)>;
  void WatchNegatives(NegativeWatcher onNegative);

  // Frames kept for one exchange at most: a long request with a fast
  // keep-alive would otherwise grow without bound.
  static constexpr size_t kMaxKeptFrames = 100000;

private:
  void NotePeerFlowControl(const _OXEL_FRAME& frame, size_t pciOffset);
  // Returns where the PCI of a received frame of this side's connections
  // begins (nothing for a frame of another connection, and a sent frame).
  std::optional<size_t> RecordFrame(bool tx, const _OXEL_FRAME& frame, bool fd, uint8_t fdFlags,
                                    std::optional<std::chrono::steady_clock::time_point> when);
  std::optional<size_t> PciOffset(const _OXEL_FRAME& frame) const;
  std::mutex mutex_; // guards everything below
  const std::chrono::steady_clock::time_point origin_;
  // The wall clock at origin_: a trace line's time is this plus the steady
  // time since, so the gaps between lines are the frames' own, to the
  // microsecond (two clock reads per frame would add their jitter).
  const std::chrono::system_clock::time_point wallOrigin_;
  std::vector<TimedFrame> frames_;
  bool keep_ = true;
  std::function<void(const TimedFrame&)> tap_;
  CheckedFile trace_;
  int64_t lastTraceUs_ = 0; // the stamp of the last trace line
  std::string iface_;
  bool strictStMin_ = true;
  bool warnedStMin_ = false;
  std::optional<PeerFlowControl> peerFlowControl_;
  size_t addressBytes_ = 0;               // 1 in extended and mixed addressing
  std::map<uint32_t, uint8_t> addressOf_; // answer identifier -> its byte 0
  // Held while the watcher runs (it prints), apart from mutex_: the frame
  // log goes on recording meanwhile.
  std::mutex watchMutex_;
  uint32_t watchId_ = 0;                                     // guarded by watchMutex_
  std::function<void(const std::vector<uint8_t>&)> watcher_; // guarded by watchMutex_
  NegativeWatcher negatives_;                                // guarded by watchMutex_
};

// What a simulated peer offers beyond the frames, for the few places that
// look behind the bus: a download compares the ECU's memory with the image,
// a long transfer trims what the ECU recorded, and the demo makes the ECU
// ask for more time and counts its keep-alive requests. A real bus offers
// none (Bus::Peer is null), and nothing here names the simulator.
class SimulatedPeer {
public:
  virtual ~SimulatedPeer() = default;
  // size bytes of the peer's memory from address.
  virtual std::vector<uint8_t> Memory(uint32_t address, size_t size) = 0;
  // The requests the peer received (the most recent few thousand).
  virtual std::vector<std::vector<uint8_t>> Requests() = 0;
  // Drops what the peer recorded so far: a long transfer would keep it all.
  virtual void ForgetRecordings() = 0;
  // count response-pending answers, intervalMs apart, before each answer;
  // RestoreFaults goes back to what the options asked for.
  virtual void SetPendingAnswers(unsigned count, unsigned intervalMs) = 0;
  virtual void RestoreFaults() = 0;
};

class Bus {
public:
  virtual ~Bus() = default;
  // Opens the bus; false with a one-line reason.
  virtual bool Open(std::string& error) = 0;
  // From now on received frames go to OXEL_OnReceive of every handle (one,
  // or the instances of a functional request).
  virtual void AttachAll(const std::vector<uint32_t>& handles) = 0;
  void Attach(uint32_t handle) { AttachAll({handle}); }
  // After it returns no OXEL_OnReceive is running or will start.
  virtual void Detach() = 0;
  virtual OXEL_TRANSMIT_HANDLER Handler() const = 0;
  virtual void* Context() = 0;
  // "sim" or the SocketCAN interface name, as written in the trace.
  virtual std::string Name() const = 0;
  // The simulated ECU behind the bus; null on a real bus or a replay.
  virtual SimulatedPeer* Peer() { return nullptr; }
  // On a bus paced at real bit timing: the sum of the wire times of every
  // frame it carried so far (both sides, no stuff bits), the ISO-TP limit of
  // what went over it.
  virtual std::optional<std::chrono::nanoseconds> WireTime() const { return std::nullopt; }
  // Set when the bus failed underneath (a read error on the socket).
  virtual std::string Failure() const { return ""; }
  // The exit status when Open fails.
  virtual int OpenFailureStatus() const;

  virtual FrameLog& Log() { return log_; }

protected:
  FrameLog log_;
};

// One row per bus of --bus: "PREFIX" alone (sim), or "PREFIX:ARGUMENT"
// (socketcan:can0, replay:run.log) when the row has an argument. The --bus
// check, its help and MakeBus follow from the rows.
struct BusRow {
  const char* prefix;   // "sim", "socketcan"
  const char* argument; // the argument's name in the help ("IFACE"); null: none
  const char* noun;     // the argument in the error of a bad --bus ("interface")
  const char* help;     // a phrase of the --bus help
  bool real;            // frames go onto a real bus (no tester present without pause)
  std::unique_ptr<Bus> (*make)(const Options& options);
};

// In the order of the help; the first one is the default.
const std::vector<BusRow>& BusRows();
// The row of a --bus value, null when no row takes it.
const BusRow* FindBus(const std::string& bus);
// The argument of a --bus value ("can0" of "socketcan:can0"), "" for none.
std::string BusArgument(const std::string& bus);

// The bus named by --bus, configured from the options.
std::unique_ptr<Bus> MakeBus(const Options& options);

// The identifiers of the answers this side listens to: --rx-id, or those of
// every ECU of a functional request.
std::vector<uint32_t> AnswerIds(const Options& options);
// Extended and mixed addressing: byte 0 of the answers on each of them.
std::map<uint32_t, uint8_t> AnswerAddresses(const Options& options);

} // namespace oxeltool
