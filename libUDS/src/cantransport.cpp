#include "cantransport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <sys/prctl.h>

#include "log.h"

namespace oxel {

namespace {

int64_t Nanos(SysTime t) {
  return t.time_since_epoch().count();
}
int64_t NowNs() {
  return Nanos(SysNow());
}

// Reassembly memory follows what arrives, not what a first frame announces:
// a forged length of 4 GiB costs nothing until the bytes actually come.
constexpr uint32_t kInitialReassembly = 4096;

} // namespace

uint32_t CanFdLength(uint32_t k) {
  static constexpr std::array<uint32_t, 8> kLengths{8, 12, 16, 20, 24, 32, 48, 64};
  for (uint32_t length : kLengths)
    if (k <= length)
      return length;
  return 64;
}

uint32_t FrameLength(uint32_t k, uint8_t padding, uint8_t maxFrameLen) {
  if (padding == 2)
    return maxFrameLen;
  if (k <= 8)
    return padding == 1 ? 8 : k;
  return CanFdLength(k);
}

bool ValidTransmitParam(const _OXEL_TRANS_PARAM& p) {
  if (p.version == 0)
    return p.max_frame_len == 8;
  if (p.version != 1)
    return false;
  return p.max_frame_len >= 8 && p.max_frame_len <= 64 &&
         CanFdLength(p.max_frame_len) == p.max_frame_len;
}

uint16_t ClampFcTimeout(uint16_t ms) {
  if (ms == 0)
    return 1000;
  if (ms < 20)
    return 20;
  if (ms > 10000)
    return 10000;
  return ms;
}

std::chrono::microseconds StMinDuration(uint8_t stMin, bool isoStrict) {
  constexpr uint8_t kLongestMs = 0x7F;
  constexpr uint8_t kFirstHundredsOfUs = 0xF1;
  constexpr uint8_t kLastHundredsOfUs = 0xF9;
  if (!isoStrict || stMin <= kLongestMs)
    return std::chrono::milliseconds(stMin);
  if (stMin >= kFirstHundredsOfUs && stMin <= kLastHundredsOfUs)
    return std::chrono::microseconds(100 * (stMin - kFirstHundredsOfUs + 1));
  return std::chrono::milliseconds(kLongestMs);
}

// ---------------------------------------------------------------------------
// Receiver

Receiver::Receiver(CANTransport* ownerTransport) : owner(ownerTransport) {}

void Receiver::SetParam(const _OXEL_TRANS_PARAM& p) {
  std::lock_guard<std::mutex> lock(paramMutex);
  param = p;
}

_OXEL_TRANS_PARAM Receiver::Param() const {
  std::lock_guard<std::mutex> lock(paramMutex);
  return param;
}

void Receiver::OnSingleFrame(const uint8_t* data, uint32_t len, SysTime time) {
  if (len == 1)
    return;
  const uint32_t shortLength = data[0] & 0x0F;
  if (shortLength != 0) {
    if (len <= shortLength)
      return;
    owner->Notify(data + 1, shortLength, Nanos(time));
    return;
  }
  // Escape form: 00 SF_DL, data from byte 2.
  if (len == 2)
    return;
  const uint32_t length = data[1];
  if (length >= len - 1)
    return;
  owner->Notify(data + 2, length, Nanos(time));
}

void Receiver::OnFirstFrame(const uint8_t* data, uint32_t len) {
  if (len <= 2)
    return;
  uint32_t length = (uint32_t{data[0] & 0x0Fu} << 8) | data[1];
  uint32_t offset = 2;
  if (length == 0) {
    // Escape form: 10 00 and a 32-bit big-endian length.
    if (len <= 6)
      return;
    length =
        (uint32_t{data[2]} << 24) | (uint32_t{data[3]} << 16) | (uint32_t{data[4]} << 8) | data[5];
    offset = 6;
  }
  // A first frame that announces no more than it carries is not a valid
  // segmented message (it would have been a single frame); taking it would
  // also put more bytes into the message than it is long.
  if (length <= len - offset)
    return;

  buffer.clear();
  buffer.reserve(std::min(length, kInitialReassembly));
  buffer.insert(buffer.end(), data + offset, data + len);
  messageLength = length;
  received = len - offset;
  flowStep = STEP_FIRST_FRAME;
  expectedSn = 1;
  state.store(RX_FLOW_CONTROL);
  SendFlowControl();
}

void Receiver::SendFlowControl() {
  const _OXEL_TRANS_PARAM p = Param();
  uint8_t frame[kFlowControlLength];
  std::memset(frame, p.fill_byte, sizeof frame);
  frame[0] = N_PCI_FC | FS_CTS;
  frame[1] = p.block_size;
  frame[2] = p.st_min;

  flowControlTime = NowNs();
  const uint32_t result = owner->TransmitSingleFrame(frame, sizeof frame);
  if (result != 0) {
    flowStep = STEP_NONE;
    state.store(RX_ERROR);
    owner->SignalReceiveEvent();
    return;
  }
  flowStep = STEP_FLOW_CONTROL;
  blockSize = p.block_size;
  blockCounter = p.block_size;
  // The time first: the exchange reads the state, then the time.
  lastCfTime.store(NowNs());
  state.store(RX_CONSECUTIVE);
}

void Receiver::OnConsecutiveFrame(const uint8_t* data, uint32_t len, SysTime time) {
  const int64_t t = Nanos(time);
  if (t < flowControlTime)
    return; // sent before the peer could have seen our latest flow control frame
  if (len == 1)
    return;
  if (flowStep != STEP_FLOW_CONTROL)
    return;
  // A message already complete is not delivered again by late or repeated
  // consecutive frames; the next first frame starts over.
  if (received >= messageLength)
    return;

  const uint8_t sn = data[0] & 0x0F;
  if (sn != expectedSn)
    return;
  if (blockSize != 0) {
    if (blockCounter <= 0)
      return;
    --blockCounter;
  }
  // Only a frame that continues the message restarts the 1000 ms wait for
  // the next one: frames out of sequence or out of a block would otherwise
  // let a confused peer hold the request for as long as it keeps sending.
  lastCfTime.store(t);
  expectedSn = static_cast<uint8_t>((expectedSn + 1) & 0x0F);

  const uint32_t n = std::min(messageLength - received, len - 1);
  buffer.insert(buffer.end(), data + 1, data + 1 + n);
  received += n;

  if (received >= messageLength) {
    owner->Notify(buffer.data(), messageLength, t);
    return;
  }
  state.store(RX_CONSECUTIVE);
  if (blockSize != 0 && blockCounter == 0) {
    state.store(RX_FLOW_CONTROL);
    SendFlowControl();
  }
}

// ---------------------------------------------------------------------------
// Transmittor

Transmittor::Transmittor(CANTransport* owner) : transport(owner) {}

Transmittor::~Transmittor() {
  Cancel();
  if (thread.joinable())
    thread.join();
}

void Transmittor::SetParam(const _OXEL_TRANS_PARAM& p) {
  std::lock_guard<std::mutex> lock(mutex);
  param = p;
  workParam = p;
  workParam.fc_timeout = ClampFcTimeout(p.fc_timeout);
}

_OXEL_TRANS_PARAM Transmittor::Param() const {
  std::lock_guard<std::mutex> lock(mutex);
  return param;
}

_OXEL_TRANS_PARAM Transmittor::WorkParam() const {
  std::lock_guard<std::mutex> lock(mutex);
  return workParam;
}

uint32_t Transmittor::Step() const {
  std::lock_guard<std::mutex> lock(mutex);
  return step;
}

void Transmittor::SetStep(uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex);
  step = value;
}

