// SPDX-License-Identifier: MIT
// ISO 15765-2 transport: one endpoint of an instance.
//
// Owns: its CANDriver (shared), its Receiver and its Transmittor, the
// configuration snapshot, the response queue and the response buffer.
// Threads: the request exchange runs on the host's thread that called
// OXEL_Request (under the instance lock); the receive path runs on the
// driver's dispatch thread; a multi-frame message is sent on a worker thread
// of the Transmittor; Stop may come from any thread.
//
// Receive path (dispatch thread, one frame at a time), by the first byte
// after the address byte of extended or mixed addressing (the driver took
// only frames with the expected one, and hands them over without it):
//   0x0N / 0x00 LL  single frame      -> delivered at once           -> RX_COMPLETE
//   0x1N LL / 0x10 00 + 32-bit length -> first frame, our FC sent     -> RX_CONSECUTIVE or RX_ERROR
//   0x2N            consecutive frame -> reassembled; FC after a block -> RX_COMPLETE at the end
//   0x3N            peer's flow control -> handed to the Transmittor
// Frames that are short, out of sequence, outside a block, older than our last
// FC, or not a known kind are ignored without a trace.
//
// Consecutive frames that neither end a block nor complete the message may
// wait in the driver's queue (HoldBudget::EndsNothing, on the window
// Receiver::QuietFrames gives); every other frame is handled on arrival, and
// a timeout is judged only once the queue is handled.
//
// Request exchange (host thread, RequestExchange, through the transport's
// named operations): open, post the message, then poll the receiver's state
// every millisecond; each queued message carries its verdict (ClassifyAnswer,
// made on the dispatch thread as it completed) and JudgeWait judges the time
// limits: P2/P2* while idle, 1000 ms between consecutive frames of a
// response. With OXEL_OPTION_EVENT_WAIT it sleeps instead until the moment a
// limit is over (VerdictDue) or an event that may bring the verdict forward
// (EventWakesWaiter): once per answer. Cancel: Stop() sets a flag seen at the
// next poll, and is an event; it also ends the waits of sending (at the
// connection gate, for flow control) and the wait for queued frames. A stop
// before the request's first frame sends nothing.
//
// Send path: single frames are encoded on the caller's thread; longer messages
// go to the Transmittor's worker thread (first frame, then consecutive frames
// in batches under the peer's flow control, built straight into the records
// handed to the host), one state handler at a time (Transmittor::TxState).
// The worker starts with the first such message and serves every later one;
// the Transmittor joins it when it goes. A message follows the configuration
// snapshot its exchange took.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "candriver.h"
#include "connectiongate.h"
#include "itransport.h"
#include "oxel.h"

