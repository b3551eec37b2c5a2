// SPDX-License-Identifier: MIT
// Memory transfers with the ECU: download (34 / 36 / 37) of an image region
// by region, upload (35 / 36 / 37) of a range, and the request layouts of
// the erase and check-memory routines that a flashing script uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/input.h"
#include "session/tester.h"
#include "transfer/hexfile.h"

namespace oxeltool {

// Appends <addressAndLengthFormat> <address> <size>, big-endian, as many
// bytes as the format's nibbles say (high: size, low: address). False with a
// reason when a value does not fit.
bool AppendAddressAndSize(std::vector<uint8_t>& req, uint8_t format, uint64_t address,
                          uint64_t size, std::string& error);

// 31 01 FF 00 <alfi> <address> <size>: erase the range. Empty with a reason
// when the numbers do not fit the format.
std::vector<uint8_t> EraseRequest(uint8_t format, uint32_t address, uint64_t size,
                                  std::string& error);
// 31 01 02 02 <alfi> <address> <size> <CRC-32, big-endian>: the ECU compares
// the CRC-32 of its memory with crc.
std::vector<uint8_t> CheckRequest(uint8_t format, uint32_t address, uint64_t size, uint32_t crc,
                                  std::string& error);

// One run of download bytes at one address.
struct Span {
  uint32_t address = 0;
  uint64_t size = 0;
};

// What a download sends: the regions of an Intel HEX or S-record file, or
// one run of bytes at one address, either a regular binary file read block
// by block as it is sent (so a large image costs no memory) or bytes held in
// memory (generated data, a pipe).
class DownloadData {
public:
  // FILE by its format (DetectFormat): HEX and S-record files by their
  // records, anything else as raw binary at `address` (default 0). Opening a
  // FIFO waits for its writer. On a fault: false, the exit status (64 an
  // address for a file that has its own, 65 malformed, 66 unreadable) and
  // the message, "FILE:N: what is wrong" for a bad line.
  bool Load(const std::string& path, std::optional<uint32_t> address, int& status,
            std::string& error);
  void SetBytes(uint32_t address, std::vector<uint8_t> bytes, const std::string& label);

  size_t Count() const;
  Span At(size_t region) const;
  uint64_t Total() const;
  const std::string& Label() const { return label_; }
  // n bytes of a region from offset; false with a reason (a file that shrank).
  bool Read(size_t region, uint64_t offset, size_t n, uint8_t* out, std::string& error);
  // The CRC-32 of a region (a streamed file is read through).
  bool Crc(size_t region, uint32_t& crc, std::string& error);

private:
  Image image_;                     // the regions held in memory
  std::unique_ptr<InputFile> file_; // or a regular binary file, streamed
  uint32_t fileAddress_ = 0;
  std::string label_;
};

// Downloads every region; on the simulated bus the ECU's memory is then
// compared with the image. Returns the exit status.
int DownloadImage(Tester& t, DownloadData& image, SignalWatcher& signals);

// Uploads `size` bytes at `address` into data; returns the exit status.
int UploadRange(Tester& t, uint32_t address, uint64_t size, SignalWatcher& signals,
                std::vector<uint8_t>& data);

// Uploads a range into a file; returns the exit status.
int UploadToFile(Tester& t, uint32_t address, uint64_t size, const std::string& path,
                 SignalWatcher& signals);

// The download and upload commands.
int RunDownload(Tester& t, const Options& o, SignalWatcher& signals);
int RunUpload(Tester& t, const Options& o, SignalWatcher& signals);

} // namespace oxeltool
