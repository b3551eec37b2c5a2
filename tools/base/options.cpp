#include "base/options.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

namespace oxeltool {

namespace {

constexpr uint64_t kMaxCanId = 0x1FFFFFFF; // 29-bit extended identifier

bool AppendHex(const std::string& text, std::vector<uint8_t>& out, std::string& error) {
  for (char c : text)
    if (HexDigit(c) < 0) {
      error = "not a hex byte string: '" + text + "'";
      return false;
    }
  if (text.size() % 2 != 0) {
    error = "odd number of hex digits in '" + text + "'";
    return false;
  }
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
  return true;
}

// How one option takes its value.
struct OptionDef {
  bool takesValue;
  // Stores the value; returns an error text or "".
  std::function<std::string(Options&, const std::string&)> apply;
};

// Builders of the setters, each with its range.
template <typename T>
OptionDef Number(T Options::*field, uint64_t max, const char* what = nullptr) {
  return {true, [field, max, what](Options& o, const std::string& v) -> std::string {
            uint64_t n = 0;
            if (!ParseNumber(v, max, n))
              return std::string("invalid ") + (what ? what : "value") + " '" + v + "' (0 to " +
                     std::to_string(max) + ")";
            o.*field = static_cast<T>(n);
            return "";
          }};
}

template <typename T> OptionDef OptionalNumber(std::optional<T> Options::*field, uint64_t max) {
  return {true, [field, max](Options& o, const std::string& v) -> std::string {
            uint64_t n = 0;
            if (!ParseNumber(v, max, n))
              return "invalid value '" + v + "' (0 to " + std::to_string(max) + ")";
            o.*field = static_cast<T>(n);
            return "";
          }};
}

// A CAN identifier: hex as can-utils takes it ("7DF", "18DA10F1"), with or
// without 0x.
bool ParseCanId(const std::string& v, uint32_t& out) {
  uint64_t n = 0;
  const bool prefixed = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
  if (!ParseNumber(prefixed ? v : "0x" + v, UINT64_MAX, n) || n > kMaxCanId)
    return false;
  out = static_cast<uint32_t>(n);
  return true;
}

constexpr const char* kBadCanId = "' (hex, 0 to 1FFFFFFF, e.g. 7E0 or 0x18DA10F1)";

// For a plain or an optional identifier field.
template <typename Field> OptionDef CanId(Field Options::*field) {
  return {true, [field](Options& o, const std::string& v) -> std::string {
            uint32_t id = 0;
            if (!ParseCanId(v, id))
              return "invalid CAN identifier '" + v + kBadCanId;
            o.*field = id;
            return "";
          }};
}

OptionDef FrameLength(uint8_t Options::*field) {
  return {true, [field](Options& o, const std::string& v) -> std::string {
            uint64_t n = 0;
            if (!ParseNumber(v, 64, n) || !IsFrameLength(static_cast<unsigned>(n)))
              return "invalid data length '" + v + "' (8, 12, 16, 20, 24, 32, 48 or 64)";
            o.*field = static_cast<uint8_t>(n);
            return "";
          }};
}

OptionDef Flag(bool Options::*field, bool value = true) {
  return {false, [field, value](Options& o, const std::string&) -> std::string {
            o.*field = value;
            return "";
          }};
}

// A name that must not be empty; `what` names it in the error.
OptionDef NonEmpty(std::string Options::*field, const char* what) {
  return {true, [field, what](Options& o, const std::string& v) -> std::string {
            if (v.empty())
              return std::string("empty ") + what;
            o.*field = v;
            return "";
          }};
}

OptionDef EcuList(std::vector<EcuIds> Options::*field) {
  return {true, [field](Options& o, const std::string& v) -> std::string {
            std::string e;
            if (!ParseEcuList(v, o.*field, e))
              return e;
            return "";
          }};
}

const std::map<std::string, OptionDef>& Table() {
  static const std::map<std::string, OptionDef> table = {
      {"--bus",
       {true,
        [](Options& o, const std::string& v) -> std::string {
          if (v == "sim" || (v.rfind("socketcan:", 0) == 0 && v.size() > 10) ||
              (v.rfind("replay:", 0) == 0 && v.size() > 7)) {
            o.bus = v;
            return "";
          }
          return "invalid bus '" + v + "' (sim, socketcan:<interface> or replay:<file>)";
        }}},
      {"--fd", Flag(&Options::fd)},
      {"--no-brs", Flag(&Options::brs, false)},
      {"--tx-id", CanId(&Options::txId)},
      {"--rx-id", CanId(&Options::rxId)},
      {"--tp-id", CanId(&Options::tpId)},
      {"--dlen", FrameLength(&Options::dlen)},
      {"--padding", Number(&Options::padding, 2, "padding")},
      {"--fill", Number(&Options::fill, 0xFF, "fill byte")},
      {"--bs", Number(&Options::bs, 0xFF, "block size")},
      {"--stmin", Number(&Options::stmin, 0xFF, "STmin")},
      {"--fc-timeout", Number(&Options::fcTimeout, 0xFFFF, "time")},
      {"--p2", Number(&Options::p2, 0xFFFF, "time")},
      {"--p2star", Number(&Options::p2star, 0xFFFF, "time")},
      {"--any-nrc", Flag(&Options::anyNrc)},
      {"--wait-suppressed", Flag(&Options::waitSuppressed)},
      {"--event-wait", Flag(&Options::eventWait)},
      {"--plain-iso", Flag(&Options::plainIso)},
      {"--use-server-timing", Flag(&Options::useServerTiming)},
      {"--max-bytes", Number(&Options::maxBytes, 0xFFFFFFFF, "count")},
      {"--out", NonEmpty(&Options::out, "file name")},
      {"--suppress", Flag(&Options::suppress)},
      {"--tester-present", OptionalNumber(&Options::testerPresent, 0xFFFF)},
      {"--tp-sups", Number(&Options::tpSups, 1, "value")},
      {"--timing", Flag(&Options::timing)},
      {"--trace", NonEmpty(&Options::trace, "trace file name")},
      {"--help", Flag(&Options::help)},
      {"-h", Flag(&Options::help)},
      {"--version", Flag(&Options::version)},
      {"--ecu-bs", Number(&Options::ecuBs, 0xFF, "block size")},
      {"--ecu-stmin", Number(&Options::ecuStmin, 0xFF, "STmin")},
      {"--ecu-wait", Number(&Options::ecuWait, 1000, "count")},
      {"--ecu-pending", Number(&Options::ecuPending, 1000, "count")},
      {"--ecu-delay", Number(&Options::ecuDelay, 600000, "time")},
      {"--ecu-nrc",
       {true,
        [](Options& o, const std::string& v) -> std::string {
          const auto colon = v.find(':');
          std::vector<uint8_t> sid, nrc;
          std::string ignored;
          if (colon == std::string::npos || colon != 2 || v.size() != 5 ||
              !AppendHex(v.substr(0, 2), sid, ignored) || !AppendHex(v.substr(3), nrc, ignored))
            return "invalid --ecu-nrc '" + v + "' (SID:NRC, two hex bytes, e.g. 22:31)";
          o.ecuNrc.emplace_back(sid[0], nrc[0]);
          return "";
        }}},
      {"--ecu-padding", Number(&Options::ecuPadding, 2, "padding")},
      {"--ecu-dlen", FrameLength(&Options::ecuDlen)},
      {"--ecu-silent", Flag(&Options::ecuSilent)},
      {"--bitrate", Number(&Options::bitrate, 20000000, "bit rate")},
      {"--dbitrate", Number(&Options::dbitrate, 20000000, "bit rate")},
      {"--size",
       {true,
        [](Options& o, const std::string& v) -> std::string {
          uint64_t n = 0;
          if (!ParseNumber(v, 0xFFFFFFFF, n) || n == 0)
            return "invalid size '" + v + "' (1 to 4294967295)";
          o.size = n;
          return "";
        }}},
      {"--address", OptionalNumber(&Options::address, 0xFFFFFFFF)},
      // Flashing sessions and functional requests.
      {"--data-format", Number(&Options::dataFormat, 0xFF, "dataFormatIdentifier")},
      {"--addr-len-format",
       {true,
        [](Options& o, const std::string& v) -> std::string {
          uint64_t n = 0;
          if (!ParseNumber(v, 0xFF, n) || (n & 0x0F) < 1 || (n & 0x0F) > 4 || (n >> 4) < 1 ||
              (n >> 4) > 4)
            return "invalid addressAndLengthFormatIdentifier '" + v +
                   "' (0xSA: S size bytes, A address bytes, each 1 to 4, e.g. 0x44)";
          o.addrLenFormat = static_cast<uint8_t>(n);
          return "";
        }}},
      {"--key-command", NonEmpty(&Options::keyCommand, "program name")},
      {"--functional", CanId(&Options::functional)},
      {"--ecus", EcuList(&Options::ecus)},
      {"--ecu-ids", EcuList(&Options::simEcus)},
      {"--ecu-locked", Flag(&Options::ecuLocked)},
      {"--ecu-security-delay", OptionalNumber(&Options::ecuSecurityDelay, 600000)},
  };
  return table;
}

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"request", Command::Request}, {"script", Command::Script}, {"download", Command::Download},
      {"upload", Command::Upload},   {"demo", Command::Demo},     {"decode", Command::Decode}};
  return commands;
}

} // namespace