namespace oxel {

class CANTransport;

// Protocol control information: the high nibble of a frame's first byte.
enum : uint8_t {
  N_PCI_SF = 0x00,
  N_PCI_FF = 0x10,
  N_PCI_CF = 0x20,
  N_PCI_FC = 0x30,
};

// Frame-step codes shared by the receiver and the transmitter.
enum : uint32_t {
  STEP_FIRST_FRAME = 0x10,
  STEP_CONSECUTIVE = 0x20,
  STEP_FLOW_CONTROL = 0x30,
  STEP_NONE = 0xFF,
};

// Receiver states as the request exchange sees them.
enum : uint32_t {
  RX_IDLE = 0,
  RX_FLOW_CONTROL = 1,
  RX_CONSECUTIVE = 2,
  RX_ERROR = 3,
  RX_COMPLETE = 4,
};

// Flow status of a flow control frame.
enum : uint32_t { FS_CTS = 0, FS_WAIT = 1, FS_OVERFLOW = 2 };

// UDS response framing.
constexpr uint8_t kNegativeResponseSid = 0x7F;     // 7F, service, code
constexpr uint8_t kNrcResponsePending = 0x78;      // the server needs more time (P2*)
constexpr uint32_t kPositiveResponseOffset = 0x40; // positive SID = request SID + 0x40

// A single frame carries up to 7 bytes with its length in the first byte's
// low nibble; longer ones (CAN FD) use the escape 00 LL.
constexpr uint32_t kMaxShortSingleFrame = 7;
constexpr uint32_t kMaxLength12Bit = 4095; // largest length of a 2004-edition first frame
constexpr uint32_t kFlowControlLength = 8;

using Milliseconds = std::chrono::milliseconds;
using Microseconds = std::chrono::microseconds;

// The longest wait for the next consecutive frame of a response (N_Cr).
constexpr Milliseconds kConsecutiveFrameTimeout{1000};
// How often the request exchange looks at the receiver.
constexpr Microseconds kPollInterval{1000};
// fc_timeout limits: 0 means the default; shorter and longer are clamped.
constexpr Milliseconds kDefaultFcTimeout{1000};
constexpr Milliseconds kMinFcTimeout{20};
constexpr Milliseconds kMaxFcTimeout{10000};

// The frame lengths of ISO 11898-1 above 8 bytes: the CAN FD length of k
// bytes is the smallest of these not below k.
uint32_t CanFdLength(uint32_t k);
// Bytes a frame occupies that needs k bytes of PCI and data.
uint32_t FrameLength(uint32_t k, uint8_t padding, uint8_t maxFrameLen);
// version 0 or 1; max_frame_len a CAN FD length, and 8 with version 0.
bool ValidTransmitParam(const _OXEL_TRANS_PARAM& param);
// fc_timeout as the transmitter uses it: 0 -> 1000, 1..19 -> 20, > 10000 -> 10000.
uint16_t ClampFcTimeout(uint16_t ms);
// The pause a flow control frame's STmin byte asks for between consecutive
// frames. By default every value is whole milliseconds (0xF1 is 241 ms), as
// the peers this library grew up with expect. isoStrict reads it as ISO
// 15765-2 does: 0x00-0x7F milliseconds, 0xF1-0xF9 100-900 microseconds, the
// reserved values the longest valid pause, 127 ms.
Microseconds StMinDuration(uint8_t stMin, bool isoStrict);

// Which of an instance's connections a transport serves: the address byte
// of its frames under extended or mixed addressing differs between them.
enum class TransportRole {
  Request,   // requests, their flow control frames and alone flow control
  KeepAlive, // the tester-present keep-alive
};

// The address byte in front of the protocol control information of every
// frame, under extended or mixed addressing; none under normal addressing.
struct FrameAddresses {
  std::optional<uint8_t> send;    // byte 0 of every frame sent
  std::optional<uint8_t> receive; // byte 0 a received frame must carry
};
// A mode this library knows (OXEL_ADDRESSING_*).
bool ValidAddressing(const _OXEL_ADDRESSING_PARAM& addressing);
// The address bytes of a transport in `role` under a valid `addressing`:
// extended sends the target address (the keep-alive its own) and takes the
// source address; mixed sends and takes the address extension (the
// keep-alive sends its own).
FrameAddresses ResolveAddresses(const _OXEL_ADDRESSING_PARAM& addressing, TransportRole role);

// Everything a transport is configured with, as one immutable snapshot:
// SetParam builds a new one and swaps it in whole, and each message reads the
// snapshot once, so a message never sees half of a change.
struct TransportConfig {
  _OXEL_TRANS_PARAM trans{};                 // as last given with SetParam type 1
  _OXEL_SESSION_PARAM session{};             // as last given with SetParam type 0
  Milliseconds fcTimeout{kDefaultFcTimeout}; // trans.fc_timeout clamped
  _OXEL_ADDRESSING_PARAM addressing{};       // as last given with SetParam type 3 (mode 0 before)
  FrameAddresses addresses{};                // addressing resolved for this transport's role
  // Bytes in front of the protocol control information of a sent frame: 1
  // with an address byte, else 0. Every length rule counts them.
  uint32_t AddressBytes() const { return addresses.send ? 1 : 0; }
  // Writes the address byte, if any, to frame[0]; returns where the
  // protocol control information goes.
  uint8_t* Address(uint8_t* frame) const {
    if (!addresses.send)
      return frame;
    frame[0] = *addresses.send;
    return frame + 1;
  }
};
using ConfigPtr = std::shared_ptr<const TransportConfig>;

// What a received message means to a request for service `sid`.
enum class AnswerKind {
  Positive, // sid + 0x40: the response
  Negative, // 7F for our service (or any with OXEL_OPTION_ANY_NRC): ends it too
  Pending,  // 7F sid 78: the server needs more time, the wait starts over with P2*
  NotOurs,  // anything else: skipped
};
AnswerKind ClassifyAnswer(const uint8_t* message, size_t length, uint8_t sid, bool anyNrc);

// What the time limits say at `now` about an exchange whose receiver is in
// `rxState`: waiting on, or over. `waitStart` is when the wait for an answer
// (re)started and `limit` its length (P2, or P2* after a pending answer);
// `lastFrame` when the last consecutive frame (or our flow control) went.
enum class WaitVerdict { KeepWaiting, ResponseTimeout, ConsecutiveFrameTimeout, ReceiveFailed };
WaitVerdict JudgeWait(uint32_t rxState, SysTime now, SysTime waitStart, Milliseconds limit,
                      SysTime lastFrame);
// The first time at which JudgeWait, given the same inputs, stops saying
// KeepWaiting, for a waiter that is woken by every receive event in between:
// `now` when it should look again at once, no value when only an event can
// change the verdict (our flow control frame on its way).
std::optional<SysTime> VerdictDue(uint32_t rxState, SysTime now, SysTime waitStart,
                                  Milliseconds limit, SysTime lastFrame);

// What happened on the receive path that a request waiting for events
// (OXEL_OPTION_EVENT_WAIT) may have to judge anew.
enum class ReceiveEvent {
  Answer,            // a message that ends or extends the exchange (Positive, Negative, Pending)
  OtherMessage,      // a message that is not ours, or came before the request
  FlowControlSent,   // our flow control frame is out: the wait for consecutive frames starts
  FlowControlFailed, // our flow control frame could not be sent: the exchange fails
  Stop,
};
// What a sleeping exchange waits for: `due`, the deadline its last look gave
// it (none: only an event can change the verdict), and `responseDue`, when
// its response timeout falls due once the receiver is idle again.
struct EventWaiter {
  std::optional<SysTime> due;
  SysTime responseDue;
};
// Whether `event`, which happened at `time` (for our flow control frame:
// when it went out), must wake `waiter`: only when the verdict may now be due
// before the waiter's own deadline. A flow control frame of ours starts the
// 1000 ms wait for consecutive frames; a message that is not ours takes the
// receiver back to idle, under the response timeout.
bool EventWakesWaiter(ReceiveEvent event, SysTime time, const EventWaiter& waiter);

class Receiver {
public:
  explicit Receiver(CANTransport* owner);

