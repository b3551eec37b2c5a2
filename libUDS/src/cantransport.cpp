// SPDX-License-Identifier: MIT
#include "cantransport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <sys/prctl.h>
#include <thread>

#include "log.h"
#include "oxelassert.h"

namespace oxel {

namespace {

// Whole milliseconds from `from` to `to`, cut toward zero as the limits are
// compared: a limit of 1000 ms is over at 1001 ms.
Milliseconds Elapsed(SysTime from, SysTime to) {
  return std::chrono::duration_cast<Milliseconds>(to - from);
}

// Consecutive frames per call of the host's transmit callback at most.
constexpr uint32_t kMaxBatchFrames = 1000;

// Reassembly memory follows what arrives, not what a first frame announces:
// a forged length of 4 GiB costs nothing until the bytes actually come.
constexpr uint32_t kInitialReassembly = 4096;

// A buffer that grew for a message above this size gives its memory back
// once that message is done; up to it the storage is kept and reused, so
// ordinary messages cost no allocation.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

void ReleaseIfLarge(std::vector<uint8_t>& buffer) {
  if (buffer.capacity() > kKeptBufferCapacity)
    std::vector<uint8_t>().swap(buffer);
}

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

bool ValidAddressing(const _OXEL_ADDRESSING_PARAM& addressing) {
  return addressing.mode == OXEL_ADDRESSING_NORMAL || addressing.mode == OXEL_ADDRESSING_EXTENDED ||
         addressing.mode == OXEL_ADDRESSING_MIXED;
}

FrameAddresses ResolveAddresses(const _OXEL_ADDRESSING_PARAM& addressing, TransportRole role) {
  const bool keepAlive = role == TransportRole::KeepAlive;
  switch (addressing.mode) {
  case OXEL_ADDRESSING_EXTENDED:
    return {keepAlive ? addressing.tester_present_address : addressing.target_address,
            addressing.source_address};
  case OXEL_ADDRESSING_MIXED:
    return {keepAlive ? addressing.tester_present_address : addressing.address_extension,
            addressing.address_extension};
  default:
    return {};
  }
}

uint16_t ClampFcTimeout(uint16_t ms) {
  if (ms == 0)
    return static_cast<uint16_t>(kDefaultFcTimeout.count());
  return static_cast<uint16_t>(
      std::clamp<Milliseconds::rep>(ms, kMinFcTimeout.count(), kMaxFcTimeout.count()));
}

Microseconds StMinDuration(uint8_t stMin, bool isoStrict) {
  constexpr uint8_t kLongestMs = 0x7F;
  constexpr uint8_t kFirstHundredsOfUs = 0xF1;
  constexpr uint8_t kLastHundredsOfUs = 0xF9;
  if (!isoStrict || stMin <= kLongestMs)
    return Milliseconds(stMin);
  if (stMin >= kFirstHundredsOfUs && stMin <= kLastHundredsOfUs)
    return Microseconds(100 * (stMin - kFirstHundredsOfUs + 1));
  return Milliseconds(kLongestMs);
}

AnswerKind ClassifyAnswer(const uint8_t* message, size_t length, uint8_t sid, bool anyNrc) {
  if (length == 0)
    return AnswerKind::NotOurs;
  if (uint32_t{message[0]} == uint32_t{sid} + kPositiveResponseOffset)
    return AnswerKind::Positive;
  if (length < 3 || message[0] != kNegativeResponseSid)
    return AnswerKind::NotOurs;
  const uint8_t service = message[1];
  const uint8_t code = message[2];
  if (code == kNrcResponsePending)
    return service == sid ? AnswerKind::Pending : AnswerKind::NotOurs;
  return service == sid || anyNrc ? AnswerKind::Negative : AnswerKind::NotOurs;
}

WaitVerdict JudgeWait(uint32_t rxState, SysTime now, SysTime waitStart, Milliseconds limit,
                      SysTime lastFrame) {
  switch (rxState) {
  case RX_ERROR:
    return WaitVerdict::ReceiveFailed;
  case RX_IDLE:
    return Elapsed(waitStart, now) > limit ? WaitVerdict::ResponseTimeout
                                           : WaitVerdict::KeepWaiting;
  case RX_CONSECUTIVE:
    return Elapsed(lastFrame, now) > kConsecutiveFrameTimeout ? WaitVerdict::ConsecutiveFrameTimeout
                                                              : WaitVerdict::KeepWaiting;
  default: // RX_FLOW_CONTROL: our flow control frame is on its way; RX_COMPLETE: a message
           // came after the look at the queue, taken at the next poll
    return WaitVerdict::KeepWaiting;
  }
}

std::optional<SysTime> VerdictDue(uint32_t rxState, SysTime now, SysTime waitStart,
                                  Milliseconds limit, SysTime lastFrame) {
  // Elapsed cuts toward zero, so "more than limit" starts a whole
  // millisecond after the limit.
  switch (rxState) {
  case RX_IDLE:
    return waitStart + limit + Milliseconds(1);
  case RX_CONSECUTIVE:
    return lastFrame + kConsecutiveFrameTimeout + Milliseconds(1);
  case RX_FLOW_CONTROL: // sending our flow control frame ends with an event
    return std::nullopt;
  default: // RX_COMPLETE: a message to look at; RX_ERROR: over
    return now;
  }
}

bool EventWakesWaiter(ReceiveEvent event, SysTime time, const EventWaiter& waiter) {
  if (!waiter.due)
    return true;
  switch (event) {
  case ReceiveEvent::FlowControlSent:
    return *waiter.due > *VerdictDue(RX_CONSECUTIVE, time, time, Milliseconds(0), time);
  case ReceiveEvent::OtherMessage:
    return *waiter.due > waiter.responseDue;
  default: // an answer, our failed flow control frame, a stop: the exchange ends or changes
    return true;
  }
}

// ---------------------------------------------------------------------------
// Receiver

Receiver::Receiver(CANTransport* ownerTransport) : owner(ownerTransport) {}

void Receiver::SettleIfComplete() {
  uint32_t complete = RX_COMPLETE;
  state.compare_exchange_strong(complete, RX_IDLE);
}

CANDriver::HoldBudget Receiver::Window() const {
  CANDriver::HoldBudget window;
  window.pci = N_PCI_CF;
  window.frames = blockSize == 0 ? UINT32_MAX : static_cast<uint32_t>(std::max(blockCounter, 0));
  window.bytes = messageLength - received;
  return window;
}

// The frames the driver may hold are those this receiver would only append:
// the same rule (HoldBudget::EndsNothing) on the same window that
// OnConsecutiveFrame acts by.
CANDriver::HoldBudget Receiver::QuietFrames() const {
  return flowStep == STEP_FLOW_CONTROL ? Window() : CANDriver::HoldBudget{};
}

void Receiver::OnSingleFrame(const uint8_t* data, uint32_t len, SysTime time) {
  if (len == 1)
    return;
  const uint32_t shortLength = data[0] & 0x0F;
  if (shortLength != 0) {
    if (len <= shortLength)
      return;
    owner->Notify(data + 1, shortLength, time);
    return;
  }
  // Escape form: 00 SF_DL, data from byte 2.
  if (len == 2)
    return;
  const uint32_t length = data[1];
  if (length >= len - 1)
    return;
  owner->Notify(data + 2, length, time);
}

void Receiver::OnFirstFrame(const uint8_t* data, uint32_t len, SysTime time) {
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

  ReleaseIfLarge(buffer); // a large message left unfinished
  // Our flow control frames of this message all follow one configuration.
  config = owner->Config();
  buffer.clear();
  buffer.reserve(std::min(length, kInitialReassembly));
  buffer.insert(buffer.end(), data + offset, data + len);
  messageLength = length;
  messageStart = time;
  received = len - offset;
  OXEL_ASSERT(received < messageLength);
  flowStep = STEP_FIRST_FRAME;
  expectedSn = 1;
  state.store(RX_FLOW_CONTROL);
  SendFlowControl();
}

void Receiver::SendFlowControl() {
  const _OXEL_TRANS_PARAM& p = config->trans;
  // The address byte (if any) and 3 bytes, padded to 8 in either case.
  uint8_t frame[kFlowControlLength];
  std::memset(frame, p.fill_byte, sizeof frame);
  uint8_t* pci = config->Address(frame);
  pci[0] = N_PCI_FC | FS_CTS;
  pci[1] = p.block_size;
  pci[2] = p.st_min;

  flowControlTime = SysNow();
  const uint32_t result = owner->TransmitFrame(p, frame, sizeof frame);
  if (result != 0) {
    flowStep = STEP_NONE;
    state.store(RX_ERROR);
    owner->SignalReceiveEvent(ReceiveEvent::FlowControlFailed);
    return;
  }
  flowStep = STEP_FLOW_CONTROL;
  blockSize = p.block_size;
  blockCounter = p.block_size;
  // The time first: the exchange reads the state, then the time.
  lastCfTime.store(SysNow());
  state.store(RX_CONSECUTIVE);
  // The wait for the next consecutive frame starts now: an exchange that saw
  // our flow control frame on its way has no deadline, and one sleeping
  // towards a longer response timeout must look again by then.
  owner->SignalReceiveEvent(ReceiveEvent::FlowControlSent, lastCfTime.load());
}

void Receiver::OnConsecutiveFrame(const uint8_t* data, uint32_t len, SysTime time) {
  if (time < flowControlTime)
    return; // sent before the peer could have seen our latest flow control frame
  if (len == 1)
    return;
  if (flowStep != STEP_FLOW_CONTROL)
    return;
  const CANDriver::HoldBudget window = Window();
  // A message already complete is not delivered again by late or repeated
  // consecutive frames; the next first frame starts over.
  if (window.bytes == 0)
    return;

  const uint8_t sn = data[0] & 0x0F;
  if (sn != expectedSn)
    return;
  if (window.frames == 0)
    return; // outside the block our flow control frame granted
  if (blockSize != 0)
    --blockCounter;
  // Only a frame that continues the message restarts the 1000 ms wait for
  // the next one: frames out of sequence or out of a block would otherwise
  // let a confused peer hold the request for as long as it keeps sending.
  lastCfTime.store(time);
  expectedSn = static_cast<uint8_t>((expectedSn + 1) & 0x0F);

  const uint32_t n = std::min(window.bytes, len - 1);
  buffer.insert(buffer.end(), data + 1, data + 1 + n);
  received += n;
  // The bytes of a message never go past the length its first frame
  // announced: the rest of a frame's payload is padding.
  OXEL_ASSERT(received <= messageLength && buffer.size() == received);

  if (window.EndsNothing(len - 1)) {
    state.store(RX_CONSECUTIVE);
    return;
  }
  if (received == messageLength) {
    owner->Notify(buffer.data(), messageLength, messageStart);
    ReleaseIfLarge(buffer);
    return;
  }
  // The last frame of the block: our next flow control frame.
  OXEL_ASSERT(blockSize != 0 && blockCounter == 0);
  state.store(RX_FLOW_CONTROL);
  SendFlowControl();
}

// ---------------------------------------------------------------------------
// Transmittor

const Transmittor::StateLines& Transmittor::LinesOf(TxState state) {
  static constexpr StateLines kLines[] = {
      /* AwaitFirstFlowControl */ {"FF wait FC timeout (%dms)", "cancel"},
      /* AwaitBlockFlowControl */ {"CF wait FC timeout (%dms)", "2 cancel"},
      /* SendBlock */ {nullptr, "2 cancel"},
  };
  const auto index = static_cast<size_t>(state);
  OXEL_ASSERT(index < std::size(kLines)); // an end state writes no line of its own
  return kLines[index];
}

Transmittor::Transmittor(CANTransport* owner) : transport(owner) {}

Transmittor::~Transmittor() {
  Cancel();
  {
    std::lock_guard<std::mutex> lock(mutex);
    quit = true;
  }
  jobCond.notify_all();
  if (worker.joinable())
    worker.join();
}

void Transmittor::SetStep(uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex);
  step = value;
}

void Transmittor::Cancel() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    cancel.store(1);
    wake = workerWaiting;
  }
  if (wake)
    cond.notify_all();
}

