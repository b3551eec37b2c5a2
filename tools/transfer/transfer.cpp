// SPDX-License-Identifier: MIT
#include "transfer/transfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

#include <unistd.h>

#include "analysis/timing.h"
#include "base/output.h"
#include "crc32.h"
#include "session/report.h"
#include "transfer/blocklength.h"

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic filler for --size: a 32-bit linear congruential sequence, so
// runs can be compared and no two blocks look alike.
Bytes GeneratedData(size_t n) {
  Bytes b(n);
  uint32_t x = 0x0C0FFEE5u;
  for (auto& v : b) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform.
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a sequence have short periods: the lowest
    // byte would repeat after at most 256 values.
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// A one-line bar on stderr, redrawn in place with a carriage return and silent when stderr is not
// a terminal. Call End() before other output, or that text lands on the bar's line. End() prints
// its newline just once per drawn bar, so calling it again does no harm, and a later Show() starts
// a new bar.
class Progress {
public:
  explicit Progress(size_t total) : total_(total), on_(isatty(STDERR_FILENO) != 0) {}
  void Show(size_t done, double seconds) {
    if (!on_)
      return;
    constexpr int kWidth = 30;
    // A total of zero counts as complete, which avoids dividing by zero.
    const double part = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
    // Rounds down: half done gives 15 marks and 15 dots. done must not exceed the total, or the
    // count of dots below would go negative; both transfer loops keep to this.
    const int filled = static_cast<int>(part * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r[%s] %3d%% %zu/%zu bytes %.0f bytes/s ", bar.c_str(),
                 static_cast<int>(part * 100), done, total_,
                 seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
    std::fflush(stderr);
    shown_ = true;
  }
  void End() {
    if (shown_)
      std::fputc('\n', stderr);
    shown_ = false;
  }

private:
  size_t total_;
  bool on_;
  bool shown_ = false;
};

// Appends the low `bytes` bytes of v, highest first: 0x1234 in 3 bytes gives 00 12 34. Higher bits
// are dropped silently, so AppendAddressAndSize checks the fit beforehand.
void PutBigEndian(Bytes& b, uint64_t v, unsigned bytes) {
  for (unsigned i = bytes; i-- > 0;)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The maxNumberOfBlockLength of the answer to 34 or 35: <sid+40>
// <lengthFormatIdentifier> <maxNumberOfBlockLength>, whose length is the
// high nibble of the format byte. It counts the sid and the counter.
bool AnnouncedBlockLength(const Outcome& r, uint64_t& maxBlock, std::string& error) {
  const size_t lengthBytes = r.response.size() >= 2 ? (r.response[1] >> 4) : 0;
  if (lengthBytes == 0 || lengthBytes > 8 || r.response.size() < 2 + lengthBytes) {
    error = "the answer carries no maxNumberOfBlockLength";
    return false;
  }
  maxBlock = 0;
  for (size_t i = 0; i < lengthBytes; ++i)
    maxBlock = (maxBlock << 8) | r.response[2 + i];
  if (maxBlock <= 2) {
    error = "maxNumberOfBlockLength " + std::to_string(maxBlock) + " leaves no room for data";
    return false;
  }
  return true;
}

// 34 or 35 for address and size; on a positive answer maxBlock is the ECU's
// maxNumberOfBlockLength. command and service name the errors.
int RequestTransfer(Tester& t, uint8_t sid, uint64_t address, uint64_t size, const char* command,
                    const char* service, uint64_t& maxBlock) {
  const Options& o = t.GetOptions();
  Bytes req = {sid, o.dataFormat};
  std::string error;
  if (!AppendAddressAndSize(req, o.addrLenFormat, address, size, error))
    return UsageError(std::string(command) + ": " + error);
  const Outcome r = Exchange(t, req);
  if (ExitFor(r) != kExitPositive)
    return ExitFor(r);
  if (!AnnouncedBlockLength(r, maxBlock, error))
    return Fail(kExitOtherError, std::string(service) + ": " + error);
  return kExitPositive;
}

// The length of a download's TransferData messages and why.
struct BlockChoice {
  uint64_t length = 0; // sid and counter included
  std::string why;
};

// --block-length as given, cut to what the ECU announced and what one
// message carries; without it the longest of those whose last frame is full.
BlockChoice ChooseBlockLength(uint64_t announced, const Options& o) {
  // Extended and mixed addressing give byte 0 of every frame to the address.
  const FrameShape shape{o.FrameLen(), o.fd, static_cast<unsigned>(o.AddressBytes())};
  if (!o.blockLength)
    return {FullFrameMessageLength(announced, shape),
            "the longest that fills its last " + std::to_string(shape.frameLen) + "-byte frame"};
  const uint64_t most = std::min(announced, MaxMessageLength(shape));
  if (*o.blockLength <= most)
    return {*o.blockLength, "as --block-length asks"};
  return {most, std::string(most == announced ? "the ECU's maxNumberOfBlockLength"
                                              : "the longest one ISO-TP message carries") +
                    "; --block-length asks for " + std::to_string(*o.blockLength)};
}

// The steady clock keeps the duration right when the system time is changed during a transfer.
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A failed TransferData: the outcome's status, cancel after Ctrl-C, or 70
// for an answer that does not confirm the block.
int BlockFailure(const Outcome& b, uint8_t counter, SignalWatcher& signals) {
  // Tested first, so that a block that failed while Ctrl-C was pending reports the cancel and not
  // its own error.
  if (signals.Interrupted())
    return kExitCancel;
  const int code = ExitFor(b);
  if (code != kExitPositive)
    return code;
  // Reached when the outcome itself counts as positive but the caller's check of the answer's
  // bytes failed, for instance on a wrong counter.
  return Fail(kExitOtherError,
              "TransferData answer does not confirm block counter " + std::to_string(counter));
}

// Ctrl-C during a transfer: how far it came, and the cancel status.
int Interrupted(Progress& bar, const char* what, uint64_t done) {
  // Ends the bar first so the message starts on a line of its own. done counts confirmed blocks,
  // so a block still in flight is not included.
  bar.End();
  Out("cancel: %s interrupted after %llu bytes\n", what, static_cast<unsigned long long>(done));
  return kExitCancel;
}

void ShowBlock(const Options& o, Tester& t, const Outcome& b, uint8_t counter, size_t bytes,
               size_t block, uint64_t offset) {
  Out("-> 36 %02X ... (%zu bytes, block %zu at offset %llu)\n", counter, bytes, block,
      static_cast<unsigned long long>(offset));
  PrintOutcome(t, b, 16);
  if (o.timing)
    Out("%s",
        FormatTiming(AnalyzeTiming(t.GetBus().Log().TakeFrames(), o.txId, o.rxId, o.AddressBytes()),
                     !o.plainIso)
            .c_str());
}

// The simulated ECU records every frame it sees; a long transfer would keep
// them all. Only its memory is needed afterwards.
void ForgetEcuRecordings(Tester& t) {
  // Peer() is null when the bus has no simulated ECU, and then there is nothing to drop.
  if (SimulatedPeer* peer = t.GetBus().Peer())
    peer->ForgetRecordings();
}

// ", the ECU asks for STmin 1 ms and block size 8, pauses the limit leaves
// out": what the ECU's flow control asked of our consecutive frames, if
// anything.
std::string EcuPauses(const std::optional<PeerFlowControl>& fc, bool strict) {
  if (!fc || (fc->stMin == 0 && fc->blockSize == 0))
    return "";
  std::string asked;
  if (fc->stMin != 0) {
    const double us = StMinUs(fc->stMin, strict);
    char text[48];
    std::snprintf(text, sizeof text, us >= 1000 ? "STmin %.0f ms" : "STmin %.0f us",
                  us >= 1000 ? us / 1000 : us);
    asked = text;
  }
  if (fc->blockSize != 0)
    asked += (asked.empty() ? "block size " : " and block size ") + std::to_string(fc->blockSize);
  return "; the ECU asks for " + asked + ", pauses the limit leaves out";
}

// On the paced bus, how the transfer's time compares with the time its
// frames took on the wire (the ISO-TP limit): "; 1.012 x the ISO-TP limit
// (0.250 s of frames of both sides on the wire, no stuff bits)", with
// EcuPauses; "" on other buses.
std::string LimitNote(const Bus& bus, std::optional<std::chrono::nanoseconds> wireAtStart,
                      double seconds, const std::string& pauses) {
  const auto now = bus.WireTime();
  if (!now || !wireAtStart || *now <= *wireAtStart)
    return "";
  const double wire = std::chrono::duration<double>(*now - *wireAtStart).count();
  char note[128];
  std::snprintf(note, sizeof note,
                "; %.3f x the ISO-TP limit (%.3f s of frames of both sides on the wire, no stuff "
                "bits",
                seconds / wire, wire);
  return note + pauses + ")";
}

// A transfer's progress (a download's over all its regions).
struct TransferProgress {
  TransferProgress(uint64_t total, Bus& bus)
      : bar(static_cast<size_t>(total)), start(std::chrono::steady_clock::now()),
        wireAtStart(bus.WireTime()) {
    bus.Log().TakePeerFlowControl(); // from now on
  }
  Progress bar;
  std::chrono::steady_clock::time_point start;
  std::optional<std::chrono::nanoseconds> wireAtStart;
  uint64_t done = 0;
  size_t blocks = 0;
  BlockChoice block; // a download's: the longest of its regions
};

// The closing line of a transfer: "downloaded 4096 bytes in 3 TransferData
// blocks (4094-byte messages: why) in 0.012 s: 341333 bytes/s", with the
// paced bus's LimitNote.
void ShowThroughput(const char* verb, const TransferProgress& p, Tester& t) {
  const double seconds = Since(p.start);
  Bus& bus = t.GetBus();
  std::string block;
  if (p.block.length != 0)
    block = " (" + std::to_string(p.block.length) + "-byte messages: " + p.block.why + ")";
  const std::string pauses = EcuPauses(bus.Log().TakePeerFlowControl(), !t.GetOptions().plainIso);
  Out("%s %llu bytes in %zu TransferData blocks%s in %.3f s: %.0f bytes/s%s\n", verb,
      static_cast<unsigned long long>(p.done), p.blocks, block.c_str(), seconds,
      seconds > 0 ? static_cast<double>(p.done) / seconds : 0.0,
      LimitNote(bus, p.wireAtStart, seconds, pauses).c_str());
}

// 34, the blocks, 37 for one region.
int DownloadRegion(Tester& t, DownloadData& image, size_t region, SignalWatcher& signals,
                   TransferProgress& p) {
  const Options& o = t.GetOptions();
  const Span span = image.At(region);
  uint64_t maxBlock = 0;
  if (const int status = RequestTransfer(t, 0x34, span.address, span.size, "download",
                                         "RequestDownload", maxBlock);
      status != kExitPositive)
    return status;
  const BlockChoice choice = ChooseBlockLength(maxBlock, o);
  const uint64_t perBlock = choice.length - 2;
  Out("   maxNumberOfBlockLength %llu: %llu data bytes per TransferData (%llu-byte messages: %s)\n",
      static_cast<unsigned long long>(maxBlock), static_cast<unsigned long long>(perBlock),
      static_cast<unsigned long long>(choice.length), choice.why.c_str());
  if (choice.length > p.block.length)
    p.block = choice;
  std::string error;

  uint8_t counter = 1;
  uint64_t offset = 0;
  while (offset < span.size) {
    if (signals.Interrupted())
      return Interrupted(p.bar, "download", p.done);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(perBlock, span.size - offset));
    // Sized once and filled in place from the source.
    Bytes block(2 + n);
    block[0] = 0x36;
    block[1] = counter;
    if (!image.Read(region, offset, n, block.data() + 2, error)) {
      p.bar.End();
      return Fail(kExitNoInput, error);
    }
    const Outcome b = t.Request(block);
    const bool ok = ExitFor(b) == kExitPositive && b.response.size() >= 2 &&
                    b.response[0] == 0x76 && b.response[1] == counter;
    if (!ok || o.timing) {
      p.bar.End();
      ShowBlock(o, t, b, counter, block.size(), p.blocks + 1, offset);
    }
    if (!ok) {
      const int code = BlockFailure(b, counter, signals);
      if (code == kExitCancel)
        return Interrupted(p.bar, "download", p.done);
      // What the ECU holds: a download can go on from there.
      Out("download: stopped at block %zu; the ECU confirmed %llu of %llu bytes from 0x%08llX\n",
          p.blocks + 1, static_cast<unsigned long long>(offset),
          static_cast<unsigned long long>(span.size),
          static_cast<unsigned long long>(span.address));
      return code;
    }
    if (const std::string f = t.GetBus().Failure(); !f.empty())
      return Fail(kExitBackend, f);
    ForgetEcuRecordings(t);
    offset += n;
    p.done += n;
    ++p.blocks;
    counter = static_cast<uint8_t>(counter + 1); // wraps FF -> 00
    p.bar.Show(static_cast<size_t>(p.done), Since(p.start));
  }
  p.bar.End();
  return ExitFor(Exchange(t, {0x37}));
}

// On the simulated bus: what the ECU's memory holds against the image,
// compared piece by piece.
int VerifyOnSimulatedEcu(Tester& t, DownloadData& image) {
  SimulatedPeer* peer = t.GetBus().Peer();
  // With no simulated peer there is no memory to look into, so the check passes without printing
  // anything.
  if (peer == nullptr)
    return kExitPositive;
  constexpr size_t kChunk = 1 << 16;
  Bytes want;
  for (size_t region = 0; region < image.Count(); ++region) {
    const Span span = image.At(region);
    // The step runs after the body, so it advances by the piece just compared: 150000 bytes are
    // checked as 65536, 65536 and 18928.
    for (uint64_t offset = 0; offset < span.size; offset += want.size()) {
      want.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, span.size - offset)));
      std::string error;
      if (!image.Read(region, offset, want.size(), want.data(), error))
        return Fail(kExitNoInput, error);
      const uint64_t at = span.address + offset;
      const Bytes got = peer->Memory(static_cast<uint32_t>(at), want.size());
      if (got != want) {
        // The index of the first differing byte within this piece; added to the piece's address it
        // gives the address in the message.
        const auto diff = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
        Out("MISMATCH: the simulated ECU's memory differs from the image at 0x%08llX\n",
            static_cast<unsigned long long>(at) + static_cast<unsigned long long>(diff));
        return kExitMismatch;
      }
    }
  }
  Out("verified: the simulated ECU received all %llu bytes unchanged\n",
      static_cast<unsigned long long>(image.Total()));
  return kExitPositive;
}

