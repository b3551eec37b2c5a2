// SPDX-License-Identifier: MIT
// --help, made from the command rows and the option rows.
#include <string>

#include "cli/args.h"
#include "commands/commands.h"

namespace oxeltool {

namespace {

constexpr const char* kIntro =
    "oxeltool: a UDS (ISO 14229) tester over ISO-TP on CAN / CAN FD, built on liboxel.\n";

constexpr const char* kTail =
    R"(Numbers are decimal or 0x-prefixed hex; options may also follow the command.

Exit status:
  0   positive response (all requests positive for script, demo and download; with --functional
      at least one ECU answered and none negatively)
  1   negative response (a refused suppressed request too); check, report: the ECU broke a
      timing rule
  2   timeout: no response in time
  3   send fail: the request or our flow control frame could not be sent
  4   cancelled (Ctrl-C / SIGTERM)
  5   suppress response: no response expected (--suppress or the suppress bit), and no
      refusal within P2
  6   download, upload, check: the ECU's memory differs from what was sent (the simulated ECU,
      or the check routine's answer)
  7   script: an answer did not match its expect line
  8   script: the key command cannot run, failed, printed no key or took past --key-timeout
  64  usage error: bad command line or script line
  65  decode / check / report / replay: the file holds no candump frame (or no request);
      decode / check / report: the trace holds broken messages; a HEX or S-record file is
      malformed (the line is named)
  66  an input file could not be read (missing, a directory, too large)
  69  the bus could not be opened or failed (e.g. no SocketCAN in this kernel)
  70  internal error, or an answer that makes no sense for the command
  73  the trace, the --out file or an upload's file could not be created
  74  standard output, the trace or the --out file could not be written (e.g. a full disk)
A signal (Ctrl-C, SIGTERM) cancels the running request (status 4); while a file is opened
or read it ends the tool at once, also with status 4; a second one ends it with 130.
)";

// "  LEFT  help" with the help's lines starting at column; a left column too
// wide for it puts the help on the next line.
std::string Entry(const std::string& left, const std::string& help, size_t column) {
  std::string s = "  " + left;
  if (s.size() + 2 > column)
    s += "\n" + std::string(column, ' ');
  else
    s.append(column - s.size(), ' ');
  for (char c : help)
    s += c == '\n' ? "\n" + std::string(column, ' ') : std::string(1, c);
  return s + "\n";
}

std::string CommandsText() {
  constexpr size_t kColumn = 44;
  std::string s = "\nUsage:\n";
  for (const CommandRow& row : CommandRows())
    for (const CommandUsage& usage : row.usages)
      s += Entry(std::string("oxeltool [options] ") + usage.synopsis, usage.help, kColumn);
  return s;
}

// "--tx-id ID", "--fd", or the row's own label.
std::string LeftColumn(const OptionRow& row) {
  if (row.label != nullptr)
    return row.label;
  return row.value == nullptr ? row.name : std::string(row.name) + " " + row.value;
}

std::string OptionsText() {
  constexpr size_t kColumn = 29;
  std::string s;
  const char* group = nullptr;
  for (const OptionRow& row : OptionRows()) {
    if (*row.help == '\0')
      continue;
    if (group == nullptr || std::string(group) != row.group)
      s += std::string("\n") + row.group + ":\n";
    group = row.group;
    s += Entry(LeftColumn(row), row.help, kColumn);
  }
  return s;
}

} // namespace

std::string HelpText() {
  return kIntro + CommandsText() + OptionsText() + "\n" + kTail;
}

} // namespace oxeltool
