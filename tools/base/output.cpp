// SPDX-License-Identifier: MIT
#include "base/output.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "base/options.h"

namespace oxeltool {

namespace {

// errno of the first failed write to standard output; 0: none.
std::atomic<int> gStdoutError{0};

void NoteStdoutError(int e) {
  int none = 0;
  // The exchange succeeds only while the value is still 0, so a later failure never replaces the
  // first. An errno of 0 is stored as EIO, because 0 would read as no failure.
  gStdoutError.compare_exchange_strong(none, e != 0 ? e : EIO);
}

} // namespace

void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    // open returns the lowest free descriptor: this very one.
    const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd)
      close(got);
  }
}

void Out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vprintf(format, args);
  va_end(args);
  const int e = errno;
  if (n < 0 || std::fflush(stdout) != 0 || std::ferror(stdout))
    NoteStdoutError(std::ferror(stdout) ? errno : e);
}

int FinishStandardOutput(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    NoteStdoutError(errno);
  if (std::fclose(stdout) != 0)
    NoteStdoutError(errno);
  const int e = gStdoutError.load();
  if (e == 0)
    return status;
  std::fprintf(stderr, "oxeltool: cannot write standard output: %s\n", std::strerror(e));
  return status < 64 ? kExitIoError : status;
}

CheckedFile::~CheckedFile() {
  if (file_ != nullptr)
    std::fclose(file_);
}

bool CheckedFile::Open(const std::string& path) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "we");
  return file_ != nullptr;
}

void CheckedFile::Write(const std::string& text) {
  if (file_ == nullptr)
    return;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() && error_ == 0)
    error_ = errno != 0 ? errno : EIO;
}

void CheckedFile::Flush() {
  if (file_ != nullptr && std::fflush(file_) != 0 && error_ == 0)
    error_ = errno != 0 ? errno : EIO;
}

std::string CheckedFile::Close() {
  if (file_ == nullptr)
    return "";
  if (std::fclose(file_) != 0 && error_ == 0)
    error_ = errno != 0 ? errno : EIO;
  // Cleared even after a failed fclose: the stream is gone either way, and the destructor must not
  // close it again.
  file_ = nullptr;
  if (error_ == 0)
    return "";
  return "cannot write '" + path_ + "': " + std::strerror(error_);
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    if (c == '<') { // never "</script>" inside a script block
      out += "\\u003c";
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

} // namespace oxeltool
