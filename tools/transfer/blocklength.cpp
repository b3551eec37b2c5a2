// SPDX-License-Identifier: MIT
#include "transfer/blocklength.h"

#include <algorithm>

namespace oxeltool {

namespace {

// The longest message whose first frame has the 12-bit length (1L LL).
constexpr uint64_t kMaxShortFirstFrame = 4095;

} // namespace

uint64_t MaxMessageLength(const FrameShape& shape) {
  return shape.escapeForms ? 0xFFFFFFFFu : kMaxShortFirstFrame;
}

uint64_t FullFrameMessageLength(uint64_t announced, const FrameShape& shape) {
  const uint64_t frame = shape.frameLen - uint64_t{shape.addressBytes};
  const uint64_t limit = std::min(announced, MaxMessageLength(shape));
  // A single frame: 0L in a classic frame, 00 LL in a longer CAN FD one.
  const uint64_t single = shape.frameLen <= 8 ? frame - 1 : frame - 2;
  if (limit <= single)
    return limit;
  const uint64_t consecutive = frame - 1; // 2N
  // first + k consecutive frames, the most that fits in top.
  const auto filled = [consecutive](uint64_t first, uint64_t top) {
    return first + (top - first) / consecutive * consecutive;
  };
  // Above 4095 bytes the first frame is 10 00 and a 32-bit length.
  if (limit > kMaxShortFirstFrame) {
    const uint64_t longest = filled(frame - 6, limit);
    if (longest > kMaxShortFirstFrame)
      return longest;
  }
  const uint64_t first = frame - 2; // 1L LL
  const uint64_t top = std::min(limit, kMaxShortFirstFrame);
  return top < first + consecutive ? single : filled(first, top);
}

} // namespace oxeltool
