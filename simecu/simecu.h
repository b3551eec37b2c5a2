// SPDX-License-Identifier: MIT
// A simulated ECU on the far side of the bus: a UDS server behind an ISO-TP
// implementation of its own, with recording and fault injection. The tester's
// transmit callback feeds it (TransmitHandler / OnFrames); its own frames go
// to a sink, usually OXEL_OnReceive of the tester.
//
// Two ways to run:
//  - Mode::Inline: all the work happens inside the transmit callback. The
//    answer to a request (its single frame, or its first frame) leaves in the
//    call that delivered the request's last frame; the consecutive frames of
//    a block leave in the call that delivered the tester's flow control
//    frame. Delays are waits inside the callback. Calls are served one at a
//    time, like a single-threaded ECU.
//  - Mode::Threaded: the callback queues the frames and returns at once; a
//    thread of the ECU does the work with real timers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "isotpcodec.h"
#include "oxel.h"
#include "plantedfaults.h"
#include "udsserver.h"

namespace simecu {

// The ECU's ISO-TP settings. Changes take effect with the next frame the ECU
// takes or the next message it starts to send.
struct IsoTpConfig {
  uint32_t requestId = 0x7E0;  // id of frames from the tester that the ECU takes
  uint32_t responseId = 0x7E8; // id of the frames the ECU sends
  uint8_t frameType = 0;   // 'type' byte the ECU sends and the only one it takes (0 CAN, 1 CAN FD)
  uint8_t maxFrameLen = 8; // TX_DL of the ECU's frames: 8,12,16,20,24,32,48,64 (others: 8)
  uint8_t padding = 1;     // 0 shortest valid frame; 1 at least 8 bytes; 2 always maxFrameLen
  uint8_t fillByte = 0xAA;
  bool escapeFirstFrameAlways = false; // 32-bit length form even for lengths <= 4095
  uint8_t blockSize = 0;               // BS in the ECU's flow control frames
  uint8_t stMin = 0;                   // STmin byte in the ECU's flow control frames
  unsigned waitFrames = 0;             // FC WAIT frames sent before each CTS
  unsigned waitIntervalMs = 0;         // pause after each of those WAIT frames
  int flowStatus = 0;                  // flow status of the CTS frame (2 overflow, 5 reserved, ...)
  bool sendFlowControl = true;         // false: first frames are never answered
  // A receiver of ISO 15765-2:2016 to the letter: a single frame in the short
  // form (byte 0 = length) inside a frame longer than 8 bytes is ignored, and
  // the ECU's own single frames take the escape form (00, length) there.
  bool isoStrict = false;
  // Functionally addressed requests (e.g. 0x7DF): single frames on this id
  // are answered like those on requestId, except the negative answers that
  // ISO 14229-1 keeps off the bus for functional requests (NRC 0x11, 0x12,
  // 0x31, 0x7E, 0x7F). kNoFunctionalId: none.
  static constexpr uint32_t kNoFunctionalId = 0xFFFFFFFF;
  uint32_t functionalId = kNoFunctionalId;
  // As strict as real ECUs (ISO 15765-2, ISO 14229-2): a single or first
  // frame on requestId during a reception ends that reception (the
  // unexpected arrival of an N_PDU), a tester present included; frames on
  // ids other than requestId and functionalId are not taken at all (tester
  // present neither); a reception whose next consecutive frame does not come
  // within N_Cr (1000 ms) is dropped; the server takes CommunicationControl
  // and ControlDTCSetting outside the default session only
  // (UdsServer::SetStrict); and with s3Ms a session other than the default
  // drops back to it when no frame of the tester arrives on those ids for
  // s3Ms milliseconds (the S3 server timer), so a keep-alive that fails shows.
  bool strict = false;
  unsigned s3Ms = 5000; // S3 of a strict ECU; 0: no S3 timer
  // Extended or mixed addressing (OXEL_ADDRESSING_EXTENDED, _MIXED; 0
  // normal): an address byte in front of the PCI of every frame, both ways,
  // and counted in every length. The addresses are named from the ECU's own
  // side, as python-can-isotp names them for a node:
  //  - extended: the ECU takes frames on requestId whose byte 0 is
  //    sourceAddress (its own address) and sends targetAddress (the
  //    tester's) in front of its own frames;
  //  - mixed: addressExtension in both directions (on 11-bit ids, or on the
  //    29-bit ids 18CE<TA><SA> given as requestId and responseId).
  // Frames on requestId or functionalId without the expected byte belong to
  // another connection: the ECU does not take them (a tester present is
  // still recorded).
  uint8_t addressing = 0;
  uint8_t targetAddress = 0;
  uint8_t sourceAddress = 0;
  uint8_t addressExtension = 0;
  // Extended: byte 0 of the functional requests taken on functionalId (the
  // functional target address); kOwnAddress: sourceAddress. Mixed: the
  // address extension, as for physical requests.
  static constexpr int16_t kOwnAddress = -1;
  int16_t functionalAddress = kOwnAddress;
};

// Faults the ECU injects into what it sends.
struct Faults {
  unsigned responseDelayMs = 0; // from the end of a request to the first frame of each answer
  unsigned pendingCount = 0;    // 7F <sid> 78 sent this many times before the real answer
  unsigned pendingIntervalMs = 10;
  bool silent = false; // requests are never answered (flow control still is)
  uint32_t seed = 1;   // seed of the std::mt19937 behind the probabilities
  double dropProbability = 0, duplicateProbability = 0, reorderProbability = 0,
         corruptProbability = 0; // per frame the ECU sends
  std::set<unsigned> dropFrames; // 0-based indices of frames the ECU sends, counted from SetFaults
  unsigned cfDelayMs = 0;        // extra pause before each consecutive frame
  unsigned stopAfterFrames = 0;  // non-zero: a message is abandoned after this many frames
  // Deviations from the protocol a real ECU's stack could have
  // (plantedfaults.h); the UDS ones go to the server.
  PlantedFaults planted;
};

struct Frame {
  _OXEL_FRAME frame;
  std::chrono::steady_clock::time_point time;
  // Received frames: index of the callback call that carried it (counted
  // from construction or Clear). Sent frames: running index in Sent().
  unsigned call;
};

enum class Mode { Inline, Threaded };

using Sink = std::function<void(const _OXEL_FRAME&)>;
// A sink that also learns when the ECU decided to send each frame (as in
// Sent()): on the ECU's own schedule, counted from the arrival of the frame
// it answers (plus any delay or STmin), not from when its thread got round to
// it. A paced bus puts the frame on the wire from then.
using TimedSink = std::function<void(const _OXEL_FRAME&, std::chrono::steady_clock::time_point)>;

class SimEcu {
public:
  explicit SimEcu(Mode mode = Mode::Threaded);
  ~SimEcu();
  SimEcu(const SimEcu&) = delete;
  SimEcu& operator=(const SimEcu&) = delete;

