// SPDX-License-Identifier: MIT
#include "buses/bus.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "analysis/trace.h"
#include "base/options.h"
#include "isotpcodec.h"

namespace oxeltool {

// Each bus's maker, in its own file.
std::unique_ptr<Bus> MakeSimulatedBus(const Options& options);
std::unique_ptr<Bus> MakeSocketCanBus(const Options& options);
std::unique_ptr<Bus> MakeReplayBus(const Options& options);
std::unique_ptr<Bus> MakeUnixBus(const Options& options);

const std::vector<BusRow>& BusRows() {
  static const std::vector<BusRow> rows = {
      {"sim", nullptr, nullptr, "the simulated ECU in this process", false, MakeSimulatedBus},
      {"socketcan", "IFACE", "interface", "a SocketCAN raw socket on IFACE (e.g. socketcan:can0)",
       true, MakeSocketCanBus},
      {"replay", "FILE", "file",
       "a recorded candump log served as the ECU: each request answered with what was "
       "recorded for it",
       false, MakeReplayBus},
      {"unix", "PATH", "socket path",
       "CAN frames as candump log lines over the Unix stream socket PATH (a bridge to another "
       "program's bus, e.g. python-can's through oxel.conform)",
       true, MakeUnixBus},
  };
  return rows;
}

const BusRow* FindBus(const std::string& bus) {
  for (const BusRow& row : BusRows()) {
    const std::string prefix = row.prefix;
    if (row.argument == nullptr ? bus == prefix
                                : bus.rfind(prefix + ":", 0) == 0 && bus.size() > prefix.size() + 1)
      return &row;
  }
  return nullptr;
}

std::string BusArgument(const std::string& bus) {
  const BusRow* row = FindBus(bus);
  return row != nullptr && row->argument != nullptr
             ? bus.substr(std::string(row->prefix).size() + 1)
             : std::string();
}

std::unique_ptr<Bus> MakeBus(const Options& options) {
  return FindBus(options.bus)->make(options); // --bus was checked against the rows
}

std::map<uint32_t, uint8_t> AnswerAddresses(const Options& o) {
  std::map<uint32_t, uint8_t> addresses{{o.rxId, AddressOf(o, {o.txId, o.rxId}).received}};
  if (o.functional)
    for (const EcuIds& e : FunctionalEcus(o))
      addresses.emplace(e.response, AddressOf(o, e).received);
  return addresses;
}

std::vector<uint32_t> AnswerIds(const Options& o) {
  if (!o.functional)
    return {o.rxId};
  // A script's own requests go on --tx-id / --rx-id beside its functional ones.
  std::vector<uint32_t> ids = {o.rxId};
  for (const auto& e : FunctionalEcus(o))
    if (e.response != o.rxId)
      ids.push_back(e.response);
  return ids;
}

int Bus::OpenFailureStatus() const {
  return kExitBackend;
}

FrameLog::~FrameLog() = default;

bool FrameLog::OpenTrace(const std::string& path, const std::string& iface) {
  std::lock_guard<std::mutex> lock(mutex_);
  iface_ = iface;
  return trace_.Open(path);
}

std::string FrameLog::CloseTrace() {
  std::lock_guard<std::mutex> lock(mutex_);
  return trace_.Close();
}

void FrameLog::SetStrictStMin(bool strict) {
  std::lock_guard<std::mutex> lock(mutex_);
  strictStMin_ = strict;
}

void FrameLog::SetAddressing(size_t addressBytes, std::map<uint32_t, uint8_t> expected) {
  std::lock_guard<std::mutex> lock(mutex_);
  addressBytes_ = addressBytes;
  addressOf_ = std::move(expected);
}

std::optional<size_t> FrameLog::PciOffset(const _OXEL_FRAME& frame) const {
  if (addressBytes_ == 0)
    return 0;
  if (frame.len < addressBytes_)
    return std::nullopt;
  const auto it = addressOf_.find(frame.id);
  if (it != addressOf_.end() && frame.data[0] != it->second)
    return std::nullopt;
  return addressBytes_;
}

// Keeps what the peer's clear-to-send asks for, and says once, the first time
// the peer asks for a reserved STmin (0x80-0xF0, 0xFA-0xFF), what that means
// by the ISO reading in force.
void FrameLog::NotePeerFlowControl(const _OXEL_FRAME& frame, size_t pciOffset) {
  const isotp::Pci pci = isotp::ParsePci(frame.data, frame.len > 64 ? 64 : frame.len, pciOffset);
  if (pci.kind != isotp::FrameKind::FlowControl)
    return;
  if (pci.flowStatus == 0)
    peerFlowControl_ = PeerFlowControl{pci.blockSize, pci.stMin};
  if (warnedStMin_ || pci.stMin <= 0x7F || (pci.stMin >= 0xF1 && pci.stMin <= 0xF9))
    return;
  warnedStMin_ = true;
  if (strictStMin_)
    std::fprintf(stderr,
                 "oxeltool: warning: the ECU asks for the reserved STmin 0x%02X; it is taken as "
                 "127 ms, as ISO 15765-2 says\n",
                 pci.stMin);
  else
    std::fprintf(stderr,
                 "oxeltool: warning: the ECU asks for the reserved STmin 0x%02X; it is taken as "
                 "%u ms (--plain-iso)\n",
                 pci.stMin, pci.stMin);
}

namespace {

// The message of a single frame 7F <sid> <nrc> whose PCI begins at
// pciOffset, or nothing.
std::optional<std::vector<uint8_t>> NegativeAnswer(const _OXEL_FRAME& frame, size_t pciOffset) {
  const uint8_t len = frame.len > 64 ? 64 : frame.len;
  const isotp::Pci pci = isotp::ParsePci(frame.data, len, pciOffset);
  if (pci.kind != isotp::FrameKind::Single || pci.length != 3 || pci.dataOffset + 3 > len)
    return std::nullopt;
  const uint8_t* m = frame.data + pci.dataOffset;
  if (m[0] != 0x7F)
    return std::nullopt;
  return std::vector<uint8_t>(m, m + 3);
}

} // namespace

void FrameLog::SetTap(std::function<void(const TimedFrame&)> tap) {
  std::lock_guard<std::mutex> lock(mutex_);
  tap_ = std::move(tap);
}

double FrameLog::NowMs() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - origin_)
      .count();
}