bool ParseEcuList(const std::string& text, std::vector<EcuIds>& out, std::string& error) {
  // At most this many ECUs: each is a liboxel instance, of which there are 100.
  constexpr size_t kMaxEcus = 64;
  auto bad = [&](const std::string& why) {
    error = "invalid ECU list '" + text + "': " + why +
            " (REQ:RSP or REQ1-REQ2:RSP1-RSP2, comma-separated)";
    return false;
  };
  // Identifiers as everywhere: hex, with or without 0x.
  auto range = [](const std::string& t, uint32_t& from, uint32_t& to) {
    const auto dash = t.find('-');
    if (dash == std::string::npos)
      return ParseCanId(t, from) && ((to = from), true);
    return ParseCanId(t.substr(0, dash), from) && ParseCanId(t.substr(dash + 1), to) && from <= to;
  };
  std::vector<EcuIds> ecus;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    const auto colon = item.find(':');
    uint32_t r1 = 0, r2 = 0, s1 = 0, s2 = 0;
    if (colon == std::string::npos || !range(item.substr(0, colon), r1, r2) ||
        !range(item.substr(colon + 1), s1, s2))
      return bad("'" + item + "' is not a pair of identifiers or ranges");
    if (r2 - r1 != s2 - s1)
      return bad("the ranges of '" + item + "' differ in length");
    if (r2 - r1 >= kMaxEcus || ecus.size() + (r2 - r1) >= kMaxEcus)
      return bad("more than " + std::to_string(kMaxEcus) + " ECUs");
    for (uint32_t k = 0; k <= r2 - r1; ++k)
      ecus.push_back({r1 + k, s1 + k});
    start = comma + 1;
  }
  out = std::move(ecus);
  return true;
}