// A download carries a 32-bit memory size (kAddressSpace). A pipe or a
// device has no size to check first: it is read into memory, up to a bound;
// so is the text of a HEX or S-record file (a 4 GiB image takes some 11 GiB
// of HEX text).
constexpr uint64_t kMaxStreamedDownload = 64u << 20;
// 256 MiB of text. Since a data byte takes two hex digits besides the record's own fields, this
// holds less than 128 MiB of data.
constexpr uint64_t kMaxRecordText = 256u << 20;

} // namespace

// The numbers are checked before the first byte is appended, so req is unchanged on failure. With
// format 0x24 the address takes 4 bytes and the size 2.
bool AppendAddressAndSize(Bytes& req, uint8_t format, uint64_t address, uint64_t size,
                          std::string& error) {
  const unsigned addressBytes = format & 0x0F, sizeBytes = format >> 4;
  // Shifting a 64-bit value by 64 is undefined, so widths of 8 and more are answered first.
  // 0x10000 does not fit 2 bytes because 0x10000 >> 16 is 1; a width of 0 accepts just the value
  // 0.
  auto fits = [](uint64_t v, unsigned bytes) { return bytes >= 8 || v >> (8 * bytes) == 0; };
  if (!fits(address, addressBytes) || !fits(size, sizeBytes)) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "address %s or size %llu does not fit addressAndLengthFormatIdentifier 0x%02X",
                  Hex32(address).c_str(), static_cast<unsigned long long>(size), format);
    error = buf;
    return false;
  }
  req.push_back(format);
  PutBigEndian(req, address, addressBytes);
  PutBigEndian(req, size, sizeBytes);
  return true;
}