void Transmittor::HandOver(const uint8_t* data, uint32_t len, SysTime time) {
  if (len < 3)
    return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (step != STEP_FIRST_FRAME && step != STEP_CONSECUTIVE && step != STEP_FLOW_CONTROL)
      return;
    flowControl.time = time;
    flowControl.status = data[0] & 0x0F;
    flowControl.blockSize = data[1];
    flowControl.stMin = data[2];
    ++flowControl.handedOver;
    step = STEP_FLOW_CONTROL;
    // A worker still handing frames to the host finds the frame when it
    // looks; only one asleep needs the wake-up.
    wake = workerWaiting;
  }
  if (wake)
    cond.notify_one();
}

TransmitOutcome Transmittor::Transmit(const ConfigPtr& config, const uint8_t* data, uint32_t len,
                                      const std::atomic<bool>* stop) {
  const _OXEL_TRANS_PARAM& p = config->trans;
  if (!ValidTransmitParam(p)) {
    TheLog().Write(LOG_ERROR, "invalid transport parameters: version %u, max_frame_len %u",
                   p.version, p.max_frame_len);
    return {};
  }
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  constexpr TransmitOutcome kNothingSent{1, true};
  if (stopped())
    return kNothingSent;
  const uint32_t m = p.max_frame_len;
  // An address byte takes one byte of every frame, the single frame's too.
  const uint32_t a = config->AddressBytes();
  if (len <= kMaxShortSingleFrame - a || (p.version == 1 && m > 8 && len <= m - 2 - a))
    return {TransmitSingle(*config, data, len), false};

  if (p.version == 0 && len > kMaxLength12Bit) {
    TheLog().Write(LOG_ERROR, "message of %u bytes too long for the 2004 edition", len);
    return {};
  }
  active = config;
  // ISO 15765-2: one message at a time on one connection, so no keep-alive
  // frame of ours on this identifier between the first and the last frame.
  const bool isoStrict = (config->session.options & OXEL_OPTION_ISO_STRICT) != 0;
  const ConnectionGate::Segmented segmented(isoStrict ? transport->Gate() : nullptr,
                                            transport->GetDriver()->Address().src, stopped);
  if (segmented.Stopped())
    return kNothingSent;
  return TransmitMultiFrame(data, len, stop);
}

