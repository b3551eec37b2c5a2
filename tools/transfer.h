// Memory transfers with the ECU: download (34 / 36 / 37) of a memory image
// region by region, upload (35 / 36 / 37) of a range, and the request layouts
// of the erase and check-memory routines that a flashing script uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hexfile.h"
#include "tester.h"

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

// FILE as an image: Intel HEX and S-record files by their records, anything
// else as raw binary at `address` (default 0). On a fault: false, the exit
// status (66 unreadable, 65 malformed) and the message "FILE:line N: ...".
bool LoadImage(const std::string& path, std::optional<uint32_t> address, Image& image,
               int& status, std::string& error);

// Downloads every region of the image; on the simulated bus the ECU's memory
// is then compared with the image. Returns the exit status.
int DownloadImage(Tester& t, const Image& image, const std::string& source,
                  SignalWatcher& signals);

// Uploads `size` bytes at `address` into data; returns the exit status.
int UploadRange(Tester& t, uint32_t address, uint64_t size, SignalWatcher& signals,
                std::vector<uint8_t>& data);

// The download and upload commands.
int RunDownload(Tester& t, const Options& o, SignalWatcher& signals);
int RunUpload(Tester& t, const Options& o, SignalWatcher& signals);

} // namespace oxeltool
