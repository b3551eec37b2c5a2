// SPDX-License-Identifier: MIT
// The script language of 'oxeltool script': requests, expected answers,
// delays, security access, the erase and check routines, downloads and
// uploads, each line with an optional timeout. Every line is read and checked
// (files included) before anything is sent.
//
// Each verb is one row of VerbRows (verbs.cpp): its keyword, its synopsis in
// the help, its parser and its runner; a parsed step holds the verb's own
// struct in a std::variant. A parsed script stays small because a long one
// repeats itself: identical payloads, patterns and ranges are stored once
// and shared, and every line that names the same image file shares one
// loaded image.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/options.h"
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

// The verbs' steps. Shared parts are const: a step never changes after
// parsing. Keep each one small (a few pointers): a script may have a
// million of them.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;
using SharedRanges = std::shared_ptr<const std::vector<MemoryRange>>;

struct RequestStep { // a line of hex bytes
  SharedBytes bytes;
};
struct ExpectStep {
  std::shared_ptr<const BytePattern> pattern;
};
struct DelayStep {
  unsigned ms = 0;
};
struct SeedKeyStep {
  uint8_t level = 0; // the requestSeed sub-function
};
struct EraseStep {
  SharedRanges ranges;
};
struct CheckStep {
  SharedRanges ranges;
};
struct DownloadStep {
  std::shared_ptr<DownloadData> image;
};
struct UploadStep {
  struct Target {
    MemoryRange range;
    std::string file; // the file to write
  };
  std::shared_ptr<const Target> target;
};

struct ReadStep { // read NAME: a request 22 made from names
  SharedBytes bytes;
};
struct WriteStep { // write NAME VALUE: a request 2E made from a name and a value
  SharedBytes bytes;
};
struct DtcStep { // dtc read|count|...: a request 19 or 14 made from the dtc command's words
  SharedBytes bytes;
};
struct FunctionalStep { // functional ID BYTES
  struct Request {
    uint32_t id = 0; // the functional identifier
    std::vector<uint8_t> bytes;
  };
  std::shared_ptr<const Request> request;
};

using StepBody =
    std::variant<RequestStep, ExpectStep, DelayStep, SeedKeyStep, EraseStep, CheckStep,
                 DownloadStep, UploadStep, FunctionalStep, ReadStep, WriteStep, DtcStep>;

// A step that is one request, written in hex or made from names: an expect
// may follow it, and its failure lets the script go on.
inline bool IsRequest(const StepBody& body) {
  return std::holds_alternative<RequestStep>(body) || std::holds_alternative<ReadStep>(body) ||
         std::holds_alternative<WriteStep>(body) || std::holds_alternative<DtcStep>(body);
}

struct ScriptStep {
  unsigned line = 0;
  std::optional<uint16_t> timeoutMs; // "timeout MS" before the step
  StepBody body;
};
// A million lines must parse in well under 100 MB.
static_assert(sizeof(ScriptStep) <= 32, "a script step is meant to stay small");

// Reads a whole script. On a fault: false, the exit status (64 bad line, 65
// bad image file, 66 unreadable file) and "LABEL:LINE: what is wrong".
bool ParseScript(std::string_view text, const std::string& label, const Options& o,
                 std::vector<ScriptStep>& steps, int& status, std::string& error);

// Runs the steps; returns the exit status (the first request that was not
// positive, or the status of the step that failed the script).
int RunScriptSteps(Tester& t, const std::vector<ScriptStep>& steps, const std::string& label,
                   SignalWatcher& signals);

// The synopses of the verbs for the help: "expect PATTERN, delay MS, ...".
std::string VerbSynopses();

// The words of --key-command: the program and its arguments ("python3
// key.py"), split at blanks; a value that names an executable file as a
// whole is that one program (a path with blanks).
std::vector<std::string> KeyCommandWords(const std::string& command);
// "" when the key command's program can be run (a path that is an
// executable file, or a name found on PATH), else why not ("no program
// 'python4' on PATH"): checked before a script sends anything.
std::string KeyCommandProblem(const std::string& command);

// Runs `command LEVEL SEED` (both hex, no shell) in a process group of its
// own and reads the key as hex from its standard output ("99 64", "9964" or
// "0x99,0x64"). Returns 0, kExitKeyCommand with a reason (it failed, printed
// no key, or gave none within timeoutMs), or kExitCancel once cancelled()
// says so; on a timeout or a cancel its whole process group is killed.
int RunKeyCommand(const std::string& command, unsigned timeoutMs, uint8_t level,
                  const std::vector<uint8_t>& seed, std::vector<uint8_t>& key, std::string& error,
                  const std::function<bool()>& cancelled = {});

} // namespace oxeltool
