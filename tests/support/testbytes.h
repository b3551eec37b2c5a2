// SPDX-License-Identifier: MIT
// Byte and frame helpers shared by every test folder, the simulated ECU's
// self-test and the benchmarks: building and reading frame records, joining,
// padding and printing bytes, and the small waiting aids. Nothing here needs
// more of the library than its public header.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxel.h"

namespace oxeltest {

using Bytes = std::vector<uint8_t>;

inline Bytes DataOf(const _OXEL_FRAME& f) {
  return Bytes(f.data, f.data + f.len);
}

inline _OXEL_FRAME MakeFrame(uint32_t id, const Bytes& data, uint8_t type = 0) {
  _OXEL_FRAME f;
  std::memset(&f, 0, sizeof f);
  f.id = id;
  f.type = type;
  f.len = static_cast<uint8_t>(std::min(data.size(), sizeof f.data));
  std::memcpy(f.data, data.data(), f.len);
  return f;
}

// The PCI type of a frame (the high nibble of byte 0: 0 single, 1 first,
// 2 consecutive, 3 flow control), -1 for an empty frame.
inline int PciType(const _OXEL_FRAME& f) {
  return f.len ? f.data[0] >> 4 : -1;
}

// Bytes seed, seed + 1, seed + 2, ... as a message body.
inline Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Concat(const Bytes& a, const Bytes& b) {
  return Concat({a, b});
}

inline Bytes Fill(size_t n, uint8_t value = 0xCC) {
  return Bytes(n, value);
}

// b, filled up to len bytes with `fill` (never shortened).
inline Bytes Padded(Bytes b, size_t len, uint8_t fill = 0xCC) {
  if (b.size() < len)
    b.resize(len, fill);
  return b;
}

inline Bytes Slice(const Bytes& b, size_t from, size_t to) { // [from, to]
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to + 1));
}

// Two upper-case hexadecimal digits a byte, separated by single spaces.
inline std::string Hex(const void* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* b = static_cast<const uint8_t*>(p);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i)
      s.push_back(' ');
    s.push_back(kDigits[b[i] >> 4]);
    s.push_back(kDigits[b[i] & 0x0F]);
  }
  return s;
}
inline std::string Hex(const Bytes& b) {
  return Hex(b.data(), b.size());
}

// The records are packed, so a field may sit at an odd address; the gtest
// macros bind references to their arguments, which must not point there.
template <typename T> T Val(T value) {
  return value;
}

// Opens once; every waiter passes from then on.
class Gate {
public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    cond.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return open; });
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, timeout, [this] { return open; });
  }

private:
  std::mutex mutex;
  std::condition_variable cond;
  bool open = false;
};

// Polls a condition until it holds or the deadline passes.
template <typename Condition>
bool Eventually(Condition condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace oxeltest