std::vector<EcuIds> FunctionalEcus(const Options& o) {
  if (!o.ecus.empty())
    return o.ecus;
  std::vector<EcuIds> ecus;
  for (uint32_t k = 0; k < 8; ++k)
    ecus.push_back({0x7E0 + k, 0x7E8 + k});
  return ecus;
}

std::string Options::Interface() const {
  return bus.rfind("socketcan:", 0) == 0 ? bus.substr(10) : std::string();
}

std::string Options::ReplayFile() const {
  return IsReplay() ? bus.substr(7) : std::string();
}

bool IsFrameLength(unsigned n) {
  switch (n) {
  case 8:
  case 12:
  case 16:
  case 20:
  case 24:
  case 32:
  case 48:
  case 64:
    return true;
  default:
    return false;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t& out) {
  size_t i = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= text.size())
    return false;
  uint64_t n = 0;
  for (; i < text.size(); ++i) {
    const int d = base == 16
                      ? HexDigit(text[i])
                      : (std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : -1);
    if (d < 0)
      return false;
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return false;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (n > max)
    return false;
  out = n;
  return true;
}

bool ParseHexBytes(const std::vector<std::string>& parts, std::vector<uint8_t>& out,
                   std::string& error) {
  for (const auto& p : parts)
    if (!AppendHex(p, out, error))
      return false;
  return true;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty())
        words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty())
    words.push_back(word);
  return words;
}

