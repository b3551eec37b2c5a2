// SPDX-License-Identifier: MIT
#include "simecu.h"

#include <algorithm>
#include <cstring>
#include <pthread.h>

#include "isotpcodec.h"

namespace simecu {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// How long the sender waits for the tester's flow control frame (after the
// first frame, after each block and after every WAIT) before it gives up
// (N_Bs), and how long a strict receiver waits for the next consecutive
// frame (N_Cr).
constexpr milliseconds kFcTimeout{1000};
constexpr milliseconds kNCr{1000};
// The planted faults' timing: late first answers (slow-p2), response
// pending spaced past P2* (slow-p2star), a late flow control (slow-fc).
constexpr milliseconds kSlowP2Delay{100};
constexpr milliseconds kSlowPendingInterval{5500};
constexpr milliseconds kSlowFcDelay{950};

// maxFrameLen as the ECU sends with it: a CAN FD data length of 8 to 64
// bytes, 8 for anything else.
uint8_t ValidFrameLen(uint8_t len) {
  return isotp::CanFdLength(len) == len ? len : 8;
}

bool Addressed(const IsoTpConfig& cfg) {
  return cfg.addressing == OXEL_ADDRESSING_EXTENDED || cfg.addressing == OXEL_ADDRESSING_MIXED;
}

// The address byte of the ECU's own frames, if any.
std::optional<uint8_t> SendAddress(const IsoTpConfig& cfg) {
  if (cfg.addressing == OXEL_ADDRESSING_EXTENDED)
    return cfg.targetAddress;
  if (cfg.addressing == OXEL_ADDRESSING_MIXED)
    return cfg.addressExtension;
  return std::nullopt;
}

// The ECU's frames in the codec's terms.
isotp::FrameFormat FormatOf(const IsoTpConfig& cfg) {
  isotp::FrameFormat format;
  format.maxFrameLen = cfg.maxFrameLen;
  format.padding = cfg.padding;
  format.fill = cfg.fillByte;
  format.escapeFirstFrame = cfg.escapeFirstFrameAlways;
  format.strictSingleFrame = cfg.isoStrict;
  format.address = SendAddress(cfg);
  return format;
}

// A single frame's message, in the short or the escape form; nothing for
// anything else, nor (strict) for the short form in a frame longer than 8
// bytes, which a receiver of the 2016 edition ignores.
std::optional<Bytes> ParseSingleFrame(const _OXEL_FRAME& f, bool isoStrict, size_t addressBytes) {
  const isotp::Pci pci = isotp::ParsePci(f.data, f.len, addressBytes);
  if (pci.kind != isotp::FrameKind::Single)
    return std::nullopt;
  if (isoStrict && !pci.escape && f.len > 8)
    return std::nullopt;
  return Bytes(f.data + pci.dataOffset, f.data + pci.dataOffset + pci.length);
}

bool IsTesterPresent(const Bytes& m) {
  return m.size() == 2 && m[0] == 0x3E && (m[1] == 0x00 || m[1] == 0x80);
}

} // namespace

SimEcu::SimEcu(Mode mode) : mode_(mode), rng_(1) {
  if (mode_ == Mode::Threaded)
    thread_ = std::thread([this] { ThreadMain(); });
}

SimEcu::~SimEcu() {
  {
    Lock lk(m_);
    stop_ = true;
    cv_.notify_all();
    // Calls still inside the ECU (blocked callbacks, inline work) leave their
    // waits at once; let them get out before the members go.
    cv_.wait(lk, [&] { return calls_ == 0; });
  }
  if (thread_.joinable())
    thread_.join();
}

void SimEcu::SetSink(Sink sink) {
  Lock lk(m_);
  sink_ = nullptr;
  if (sink)
    sink_ = [sink = std::move(sink)](const _OXEL_FRAME& f, Clock::time_point) { sink(f); };
}

void SimEcu::SetTimedSink(TimedSink sink) {
  Lock lk(m_);
  sink_ = std::move(sink);
}

void SimEcu::SetConfig(const IsoTpConfig& config) {
  Lock lk(m_);
  cfg_ = config;
  server_.SetStrict(config.strict);
  kick_ = true;
  cv_.notify_all();
}

IsoTpConfig SimEcu::Config() const {
  Lock lk(m_);
  return cfg_;
}