  // Handlers of the receive path; dispatch thread only.
  void OnSingleFrame(const uint8_t* data, uint32_t len, SysTime time);
  void OnFirstFrame(const uint8_t* data, uint32_t len, SysTime time);
  void OnConsecutiveFrame(const uint8_t* data, uint32_t len, SysTime time);

  // For the request exchange (any thread).
  uint32_t State() const { return state.load(); }
  SysTime LastFrameTime() const { return lastCfTime.load(); }
  // A new request begins: no message is under way as far as it is concerned.
  void ExpectNewAnswer() { state.store(RX_IDLE); }
  // A message went to the response queue (called under the queue's lock).
  void MarkComplete() { state.store(RX_COMPLETE); }
  // The response queue ran empty: a complete state goes back to idle
  // (called under the queue's lock); any other state stays.
  void SettleIfComplete();
  // Which of the next consecutive frames need no prompt work: those that
  // neither end a block nor complete the message (dispatch thread only).
  CANDriver::HoldBudget QuietFrames() const;

private:
  friend struct ReceiverProbe; // tests
  void SendFlowControl();
  // What is left of the block our last flow control frame granted and of the
  // message, as the held-frame rule reads it (dispatch thread only).
  CANDriver::HoldBudget Window() const;

  CANTransport* const owner;
  std::atomic<uint32_t> state{RX_IDLE};       // atomic: dispatch thread and the exchange
  std::atomic<SysTime> lastCfTime{SysTime{}}; // atomic: written before state, read after it