uint32_t Transmittor::TransmitSingle(const TransportConfig& config, const uint8_t* data,
                                     uint32_t len) {
  // The short form (byte 0 = length) holds up to 7 bytes, 6 behind an
  // address byte. By default it is used for every such message, whatever the
  // frame's length, as older peers expect; ISO 15765-2:2016 allows it only in
  // frames of up to 8 bytes, and a conforming receiver ignores it in a longer
  // one (padding 2 on CAN FD).
  const _OXEL_TRANS_PARAM& p = config.trans;
  const bool isoStrict = (config.session.options & OXEL_OPTION_ISO_STRICT) != 0;
  constexpr uint32_t kClassicFrame = 8;
  const uint32_t a = config.AddressBytes();
  const bool escape =
      len > kMaxShortSingleFrame - a ||
      (isoStrict && FrameLength(a + len + 1, p.padding, p.max_frame_len) > kClassicFrame);
  const uint32_t k = a + (escape ? len + 2 : len + 1);
  const uint32_t frameLen = FrameLength(k, p.padding, p.max_frame_len);
  uint8_t frame[CANDriver::kMaxFrameData];
  std::memset(frame, p.fill_byte, frameLen);
  uint8_t* pci = config.Address(frame);
  if (escape) {
    pci[0] = N_PCI_SF;
    pci[1] = static_cast<uint8_t>(len);
    std::memcpy(pci + 2, data, len);
  } else {
    pci[0] = static_cast<uint8_t>(N_PCI_SF | len);
    if (len)
      std::memcpy(pci + 1, data, len);
  }
  return transport->TransmitFrame(p, frame, frameLen);
}

TransmitOutcome Transmittor::TransmitMultiFrame(const uint8_t* data, uint32_t len,
                                                const std::atomic<bool>* stop) {
  std::unique_lock<std::mutex> lock(mutex);
  // A stop of the message's exchange that came before this point counts;
  // one without an exchange does not. Stop sets the exchange's flag before
  // it takes this lock to set `cancel`, so a stop is seen here, or sets
  // `cancel` after this line: it is never lost.
  cancel.store(stop != nullptr && stop->load() ? 1 : 0);
  job.data = data;
  job.len = len;
  job.pending = true;
  job.done = false;
  if (!worker.joinable())
    worker = std::thread(&Transmittor::Work, this);
  // Woken after the lock is given up, or the worker would wake only to wait
  // for it: the first frame is the next thing on the bus.
  const bool wake = workerIdle;
  lock.unlock();
  if (wake)
    jobCond.notify_one();
  lock.lock();
  // The worker always ends a message (sent, failed, timed out or cancelled).
  callerWaiting = true;
  doneCond.wait(lock, [this] { return job.done; });
  callerWaiting = false;
  cancel.store(1);
  step = STEP_NONE;
  return job.outcome;
}