int64_t FrameLog::WallUs(double ms) const {
  return std::chrono::duration_cast<std::chrono::microseconds>(wallOrigin_.time_since_epoch())
             .count() +
         static_cast<int64_t>(ms * 1000.0);
}

void FrameLog::WatchPending(uint32_t id,
                            std::function<void(const std::vector<uint8_t>&)> onPending) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  watchId_ = id;
  watcher_ = std::move(onPending);
}

void FrameLog::WatchNegatives(NegativeWatcher onNegative) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  negatives_ = std::move(onNegative);
}

void FrameLog::Record(bool tx, const _OXEL_FRAME& frame, bool fd, uint8_t fdFlags,
                      std::optional<std::chrono::steady_clock::time_point> at) {
  const std::optional<size_t> pciOffset = RecordFrame(tx, frame, fd, fdFlags, at);
  if (!pciOffset)
    return;
  std::lock_guard<std::mutex> lock(watchMutex_);
  if (!watcher_ && !negatives_)
    return;
  const auto negative = NegativeAnswer(frame, *pciOffset);
  if (!negative)
    return;
  if (watcher_ && frame.id == watchId_ && (*negative)[2] == 0x78)
    watcher_(*negative);
  if (negatives_)
    negatives_(frame.id, *negative);
}

std::optional<size_t>
FrameLog::RecordFrame(bool tx, const _OXEL_FRAME& frame, bool fd, uint8_t fdFlags,
                      std::optional<std::chrono::steady_clock::time_point> when) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A frame without a bus time is stamped under the lock: several threads
  // record, and a stamp taken before it could reach the trace after a later
  // one and be moved forward to keep the lines in time order, shortening
  // the gap to the frame after it.
  const auto at = when.value_or(std::chrono::steady_clock::now());
  const auto wall = wallOrigin_.time_since_epoch() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(at - origin_);
  const uint8_t len = frame.len > 64 ? 64 : frame.len;
  const std::optional<size_t> pciOffset = tx ? std::nullopt : PciOffset(frame);
  if (pciOffset)
    NotePeerFlowControl(frame, *pciOffset);
  const bool kept = keep_ && frames_.size() < kMaxKeptFrames;
  if (kept || tap_) {
    TimedFrame timed{std::chrono::duration<double, std::milli>(at - origin_).count(), tx, frame.id,
                     std::vector<uint8_t>(frame.data, frame.data + len)};
    if (tap_)
      tap_(timed);
    if (kept)
      frames_.push_back(std::move(timed));
  }
  if (trace_.IsOpen()) {
    // In time order, as candump writes: a frame stamped before the last
    // line (a received frame stamped at the end of its wire time, recorded
    // after a frame sent meanwhile) takes the last line's time, which is at
    // most that much later. Readers refuse a time that goes backwards.
    const int64_t us = std::max<int64_t>(
        lastTraceUs_, std::chrono::duration_cast<std::chrono::microseconds>(wall).count());
    lastTraceUs_ = us;
    trace_.Write(FormatTraceLine(us / 1000000, static_cast<uint32_t>(us % 1000000), iface_,
                                 frame.id, fd, fdFlags, frame.data, len, tx ? 'T' : 'R') +
                 '\n');
  }
  return pciOffset;
}

std::optional<PeerFlowControl> FrameLog::TakePeerFlowControl() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(peerFlowControl_, std::nullopt);
}

void FrameLog::StartExchange() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
  trace_.Flush();
}

std::vector<TimedFrame> FrameLog::TakeFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_.Flush();
  return std::move(frames_);
}

void FrameLog::KeepFrames(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keep_ = keep;
  if (!keep)
    frames_.clear();
}

} // namespace oxeltool
