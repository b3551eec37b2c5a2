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
//
// Extended and mixed addressing put one address byte (the target address
// N_TA, or the address extension N_AE) in front of the PCI of every frame:
// the readers take the number of such bytes (0 or 1), the writers a
// FrameFormat whose `address` is set. The address byte counts in every
// length: it is part of the frame.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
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
  size_t dataOffset = 0;  // Single, First, Consecutive: index of the first payload byte in the
                          // frame (the address byte, if any, counted)
  bool escape = false;    // Single and First: the escape form (00 LL / 10 00 + 32 bits)
  uint8_t sequence = 0;   // Consecutive: the sequence number (0 to 15)
  uint8_t flowStatus = 0; // FlowControl: 0 clear to send, 1 wait, 2 overflow, others reserved
  uint8_t blockSize = 0;  // FlowControl: BS
  uint8_t stMin = 0;      // FlowControl: the STmin byte as sent
};

// Largest message a single frame of a CAN frame of `frameLen` bytes carries:
// 7 in the short form (classic CAN), frameLen - 2 in the escape form above 8;
// one less each behind an address byte (6, frameLen - 3).
inline size_t SingleFrameCapacityOf(size_t frameLen, size_t addressBytes = 0) {
  return (frameLen > 8 ? frameLen - 2 : 7) - addressBytes;
}

// Reads the PCI of one frame of `len` bytes, as ISO 15765-2 defines it; the
// PCI starts after `addressBytes` bytes (0 normal addressing, 1 extended or
// mixed). Invalid, and so to be ignored by a receiver:
//  - a frame with no byte after its address;
//  - a single frame whose length is 0, exceeds its bytes, or is above 7 in
//    the short form (above 6 behind an address byte: reserved values);
//  - a first frame shorter than 8 bytes (it always fills the sender's frame
//    length, at least 8), or announcing less than FF_DLmin: a message that a
//    single frame of the same frame length would have carried (8 in a frame
//    of 8 bytes, the frame length - 1 above, one less behind an address);
//  - a flow control frame of fewer than 3 bytes after its address.
// Which form of single frame a frame longer or shorter than 8 bytes should
// take is an edition's choice (see StrictSingleFrameForm), not a reading
// question: both forms are read in frames of any length.
inline Pci ParsePci(const uint8_t* data, size_t len, size_t addressBytes = 0) {
  Pci pci;
  if (data == nullptr || len <= addressBytes)
    return pci;
  const size_t a = addressBytes;
  const uint8_t* p = data + a; // the PCI
  const uint8_t low = p[0] & 0x0F;
  switch (p[0] >> 4) {
  case 0:
    if (low != 0) {
      if (low > 7 - a || a + low + 1 > len)
        return pci;
      pci.length = low;
      pci.dataOffset = a + 1;
    } else {
      if (len < a + 3 || p[1] == 0 || a + p[1] + 2 > len)
        return pci;
      pci.length = p[1];
      pci.dataOffset = a + 2;
      pci.escape = true;
    }
    pci.kind = FrameKind::Single;
    return pci;
  case 1: {
    if (len < 8)
      return pci;
    uint32_t length = uint32_t{low} << 8 | p[1];
    size_t offset = a + 2;
    if (length == 0) {
      length = uint32_t{p[2]} << 24 | uint32_t{p[3]} << 16 | uint32_t{p[4]} << 8 | uint32_t{p[5]};
      offset = a + 6;
      pci.escape = true;
    }
    if (length <= SingleFrameCapacityOf(len, a))
      return pci; // below FF_DLmin: a single frame would have carried it
    pci.kind = FrameKind::First;
    pci.length = length;
    pci.dataOffset = offset;
    return pci;
  }
  case 2:
    pci.kind = FrameKind::Consecutive;
    pci.sequence = low;
    pci.dataOffset = a + 1;
    return pci;
  case 3:
    if (len < a + 3)
      return pci;
    pci.kind = FrameKind::FlowControl;
    pci.flowStatus = low;
    pci.blockSize = p[1];
    pci.stMin = p[2];
    return pci;
  default:
    return pci;
  }
}
inline Pci ParsePci(const Bytes& frame, size_t addressBytes = 0) {
  return ParsePci(frame.data(), frame.size(), addressBytes);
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
  // Extended or mixed addressing: the byte in front of every frame's PCI
  // (N_TA or N_AE); none for normal addressing.
  std::optional<uint8_t> address;
};

// Bytes in front of the PCI of a frame in this format: 1 with an address.
inline size_t AddressBytes(const FrameFormat& format) {
  return format.address ? 1 : 0;
}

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
  return SingleFrameCapacityOf(format.maxFrameLen, AddressBytes(format));
}

// A frame of the format's address byte (if any), `pci` bytes and n message
// bytes, `length` bytes long in all, filled with the format's fill byte.
// Sized up front: growing a short vector by insert trips a false
// array-bounds warning of g++ 12 at -O3.
inline Bytes BuildFrame(const FrameFormat& format, std::initializer_list<uint8_t> pci,
                        const uint8_t* msg, size_t n, size_t length) {
  const size_t a = AddressBytes(format);
  Bytes frame(std::max(length, a + pci.size() + n), format.fill);
  if (format.address)
    frame[0] = *format.address;
  std::copy(pci.begin(), pci.end(), frame.begin() + static_cast<std::ptrdiff_t>(a));
  if (n != 0)
    std::copy_n(msg, n, frame.begin() + static_cast<std::ptrdiff_t>(a + pci.size()));
  return frame;
}

