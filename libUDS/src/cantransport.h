// ISO 15765-2 transport: one endpoint of an instance.
//
// Receive path (dispatch thread, one frame at a time), by the first byte:
//   0x0N / 0x00 LL  single frame      -> delivered at once           -> RX_COMPLETE
//   0x1N LL / 0x10 00 + 32-bit length -> first frame, our FC sent     -> RX_CONSECUTIVE or RX_ERROR
//   0x2N            consecutive frame -> reassembled; FC after a block -> RX_COMPLETE at the end
//   0x3N            peer's flow control -> handed to the Transmittor
// Frames that are short, out of sequence, outside a block, older than our last
// FC, or not a known kind are ignored without a trace.
//
// Request exchange (host thread): send, then poll the receiver's state every
// millisecond; a positive answer, a negative answer for our service (or any
// with OXEL_OPTION_ANY_NRC) ends it; NRC 0x78 restarts the clock with
// pending_timeout. Timeouts: P2/P2* while idle, 1000 ms between consecutive
// frames of a response. Cancel: Stop() sets a flag seen at the next poll.
//
// Send path: single frames are encoded on the caller's thread; longer messages
// go to the Transmittor's worker thread (first frame, then consecutive frames
// in batches under the peer's flow control).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "candriver.h"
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

constexpr uint32_t kMaxLength12Bit = 4095; // largest length of a 2004-edition first frame
constexpr uint32_t kFlowControlLength = 8;

// The frame lengths of ISO 11898-1 above 8 bytes: the CAN FD length of k
// bytes is the smallest of these not below k.
uint32_t CanFdLength(uint32_t k);
// Bytes a frame occupies that needs k bytes of PCI and data.
uint32_t FrameLength(uint32_t k, uint8_t padding, uint8_t maxFrameLen);
// version 0 or 1; max_frame_len a CAN FD length, and 8 with version 0.
bool ValidTransmitParam(const _OXEL_TRANS_PARAM& param);
// fc_timeout as the transmitter uses it: 0 -> 1000, 1..19 -> 20, > 10000 -> 10000.
uint16_t ClampFcTimeout(uint16_t ms);
// The pause between consecutive frames that the STmin byte of a peer's flow
// control frame asks for. By default every value is whole milliseconds (0xF1
// is 241 ms), as the peers this library grew up with expect. isoStrict reads
// it as ISO 15765-2 does: 0x00-0x7F milliseconds, 0xF1-0xF9 100-900
// microseconds, the reserved values the longest valid pause, 127 ms.
std::chrono::microseconds StMinDuration(uint8_t stMin, bool isoStrict);

class Receiver {
public:
  explicit Receiver(CANTransport* owner);

  void SetParam(const _OXEL_TRANS_PARAM& param);
  _OXEL_TRANS_PARAM Param() const;

  // Handlers of the receive path; dispatch thread only.
  void OnSingleFrame(const uint8_t* data, uint32_t len, SysTime time);
  void OnFirstFrame(const uint8_t* data, uint32_t len);
  void OnConsecutiveFrame(const uint8_t* data, uint32_t len, SysTime time);

  // Read by the request exchange, which also resets the state to RX_IDLE.
  std::atomic<uint32_t> state{RX_IDLE};
  std::atomic<int64_t> lastCfTime{0}; // ns since the epoch

  // Inspection for tests; dispatch thread values, read when it is quiet.
  uint32_t MessageLength() const { return messageLength; }
  uint32_t Received() const { return received; }
  uint32_t FlowStep() const { return flowStep; }
  size_t BufferCapacity() const { return buffer.capacity(); }

private:
  void SendFlowControl();

  mutable std::mutex paramMutex;
  _OXEL_TRANS_PARAM param{}; // guarded by paramMutex (written by the host's SetParam)
  CANTransport* const owner;

  // The fields below belong to the dispatch thread.
  uint32_t messageLength = 0;    // announced by the last first frame
  uint32_t received = 0;         // bytes of that message in the buffer
  std::vector<uint8_t> buffer;   // grows with the bytes received, never shrinks
  uint8_t expectedSn = 1;        // next sequence number
  uint32_t flowStep = STEP_NONE; // 0x10 FF taken, 0x30 our FC went out, 0xFF failed/none
  int32_t blockCounter = 0;      // consecutive frames left in this block
  uint8_t blockSize = 0;         // the BS our last flow control frame announced
  int64_t flowControlTime = 0;   // ns, taken just before our last FC was handed over
};

class Transmittor {
public:
  explicit Transmittor(CANTransport* transport);
  ~Transmittor();

  // Sends one message: a single frame on this thread, or a multi-frame
  // message on a worker thread that is joined before returning.
  uint32_t Transmit(const uint8_t* data, uint32_t len);
  // The worker's body; result is left in `result`.
  uint32_t TransmitMultiFrame(const uint8_t* data, uint32_t len);

  void SetParam(const _OXEL_TRANS_PARAM& param);
  // A flow control frame from the peer (dispatch thread).
  void HandOver(const uint8_t* data, uint32_t len);
  void Cancel();