void Transmittor::Work() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    workerIdle = true;
    jobCond.wait(lock, [this] { return job.pending || quit; });
    workerIdle = false;
    if (quit)
      return;
    job.pending = false;
    const uint8_t* data = job.data;
    const uint32_t len = job.len;
    lock.unlock();
    RunJob(data, len);
    lock.lock();
  }
}

void Transmittor::RunJob(const uint8_t* data, uint32_t len) {
  TransmitOutcome outcome;
  // The worker is a thread boundary: nothing may escape it.
  try {
    outcome = SendMessage(data, len);
  } catch (const std::exception& e) {
    TheLog().Write(LOG_ERROR, "multi-frame transmission failed: %s", e.what());
  } catch (...) {
    TheLog().Write(LOG_ERROR, "multi-frame transmission failed");
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    job.outcome = outcome;
    job.done = true;
    wake = callerWaiting;
  }
  if (wake)
    doneCond.notify_one();
}

uint32_t Transmittor::SendFirstFrame(const uint8_t* data, uint32_t len) {
  const _OXEL_TRANS_PARAM& p = active->trans;
  const uint32_t m = p.max_frame_len;
  uint8_t ff[CANDriver::kMaxFrameData];
  std::memset(ff, p.fill_byte, m);
  // The frame's room after the address byte, if any.
  uint8_t* pci = active->Address(ff);
  const uint32_t room = m - active->AddressBytes();
  if (p.version == 1 && len > kMaxLength12Bit) {
    pci[0] = N_PCI_FF;
    pci[1] = 0;
    pci[2] = static_cast<uint8_t>(len >> 24);
    pci[3] = static_cast<uint8_t>(len >> 16);
    pci[4] = static_cast<uint8_t>(len >> 8);
    pci[5] = static_cast<uint8_t>(len);
    sentLen = room - 6;
    std::memcpy(pci + 6, data, sentLen);
  } else {
    pci[0] = static_cast<uint8_t>(N_PCI_FF | ((len >> 8) & 0x0F));
    pci[1] = static_cast<uint8_t>(len);
    sentLen = room - 2;
    std::memcpy(pci + 2, data, sentLen);
  }
  OXEL_ASSERT(sentLen < len); // a message that fits one frame is a single frame
  return transport->TransmitFrame(p, ff, m);
}

void Transmittor::BuildConsecutiveFrames(std::vector<_OXEL_FRAME>& records, const uint8_t* data,
                                         uint32_t len, uint32_t frames) {
  const _OXEL_TRANS_PARAM& p = active->trans;
  const uint32_t m = p.max_frame_len;
  // The address byte (if any) and the PCI byte in front of the data.
  const uint32_t header = active->AddressBytes() + 1;
  // Records come zeroed and are reused within the message: every byte a
  // frame leaves alone is still zero, but for the tail of a shorter frame,
  // which only the last frame of the message can be.
  if (records.size() < frames)
    records.resize(frames, _OXEL_FRAME{});
  for (uint32_t i = 0; i < frames; ++i) {
    _OXEL_FRAME& f = records[i];
    const uint32_t n = std::min(m - header, len - sentLen);
    const uint32_t frameLen = FrameLength(header + n, p.padding, p.max_frame_len);
    f.len = static_cast<uint8_t>(frameLen);
    uint8_t* pci = active->Address(f.data);
    pci[0] = static_cast<uint8_t>(N_PCI_CF | sn);
    std::memcpy(f.data + header, data + sentLen, n);
    if (header + n < frameLen)
      std::memset(f.data + header + n, p.fill_byte, frameLen - header - n);
    if (frameLen < m)
      std::memset(f.data + frameLen, 0, sizeof f.data - frameLen);
    sentLen += n;
    sn = static_cast<uint8_t>((sn + 1) & 0x0F);
  }
  OXEL_ASSERT(sentLen <= len); // the frames ask for no byte past the message
}

// The first frame, then the consecutive frames under the peer's flow
// control, one state handler at a time; returns the outcome (0 sent, 1
// failed).
//
//   AwaitFirstFlowControl --CTS--> SendBlock --block done--> AwaitBlockFlowControl
//                                     ^  |                          |
//                                     |  +--message done--> Sent    |
//                                     +-------------CTS-------------+
// A WAIT keeps the waiting state for the next flow control frame; a stop
// then ends as SentAfterWaitAndStop. Any other status, a timeout, a stop
// otherwise, or a frame the host refused ends as Failed.
TransmitOutcome Transmittor::SendMessage(const uint8_t* data, uint32_t len) {
  // A stop that came before the first frame: nothing of the message goes
  // out, and no line is written (the exchange reports its own stop).
  if (cancel.load() != 0)
    return {1, true};
  Message message;
  message.data = data;
  message.len = len;
  message.since = SysNow();
  SetStep(STEP_FIRST_FRAME);
  if (SendFirstFrame(data, len) != 0) {
    SetStep(STEP_NONE);
    return {};
  }
  sn = 1;
  TxState state = TxState::AwaitFirstFlowControl;
  while (!IsEnd(state))
    state = state == TxState::SendBlock ? SendBatch(message) : AwaitFlowControl(state, message);
  OXEL_ASSERT(state != TxState::Sent || sentLen == len); // sent means every byte
  return {state == TxState::Failed ? 1u : 0u, false};
}