void SimEcu::SetFaults(const Faults& faults) {
  Lock lk(m_);
  faults_ = faults;
  server_.SetPlantedFaults(faults.planted);
  rng_.seed(faults.seed);
  emitted_ = 0;
  kick_ = true;
  cv_.notify_all();
}

void SimEcu::SetService(Service service) {
  Lock lk(m_);
  service_ = std::move(service);
}

uint32_t SimEcu::TransmitHandler(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
  if (ctx == nullptr)
    return 1;
  return static_cast<SimEcu*>(ctx)->OnFrames(frames, count);
}

void SimEcu::FailTransmitCall(unsigned callIndex, uint32_t result) {
  Lock lk(m_);
  failCalls_[callIndex] = result;
}

void SimEcu::FailTransmitWhen(
    std::function<uint32_t(const _OXEL_FRAME* frames, uint32_t count, unsigned call)> f) {
  Lock lk(m_);
  failWhen_ = std::move(f);
}

void SimEcu::SetTransmitBlockMs(unsigned ms) {
  Lock lk(m_);
  blockMs_ = ms;
}

uint32_t SimEcu::OnFrames(const _OXEL_FRAME* frames, uint32_t count) {
  if (frames == nullptr || count == 0)
    return 0;
  Lock lk(m_);
  CallGuard guard(*this);
  const auto entered = Clock::now();
  const unsigned call = callCount_++;
  Record(callSizes_, unsigned{count});
  for (uint32_t i = 0; i < count; ++i)
    Record(received_, Frame{frames[i], entered, call});

  uint32_t result = 0;
  if (auto it = failCalls_.find(call); it != failCalls_.end())
    result = it->second;
  if (result == 0 && failWhen_) {
    auto hook = failWhen_;
    lk.unlock();
    result = hook(frames, count, call);
    lk.lock();
  }
  if (blockMs_ != 0)
    cv_.wait_for(lk, milliseconds(blockMs_), [&] { return stop_; });
  if (result != 0 || stop_)
    return result;

  // The frames reach the ECU now, after any blocking.
  const auto now = Clock::now();
  std::vector<Incoming> in;
  in.reserve(count);
  for (uint32_t i = 0; i < count; ++i)
    in.push_back({frames[i], now});

  if (mode_ == Mode::Threaded) {
    inq_.insert(inq_.end(), in.begin(), in.end());
    cv_.notify_all();
    return 0;
  }
  if (!AcquireRole(lk))
    return 0;
  ProcessFrames(lk, in);
  // A call made from inside the ECU's own work (its sink or service) only
  // hands its frames over; the outer call sends, so the order stays right.
  if (depth_ == 1)
    Pump(lk);
  ReleaseRole(lk);
  return 0;
}

bool SimEcu::AcquireRole(Lock& lk) {
  const auto self = std::this_thread::get_id();
  if (busy_ && owner_ == self) {
    ++depth_;
    return true;
  }
  cv_.wait(lk, [&] { return !busy_ || stop_; });
  if (stop_)
    return false;
  busy_ = true;
  owner_ = self;
  depth_ = 1;
  return true;
}

void SimEcu::ReleaseRole(Lock& lk) {
  (void)lk;
  if (--depth_ == 0) {
    busy_ = false;
    owner_ = std::thread::id();
    cv_.notify_all();
  }
}

// ---------------------------------------------------------------------------
// Receiving: the tester's messages and flow control frames.

void SimEcu::ProcessFrames(Lock& lk, const std::vector<Incoming>& in) {
  std::vector<Completed> done;
  for (const auto& i : in) {
    const size_t before = done.size();
    HandleFrame(i, done);
    // A message is complete when its last frame arrived; its answer is
    // scheduled from then.
    for (size_t k = before; k < done.size(); ++k)
      done[k].at = i.time;
  }
  if (!done.empty())
    Deliver(lk, std::move(done));
}

size_t SimEcu::AddressBytes() const {
  return Addressed(cfg_) ? 1 : 0;
}

