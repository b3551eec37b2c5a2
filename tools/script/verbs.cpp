// SPDX-License-Identifier: MIT
// The script's verbs: one row each, with its parser and its runner.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "base/dids.h"
#include "base/dtcrequest.h"
#include "base/names.h"
#include "base/output.h"
#include "script/verbs.h"
#include "seedkey.h"
#include "session/functional.h"
#include "session/report.h"

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

std::string HexId(uint32_t id) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%X", id);
  return buf;
}

bool Refuse(StepFault& fault, const std::string& why) {
  fault.why = why;
  return false;
}

// ---------------------------------------------------------------- request

// A first word with a letter beyond F is a keyword, misspelt: saying so
// helps more than "not a hex byte string".
bool LooksLikeKeyword(const std::string& word) {
  return std::any_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalpha(c) && HexDigit(static_cast<char>(c)) < 0 && c != 'x' && c != 'X';
  });
}

bool ParseRequest(const VerbLine& line, RequestStep& step, StepFault& fault) {
  Bytes bytes;
  if (!line.args.empty() && LooksLikeKeyword(line.args[0]))
    return Refuse(fault, "unknown step '" + line.args[0] + "' (a request in hex, or " +
                             VerbSynopses() + ")");
  if (!ParseHexBytes(line.args, bytes, fault.why))
    return false;
  step.bytes = line.pool.bytes.Get(std::move(bytes));
  return true;
}

// A request that is not positive lets the script go on (the runner sees
// to that); an expect that follows judges the answer instead. A suppressed
// request whose answer does not come is done: none was asked for.
int RunRequest(StepRunner& r, const ScriptStep&, const RequestStep& step) {
  r.last = Exchange(r.tester, *step.bytes);
  const int code = ExitFor(r.last);
  if (code == kExitSuppressed || (r.expectFollows && code != kExitCancel))
    return kExitPositive;
  return code;
}

// ------------------------------------------------------------ read, write

// An identifier by its name in the DID table (built in, or --dids), or as
// four hex digits.
bool IdentifierOf(const std::string& word, uint16_t& id, StepFault& fault) {
  if (const DidInfo* info = ActiveDids().FindName(word)) {
    id = info->id;
    return true;
  }
  Bytes b;
  std::string ignored;
  if (word.size() == 4 && ParseHexBytes({word}, b, ignored)) {
    id = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
  }
  return Refuse(fault, "unknown identifier '" + word +
                           "' (a name of the built-in table or of --dids, or 4 hex digits)");
}

// read NAME|DID...: 22 with each identifier.
bool ParseRead(const VerbLine& line, RequestStep& step, StepFault& fault) {
  if (line.args.empty())
    return Refuse(fault, "read: NAME or DID, one or more (e.g. 'read VIN')");
  Bytes req{0x22};
  for (const std::string& word : line.args) {
    uint16_t id = 0;
    if (!IdentifierOf(word, id, fault)) {
      fault.why = "read: " + fault.why;
      return false;
    }
    req.push_back(static_cast<uint8_t>(id >> 8));
    req.push_back(static_cast<uint8_t>(id));
  }
  step.bytes = line.pool.bytes.Get(std::move(req));
  return true;
}