// After a WAIT the next flow control frame handed over counts, and it must
// come within fc_timeout, or a peer that falls silent after a WAIT would hold
// the request forever. A stop then ends the wait quietly (the caller sees its
// own flag).
Transmittor::TxState Transmittor::AwaitFlowControl(TxState state, Message& message) {
  const StateLines& lines = LinesOf(state);
  const auto [end, fc] =
      WaitForFlowControl(message.afterWait ? std::nullopt : std::optional<SysTime>(message.since));
  switch (end) {
  case WaitEnd::Arrived:
    return OnFlowControl(state, fc, message);
  case WaitEnd::Cancelled:
    if (message.afterWait)
      return TxState::SentAfterWaitAndStop;
    TheLog().Write(LOG_ERROR, "%s", lines.cancel);
    return TxState::Failed;
  case WaitEnd::TimedOut:
    TheLog().Write(LOG_ERROR, lines.timeout, static_cast<int>(active->fcTimeout.count()));
    if (!message.afterWait && cancel.load() != 0) // came while the line was written
      TheLog().Write(LOG_ERROR, "%s", lines.cancel);
    return TxState::Failed;
  }
  return TxState::Failed;
}

Transmittor::TxState Transmittor::OnFlowControl(TxState state, const FlowControl& fc,
                                                Message& message) {
  message.afterWait = fc.status == FS_WAIT;
  if (message.afterWait)
    return state;
  if (fc.status != FS_CTS) {
    TheLog().Write(LOG_ERROR, "FC state (%d) error", static_cast<int>(fc.status));
    return TxState::Failed;
  }
  message.blockSize = fc.blockSize;
  message.separation = Separation(fc);
  message.sentInBlock = 0;
  return TxState::SendBlock;
}

// One batch: every frame the block and the data left allow in one call of
// the host, or one frame when a separation is asked for.
Transmittor::TxState Transmittor::SendBatch(Message& message) {
  const uint32_t m = active->trans.max_frame_len;
  const uint32_t bs = message.blockSize;
  const uint32_t batchLimit = message.separation.count() != 0 ? 1
                              : bs == 0                       ? kMaxBatchFrames
                                        : std::min(bs - message.sentInBlock, kMaxBatchFrames);
  const SysTime batchStart = SysNow();
  SetStep(STEP_CONSECUTIVE);
  const uint32_t frames = std::min(batchLimit, (message.len - sentLen + m - 1) / m);
  BuildConsecutiveFrames(message.records, message.data, message.len, frames);
  if (transport->TransmitRecords(message.records.data(), frames) != 0) {
    SetStep(STEP_NONE);
    return TxState::Failed;
  }
  message.sentInBlock += frames;
  const bool messageDone = sentLen == message.len;
  const bool blockDone = bs != 0 && message.sentInBlock >= bs;
  if (!messageDone && !blockDone && message.separation.count() != 0)
    PauseUnlessCancelled(message.separation); // a cancel is acted on just below
  if (messageDone)
    return TxState::Sent;
  if (blockDone) {
    message.since = batchStart;
    return TxState::AwaitBlockFlowControl;
  }
  if (cancel.load()) {
    TheLog().Write(LOG_ERROR, "%s", LinesOf(TxState::SendBlock).cancel);
    return TxState::Failed;
  }
  return TxState::SendBlock;
}

Microseconds Transmittor::Separation(const FlowControl& fc) const {
  const _OXEL_TRANS_PARAM& p = active->trans;
  if (p.fixed_st_min != 0)
    return StMinDuration(p.tx_st_min, false); // ours: always milliseconds
  return StMinDuration(fc.stMin, (active->session.options & OXEL_OPTION_ISO_STRICT) != 0);
}

namespace {

// Timed waits of a thread end up to its timer slack late (50 us by default,
// which lets the kernel group wake-ups); a separation of 100 us cannot spare
// that. The slack is the minimum while this lives and then goes back to what
// it was.
class MinimalTimerSlack {
public:
  MinimalTimerSlack() : previous(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL)) {
    if (previous > 1)
      prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
  ~MinimalTimerSlack() {
    if (previous > 1)
      prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous), 0UL, 0UL, 0UL);
  }
  MinimalTimerSlack(const MinimalTimerSlack&) = delete;
  MinimalTimerSlack& operator=(const MinimalTimerSlack&) = delete;

private:
  const int previous; // -1 if it could not be read: then nothing is changed
};

} // namespace

// It is called as soon as the host has taken the frame. A timed wait alone
// wakes late by the timer slack and the scheduler's latency, often 50 to
// 100 us: more than a separation of 100 us can spare, and it adds up over a
// long message. So the pause sleeps, with the least slack, to shortly before
// its deadline and spins, yielding the processor, over the rest. A cancel
// ends either part at once.
void Transmittor::PauseUnlessCancelled(Microseconds pause) {
  constexpr Microseconds kSpin{60};
  const SteadyTime deadline = SteadyNow() + pause;
  {
    const MinimalTimerSlack slack;
    std::unique_lock<std::mutex> lock(mutex);
    workerWaiting = true;
    WaitUntil(cond, lock, deadline - kSpin * kClockSpeed, [this] { return cancel.load() != 0; });
    workerWaiting = false;
  }
  while (cancel.load() == 0 && SteadyNow() < deadline)
    std::this_thread::yield();
}

// One that arrived while the previous frames were still being handed to the
// host counts, so nothing is lost between sending and waiting. The frame that
// ended the wait is taken: the next wait needs a new one.
Transmittor::WaitResult Transmittor::WaitForFlowControl(std::optional<SysTime> since) {
  std::unique_lock<std::mutex> lock(mutex);
  auto arrived = [&] {
    return flowControl.handedOver != flowControl.taken && (!since || flowControl.time >= *since);
  };
  auto done = [&] { return arrived() || cancel.load() != 0; };
  if (!done()) {
    const SteadyTime deadline = SteadyNow() + active->fcTimeout;
    workerWaiting = true;
    WaitUntil(cond, lock, deadline, done);
    workerWaiting = false;
  }
  if (cancel.load() != 0)
    return {WaitEnd::Cancelled, {}};
  if (!arrived())
    return {WaitEnd::TimedOut, {}};
  flowControl.taken = flowControl.handedOver;
  return {WaitEnd::Arrived, flowControl};
}