// Normal addressing: the identifier alone says it (a functional id equal to
// requestId is physical). Extended and mixed: the identifier and byte 0, so
// that one identifier may carry the connections of several ECUs, and the
// functional target address besides the physical one.
SimEcu::Route SimEcu::RouteOf(const _OXEL_FRAME& f) const {
  const bool hasFunctional = cfg_.functionalId != IsoTpConfig::kNoFunctionalId;
  if (!Addressed(cfg_)) {
    if (f.id == cfg_.requestId)
      return Route::Physical;
    return hasFunctional && f.id == cfg_.functionalId ? Route::Functional : Route::Other;
  }
  const bool extended = cfg_.addressing == OXEL_ADDRESSING_EXTENDED;
  const uint8_t physical = extended ? cfg_.sourceAddress : cfg_.addressExtension;
  const uint8_t functional = !extended ? cfg_.addressExtension
                             : cfg_.functionalAddress == IsoTpConfig::kOwnAddress
                                 ? cfg_.sourceAddress
                                 : static_cast<uint8_t>(cfg_.functionalAddress);
  if (f.id == cfg_.requestId && f.data[0] == physical)
    return Route::Physical;
  if (hasFunctional && f.id == cfg_.functionalId && f.data[0] == functional)
    return Route::Functional;
  return Route::Other;
}

void SimEcu::HandleFrame(const Incoming& in, std::vector<Completed>& done) {
  const _OXEL_FRAME& f = in.frame;
  if (f.len == 0 || f.len > 64 || f.type != cfg_.frameType)
    return;
  const auto single = ParseSingleFrame(f, cfg_.isoStrict, AddressBytes());
  const Route route = RouteOf(f);
  const bool functional = route == Route::Functional;
  const bool ours = route != Route::Other;
  if (cfg_.strict && !ours)
    return;
  if (ours) {
    ExpireSession(in.time);
    lastHeard_ = in.time;
  }
  // A keep-alive may come on another (e.g. functional) id, in the middle of a
  // reassembly: record it, answer it only on requestId, and leave the
  // reassembly alone. A strict ECU takes one on requestId like any single
  // frame, which ends a reception.
  const bool physicalOfStrict = cfg_.strict && route == Route::Physical;
  if (single && IsTesterPresent(*single) && !physicalOfStrict) {
    done.push_back({*single, ours, functional});
    return;
  }
  // Functional addressing carries single frames only (ISO 15765-2); it does
  // not disturb a physical reassembly.
  if (functional) {
    if (single)
      done.push_back({*single, true, true});
    return;
  }
  if (route == Route::Physical)
    HandlePhysicalFrame(in, single, done);
}

void SimEcu::HandlePhysicalFrame(const Incoming& in, const std::optional<Bytes>& single,
                                 std::vector<Completed>& done) {
  const _OXEL_FRAME& f = in.frame;
  if (f.len <= AddressBytes())
    return;
  const unsigned kind = f.data[AddressBytes()] >> 4;
  if (ReceptionTimedOut(in.time)) {
    // N_Cr ran out: the message was given up, whatever comes now.
    ResetRx();
    fcq_.clear();
  }
  if ((kind == 0 || kind == 1) && rx_.message.Active() && Planted(PlantedFault::IgnoreNewMessage))
    return;
  switch (kind) {
  case 0:
    if (!single)
      return;
    // A new single frame ends a reassembly in progress.
    ResetRx();
    fcq_.clear();
    done.push_back({*single, true});
    break;
  case 1:
    HandleFirstFrame(f, in.time);
    break;
  case 2:
    HandleConsecutiveFrame(f, in.time, done);
    break;
  case 3:
    HandleFlowControl(f, in.time);
    break;
  default:
    // A frame of an unknown kind is ignored; it leaves a reception alone.
    if (Planted(PlantedFault::UnknownPciAborts)) {
      ResetRx();
      fcq_.clear();
    }
    break;
  }
}

std::optional<Clock::time_point> SimEcu::SessionDeadline() const {
  if (!cfg_.strict || cfg_.s3Ms == 0 || Planted(PlantedFault::NoS3) || server_.Session() == 1)
    return std::nullopt;
  return lastHeard_ + milliseconds(cfg_.s3Ms);
}

void SimEcu::ExpireSession(Clock::time_point now) {
  const auto deadline = SessionDeadline();
  if (deadline && now > *deadline)
    server_.ReturnToDefaultSession();
}