void Transmittor::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    cancel.store(1);
  }
  cond.notify_all();
}

void Transmittor::HandOver(const uint8_t* data, uint32_t len) {
  if (len < 3)
    return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (step != STEP_FIRST_FRAME && step != STEP_CONSECUTIVE && step != STEP_FLOW_CONTROL)
      return;
    fcTime = rxTime;
    fcStatus = data[0] & 0x0F;
    workParam.block_size = data[1];
    if (workParam.fixed_st_min == 0)
      workParam.tx_st_min = data[2];
    step = STEP_FLOW_CONTROL;
  }
  cond.notify_one();
}

uint32_t Transmittor::Transmit(const uint8_t* data, uint32_t len) {
  const _OXEL_TRANS_PARAM p = Param();
  if (!ValidTransmitParam(p)) {
    TheLog().Write(1, "invalid transport parameters: version %u, max_frame_len %u", p.version,
                   p.max_frame_len);
    return 1;
  }
  const bool isoStrict = (transport->SessionParam().options & OXEL_OPTION_ISO_STRICT) != 0;
  const uint32_t m = p.max_frame_len;
  if (len <= 7 || (p.version == 1 && m > 8 && len <= m - 2))
    return TransmitSingle(p, isoStrict, data, len);

  if (p.version == 0 && len > kMaxLength12Bit) {
    TheLog().Write(1, "message of %u bytes too long for the 2004 edition", len);
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    cancel.store(0);
  }
  active = p;
  activeIsoStrict = isoStrict;
  thread = std::thread([this, data, len] { TransmitMultiFrame(data, len); });
  thread.join();
  uint32_t outcome;
  {
    std::lock_guard<std::mutex> lock(mutex);
    cancel.store(1);
    outcome = result;
    step = STEP_NONE;
  }
  return outcome;
}

