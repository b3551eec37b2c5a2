// SPDX-License-Identifier: MIT
#include "commands/conformlink.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "analysis/candump.h"
#include "analysis/traceanalysis.h"

namespace oxeltool {

namespace {

// Beyond an ISO-TP timeout the bench waits this much longer before it
// decides that the frame will not come: generous, so that a loaded machine
// does not turn a late frame into a missing one.
constexpr double kMarginMs = 500;
constexpr double kNBsMs = static_cast<double>(kNBsUs) / 1000.0;
constexpr double kNCrMs = static_cast<double>(kNCrUs) / 1000.0;

// The PCI and data of one frame, without the address byte and unpadded:
// Send adds both.
Bytes Pdu(std::initializer_list<uint8_t> pci, const uint8_t* data, size_t n) {
  Bytes pdu(pci);
  pdu.resize(pci.size() + n);
  if (n != 0)
    std::copy_n(data, n, pdu.begin() + static_cast<std::ptrdiff_t>(pci.size()));
  return pdu;
}

} // namespace

LinkSettings BenchLinks(const Options& o) {
  LinkSettings links = LinkSettingsOf(o);
  links.pairs = {{o.txId, o.rxId, AddressOf(o, {o.txId, o.rxId})}};
  links.extra.clear();
  links.only.clear();
  return links;
}

isotp::FrameFormat Connection::Format() const {
  isotp::FrameFormat format;
  format.maxFrameLen = frameLen;
  format.padding = padding;
  format.fill = fill;
  format.address = txAddress;
  return format;
}

std::string Connection::Name() const {
  // As the trace commands name a link: each identifier with the address
  // byte its frames carry, when they carry one.
  const auto address = [](const std::optional<uint8_t>& a) { return a ? AddressSuffix(*a) : ""; };
  return IdText(txId, txId > 0x7FF) + address(txAddress) + "/" + IdText(rxId, rxId > 0x7FF) +
         address(rxAddress);
}

ConformLink::ConformLink(Bus& bus, const Connection& connection, SignalWatcher& signals)
    : bus_(bus), c_(connection), signals_(signals) {
  bus_.Log().SetTap([this](const TimedFrame& f) { Tap(f); });
  // No library instance listens: the bench reads the bus through the tap.
  bus_.AttachAll({});
}

ConformLink::~ConformLink() {
  bus_.Detach();
  bus_.Log().SetTap(nullptr);
}

double ConformLink::Now() const {
  return bus_.Log().NowMs();
}

bool ConformLink::SleepUntil(double ms) {
  const double left = ms - Now();
  if (left <= 0)
    return !Interrupted();
  if (left < 2) { // below the watcher's granularity: STmin of 100-900 us
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(left * 1000) + 1));
    return !Interrupted();
  }
  return signals_.Sleep(std::chrono::milliseconds(static_cast<int64_t>(left) + 1));
}

void ConformLink::Tap(const TimedFrame& f) {
  const bool ours = f.tx && (f.id == c_.txId || (c_.functionalId && f.id == *c_.functionalId));
  const bool theirs = !f.tx && f.id == c_.rxId;
  if (!ours && !theirs)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (frames_.size() < kMaxFrames)
    frames_.push_back(f);
  else
    ++lost_;
  if (!theirs || f.data.empty())
    return;
  EcuFrame e;
  e.ms = f.ms;
  e.frame = f.data;
  if (c_.rxAddress) {
    if (f.data[0] != *c_.rxAddress)
      return; // another node's frame on the identifier
    e.pdu.assign(f.data.begin() + 1, f.data.end());
  } else {
    e.pdu = f.data;
  }
  // Read with its address byte, whose frame lengths the rules count (a
  // first frame fills the whole frame); the offsets then count in the pdu.
  const size_t address = c_.rxAddress ? 1 : 0;
  e.pci = isotp::ParsePci(e.frame, address);
  if (e.pci.kind != isotp::FrameKind::Invalid)
    e.pci.dataOffset -= address;
  queue_.push_back(std::move(e));
  arrived_.notify_all();
}

bool ConformLink::Send(const Bytes& pdu, bool functional) {
  Bytes data;
  const auto& address = functional ? c_.functionalAddress : c_.txAddress;
  if (address)
    data.push_back(*address);
  data.insert(data.end(), pdu.begin(), pdu.end());
  // The padding rule counts the whole frame, its address byte included.
  data.resize(std::max(data.size(), isotp::PaddedLength(data.size(), c_.Format())), c_.fill);
  _OXEL_FRAME frame;
  std::memset(&frame, 0, sizeof frame);
  frame.id = functional && c_.functionalId ? *c_.functionalId : c_.txId;
  frame.type = c_.fd ? 1 : 0;
  frame.len = static_cast<uint8_t>(std::min<size_t>(data.size(), sizeof frame.data));
  std::memcpy(frame.data, data.data(), frame.len);
  lastSendMs_ = Now();
  return bus_.Handler()(bus_.Context(), &frame, 1) == 0;
}