// write NAME VALUE: 2E with the value in the identifier's codec (the rest of
// the line, blanks included); an identifier the table does not know takes
// hex bytes.
bool ParseWrite(const VerbLine& line, RequestStep& step, StepFault& fault) {
  const auto& w = line.args;
  uint16_t id = 0;
  if (w.size() < 2)
    return Refuse(fault, "write: NAME VALUE (e.g. 'write VIN WDB1234567890ABCD')");
  if (!IdentifierOf(w[0], id, fault)) {
    fault.why = "write: " + fault.why;
    return false;
  }
  std::string value = w[1];
  for (size_t i = 2; i < w.size(); ++i)
    value += " " + w[i];
  DidInfo raw;
  raw.id = id;
  raw.name = w[0];
  const DidInfo* info = ActiveDids().Find(id);
  Bytes data;
  if (!DidTable::Encode(info ? *info : raw, value, data, fault.why)) {
    fault.why = "write: " + fault.why;
    return false;
  }
  Bytes req{0x2E, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  req.insert(req.end(), data.begin(), data.end());
  step.bytes = line.pool.bytes.Get(std::move(req));
  return true;
}

// Read and write steps are requests made from names, run as requests.
template <typename Step> bool ParseNamed(const VerbLine& line, Step& step, StepFault& fault) {
  RequestStep request;
  const bool ok = std::is_same_v<Step, ReadStep> ? ParseRead(line, request, fault)
                                                 : ParseWrite(line, request, fault);
  step.bytes = request.bytes;
  return ok;
}

template <typename Step> int RunNamed(StepRunner& r, const ScriptStep& s, const Step& step) {
  return RunRequest(r, s, RequestStep{step.bytes});
}

// -------------------------------------------------------------------- dtc

// The dtc command's words: "dtc read 09", "dtc snapshot P0123-45 01",
// "dtc clear".
bool ParseDtcStep(const VerbLine& line, DtcStep& step, StepFault& fault) {
  Bytes req;
  if (std::string why = DtcRequestOf(line.args, req); !why.empty())
    return Refuse(fault, why);
  step.bytes = line.pool.bytes.Get(std::move(req));
  return true;
}

// ----------------------------------------------------------------- expect

bool ParseExpect(const VerbLine& line, ExpectStep& step, StepFault& fault) {
  if (line.args.empty())
    return Refuse(fault, "expect: no pattern (e.g. 'expect 62 F1 90 *')");
  BytePattern pattern;
  if (!ParsePattern(line.args, pattern, fault.why))
    return false;
  step.pattern = line.pool.patterns.Get(std::move(pattern));
  return true;
}

std::string PlaceExpect(const std::vector<ScriptStep>& before) {
  if (before.empty() || !IsRequest(before.back().body))
    return "expect: goes right after the request whose answer it checks";
  return "";
}

int RunExpect(StepRunner& r, const ScriptStep& s, const ExpectStep& step) {
  const std::string want = FormatPattern(*step.pattern);
  const Bytes& got = r.last.response;
  if (got.empty())
    return r.Failed(s, kExitExpect,
                    "expect " + want + ": got no response (" + OutcomeName(r.last.status) + ")");
  if (!Matches(*step.pattern, got))
    return r.Failed(s, kExitExpect,
                    "expect " + want + ": got " +
                        Hex(got.data(), std::min<size_t>(got.size(), 64)) +
                        (got.size() > 64 ? " ..." : ""));
  Out("expect %s: matched\n", want.c_str());
  return kExitPositive;
}

// ------------------------------------------------------------------ delay

bool ParseDelay(const VerbLine& line, DelayStep& step, StepFault& fault) {
  uint64_t ms = 0;
  if (line.args.size() != 1 || !ParseNumber(line.args[0], 3600000, ms))
    return Refuse(fault, "delay: one time in ms (0 to 3600000)");
  step.ms = static_cast<unsigned>(ms);
  return true;
}

// Ctrl-C ends the pause at once.
int RunDelay(StepRunner& r, const ScriptStep&, const DelayStep& step) {
  Out("delay %u ms\n", step.ms);
  const auto start = std::chrono::steady_clock::now();
  if (r.signals.Sleep(std::chrono::milliseconds(step.ms)))
    return kExitPositive;
  const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - start;
  Out("cancel: the delay was cancelled after %.0f of %u ms\n", waited.count(), step.ms);
  return kExitCancel;
}

// ---------------------------------------------------------------- seedkey

bool ParseSeedKey(const VerbLine& line, SeedKeyStep& step, StepFault& fault) {
  Bytes level;
  std::string ignored;
  if (line.args.size() != 1 || !ParseHexBytes(line.args, level, ignored) || level.size() != 1 ||
      level[0] % 2 == 0 || level[0] > 0x41)
    return Refuse(
        fault, "seedkey: one odd security level in hex, 01 to 41 (the requestSeed sub-function)");
  step.level = level[0];
  return true;
}

// The key of a seed: from --key-command, else the demonstration algorithm.
int KeyFor(StepRunner& r, const ScriptStep& s, uint8_t level, const Bytes& seed, Bytes& key) {
  const std::string& program = r.options.keyCommand;
  std::string error;
  if (program.empty()) {
    key = simecu::DemoKey(level, seed);
    Out("   key from the built-in demonstration algorithm\n");
  } else if (const int status = RunKeyCommand(program, r.options.keyTimeoutMs, level, seed, key,
                                              error, [&r] { return r.signals.Interrupted(); });
             status != kExitPositive) {
    if (status == kExitCancel) {
      Out("cancel: %s\n", error.c_str());
      return kExitCancel;
    }
    return r.Failed(s, status, "seedkey: " + error);
  } else {
    Out("   key from %s\n", program.c_str());
  }
  return kExitPositive;
}

// 27 LEVEL gives the seed, 27 LEVEL+1 KEY answers it. A seed of zeros means
// the level is unlocked already.
int RunSeedKey(StepRunner& r, const ScriptStep& s, const SeedKeyStep& step) {
  const Outcome seedAnswer = Exchange(r.tester, {0x27, step.level});
  if (ExitFor(seedAnswer) != kExitPositive)
    return ExitFor(seedAnswer);
  if (seedAnswer.response.size() < 3 || seedAnswer.response[1] != step.level)
    return r.Failed(s, kExitOtherError, "seedkey: the answer to 27 carries no seed");
  const Bytes seed(seedAnswer.response.begin() + 2, seedAnswer.response.end());
  if (std::all_of(seed.begin(), seed.end(), [](uint8_t b) { return b == 0; })) {
    Out("   level %02X is unlocked already\n", step.level);
    return kExitPositive;
  }
  Bytes key;
  if (const int status = KeyFor(r, s, step.level, seed, key); status != kExitPositive)
    return status;
  Bytes req(2 + key.size());
  req[0] = 0x27;
  req[1] = static_cast<uint8_t>(step.level + 1);
  std::copy(key.begin(), key.end(), req.begin() + 2);
  return ExitFor(Exchange(r.tester, req));
}

// ---------------------------------------------------------- erase, check

// "FILE": the ranges of the image with their CRC-32. True when the line
// names a file (parsed or not: fault tells), false for numbers.
bool ParseImageRanges(const VerbLine& line, SharedRanges& ranges, StepFault& fault, bool& ok) {
  uint64_t ignored = 0;
  if (line.args.size() != 1 || ParseNumber(line.args[0], UINT64_MAX, ignored))
    return false;
  const auto image = line.pool.Image(line.args[0], line.pool.options.address, fault);
  ranges = image ? line.pool.RangesOf(image, fault) : nullptr;
  ok = ranges != nullptr;
  return true;
}

std::string PastTheAddressSpace(uint64_t address, uint64_t size) {
  char what[96];
  std::snprintf(what, sizeof what, "the range of %llu bytes at 0x%08llX ends past 4 GiB",
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(address));
  return what;
}

// "ADDRESS SIZE", with "CRC32" after them when withCrc. False (fault.why
// empty) when the words are not that; false with fault.why when the range
// leaves the address space.
bool ParseNumberRange(const VerbLine& line, bool withCrc, SharedRanges& ranges, StepFault& fault) {
  uint64_t a = 0, n = 0, c = 0;
  const auto& w = line.args;
  if (w.size() != (withCrc ? 3u : 2u) || !ParseNumber(w[0], 0xFFFFFFFF, a) ||
      !ParseNumber(w[1], 0xFFFFFFFF, n) || (withCrc && !ParseNumber(w[2], 0xFFFFFFFF, c)))
    return false;
  if (a + n > kAddressSpace)
    return Refuse(fault, PastTheAddressSpace(a, n));
  ranges = line.pool.ranges.Get({{static_cast<uint32_t>(a), n, static_cast<uint32_t>(c)}});
  return true;
}

bool ParseRanges(const VerbLine& line, bool withCrc, SharedRanges& ranges, StepFault& fault,
                 const char* usage) {
  if (bool ok = false; ParseImageRanges(line, ranges, fault, ok))
    return ok;
  if (ParseNumberRange(line, withCrc, ranges, fault))
    return true;
  if (fault.why.empty())
    return Refuse(fault, usage);
  const std::string verb(usage, std::strchr(usage, ':') + 2); // "erase: "
  return Refuse(fault, verb + fault.why);
}

bool ParseErase(const VerbLine& line, EraseStep& step, StepFault& fault) {
  return ParseRanges(line, false, step.ranges, fault,
                     "erase: ADDRESS SIZE, or a HEX/S-record FILE");
}

bool ParseCheck(const VerbLine& line, CheckStep& step, StepFault& fault) {
  return ParseRanges(line, true, step.ranges, fault,
                     "check: ADDRESS SIZE CRC32, or the FILE that was downloaded");
}

// The erase routine over each range.
int RunErase(StepRunner& r, const ScriptStep& s, const EraseStep& step) {
  for (const auto& range : *step.ranges) {
    std::string error;
    const Bytes req = EraseRequest(r.options.addrLenFormat, range.address, range.size, error);
    if (req.empty())
      return r.Failed(s, kExitUsage, error);
    if (const int code = ExitFor(Exchange(r.tester, req)); code != kExitPositive)
      return code;
  }
  return kExitPositive;
}

// The check routine's answer 71 01 02 02 STATUS: 00 when the memory matches.
int CheckAnswer(StepRunner& r, const ScriptStep& s, const Outcome& answer,
                const MemoryRange& range) {
  if (answer.response.size() < 5)
    return r.Failed(s, kExitOtherError, "check: the answer carries no routine status");
  if (answer.response[4] != 0x00) {
    char what[160];
    std::snprintf(what, sizeof what,
                  "check: the ECU reports that its %llu bytes at 0x%08X do not match CRC-32 %08X",
                  static_cast<unsigned long long>(range.size), range.address, range.crc);
    return r.Failed(s, kExitMismatch, what);
  }
  Out("   check: memory matches CRC-32 %08X\n", range.crc);
  return kExitPositive;
}

// The check routine over each range; it wants status 00.
int RunCheck(StepRunner& r, const ScriptStep& s, const CheckStep& step) {
  for (const auto& range : *step.ranges) {
    std::string error;
    const Bytes req =
        CheckRequest(r.options.addrLenFormat, range.address, range.size, range.crc, error);
    if (req.empty())
      return r.Failed(s, kExitUsage, error);
    const Outcome answer = Exchange(r.tester, req);
    if (ExitFor(answer) != kExitPositive)
      return ExitFor(answer);
    if (const int code = CheckAnswer(r, s, answer, range); code != kExitPositive)
      return code;
  }
  return kExitPositive;
}

// ------------------------------------------------------- download, upload

bool ParseDownload(const VerbLine& line, DownloadStep& step, StepFault& fault) {
  const auto& w = line.args;
  uint64_t a = 0;
  if (w.empty() || w.size() > 2 || (w.size() == 2 && !ParseNumber(w[1], 0xFFFFFFFF, a)))
    return Refuse(fault, "download: FILE [ADDRESS]");
  const auto address =
      w.size() == 2 ? std::optional<uint32_t>(static_cast<uint32_t>(a)) : line.pool.options.address;
  step.image = line.pool.Image(w[0], address, fault);
  return step.image != nullptr;
}

int RunDownload(StepRunner& r, const ScriptStep&, const DownloadStep& step) {
  return DownloadImage(r.tester, *step.image, r.signals);
}

// The file an upload will write: checked when the script is read, so that a
// missing directory stops the script before anything is sent.
std::string UnwritableTarget(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return "upload: '" + file + "' is a directory";
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : file.substr(0, slash);
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "upload: no directory '" + dir + "' for '" + file + "'";
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    return "upload: cannot write in '" + dir + "'";
  return "";
}

bool ParseUpload(const VerbLine& line, UploadStep& step, StepFault& fault) {
  const auto& w = line.args;
  uint64_t a = 0, n = 0;
  if (w.size() != 3 || !ParseNumber(w[0], 0xFFFFFFFF, a) || !ParseNumber(w[1], 0xFFFFFFFF, n) ||
      n == 0)
    return Refuse(fault, "upload: ADDRESS SIZE FILE");
  if (a + n > kAddressSpace)
    return Refuse(fault, "upload: " + PastTheAddressSpace(a, n));
  if (std::string why = UnwritableTarget(w[2]); !why.empty()) {
    fault.status = kExitCantCreate;
    return Refuse(fault, why);
  }
  step.target = std::make_shared<const UploadStep::Target>(
      UploadStep::Target{{static_cast<uint32_t>(a), n, 0}, w[2]});
  return true;
}

int RunUpload(StepRunner& r, const ScriptStep&, const UploadStep& step) {
  const UploadStep::Target& t = *step.target;
  return UploadToFile(r.tester, t.range.address, t.range.size, t.file, r.signals);
}

// ------------------------------------------------------------- functional

bool ParseFunctional(const VerbLine& line, FunctionalStep& step, StepFault& fault) {
  const auto& w = line.args;
  const Options& o = line.pool.options;
  FunctionalStep::Request request;
  if (w.size() < 2 || !ParseCanId(w[0], request.id))
    return Refuse(fault, "functional: ID BYTES (e.g. 'functional 7DF 10 83')");
  if (!ParseHexBytes({w.begin() + 1, w.end()}, request.bytes, fault.why))
    return false;
  if (request.bytes.empty() || request.bytes.size() > o.MaxSingleFrame())
    return Refuse(fault, "functional: a functional request is one single frame: 1 to " +
                             std::to_string(o.MaxSingleFrame()) + " bytes here");
  if (o.ecus.empty() && request.id > 0x7FF)
    return Refuse(fault, "functional: a 29-bit identifier needs --ecus (no default pairing)");
  step.request = std::make_shared<const FunctionalStep::Request>(std::move(request));
  return true;
}

// The ECUs of --ecus answer on instances of their own; the script's instance
// has the bus back afterwards. A suppressed request without answers is done.
int RunFunctionalStep(StepRunner& r, const ScriptStep& s, const FunctionalStep& step) {
  Options o = r.options;
  o.functional = step.request->id;
  o.testerPresent.reset(); // the script's keep-alive runs on its own instance
  FunctionalAnswers answers;
  int code = RunFunctional(o, r.tester.GetBus(), r.signals, step.request->bytes, &answers,
                           &r.tester.Refusals(), s.line);
  r.tester.Reattach();
  for (const auto& [ids, outcome] : answers.answers) {
    r.tester.CountExchange(outcome);
    // The step's status is that of an ECU: the first such one is the line.
    const bool failed = code != kExitPositive && code != kExitSuppressed && code != kExitCancel;
    if (failed && ExitFor(outcome) == code && !r.failureShown)
      r.Failed(s, code,
               "functional " + Hex(step.request->bytes) + ": ECU 0x" + HexId(ids.request) + ": " +
                   OutcomeText(outcome));
  }
  if (code == kExitSuppressed)
    return kExitPositive;
  return code;
}

std::vector<VerbRow> MakeRows() {
  std::vector<VerbRow> rows = {
      Verb<RequestStep, ParseRequest, RunRequest>(nullptr, "", true),
      Verb<ExpectStep, ParseExpect, RunExpect>("expect", "expect PATTERN", false),
      Verb<DelayStep, ParseDelay, RunDelay>("delay", "delay MS", false),
      Verb<SeedKeyStep, ParseSeedKey, RunSeedKey>("seedkey", "seedkey LEVEL", true),
      Verb<EraseStep, ParseErase, RunErase>("erase", "erase", true),
      Verb<CheckStep, ParseCheck, RunCheck>("check", "check", true),
      Verb<DownloadStep, ParseDownload, RunDownload>("download", "download", true),
      Verb<UploadStep, ParseUpload, RunUpload>("upload", "upload", true),
      Verb<FunctionalStep, ParseFunctional, RunFunctionalStep>("functional", "functional ID BYTES",
                                                               true),
      Verb<ReadStep, ParseNamed<ReadStep>, RunNamed<ReadStep>>("read", "read NAME|DID...", true),
      Verb<WriteStep, ParseNamed<WriteStep>, RunNamed<WriteStep>>("write", "write NAME VALUE",
                                                                  true),
      Verb<DtcStep, ParseDtcStep, RunNamed<DtcStep>>(
          "dtc", "dtc read|count|supported|snapshot|extended|clear ...", true),
  };
  rows[1].place = PlaceExpect;
  return rows;
}

} // namespace

int StepRunner::Failed(const ScriptStep& s, int status, const std::string& what) {
  failureShown = true;
  return Fail(status, label + ":" + std::to_string(s.line) + ": " + what);
}

const std::vector<VerbRow>& VerbRows() {
  static const std::vector<VerbRow> rows = MakeRows();
  return rows;
}

const VerbRow& RowOfKeyword(const std::string& word) {
  const std::string lower = LowerCase(word);
  for (const VerbRow& row : VerbRows())
    if (row.keyword != nullptr && lower == row.keyword)
      return row;
  return VerbRows().front();
}

const VerbRow& RowOf(const StepBody& body) {
  for (const VerbRow& row : VerbRows())
    if (row.index == body.index())
      return row;
  return VerbRows().front(); // every struct has its row (a unit test sees to it)
}

std::string VerbSynopses() {
  std::string text;
  for (const VerbRow& row : VerbRows())
    if (row.keyword != nullptr)
      text += (text.empty() ? "" : ", ") + std::string(row.synopsis);
  return text;
}

} // namespace oxeltool