uint32_t Transmittor::TransmitSingle(const _OXEL_TRANS_PARAM& p, bool isoStrict,
                                     const uint8_t* data, uint32_t len) {
  // The short form (byte 0 = length) holds up to 7 bytes. By default it is
  // used for every such message, whatever the frame's length, as older peers
  // expect; ISO 15765-2:2016 allows it only in frames of up to 8 bytes, and a
  // conforming receiver ignores it in a longer one (padding 2 on CAN FD).
  constexpr uint32_t kShortFormMax = 7;
  constexpr uint32_t kClassicFrame = 8;
  const bool escape =
      len > kShortFormMax ||
      (isoStrict && FrameLength(len + 1, p.padding, p.max_frame_len) > kClassicFrame);
  const uint32_t k = escape ? len + 2 : len + 1;
  const uint32_t frameLen = FrameLength(k, p.padding, p.max_frame_len);
  uint8_t frame[CANDriver::kMaxFrameData];
  std::memset(frame, p.fill_byte, frameLen);
  if (escape) {
    frame[0] = N_PCI_SF;
    frame[1] = static_cast<uint8_t>(len);
    std::memcpy(frame + 2, data, len);
  } else {
    frame[0] = static_cast<uint8_t>(N_PCI_SF | len);
    if (len)
      std::memcpy(frame + 1, data, len);
  }
  return transport->TransmitSingleFrame(frame, frameLen);
}

uint32_t Transmittor::TransmitMultiFrame(const uint8_t* data, uint32_t len) {
  // This worker's timed waits may end up to 50 us late by default (the
  // kernel's timer slack, which lets it group wake-ups); a separation time of
  // 100 us cannot spare that. The setting is this thread's alone.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // The worker is a thread boundary: nothing may escape it.
  try {
    result = SendMessage(data, len);
  } catch (const std::exception& e) {
    TheLog().Write(1, "multi-frame transmission failed: %s", e.what());
    result = 1;
  } catch (...) {
    TheLog().Write(1, "multi-frame transmission failed");
    result = 1;
  }
  return result;
}

// The first frame, then the consecutive frames under the peer's flow
// control; returns the outcome (0 sent, 1 failed).
uint32_t Transmittor::SendMessage(const uint8_t* data, uint32_t len) {
  const int64_t t0 = NowNs();
  SetStep(STEP_FIRST_FRAME);

  const uint32_t m = active.max_frame_len;
  uint8_t ff[CANDriver::kMaxFrameData];
  std::memset(ff, active.fill_byte, m);
  if (active.version == 1 && len > kMaxLength12Bit) {
    ff[0] = N_PCI_FF;
    ff[1] = 0;
    ff[2] = static_cast<uint8_t>(len >> 24);
    ff[3] = static_cast<uint8_t>(len >> 16);
    ff[4] = static_cast<uint8_t>(len >> 8);
    ff[5] = static_cast<uint8_t>(len);
    sentLen = m - 6;
    std::memcpy(ff + 6, data, sentLen);
  } else {
    ff[0] = static_cast<uint8_t>(N_PCI_FF | ((len >> 8) & 0x0F));
    ff[1] = static_cast<uint8_t>(len);
    sentLen = m - 2;
    std::memcpy(ff + 2, data, sentLen);
  }
  if (transport->TransmitSingleFrame(ff, m) != 0) {
    SetStep(STEP_NONE);
    return 1;
  }
  if (!WaitFlowControl(t0, "FF wait FC timeout (%dms)", "cancel"))
    return 1;
  return SendConsecutiveFrames(data, len);
}