void SimEcu::HandleFirstFrame(const _OXEL_FRAME& f, Clock::time_point now) {
  // A first frame always starts a new message; one that is too short, or
  // that announces what a single frame would have carried, is no first frame.
  // The reassembly follows the addressing in force at its first frame.
  if (!rx_.message.Active())
    ResetRx();
  switch (rx_.message.Feed(f.data, f.len)) {
  case isotp::Reassembler::Result::Started:
    fcq_.clear();
    ScheduleFlowControl(now, Planted(PlantedFault::SlowFc) ? kSlowFcDelay : milliseconds(0));
    break;
  case isotp::Reassembler::Result::TooLong:
    fcq_.clear();
    if (cfg_.sendFlowControl) {
      // The planted fault says go on, and then keeps nothing of the message.
      const bool overflow = !Planted(PlantedFault::NoOverflow);
      const Bytes fc = isotp::FlowControlFrame(overflow ? isotp::kOverflow : isotp::kClearToSend,
                                               overflow ? 0 : cfg_.blockSize,
                                               overflow ? 0 : cfg_.stMin, FormatOf(cfg_));
      fcq_.push_back({now, MakeFrame(cfg_, fc)});
    }
    break;
  default:
    break;
  }
}

// N_Cr of a strict receiver: the next consecutive frame must come within
// 1000 ms of our clear-to-send or of the frame before it.
bool SimEcu::ReceptionTimedOut(Clock::time_point now) const {
  return cfg_.strict && !Planted(PlantedFault::NoNcrTimeout) && rx_.message.Active() &&
         now - rx_.ncrFrom > kNCr;
}

void SimEcu::HandleConsecutiveFrame(const _OXEL_FRAME& f, Clock::time_point now,
                                    std::vector<Completed>& done) {
  _OXEL_FRAME frame = f;
  if (Planted(PlantedFault::AcceptWrongSn) && rx_.message.Active() && f.len > AddressBytes())
    frame.data[AddressBytes()] = static_cast<uint8_t>(0x20 | rx_.message.NextSequence());
  rx_.ncrFrom = std::max(rx_.ncrFrom, now);
  switch (rx_.message.Feed(frame.data, frame.len)) {
  case isotp::Reassembler::Result::Complete:
    done.push_back({rx_.message.TakeMessage(), true});
    ResetRx();
    break;
  case isotp::Reassembler::Result::SequenceError:
    // A lost or repeated frame: the message cannot be trusted any more.
    ResetRx();
    fcq_.clear();
    break;
  case isotp::Reassembler::Result::Continued:
    if (rx_.blockSize != 0 && ++rx_.inBlock == rx_.blockSize) {
      rx_.inBlock = 0;
      ScheduleFlowControl(now);
    }
    break;
  default:
    break;
  }
}

// waitFrames WAIT frames, each followed by waitIntervalMs, then the CTS (or
// whatever flowStatus says), `delay` after now. The tester takes the block
// size of the latest flow control frame, so the count of the block restarts
// with it; N_Cr runs from the CTS.
void SimEcu::ScheduleFlowControl(Clock::time_point now, Clock::duration delay) {
  rx_.blockSize = cfg_.blockSize;
  rx_.inBlock = 0;
  // Without flow control the tester cannot go on: the first frame is ignored.
  if (!cfg_.sendFlowControl) {
    rx_.message.Reset();
    return;
  }
  const isotp::FrameFormat format = FormatOf(cfg_);
  auto add = [&](Clock::time_point t, uint8_t flowStatus, uint8_t blockSize, uint8_t stMin) {
    const Bytes fc = isotp::FlowControlFrame(flowStatus, blockSize, stMin, format);
    Scheduled s{t, MakeFrame(cfg_, fc)};
    auto pos = std::upper_bound(fcq_.begin(), fcq_.end(), t,
                                [](Clock::time_point a, const Scheduled& b) { return a < b.time; });
    fcq_.insert(pos, s);
  };
  auto t = now + delay;
  for (unsigned i = 0; i < cfg_.waitFrames; ++i) {
    add(t, isotp::kWait, 0, 0);
    t += milliseconds(cfg_.waitIntervalMs);
  }
  add(t, static_cast<uint8_t>(cfg_.flowStatus & 0x0F), cfg_.blockSize, cfg_.stMin);
  rx_.ncrFrom = t;
  // After a refusing flow control the tester drops the message.
  if (cfg_.flowStatus != 0)
    rx_.message.Reset();
}