// A single frame: the short form up to 7 bytes (6 behind an address byte),
// the escape form above (and, with strictSingleFrame, whenever the frame is
// longer than 8 bytes). The caller keeps len within
// SingleFrameCapacity(format); a test may build a frame that breaks the
// rules on purpose.
inline Bytes SingleFrame(const uint8_t* msg, size_t len, const FrameFormat& format) {
  const size_t a = AddressBytes(format);
  const bool longFrame = PaddedLength(a + len + 1, format) > 8;
  if (len <= 7 - a && !(format.strictSingleFrame && longFrame))
    return BuildFrame(format, {static_cast<uint8_t>(len)}, msg, len,
                      PaddedLength(a + len + 1, format));
  return BuildFrame(format, {0x00, static_cast<uint8_t>(len)}, msg, len,
                    PaddedLength(a + len + 2, format));
}

// Bytes of PCI in front of the data of the first frame of `len` bytes: 2 in
// the 12-bit form, 6 in the escape form (10 00 and a 32-bit length); the
// address byte, if any, comes on top.
inline size_t FirstFrameHeader(size_t len, const FrameFormat& format) {
  return len <= kMax12BitLength && !format.escapeFirstFrame ? 2 : 6;
}

// Message bytes a first frame of a message of `len` bytes carries at most.
inline size_t FirstFrameCapacity(size_t len, const FrameFormat& format) {
  return size_t{format.maxFrameLen} - AddressBytes(format) - FirstFrameHeader(len, format);
}

// Message bytes a consecutive frame carries at most.
inline size_t ConsecutiveFrameCapacity(const FrameFormat& format) {
  return size_t{format.maxFrameLen} - AddressBytes(format) - 1;
}

// The first frame of a message of `len` bytes: as much of the message as it
// holds, always a full frame of maxFrameLen bytes (filled up only when a
// test builds one for a message a single frame would have carried).
inline Bytes FirstFrame(const uint8_t* msg, size_t len, const FrameFormat& format) {
  const size_t take = std::min(len, FirstFrameCapacity(len, format));
  if (FirstFrameHeader(len, format) == 2)
    return BuildFrame(format,
                      {static_cast<uint8_t>(0x10 | (len >> 8)), static_cast<uint8_t>(len & 0xFF)},
                      msg, take, format.maxFrameLen);
  return BuildFrame(format,
                    {0x10, 0x00, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                     static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)},
                    msg, take, format.maxFrameLen);
}

// Consecutive frame `sequence` (taken modulo 16) carrying n bytes.
inline Bytes ConsecutiveFrame(uint8_t sequence, const uint8_t* chunk, size_t n,
                              const FrameFormat& format) {
  return BuildFrame(format, {static_cast<uint8_t>(0x20 | (sequence & 0x0F))}, chunk, n,
                    PaddedLength(AddressBytes(format) + n + 1, format));
}

// A flow control frame (its address byte, if any, and 3 bytes; padded to 8).
inline Bytes FlowControlFrame(uint8_t flowStatus, uint8_t blockSize, uint8_t stMin,
                              const FrameFormat& format) {
  return BuildFrame(format, {static_cast<uint8_t>(0x30 | (flowStatus & 0x0F)), blockSize, stMin},
                    nullptr, 0, format.padding == 0 ? AddressBytes(format) + 3 : 8);
}

// Every frame of a message in order, as a sender that never waits for flow
// control would produce them: a single frame, or a first frame and its
// consecutive frames with sequence numbers 1, 2, ... modulo 16.
inline std::vector<Bytes> Segment(const Bytes& msg, const FrameFormat& format) {
  if (msg.size() <= SingleFrameCapacity(format))
    return {SingleFrame(msg.data(), msg.size(), format)};
  std::vector<Bytes> frames{FirstFrame(msg.data(), msg.size(), format)};
  size_t offset = FirstFrameCapacity(msg.size(), format);
  const size_t perFrame = ConsecutiveFrameCapacity(format);
  for (uint8_t sequence = 1; offset < msg.size(); ++sequence) {
    const size_t n = std::min(perFrame, msg.size() - offset);
    frames.push_back(ConsecutiveFrame(sequence, msg.data() + offset, n, format));
    offset += n;
  }
  return frames;
}

// Rebuilds messages from the frames of one direction. Flow control frames
// and invalid frames pass by; a consecutive frame out of sequence drops the
// message in progress. Flow control of blocks is the caller's business, and
// so is the value of an address byte: frames come with `addressBytes` bytes
// (0 or 1) in front of their PCI, the right ones.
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

  explicit Reassembler(size_t maxLength = size_t{1} << 30, size_t addressBytes = 0)
      : maxLength_(maxLength), addressBytes_(addressBytes) {}

  Result Feed(const uint8_t* data, size_t len) {
    const Pci pci = ParsePci(data, len, addressBytes_);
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
  // The sequence number the next consecutive frame of the message must carry.
  uint8_t NextSequence() const { return sequence_; }
  void Reset() {
    active_ = false;
    message_.clear();
  }

private:
  Result FeedConsecutive(const Pci& pci, const uint8_t* data, size_t len) {
    if (!active_ || len < pci.dataOffset + 1)
      return Result::Ignored;
    if (pci.sequence != sequence_) {
      Reset();
      return Result::SequenceError;
    }
    sequence_ = static_cast<uint8_t>((sequence_ + 1) & 0x0F);
    const size_t take = std::min(expected_ - message_.size(), len - pci.dataOffset);
    message_.insert(message_.end(), data + pci.dataOffset, data + pci.dataOffset + take);
    if (message_.size() < expected_)
      return Result::Continued;
    active_ = false;
    return Result::Complete;
  }

  size_t maxLength_;
  size_t addressBytes_;
  bool active_ = false;
  size_t expected_ = 0;
  uint8_t sequence_ = 1;
  Bytes message_;
};

} // namespace isotp