  void SetSink(Sink sink);
  void SetTimedSink(TimedSink sink);
  void SetConfig(const IsoTpConfig& config);
  IsoTpConfig Config() const;
  // Also restarts the random generator with faults.seed and the frame count
  // that dropFrames refers to.
  void SetFaults(const Faults& faults);
  // Replaces the built-in UdsServer (Server()) as the answerer; an empty
  // function brings the built-in one back.
  void SetService(Service service);
  UdsServer& Server() { return server_; }
  Mode GetMode() const { return mode_; }

  // Pass as OXEL_SetTransmitHandler(h, &ecu, simecu::SimEcu::TransmitHandler).
  static uint32_t TransmitHandler(void* ctx, const _OXEL_FRAME* frames, uint32_t count);
  uint32_t OnFrames(const _OXEL_FRAME* frames, uint32_t count);

  // Fault injection on the tester's side of the callback: a failed call
  // returns the result and its frames are recorded but not processed.
  void FailTransmitCall(unsigned callIndex, uint32_t result);
  void FailTransmitWhen(
      std::function<uint32_t(const _OXEL_FRAME* frames, uint32_t count, unsigned call)> f);
  void SetTransmitBlockMs(unsigned ms); // every call waits this long before it is served

  // Recordings; thread-safe copies. By default every entry is kept; a
  // process that runs for long (a tool, a soak) bounds them here: each of
  // the four recordings then holds at most `limit` entries, the most recent
  // ones (the oldest go in batches), and 0 records nothing. The frame
  // indices and the waits below count every entry since Clear all the same.
  void SetRecordLimit(size_t limit);
  std::vector<Frame> Received() const;
  std::vector<unsigned> CallSizes() const;
  std::vector<Frame> Sent() const;
  std::vector<std::vector<uint8_t>> Requests() const; // reassembled, tester present included
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForSent(size_t n, std::chrono::milliseconds timeout) const;
  // True once nothing is queued or scheduled to be sent (waiting for the
  // tester's flow control does not count as work).
  bool WaitIdle(std::chrono::milliseconds timeout) const;
  void Clear();