// The flow status as the ECU acts on it: as sent, unless a planted fault
// reads a WAIT, an overflow or a reserved status as clear-to-send.
uint8_t SimEcu::FlowStatusTaken(uint8_t flowStatus) const {
  if (flowStatus == isotp::kWait)
    return Planted(PlantedFault::IgnoresWait) ? uint8_t{isotp::kClearToSend} : flowStatus;
  if (flowStatus != isotp::kClearToSend && Planted(PlantedFault::IgnoresOverflow))
    return isotp::kClearToSend;
  return flowStatus;
}

// When the sender gives up waiting for the tester's flow control (N_Bs);
// never with the planted fault.
Clock::time_point SimEcu::FcDeadline(Clock::time_point now) const {
  return Planted(PlantedFault::NoNbsTimeout) ? Clock::time_point::max() : now + kFcTimeout;
}

void SimEcu::HandleFlowControl(const _OXEL_FRAME& f, Clock::time_point now) {
  const isotp::Pci pci = isotp::ParsePci(f.data, f.len, AddressBytes());
  if (tx_.state != Tx::State::WaitFc || pci.kind != isotp::FrameKind::FlowControl)
    return;
  if (now > tx_.fcDeadline) {
    tx_ = Tx{};
    return;
  }
  switch (FlowStatusTaken(pci.flowStatus)) {
  case isotp::kClearToSend:
    tx_.blockSize = Planted(PlantedFault::IgnoresBs) ? 0 : pci.blockSize;
    tx_.stMin = Planted(PlantedFault::IgnoresStMin)
                    ? Clock::duration(0)
                    : Clock::duration(isotp::StMinDuration(pci.stMin));
    tx_.inBlock = 0;
    tx_.state = Tx::State::Sending;
    tx_.nextCf = now + milliseconds(faults_.cfDelayMs);
    break;
  case isotp::kWait:
    tx_.fcDeadline = FcDeadline(now);
    break;
  default: // overflow or a status without meaning: the message is given up
    tx_ = Tx{};
    break;
  }
}

// An ECU does not answer a functional request it has nothing to say to:
// unknown service, sub-function or identifier.
void SimEcu::DropFunctionalNegatives(Reply& reply) {
  auto& m = reply.messages;
  m.erase(std::remove_if(m.begin(), m.end(),
                         [](const Bytes& r) {
                           if (r.size() != 3 || r[0] != 0x7F)
                             return false;
                           const uint8_t nrc = r[2];
                           return nrc == 0x11 || nrc == 0x12 || nrc == 0x31 || nrc == 0x7E ||
                                  nrc == 0x7F;
                         }),
          m.end());
}

// The answer of the service or, without one, of the built-in server. A
// service that throws does not answer: the exception would otherwise leave
// the ECU's thread, or unwind through the tester's transmit call.
Reply SimEcu::Answer(const Service& service, const Bytes& request) {
  try {
    return service ? service(request) : server_.Handle(request);
  } catch (...) {
    return Reply{};
  }
}

// A request counts as received once it has been handled: whoever waits for
// it (WaitForRequests) then sees what it changed, a session or a download,
// even when no answer follows.
void SimEcu::Deliver(Lock& lk, std::vector<Completed> done) {
  for (auto& c : done) {
    if (c.answer) {
      Service service = service_;
      // Read under the lock: SetFaults may change faults_ while the answer
      // is made.
      const bool dropNegatives = c.functional && !Planted(PlantedFault::FunctionalNrc);
      lk.unlock();
      Reply reply = Answer(service, c.msg);
      if (dropNegatives)
        DropFunctionalNegatives(reply);
      lk.lock();
      EnqueueReply(c.msg, std::move(reply), c.at);
    }
    ++requestCount_;
    Record(requests_, std::move(c.msg));
  }
  cv_.notify_all();
}

void SimEcu::EnqueueReply(const Bytes& request, Reply reply, Clock::time_point completed) {
  if (faults_.silent)
    return;
  auto& msgs = reply.messages;
  msgs.erase(std::remove_if(msgs.begin(), msgs.end(), [](const Bytes& m) { return m.empty(); }),
             msgs.end());
  if (msgs.empty())
    return;
  auto t = completed + milliseconds(faults_.responseDelayMs);
  if (Planted(PlantedFault::SlowP2))
    t += kSlowP2Delay;
  const Clock::duration pendingInterval =
      Planted(PlantedFault::SlowP2Star) ? Clock::duration(kSlowPendingInterval)
                                        : Clock::duration(milliseconds(faults_.pendingIntervalMs));
  // Response pending first; a keep-alive is never kept waiting that way.
  if (request[0] != 0x3E) {
    for (unsigned i = 0; i < faults_.pendingCount; ++i) {
      outq_.push_back({Bytes{0x7F, request[0], 0x78}, t});
      t += pendingInterval;
    }
  }
  for (auto& m : msgs)
    outq_.push_back({std::move(m), t});
}

