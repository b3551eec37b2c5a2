// SPDX-License-Identifier: MIT
#include "session/refusals.h"

#include <algorithm>
#include <utility>

namespace oxeltool {

namespace {

constexpr size_t kShownBytes = 16; // of the refused request, in its failure line

// How often a wait for refusals looks at its cancel.
constexpr auto kCancelSlice = std::chrono::milliseconds(10);

} // namespace

bool QuietForFunctional(uint8_t nrc) {
  return nrc == 0x11 || nrc == 0x12 || nrc == 0x31 || nrc == 0x7E || nrc == 0x7F;
}

RefusalWatch::RefusalWatch(FrameLog& log) : log_(log) {
  log_.WatchNegatives(
      [this](uint32_t id, const std::vector<uint8_t>& message) { OnNegative(id, message); });
}

RefusalWatch::~RefusalWatch() {
  log_.WatchNegatives(nullptr); // returns once no call of OnNegative runs
}

uint64_t RefusalWatch::Open(unsigned tag, const EcuIds& ecu, bool functional,
                            const std::vector<uint8_t>& request, uint16_t p2, uint16_t p2star) {
  Entry e;
  e.refusal.tag = tag;
  e.refusal.ecu = ecu;
  e.refusal.functional = functional;
  e.refusal.request.assign(
      request.begin(), request.begin() + static_cast<long>(std::min(request.size(), kShownBytes)));
  e.sent = Clock::now();
  e.deadline = e.sent + std::chrono::milliseconds(p2);
  e.p2star = p2star;
  // A script of nothing but suppressed requests closes none by an answer:
  // beyond kMaxOpen those whose P2 has passed go first, then the oldest.
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_.size() >= kMaxOpen)
    open_.erase(std::remove_if(open_.begin(), open_.end(),
                               [&e](const Entry& o) { return o.deadline <= e.sent; }),
                open_.end());
  if (open_.size() >= kMaxOpen)
    open_.erase(open_.begin());
  e.number = ++next_;
  open_.push_back(std::move(e));
  return next_;
}

void RefusalWatch::Drop(uint64_t number) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(std::remove_if(open_.begin(), open_.end(),
                             [number](const Entry& e) { return e.number == number; }),
              open_.end());
}

void RefusalWatch::CloseOf(uint32_t response) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(
      std::remove_if(open_.begin(), open_.end(),
                     [response](const Entry& e) { return e.refusal.ecu.response == response; }),
      open_.end());
}

// On the thread that records the frame. The oldest open request of the
// answer's ECU and service takes it: an ECU answers in order.
void RefusalWatch::OnNegative(uint32_t id, const std::vector<uint8_t>& m) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find_if(open_.begin(), open_.end(), [&](const Entry& e) {
    return e.refusal.ecu.response == id && e.refusal.request[0] == m[1];
  });
  if (it == open_.end())
    return;
  const uint8_t nrc = m[2];
  if (nrc == 0x78) { // the ECU takes longer: P2* from now
    ++it->refusal.pending;
    it->deadline = now + std::chrono::milliseconds(it->p2star);
    return;
  }
  if (!(it->refusal.functional && QuietForFunctional(nrc))) {
    it->refusal.answer = m;
    it->refusal.ms = std::chrono::duration<double, std::milli>(now - it->sent).count();
    found_.emplace_back(it->number, std::move(it->refusal));
  }
  open_.erase(it);
  changed_.notify_all();
}

void RefusalWatch::AwaitOpen(const std::function<bool()>& cancelled) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto now = Clock::now();
    open_.erase(std::remove_if(open_.begin(), open_.end(),
                               [now](const Entry& e) { return e.deadline <= now; }),
                open_.end());
    if (open_.empty() || (cancelled && cancelled()))
      break;
    auto due = open_.front().deadline;
    for (const Entry& e : open_)
      due = std::min(due, e.deadline);
    changed_.wait_until(lock, std::min(due, now + kCancelSlice));
  }
  open_.clear();
}

size_t RefusalWatch::OpenCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.size();
}

std::vector<Refusal> RefusalWatch::Take() {
  std::vector<std::pair<uint64_t, Refusal>> found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    found = std::exchange(found_, {});
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Refusal> refusals;
  for (auto& f : found)
    refusals.push_back(std::move(f.second));
  return refusals;
}

} // namespace oxeltool