// A sound request has at least five bytes, so an empty result can stand for failure.
Bytes EraseRequest(uint8_t format, uint32_t address, uint64_t size, std::string& error) {
  Bytes req = {0x31, 0x01, 0xFF, 0x00};
  if (!AppendAddressAndSize(req, format, address, size, error))
    return {};
  return req;
}

Bytes CheckRequest(uint8_t format, uint32_t address, uint64_t size, uint32_t crc,
                   std::string& error) {
  Bytes req = {0x31, 0x01, 0x02, 0x02};
  if (!AppendAddressAndSize(req, format, address, size, error))
    return {};
  // The CRC has a fixed width of four bytes, whatever the format says: 0x12345678 is appended as
  // 12 34 56 78.
  PutBigEndian(req, crc, 4);
  return req;
}

// Picks one of two ways to hold the source: a regular binary file stays open in file_ and is read
// on demand, while piped binaries and parsed record files go into image_. At success, status still
// holds the value preset for errors, so it means something just when the result is false.
bool DownloadData::Load(const std::string& path, std::optional<uint32_t> address, int& status,
                        std::string& error) {
  auto file = std::make_unique<InputFile>();
  // Preset for the open, read, empty and size errors; the misuse of --address and malformed
  // records set their own status further down.
  status = kExitNoInput;
  if (!file->Open(path, error))
    return false;
  label_ = file->Label();
  // The format from the name, else from the first bytes.
  Bytes head;
  // Two bytes are enough for DetectFormat. A pipe cannot be read a second time, so its whole
  // content is kept in head and reused below as the data or the text.
  if (file->Regular()) {
    head.resize(static_cast<size_t>(std::min<uint64_t>(file->Size(), 2)));
    if (!file->ReadAt(0, head.data(), head.size(), error))
      return false;
  } else if (!ReadAll(*file, kMaxStreamedDownload, head, error)) {
    return false;
  }
  const ImageFormat format =
      DetectFormat(path, std::string(head.begin(), head.begin() + std::min<long>(2, head.size())));
  if (format == ImageFormat::Binary) {
    const uint64_t size = file->Regular() ? file->Size() : head.size();
    if (size == 0) {
      error = "'" + label_ + "' is empty";
      return false;
    }
    // The size itself must fit 32 bits, so a file of exactly 4 GiB is refused even at address 0.
    if (size > kAddressSpace - 1) {
      error = "'" + label_ + "' has " + std::to_string(size) +
              " bytes; a download carries at most " + std::to_string(kAddressSpace - 1);
      return false;
    }
    // The sum is formed in 64 bits and may equal 4 GiB: 0x1000 bytes at 0xFFFFF000 fit, one more
    // byte does not.
    if (address.value_or(0) + size > kAddressSpace) {
      error = "'" + label_ + "' (" + std::to_string(size) + " bytes) does not fit below 4 GiB at " +
              Hex32(address.value_or(0));
      return false;
    }
    // Setting file_ is what makes the other methods read from the file. Blocks are then fetched as
    // they are needed, so a large binary is not loaded into memory.
    if (file->Regular()) {
      fileAddress_ = address.value_or(0);
      file_ = std::move(file);
    } else {
      image_.regions = {{address.value_or(0), std::move(head)}};
    }
    return true;
  }
  // Record files name their own addresses, so a second one from the command line is refused as a
  // usage error instead of being ignored.
  if (address) {
    status = kExitUsage;
    error = "--address is for binary files; '" + label_ + "' is " + FormatName(format) +
            " and carries its addresses";
    return false;
  }
  Bytes text;
  if (file->Regular() && !ReadAll(*file, kMaxRecordText, text, error))
    return false;
  if (!file->Regular())
    text = std::move(head);
  std::istringstream in(std::string(text.begin(), text.end()));
  const bool ok = format == ImageFormat::IntelHex ? ParseIntelHex(in, image_, error)
                                                  : ParseSRecord(in, image_, error);
  if (!ok) {
    status = kExitDataError;
    error = label_ + ":" + (error.rfind("line ", 0) == 0 ? error.substr(5) : " " + error);
    return false;
  }
  return true;
}