// ---------------------------------------------------------------------------
// Sending.

std::optional<Clock::time_point> SimEcu::NextEvent(bool withTimeouts) const {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) {
    if (!next || t < *next)
      next = t;
  };
  if (!fcq_.empty())
    consider(fcq_.front().time);
  if (tx_.state == Tx::State::Idle && !outq_.empty())
    consider(outq_.front().readyAt);
  if (tx_.state == Tx::State::Sending)
    consider(tx_.nextCf);
  if (withTimeouts && tx_.state == Tx::State::WaitFc && tx_.fcDeadline != Clock::time_point::max())
    consider(tx_.fcDeadline);
  if (withTimeouts)
    if (const auto s3 = SessionDeadline())
      consider(*s3 + milliseconds(1));
  return next;
}

// Carries out everything that is due, earliest first.
void SimEcu::RunDue(Clock::time_point now) {
  ExpireSession(now);
  enum class Kind { None, FlowControl, Start, Consecutive, Timeout };
  for (;;) {
    Kind kind = Kind::None;
    Clock::time_point best = now;
    auto consider = [&](Kind k, Clock::time_point t) {
      if (t <= now && (kind == Kind::None || t < best)) {
        kind = k;
        best = t;
      }
    };
    if (!fcq_.empty())
      consider(Kind::FlowControl, fcq_.front().time);
    if (tx_.state == Tx::State::Idle && !outq_.empty())
      consider(Kind::Start, outq_.front().readyAt);
    if (tx_.state == Tx::State::Sending)
      consider(Kind::Consecutive, tx_.nextCf);
    if (tx_.state == Tx::State::WaitFc)
      consider(Kind::Timeout, tx_.fcDeadline);
    if (kind == Kind::None)
      return;
    // Each action at the time the schedule gave it, however late this thread
    // woke (never before the action ahead of it): a paced bus then carries
    // the frame from that time, and the ECU's STmin and delays count from it.
    const Clock::time_point due = std::max(best, lastDue_);
    lastDue_ = due;
    switch (kind) {
    case Kind::None:
      return;
    case Kind::FlowControl:
      Emit(fcq_.front().frame, due);
      fcq_.pop_front();
      break;
    case Kind::Start:
      StartTx(due);
      break;
    case Kind::Consecutive:
      SendCf(due);
      break;
    case Kind::Timeout:
      tx_ = Tx{};
      break;
    }
  }
}

void SimEcu::StartTx(Clock::time_point now) {
  Bytes msg = std::move(outq_.front().msg);
  outq_.pop_front();
  tx_ = Tx{};
  tx_.cfg = cfg_;
  tx_.cfg.maxFrameLen = ValidFrameLen(cfg_.maxFrameLen);
  const IsoTpConfig& cfg = tx_.cfg;
  const isotp::FrameFormat format = FormatOf(cfg);
  const size_t n = msg.size();

  if (n <= isotp::SingleFrameCapacity(format)) {
    Emit(MakeFrame(cfg, isotp::SingleFrame(msg.data(), n, format)), now);
    tx_ = Tx{};
    return;
  }

  Emit(MakeFrame(cfg, isotp::FirstFrame(msg.data(), n, format)), now);
  tx_.msg = std::move(msg);
  tx_.offset = isotp::FirstFrameCapacity(n, format);
  tx_.sn = 1;
  tx_.frames = 1;
  if (faults_.stopAfterFrames != 0 && tx_.frames >= faults_.stopAfterFrames) {
    tx_ = Tx{};
    return;
  }
  tx_.state = Tx::State::WaitFc;
  tx_.fcDeadline = FcDeadline(now);
}