// Acts on flow control frames and sends consecutive frames until the message
// is out or fails; returns the outcome (0 sent, 1 failed).
uint32_t Transmittor::SendConsecutiveFrames(const uint8_t* data, uint32_t len) {
  const uint32_t m = active.max_frame_len;
  std::vector<uint8_t> batch;
  uint8_t sn = 1;
  const char* timeoutLine = "FF wait FC timeout (%dms)";
  for (;;) {
    uint32_t status;
    uint32_t bs;
    uint32_t stMin;
    {
      std::lock_guard<std::mutex> lock(mutex);
      status = fcStatus;
      bs = workParam.block_size;
      stMin = workParam.tx_st_min;
    }
    if (status == FS_WAIT) {
      // The peer asks us to hold on, as often as it likes; but each WAIT
      // must be followed by another flow control frame within fc_timeout, or
      // a peer that falls silent after a WAIT would hold the request forever.
      // A cancel ends the wait quietly (the caller sees its own flag).
      uint16_t timeout;
      switch (AwaitFlowControl(kAnyFlowControl, timeout)) {
      case AfterWait::Cancelled:
        return 0;
      case AfterWait::TimedOut:
        TheLog().Write(1, timeoutLine, static_cast<int>(timeout));
        return 1;
      case AfterWait::Arrived:
        continue;
      }
    }
    if (status != FS_CTS) {
      TheLog().Write(1, "FC state (%d) error", static_cast<int>(status));
      return 1;
    }

    // A fixed separation is ours, in milliseconds; the peer's is read as the
    // session's options say.
    const std::chrono::microseconds separation =
        active.fixed_st_min != 0 ? std::chrono::milliseconds(stMin)
                                 : StMinDuration(static_cast<uint8_t>(stMin), activeIsoStrict);
    uint32_t count = 0; // consecutive frames sent in this block
    for (;;) {
      const uint32_t batchLimit = stMin != 0 ? 1 : bs == 0 ? 1000 : std::min(bs - count, 1000u);
      const int64_t tb = NowNs();
      SetStep(STEP_CONSECUTIVE);

      uint32_t remaining = len - sentLen;
      const uint32_t frames = std::min(batchLimit, (remaining + m - 1) / m);
      batch.clear();
      batch.reserve(size_t{frames} * m); // one allocation for the whole batch
      for (uint32_t i = 0; i < frames; ++i) {
        const uint32_t n = std::min(m - 1, len - sentLen);
        const uint32_t frameLen = FrameLength(n + 1, active.padding, active.max_frame_len);
        const size_t at = batch.size();
        batch.resize(at + frameLen, active.fill_byte);
        batch[at] = static_cast<uint8_t>(N_PCI_CF | sn);
        std::memcpy(batch.data() + at + 1, data + sentLen, n);
        sentLen += n;
        sn = static_cast<uint8_t>((sn + 1) & 0x0F);
      }
      if (transport->TransmitSingleFrame(batch.data(), static_cast<uint32_t>(batch.size())) != 0) {
        SetStep(STEP_NONE);
        return 1;
      }
      // The separation runs from the moment the host has taken the frame.
      const auto handedOver = std::chrono::steady_clock::now();
      remaining = len - sentLen;
      count += frames;

      if (remaining > 0 && stMin != 0 && (bs == 0 || count < bs))
        PauseUntil(handedOver + separation); // a cancel is acted on just below
      if (bs != 0 && count >= bs) {
        if (remaining == 0)
          return 0;
        timeoutLine = "CF wait FC timeout (%dms)";
        if (!WaitFlowControl(tb, timeoutLine, "2 cancel"))
          return 1;
        break; // act on the new flow control frame
      }
      if (remaining == 0)
        return 0;
      if (cancel.load()) {
        TheLog().Write(1, "2 cancel");
        return 1;
      }
    }
  }
}

