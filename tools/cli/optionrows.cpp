// SPDX-License-Identifier: MIT
// The option rows: every option of the command line with its value, group,
// help and setter. The help lists them in this order, under their groups.
#include "cli/args.h"

#include "base/dtc.h"

#include <cstdint>
#include <optional>

#include "base/names.h"
#include "buses/bus.h"
#include "plantedfaults.h"

namespace oxeltool {

namespace {

// The groups of the help, in their order.
constexpr const char* kBus = "Bus";
constexpr const char* kIsoTp = "ISO-TP (this side)";
constexpr const char* kSession = "UDS session";
constexpr const char* kTransfers = "Memory transfers";
constexpr const char* kFunctional = "Functional requests";
constexpr const char* kOutput = "Output";
constexpr const char* kEcu = "Simulated ECU (--bus sim)";
constexpr const char* kTraces = "Traces (decode, check, report)";
constexpr const char* kConform = "Conformance bench (conform)";

// The type a field holds: T of std::optional<T>, else the field's own.
template <typename T> struct Held { using type = T; };
// Number casts to the type inside an optional, so one builder serves both kinds of field.
// Assigning the cast number to an optional field also marks it as given, which is how an absent
// option stays distinct from an explicit 0.
template <typename T> struct Held<std::optional<T>> { using type = T; };

// Builders of the setters, each with its range.
// For a plain or an optional number field; `what` names it in the error.
template <typename Field>
OptionSetter Number(Field Options::*field, uint64_t max, const char* what = nullptr) {
  // The lambda keeps the pointer `what`, not a copy of the text, so callers must pass a string
  // that lives as long as the rows. The string literals in the table do.
  return [field, max, what](Options& o, const std::string& v) -> std::string {
    uint64_t n = 0;
    // A refused value leaves the field as it was. For --bs abc the text is "invalid block size
    // 'abc' (0 to 255)"; a row that passes no `what` gets "invalid value" instead.
    if (!ParseNumber(v, max, n))
      return std::string("invalid ") + (what ? what : "value") + " '" + v + "' (0 to " +
             std::to_string(max) + ")";
    // The cast would silently drop high bits, so max must fit the field's type. Timeout, for
    // example, pairs its uint16_t fields with 0xFFFF.
    o.*field = static_cast<typename Held<Field>::type>(n);
    return "";
  };
}

// Starts with the closing quote of the refused identifier, so the text before it has to open that
// quote and end with the identifier.
constexpr const char* kBadCanId = "' (hex, 0 to 1FFFFFFF, e.g. 7E0 or 0x18DA10F1)";

// For a plain or an optional identifier field.
template <typename Field> OptionSetter CanId(Field Options::*field) {
  return [field](Options& o, const std::string& v) -> std::string {
    uint32_t id = 0;
    if (!ParseCanId(v, id))
      return "invalid CAN identifier '" + v + kBadCanId;
    // Works for a plain uint32_t and for an optional one. In the optional case the assignment also
    // records that the option was given, even for identifier 0.
    o.*field = id;
    return "";
  };
}

// An address byte of extended or mixed addressing: hex like an identifier
// ("12", "0x12", "DF"), as gateways' documents and can-utils write them.
OptionSetter AddressByte(std::optional<uint8_t> Options::*field) {
  return [field](Options& o, const std::string& v) -> std::string {
    uint32_t n = 0;
    if (!ParseCanId(v, n) || n > 0xFF)
      return "invalid address '" + v + "' (hex, 00 to FF, e.g. 12 or 0xF1)";
    o.*field = static_cast<uint8_t>(n);
    return "";
  };
}

// The bound of 64 is applied before the length test, so the later cast to uint8_t loses nothing. A
// number such as 9 lies within the bound and is left to IsFrameLength to refuse. Whether a length
// above 8 goes with --fd is not looked at here, since a setter sees one option at a time and --fd
// may still follow.
OptionSetter FrameLength(uint8_t Options::*field) {
  return [field](Options& o, const std::string& v) -> std::string {
    uint64_t n = 0;
    if (!ParseNumber(v, 64, n) || !IsFrameLength(static_cast<unsigned>(n)))
      return "invalid data length '" + v + "' (8, 12, 16, 20, 24, 32, 48 or 64)";
    o.*field = static_cast<uint8_t>(n);
    return "";
  };
}

// With value false the option switches off something that is otherwise on: --no-brs clears brs and
// --poll clears eventWait. --poll and --event-wait write the same field, so the setter that runs
// last decides. The text argument is ignored.
OptionSetter Flag(bool Options::*field, bool value = true) {
  return [field, value](Options& o, const std::string&) -> std::string {
    o.*field = value;
    return "";
  };
}

// A name that must not be empty; `what` names it in the error.
OptionSetter NonEmpty(std::string Options::*field, const char* what) {
  return [field, what](Options& o, const std::string& v) -> std::string {
    // An empty name has to be refused because the rest of the tool reads an empty field as "option
    // not given". Run, for example, loads a DID table only when o.dids is not empty, so --dids
    // with an empty value would otherwise be dropped without a word.
    if (v.empty())
      return std::string("empty ") + what;
    o.*field = v;
    return "";
  };
}

// Used for --ecus and for --ecu-ids, each with its own field. Unlike the other builders it hands
// on the parser's own error text, which can point at the part of the list that is wrong.
OptionSetter EcuList(std::vector<EcuIds> Options::*field) {
  return [field](Options& o, const std::string& v) -> std::string {
    std::string e;
    // The parser writes straight into the option's field, without a local copy in between, so the
    // field is not guaranteed to be unchanged after an error. The caller has to give up on the
    // options once a setter returns text.
    if (!ParseEcuList(v, o.*field, e))
      return e;
    return "";
  };
}

// ------------------------------------------------------------------ --bus

// "sim|socketcan:IFACE|replay:FILE" (forms) or "sim, socketcan:<interface>
// or replay:<file>" (not forms), from the bus rows.
std::string BusForms(bool forms) {
  // Serves two readers: the help wants the compact form with bars, the error message of SetBus
  // wants a sentence. Both are built from BusRows, so a new bus row shows up in both without a
  // change here.
  std::string text;
  const auto& rows = BusRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    // Picks the separator in front of row i. With three rows and forms false, row 0 gets nothing,
    // row 1 gets a comma and row 2, where i + 1 equals the size, gets " or ".
    text += i == 0 ? "" : forms ? "|" : i + 1 == rows.size() ? " or " : ", ";
    text += rows[i].prefix;
    // A row without an argument, such as sim, shows its prefix alone. The noun is read only when
    // the argument is present, so a row with an argument needs both.
    if (rows[i].argument != nullptr)
      text += forms ? std::string(":") + rows[i].argument : std::string(":<") + rows[i].noun + ">";
  }
  return text;
}

// The phrases of the rows, "a, b, or c (default sim)", in lines.
std::string BusHelp() {
  // Joins with a comma before the final "or", unlike BusForms, because the phrases are longer and
  // may hold commas of their own.
  std::string text;
  const auto& rows = BusRows();
  for (size_t i = 0; i < rows.size(); ++i)
    text += (i == 0 ? "" : i + 1 == rows.size() ? ", or " : ", ") + std::string(rows[i].help);
  // The first bus row is announced as the default, so the row order in BusRows carries meaning and
  // the table must not be empty. Wrapping comes last, so that the appended default counts towards
  // the width of 70.
  return WrapWords(text + " (default " + rows.front().prefix + ")", 70);
}

// The --bus row's value and help, made once.
struct BusTexts {
  std::string forms = BusForms(true);
  std::string help = BusHelp();
};
// The option rows keep bare c_str() pointers into these strings, so the strings must never change
// or move once handed out. The function-local static gives them one fixed place. It is completed
// while the rows are still being built, and statics are destroyed in reverse order of completion,
// so the strings outlive the rows.
const BusTexts& BusText() {
  static const BusTexts texts;
  return texts;
}

// Only the form of the bus name is judged here, through FindBus. The whole text is stored, prefix
// and argument together, so a value such as replay:FILE still carries its file name when the bus
// is made.
std::string SetBus(Options& o, const std::string& v) {
  if (FindBus(v) == nullptr)
    return "invalid bus '" + v + "' (" + BusForms(false) + ")";
  o.bus = v;
  return "";
}

// SID:NRC, two hex bytes; repeatable.
std::string AddEcuNrc(Options& o, const std::string& v) {
  std::vector<uint8_t> sid, nrc;
  std::string ignored;
  // The length test must stay first: v[2] and substr(3) rely on it, and substr would throw on a
  // shorter string. For "22:31" the two pieces are "22" and "31", one byte each, which is why
  // sid[0] and nrc[0] exist below. The parser's own error is dropped in favour of one that shows
  // the whole value.
  if (v.size() != 5 || v[2] != ':' || !ParseHexBytes({v.substr(0, 2)}, sid, ignored) ||
      !ParseHexBytes({v.substr(3)}, nrc, ignored))
    return "invalid --ecu-nrc '" + v + "' (SID:NRC, two hex bytes, e.g. 22:31)";
  // Appending makes the option repeatable. Two entries for the same SID are both kept, in the
  // order given.
  o.ecuNrc.emplace_back(sid[0], nrc[0]);
  return "";
}

// Not built with Number because the range starts at 1: zero parses as a number and needs its own
// test. The upper bound is the largest value a four-byte memory size can hold.
std::string SetSize(Options& o, const std::string& v) {
  uint64_t n = 0;
  if (!ParseNumber(v, 0xFFFFFFFF, n) || n == 0)
    return "invalid size '" + v + "' (1 to 4294967295)";
  o.size = n;
  return "";
}

// The sid, the counter and at least one data byte.
std::string SetBlockLength(Options& o, const std::string& v) {
  uint64_t n = 0;
  if (!ParseNumber(v, 0xFFFFFFFF, n) || n < 3)
    return "invalid block length '" + v + "' (3 to 4294967295)";
  o.blockLength = n;
  return "";
}

// The high nibble gives the size bytes, the low one the address bytes.
std::string SetAddrLenFormat(Options& o, const std::string& v) {
  uint64_t n = 0;
  // Applied to each half of the byte on its own. 0x24 passes with 2 size bytes and 4 address
  // bytes; 0x40 fails because its low nibble is 0, and 0x54 fails because its high nibble is 5.
  const auto inRange = [](uint64_t nibble) { return nibble >= 1 && nibble <= 4; };
  // The bound 0xFF guarantees that n >> 4 is one nibble and that the cast further down is
  // lossless.
  if (!ParseNumber(v, 0xFF, n) || !inRange(n & 0x0F) || !inRange(n >> 4))
    return "invalid addressAndLengthFormatIdentifier '" + v +
           "' (0xSA: S size bytes, A address bytes, each 1 to 4, e.g. 0x44)";
  o.addrLenFormat = static_cast<uint8_t>(n);
  return "";
}

// Demands exactly two characters, so that a longer run of hex digits is refused instead of being
// cut to its first byte. On failure `out` keeps its old value.
bool HexByte(const std::string& text, uint8_t& out) {
  std::vector<uint8_t> b;
  std::string ignored;
  if (text.size() != 2 || !ParseHexBytes({text}, b, ignored))
    return false;
  out = b[0];
  return true;
}

// --ecu-dtc CODE:STATUS
std::string AddEcuDtc(Options& o, const std::string& v) {
  const auto f = Split(v, ':');
  EcuDtcSetting d;
  // The field count is tested first because f[0] and f[1] exist only if it holds. "P0123-45:09"
  // splits into the code "P0123-45" and the status "09"; no status value from 00 to FF is refused.
  if (f.size() != 2 || !ParseDtc(f[0], d.code) || !HexByte(f[1], d.status))
    return "invalid --ecu-dtc '" + v + "' (CODE:STATUS, e.g. P0123-45:09 or 012345:09)";
  // The three --ecu-dtc options append to this one list in the order their setters run. The
  // entries differ by kind, which this setter leaves at its default while the snapshot and
  // extended setters name theirs.
  o.ecuDtcs.push_back(d);
  return "";
}

// The fields of CODE:RECORD:...:HEX, `count` of them: the code, the record
// number and the data (the last field) into d.
bool DtcRecord(const std::vector<std::string>& f, size_t count, EcuDtcSetting& d) {
  std::string ignored;
  // The count comes first in the chain, since the indexing and back() depend on it. With 3 fields
  // the data is f[2]; with 4 it is f[3], and f[2] is left to the caller. When a later field fails,
  // d is already partly filled, so callers must discard it on false.
  return f.size() == count && ParseDtc(f[0], d.code) && HexByte(f[1], d.record) &&
         ParseHexBytes({f.back()}, d.data, ignored);
}

// --ecu-dtc-snapshot CODE:RECORD:DID:HEX
std::string AddEcuDtcSnapshot(Options& o, const std::string& v) {
  const auto f = Split(v, ':');
  EcuDtcSetting d;
  d.kind = EcuDtcSetting::Kind::Snapshot;
  std::vector<uint8_t> did;
  std::string ignored;
  // DtcRecord has to run before the other tests: it proves that f[2] exists and fills d.record.
  // Record FF is refused because in ISO 14229-1 that number asks for all records and so cannot
  // name a single one.
  if (!DtcRecord(f, 4, d) || d.record == 0xFF || f[2].size() != 4 ||
      !ParseHexBytes({f[2]}, did, ignored))
    return "invalid --ecu-dtc-snapshot '" + v +
           "' (CODE:RECORD:DID:HEX, record 00-FE, e.g. P0123-45:01:0101:0BB8)";
  // Four hex digits always give two bytes, high byte first: "F190" becomes F1 and 90, joined to
  // 0xF190.
  d.did = static_cast<uint16_t>(did[0] << 8 | did[1]);
  o.ecuDtcs.push_back(d);
  return "";
}

// --ecu-dtc-extended CODE:RECORD:HEX
std::string AddEcuDtcExtended(Options& o, const std::string& v) {
  const auto f = Split(v, ':');
  EcuDtcSetting d;
  d.kind = EcuDtcSetting::Kind::Extended;
  // The record is compared only after DtcRecord has filled it in. 01 and EF are the outermost
  // numbers accepted; 00 and F0 are both refused.
  if (!DtcRecord(f, 3, d) || d.record == 0 || d.record > 0xEF)
    return "invalid --ecu-dtc-extended '" + v +
           "' (CODE:RECORD:HEX, record 01-EF, e.g. P0123-45:01:03)";
  o.ecuDtcs.push_back(d);
  return "";
}

// P2 and P2*: remembered as given, so that check prefers them to what a
// session control answer in the trace says.
OptionSetter Timeout(uint16_t Options::*field, bool Options::*given) {
  // The number setter is built once and copied into the returned lambda, so the range check and
  // the error text stay those of Number.
  const OptionSetter set = Number(field, 0xFFFF, "time");
  return [set, given](Options& o, const std::string& v) -> std::string {
    o.*given = true;
    return set(o, v);
  };
}

std::string SetAddressing(Options& o, const std::string& v) {
  for (Addressing a : {Addressing::Normal, Addressing::Extended, Addressing::Mixed})
    if (LowerCase(v) == AddressingName(a)) {
      o.addressing = a;
      return "";
    }
  return "invalid addressing '" + v + "' (normal, extended or mixed)";
}

// "7E0,7E8,18DAF110": identifiers as everywhere, comma-separated.
std::string SetTraceIds(Options& o, const std::string& v) {
  // The identifiers are gathered in a local list, so a bad item in the middle leaves o.traceIds
  // untouched.
  std::vector<uint32_t> ids;
  for (const std::string& item : Split(v, ',')) {
    uint32_t id = 0;
    if (!ParseCanId(item, id))
      return "invalid identifier list '" + v + "' (hex identifiers, comma-separated)";
    ids.push_back(id);
  }
  // Replaces the list instead of adding to it: a second --ids overrides the first, unlike the
  // repeatable --ecu-nrc and --ecu-dtc.
  o.traceIds = ids;
  return "";
}

// --only ID,...: case ids or groups, checked by the command.
std::string SetOnly(Options& o, const std::string& v) {
  for (const std::string& item : Split(v, ','))
    if (!item.empty())
      o.only.push_back(item);
  if (o.only.empty())
    return "empty case list";
  return "";
}

// A request as hex bytes in one argument: "22 10 01" or "221001".
OptionSetter Request(std::vector<uint8_t> Options::*field) {
  return [field](Options& o, const std::string& v) -> std::string {
    std::vector<uint8_t> bytes;
    std::string e;
    if (!ParseHexBytes(Words(v), bytes, e) || bytes.empty())
      return "invalid request '" + v + "' (hex bytes, e.g. \"22 10 01\")";
    o.*field = bytes;
    return "";
  };
}

// --ecu-fault NAME[,NAME]: repeatable; the names are the simulated ECU's.
std::string AddEcuFaults(Options& o, const std::string& v) {
  simecu::PlantedFaults parsed;
  std::string unknown;
  if (!simecu::PlantedFaults::Parse(o.ecuFaults + "," + v, parsed, unknown))
    return "unknown planted fault '" + unknown + "' (see --help)";
  o.ecuFaults = parsed.Names();
  return "";
}

// The --ecu-fault help: every name, wrapped.
const std::string& EcuFaultHelp() {
  static const std::string help = [] {
    std::string names;
    for (const simecu::PlantedFaultInfo& f : simecu::PlantedFaultTable())
      names += (names.empty() ? "" : ", ") + std::string(f.name);
    return WrapWords("plant faults, each a small deviation from ISO 15765-2 / 14229 that "
                     "conform's cases catch (tools/README.md): " +
                         names,
                     70);
  }();
  return help;
}

} // namespace