bool ParseScriptLine(const std::string& line, std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  return ParseHexBytes(Words(line.substr(0, line.find('#'))), out, error);
}

ParseResult ParseArgs(const std::vector<std::string>& args) {
  ParseResult r;
  Options& o = r.options;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      std::string name = a, value;
      bool inlineValue = false;
      if (const auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inlineValue = true;
      }
      const auto it = Table().find(name);
      if (it == Table().end()) {
        r.error = "unknown option '" + name + "'";
        return r;
      }
      if (it->second.takesValue && !inlineValue) {
        if (i + 1 >= args.size()) {
          r.error = "option '" + name + "' needs a value";
          return r;
        }
        value = args[++i];
      } else if (!it->second.takesValue && inlineValue) {
        r.error = "option '" + name + "' takes no value";
        return r;
      }
      if (std::string e = it->second.apply(o, value); !e.empty()) {
        r.error = name + ": " + e;
        return r;
      }
      continue;
    }
    if (o.command == Command::None) {
      const auto it = Commands().find(a);
      if (it == Commands().end()) {
        r.error = "unknown command '" + a + "'";
        return r;
      }
      o.command = it->second;
      continue;
    }
    o.args.push_back(a);
  }

  if (o.help || o.version)
    return r;
  if (o.command == Command::None) {
    r.error = "no command given (request, script, download, upload, demo or decode)";
    return r;
  }
  if (!o.fd && o.dlen != 0 && o.dlen != 8) {
    r.error = "--dlen " + std::to_string(o.dlen) + " needs --fd (classic CAN carries 8 bytes)";
    return r;
  }
  if (!o.fd && o.ecuDlen != 0 && o.ecuDlen != 8) {
    r.error = "--ecu-dlen " + std::to_string(o.ecuDlen) + " needs --fd";
    return r;
  }
  if (o.testerPresent == uint16_t{0} && !o.Interface().empty()) {
    r.error = "--tester-present 0 sends tester present without pause and floods a real bus; "
              "give a period of at least 1 ms on " +
              o.bus;
    return r;
  }
  if (o.functional) {
    std::vector<uint8_t> bytes;
    std::string e;
    if (o.command != Command::Request)
      r.error = "--functional goes with the request command only";
    else if (o.ecus.empty() && *o.functional > 0x7FF)
      r.error = "--functional with a 29-bit identifier needs --ecus (no default pairing)";
    else if (o.timing)
      r.error = "--timing analyses the exchange with one ECU; not with --functional";
    else if (ParseHexBytes(o.args, bytes, e) && bytes.size() > o.MaxSingleFrame())
      r.error = "a functional request is one single frame: at most " +
                std::to_string(o.MaxSingleFrame()) + " bytes here, this one has " +
                std::to_string(bytes.size());
    if (!r.error.empty())
      return r;
  }
  switch (o.command) {
  case Command::Request: {
    std::vector<uint8_t> bytes;
    std::string e;
    if (o.args.empty())
      r.error = "request: no bytes given (e.g. 'request 22 F1 90')";
    else if (!ParseHexBytes(o.args, bytes, e))
      r.error = "request: " + e;
    else if (bytes.empty())
      r.error = "request: no bytes given (an empty argument)";
    break;
  }
  case Command::Script:
    if (o.args.size() > 1)
      r.error = "script: one FILE (or - for standard input) at most";
    break;
  case Command::Download:
    if (o.args.size() > 1)
      r.error = "download: one FILE at most";
    else if (!o.args.empty() && o.size)
      r.error = "download: give a FILE or --size, not both";
    break;
  case Command::Upload:
    if (o.args.size() != 1)
      r.error = "upload: one FILE to write (e.g. 'upload out.bin --address 0x1000 --size 256')";
    else if (!o.size)
      r.error = "upload: --size N is needed";
    break;
  case Command::Decode:
    if (o.args.size() != 1)
      r.error = "decode: one FILE (or - for standard input)";
    break;
  case Command::Demo:
    if (!o.args.empty())
      r.error = "demo: takes no arguments";
    else if (!o.IsSim())
      r.error = "demo: runs against the simulated ECU only (--bus sim)";
    break;
  case Command::None:
    break;
  }
  return r;
}