// ---------------------------------------------------------------------------
// CANTransport

CANTransport::CANTransport(FrameTypeFrom frameTypeSource, TransportRole transportRole)
    : frameTypeFrom(frameTypeSource), role(transportRole) {
  driver = std::make_shared<CANDriver>();
  driver->AddReceiveHandler("cantp", [this](const uint8_t* data, uint32_t len, SysTime time) {
    OnFrame(data, len, time);
  });
  transmitter = std::make_unique<Transmittor>(this);
  receiver = std::make_unique<Receiver>(this);
  driver->SetHoldPolicy([this] { return receiver->QuietFrames(); });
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
  switch (data[0] & 0xF0) {
  case N_PCI_SF:
    receiver->OnSingleFrame(data, len, time);
    break;
  case N_PCI_FF:
    receiver->OnFirstFrame(data, len, time);
    break;
  case N_PCI_CF:
    receiver->OnConsecutiveFrame(data, len, time);
    break;
  case N_PCI_FC:
    transmitter->HandOver(data, len, time);
    break;
  default:
    break;
  }
}

namespace {

// A host callback that throws, or an array that cannot be allocated, is a
// failed send for the protocol rather than an exception through the request,
// worker, dispatch or keep-alive thread (a throw on the dispatch thread would
// leave our flow control half sent).
template <typename Send> uint32_t FailedSendOnThrow(Send send) {
  try {
    return send();
  } catch (const std::exception& e) {
    TheLog().Write(LOG_ERROR, "transmit failed: %s", e.what());
  } catch (...) {
    TheLog().Write(LOG_ERROR, "transmit failed");
  }
  return 1;
}

} // namespace

uint32_t CANTransport::TransmitFrame(const _OXEL_TRANS_PARAM& p, const uint8_t* data,
                                     uint32_t len) {
  const std::optional<uint8_t> type = frameTypeFrom == FrameTypeFrom::Encoding
                                          ? std::optional<uint8_t>(p.frame_type)
                                          : std::nullopt;
  return FailedSendOnThrow([&] { return driver->TransmitFrame(data, len, type); });
}

uint32_t CANTransport::TransmitRecords(_OXEL_FRAME* frames, uint32_t count) {
  return FailedSendOnThrow([&] { return driver->TransmitRecords(frames, count); });
}

uint32_t CANTransport::Send(const uint8_t* data, uint32_t len) {
  return transmitter->Transmit(Config(), data, len).result;
}

ConfigPtr CANTransport::Config() const {
  std::lock_guard<std::mutex> lock(configMutex);
  return config;
}

template <typename Change> void CANTransport::Reconfigure(Change change) {
  std::lock_guard<std::mutex> lock(configMutex);
  auto next = std::make_shared<TransportConfig>(*config);
  change(*next);
  config = std::move(next);
}

void CANTransport::SetParam(uint8_t type, void* param) {
  switch (type) {
  case OXEL_PARAM_SESSION: {
    _OXEL_SESSION_PARAM session;
    std::memcpy(&session, param, sizeof session);
    Reconfigure([&](TransportConfig& next) { next.session = session; });
    break;
  }
  case OXEL_PARAM_TRANSPORT: {
    _OXEL_TRANS_PARAM trans;
    std::memcpy(&trans, param, sizeof trans);
    Reconfigure([&](TransportConfig& next) {
      next.trans = trans;
      next.fcTimeout = Milliseconds(ClampFcTimeout(trans.fc_timeout));
    });
    break;
  }
  case OXEL_PARAM_ADDRESS: {
    _OXEL_ADDRESS_PARAM address;
    std::memcpy(&address, param, sizeof address);
    const ConfigPtr now = Config();
    address.frame_type = now->trans.frame_type;
    address.max_frame_len = now->trans.max_frame_len;
    std::memcpy(static_cast<uint8_t*>(param) + offsetof(_OXEL_ADDRESS_PARAM, frame_type),
                &address.frame_type, 2);
    driver->SetAddress(address);
    break;
  }
  case OXEL_PARAM_ADDRESSING: {
    _OXEL_ADDRESSING_PARAM addressing;
    std::memcpy(&addressing, param, sizeof addressing);
    SetAddressing(addressing);
    break;
  }
  default:
    break;
  }
}

// Sent frames take the addresses from the next message on (each reads the
// snapshot once); received frames are checked against them from now on.
void CANTransport::SetAddressing(const _OXEL_ADDRESSING_PARAM& addressing) {
  if (!ValidAddressing(addressing))
    return; // Control has said why; the setting in force stays
  const FrameAddresses addresses = ResolveAddresses(addressing, role);
  Reconfigure([&](TransportConfig& next) {
    next.addressing = addressing;
    next.addresses = addresses;
  });
  driver->SetReceiveAddress(addresses.receive);
}

// Every wait of an exchange ends: at the connection gate, in the
// transmitter, for queued frames, and for an event (the 1 ms poll sees the
// flag).
void CANTransport::Stop() {
  cancelFlag.exchange(true);
  if (gate)
    gate->Wake();
  transmitter->Cancel();
  driver->WakeQueuedWaiters();
  SignalReceiveEvent(ReceiveEvent::Stop);
}