// A timed wait alone wakes late by the timer slack and the scheduler's
// latency, often 50 to 100 us: more than a separation of 100 us can spare,
// and it adds up over a long message. So the pause sleeps until shortly
// before the deadline and spins, yielding the processor, over the rest. A
// cancel ends either part at once.
void Transmittor::PauseUntil(std::chrono::steady_clock::time_point deadline) {
  constexpr auto kSpin = std::chrono::microseconds(60);
  {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait_until(lock, deadline - kSpin, [this] { return cancel.load() != 0; });
  }
  while (cancel.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
}

// Waits up to fc_timeout for a flow control frame received at or after
// `since`, or for a cancel, and takes the frame (fcTime back to 0). One that
// arrived while the previous frames were still being handed to the host
// counts, so nothing is lost between sending and waiting. `timeout` tells
// how long the wait could last.
Transmittor::AfterWait Transmittor::AwaitFlowControl(int64_t since, uint16_t& timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  timeout = workParam.fc_timeout;
  auto done = [&] { return fcTime >= since || cancel.load() != 0; };
  if (!done()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    cond.wait_until(lock, deadline, done);
  }
  if (cancel.load() != 0)
    return AfterWait::Cancelled;
  if (fcTime < since)
    return AfterWait::TimedOut;
  fcTime = 0;
  return AfterWait::Arrived;
}

// AwaitFlowControl with the log lines of the first-frame and block waits.
bool Transmittor::WaitFlowControl(int64_t since, const char* timeoutLine, const char* cancelLine) {
  uint16_t timeout;
  switch (AwaitFlowControl(since, timeout)) {
  case AfterWait::Arrived:
    return true;
  case AfterWait::Cancelled:
    TheLog().Write(1, "%s", cancelLine);
    return false;
  case AfterWait::TimedOut:
    break;
  }
  TheLog().Write(1, timeoutLine, static_cast<int>(timeout));
  if (cancel.load() != 0) // came while the line was written
    TheLog().Write(1, "%s", cancelLine);
  return false;
}

// ---------------------------------------------------------------------------
// CANTransport

CANTransport::CANTransport() {
  driver = std::make_shared<CANDriver>();
  driver->AddReceiveHandler("cantp", [this](const uint8_t* data, uint32_t len, SysTime time) {
    OnFrame(data, len, time);
  });
  transmitter = std::make_unique<Transmittor>(this);
  receiver = std::make_unique<Receiver>(this);
}

CANTransport::~CANTransport() {
  Stop();
  // The receive handler uses the receiver and the transmitter: end the
  // dispatch thread before they go.
  driver->Shutdown();
}

void CANTransport::OnFrame(const uint8_t* data, uint32_t len, SysTime time) {
  if (len == 0)
    return;
  transmitter->rxTime = Nanos(time);
  switch (data[0] & 0xF0) {
  case N_PCI_SF:
    receiver->OnSingleFrame(data, len, time);
    break;
  case N_PCI_FF:
    receiver->OnFirstFrame(data, len);
    break;
  case N_PCI_CF:
    receiver->OnConsecutiveFrame(data, len, time);
    break;
  case N_PCI_FC:
    transmitter->HandOver(data, len);
    break;
  default:
    break;
  }
}

uint32_t CANTransport::TransmitSingleFrame(const uint8_t* data, uint32_t len) {
  // Every frame leaves through here. A host callback that throws, or an array
  // that cannot be allocated, is a failed send for the protocol rather than an
  // exception through the request, worker, dispatch or keep-alive thread
  // (a throw on the dispatch thread would leave our flow control half sent).
  try {
    return driver->Transmit(data, len);
  } catch (const std::exception& e) {
    TheLog().Write(1, "transmit failed: %s", e.what());
  } catch (...) {
    TheLog().Write(1, "transmit failed");
  }
  return 1;
}

uint32_t CANTransport::Send(const uint8_t* data, uint32_t len) {
  return transmitter->Transmit(data, len);
}

void CANTransport::SetParam(uint8_t type, void* param) {
  switch (type) {
  case OXEL_PARAM_SESSION: {
    std::lock_guard<std::mutex> lock(paramMutex);
    std::memcpy(&sessionParam, param, sizeof sessionParam);
    break;
  }
  case OXEL_PARAM_TRANSPORT: {
    _OXEL_TRANS_PARAM p;
    std::memcpy(&p, param, sizeof p);
    {
      std::lock_guard<std::mutex> lock(paramMutex);
      transParam = p;
    }
    transmitter->SetParam(p);
    receiver->SetParam(p);
    break;
  }
  case OXEL_PARAM_ADDRESS: {
    _OXEL_ADDRESS_PARAM address;
    std::memcpy(&address, param, sizeof address);
    {
      std::lock_guard<std::mutex> lock(paramMutex);
      address.frame_type = transParam.frame_type;
      address.max_frame_len = transParam.max_frame_len;
    }
    std::memcpy(static_cast<uint8_t*>(param) + offsetof(_OXEL_ADDRESS_PARAM, frame_type),
                &address.frame_type, 2);
    driver->SetAddress(address);
    break;
  }
  default:
    break;
  }
}

_OXEL_TRANS_PARAM CANTransport::TransParam() const {
  std::lock_guard<std::mutex> lock(paramMutex);
  return transParam;
}

_OXEL_SESSION_PARAM CANTransport::SessionParam() const {
  std::lock_guard<std::mutex> lock(paramMutex);
  return sessionParam;
}

void CANTransport::Stop() {
  cancelFlag.exchange(true);
  transmitter->Cancel();
  SignalReceiveEvent();
}

void CANTransport::Notify(const uint8_t* data, uint32_t len, int64_t lastFrameTime) {
  bool take = false;
  {
    // The checks, the push and the state change happen under the queue's
    // lock. A request stores its start before it empties the queue under
    // the same lock, so a message judged against the previous request's
    // start can never land in the next request's queue; and the exchange's
    // reset to idle after an empty queue cannot hide a message completed in
    // between.
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    // A message whose last frame came before the request began (queued while
    // alone flow control was on, or the rest of the previous request's
    // answers, handled only now) is not its answer.
    take = running.load() && data != nullptr && len != 0 && lastFrameTime >= requestStart.load();
    if (take) {
      if (TheLog().IsOpen())
        TheLog().Write(0, "CANTransport Rx: %s", TraceHex(data, len).c_str());
      responseQueue.emplace_back(data, data + len);
    }
    receiver->state.store(RX_COMPLETE);
  }
  if (take)
    SignalReceiveEvent();
}

void CANTransport::SignalReceiveEvent() {
  {
    std::lock_guard<std::mutex> lock(eventMutex);
    ++eventCount;
  }
  eventCond.notify_all();
}

uint64_t CANTransport::EventCount() {
  std::lock_guard<std::mutex> lock(eventMutex);
  return eventCount;
}

void CANTransport::WaitNextPoll(uint64_t seenEvent, bool eventWait) {
  constexpr auto kPoll = std::chrono::milliseconds(1);
  if (!eventWait) {
    std::this_thread::sleep_for(kPoll);
    return;
  }
  std::unique_lock<std::mutex> lock(eventMutex);
  eventCond.wait_for(lock, kPoll, [&] { return eventCount != seenEvent; });
}

void CANTransport::Request(const _OXEL_REQUEST* request, _OXEL_RESPONSE* response) {
  struct RunningScope {
    std::atomic<bool>& flag;
    explicit RunningScope(std::atomic<bool>& f) : flag(f) { flag.exchange(true); }
    ~RunningScope() { flag.exchange(false); }
  } scope(running);
  DoRequest(request, response);
}

void CANTransport::DoRequest(const _OXEL_REQUEST* requestRecord, _OXEL_RESPONSE* response) {
  if (!requestRecord || !response)
    return;
  cancelFlag.exchange(false);
  std::memset(response, 0, sizeof *response);
  response->positive = 1;

  _OXEL_REQUEST request;
  std::memcpy(&request, requestRecord, sizeof request);
  const _OXEL_SESSION_PARAM session = SessionParam();

  _OXEL_ADDRESS_PARAM address{};
  address.src = request.src;
  address.dst = request.dst;
  SetParam(OXEL_PARAM_ADDRESS, &address);

  const uint32_t dataLen = request.data ? request.data_len : 0;
  // The SID and 2^32 - 1 data bytes do not fit the 32-bit length of a message.
  if (dataLen == UINT32_MAX) {
    response->status = OXEL_STATUS_SEND_FAIL;
    return;
  }
  std::vector<uint8_t> pdu;
  pdu.reserve(size_t{dataLen} + 1);
  pdu.push_back(request.sid);
  if (dataLen)
    pdu.insert(pdu.end(), request.data, request.data + dataLen);

  requestStart.store(NowNs());
  {
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    responseQueue.clear();
  }
  receiver->state.store(RX_IDLE);

  if (cancelFlag.load()) {
    response->status = OXEL_STATUS_CANCEL;
    return;
  }
  if (Send(pdu.data(), static_cast<uint32_t>(pdu.size())) != 0) {
    response->status = OXEL_STATUS_SEND_FAIL;
    return;
  }
  if (request.sups && !(session.options & OXEL_OPTION_WAIT_SUPPRESSED)) {
    response->status = OXEL_STATUS_SUPPRESS_RESPONSE;
    return;
  }
  if (cancelFlag.load()) {
    response->status = OXEL_STATUS_CANCEL;
    return;
  }

  int64_t start = NowNs();
  uint32_t limit = session.request_timeout;
  const bool eventWait = session.options & OXEL_OPTION_EVENT_WAIT;
  for (;;) {
    const uint64_t seenEvent = eventWait ? EventCount() : 0;
    if (cancelFlag.load()) {
      response->status = OXEL_STATUS_CANCEL;
      return;
    }
    // Queued messages are examined at every poll, whatever the state: a
    // message completed just before the peer's next first frame moved the
    // receiver on still answers the request, rather than wait for a message
    // that may never complete. An empty queue takes a complete state back to
    // idle.
    if (DrainQueue(request, response, start, limit, session))
      return;
    switch (receiver->state.load()) {
    case RX_ERROR:
      response->status = OXEL_STATUS_SEND_FAIL;
      return;
    case RX_IDLE: {
      const int64_t elapsedMs = (NowNs() - start) / 1000000;
      if (elapsedMs > int64_t{limit}) {
        if (request.sups) {
          response->status = OXEL_STATUS_SUPPRESS_RESPONSE;
        } else {
          TheLog().Write(0, "wait for response frame timeout %dms", static_cast<int>(limit));
          response->status = OXEL_STATUS_TIMEOUT;
        }
        return;
      }
      break;
    }
    case RX_CONSECUTIVE:
      if (NowNs() - receiver->lastCfTime.load() > 1000999999) {
        TheLog().Write(0, "wait for consecutive frame timeout %dms", 1000);
        response->status = OXEL_STATUS_TIMEOUT;
        return;
      }
      break;
    default: // RX_FLOW_CONTROL: our flow control frame is on its way; RX_COMPLETE: a
             // message came after the look at the queue above, taken at the next poll
      break;
    }
    WaitNextPoll(seenEvent, eventWait);
  }
}

// Examines queued messages oldest first. Returns true when one answered the
// request (the response record is filled). When the queue runs empty the state
// goes back to idle under the queue's lock, so a message completed meanwhile
// keeps the state at complete and is examined at the next poll.
bool CANTransport::DrainQueue(const _OXEL_REQUEST& request, _OXEL_RESPONSE* response,
                              int64_t& start, uint32_t& limit, const _OXEL_SESSION_PARAM& session) {
  const uint32_t expected = uint32_t{request.sid} + 0x40;
  for (;;) {
    std::vector<uint8_t> message;
    {
      std::lock_guard<std::recursive_mutex> lock(queueMutex);
      if (responseQueue.empty()) {
        uint32_t complete = RX_COMPLETE;
        receiver->state.compare_exchange_strong(complete, RX_IDLE);
        return false;
      }
      message = std::move(responseQueue.front());
      responseQueue.pop_front();
    }
    if (message.empty())
      continue;
    if (message[0] == expected) {
      response->status = OXEL_STATUS_OK;
      response->response_sid = message[0];
      const uint32_t dataLen = static_cast<uint32_t>(message.size() - 1);
      response->data_len = dataLen;
      if (dataLen) {
        // The message itself becomes the instance's buffer (no second copy of
        // a long response); the data start after the response SID.
        responseBuffer = std::move(message);
        response->data = responseBuffer.data() + 1;
      }
      return true;
    }
    if (message.size() >= 3 && message[0] == 0x7F) {
      const uint8_t service = message[1];
      const uint8_t code = message[2];
      if (code == 0x78) {
        if (service == request.sid) {
          limit = session.pending_timeout;
          start = NowNs();
        }
        continue;
      }
      if (service == request.sid || (session.options & OXEL_OPTION_ANY_NRC)) {
        response->status = OXEL_STATUS_OK;
        response->positive = 0;
        response->response_sid = 0x7F;
        response->neg_sid = service;
        response->nrc = code;
        return true;
      }
    }
  }
}

} // namespace oxel
