// SPDX-License-Identifier: MIT
// Inside the script layer: the verb rows, what their parsers share (the
// pool of one script's common parts) and what their runners share (the
// running script).
#pragma once

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "script/script.h"

namespace oxeltool {

inline bool operator<(const BytePattern& a, const BytePattern& b) {
  return std::tie(a.bytes, a.anyRest) < std::tie(b.bytes, b.anyRest);
}
inline bool operator<(const MemoryRange& a, const MemoryRange& b) {
  return std::tie(a.address, a.size, a.crc) < std::tie(b.address, b.size, b.crc);
}

// Equal values stored once: Get returns the one shared copy of a value.
template <typename T> class Interner {
public:
  std::shared_ptr<const T> Get(T value) {
    if (const auto it = set_.find(value); it != set_.end())
      return *it;
    return *set_.insert(std::make_shared<const T>(std::move(value))).first;
  }

private:
  struct Less {
    using is_transparent = void; // finds a value without making a copy of it
    static const T& Of(const T& v) { return v; }
    static const T& Of(const std::shared_ptr<const T>& p) { return *p; }
    template <typename A, typename B> bool operator()(const A& a, const B& b) const {
      return Of(a) < Of(b);
    }
  };
  std::set<std::shared_ptr<const T>, Less> set_;
};

// Why a line could not be parsed: the exit status (64, or that of an image
// file that could not be read) and what is wrong.
struct StepFault {
  int status = kExitUsage;
  std::string why;
};

// What the lines of one script have in common, each kept once while it is
// parsed: payloads, patterns, ranges, and the images of the
// regular files it names (one per path and address).
class ScriptPool {
public:
  explicit ScriptPool(const Options& o) : options(o) {}
  const Options& options;
  Interner<std::vector<uint8_t>> bytes;
  Interner<BytePattern> patterns;
  Interner<std::vector<MemoryRange>> ranges;

  // The image of FILE, read once (address: that of a binary file).
  std::shared_ptr<DownloadData> Image(const std::string& path, std::optional<uint32_t> address,
                                      StepFault& fault);
  // The ranges of an image with their CRC-32, worked out once per image.
  SharedRanges RangesOf(const std::shared_ptr<DownloadData>& image, StepFault& fault);

private:
  std::map<std::pair<std::string, std::optional<uint32_t>>, std::shared_ptr<DownloadData>> images_;
  // Keyed by the image itself, not its address: the key keeps the image
  // alive, so a pipe's image freed after its line cannot leave its ranges to
  // a later image allocated at the same address.
  std::map<std::shared_ptr<const DownloadData>, SharedRanges> imageRanges_;
};

// What a verb's parser gets: the words after the keyword (every word for
// the request, which has none) and the pool.
struct VerbLine {
  const std::vector<std::string>& args;
  ScriptPool& pool;
};

// A script while it runs: what the verbs' runners share.
struct StepRunner {
  StepRunner(Tester& t, const std::string& scriptLabel, SignalWatcher& signalWatcher)
      : tester(t), options(t.GetOptions()), label(scriptLabel), signals(signalWatcher) {}
  // A one-line failure of the script at the step's line, on standard error.
  int Failed(const ScriptStep& s, int status, const std::string& what);

  Tester& tester;
  const Options& options;
  const std::string& label;
  SignalWatcher& signals;
  Outcome last;               // the answer the next expect looks at
  bool expectFollows = false; // the next step is an expect: it judges the answer
  bool busFailed = false;     // the bus failed under the script
  bool failureShown = false;  // the running step has printed its failure line
  unsigned stepsRun = 0;
};

struct VerbRow {
  const char* keyword;  // matched in any case; null: the request, a line of hex bytes
  const char* synopsis; // in the help
  bool sends;           // sends requests, so a timeout may stand before it
  bool (*parse)(const VerbLine& line, StepBody& body, StepFault& fault);
  int (*run)(StepRunner& runner, const ScriptStep& step);
  size_t index; // of the verb's struct in StepBody
  // Where the step may stand, seen from the steps before it: "" or why
  // not; null: anywhere.
  std::string (*place)(const std::vector<ScriptStep>& before) = nullptr;
};

// In the order of the help.
const std::vector<VerbRow>& VerbRows();
// The row of a keyword (in any case), else the request's.
const VerbRow& RowOfKeyword(const std::string& word);
// The row of a parsed step.
const VerbRow& RowOf(const StepBody& body);

// The index of a verb's struct in StepBody.
template <typename Step, size_t I = 0> constexpr size_t StepIndex() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, StepBody>, Step>)
    return I;
  else
    return StepIndex<Step, I + 1>();
}

// A row from the verb's typed parser and runner.
template <typename Step, bool (*Parse)(const VerbLine&, Step&, StepFault&),
          int (*Run)(StepRunner&, const ScriptStep&, const Step&)>
VerbRow Verb(const char* keyword, const char* synopsis, bool sends) {
  return {keyword,
          synopsis,
          sends,
          [](const VerbLine& line, StepBody& body, StepFault& fault) {
            return Parse(line, body.emplace<Step>(), fault);
          },
          [](StepRunner& runner, const ScriptStep& step) {
            return Run(runner, step, std::get<Step>(step.body));
          },
          StepIndex<Step>()};
}

} // namespace oxeltool