void DownloadData::SetBytes(uint32_t address, Bytes bytes, const std::string& label) {
  // An open file takes precedence in the reading methods, so it must go, or the new bytes would be
  // ignored.
  file_.reset();
  image_.regions = {{address, std::move(bytes)}};
  label_ = label;
}

size_t DownloadData::Count() const {
  return file_ ? 1 : image_.regions.size();
}

// A file is a single region and ignores the index; for an image the index must be below Count().
Span DownloadData::At(size_t region) const {
  if (file_)
    return {fileAddress_, file_->Size()};
  return {image_.regions[region].address, image_.regions[region].data.size()};
}

uint64_t DownloadData::Total() const {
  return file_ ? file_->Size() : image_.Bytes();
}

// offset + n must lie within the region, since the copy from memory does not check it. The loops
// here keep to that by limiting n to what is left of the span.
bool DownloadData::Read(size_t region, uint64_t offset, size_t n, uint8_t* out,
                        std::string& error) {
  if (file_)
    return file_->ReadAt(offset, out, n, error);
  const Bytes& data = image_.regions[region].data;
  std::copy_n(data.begin() + static_cast<long>(offset), n, out);
  return true;
}

// Computes the region's CRC-32 in pieces of at most 64 KiB, so a file of several GiB needs no more
// memory than a small one. On a read error crc holds an unfinished value.
bool DownloadData::Crc(size_t region, uint32_t& crc, std::string& error) {
  constexpr size_t kChunk = 1 << 16;
  const Span span = At(region);
  Bytes chunk;
  crc = 0;
  for (uint64_t offset = 0; offset < span.size; offset += chunk.size()) {
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, span.size - offset)));
    if (!Read(region, offset, chunk.size(), chunk.data(), error))
      return false;
    // The value so far goes back in as the start for the next piece, so the pieces must be taken
    // in order.
    crc = simecu::Crc32Update(crc, chunk.data(), chunk.size());
  }
  return true;
}