  // Direct injection. SendRawFrame bypasses the faults; SendMessage goes
  // through ISO-TP and the frame faults like an answer (no delay, no
  // pending answers).
  void SendRawFrame(const _OXEL_FRAME& frame);
  void SendMessage(const std::vector<uint8_t>& msg);

private:
  using Clock = std::chrono::steady_clock;
  using Bytes = std::vector<uint8_t>;
  using Lock = std::unique_lock<std::mutex>;

  struct Incoming {
    _OXEL_FRAME frame;
    Clock::time_point time;
  };
  struct Outgoing {
    Bytes msg;
    Clock::time_point readyAt;
  };
  struct Scheduled {
    Clock::time_point time;
    _OXEL_FRAME frame;
  };
  struct Outbound {
    _OXEL_FRAME frame;
    Clock::time_point time; // when the ECU decided to send it
  };
  // Counts a public call that is inside the ECU; the destructor waits for
  // none to be left. Constructed and destroyed with m_ held.
  struct CallGuard {
    explicit CallGuard(SimEcu& e) : ecu(e) { ++ecu.calls_; }
    ~CallGuard() {
      if (--ecu.calls_ == 0)
        ecu.cv_.notify_all();
    }
    SimEcu& ecu;
  };
  struct Completed {
    Bytes msg;
    bool answer;             // false: recorded only (tester present on another id)
    bool functional = false; // came on the functional id
    Clock::time_point at{};  // when its last frame arrived
  };
  // Reassembly of the tester's message on requestId.
  struct Rx {
    explicit Rx(size_t addressBytes = 0) : message(size_t{16} << 20, addressBytes) {}
    // First frames announcing more than 16 MiB are answered with an overflow.
    isotp::Reassembler message;
    unsigned inBlock = 0;
    uint8_t blockSize = 0;
    Clock::time_point ncrFrom; // N_Cr runs from here: our clear-to-send or the last frame
  };
  // The message the ECU is sending.
  struct Tx {
    enum class State { Idle, WaitFc, Sending } state = State::Idle;
    Bytes msg;
    size_t offset = 0;
    uint8_t sn = 1;
    unsigned blockSize = 0;
    unsigned inBlock = 0;
    Clock::duration stMin{};
    Clock::time_point nextCf;
    Clock::time_point fcDeadline;
    unsigned frames = 0;
    IsoTpConfig cfg;
  };

  // Which connection a frame of the tester belongs to.
  enum class Route { Physical, Functional, Other };
  Route RouteOf(const _OXEL_FRAME& f) const;
  // Bytes in front of the PCI of every frame (the address byte), now.
  size_t AddressBytes() const;
  // A new reassembly: nothing of the tester's message is kept.
  void ResetRx() { rx_ = Rx(AddressBytes()); }