std::string HelpText() {
  return R"(oxeltool: a UDS (ISO 14229) tester over ISO-TP on CAN / CAN FD, built on liboxel.

Usage:
  oxeltool [options] request BYTES...       send one request, e.g. 'request 22 F1 90' or 'request 22F190'
  oxeltool [options] --functional ID request BYTES...
                                            one single frame on ID; the answer of every ECU of
                                            --ecus, each under our flow control on its own id
  oxeltool [options] script [FILE|-]        a session from FILE or standard input (default -): one
                                            request (hex) or step per line, # comments; steps:
                                            expect PATTERN, delay MS, seedkey LEVEL, erase, check,
                                            download, upload, and 'timeout MS' before a step
                                            (tools/README.md)
  oxeltool [options] download [FILE] [--size N] [--address A]
                                            RequestDownload (34), TransferData (36) in blocks of the
                                            ECU's maxNumberOfBlockLength, RequestTransferExit (37) of
                                            FILE (raw binary, Intel HEX or S-record, by the name or
                                            the first line) or of N generated bytes (default 65536)
  oxeltool [options] upload FILE --size N [--address A]
                                            RequestUpload (35), TransferData (36), 37: N bytes of
                                            the ECU's memory into FILE
  oxeltool [options] demo                   a short diagnostic session against the simulated ECU
  oxeltool [options] decode FILE|-          the UDS exchanges of a candump log (ours or can-utils'):
                                            ISO-TP reassembled in both directions, service and NRC
                                            names, the time of each answer

Bus:
  --bus sim|socketcan:IFACE|replay:FILE
                             the simulated ECU in this process, a SocketCAN raw socket on IFACE
                             (e.g. socketcan:can0), or a recorded candump log served as the ECU:
                             each request answered with what was recorded for it (default sim)
  --fd                       CAN FD: ISO 15765-2:2016 frames of --dlen bytes (default classic CAN)
  --no-brs                   SocketCAN FD frames without the bit rate switch flag

ISO-TP (this side):
  --tx-id ID                 identifier of our requests and flow control frames (default 0x7E0);
                             identifiers are hex as can-utils takes them, 7DF or 0x7DF
  --rx-id ID                 identifier of the ECU's answers (default 0x7E8)
  --dlen N                   data bytes per frame: 8 classic; 8,12,16,20,24,32,48,64 with --fd
                             (default 64 with --fd, else 8)
  --padding 0|1|2            0 shortest frame, 1 at least 8 bytes, 2 always --dlen (default 1)
  --fill BYTE                padding byte (default 0xCC)
  --bs N                     block size in our flow control frames (default 0: no limit)
  --stmin N                  STmin byte in our flow control frames (default 0)
  --fc-timeout MS            wait for the ECU's flow control frame (default 1000)
  --plain-iso                the library's plain ISO-TP reading instead of strict ISO 15765-2:2016
                             (default strict: single frames longer than 8 bytes in the escape
                             form, STmin F1-F9 as 100-900 us, reserved STmin as 127 ms)

UDS session:
  --p2 MS                    response timeout (default 1000)
  --p2star MS                timeout after each response-pending answer, NRC 0x78 (default 5000)
  --any-nrc                  take a negative response to another service as the answer
  --wait-suppressed          wait for an answer even with --suppress
  --event-wait               pick the answer up at once instead of at the next 1 ms poll
  --suppress                 no positive response is expected; a request whose sub-function has
                             the 0x80 bit set (e.g. '3E 80', '10 83') is taken as such anyway
  --use-server-timing        take P2 and P2* from a positive session answer 50 xx P2 P2*
  --tester-present MS        keep a tester present running with this period during the command
                             (0: without pause, on the simulated bus only)
  --tp-id ID                 identifier of the tester present (default --tx-id)
  --tp-sups 0|1              1: tester present 3E 80 (no answer), 0: 3E 00 (default 1)

Memory transfers:
  --address A                address of a binary download or of an upload (default 0)
  --data-format BYTE         dataFormatIdentifier of 34 and 35 (default 0x00: plain data)
  --addr-len-format BYTE     addressAndLengthFormatIdentifier of 34, 35 and the routines: high
                             nibble size bytes, low nibble address bytes, 1 to 4 each (default 0x44)
  --key-command PROG         seedkey: runs 'PROG LEVEL SEED' (hex) and reads the key, in hex, from
                             its output (default: the demonstration algorithm of the simulated ECU)

Functional requests:
  --functional ID            the request as one single frame on ID (e.g. 7DF)
  --ecus LIST                the ECUs that answer: REQ:RSP pairs or REQ1-REQ2:RSP1-RSP2 ranges,
                             comma-separated (default for 11-bit ids 7E0-7E7:7E8-7EF)

Output:
  --timing                   after each request, the timing seen by this host: answer latency,
                             flow control latencies, frame gaps against STmin, response-pending
                             answers, throughput
  --trace FILE               every frame sent and received, candump log format with direction
                             marks (T sent, R received)
  --max-bytes N              show at most N bytes of each message on the terminal (default 0: all)
  --out FILE                 every answer in full to FILE, one line of hex each
  -h, --help                 this text
  --version                  the tool's and the library's version

Simulated ECU (--bus sim):
  --ecu-bs N                 block size of the ECU's flow control frames (default 0)
  --ecu-stmin N              STmin of the ECU's flow control frames (default 0)
  --ecu-wait N               FC WAIT frames (10 ms apart) before each clear-to-send (default 0)
  --ecu-pending N            response-pending answers (10 ms apart) before each answer (default 0)
  --ecu-delay MS             delay before each answer (default 0)
  --ecu-nrc SID:NRC          answer every request of SID with this NRC, e.g. 22:31 (repeatable)
  --ecu-padding 0|1|2        padding of the ECU's frames (default 1)
  --ecu-dlen N               data bytes per frame of the ECU (default --dlen)
  --ecu-silent               the ECU never answers (flow control still works)
  --bitrate N, --dbitrate N  pace the bus at N bit/s, CAN FD data phase at --dbitrate (default 0: off)
  --ecu-ids LIST             one ECU per REQ:RSP pair (as --ecus; default one on --tx-id/--rx-id),
                             each answering --functional too
  --ecu-locked               downloads, uploads and the routines need security access (27)
  --ecu-security-delay MS    lockout after 3 wrong keys (default 10000)

Numbers are decimal or 0x-prefixed hex; options may also follow the command.

Exit status:
  0   positive response (all requests positive for script, demo and download; with --functional
      at least one ECU answered and none negatively)
  1   negative response
  2   timeout: no response in time
  3   send fail: the request or our flow control frame could not be sent
  4   cancelled (Ctrl-C / SIGTERM)
  5   suppress response: no response expected (--suppress or the suppress bit), none reported
  6   download, upload, check: the ECU's memory differs from what was sent (the simulated ECU,
      or the check routine's answer)
  7   script: an answer did not match its expect line
  8   script: the key command failed or printed no key
  64  usage error: bad command line or script line
  65  decode / replay: the file holds no candump frame (or no request), or a line too long;
      a HEX or S-record file is malformed (the line is named)
  66  an input file could not be read (missing, a directory, too large)
  69  the bus could not be opened or failed (e.g. no SocketCAN in this kernel)
  70  internal error, or an answer that makes no sense for the command
  73  the trace, the --out file or an upload's file could not be created
  74  standard output, the trace or the --out file could not be written (e.g. a full disk)
A signal (Ctrl-C, SIGTERM) cancels the running request (status 4); while a file is opened
or read it ends the tool at once, also with status 4; a second one ends it with 130.
)";
}

} // namespace oxeltool