void CANTransport::Notify(const uint8_t* data, uint32_t len, SysTime firstFrameTime) {
  ReceiveEvent event = ReceiveEvent::OtherMessage;
  {
    // The checks, the push and the state change happen under the queue's
    // lock. A request stores its start before it empties the queue under
    // the same lock, so a message judged against the previous request's
    // start can never land in the next request's queue; and the exchange's
    // reset to idle after an empty queue cannot hide a message completed in
    // between.
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    // A message whose first frame came before the request began is not its
    // answer: one received while alone flow control was on, the rest of the
    // previous request's answers handled only now, or the tail of a
    // cancelled request's answer that completes during this one. (Its last
    // frame then came before the request began, or after it.)
    const bool take =
        running.load() && data != nullptr && len != 0 && firstFrameTime >= requestStart.load();
    if (take) {
      if (TheLog().IsOpen())
        TheLog().Write(LOG_INFO, "CANTransport Rx: %s", TraceHex(data, len).c_str());
      // The verdict is made here, where the message completes, so that the
      // exchange is woken once, by its answer.
      const AnswerKind kind = ClassifyAnswer(data, len, exchangeSid, exchangeAnyNrc);
      responseQueue.push_back({std::vector<uint8_t>(data, data + len), kind});
      if (kind != AnswerKind::NotOurs)
        event = ReceiveEvent::Answer;
    }
    receiver->MarkComplete();
  }
  // Also when the message is not taken: the complete state ends the wait for
  // the rest of a message, which an event waiter may have to judge anew.
  SignalReceiveEvent(event);
}

void CANTransport::SignalReceiveEvent(ReceiveEvent event, SysTime time) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(eventMutex);
    // Counted always: a waiter about to sleep sees that something happened.
    ++eventCount;
    wake = eventWaiter && EventWakesWaiter(event, time, *eventWaiter);
  }
  if (wake)
    eventCond.notify_one(); // the exchange is the one waiter
}

void CANTransport::OpenExchange(uint8_t sid, bool anyNrc) {
  requestStart.store(SysNow());
  {
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    responseQueue.clear();
    exchangeSid = sid;
    exchangeAnyNrc = anyNrc;
  }
  receiver->ExpectNewAnswer();
}

TransmitOutcome CANTransport::PostMessage(const ConfigPtr& exchangeConfig,
                                          const std::vector<uint8_t>& message) {
  return transmitter->Transmit(exchangeConfig, message.data(),
                               static_cast<uint32_t>(message.size()), &cancelFlag);
}

bool CANTransport::TakeMessage(QueuedMessage& message) {
  std::lock_guard<std::recursive_mutex> lock(queueMutex);
  if (responseQueue.empty()) {
    receiver->SettleIfComplete();
    return false;
  }
  message = std::move(responseQueue.front());
  responseQueue.pop_front();
  return true;
}

const std::vector<uint8_t>& CANTransport::KeepResponse(std::vector<uint8_t>&& message) {
  responseBuffer = std::move(message);
  return responseBuffer;
}

CANTransport::ReceiveState CANTransport::Receiving() const {
  const uint32_t state = receiver->State();
  return {state, receiver->LastFrameTime()};
}

uint64_t CANTransport::EventCount() {
  std::lock_guard<std::mutex> lock(eventMutex);
  return eventCount;
}

void CANTransport::WaitForEvent(uint64_t seen, const EventWaiter& waiter) {
  std::unique_lock<std::mutex> lock(eventMutex);
  const auto happened = [&] { return eventCount != seen; };
  eventWaiter = waiter;
  if (!waiter.due) {
    eventCond.wait(lock, happened);
  } else {
    // The limits are on the system clock, the wait on the steady one.
    const auto left = *waiter.due - SysNow();
    if (left > SysTime::duration::zero())
      WaitFor(eventCond, lock, left, happened);
  }
  eventWaiter.reset();
}

void CANTransport::Request(const _OXEL_REQUEST* requestRecord, _OXEL_RESPONSE* response) {
  struct RunningScope {
    std::atomic<bool>& flag;
    explicit RunningScope(std::atomic<bool>& f) : flag(f) { flag.exchange(true); }
    ~RunningScope() { flag.exchange(false); }
  } scope(running);
  if (!requestRecord || !response)
    return;
  cancelFlag.exchange(false);
  ReleaseIfLarge(responseBuffer); // the previous response's data end here
  std::memset(response, 0, sizeof *response);
  response->positive = 1;
  _OXEL_REQUEST request;
  std::memcpy(&request, requestRecord, sizeof request);
  RequestExchange(*this, request, *response).Run();
}

// ---------------------------------------------------------------------------
// RequestExchange

RequestExchange::RequestExchange(CANTransport& owner, const _OXEL_REQUEST& requestRecord,
                                 _OXEL_RESPONSE& responseRecord)
    : transport(owner), request(requestRecord), response(responseRecord), config(owner.Config()) {}

void RequestExchange::Run() {
  if (Prepare() && SendRequest())
    AwaitAnswer();
}

bool RequestExchange::EndIfCancelled() {
  if (!transport.Cancelled())
    return false;
  Finish(OXEL_STATUS_CANCEL);
  return true;
}

bool RequestExchange::Prepare() {
  _OXEL_ADDRESS_PARAM address{};
  address.src = request.src;
  address.dst = request.dst;
  transport.SetParam(OXEL_PARAM_ADDRESS, &address);

  const uint32_t dataLen = request.data ? request.data_len : 0;
  // The SID and 2^32 - 1 data bytes do not fit the 32-bit length of a message.
  if (dataLen == UINT32_MAX) {
    Finish(OXEL_STATUS_SEND_FAIL);
    return false;
  }
  message.reserve(size_t{dataLen} + 1);
  message.push_back(request.sid);
  if (dataLen)
    message.insert(message.end(), request.data, request.data + dataLen);

  transport.OpenExchange(request.sid, (config->session.options & OXEL_OPTION_ANY_NRC) != 0);
  return !EndIfCancelled();
}

