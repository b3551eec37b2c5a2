// SPDX-License-Identifier: MIT
// ISO 15765-2 frames as the test side reads and writes them: the PCI of a
// frame, the frames of a message, and the reassembly of a message from its
// frames. Written apart from the library on purpose: the tests, the
// benchmarks, the simulated ECU and oxeltool use it to check the library
// against a second, independent reading of the protocol, so nothing here may
// come from libUDS/src.
//
// Pure functions and one small value type; no threads, no clocks. Every
// length is checked against the bytes actually given.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace isotp {

using Bytes = std::vector<uint8_t>;

// The high nibble of a frame's first byte.
enum class FrameKind : uint8_t {
  Single = 0,
  First = 1,
  Consecutive = 2,
  FlowControl = 3,
  Invalid = 0xFF, // another nibble, or too short / inconsistent to be read
};

enum FlowStatus : uint8_t { kClearToSend = 0, kWait = 1, kOverflow = 2 };

constexpr uint32_t kMax12BitLength = 4095; // largest length a 2004-edition first frame carries

// What a frame's protocol control information says.
struct Pci {
  FrameKind kind = FrameKind::Invalid;
  uint32_t length = 0;    // Single and First: the message length announced
  size_t dataOffset = 0;  // Single, First, Consecutive: index of the first payload byte
  bool escape = false;    // Single and First: the escape form (00 LL / 10 00 + 32 bits)
  uint8_t sequence = 0;   // Consecutive: the sequence number (0 to 15)
  uint8_t flowStatus = 0; // FlowControl: 0 clear to send, 1 wait, 2 overflow, others reserved
  uint8_t blockSize = 0;  // FlowControl: BS
  uint8_t stMin = 0;      // FlowControl: the STmin byte as sent
};

// Largest message a single frame of a CAN frame of `frameLen` bytes carries:
// 7 in the short form (classic CAN), frameLen - 2 in the escape form above 8.
inline size_t SingleFrameCapacityOf(size_t frameLen) {
  return frameLen > 8 ? frameLen - 2 : 7;
}

// Reads the PCI of one frame of `len` bytes, as ISO 15765-2 defines it
// (normal addressing). Invalid, and so to be ignored by a receiver:
//  - a single frame whose length is 0, exceeds its bytes, or is 8 to 15 in
//    the short form (reserved values);
//  - a first frame shorter than 8 bytes (it always fills the sender's frame
//    length, at least 8), or announcing less than FF_DLmin: a message that a
//    single frame of the same frame length would have carried (8 in a frame
//    of 8 bytes, the frame length - 1 above);
//  - a flow control frame shorter than 3 bytes.
// Which form of single frame a frame longer or shorter than 8 bytes should
// take is an edition's choice (see StrictSingleFrameForm), not a reading
// question: both forms are read in frames of any length.
inline Pci ParsePci(const uint8_t* data, size_t len) {
  Pci pci;
  if (data == nullptr || len == 0)
    return pci;
  const uint8_t low = data[0] & 0x0F;
  switch (data[0] >> 4) {
  case 0:
    if (low != 0) {
      if (low > 7 || size_t{low} + 1 > len)
        return pci;
      pci.length = low;
      pci.dataOffset = 1;
    } else {
      if (len < 3 || data[1] == 0 || size_t{data[1]} + 2 > len)
        return pci;
      pci.length = data[1];
      pci.dataOffset = 2;
      pci.escape = true;
    }
    pci.kind = FrameKind::Single;
    return pci;
  case 1: {
    if (len < 8)
      return pci;
    uint32_t length = uint32_t{low} << 8 | data[1];
    size_t offset = 2;
    if (length == 0) {
      length = uint32_t{data[2]} << 24 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 8 |
               uint32_t{data[5]};
      offset = 6;
      pci.escape = true;
    }
    if (length <= SingleFrameCapacityOf(len))
      return pci; // below FF_DLmin: a single frame would have carried it
    pci.kind = FrameKind::First;
    pci.length = length;
    pci.dataOffset = offset;
    return pci;
  }
  case 2:
    pci.kind = FrameKind::Consecutive;
    pci.sequence = low;
    pci.dataOffset = 1;
    return pci;
  case 3:
    if (len < 3)
      return pci;
    pci.kind = FrameKind::FlowControl;
    pci.flowStatus = low;
    pci.blockSize = data[1];
    pci.stMin = data[2];
    return pci;
  default:
    return pci;
  }
}
inline Pci ParsePci(const Bytes& frame) {
  return ParsePci(frame.data(), frame.size());
}

