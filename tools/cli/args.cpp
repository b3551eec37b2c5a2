// SPDX-License-Identifier: MIT
#include "cli/args.h"

#include <sys/stat.h>

#include "buses/bus.h"
#include "commands/commands.h"

namespace oxeltool {

namespace {

const OptionRow* FindOption(const std::string& name) {
  for (const OptionRow& row : OptionRows())
    if (name == row.name)
      return &row;
  return nullptr;
}

// The option at args[i], with its value ("--opt V" moves i past V, or
// "--opt=V"); "" or the error.
std::string TakeOption(const std::vector<std::string>& args, size_t& i, Options& o) {
  const std::string& word = args[i];
  const auto eq = word.find('=');
  const bool inlineValue = eq != std::string::npos && word.rfind("--", 0) == 0;
  const std::string name = inlineValue ? word.substr(0, eq) : word;
  std::string value = inlineValue ? word.substr(eq + 1) : "";
  const OptionRow* row = FindOption(name);
  if (row == nullptr)
    return "unknown option '" + name + "'";
  const bool takesValue = row->value != nullptr;
  if (takesValue && !inlineValue) {
    if (i + 1 >= args.size())
      return "option '" + name + "' needs a value";
    value = args[++i];
  } else if (!takesValue && inlineValue) {
    return "option '" + name + "' takes no value";
  }
  if (std::string e = row->set(o, value); !e.empty())
    return name + ": " + e;
  return "";
}

// A word that is no option: the command, then its arguments.
std::string TakeWord(const std::string& word, Options& o) {
  if (!o.command.empty()) {
    o.args.push_back(word);
    return "";
  }
  if (FindCommand(word) == nullptr)
    return "unknown command '" + word + "'";
  o.command = word;
  return "";
}

std::string TakeWords(const std::vector<std::string>& args, Options& o) {
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::string error;
    if (!optionsEnded && word == "--")
      optionsEnded = true;
    else if (!optionsEnded && word.size() > 1 && word[0] == '-')
      error = TakeOption(args, i, o);
    else
      error = TakeWord(word, o);
    if (!error.empty())
      return error;
  }
  return "";
}

// "a, b or c" of the names of the rows that pass the filter.
std::string CommandNames(bool (*filter)(const CommandRow&)) {
  std::vector<std::string> names;
  for (const CommandRow& row : CommandRows())
    if (filter(row))
      names.push_back(row.name);
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return text;
}

// Two names of one file: the same text, or one regular file already there.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (a == b)
    return true;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISREG(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The files the tool writes must be distinct: one would clobber the other.
std::string CheckOutputFiles(const Options& o) {
  if (!o.trace.empty() && !o.out.empty() && o.trace != "/dev/null" && SameFile(o.trace, o.out))
    return "--trace and --out name the same file '" + o.out + "': each needs its own";
  return "";
}

// Options that contradict each other whatever the command.
std::string CheckCombinations(const Options& o) {
  if (std::string e = CheckOutputFiles(o); !e.empty())
    return e;
  if (!o.fd && o.dlen != 0 && o.dlen != 8)
    return "--dlen " + std::to_string(o.dlen) + " needs --fd (classic CAN carries 8 bytes)";
  if (!o.fd && o.ecuDlen != 0 && o.ecuDlen != 8)
    return "--ecu-dlen " + std::to_string(o.ecuDlen) + " needs --fd";
  if (std::string e = CheckAddressing(o); !e.empty())
    return e;
  if (o.testerPresent == uint16_t{0} && FindBus(o.bus)->real)
    return "--tester-present 0 sends tester present without pause and floods a real bus; "
           "give a period of at least 1 ms on " +
           o.bus;
  return "";
}

// The checks of a complete command line; --help and --version need none.
std::string CheckCommandLine(const Options& o) {
  if (o.help || o.version)
    return "";
  const CommandRow* row = FindCommand(o.command);
  if (row == nullptr)
    return "no command given (" + CommandNames([](const CommandRow&) { return true; }) + ")";
  if (std::string e = CheckCombinations(o); !e.empty())
    return e;
  if (o.functional && !row->functional)
    return "--functional goes with the " +
           CommandNames([](const CommandRow& r) { return r.functional; }) + " command only";
  return row->check(o);
}

} // namespace

ParseResult ParseArgs(const std::vector<std::string>& args) {
  ParseResult r;
  r.error = TakeWords(args, r.options);
  if (r.error.empty())
    r.error = CheckCommandLine(r.options);
  return r;
}

} // namespace oxeltool