int DownloadImage(Tester& t, DownloadData& image, SignalWatcher& signals) {
  const uint64_t total = image.Total();
  if (image.Count() == 1)
    Out("download: %llu bytes (%s) to address 0x%08X\n", static_cast<unsigned long long>(total),
        image.Label().c_str(), image.At(0).address);
  else
    Out("download: %llu bytes (%s) in %zu regions\n", static_cast<unsigned long long>(total),
        image.Label().c_str(), image.Count());
  TransferProgress progress(total, t.GetBus());
  for (size_t i = 0; i < image.Count(); ++i) {
    if (image.Count() > 1)
      Out("region %zu of %zu: %llu bytes at 0x%08X\n", i + 1, image.Count(),
          static_cast<unsigned long long>(image.At(i).size), image.At(i).address);
    const int status = DownloadRegion(t, image, i, signals, progress);
    if (status != kExitPositive)
      return status;
  }
  ShowThroughput("downloaded", progress, t);
  return VerifyOnSimulatedEcu(t, image);
}

namespace {

// 35, the blocks, 37; each block goes to sink as it comes.
int Upload(Tester& t, uint32_t address, uint64_t size, SignalWatcher& signals,
           const std::function<bool(const uint8_t*, size_t)>& sink) {
  const Options& o = t.GetOptions();
  Out("upload: %llu bytes from address 0x%08X\n", static_cast<unsigned long long>(size), address);
  uint64_t maxBlock = 0;
  if (const int status =
          RequestTransfer(t, 0x35, address, size, "upload", "RequestUpload", maxBlock);
      status != kExitPositive)
    return status;
  // The ECU sends the blocks; on classic CAN one message is at most 4095 bytes.
  const uint64_t perBlock = std::min(maxBlock, MaxMessageLength({o.FrameLen(), o.fd, 0})) - 2;
  Out("   maxNumberOfBlockLength %llu: %llu data bytes per TransferData\n",
      static_cast<unsigned long long>(maxBlock), static_cast<unsigned long long>(perBlock));
  TransferProgress p(size, t.GetBus());
  SimulatedPeer* peer = t.GetBus().Peer();
  bool same = true; // what came equals the simulated ECU's memory
  uint8_t counter = 1;
  while (p.done < size) {
    if (signals.Interrupted())
      return Interrupted(p.bar, "upload", p.done);
    const Outcome b = t.Request({0x36, counter});
    // 76 <counter> <data>: at least one byte, never more than asked for.
    const bool ok = ExitFor(b) == kExitPositive && b.response.size() > 2 && b.response[0] == 0x76 &&
                    b.response[1] == counter && b.response.size() - 2 <= size - p.done;
    if (!ok || o.timing) {
      p.bar.End();
      ShowBlock(o, t, b, counter, 2, p.blocks + 1, p.done);
    }
    if (!ok) {
      const int code = BlockFailure(b, counter, signals);
      return code == kExitCancel ? Interrupted(p.bar, "upload", p.done) : code;
    }
    if (const std::string f = t.GetBus().Failure(); !f.empty())
      return Fail(kExitBackend, f);
    ForgetEcuRecordings(t);
    const size_t n = b.response.size() - 2;
    if (peer != nullptr && same) {
      const Bytes held = peer->Memory(static_cast<uint32_t>(address + p.done), n);
      same = std::equal(held.begin(), held.end(), b.response.begin() + 2, b.response.end());
    }
    if (!sink(b.response.data() + 2, n))
      return kExitCantCreate;
    p.done += n;
    ++p.blocks;
    counter = static_cast<uint8_t>(counter + 1);
    p.bar.Show(static_cast<size_t>(p.done), Since(p.start));
  }
  p.bar.End();
  if (const int status = ExitFor(Exchange(t, {0x37})); status != kExitPositive)
    return status;
  ShowThroughput("uploaded", p, t);
  if (peer != nullptr) {
    if (!same) {
      Out("MISMATCH: the simulated ECU's memory differs from what was uploaded\n");
      return kExitMismatch;
    }
    Out("verified: the simulated ECU holds the same %llu bytes\n",
        static_cast<unsigned long long>(p.done));
  }
  return kExitPositive;
}

} // namespace

