// SPDX-License-Identifier: MIT
// oxeltool's command line: one row per option (its name, the name of its
// value, its group and help in --help, and how it stores its value), the
// parser and the help text made from the option and command rows.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/options.h"

namespace oxeltool {

// Stores an option's value; returns an error text or "".
using OptionSetter = std::function<std::string(Options&, const std::string&)>;

struct OptionRow {
  const char* name;  // "--tx-id"
  const char* value; // the value's name in the help ("ID"); null: a flag, no value
  const char* group; // the heading it is listed under in the help
  const char* help;  // lines separated by '\n'; "": documented with another row
  OptionSetter set;
  const char* label = nullptr; // the help's left column, when not "NAME VALUE"
};

// In the order of the help.
const std::vector<OptionRow>& OptionRows();

struct ParseResult {
  Options options;
  std::string error; // empty: success
};

// Parses argv[1..]. Options may stand before or after the command; "--"
// ends them. Values are given as "--opt V" or "--opt=V"; numbers are decimal
// or 0x-prefixed hexadecimal. The command's own checks (its row) are made
// here, before anything is read or sent.
ParseResult ParseArgs(const std::vector<std::string>& args);

// The text of --help.
std::string HelpText();

} // namespace oxeltool
