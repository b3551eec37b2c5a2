// SPDX-License-Identifier: MIT
// The length of a download's TransferData messages: the longest one the
// ECU's maxNumberOfBlockLength and the connection allow whose last frame is
// full. Pure arithmetic on the frame capacities of ISO-TP.
#pragma once

#include <cstdint>

namespace oxeltool {

// What one frame of the connection carries.
struct FrameShape {
  unsigned frameLen = 8;     // data bytes of a frame: 8 classic, 12 ... 64 CAN FD
  bool escapeForms = false;  // the 2016 forms: messages above 4095 bytes, escape first frame
  unsigned addressBytes = 0; // bytes of each frame taken by the address (extended, mixed)
};

// The longest message of at most `announced` bytes (and of what one message
// of the connection carries: 4095 without the escape forms) that ends with a
// full frame: a single frame, or a first frame and consecutive frames all
// filled. A frame filled to the last byte carries the most data for its time
// on the wire; a message one byte longer costs a whole frame more.
uint64_t FullFrameMessageLength(uint64_t announced, const FrameShape& shape);

// The longest message one ISO-TP message of the connection carries.
uint64_t MaxMessageLength(const FrameShape& shape);

} // namespace oxeltool
