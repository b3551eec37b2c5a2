// SPDX-License-Identifier: MIT
// What the tool writes, checked: standard output (a full disk or a closed
// pipe must not pass as success), the --out file of answers, and the
// standard descriptors themselves.
#pragma once

#include <cstdio>
#include <string>

namespace oxeltool {

// Opens /dev/null on any of the descriptors 0, 1 and 2 that is closed, so
// that no file the tool opens later becomes its standard output or error.
// Call first, before anything is opened.
void EnsureStandardDescriptors();

// printf to standard output, flushed at once; a failure is remembered.
void Out(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes and closes standard output. A write that failed at any time, or
// the close, gives a line on standard error and kExitIoError in place of an
// outcome status (below 64); other statuses are kept.
int FinishStandardOutput(int status);

// s as a JSON string, quotes included; '<' escaped too, so that the text
// can stand inside an HTML script block.
std::string JsonString(const std::string& s);

// A file written as the tool runs (--out): every write is checked and the
// first failure is kept for the end.
class CheckedFile {
public:
  CheckedFile() = default;
  ~CheckedFile();
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;
  bool Open(const std::string& path); // false with errno set
  bool IsOpen() const { return file_ != nullptr; }
  void Write(const std::string& text);
  void Flush();
  // Closes the file: "" when everything was written, else the reason.
  std::string Close();

private:
  std::FILE* file_ = nullptr;
  std::string path_;
  int error_ = 0;
};

} // namespace oxeltool