void SimEcu::SendCf(Clock::time_point now) {
  const IsoTpConfig& cfg = tx_.cfg;
  const isotp::FrameFormat base = FormatOf(cfg);
  const size_t take = std::min(isotp::ConsecutiveFrameCapacity(base), tx_.msg.size() - tx_.offset);
  isotp::FrameFormat format = base;
  if (tx_.offset + take == tx_.msg.size() && Planted(PlantedFault::UnpaddedLastCf))
    format.padding = 0;
  const Bytes cf = isotp::ConsecutiveFrame(tx_.sn, tx_.msg.data() + tx_.offset, take, format);
  tx_.offset += take;
  tx_.sn = static_cast<uint8_t>((tx_.sn + 1) & 0x0F);
  if (tx_.sn == 0 && Planted(PlantedFault::SnWrap1))
    tx_.sn = 1;
  Emit(MakeFrame(cfg, cf), now);
  ++tx_.frames;
  if (tx_.offset == tx_.msg.size() ||
      (faults_.stopAfterFrames != 0 && tx_.frames >= faults_.stopAfterFrames)) {
    tx_ = Tx{};
    return;
  }
  if (tx_.blockSize != 0 && ++tx_.inBlock == tx_.blockSize) {
    tx_.state = Tx::State::WaitFc;
    tx_.fcDeadline = FcDeadline(now);
    return;
  }
  // STmin counts from when this frame really left, not from its due time: a
  // frame the thread sent late must not shorten the separation after it.
  tx_.nextCf = std::max(now, Clock::now()) + tx_.stMin + milliseconds(faults_.cfDelayMs);
}

_OXEL_FRAME SimEcu::MakeFrame(const IsoTpConfig& cfg, const Bytes& frame) const {
  _OXEL_FRAME f;
  std::memset(&f, 0, sizeof f);
  f.id = cfg.responseId;
  f.type = cfg.frameType;
  f.len = static_cast<uint8_t>(std::min(frame.size(), sizeof f.data));
  std::memcpy(f.data, frame.data(), f.len);
  return f;
}

// The fault layer: every frame the ECU sends passes here once. The same
// number of random values is drawn for every frame, so a run depends only
// on the seed and the traffic, not on which faults are switched on.
void SimEcu::Emit(const _OXEL_FRAME& f, Clock::time_point now) {
  const unsigned index = emitted_++;
  auto uniform = [&] { return static_cast<double>(rng_()) / 4294967296.0; };
  const double drop = uniform();
  const double duplicate = uniform();
  const double reorder = uniform();
  const double corrupt = uniform();
  const auto byte = static_cast<uint32_t>(rng_());

  if (faults_.dropFrames.count(index) != 0 || drop < faults_.dropProbability)
    return;
  Outbound g{f, now};
  if (corrupt < faults_.corruptProbability && f.len != 0)
    g.frame.data[byte % f.len] ^= 0xFF;
  const size_t copies = duplicate < faults_.duplicateProbability ? 2 : 1;
  if (!held_.empty()) {
    // The frame held back goes out right after this one: the two swap.
    outbox_.insert(outbox_.end(), copies, g);
    outbox_.insert(outbox_.end(), held_.begin(), held_.end());
    held_.clear();
  } else if (reorder < faults_.reorderProbability) {
    held_.assign(copies, g);
  } else {
    outbox_.insert(outbox_.end(), copies, g);
  }
}

// Hands the outbox to the sink without holding the lock.
// Sent() carries the time at which the ECU decided to send each frame, the
// time its STmin and delays are measured from.
void SimEcu::Flush(Lock& lk) {
  std::vector<Outbound> frames;
  frames.swap(outbox_);
  for (const auto& f : frames)
    Record(sent_, Frame{f.frame, f.time, static_cast<unsigned>(sentCount_++)});
  TimedSink sink = sink_;
  cv_.notify_all();
  lk.unlock();
  // A sink that throws loses that frame, as a bus may; the exception must
  // not leave the ECU's thread, nor skip the role's release inline.
  if (sink)
    for (const auto& f : frames)
      try {
        sink(f.frame, f.time);
      } catch (...) {
      }
  lk.lock();
}

// Inline: sends what is due, waiting inside the caller for what is due soon,
// until only the tester can move things on.
void SimEcu::Pump(Lock& lk) {
  for (;;) {
    if (stop_) {
      outbox_.clear();
      held_.clear();
      return;
    }
    RunDue(Clock::now());
    if (!outbox_.empty()) {
      Flush(lk);
      continue;
    }
    const auto next = NextEvent(false);
    if (!next) {
      if (held_.empty())
        return;
      // Nothing follows the frame held back for reordering: let it go.
      outbox_.swap(held_);
      continue;
    }
    cv_.wait_until(lk, *next, [&] { return stop_; });
  }
}