// The 2016 edition's rule for the form of a single frame: the escape form
// (00 LL) exactly in CAN frames longer than 8 bytes. The 2004 edition knows
// only the short form; peers of that age use it in long CAN FD frames too.
inline bool StrictSingleFrameForm(const Pci& pci, size_t len) {
  return pci.kind == FrameKind::Single && pci.escape == (len > 8);
}

// The separation time an STmin byte asks for, read as ISO 15765-2 does:
// 0x00-0x7F milliseconds, 0xF1-0xF9 100-900 microseconds, anything else
// reserved and taken as the longest valid value, 127 ms.
inline std::chrono::microseconds StMinDuration(uint8_t stMin) {
  using std::chrono::microseconds;
  if (stMin <= 0x7F)
    return microseconds(uint32_t{stMin} * 1000);
  if (stMin >= 0xF1 && stMin <= 0xF9)
    return microseconds(uint32_t{stMin - 0xF0u} * 100);
  return microseconds(127000);
}

// The CAN FD data length that holds k bytes (8 for k <= 8; k > 64 gives 64).
inline size_t CanFdLength(size_t k) {
  static constexpr std::array<size_t, 8> kLengths{8, 12, 16, 20, 24, 32, 48, 64};
  for (size_t length : kLengths)
    if (k <= length)
      return length;
  return 64;
}

// How the frames of one side look.
struct FrameFormat {
  uint8_t maxFrameLen = 8;       // TX_DL: 8 for classic CAN, 12..64 for CAN FD
  uint8_t padding = 1;           // 0 shortest valid frame; 1 at least 8 bytes; 2 always maxFrameLen
  uint8_t fill = 0xCC;           // the padding byte
  bool escapeFirstFrame = false; // 32-bit length form even for lengths <= 4095
  // ISO 15765-2:2016 reading of CAN FD: a single frame in a frame longer
  // than 8 bytes always takes the escape form (00 LL), even for 1 to 7 bytes.
  bool strictSingleFrame = false;
};

// Length of a frame that needs k bytes of PCI and data.
inline size_t PaddedLength(size_t k, const FrameFormat& format) {
  if (format.padding == 2)
    return format.maxFrameLen;
  if (k <= 8)
    return format.padding == 1 ? 8 : k;
  return CanFdLength(k);
}

// Largest message a single frame carries in this format.
inline size_t SingleFrameCapacity(const FrameFormat& format) {
  return SingleFrameCapacityOf(format.maxFrameLen);
}

// A frame of `header` PCI bytes and n message bytes, `length` bytes long in
// all, filled with the format's fill byte. Sized up front: growing a short
// vector by insert trips a false array-bounds warning of g++ 12 at -O3.
inline Bytes BuildFrame(std::initializer_list<uint8_t> header, const uint8_t* msg, size_t n,
                        size_t length, uint8_t fill) {
  Bytes frame(std::max(length, header.size() + n), fill);
  std::copy(header.begin(), header.end(), frame.begin());
  if (n != 0)
    std::copy_n(msg, n, frame.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return frame;
}

// A single frame: the short form up to 7 bytes, the escape form above (and,
// with strictSingleFrame, whenever the frame is longer than 8 bytes). The
// caller keeps len within SingleFrameCapacity(format); a test may build a
// frame that breaks the rules on purpose.
inline Bytes SingleFrame(const uint8_t* msg, size_t len, const FrameFormat& format) {
  const bool longFrame = PaddedLength(len + 1, format) > 8;
  if (len <= 7 && !(format.strictSingleFrame && longFrame))
    return BuildFrame({static_cast<uint8_t>(len)}, msg, len, PaddedLength(len + 1, format),
                      format.fill);
  return BuildFrame({0x00, static_cast<uint8_t>(len)}, msg, len, PaddedLength(len + 2, format),
                    format.fill);
}

// Bytes of PCI in front of the data of the first frame of `len` bytes: 2 in
// the 12-bit form, 6 in the escape form (10 00 and a 32-bit length).
inline size_t FirstFrameHeader(size_t len, const FrameFormat& format) {
  return len <= kMax12BitLength && !format.escapeFirstFrame ? 2 : 6;
}

// The first frame of a message of `len` bytes: as much of the message as it
// holds, always a full frame of maxFrameLen bytes (filled up only when a
// test builds one for a message a single frame would have carried).
inline Bytes FirstFrame(const uint8_t* msg, size_t len, const FrameFormat& format) {
  const size_t header = FirstFrameHeader(len, format);
  const size_t take = std::min(len, size_t{format.maxFrameLen} - header);
  if (header == 2)
    return BuildFrame({static_cast<uint8_t>(0x10 | (len >> 8)), static_cast<uint8_t>(len & 0xFF)},
                      msg, take, format.maxFrameLen, format.fill);
  return BuildFrame({0x10, 0x00, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                     static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)},
                    msg, take, format.maxFrameLen, format.fill);
}

