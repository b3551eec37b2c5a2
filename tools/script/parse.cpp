// SPDX-License-Identifier: MIT
// Reading a script: each line's optional "timeout MS", its verb's row and
// the row's parser, and the checks of where a step may stand.
#include <sys/stat.h>

#include "script/verbs.h"

namespace oxeltool {

namespace {

// The next line of text from `at` on, without its newline.
std::string_view NextLine(std::string_view text, size_t& at) {
  const size_t end = std::min(text.find('\n', at), text.size());
  const std::string_view line = text.substr(at, end - at);
  at = end + 1;
  return line;
}

// "timeout MS" before a step: the words of the step are from `at` on.
bool ParseTimeout(const std::vector<std::string>& w, ScriptStep& step, size_t& at,
                  StepFault& fault) {
  if (LowerCase(w[0]) != "timeout")
    return true;
  uint64_t ms = 0;
  if (w.size() < 3 || !ParseNumber(w[1], 0xFFFF, ms)) {
    fault.why = "timeout: MS (0 to 65535) and the step it applies to";
    return false;
  }
  step.timeoutMs = static_cast<uint16_t>(ms);
  at = 2;
  return true;
}

// One line's step; false with the fault.
bool ParseLine(const std::vector<std::string>& w, ScriptPool& pool,
               const std::vector<ScriptStep>& before, ScriptStep& step, StepFault& fault) {
  size_t at = 0;
  if (!ParseTimeout(w, step, at, fault))
    return false;
  const VerbRow& row = RowOfKeyword(w[at]);
  const std::vector<std::string> args(
      w.begin() + static_cast<long>(at) + (row.keyword != nullptr ? 1 : 0), w.end());
  if (!row.parse(VerbLine{args, pool}, step.body, fault))
    return false;
  fault.status = kExitUsage;
  if (row.place != nullptr)
    if (fault.why = row.place(before); !fault.why.empty())
      return false;
  if (step.timeoutMs && !row.sends) {
    fault.why = "timeout: goes before a step that sends requests";
    return false;
  }
  return true;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::shared_ptr<DownloadData> ScriptPool::Image(const std::string& path,
                                                std::optional<uint32_t> address, StepFault& fault) {
  // Only a regular file reads the same twice; a pipe is read for each line.
  const bool shared = IsRegularFile(path);
  const auto key = std::make_pair(path, address);
  if (shared)
    if (const auto it = images_.find(key); it != images_.end())
      return it->second;
  auto image = std::make_shared<DownloadData>();
  if (!image->Load(path, address, fault.status, fault.why))
    return nullptr;
  fault.status = kExitUsage;
  if (shared)
    images_[key] = image;
  return image;
}

SharedRanges ScriptPool::RangesOf(const std::shared_ptr<DownloadData>& image, StepFault& fault) {
  if (const auto it = imageRanges_.find(image); it != imageRanges_.end())
    return it->second;
  std::vector<MemoryRange> list;
  for (size_t i = 0; i < image->Count(); ++i) {
    const Span span = image->At(i);
    uint32_t crc = 0;
    if (!image->Crc(i, crc, fault.why)) {
      fault.status = kExitNoInput;
      return nullptr;
    }
    list.push_back({span.address, span.size, crc});
  }
  return imageRanges_[image] = ranges.Get(std::move(list));
}

bool ParseScript(std::string_view text, const std::string& label, const Options& o,
                 std::vector<ScriptStep>& steps, int& status, std::string& error) {
  ScriptPool pool(o);
  size_t at = 0;
  for (unsigned number = 1; at < text.size(); ++number) {
    const std::string_view line = NextLine(text, at);
    const std::vector<std::string> w = Words(std::string(line.substr(0, line.find('#'))));
    if (w.empty())
      continue;
    ScriptStep step;
    step.line = number;
    StepFault fault;
    if (!ParseLine(w, pool, steps, step, fault)) {
      status = fault.status;
      error = label + ":" + std::to_string(number) + ": " + fault.why;
      return false;
    }
    steps.push_back(std::move(step));
  }
  return true;
}

} // namespace oxeltool
