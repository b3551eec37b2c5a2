// The script language of 'oxeltool script': requests, expected answers,
// delays, security access, the erase and check routines, downloads and
// uploads, each line with an optional timeout. Every line is read and checked
// (files included) before anything is sent.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/tester.h"
#include "transfer/transfer.h"

namespace oxeltool {

// An expected answer: bytes, -1 for '??' (any byte), and a trailing '*' for
// any number of further bytes.
struct BytePattern {
  std::vector<int> bytes;
  bool anyRest = false;
};

// Words of hex byte pairs ("62", "F190", "62F1??"), "??" and a last "*".
bool ParsePattern(const std::vector<std::string>& words, BytePattern& out, std::string& error);
bool Matches(const BytePattern& p, const std::vector<uint8_t>& message);
std::string FormatPattern(const BytePattern& p);

// A memory range of the erase, check and upload steps; crc for check.
struct MemoryRange {
  uint32_t address = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
};

enum class StepKind { Request, Expect, Delay, SeedKey, Erase, Check, Download, Upload };

struct ScriptStep {
  unsigned line = 0;
  StepKind kind = StepKind::Request;
  std::optional<uint16_t> timeoutMs;   // "timeout MS" before the step
  std::vector<uint8_t> bytes;          // Request
  BytePattern pattern;                 // Expect
  unsigned delayMs = 0;                // Delay
  uint8_t level = 0;                   // SeedKey: the requestSeed sub-function
  std::vector<MemoryRange> ranges;     // Erase, Check, Upload
  std::shared_ptr<DownloadData> image; // Download
  std::string file;                    // Upload: the file to write
};

// Reads a whole script. On a fault: false, the exit status (64 bad line, 65
// bad image file, 66 unreadable file) and "LABEL:LINE: what is wrong".
bool ParseScript(std::istream& in, const std::string& label, const Options& o,
                 std::vector<ScriptStep>& steps, int& status, std::string& error);

// Runs the steps; returns the exit status (the first request that was not
// positive, or the status of the step that failed the script).
int RunScriptSteps(Tester& t, const std::vector<ScriptStep>& steps, const std::string& label,
                   SignalWatcher& signals);

// Runs `program LEVEL SEED` (both hex, no shell) and reads the key as hex
// from its standard output. False with a reason.
bool RunKeyCommand(const std::string& program, uint8_t level, const std::vector<uint8_t>& seed,
                   std::vector<uint8_t>& key, std::string& error);

} // namespace oxeltool