  int64_t rxTime = 0; // receive time of the last frame seen; dispatch thread only

  // Inspection for tests.
  _OXEL_TRANS_PARAM Param() const;
  _OXEL_TRANS_PARAM WorkParam() const;
  uint32_t Step() const;

private:
  uint32_t TransmitSingle(const _OXEL_TRANS_PARAM& p, bool isoStrict, const uint8_t* data,
                          uint32_t len);
  uint32_t SendMessage(const uint8_t* data, uint32_t len);
  uint32_t SendConsecutiveFrames(const uint8_t* data, uint32_t len);
  enum class AfterWait { Arrived, Cancelled, TimedOut };
  // fcTime is 0 while no flow control frame waits to be taken: after a WAIT
  // any frame handed over is the next one.
  static constexpr int64_t kAnyFlowControl = 1;
  AfterWait AwaitFlowControl(int64_t since, uint16_t& timeout);
  bool WaitFlowControl(int64_t since, const char* timeoutLine, const char* cancelLine);
  // Returns at `deadline` (steady clock), not before, or at once on a cancel.
  void PauseUntil(std::chrono::steady_clock::time_point deadline);
  void SetStep(uint32_t value);

  mutable std::mutex mutex;
  std::condition_variable cond; // FC handed over (one waiter), cancel (all)

  _OXEL_TRANS_PARAM param{};     // guarded by mutex: configured copy
  _OXEL_TRANS_PARAM workParam{}; // guarded by mutex: clamped fc_timeout, peer's BS/STmin
  CANTransport* const transport;
  _OXEL_TRANS_PARAM active{};     // worker only: param as it was when the message started
  bool activeIsoStrict = false;   // worker only: OXEL_OPTION_ISO_STRICT as the message started
  uint32_t result = 0;            // worker only while it runs; read by Transmit after the join
  uint32_t step = STEP_NONE;      // guarded by mutex
  uint32_t sentLen = 0;           // worker only
  uint32_t fcStatus = FS_CTS;     // guarded by mutex
  int64_t fcTime = 0;             // guarded by mutex
  std::atomic<uint8_t> cancel{1}; // written under mutex so no waiter misses it; read anywhere
  std::thread thread;             // exists only while Transmit waits for the worker
};

class CANTransport : public ITransport {
public:
  CANTransport();
  ~CANTransport() override;
  CANTransport(const CANTransport&) = delete;
  CANTransport& operator=(const CANTransport&) = delete;

  uint32_t Send(const uint8_t* data, uint32_t len) override;
  void SetParam(uint8_t type, void* param) override;
  CANDriver* GetDriver() override { return driver.get(); }
  void Stop() override;
  void Request(const _OXEL_REQUEST* request, _OXEL_RESPONSE* response) override;

  void DoRequest(const _OXEL_REQUEST* request, _OXEL_RESPONSE* response);
  // Delivers one complete message to the response queue while a request runs
  // and the message's last frame (arrival, ns) came after the request began.
  void Notify(const uint8_t* data, uint32_t len, int64_t lastFrameTime);
  uint32_t TransmitSingleFrame(const uint8_t* data, uint32_t len);

  // This side's flow control frame could not be sent: wakes an event waiter.
  void SignalReceiveEvent();

  Receiver& GetReceiver() { return *receiver; }
  Transmittor& GetTransmittor() { return *transmitter; }
  _OXEL_TRANS_PARAM TransParam() const;
  _OXEL_SESSION_PARAM SessionParam() const;
  bool Running() const { return running.load(); }

private:
  void OnFrame(const uint8_t* data, uint32_t len, SysTime time);
  // Takes queued messages until one answers the request; see the .cpp.
  bool DrainQueue(const _OXEL_REQUEST& request, _OXEL_RESPONSE* response, int64_t& start,
                  uint32_t& limit, const _OXEL_SESSION_PARAM& session);
  void WaitNextPoll(uint64_t seenEvent, bool eventWait);
  uint64_t EventCount();

  std::shared_ptr<CANDriver> driver;
  std::unique_ptr<Transmittor> transmitter;
  std::unique_ptr<Receiver> receiver;

  mutable std::mutex paramMutex;
  _OXEL_TRANS_PARAM transParam{};     // guarded by paramMutex
  _OXEL_SESSION_PARAM sessionParam{}; // guarded by paramMutex

  std::recursive_mutex queueMutex;
  std::deque<std::vector<uint8_t>> responseQueue; // guarded by queueMutex

  std::vector<uint8_t> responseBuffer;  // request thread only (under the instance lock)
  std::atomic<bool> running{false};     // atomic: true while Request runs; read by Notify
  std::atomic<bool> cancelFlag{false};  // atomic: set by Stop from any thread, cleared per request
  std::atomic<int64_t> requestStart{0}; // ns, set by each request before it empties the queue under
                                        // queueMutex; read by Notify under queueMutex

  // Receive events for OXEL_OPTION_EVENT_WAIT: a message completed, our flow
  // control frame failed, or Stop.
  std::mutex eventMutex;
  std::condition_variable eventCond;
  uint64_t eventCount = 0; // guarded by eventMutex
};

} // namespace oxel
