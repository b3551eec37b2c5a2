// SPDX-License-Identifier: MIT
// Process-wide plain-text trace file.
//
// The file is opened for update and never created, so the library traces only
// when the host (or an engineer) has created the file beforehand. Each line is
// "[YYYY-MM-DD hh:mm:ss.mmm] " + optional "[ERR] " + message + newline. The
// file is emptied when it grows beyond kMaxFileSize bytes.
//
// Owns: the file and the line buffer, under its mutex. Threads: any thread
// of the library writes; TheLog() is built on first use and closed at exit.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace oxel {

// The level of a line: ordinary, or an error (written with "[ERR] ").
enum LogLevel : int { LOG_INFO = 0, LOG_ERROR = 1 };

class CLog {
public:
  static constexpr long kMaxFileSize = 50000000;
  static constexpr size_t kMessageBufferSize = 20480;

  CLog() = default;
  ~CLog();
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // Writes one whole line at LOG_INFO or LOG_ERROR. Lines from
  // several threads never interleave.
  void Write(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool SetFileName(const char* name);
  bool Open();
  void Close();

  // Lets callers skip building the text of a line nobody will read: the
  // per-frame trace lines are costly compared to the protocol work.
  bool IsOpen() const { return isOpen.load(std::memory_order_relaxed); }

private:
  bool OpenLocked();
  void CloseLocked();
  void WriteLocked(int level, const char* format, va_list args);
  void WriteLockedF(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  std::FILE* file = nullptr;          // guarded by mutex
  std::string fileName = "oxel.log";  // guarded by mutex
  std::atomic<bool> isOpen{false};    // mirrors file != nullptr; written under mutex
  char message[kMessageBufferSize]{}; // guarded by mutex
  std::mutex mutex;
};

CLog& TheLog();

// Bytes as "AA BB CC" for a trace line. A line is cut at 20476 characters,
// which 6826 bytes already fill, so no more than that is formatted.
constexpr uint32_t kMaxTracedBytes = 6826;
std::string TraceHex(const uint8_t* data, uint32_t length);

} // namespace oxel
