/*
 * Moves memory images to and from an ECU: RequestDownload or RequestUpload, a run of TransferData
 * blocks, then RequestTransferExit. RunDownload loads or generates an image and DownloadImage
 * sends it region by region, with the byte and block counts running on across regions. RunUpload
 * creates its output file first, then lets UploadRange collect the bytes. Each step hands back an
 * exit status, and the first that is not kExitPositive ends the transfer without a
 * RequestTransferExit. On the simulated bus a completed transfer is compared with the ECU's
 * memory.
 */
#include "transfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "commands.h"
#include "simecu.h"

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic filler for --size: a 32-bit linear congruential sequence, so
// runs can be compared and no two blocks look alike.
Bytes GeneratedData(size_t n) {
  Bytes b(n);
  uint32_t x = 0x0C0FFEE5u;
  for (auto& v : b) {
    // Unsigned arithmetic wraps modulo 2^32, which is the modulus of the sequence. The top byte is
    // used because the low bits of such a sequence repeat after short periods.
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Redraws one line on standard error with a carriage return, and stays silent when that is not a
// terminal. The cursor is left on the bar's line, so End must come before other output.
class Progress {
public:
  explicit Progress(size_t total) : total_(total), on_(isatty(STDERR_FILENO) != 0) {}
  void Show(size_t done, double seconds) {
    if (!on_)
      return;
    constexpr int kWidth = 30;
    // An empty total counts as complete, which avoids a division by zero. done must not exceed
    // total_, or the count of dots below would go negative. Example: 16384 of 65536 bytes is 0.25,
    // which gives 7 of 30 marks and 25%.
    const double part = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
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
    // Does nothing when no bar is on the line, so the transfer loops may call it on every path; a
    // later Show starts a new bar.
    if (shown_)
      std::fputc('\n', stderr);
    shown_ = false;
  }

private:
  size_t total_;
  bool on_;
  bool shown_ = false;
};

// Counts i down from bytes - 1, so the most significant byte goes first: 0x1234 in 3 bytes becomes
// 00 12 34. A width of 0 appends nothing.
void PutBigEndian(Bytes& b, uint64_t v, unsigned bytes) {
  for (unsigned i = bytes; i-- > 0;)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The data bytes per TransferData from the answer to 34 or 35:
// <sid+40> <lengthFormatIdentifier> <maxNumberOfBlockLength>, whose length
// is the high nibble of the format byte. The block length counts the sid and
// the counter; classic ISO-TP carries at most 4095 bytes per message.
bool DataPerBlock(const Outcome& r, bool fd, uint64_t& perBlock, std::string& error) {
  // Example: 74 20 0F FF has the high nibble 2, so two bytes follow: 0x0FFF = 4095, which leaves
  // 4093 data bytes per block. The size is tested first because a shorter answer has no format
  // byte to read.
  const size_t lengthBytes = r.response.size() >= 2 ? (r.response[1] >> 4) : 0;
  // More than 8 bytes would not fit the 64-bit value built below, and the last test keeps the loop
  // inside the answer.
  if (lengthBytes == 0 || lengthBytes > 8 || r.response.size() < 2 + lengthBytes) {
    error = "the answer carries no maxNumberOfBlockLength";
    return false;
  }
  uint64_t maxBlock = 0;
  for (size_t i = 0; i < lengthBytes; ++i)
    maxBlock = (maxBlock << 8) | r.response[2 + i];
  // Values of 2 or less become 0 here, as the unsigned subtraction would wrap to a huge block
  // size; the test further down turns that 0 into an error.
  perBlock = maxBlock > 2 ? maxBlock - 2 : 0;
  if (!fd && perBlock > 4093)
    perBlock = 4093;
  if (perBlock == 0) {
    error = "maxNumberOfBlockLength " + std::to_string(maxBlock) + " leaves no room for data";
    return false;
  }
  Out("   maxNumberOfBlockLength %llu: %llu data bytes per TransferData\n",
      static_cast<unsigned long long>(maxBlock), static_cast<unsigned long long>(perBlock));
  return true;
}

// Uses the steady clock, so a change of the system time during a transfer does not distort the
// rates.
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A failed TransferData: the outcome's status, cancel after Ctrl-C, or 70
// for an answer that does not confirm the block.
int BlockFailure(const Outcome& b, uint8_t counter, SignalWatcher& signals) {
  // Checked first, because a stopped request may come back with another status than cancel.
  if (signals.Interrupted())
    return kExitCancel;
  const int code = ExitFor(b);
  if (code != kExitPositive)
    return code;
  // Reached only by a positive answer, so the caller's check of the echoed bytes must have failed.
  return Fail(kExitOtherError,
              "TransferData answer does not confirm block counter " + std::to_string(counter));
}

// Shows only the head of the request, as the data would flood the output; bytes is the length of
// the whole message and block counts from 1. With timing on, it takes the recorded frames out of
// the log, so it can be called once per exchange.
void ShowBlock(const Options& o, Tester& t, const Outcome& b, uint8_t counter, size_t bytes,
               size_t block, uint64_t offset) {
  Out("-> 36 %02X ... (%zu bytes, block %zu at offset %llu)\n", counter, bytes, block,
      static_cast<unsigned long long>(offset));
  PrintOutcome(o, b, 16);
  if (o.timing)
    Out("%s", FormatTiming(AnalyzeTiming(t.GetBus().Log().TakeFrames(), o.txId, o.rxId)).c_str());
}

// The simulated ECU records every frame it sees; a long transfer would keep
// them all. Only its memory is needed afterwards.
void ForgetEcuRecordings(Tester& t) {
  if (simecu::SimEcu* ecu = t.GetBus().Ecu())
    ecu->Clear();
}

// 34, the blocks, 37 for one region; adds to the block count.
int DownloadRegion(Tester& t, const Region& region, SignalWatcher& signals, size_t& blocks,
                   Progress& progress, size_t& done, std::chrono::steady_clock::time_point start) {
  const Options& o = t.GetOptions();
  Bytes req = {0x34, o.dataFormat};
  std::string error;
  // The region must fit the field widths of the format byte; if not, nothing has been sent yet and
  // the user gets a usage error.
  if (!AppendAddressAndSize(req, o.addrLenFormat, region.address, region.data.size(), error))
    return UsageError("download: " + error);
  Outcome r = Exchange(t, req);
  if (ExitFor(r) != kExitPositive)
    return ExitFor(r);
  uint64_t perBlock = 0;
  if (!DataPerBlock(r, o.fd, perBlock, error))
    return Fail(kExitOtherError, "RequestDownload: " + error);

  const Bytes& data = region.data;
  // Every region has its own RequestDownload, so the counter starts again at 1 for each, while
  // blocks and done carry on from the region before.
  uint8_t counter = 1;
  size_t offset = 0;
  while (offset < data.size()) {
    if (signals.Interrupted()) {
      progress.End();
      Out("cancel: download interrupted after %zu bytes\n", done);
      return kExitCancel;
    }
    // The last block takes what is left: 10000 bytes at 4093 per block go out as 4093, 4093 and
    // 1814.
    const size_t n = std::min<size_t>(static_cast<size_t>(perBlock), data.size() - offset);
    // Sized once and filled in place (g++ 12 at -O3 warns falsely about an
    // insert after a two-byte initializer list).
    Bytes block(2 + n);
    block[0] = 0x36;
    block[1] = counter;
    std::copy(data.begin() + static_cast<long>(offset),
              data.begin() + static_cast<long>(offset + n), block.begin() + 2);
    t.GetBus().Log().StartExchange();
    const Outcome b = t.Request(block);
    // A positive status alone is not enough: the answer must be 76 with the same counter, or the
    // server may have taken another block than this one.
    const bool ok = ExitFor(b) == kExitPositive && b.response.size() >= 2 &&
                    b.response[0] == 0x76 && b.response[1] == counter;
    // The bar has to be ended before these lines are printed; after a confirmed block the Show
    // below draws it anew.
    if (!ok || o.timing) {
      progress.End();
      ShowBlock(o, t, b, counter, block.size(), blocks + 1, offset);
    }
    if (!ok) {
      const int code = BlockFailure(b, counter, signals);
      if (code == kExitCancel)
        Out("cancel: download interrupted after %zu bytes\n", done);
      return code;
    }
    // A failure noted by the bus ends the transfer even though this block was confirmed.
    if (const std::string f = t.GetBus().Failure(); !f.empty())
      return Fail(kExitBackend, f);
    ForgetEcuRecordings(t);
    // offset is the position in this region, done the position in the whole image, which the bar
    // and the cancel message use.
    offset += n;
    done += n;
    ++blocks;
    counter = static_cast<uint8_t>(counter + 1); // wraps FF -> 00
    progress.Show(done, Since(start));
  }
  progress.End();
  // Sent only after every block was confirmed; its answer decides the status of the region.
  r = Exchange(t, {0x37});
  return ExitFor(r);
}

// On the simulated bus: what the ECU's memory holds against the image.
int VerifyOnSimulatedEcu(Tester& t, const Image& image) {
  simecu::SimEcu* ecu = t.GetBus().Ecu();
  // Other buses offer no memory to compare, so the finished download stands as it is.
  if (ecu == nullptr)
    return kExitPositive;
  for (const auto& region : image.regions) {
    const Bytes got = ecu->Server().Memory(region.address, region.data.size());
    if (got != region.data) {
      // Looks for the first differing byte to name its address. If the ECU returned fewer bytes, i
      // stops at the end of those, which is the first missing address.
      size_t i = 0;
      while (i < got.size() && got[i] == region.data[i])
        ++i;
      Out("MISMATCH: the simulated ECU's memory differs from the image at 0x%08llX\n",
          static_cast<unsigned long long>(region.address) + i);
      return kExitMismatch;
    }
  }
  Out("verified: the simulated ECU received all %zu bytes unchanged\n", image.Bytes());
  return kExitPositive;
}

std::string Hex32(uint64_t v) {
  char buf[16];
  // Pads to eight digits; a larger value is printed with more digits rather than cut.
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
  return buf;
}

} // namespace

// The low nibble of format is the width of the address, the high nibble that of the size: 0x24
// means 4 address bytes and 2 size bytes, so a size of 0x10000 is refused. Both are tested before
// the first push_back, so a failure leaves req unchanged.
bool AppendAddressAndSize(Bytes& req, uint8_t format, uint64_t address, uint64_t size,
                          std::string& error) {
  const unsigned addressBytes = format & 0x0F, sizeBytes = format >> 4;
  // The width is tested first because shifting a 64-bit value by 64 or more is undefined.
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

// Starts routine FF00. With format 0x44, address 0x08000000 and size 0x1000 the result is 31 01 FF
// 00 44 08 00 00 00 00 00 10 00. An empty vector means that the range did not fit, with the reason
// in error.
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
  // The checksum takes 4 bytes whatever format says, since the format byte describes only the
  // address and the size.
  PutBigEndian(req, crc, 4);
  return req;
}

bool LoadImage(const std::string& path, std::optional<uint32_t> address, Image& image,
               int& status, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    status = kExitNoInput;
    error = "cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  // The first line helps to detect the format, after which the file is read again from its start.
  std::string first;
  std::getline(file, first);
  // getline sets the end-of-file flag for a file without a newline and the fail flag for an empty
  // one; seekg would do nothing while the fail flag is set.
  file.clear();
  file.seekg(0);
  const ImageFormat format = DetectFormat(path, first);
  if (format != ImageFormat::Binary) {
    // These formats state where their data belongs, so a second address is refused rather than
    // ignored.
    if (address) {
      status = kExitUsage;
      error = "download: --address is for binary files; '" + path + "' is " +
              FormatName(format) + " and carries its addresses";
      return false;
    }
    const bool ok = format == ImageFormat::IntelHex ? ParseIntelHex(file, image, error)
                                                    : ParseSRecord(file, image, error);
    if (!ok) {
      status = kExitDataError;
      error = path + ":" + (error.rfind("line ", 0) == 0 ? error.substr(5) : error);
      return false;
    }
    return true;
  }
  Region region;
  region.address = address.value_or(0);
  region.data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) {
    status = kExitNoInput;
    error = "cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  if (region.data.empty()) {
    status = kExitNoInput;
    error = "'" + path + "' is empty";
    return false;
  }
  // Added in 64 bits so that the sum cannot wrap. Ending exactly at 4 GiB is allowed: 256 bytes at
  // 0xFFFFFF00 pass, 257 do not.
  if (region.address + uint64_t{region.data.size()} > (uint64_t{1} << 32)) {
    status = kExitNoInput;
    error = "'" + path + "' does not fit below 4 GiB at " + Hex32(region.address);
    return false;
  }
  image.regions = {std::move(region)};
  return true;
}

int DownloadImage(Tester& t, const Image& image, const std::string& source,
                  SignalWatcher& signals) {
  const size_t total = image.Bytes();
  if (image.regions.size() == 1)
    Out("download: %zu bytes (%s) to address 0x%08X\n", total, source.c_str(),
        image.regions[0].address);
  else
    Out("download: %zu bytes (%s) in %zu regions\n", total, source.c_str(),
        image.regions.size());
  Progress progress(total);
  const auto start = std::chrono::steady_clock::now();
  // Passed by reference to DownloadRegion, so block numbers and progress cover the whole image and
  // not one region.
  size_t blocks = 0, done = 0;
  for (size_t i = 0; i < image.regions.size(); ++i) {
    const Region& region = image.regions[i];
    if (image.regions.size() > 1)
      Out("region %zu of %zu: %zu bytes at 0x%08X\n", i + 1, image.regions.size(),
          region.data.size(), region.address);
    const int status = DownloadRegion(t, region, signals, blocks, progress, done, start);
    // The regions before this one have already been transferred and are not undone.
    if (status != kExitPositive)
      return status;
  }
  // Includes the RequestDownload and RequestTransferExit exchanges of every region, so the rate is
  // that of the whole sequence.
  const double seconds = Since(start);
  Out("downloaded %zu bytes in %zu TransferData blocks in %.3f s: %.0f bytes/s\n", total, blocks,
      seconds, seconds > 0 ? static_cast<double>(total) / seconds : 0.0);
  return VerifyOnSimulatedEcu(t, image);
}

// data receives the bytes as they arrive and keeps them on a later failure or cancel, so the
// caller can still use the part that was read.
int UploadRange(Tester& t, uint32_t address, uint64_t size, SignalWatcher& signals, Bytes& data) {
  const Options& o = t.GetOptions();
  Out("upload: %llu bytes from address 0x%08X\n", static_cast<unsigned long long>(size), address);
  Bytes req = {0x35, o.dataFormat};
  std::string error;
  if (!AppendAddressAndSize(req, o.addrLenFormat, address, size, error))
    return UsageError("upload: " + error);
  Outcome r = Exchange(t, req);
  if (ExitFor(r) != kExitPositive)
    return ExitFor(r);
  uint64_t perBlock = 0;
  // The block length is only checked and printed here: the ECU chooses how much each answer holds,
  // and the loop goes by the bytes received.
  if (!DataPerBlock(r, o.fd, perBlock, error))
    return Fail(kExitOtherError, "RequestUpload: " + error);
  Progress progress(static_cast<size_t>(size));
  const auto start = std::chrono::steady_clock::now();
  data.clear();
  uint8_t counter = 1;
  size_t blocks = 0;
  while (data.size() < size) {
    // Catches a signal that came between two requests; one that comes during a request shows up
    // through BlockFailure.
    if (signals.Interrupted()) {
      progress.End();
      Out("cancel: upload interrupted after %zu bytes\n", data.size());
      return kExitCancel;
    }
    t.GetBus().Log().StartExchange();
    const Outcome b = t.Request({0x36, counter});
    // 76 <counter> <data>: at least one byte, never more than asked for.
    const bool ok = ExitFor(b) == kExitPositive && b.response.size() > 2 &&
                    b.response[0] == 0x76 && b.response[1] == counter &&
                    b.response.size() - 2 <= size - data.size();
    if (!ok || o.timing) {
      progress.End();
      ShowBlock(o, t, b, counter, 2, blocks + 1, data.size());
    }
    // An answer with no data would keep the loop from advancing, and one with too much would run
    // past the requested range, so both end the upload here.
    if (!ok) {
      const int code = BlockFailure(b, counter, signals);
      if (code == kExitCancel)
        Out("cancel: upload interrupted after %zu bytes\n", data.size());
      return code;
    }
    if (const std::string f = t.GetBus().Failure(); !f.empty())
      return Fail(kExitBackend, f);
    ForgetEcuRecordings(t);
    // Drops the 76 and the counter; only the data counts towards the loop's end.
    data.insert(data.end(), b.response.begin() + 2, b.response.end());
    ++blocks;
    counter = static_cast<uint8_t>(counter + 1);
    progress.Show(data.size(), Since(start));
  }
  progress.End();
  r = Exchange(t, {0x37});
  if (ExitFor(r) != kExitPositive)
    return ExitFor(r);
  const double seconds = Since(start);
  Out("uploaded %zu bytes in %zu TransferData blocks in %.3f s: %.0f bytes/s\n", data.size(),
      blocks, seconds, seconds > 0 ? static_cast<double>(data.size()) / seconds : 0.0);
  if (simecu::SimEcu* ecu = t.GetBus().Ecu()) {
    if (ecu->Server().Memory(address, data.size()) != data) {
      Out("MISMATCH: the simulated ECU's memory differs from what was uploaded\n");
      return kExitMismatch;
    }
    Out("verified: the simulated ECU holds the same %zu bytes\n", data.size());
  }
  return kExitPositive;
}

int RunDownload(Tester& t, const Options& o, SignalWatcher& signals) {
  Image image;
  std::string source = "generated data";
  if (!o.args.empty()) {
    int status = 0;
    std::string error;
    // LoadImage reports its failures through status: a usage error also gets the hint to --help,
    // the others only their message.
    if (!LoadImage(o.args[0], o.address, image, status, error))
      return status == kExitUsage ? UsageError(error) : Fail(status, error);
    source = o.args[0];
  } else {
    // Without a file the defaults are 65536 generated bytes at address 0.
    image.regions = {{o.address.value_or(0), GeneratedData(o.size.value_or(65536))}};
  }
  return DownloadImage(t, image, source, signals);
}

int RunUpload(Tester& t, const Options& o, SignalWatcher& signals) {
  // The file argument and the size are read without a test here, so both must be present before
  // this is called.
  const std::string& path = o.args[0];
  // Opened before the first request, so that a path that cannot be written costs no transfer. An
  // existing file is emptied at this point, even if the upload then fails.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file)
    return Fail(kExitCantCreate, "cannot create '" + path + "': " + std::strerror(errno));
  Bytes data;
  const int status = UploadRange(t, o.address.value_or(0), *o.size, signals, data);
  // Written whatever the status is: after a failure or a cancel the file holds the bytes received
  // up to then.
  file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so the test below also catches an error that appears only then,
  // such as a full disk. Such an error is returned in place of the transfer's own status.
  file.close();
  if (!file)
    return Fail(kExitCantCreate, "cannot write '" + path + "': " + std::strerror(errno));
  if (status == kExitPositive)
    Out("written to %s\n", path.c_str());
  return status;
}

} // namespace oxeltool
