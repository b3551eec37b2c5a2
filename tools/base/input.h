// SPDX-License-Identifier: MIT
// Files the tool reads (scripts, download images, traces), opened so that no
// input can make it misbehave: a directory is refused with a clear reason,
// a regular file is sized with fstat and read as needed, and a pipe or a
// device (which may never end, like /dev/zero) is read only up to a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oxeltool {

class InputFile {
public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens path for reading; "-" is standard input. False with a one-line
  // reason ("cannot read 'x': ...", "'x' is a directory"). Opening a FIFO
  // waits for its writer: run it where a signal can end the tool.
  // `what` names the kind of file in the messages ("script").
  bool Open(const std::string& path, std::string& error, const std::string& what = "");
  // The name in messages: the path, or "<stdin>".
  const std::string& Label() const { return label_; }
  bool Regular() const { return regular_; }
  // The size fstat gave, for regular files only.
  uint64_t Size() const { return size_; }

  // Up to n bytes from the current position: the count, 0 at the end, -1
  // with a reason on a read error.
  long ReadSome(uint8_t* buffer, size_t n, std::string& error);
  // Exactly n bytes at offset of a regular file; false with a reason when
  // they cannot be read (the file shrank, a read error).
  bool ReadAt(uint64_t offset, uint8_t* buffer, size_t n, std::string& error);

private:
  // "cannot read script 'x': why", with errno's text or a reason's.
  std::string Reason(int e) const;
  std::string Reason(const std::string& why) const;
  int fd_ = -1;
  bool owned_ = false;
  bool regular_ = false;
  uint64_t size_ = 0;
  std::string label_;
  std::string what_; // "" or the kind of file followed by a blank
};

// The whole rest of the input, at most max bytes: false with a reason when
// there is more (or a read error), so an endless input costs max bytes.
bool ReadAll(InputFile& in, uint64_t max, std::vector<uint8_t>& out, std::string& error);

// Lines of an input, read in chunks, each at most maxLine bytes long. A
// longer line is an error, or with Overlong::Skip a line of its own that is
// passed over (up to kMaxSkipped bytes: beyond, the input is no text of
// lines, and it is the error), so one endless line costs no more than
// maxLine and ends.
class LineReader {
public:
  enum class Overlong { Fail, Skip };
  static constexpr uint64_t kMaxSkipped = uint64_t{1} << 20;
  LineReader(InputFile& in, size_t maxLine, Overlong overlong = Overlong::Fail)
      : in_(in), maxLine_(maxLine), skip_(overlong == Overlong::Skip) {}
  // The next line without its newline (a '\r' before it is dropped too):
  // true; false at the end or on an error (error set, e.g. "line 3 is
  // longer than ... bytes"). A line skipped for its length gives true, an
  // empty line and Skipped().
  bool Next(std::string& line, std::string& error);
  unsigned Number() const { return number_; }
  // The last Next failed on a line longer than maxLine (not a read error).
  bool LineTooLong() const { return tooLong_; }
  // The last line was longer than maxLine and passed over (Overlong::Skip).
  bool Skipped() const { return skipped_; }

private:
  bool Fill(std::string& error);
  bool SkipRest(std::string& error);
  InputFile& in_;
  size_t maxLine_;
  bool skip_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  bool eof_ = false;
  unsigned number_ = 0;
  bool tooLong_ = false;
  bool skipped_ = false;
};

} // namespace oxeltool