const std::vector<OptionRow>& OptionRows() {
  static const std::vector<OptionRow> rows = {
      {"--bus", BusText().forms.c_str(), kBus, BusText().help.c_str(), SetBus},
      {"--fd", nullptr, kBus,
       "CAN FD: ISO 15765-2:2016 frames of --dlen bytes (default classic CAN)", Flag(&Options::fd)},
      {"--no-brs", nullptr, kBus, "SocketCAN FD frames without the bit rate switch flag",
       Flag(&Options::brs, false)},

      {"--tx-id", "ID", kIsoTp,
       "identifier of our requests and flow control frames (default 0x7E0);\n"
       "identifiers are hex as can-utils takes them, 7DF or 0x7DF",
       CanId(&Options::txId)},
      {"--rx-id", "ID", kIsoTp, "identifier of the ECU's answers (default 0x7E8)",
       CanId(&Options::rxId)},
      {"--dlen", "N", kIsoTp,
       "data bytes per frame: 8 classic; 8,12,16,20,24,32,48,64 with --fd\n"
       "(default 64 with --fd, else 8)",
       FrameLength(&Options::dlen)},
      {"--padding", "0|1|2", kIsoTp,
       "0 shortest frame, 1 at least 8 bytes, 2 always --dlen (default 1)",
       Number(&Options::padding, 2, "padding")},
      {"--fill", "BYTE", kIsoTp, "padding byte (default 0xCC)",
       Number(&Options::fill, 0xFF, "fill byte")},
      {"--bs", "N", kIsoTp, "block size in our flow control frames (default 0: no limit)",
       Number(&Options::bs, 0xFF, "block size")},
      {"--stmin", "N", kIsoTp, "STmin byte in our flow control frames (default 0)",
       Number(&Options::stmin, 0xFF, "STmin")},
      {"--fc-timeout", "MS", kIsoTp, "wait for the ECU's flow control frame (default 1000)",
       Number(&Options::fcTimeout, 0xFFFF, "time")},
      {"--addressing", "normal|extended|mixed", kIsoTp,
       "normal: the identifier alone addresses (default); extended: byte 0 of\n"
       "every frame is the target address (--ta, --sa), as behind a gateway;\n"
       "mixed: byte 0 of every frame is the address extension (--ae)",
       SetAddressing},
      {"--ta", "BYTE", kIsoTp,
       "extended: the ECU's address, byte 0 of our frames (default the low\n"
       "byte of --rx-id; each ECU of --ecus: the low byte of its answer id)",
       AddressByte(&Options::ta)},
      {"--sa", "BYTE", kIsoTp,
       "extended: our address, byte 0 of the ECU's frames (default the low\n"
       "byte of --tx-id)",
       AddressByte(&Options::sa)},
      {"--ae", "BYTE", kIsoTp, "mixed: the address extension, byte 0 of every frame both ways",
       AddressByte(&Options::ae)},
      {"--plain-iso", nullptr, kIsoTp,
       "the library's plain ISO-TP reading instead of strict ISO 15765-2:2016\n"
       "(default strict: single frames longer than 8 bytes in the escape\n"
       "form, STmin F1-F9 as 100-900 us, reserved STmin as 127 ms)",
       Flag(&Options::plainIso)},

      {"--p2", "MS", kSession,
       "response timeout (default 1000); check: the ECU's P2 (default the\n"
       "session control answer's, else 50)",
       Timeout(&Options::p2, &Options::p2Given)},
      {"--p2star", "MS", kSession,
       "timeout after each response-pending answer, NRC 0x78 (default 5000);\n"
       "check: the ECU's P2* (default the session control answer's, else 5000)",
       Timeout(&Options::p2star, &Options::p2StarGiven)},
      {"--p2-star", "MS", kSession, "", Timeout(&Options::p2star, &Options::p2StarGiven)},
      {"--any-nrc", nullptr, kSession, "take a negative response to another service as the answer",
       Flag(&Options::anyNrc)},
      {"--wait-suppressed", nullptr, kSession, "wait for an answer even with --suppress",
       Flag(&Options::waitSuppressed)},
      {"--poll", nullptr, kSession,
       "pick the answer up at the library's next 1 ms poll instead of at once\n"
       "(default: event wait)",
       Flag(&Options::eventWait, false)},
      {"--event-wait", nullptr, kSession, "pick the answer up at once (the default)",
       Flag(&Options::eventWait)},
      {"--suppress", nullptr, kSession,
       "no positive response is expected; a request whose sub-function has\n"
       "the 0x80 bit set (e.g. '3E 80', '10 83') is taken as such anyway",
       Flag(&Options::suppress)},
      {"--use-server-timing", nullptr, kSession,
       "take P2 and P2* from a positive session answer 50 xx P2 P2*",
       Flag(&Options::useServerTiming)},
      {"--tester-present", "MS", kSession,
       "keep a tester present running with this period during the command\n"
       "(0: without pause, on the simulated bus only)",
       Number(&Options::testerPresent, 0xFFFF)},
      {"--tp-id", "ID", kSession, "identifier of the tester present (default --tx-id)",
       CanId(&Options::tpId)},
      {"--tp-sups", "0|1", kSession, "1: tester present 3E 80 (no answer), 0: 3E 00 (default 1)",
       Number(&Options::tpSups, 1, "value")},

      {"--address", "A", kTransfers, "address of a binary download or of an upload (default 0)",
       Number(&Options::address, 0xFFFFFFFF)},
      // In the usage lines of download and upload.
      {"--size", "N", kTransfers, "", SetSize},
      {"--data-format", "BYTE", kTransfers,
       "dataFormatIdentifier of 34 and 35 (default 0x00: plain data)",
       Number(&Options::dataFormat, 0xFF, "dataFormatIdentifier")},
      {"--addr-len-format", "BYTE", kTransfers,
       "addressAndLengthFormatIdentifier of 34, 35 and the routines: high\n"
       "nibble size bytes, low nibble address bytes, 1 to 4 each (default 0x44)",
       SetAddrLenFormat},
      {"--block-length", "N", kTransfers,
       "length of a download's TransferData messages, sid and counter included\n"
       "(default: the longest the ECU allows that fills its last frame)",
       SetBlockLength},
      {"--key-command", "PROG", kTransfers,
       "seedkey: runs 'PROG LEVEL SEED' (hex; PROG may be a program with its\n"
       "arguments, e.g. 'python3 key.py', run without a shell) and reads the\n"
       "key, in hex, from its output (default: the demonstration algorithm of\n"
       "the simulated ECU); a script checks that it exists before it starts",
       NonEmpty(&Options::keyCommand, "program name")},
      {"--key-timeout", "MS", kTransfers, "time the key command may take (default 10000)",
       Number(&Options::keyTimeoutMs, 3600000, "time")},

      {"--functional", "ID", kFunctional, "the request as one single frame on ID (e.g. 7DF)",
       CanId(&Options::functional)},
      {"--functional-ta", "BYTE", kFunctional,
       "extended: the functional target address, byte 0 of a functional\n"
       "request and of its keep-alive (default the low byte of --functional)",
       AddressByte(&Options::functionalTa)},
      {"--ecus", "LIST", kFunctional,
       "the ECUs that answer: REQ:RSP pairs or REQ1-REQ2:RSP1-RSP2 ranges,\n"
       "comma-separated (default for 11-bit ids 7E0-7E7:7E8-7EF)",
       EcuList(&Options::ecus)},

      {"--timing", nullptr, kOutput,
       "after each request, the timing seen by this host: answer latency,\n"
       "flow control latencies, frame gaps against STmin, response-pending\n"
       "answers, throughput",
       Flag(&Options::timing)},
      {"--trace", "FILE", kOutput,
       "every frame sent and received, candump log format with direction\n"
       "marks (T sent, R received)",
       NonEmpty(&Options::trace, "trace file name")},
      {"--max-bytes", "N", kOutput,
       "show at most N bytes of each message on the terminal (default 0: all)",
       Number(&Options::maxBytes, 0xFFFFFFFF, "count")},
      {"--out", "FILE", kOutput, "every answer in full to FILE, one line of hex each",
       NonEmpty(&Options::out, "file name")},
      {"--dids", "FILE", kOutput,
       "names, codecs, scales and units of data identifiers (and DTC extended\n"
       "data records) over the built-in ISO 14229-1 table F180-F19F; used by\n"
       "request, the script's read and write, and the decoded answers",
       NonEmpty(&Options::dids, "DID file name")},
      {"--help", nullptr, kOutput, "this text", Flag(&Options::help), "-h, --help"},
      {"-h", nullptr, kOutput, "", Flag(&Options::help)},
      {"--version", nullptr, kOutput, "the tool's and the library's version",
       Flag(&Options::version)},

      {"--ids", "LIST", kTraces,
       "only the ECU pairs (--ecus, or 7E0-7E7:7E8-7EF, 7DF and 29-bit\n"
       "18DA/18DB normal fixed by default) that use one of these identifiers",
       SetTraceIds},
      {"--all", nullptr, kTraces, "decode: list the frames of other identifiers too",
       Flag(&Options::listAll)},
      {"-o", "FILE", kTraces, "report, conform: the HTML page",
       NonEmpty(&Options::reportOut, "file name")},
      {"--json", "FILE", kTraces,
       "report, conform: the same data as JSON, for scripts; dtc: each ECU's\n"
       "answer decoded as JSON",
       NonEmpty(&Options::jsonOut, "file name")},

      {"--only", "ID,...", kConform,
       "only these cases, or groups of them (isotp.rx, uds), comma-separated", SetOnly},
      {"--junit", "FILE", kConform, "the verdicts as JUnit XML",
       NonEmpty(&Options::junitOut, "file name")},
      {"--long-request", "BYTES", kConform,
       "a request the ECU answers at length, for the cases of its\nsegmented sending (default \"22 "
       "10 01\")",
       Request(&Options::longRequest)},
      {"--pending-request", "BYTES", kConform,
       "a request the ECU answers after response pending (NRC 78), for\nthe P2* cases (on the "
       "simulated bus the ECU is asked to)",
       Request(&Options::pendingRequest)},
      {"--s3", "MS", kConform, "the ECU's S3server (default 5000)",
       Number(&Options::s3Ms, 600000, "time")},
      {"--security-delay", "MS", kConform,
       "the ECU's lockout after too many wrong keys (default 10000)",
       Number(&Options::securityDelayMs, 600000, "time")},

      {"--ecu-bs", "N", kEcu, "block size of the ECU's flow control frames (default 0)",
       Number(&Options::ecuBs, 0xFF, "block size")},
      {"--ecu-stmin", "N", kEcu, "STmin of the ECU's flow control frames (default 0)",
       Number(&Options::ecuStmin, 0xFF, "STmin")},
      {"--ecu-wait", "N", kEcu,
       "FC WAIT frames (10 ms apart) before each clear-to-send (default 0)",
       Number(&Options::ecuWait, 1000, "count")},
      {"--ecu-pending", "N", kEcu,
       "response-pending answers (10 ms apart) before each answer (default 0)",
       Number(&Options::ecuPending, 1000, "count")},
      {"--ecu-delay", "MS", kEcu, "delay before each answer (default 0)",
       Number(&Options::ecuDelay, 600000, "time")},
      {"--ecu-nrc", "SID:NRC", kEcu,
       "answer every request of SID with this NRC, e.g. 22:31 (repeatable)", AddEcuNrc},
      {"--ecu-padding", "0|1|2", kEcu, "padding of the ECU's frames (default 1)",
       Number(&Options::ecuPadding, 2, "padding")},
      {"--ecu-dlen", "N", kEcu, "data bytes per frame of the ECU (default --dlen)",
       FrameLength(&Options::ecuDlen)},
      {"--ecu-silent", nullptr, kEcu, "the ECU never answers (flow control still works)",
       Flag(&Options::ecuSilent)},
      {"--ecu-strict", "0|1", kEcu,
       "1: as strict as real ECUs (default): a single or first frame on its\n"
       "request id ends a reception, tester present only on its physical and\n"
       "functional ids, S3 of 5000 ms ends a non-default session; 0: forgiving",
       Number(&Options::ecuStrict, 1, "0 or 1")},
      {"--ecu-max-block", "N", kEcu,
       "maxNumberOfBlockLength of the ECU's answers to 34 and 35 (default 4090)",
       Number(&Options::ecuMaxBlock, 0xFFFF, "block length")},
      {"--bitrate", "N", kEcu,
       "pace the bus at N bit/s, CAN FD data phase at --dbitrate (default 0: off)",
       Number(&Options::bitrate, 20000000, "bit rate"), "--bitrate N, --dbitrate N"},
      {"--dbitrate", "N", kEcu, "", Number(&Options::dbitrate, 20000000, "bit rate")},
      {"--ecu-ids", "LIST", kEcu,
       "one ECU per REQ:RSP pair (as --ecus; default one on --tx-id/--rx-id),\n"
       "each answering --functional too",
       EcuList(&Options::simEcus)},
      {"--ecu-locked", nullptr, kEcu,
       "downloads, uploads and the routines need security access (27)", Flag(&Options::ecuLocked)},
      {"--ecu-security-delay", "MS", kEcu, "lockout after 3 wrong keys (default 10000)",
       Number(&Options::ecuSecurityDelay, 600000)},
      {"--ecu-s3", "MS", kEcu, "the S3 server timer of --ecu-strict 1 (default 5000; 0: none)",
       Number(&Options::ecuS3, 600000, "time")},
      {"--ecu-fault", "NAME[,NAME]", kEcu, EcuFaultHelp().c_str(), AddEcuFaults},
      {"--ecu-no-dtcs", nullptr, kEcu, "the ECU's DTC memory starts empty (default: three DTCs)",
       Flag(&Options::ecuNoDtcs)},
      {"--ecu-dtc", "CODE:STATUS", kEcu,
       "a DTC with its status byte, e.g. P0123-45:09 or 012345:09 (repeatable)", AddEcuDtc},
      {"--ecu-dtc-snapshot", "CODE:REC:DID:HEX", kEcu,
       "an identifier's data in a snapshot record of the DTC (repeatable)", AddEcuDtcSnapshot},
      {"--ecu-dtc-extended", "CODE:REC:HEX", kEcu,
       "an extended data record of the DTC (repeatable)", AddEcuDtcExtended},
  };
  return rows;
}

} // namespace oxeltool