void SimEcu::ThreadMain() {
  pthread_setname_np(pthread_self(), "simecu");
  Lock lk(m_);
  while (!stop_) {
    busy_ = true;
    if (!inq_.empty()) {
      std::vector<Incoming> in(inq_.begin(), inq_.end());
      inq_.clear();
      ProcessFrames(lk, in);
      continue;
    }
    while (!rawq_.empty()) {
      outbox_.push_back({rawq_.front(), Clock::now()});
      rawq_.pop_front();
    }
    RunDue(Clock::now());
    if (!outbox_.empty()) {
      Flush(lk);
      continue;
    }
    if (!held_.empty() && !NextEvent(false)) {
      outbox_.swap(held_);
      continue;
    }
    if (kick_) {
      kick_ = false;
      continue;
    }
    busy_ = false;
    cv_.notify_all();
    auto wake = [&] { return stop_ || kick_ || !inq_.empty() || !rawq_.empty(); };
    if (const auto next = NextEvent(true))
      cv_.wait_until(lk, *next, wake);
    else
      cv_.wait(lk, wake);
  }
  busy_ = false;
  cv_.notify_all();
}

bool SimEcu::IdleLocked() const {
  return inq_.empty() && rawq_.empty() && outbox_.empty() && held_.empty() && !NextEvent(false);
}

// ---------------------------------------------------------------------------
// Recordings and injection.

template <typename T> void SimEcu::Record(std::vector<T>& recording, T entry) {
  if (recordLimit_ == 0)
    return;
  if (recording.size() >= recordLimit_) {
    // Half the window at once: the erase costs once per limit / 2 entries.
    const size_t drop = recording.size() - recordLimit_ / 2;
    recording.erase(recording.begin(), recording.begin() + static_cast<long>(drop));
  }
  recording.push_back(std::move(entry));
}

namespace {

template <typename T> void KeepLast(std::vector<T>& recording, size_t n) {
  if (recording.size() > n)
    recording.erase(recording.begin(), recording.end() - static_cast<long>(n));
}

} // namespace

void SimEcu::SetRecordLimit(size_t limit) {
  Lock lk(m_);
  recordLimit_ = limit;
  KeepLast(received_, limit);
  KeepLast(sent_, limit);
  KeepLast(callSizes_, limit);
  KeepLast(requests_, limit);
}

std::vector<Frame> SimEcu::Received() const {
  Lock lk(m_);
  return received_;
}

std::vector<unsigned> SimEcu::CallSizes() const {
  Lock lk(m_);
  return callSizes_;
}

std::vector<Frame> SimEcu::Sent() const {
  Lock lk(m_);
  return sent_;
}

std::vector<std::vector<uint8_t>> SimEcu::Requests() const {
  Lock lk(m_);
  return requests_;
}

bool SimEcu::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  Lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return requestCount_ >= n; });
}

bool SimEcu::WaitForSent(size_t n, std::chrono::milliseconds timeout) const {
  Lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return sentCount_ >= n; });
}

bool SimEcu::WaitIdle(std::chrono::milliseconds timeout) const {
  Lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return stop_ || (!busy_ && IdleLocked()); });
}

void SimEcu::Clear() {
  Lock lk(m_);
  received_.clear();
  callSizes_.clear();
  sent_.clear();
  requests_.clear();
  callCount_ = 0;
  sentCount_ = 0;
  requestCount_ = 0;
}

void SimEcu::SendRawFrame(const _OXEL_FRAME& frame) {
  Lock lk(m_);
  CallGuard guard(*this);
  if (mode_ == Mode::Threaded) {
    rawq_.push_back(frame);
    cv_.notify_all();
    return;
  }
  if (!AcquireRole(lk))
    return;
  outbox_.push_back({frame, Clock::now()});
  if (depth_ == 1)
    Flush(lk);
  ReleaseRole(lk);
}

void SimEcu::SendMessage(const std::vector<uint8_t>& msg) {
  if (msg.empty())
    return;
  Lock lk(m_);
  CallGuard guard(*this);
  outq_.push_back({msg, Clock::now()});
  if (mode_ == Mode::Threaded) {
    kick_ = true;
    cv_.notify_all();
    return;
  }
  if (!AcquireRole(lk))
    return;
  if (depth_ == 1)
    Pump(lk);
  ReleaseRole(lk);
}

} // namespace simecu
