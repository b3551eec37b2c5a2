// SPDX-License-Identifier: MIT
#include "base/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oxeltool {

namespace {

constexpr size_t kChunk = 64 * 1024;

} // namespace

std::string InputFile::Reason(int e) const {
  return Reason(std::string(std::strerror(e)));
}

std::string InputFile::Reason(const std::string& why) const {
  return "cannot read " + what_ + "'" + label_ + "': " + why;
}

InputFile::~InputFile() {
  // Standard input is not owned, so it stays open after this object is gone.
  if (owned_ && fd_ >= 0)
    close(fd_);
}

bool InputFile::Open(const std::string& path, std::string& error, const std::string& what) {
  what_ = what.empty() ? "" : what + " ";
  if (path == "-") {
    fd_ = STDIN_FILENO;
    label_ = "<stdin>";
  } else {
    label_ = path;
    // A signal can interrupt the wait for a FIFO's writer; the open is then tried again instead of
    // being reported as a failure.
    do
      fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      error = Reason(errno);
      return false;
    }
    // Set before the checks below, so the destructor closes the descriptor even when one of them
    // fails.
    owned_ = true;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    error = Reason(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = Reason("it is a directory");
    return false;
  }
  regular_ = S_ISREG(st.st_mode);
  size_ = regular_ ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

long InputFile::ReadSome(uint8_t* buffer, size_t n, std::string& error) {
  for (;;) {
    const ssize_t got = read(fd_, buffer, n);
    if (got >= 0)
      return static_cast<long>(got);
    if (errno == EINTR)
      continue;
    error = Reason(errno);
    return -1;
  }
}

bool InputFile::ReadAt(uint64_t offset, uint8_t* buffer, size_t n, std::string& error) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd_, buffer + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      error = Reason(errno);
      return false;
    }
    if (got == 0) {
      error = Reason("it became shorter while it was read");
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

bool ReadAll(InputFile& in, uint64_t max, std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  if (in.Regular() && in.Size() > max) {
    error = "'" + in.Label() + "' has " + std::to_string(in.Size()) + " bytes, more than the " +
            std::to_string(max) + " it may have";
    return false;
  }
  for (;;) {
    const size_t old = out.size();
    // One byte beyond max tells that there is more.
    const uint64_t room = max + 1 - old;
    if (room == 0)
      break;
    out.resize(old + static_cast<size_t>(std::min<uint64_t>(kChunk, room)));
    const long got = in.ReadSome(out.data() + old, out.size() - old, error);
    if (got < 0)
      return false;
    out.resize(old + static_cast<size_t>(got));
    if (got == 0)
      return true;
    // With max 10 the first read asks for 11 bytes: if 11 arrive the input is too long, if 10
    // arrive one more read has to return 0.
    if (out.size() > max)
      break;
  }
  error = "'" + in.Label() + "' gives more than " + std::to_string(max) + " bytes";
  if (!in.Regular())
    error += " (it is no regular file: copy it into one)";
  return false;
}

bool LineReader::Fill(std::string& error) {
  // Drops the lines already handed out, so only the unfinished line is kept in front of the new
  // chunk.
  if (begin_ != 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(begin_));
    begin_ = 0;
  }
  const size_t old = buffer_.size();
  buffer_.resize(old + kChunk);
  const long got = in_.ReadSome(buffer_.data() + old, kChunk, error);
  buffer_.resize(old + static_cast<size_t>(got > 0 ? got : 0));
  if (got < 0)
    return false;
  if (got == 0)
    eof_ = true;
  return true;
}

// Drops the rest of an overlong line through its newline (or the end),
// keeping no more of it than one chunk at a time.
bool LineReader::SkipRest(std::string& error) {
  uint64_t skipped = 0;
  for (;;) {
    const auto start = buffer_.begin() + static_cast<long>(begin_);
    const auto nl = std::find(start, buffer_.end(), '\n');
    if (nl != buffer_.end()) {
      begin_ = static_cast<size_t>(nl - buffer_.begin()) + 1;
      return true;
    }
    skipped += static_cast<uint64_t>(buffer_.end() - start);
    buffer_.clear();
    begin_ = 0;
    if (skipped > kMaxSkipped) {
      tooLong_ = true;
      error = in_.Label() + ":" + std::to_string(number_ + 1) + ": line longer than " +
              std::to_string(kMaxSkipped) + " bytes";
      return false;
    }
    if (eof_)
      return true;
    if (!Fill(error))
      return false;
  }
}

bool LineReader::Next(std::string& line, std::string& error) {
  skipped_ = false;
  for (;;) {
    const auto start = buffer_.begin() + static_cast<long>(begin_);
    const auto nl = std::find(start, buffer_.end(), '\n');
    const size_t length = static_cast<size_t>(nl - start);
    if (length > maxLine_ && skip_) {
      if (!SkipRest(error))
        return false;
      ++number_;
      line.clear();
      skipped_ = true;
      return true;
    }
    if (length > maxLine_) {
      tooLong_ = true;
      error = in_.Label() + ":" + std::to_string(number_ + 1) + ": line longer than " +
              std::to_string(maxLine_) + " bytes";
      return false;
    }
    if (nl != buffer_.end() || (eof_ && length > 0)) {
      line.assign(start, nl);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      begin_ += length + (nl != buffer_.end() ? 1 : 0);
      ++number_;
      return true;
    }
    if (eof_)
      return false;
    if (!Fill(error))
      return false;
  }
}

} // namespace oxeltool