  // The fields below belong to the dispatch thread.
  ConfigPtr config;              // the snapshot taken at the message's first frame
  uint32_t messageLength = 0;    // announced by the last first frame
  SysTime messageStart{};        // arrival of that first frame
  uint32_t received = 0;         // bytes of that message in the buffer
  std::vector<uint8_t> buffer;   // grows with the bytes received; freed after a large message
  uint8_t expectedSn = 1;        // next sequence number
  uint32_t flowStep = STEP_NONE; // 0x10 FF taken, 0x30 our FC went out, 0xFF failed/none
  int32_t blockCounter = 0;      // consecutive frames left in this block
  uint8_t blockSize = 0;         // the BS our last flow control frame announced
  SysTime flowControlTime{};     // taken just before our last FC was handed over
};

// How the sending of one message ended: `result` as Send returns it (0:
// every frame went out), and whether a stop came before its first frame, so
// that none went out at all.
struct TransmitOutcome {
  uint32_t result = 1;
  bool stoppedBeforeFirstFrame = false;
};

class Transmittor {
public:
  explicit Transmittor(CANTransport* transport);
  ~Transmittor();

  // Sends one message with the configuration `config` (the caller's
  // snapshot, which the whole message follows): a single frame on this
  // thread, or a multi-frame message on the worker thread, waiting until it
  // is done. One caller at a time (the request thread, under the instance
  // lock, or the keep-alive on its own transport).
  //
  // `stop`, when given, is the stop of the exchange the message belongs to:
  // set before the first frame (also while the message waits at the
  // connection gate), it sends nothing; set later, it ends the message as a
  // Cancel does. Without it only a Cancel during the message counts.
  TransmitOutcome Transmit(const ConfigPtr& config, const uint8_t* data, uint32_t len,
                           const std::atomic<bool>* stop = nullptr);

  // A flow control frame from the peer received at `time` (dispatch thread).
  void HandOver(const uint8_t* data, uint32_t len, SysTime time);
  void Cancel();

private:
  friend struct TransmittorProbe; // tests

  // Where a multi-frame message stands on the worker. Each of the first
  // three has a handler that returns the next state; the last three end the
  // message.
  enum class TxState {
    AwaitFirstFlowControl, // the first frame is out
    AwaitBlockFlowControl, // a block is out, more of the message is left
    SendBlock,             // consecutive frames go out under the last CTS
    Sent,                  // every byte is out: 0
    Failed,                // 1; the state that failed wrote its line
    // A stop while the peer's last word was WAIT: 0 and no line, as if sent.
    // The request sees its own stop; nothing was lost that the peer had
    // granted.
    SentAfterWaitAndStop,
  };
  static bool IsEnd(TxState state) { return state >= TxState::Sent; }
  // Each state's log lines: a wait for a flow control frame that timed out
  // (fc_timeout is its number), and a cancel.
  struct StateLines {
    const char* timeout;
    const char* cancel;
  };
  static const StateLines& LinesOf(TxState state);
  enum class WaitEnd { Arrived, Cancelled, TimedOut };
  // The last flow control frame handed over.
  struct FlowControl {
    uint32_t status = FS_CTS;
    uint8_t blockSize = 0;
    uint8_t stMin = 0;
    SysTime time{};          // its receive time
    uint64_t handedOver = 0; // hand-overs so far; one not taken yet when != taken
    uint64_t taken = 0;
  };