// Replaces the old content of data. After a failed or interrupted upload it holds the blocks
// confirmed until then.
int UploadRange(Tester& t, uint32_t address, uint64_t size, SignalWatcher& signals, Bytes& data) {
  data.clear();
  return Upload(t, address, size, signals, [&](const uint8_t* p, size_t n) {
    data.insert(data.end(), p, p + n);
    return true;
  });
}

int UploadToFile(Tester& t, uint32_t address, uint64_t size, const std::string& path,
                 SignalWatcher& signals) {
  CheckedFile file;
  // Opened before the first request, so a path that cannot be created is reported without starting
  // a transfer.
  if (!file.Open(path))
    return Fail(kExitCantCreate, "cannot create '" + path + "': " + std::strerror(errno));
  int status = Upload(t, address, size, signals, [&](const uint8_t* p, size_t n) {
    file.Write(std::string(reinterpret_cast<const char*>(p), n));
    return true;
  });
  // An error from closing the file outranks the upload's own status, since a complete transfer is
  // worth nothing if the file is not.
  if (const std::string e = file.Close(); !e.empty())
    return Fail(kExitIoError, e);
  if (status == kExitPositive)
    Out("written to %s\n", path.c_str());
  return status;
}

int RunDownload(Tester& t, const Options& o, SignalWatcher& signals) {
  DownloadData image;
  if (o.args.empty()) {
    // Without a file, generated bytes are sent: 65536 of them to address 0 unless the options say
    // otherwise.
    image.SetBytes(o.address.value_or(0), GeneratedData(o.size.value_or(65536)), "generated data");
  } else {
    int status = 0;
    std::string error;
    SignalWatcher::ExitOnSignal interruptible(signals); // a FIFO may keep us waiting
    // interruptible covers just the loading. It is gone before DownloadImage starts, where Ctrl-C
    // is noticed between blocks and ends with the count of bytes sent.
    if (!image.Load(o.args[0], o.address, status, error))
      return status == kExitUsage ? UsageError("download: " + error) : Fail(status, error);
  }
  return DownloadImage(t, image, signals);
}

// o.size must be set and o.args must name the output file, because both are used here without a
// default; the address defaults to 0.
int RunUpload(Tester& t, const Options& o, SignalWatcher& signals) {
  return UploadToFile(t, o.address.value_or(0), *o.size, o.args[0], signals);
}

} // namespace oxeltool
