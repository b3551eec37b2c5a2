// SPDX-License-Identifier: MIT
#include "log.h"

#include "oxelassert.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace oxel {

std::string TraceHex(const uint8_t* data, uint32_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  const uint32_t n = std::min(length, kMaxTracedBytes);
  std::string text;
  text.reserve(size_t{n} * 3);
  for (uint32_t i = 0; i < n; ++i) {
    if (i)
      text.push_back(' ');
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0F]);
  }
  return text;
}

CLog& TheLog() {
  static CLog _inst;
  return _inst;
}

CLog::~CLog() {
  Close();
}

bool CLog::SetFileName(const char* name) {
  std::lock_guard<std::mutex> lock(mutex);
  fileName = name ? name : "";
  CloseLocked();
  return OpenLocked();
}

bool CLog::Open() {
  std::lock_guard<std::mutex> lock(mutex);
  return OpenLocked();
}

void CLog::Close() {
  std::lock_guard<std::mutex> lock(mutex);
  CloseLocked();
}

bool CLog::OpenLocked() {
  // "r+" neither creates nor truncates: a missing file means "do not log".
  file = std::fopen(fileName.c_str(), "r+");
  if (!file) {
    std::printf("[ERR] The log file open failed! \n");
    std::fflush(stdout);
    return false;
  }
  isOpen.store(true, std::memory_order_relaxed);
  WriteLockedF(LOG_INFO, "================= Logging =================");
  return true;
}

void CLog::CloseLocked() {
  if (file) {
    std::fflush(file);
    std::fclose(file);
    file = nullptr;
  }
  isOpen.store(false, std::memory_order_relaxed);
}

static void WriteTimeStamp(std::FILE* file) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[100];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  std::fputs(stamp, file);
}

void CLog::Write(int level, const char* format, ...) {
  // Every instance and thread writes through here; while no file is open a
  // line costs one atomic load, not the process-wide lock (the file is
  // checked again under the lock).
  if (!IsOpen())
    return;
  std::lock_guard<std::mutex> lock(mutex);
  va_list args;
  va_start(args, format);
  WriteLocked(level, format, args);
  va_end(args);
}

void CLog::WriteLockedF(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLocked(level, format, args);
  va_end(args);
}

void CLog::WriteLocked(int level, const char* format, va_list args) {
  if (!file)
    return;

  // The file is opened for update, not append: every line seeks to the end,
  // which also tells the size for the clearing rule.
  std::fseek(file, 0, SEEK_END);
  if (std::ftell(file) > kMaxFileSize) {
    std::fclose(file);
    file = std::fopen(fileName.c_str(), "w");
    if (!file) {
      isOpen.store(false, std::memory_order_relaxed);
      std::printf("[ERR] Clear the log file failed! \n");
      std::fflush(stdout);
      return;
    }
  }

  WriteTimeStamp(file);
  if (level == LOG_ERROR)
    std::fputs("[ERR] ", file);

  const int length = std::vsnprintf(message, sizeof message, format, args);
  // Overlong messages end in "..." after their first 20476 characters.
  constexpr size_t kCut = kMessageBufferSize - 4;
  size_t written = length < 0 ? 0 : static_cast<size_t>(length);
  if (written >= kCut) {
    std::memcpy(message + kCut, "...", 4);
    written = kCut + 3;
  }
  written = strnlen(message, written); // the text ends at an embedded zero, as with fputs
  std::fwrite(message, 1, written, file);
  if (written == 0 || message[written - 1] != '\n')
    std::fputc('\n', file);
  std::fflush(file);
}

// The log line first: the host of a library may never show its standard
// error. Never called while the log's own lock is held (the log asserts
// nothing).
void LibraryAssertionFailed(const char* condition, const char* file, int line,
                            const char* function) noexcept {
  TheLog().Write(LOG_ERROR, "%s:%d: %s: assertion failed: %s", file, line, function, condition);
  AssertionFailed(condition, file, line, function);
}

} // namespace oxel