// Consecutive frame `sequence` (taken modulo 16) carrying n bytes.
inline Bytes ConsecutiveFrame(uint8_t sequence, const uint8_t* chunk, size_t n,
                              const FrameFormat& format) {
  return BuildFrame({static_cast<uint8_t>(0x20 | (sequence & 0x0F))}, chunk, n,
                    PaddedLength(n + 1, format), format.fill);
}

// A flow control frame (3 bytes unpadded, else 8).
inline Bytes FlowControlFrame(uint8_t flowStatus, uint8_t blockSize, uint8_t stMin,
                              const FrameFormat& format) {
  return BuildFrame({static_cast<uint8_t>(0x30 | (flowStatus & 0x0F)), blockSize, stMin}, nullptr,
                    0, format.padding == 0 ? 3 : 8, format.fill);
}

// Every frame of a message in order, as a sender that never waits for flow
// control would produce them: a single frame, or a first frame and its
// consecutive frames with sequence numbers 1, 2, ... modulo 16.
inline std::vector<Bytes> Segment(const Bytes& msg, const FrameFormat& format) {
  if (msg.size() <= SingleFrameCapacity(format))
    return {SingleFrame(msg.data(), msg.size(), format)};
  std::vector<Bytes> frames{FirstFrame(msg.data(), msg.size(), format)};
  size_t offset = size_t{format.maxFrameLen} - FirstFrameHeader(msg.size(), format);
  const size_t perFrame = size_t{format.maxFrameLen} - 1;
  for (uint8_t sequence = 1; offset < msg.size(); ++sequence) {
    const size_t n = std::min(perFrame, msg.size() - offset);
    frames.push_back(ConsecutiveFrame(sequence, msg.data() + offset, n, format));
    offset += n;
  }
  return frames;
}

// Rebuilds messages from the frames of one direction. Flow control frames
// and invalid frames pass by; a consecutive frame out of sequence drops the
// message in progress. Flow control of blocks is the caller's business.
class Reassembler {
public:
  enum class Result {
    Ignored,       // nothing changed (flow control, invalid, no message in progress)
    Started,       // a first frame began a message
    Continued,     // a consecutive frame added to it
    Complete,      // Message() holds a whole message
    SequenceError, // a consecutive frame out of sequence: the message was dropped
    TooLong,       // a first frame announced more than maxLength: ignored
  };

  explicit Reassembler(size_t maxLength = size_t{1} << 30) : maxLength_(maxLength) {}

  Result Feed(const uint8_t* data, size_t len) {
    const Pci pci = ParsePci(data, len);
    switch (pci.kind) {
    case FrameKind::Single:
      active_ = false;
      message_.assign(data + pci.dataOffset, data + pci.dataOffset + pci.length);
      return Result::Complete;
    case FrameKind::First:
      if (pci.length > maxLength_) {
        active_ = false;
        return Result::TooLong;
      }
      active_ = true;
      expected_ = pci.length;
      sequence_ = 1;
      message_.assign(data + pci.dataOffset, data + len);
      return Result::Started;
    case FrameKind::Consecutive:
      return FeedConsecutive(pci, data, len);
    default:
      return Result::Ignored;
    }
  }
  Result Feed(const Bytes& frame) { return Feed(frame.data(), frame.size()); }

  // The last complete message, or the part of the one in progress.
  const Bytes& Message() const { return message_; }
  // The same, handed over without a copy (a long message costs one); the
  // reassembler is left empty.
  Bytes TakeMessage() {
    active_ = false;
    return std::move(message_);
  }
  bool Active() const { return active_; }
  size_t Expected() const { return expected_; }
  void Reset() {
    active_ = false;
    message_.clear();
  }

private:
  Result FeedConsecutive(const Pci& pci, const uint8_t* data, size_t len) {
    if (!active_ || len < 2)
      return Result::Ignored;
    if (pci.sequence != sequence_) {
      Reset();
      return Result::SequenceError;
    }
    sequence_ = static_cast<uint8_t>((sequence_ + 1) & 0x0F);
    const size_t take = std::min(expected_ - message_.size(), len - 1);
    message_.insert(message_.end(), data + 1, data + 1 + take);
    if (message_.size() < expected_)
      return Result::Continued;
    active_ = false;
    return Result::Complete;
  }

  size_t maxLength_;
  bool active_ = false;
  size_t expected_ = 0;
  uint8_t sequence_ = 1;
  Bytes message_;
};

} // namespace isotp