std::optional<EcuFrame> ConformLink::Next(double deadlineMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      EcuFrame e = std::move(queue_.front());
      queue_.pop_front();
      return e;
    }
    const double left = deadlineMs - Now();
    if (left <= 0 || Interrupted())
      return std::nullopt;
    // In slices, so that a signal ends the wait.
    arrived_.wait_for(
        lock, std::chrono::microseconds(static_cast<int64_t>(std::min(left, 20.0) * 1000) + 1));
  }
}

void ConformLink::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
}

// The short form holds 7 bytes, 6 behind an address byte. ISO 15765-2:2016
// has the escape form exactly in frames longer than 8 bytes: the frame's
// length after padding decides, not our TX_DL (a receiver of that edition
// ignores an escape form in a frame of 8 bytes or fewer).
Bytes ConformLink::SingleFrame(const Bytes& msg) const {
  const size_t a = c_.Prefix();
  const bool longFrame = isotp::PaddedLength(a + 1 + msg.size(), c_.Format()) > 8;
  const bool escape = msg.size() > 7 - a || (c_.strict && longFrame);
  if (escape)
    return Pdu({0x00, static_cast<uint8_t>(msg.size())}, msg.data(), msg.size());
  return Pdu({static_cast<uint8_t>(msg.size())}, msg.data(), msg.size());
}

size_t ConformLink::FirstFrameData(size_t length) const {
  return isotp::FirstFrameCapacity(length, c_.Format());
}

size_t ConformLink::ConsecutiveFrameData() const {
  return isotp::ConsecutiveFrameCapacity(c_.Format());
}

std::vector<Bytes> ConformLink::Segments(const Bytes& msg) const {
  std::vector<Bytes> frames;
  const size_t first = std::min(msg.size(), FirstFrameData(msg.size()));
  const auto n = static_cast<uint32_t>(msg.size());
  if (msg.size() > isotp::kMax12BitLength)
    frames.push_back(Pdu({0x10, 0x00, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                         msg.data(), first));
  else
    frames.push_back(Pdu({static_cast<uint8_t>(0x10 | (n >> 8)), static_cast<uint8_t>(n & 0xFF)},
                         msg.data(), first));
  uint8_t sequence = 1;
  for (size_t at = first; at < msg.size(); at += ConsecutiveFrameData()) {
    const size_t take = std::min(ConsecutiveFrameData(), msg.size() - at);
    frames.push_back(Pdu({static_cast<uint8_t>(0x20 | sequence)}, msg.data() + at, take));
    sequence = static_cast<uint8_t>((sequence + 1) & 0x0F);
  }
  return frames;
}

std::vector<TimedFrame> ConformLink::Frames(double fromMs, double toMs) const {
  std::vector<TimedFrame> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const TimedFrame& f : frames_)
      if (f.ms >= fromMs && (toMs == 0 || f.ms <= toMs))
        out.push_back(f);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TimedFrame& a, const TimedFrame& b) { return a.ms < b.ms; });
  return out;
}

std::vector<CanFrame> ConformLink::AsTrace(const std::vector<TimedFrame>& frames) const {
  std::vector<CanFrame> out;
  unsigned line = 0;
  for (const TimedFrame& f : frames) {
    CanFrame cf;
    cf.line = ++line;
    cf.us = bus_.Log().WallUs(f.ms);
    cf.timed = true;
    cf.id = f.id;
    cf.extended = f.id > 0x7FF;
    cf.fd = c_.fd;
    cf.direction = f.tx ? 'T' : 'R';
    cf.data = f.data;
    if (!cf.data.empty())
      out.push_back(std::move(cf));
  }
  return out;
}

size_t ConformLink::FramesLost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

// ------------------------------------------------------------ SegmentedSend

SegmentedSend::SegmentedSend(ConformLink& link, Bytes msg) : link_(link) {
  std::vector<Bytes> frames = link.Segments(msg);
  ff_ = frames.front();
  cfs_.assign(frames.begin() + 1, frames.end());
}

bool SegmentedSend::Start(std::string& problem) {
  if (!link_.Send(ff_)) {
    problem = "the bus refused our first frame";
    return false;
  }
  ffMs_ = lastMs_ = link_.LastSendMs();
  return AwaitClearToSend(ffMs_, problem);
}