  // Callback side.
  bool AcquireRole(Lock& lk);
  void ReleaseRole(Lock& lk);
  void ProcessFrames(Lock& lk, const std::vector<Incoming>& in);
  void HandleFrame(const Incoming& in, std::vector<Completed>& done);
  void HandlePhysicalFrame(const Incoming& in, const std::optional<Bytes>& single,
                           std::vector<Completed>& done);
  // The S3 timer of a strict ECU: when it runs out, and what happens then.
  std::optional<Clock::time_point> SessionDeadline() const;
  void ExpireSession(Clock::time_point now);
  void HandleFirstFrame(const _OXEL_FRAME& f, Clock::time_point now);
  void HandleConsecutiveFrame(const _OXEL_FRAME& f, Clock::time_point now,
                              std::vector<Completed>& done);
  bool ReceptionTimedOut(Clock::time_point now) const;
  void HandleFlowControl(const _OXEL_FRAME& f, Clock::time_point now);
  uint8_t FlowStatusTaken(uint8_t flowStatus) const;
  void ScheduleFlowControl(Clock::time_point now, Clock::duration delay = {});
  Clock::time_point FcDeadline(Clock::time_point now) const;
  bool Planted(PlantedFault f) const { return faults_.planted.Has(f); }
  void Deliver(Lock& lk, std::vector<Completed> done);
  void EnqueueReply(const Bytes& request, Reply reply, Clock::time_point completed);
  static void DropFunctionalNegatives(Reply& reply);
  Reply Answer(const Service& service, const Bytes& request);

  // Sending side.
  void Pump(Lock& lk);
  void ThreadMain();
  std::optional<Clock::time_point> NextEvent(bool withTimeouts) const;
  void RunDue(Clock::time_point now);
  void StartTx(Clock::time_point now);
  void SendCf(Clock::time_point now);
  void Emit(const _OXEL_FRAME& f, Clock::time_point now);
  void Flush(Lock& lk);
  bool IdleLocked() const;
  _OXEL_FRAME MakeFrame(const IsoTpConfig& cfg, const Bytes& frame) const; // on responseId

  const Mode mode_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool stop_ = false;

  IsoTpConfig cfg_;
  Faults faults_;
  Clock::time_point lastHeard_ = Clock::now(); // the tester's last frame on our ids
  std::mt19937 rng_;
  unsigned emitted_ = 0; // frames handed to the fault layer since SetFaults
  TimedSink sink_;
  Service service_;
  UdsServer server_;

  std::map<unsigned, uint32_t> failCalls_;
  std::function<uint32_t(const _OXEL_FRAME*, uint32_t, unsigned)> failWhen_;
  unsigned blockMs_ = 0;

  // Recordings, at most recordLimit_ entries each; the counts run on.
  template <typename T> void Record(std::vector<T>& recording, T entry);
  size_t recordLimit_ = SIZE_MAX;
  std::vector<Frame> received_;
  std::vector<unsigned> callSizes_;
  std::vector<Frame> sent_;
  std::vector<Bytes> requests_;
  unsigned callCount_ = 0;
  size_t sentCount_ = 0;
  size_t requestCount_ = 0;

  // Work.
  std::deque<Incoming> inq_;     // threaded: frames from the callback
  std::deque<_OXEL_FRAME> rawq_; // threaded: SendRawFrame
  std::deque<Scheduled> fcq_;    // the ECU's flow control frames, by time
  std::deque<Outgoing> outq_;    // messages to send, in order
  std::vector<Outbound> outbox_; // frames ready for the sink
  std::vector<Outbound> held_;   // reordered frame waiting for its successor
  Rx rx_;
  Tx tx_;
  Clock::time_point lastDue_{}; // guarded by m_: the time of the latest action carried out

  // Inline: the thread serving the ECU; threaded: whether its thread is busy.
  bool busy_ = false;
  std::thread::id owner_;
  unsigned depth_ = 0;
  bool kick_ = false;
  unsigned calls_ = 0; // public calls inside the ECU (CallGuard)
  std::thread thread_;
};

} // namespace simecu