bool RequestExchange::SendRequest() {
  const TransmitOutcome sent = transport.PostMessage(config, message);
  if (sent.stoppedBeforeFirstFrame) {
    Finish(OXEL_STATUS_CANCEL);
    return false;
  }
  if (sent.result != 0) {
    Finish(OXEL_STATUS_SEND_FAIL);
    return false;
  }
  if (request.sups && !(config->session.options & OXEL_OPTION_WAIT_SUPPRESSED)) {
    Finish(OXEL_STATUS_SUPPRESS_RESPONSE);
    return false;
  }
  return !EndIfCancelled();
}

void RequestExchange::AwaitAnswer() {
  waitStart = SysNow();
  limit = Milliseconds(config->session.request_timeout);
  const bool eventWait = config->session.options & OXEL_OPTION_EVENT_WAIT;
  for (;;) {
    const uint64_t seenEvent = eventWait ? transport.EventCount() : 0;
    if (EndIfCancelled())
      return;
    // Queued messages are examined at every poll, whatever the state: a
    // message completed just before the peer's next first frame moved the
    // receiver on still answers the request, rather than wait for a message
    // that may never complete. An empty queue takes a complete state back to
    // idle.
    if (TakeAnswer())
      return;
    uint32_t rxState = RX_IDLE;
    SysTime lastFrame{};
    const WaitVerdict verdict = Judge(rxState, lastFrame);
    // A stop that came while the verdict was made (the look at queued frames
    // may wait for the dispatch thread) wins over it.
    if (verdict != WaitVerdict::KeepWaiting && EndIfCancelled())
      return;
    switch (verdict) {
    case WaitVerdict::KeepWaiting:
      break;
    case WaitVerdict::ReceiveFailed:
      Finish(OXEL_STATUS_SEND_FAIL);
      return;
    case WaitVerdict::ResponseTimeout:
      if (request.sups) {
        Finish(OXEL_STATUS_SUPPRESS_RESPONSE);
      } else {
        TheLog().Write(LOG_INFO, "wait for response frame timeout %dms",
                       static_cast<int>(limit.count()));
        Finish(OXEL_STATUS_TIMEOUT);
      }
      return;
    case WaitVerdict::ConsecutiveFrameTimeout:
      TheLog().Write(LOG_INFO, "wait for consecutive frame timeout %dms",
                     static_cast<int>(kConsecutiveFrameTimeout.count()));
      Finish(OXEL_STATUS_TIMEOUT);
      return;
    }
    WaitNextPoll(seenEvent, eventWait, rxState, lastFrame);
  }
}

WaitVerdict RequestExchange::Judge(uint32_t& rxState, SysTime& lastFrame) {
  for (bool flushed = false;; flushed = true) {
    const CANTransport::ReceiveState now = transport.Receiving();
    rxState = now.state;
    lastFrame = now.lastFrame;
    const WaitVerdict verdict = JudgeWait(rxState, SysNow(), waitStart, limit, lastFrame);
    const bool timeout =
        verdict == WaitVerdict::ResponseTimeout || verdict == WaitVerdict::ConsecutiveFrameTimeout;
    // Consecutive frames may wait in the driver's queue; one of them may
    // have restarted the wait, as if it had been handled on arrival.
    if (!timeout || flushed || !transport.HandleQueuedFrames())
      return verdict;
  }
}

// Examines queued messages oldest first. Returns true when one answered the
// request (the response record is filled). When the queue runs empty the state
// goes back to idle under the queue's lock, so a message completed meanwhile
// keeps the state at complete and is examined at the next poll.
bool RequestExchange::TakeAnswer() {
  for (;;) {
    CANTransport::QueuedMessage queued;
    if (!transport.TakeMessage(queued))
      return false;
    std::vector<uint8_t>& answer = queued.bytes;
    switch (queued.kind) {
    case AnswerKind::Positive: {
      response.status = OXEL_STATUS_OK;
      response.response_sid = answer[0];
      const uint32_t dataLen = static_cast<uint32_t>(answer.size() - 1);
      response.data_len = dataLen;
      if (dataLen) {
        // The message itself becomes the instance's buffer (no second copy of
        // a long response); the data start after the response SID.
        response.data = transport.KeepResponse(std::move(answer)).data() + 1;
      }
      return true;
    }
    case AnswerKind::Negative:
      response.status = OXEL_STATUS_OK;
      response.positive = 0;
      response.response_sid = kNegativeResponseSid;
      response.neg_sid = answer[1];
      response.nrc = answer[2];
      return true;
    case AnswerKind::Pending:
      limit = Milliseconds(config->session.pending_timeout);
      waitStart = SysNow();
      break;
    case AnswerKind::NotOurs:
      break;
    }
  }
}

void RequestExchange::WaitNextPoll(uint64_t seenEvent, bool eventWait, uint32_t rxState,
                                   SysTime lastFrame) {
  if (!eventWait) {
    SleepFor(kPollInterval);
    return;
  }
  // Every change that can end the exchange before `due` wakes it: an
  // answer, a message that ends the wait for the rest of one, our flow
  // control frame sent or failed while it had no deadline, a stop.
  const SysTime now = SysNow();
  EventWaiter waiter;
  waiter.due = VerdictDue(rxState, now, waitStart, limit, lastFrame);
  waiter.responseDue = *VerdictDue(RX_IDLE, now, waitStart, limit, lastFrame);
  transport.WaitForEvent(seenEvent, waiter);
}

} // namespace oxel