// The ECU's flow control: CTS lets us go on with its block size and STmin;
// WAIT restarts the wait; anything else ends the message.
bool SegmentedSend::AwaitClearToSend(double askedMs, std::string& problem) {
  double deadline = link_.Now() + kNBsMs + kMarginMs;
  for (;;) {
    const auto e = link_.Next(deadline);
    if (!e) {
      problem = link_.Interrupted() ? "cancelled"
                                    : "no flow control of the ECU within N_Bs (1000 ms) and " +
                                          std::to_string(static_cast<int>(kMarginMs)) + " ms";
      return false;
    }
    if (e->pci.kind != isotp::FrameKind::FlowControl) {
      others_.push_back(*e);
      continue;
    }
    fcs_.push_back({*e, askedMs});
    switch (e->pci.flowStatus) {
    case isotp::kClearToSend:
      blockSize_ = e->pci.blockSize;
      stMinMs_ = static_cast<double>(isotp::StMinDuration(e->pci.stMin).count()) / 1000.0;
      inBlock_ = 0;
      return true;
    case isotp::kWait:
      deadline = link_.Now() + kNBsMs + kMarginMs;
      askedMs = e->ms;
      continue;
    case isotp::kOverflow:
      problem = "the ECU's flow control said overflow";
      return false;
    default:
      problem = "the ECU's flow control has the reserved flow status " +
                std::to_string(e->pci.flowStatus);
      return false;
    }
  }
}

bool SegmentedSend::SendConsecutive(const Bytes& pdu) {
  // STmin counts from our previous consecutive frame (the first one of a
  // block goes at once).
  if (inBlock_ != 0 && !link_.SleepUntil(lastMs_ + stMinMs_))
    return false;
  if (!link_.Send(pdu))
    return false;
  lastMs_ = link_.LastSendMs();
  ++inBlock_;
  return true;
}

bool SegmentedSend::SendUpTo(size_t end, std::string& problem, bool ignoreBlocks) {
  end = std::min(end, cfs_.size());
  while (next_ < end) {
    if (!ignoreBlocks && blockSize_ != 0 && inBlock_ == blockSize_ &&
        !AwaitClearToSend(lastMs_, problem))
      return false;
    if (!SendConsecutive(cfs_[next_])) {
      problem = link_.Interrupted() ? "cancelled" : "the bus refused our consecutive frame";
      return false;
    }
    ++next_;
  }
  return true;
}

bool SegmentedSend::SendWithSequence(uint8_t sequence) {
  if (next_ >= cfs_.size())
    return false;
  Bytes pdu = cfs_[next_++];
  pdu[0] = static_cast<uint8_t>(0x20 | (sequence & 0x0F));
  return SendConsecutive(pdu);
}

// ------------------------------------------------------------ ReceiveMessage

namespace {

// The consecutive frames of the ECU's segmented message after its first
// frame, under our flow control.
void ReceiveConsecutives(ConformLink& link, EcuMessage& m, size_t expected,
                         const OurFlowControl& fc) {
  unsigned inBlock = 0;
  while (m.bytes.size() < expected) {
    if (fc.blockSize != 0 && inBlock == fc.blockSize) {
      link.Send(ConformLink::FlowControl(isotp::kClearToSend, fc.blockSize, fc.stMin));
      inBlock = 0;
    }
    const auto e = link.Next(link.Now() + kNCrMs + kMarginMs);
    if (!e) {
      m.problem = link.Interrupted()
                      ? "cancelled"
                      : "no consecutive frame within N_Cr after " + std::to_string(m.bytes.size()) +
                            " of " + std::to_string(expected) + " bytes";
      return;
    }
    if (e->pci.kind != isotp::FrameKind::Consecutive)
      continue; // a stray frame: not part of the message
    m.sequence.push_back(e->pci.sequence);
    const size_t take = std::min(expected - m.bytes.size(), e->pdu.size() - 1);
    m.bytes.insert(m.bytes.end(), e->pdu.begin() + 1, e->pdu.begin() + 1 + static_cast<long>(take));
    m.lastMs = e->ms;
    ++m.frames;
    ++inBlock;
    m.parts.push_back(*e);
  }
  m.complete = true;
}

} // namespace

EcuMessage ReceiveFrom(ConformLink& link, const EcuFrame& first, const OurFlowControl& fc) {
  EcuMessage m;
  m.firstMs = m.lastMs = first.ms;
  m.frames = 1;
  m.parts.push_back(first);
  const auto begin = first.pdu.begin() + static_cast<long>(first.pci.dataOffset);
  if (first.pci.kind == isotp::FrameKind::Single) {
    m.bytes.assign(begin, begin + static_cast<long>(first.pci.length));
    m.complete = true;
    return m;
  }
  m.bytes.assign(begin, first.pdu.end());
  link.Send(ConformLink::FlowControl(isotp::kClearToSend, fc.blockSize, fc.stMin));
  ReceiveConsecutives(link, m, first.pci.length, fc);
  if (m.bytes.size() > first.pci.length)
    m.bytes.resize(first.pci.length);
  return m;
}

std::optional<EcuMessage> ReceiveMessage(ConformLink& link, double firstDeadlineMs,
                                         const OurFlowControl& fc) {
  for (;;) {
    const auto e = link.Next(firstDeadlineMs);
    if (!e)
      return std::nullopt;
    if (e->pci.kind == isotp::FrameKind::Single || e->pci.kind == isotp::FrameKind::First)
      return ReceiveFrom(link, *e, fc);
  }
}

} // namespace oxeltool
