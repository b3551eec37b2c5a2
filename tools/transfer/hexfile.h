// SPDX-License-Identifier: MIT
// Memory images for downloads: raw binary, Intel HEX and Motorola S-record
// files, read into the regions of memory they fill. Pure code: no bus.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace oxeltool {

// A run of bytes at one address.
struct Region {
  uint32_t address = 0;
  std::vector<uint8_t> data;
};

// Regions in address order, none overlapping; records that touch are joined
// into one region, a gap between records starts a new one.
struct Image {
  std::vector<Region> regions;
  size_t Bytes() const;
};

// The 32-bit address space every image, download and memory range lies in,
// as the image readers and the ECU see it.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

enum class ImageFormat { Binary, IntelHex, SRecord };

// ".hex", ".ihx", ".ihex" are Intel HEX; ".s19", ".s28", ".s37", ".srec",
// ".mot", ".sx" are S-records (case ignored); otherwise the first line
// decides: ':' Intel HEX, 'S' and a digit S-record, anything else binary.
ImageFormat DetectFormat(const std::string& path, const std::string& firstLine);
const char* FormatName(ImageFormat format);

// An address as the messages show it: "0x0001F000".
std::string Hex32(uint64_t v);

// Reads every record. On a fault: false and "line N: what is wrong" in error.
bool ParseIntelHex(std::istream& in, Image& image, std::string& error);
bool ParseSRecord(std::istream& in, Image& image, std::string& error);

} // namespace oxeltool