  // What the state handlers of one multi-frame message share (worker only).
  struct Message {
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    SysTime since{};                  // a flow control frame answers frames sent from here on
    bool afterWait = false;           // the last flow control frame said WAIT
    uint32_t blockSize = 0;           // BS of the last CTS
    Microseconds separation{0};       // between consecutive frames under the last CTS
    uint32_t sentInBlock = 0;         // consecutive frames sent under the last CTS
    std::vector<_OXEL_FRAME> records; // the batch, as handed to the host
  };

  uint32_t TransmitSingle(const TransportConfig& config, const uint8_t* data, uint32_t len);
  // Runs SendMessage on the worker thread and waits for it.
  TransmitOutcome TransmitMultiFrame(const uint8_t* data, uint32_t len,
                                     const std::atomic<bool>* stop);
  // The worker's body: one message per job until the Transmittor goes.
  void Work();
  void RunJob(const uint8_t* data, uint32_t len);
  TransmitOutcome SendMessage(const uint8_t* data, uint32_t len);
  uint32_t SendFirstFrame(const uint8_t* data, uint32_t len);
  // The state handlers.
  TxState AwaitFlowControl(TxState state, Message& message);
  TxState OnFlowControl(TxState state, const FlowControl& fc, Message& message);
  TxState SendBatch(Message& message);
  // Builds the next `frames` consecutive frames of the message into the
  // first records of `records`, which keeps its size between batches.
  void BuildConsecutiveFrames(std::vector<_OXEL_FRAME>& records, const uint8_t* data, uint32_t len,
                              uint32_t frames);
  struct WaitResult {
    WaitEnd end;
    FlowControl fc; // the frame taken, when it arrived
  };
  // Waits up to fc_timeout for a flow control frame received at or after
  // `since` (any new one when there is no `since`), or a cancel.
  WaitResult WaitForFlowControl(std::optional<SysTime> since);
  // The separation between consecutive frames under the flow control frame
  // `fc`: our fixed one, or the peer's as the session's options read it.
  Microseconds Separation(const FlowControl& fc) const;
  // Returns `pause` after the call, never before, or at once on a cancel.
  void PauseUnlessCancelled(Microseconds pause);
  void SetStep(uint32_t value);

  CANTransport* const transport;

  mutable std::mutex mutex;
  std::condition_variable cond;   // FC handed over (one waiter), cancel (all)
  bool workerWaiting = false;     // guarded by mutex: the worker sleeps on cond
  uint32_t step = STEP_NONE;      // guarded by mutex
  FlowControl flowControl;        // guarded by mutex
  std::atomic<uint8_t> cancel{1}; // written under mutex so no waiter misses it; read anywhere

  // The job handed to the worker, and its end.
  struct Job {
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    bool pending = false; // set by Transmit, cleared by the worker as it starts
    bool done = false;    // set by the worker, with outcome
    TransmitOutcome outcome;
  };
  Job job;                          // guarded by mutex
  bool quit = false;                // guarded by mutex: the Transmittor is going
  bool workerIdle = false;          // guarded by mutex: the worker waits on jobCond
  bool callerWaiting = false;       // guarded by mutex: Transmit waits on doneCond
  std::condition_variable jobCond;  // a job or quit (the worker waits)
  std::condition_variable doneCond; // the job is done (Transmit waits)

  // Worker only while it runs a job (the caller of Transmit before and after).
  ConfigPtr active;     // the caller's snapshot, for the whole message
  uint32_t sentLen = 0; // message bytes placed into frames so far
  uint8_t sn = 1;       // sequence number of the next consecutive frame
  std::thread worker;   // started by the first multi-frame message, joined by the destructor
};

class CANTransport : public ITransport {
public:
  // Where the type byte of a frame this transport sends comes from.
  enum class FrameTypeFrom {
    // The driver's addressing block, set by the last type-2 call: the type
    // the driver accepts. Every frame of a connection that receives (single,
    // first, consecutive and flow control frames) carries it, so one
    // connection never mixes types whatever type-1 calls came since.
    Addressing,
    // The parameters a frame was encoded with, like its length: for the
    // keep-alive's transport, which receives nothing and is addressed once
    // when the keep-alive starts, so that a change of parameters reaches its
    // next request whole (one frame of the new length and type).
    Encoding,
  };

  explicit CANTransport(FrameTypeFrom frameTypeFrom = FrameTypeFrom::Addressing,
                        TransportRole role = TransportRole::Request);
  ~CANTransport() override;
  CANTransport(const CANTransport&) = delete;
  CANTransport& operator=(const CANTransport&) = delete;

  uint32_t Send(const uint8_t* data, uint32_t len) override;
  void SetParam(uint8_t type, void* param) override;
  CANDriver* GetDriver() override { return driver.get(); }
  void Stop() override;
  void Request(const _OXEL_REQUEST* request, _OXEL_RESPONSE* response) override;

  // The configuration now in force.
  ConfigPtr Config() const;

  // The gate that keeps the keep-alive out of this transport's segmented
  // messages under OXEL_OPTION_ISO_STRICT; set before any traffic.
  void UseConnectionGate(std::shared_ptr<ConnectionGate> connectionGate) {
    gate = std::move(connectionGate);
  }
  ConnectionGate* Gate() const { return gate.get(); }

  // Delivers one complete message to the response queue while a request runs
  // and the message's first frame (its only one, for a single frame) arrived
  // after the request began.
  void Notify(const uint8_t* data, uint32_t len, SysTime firstFrameTime);
  // Hands one frame (a single, first or flow control frame) of len bytes,
  // encoded with the parameters `p`, to the host in one call, not cut: its
  // length is the encoding's whatever SetParam does meanwhile (the keep-alive
  // runs beside SetParam). Its type byte is as FrameTypeFrom says.
  uint32_t TransmitFrame(const _OXEL_TRANS_PARAM& p, const uint8_t* data, uint32_t len);
  // Consecutive frames built in place (CANDriver::TransmitRecords), cut at
  // the driver's max_frame_len. Every frame leaves through one of the two.
  uint32_t TransmitRecords(_OXEL_FRAME* frames, uint32_t count);

  // The receiver's state changed at `time`: counted for every event, and the
  // waiter of the exchange, if any, woken when it must judge anew.
  void SignalReceiveEvent(ReceiveEvent event, SysTime time = SysNow());

  // A queued message with its verdict for the exchange, judged on the
  // dispatch thread as the message completed.
  struct QueuedMessage {
    std::vector<uint8_t> bytes;
    AnswerKind kind;
  };

  // The request exchange's operations (RequestExchange, on the request
  // thread under the instance lock; Cancelled from anywhere).
  //
  // Opens an exchange for service `sid`: answers count from now on and are
  // judged for it, earlier ones are dropped, and the receiver expects a new
  // answer.
  void OpenExchange(uint8_t sid, bool anyNrc);
  // Posts the request message, encoded with the exchange's snapshot. A stop
  // since the exchange opened that comes before the first frame sends
  // nothing.
  TransmitOutcome PostMessage(const ConfigPtr& config, const std::vector<uint8_t>& message);
  // Takes the oldest queued message; false when the queue is empty, which
  // takes a complete receiver back to idle under the queue's lock (so a
  // message completed meanwhile keeps it complete).
  bool TakeMessage(QueuedMessage& message);
  // The answer's message becomes the response buffer, valid until the next
  // request on this transport; returns where it now lives.
  const std::vector<uint8_t>& KeepResponse(std::vector<uint8_t>&& message);
  // The receiver as an exchange judges it: the state, then the time of the
  // frame it speaks of (read in this order).
  struct ReceiveState {
    uint32_t state;
    SysTime lastFrame;
  };
  ReceiveState Receiving() const;
  // Hands the frames still queued in the driver to the receiver before a
  // decision that rests on them, unless a stop comes first; false when none
  // were queued.
  bool HandleQueuedFrames() {
    return driver->HandleQueuedNow([this] { return Cancelled(); });
  }
  bool Cancelled() const { return cancelFlag.load(); }
  // Receive events: the count so far, and a wait until the count moves past
  // `seen` or `waiter.due` passes (without a due time, until an event).
  uint64_t EventCount();
  void WaitForEvent(uint64_t seen, const EventWaiter& waiter);

private:
  friend struct TransportProbe; // tests

  void OnFrame(const uint8_t* data, uint32_t len, SysTime time);
  // Builds the next snapshot from the current one and swaps it in.
  template <typename Change> void Reconfigure(Change change);

  void SetAddressing(const _OXEL_ADDRESSING_PARAM& addressing);

  const FrameTypeFrom frameTypeFrom;
  const TransportRole role;
  std::shared_ptr<CANDriver> driver;
  std::shared_ptr<ConnectionGate> gate; // set before traffic, then only read
  std::unique_ptr<Transmittor> transmitter;
  std::unique_ptr<Receiver> receiver;

  mutable std::mutex configMutex;
  // guarded by configMutex; replaced whole, never changed in place
  ConfigPtr config = std::make_shared<const TransportConfig>();

  std::recursive_mutex queueMutex;
  std::deque<QueuedMessage> responseQueue; // guarded by queueMutex
  uint8_t exchangeSid = 0;                 // guarded by queueMutex: the request's service
  bool exchangeAnyNrc = false;             // guarded by queueMutex: OXEL_OPTION_ANY_NRC

  std::vector<uint8_t> responseBuffer; // request thread only (under the instance lock)
  std::atomic<bool> running{false};    // atomic: true while Request runs; read by Notify
  std::atomic<bool> cancelFlag{false}; // atomic: set by Stop from any thread, cleared per request
  std::atomic<SysTime> requestStart{SysTime{}}; // set by each request before it empties the queue
                                                // under queueMutex; read by Notify under queueMutex

  // Receive events for OXEL_OPTION_EVENT_WAIT: a message completed, our flow
  // control frame went out or failed, or Stop.
  std::mutex eventMutex;
  std::condition_variable eventCond;
  uint64_t eventCount = 0;                  // guarded by eventMutex
  std::optional<EventWaiter> eventWaiter{}; // guarded by eventMutex: the exchange sleeping
};

// One request/response exchange on the requesting thread: prepare (address,
// message, empty queue), send, then wait for the answer.
class RequestExchange {
public:
  RequestExchange(CANTransport& transport, const _OXEL_REQUEST& request, _OXEL_RESPONSE& response);
  void Run();

private:
  // Each returns false when the exchange is over (the status is set).
  bool Prepare();
  bool SendRequest();
  void AwaitAnswer();
  // Takes queued messages until one answers the request.
  bool TakeAnswer();
  bool EndIfCancelled();
  void Finish(uint8_t status) { response.status = status; }
  // The verdict on the receiver's state now. A timeout is judged only on
  // every frame that arrived so far: frames still queued are handled first.
  WaitVerdict Judge(uint32_t& rxState, SysTime& lastFrame);
  // The 1 ms poll, or with event wait until an event that concerns it or
  // the verdict on `rxState` (as last judged) falls due.
  void WaitNextPoll(uint64_t seenEvent, bool eventWait, uint32_t rxState, SysTime lastFrame);

  CANTransport& transport;
  const _OXEL_REQUEST request;
  _OXEL_RESPONSE& response;
  const ConfigPtr config; // read once for the whole exchange
  std::vector<uint8_t> message;
  SysTime waitStart{};
  Milliseconds limit{0};
};

} // namespace oxel
