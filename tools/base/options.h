// SPDX-License-Identifier: MIT
// What oxeltool is asked to do: every setting with its default (the command
// line's rows in cli/ fill it in), the exit statuses, and the parsers of
// numbers, identifiers and hex bytes the layers share. Pure code: no bus, no
// library call.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oxeltool {

// Exit statuses; --help prints the same table.
enum Exit : int {
  kExitPositive = 0,    // positive response (every request, for script/demo/download)
  kExitNegative = 1,    // negative response
  kExitTimeout = 2,     // no response in time
  kExitSendFail = 3,    // the request or our flow control could not be sent
  kExitCancel = 4,      // cancelled (Ctrl-C / SIGTERM)
  kExitSuppressed = 5,  // --suppress: no response reported
  kExitMismatch = 6,    // download: the ECU holds other bytes than were sent (or check failed)
  kExitExpect = 7,      // script: an answer did not match its expect line
  kExitKeyCommand = 8,  // script: the key command failed or printed no key
  kExitOtherError = 70, // the library could not run the exchange, or the ECU answered nonsense
  kExitUsage = 64,      // bad command line or script line
  kExitNoInput = 66,    // a file to read could not be opened
  kExitBackend = 69,    // the bus could not be opened or failed
  kExitCantCreate = 73, // the trace file could not be created
  kExitIoError = 74,    // standard output, the trace or the --out file could not be written
  kExitDataError = 65,  // a malformed HEX or S-record file; decode / replay: no candump frame;
                        // decode / check: broken messages in the trace
};

// How frames address an ECU: by the CAN identifier alone (normal), or
// also by the first data byte of every frame, the target address (extended
// addressing, as behind a gateway where one tester identifier serves every
// ECU) or an address extension (mixed addressing, both directions alike).
enum class Addressing : uint8_t { Normal, Extended, Mixed };

// One ECU's physical request and response identifiers.
struct EcuIds {
  uint32_t request;
  uint32_t response;
  bool operator==(const EcuIds& o) const { return request == o.request && response == o.response; }
};

// One DTC setting of the simulated ECU (--ecu-dtc, --ecu-dtc-snapshot,
// --ecu-dtc-extended), applied in the order given.
struct EcuDtcSetting {
  enum class Kind { Status, Snapshot, Extended } kind = Kind::Status;
  uint32_t code = 0; // three bytes
  uint8_t status = 0;
  uint8_t record = 0;
  uint16_t did = 0; // Snapshot: the identifier in the record
  std::vector<uint8_t> data;
};

struct Options {
  // Bus.
  std::string bus = "sim"; // a bus row (buses/bus.h): "sim", "socketcan:<iface>", "replay:<file>"
  bool fd = false;
  bool brs = true; // CAN FD frames on SocketCAN carry the bit rate switch flag
  // ISO-TP of this side.
  uint32_t txId = 0x7E0;
  uint32_t rxId = 0x7E8;
  std::optional<uint32_t> tpId; // tester present id, default txId
  uint8_t dlen = 0;             // 0: 64 with --fd, 8 without
  uint8_t padding = 1;
  uint8_t fill = 0xCC;
  uint8_t bs = 0;
  uint8_t stmin = 0;
  uint16_t fcTimeout = 1000;
  Addressing addressing = Addressing::Normal;
  std::optional<uint8_t> ta; // extended: the ECU's address (default the low byte of --rx-id)
  std::optional<uint8_t> sa; // extended: ours (default the low byte of the request id)
  std::optional<uint8_t> ae; // mixed: the address extension (no default)
  // Extended: byte 0 of a functional request (default the low byte of --functional).
  std::optional<uint8_t> functionalTa;
  // Session.
  uint16_t p2 = 1000;
  uint16_t p2star = 5000;
  bool anyNrc = false;
  bool waitSuppressed = false;
  bool eventWait = true;        // false: --poll, the library's 1 ms poll
  bool plainIso = false;        // without OXEL_OPTION_ISO_STRICT
  bool useServerTiming = false; // adopt P2 / P2* from a 10 xx answer
  bool suppress = false;
  std::optional<uint16_t> testerPresent; // period in ms
  bool tpSups = true;                    // tester present as 3E 80 (no answer)
  // Output.
  bool timing = false;
  std::string trace;   // candump log file, empty: none
  size_t maxBytes = 0; // answer bytes shown on the terminal, 0: all
  std::string out;     // file of every answer in full, empty: none
  std::string dids;    // DID file over the built-in table, empty: none
  bool help = false;
  bool version = false;
  // Simulated ECU.
  uint8_t ecuBs = 0;
  uint8_t ecuStmin = 0;
  unsigned ecuWait = 0;
  unsigned ecuPending = 0;
  unsigned ecuDelay = 0;
  std::vector<std::pair<uint8_t, uint8_t>> ecuNrc; // sid, nrc
  uint8_t ecuPadding = 1;
  uint8_t ecuDlen = 0; // 0: same as dlen
  bool ecuSilent = false;
  uint8_t ecuStrict = 1; // simulated ECU: simecu::IsoTpConfig::strict (with its S3 timer)
  std::optional<uint16_t> ecuMaxBlock; // simulated ECU: its maxNumberOfBlockLength
  uint32_t bitrate = 0;  // non-zero: the simulated bus is paced at this nominal bit rate
  uint32_t dbitrate = 0; // CAN FD data phase bit rate of the paced bus; 0: no bit rate switch
  // Download and upload.
  std::optional<uint64_t> size;
  std::optional<uint32_t> address;
  uint8_t dataFormat = 0x00;    // dataFormatIdentifier of 34 / 35
  uint8_t addrLenFormat = 0x44; // addressAndLengthFormatIdentifier: size bytes << 4 | address bytes
  std::optional<uint64_t> blockLength; // TransferData messages of a download; none: chosen
  // Script: the program that turns a seed into a key, with its arguments;
  // empty: the built-in demonstration algorithm. It gets keyTimeoutMs.
  std::string keyCommand;
  unsigned keyTimeoutMs = 10000;
  // Functional requests: the functional id and the ECUs that may answer.
  std::optional<uint32_t> functional;
  std::vector<EcuIds> ecus;    // empty: the default pairing (11-bit only)
  std::vector<EcuIds> simEcus; // simulated ECUs; empty: one on --tx-id / --rx-id
  bool ecuLocked = false;      // simulated ECU: downloads need security access
  bool ecuNoDtcs = false;      // simulated ECU: its DTC memory starts empty
  std::vector<EcuDtcSetting> ecuDtcs;
  std::optional<unsigned> ecuSecurityDelay;
  std::optional<unsigned> ecuS3; // simulated ECU: its S3 server timer in ms (default 5000)
  std::string ecuFaults;         // simulated ECU: planted faults, "name,name" (--ecu-fault)
  // The conformance bench (conform).
  std::vector<std::string> only;       // --only: case ids (or their groups, "isotp.tx"); empty: all
  std::string junitOut;                // --junit: JUnit XML of the verdicts
  std::vector<uint8_t> longRequest;    // a request with a long answer; empty: 22 10 01
  std::vector<uint8_t> pendingRequest; // a request answered after response pending; empty: none
  uint32_t s3Ms = 5000;                // the ECU's S3server the bench waits out
  uint32_t securityDelayMs = 10000;    // the ECU's lockout after too many wrong keys
  // Traces (decode, check, report).
  std::vector<uint32_t> traceIds; // --ids: only the ECU pairs that touch these identifiers
  bool listAll = false;           // --all: frames of other identifiers listed too
  std::string reportOut;          // -o: the report's HTML page
  std::string jsonOut;            // --json: the report's data as JSON
  bool p2Given = false;           // --p2 was given: check takes it over the session's
  bool p2StarGiven = false;       // the same for --p2star

  std::string command;           // the name of a command row (commands.h); "": none
  std::vector<std::string> args; // positional arguments after the command

  uint8_t FrameLen() const { return dlen != 0 ? dlen : (fd ? 64 : 8); }
  uint8_t EcuFrameLen() const { return ecuDlen != 0 ? ecuDlen : FrameLen(); }
  uint32_t TesterPresentId() const { return tpId.value_or(txId); }
  // Bytes in front of each frame's PCI: 1 in extended and mixed addressing.
  size_t AddressBytes() const { return addressing == Addressing::Normal ? 0 : 1; }
  // The most message bytes one single frame carries: 7 on classic CAN, the
  // frame length minus 2 on CAN FD (the escaped single frame); one less
  // with an address byte.
  size_t MaxSingleFrame() const { return (FrameLen() <= 8 ? 7 : FrameLen() - 2u) - AddressBytes(); }
};

// Byte 0 of the frames of one ECU's connection, in extended or mixed
// addressing: `sent` on the frames this side sends it (requests, flow
// control), `received` on the frames the ECU sends. Extended: the ECU's
// target address (--ta for the ECU of --tx-id/--rx-id, else the low byte of
// its answer identifier, as gateways number them) and the tester's own
// (--sa, else the low byte of its request identifier); mixed: --ae both ways.
struct ConnectionAddress {
  uint8_t sent = 0;
  uint8_t received = 0;
};
ConnectionAddress AddressOf(const Options& o, const EcuIds& ecu);
// Byte 0 of a functional request: extended --functional-ta, else the low
// byte of --functional; mixed --ae.
uint8_t FunctionalAddress(const Options& o);
// "normal", "extended", "mixed".
const char* AddressingName(Addressing a);
// "[12]": an address byte as it follows an identifier ("6F1[12]"); "" for
// a negative address (none).
std::string AddressSuffix(int address);
// The same in extended and mixed addressing, "" in normal.
std::string AddressText(const Options& o, uint8_t address);
// What is wrong with the addressing options ("" when nothing): an address
// of another mode, mixed addressing without its extension.
std::string CheckAddressing(const Options& o);

// Bytes from hex arguments: each argument is an even number of hex digits
// ("22", "F190", "22F190"); the bytes of all arguments are joined.
bool ParseHexBytes(const std::vector<std::string>& parts, std::vector<uint8_t>& out,
                   std::string& error);

// The text in lower case (ASCII): keywords and file name extensions are
// matched in any case.
inline std::string LowerCase(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The words of a line, split at white space.
std::vector<std::string> Words(const std::string& text);

// The fields of text between the separators, empty ones included: "a,,b"
// gives "a", "" and "b"; "" gives one empty field.
std::vector<std::string> Split(const std::string& text, char separator);

// One line of a script: hex bytes, separated by blanks or not; text from '#'
// on is a comment. Returns false with an error for a bad line; a blank or
// comment-only line gives no bytes and true.
bool ParseScriptLine(const std::string& line, std::vector<uint8_t>& out, std::string& error);

// A CAN identifier: hex as can-utils takes it ("7DF", "18DA10F1"), with or
// without 0x, at most 29 bits.
bool ParseCanId(const std::string& text, uint32_t& out);

// A number: decimal or 0x-hex, no sign, no trailing text, at most max.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& out);

// The value of one hex digit (either case), -1 for any other character.
int HexDigit(char c);

// The hex number in text[begin, end): false for no digits, a character that is
// no hex digit, or more than 16 digits (past 64 bits).
bool ParseHexDigits(const std::string& text, size_t begin, size_t end, uint64_t& out);

// The hex byte pairs of text from pos to its end, appended to out: false for
// an odd count of digits or a character that is no hex digit.
bool AppendHexPairs(const std::string& text, size_t pos, std::vector<uint8_t>& out);

// "7E0:7E8,7E1:7E9" or ranges "7E0-7E7:7E8-7EF" (identifiers as everywhere:
// hex, with or without 0x); a range pairs its ids in order.
bool ParseEcuList(const std::string& text, std::vector<EcuIds>& out, std::string& error);

// The ECUs a functional request on `functionalId` goes to: the list given, or
// for an 11-bit id 0x7E0..0x7E7 answering on 0x7E8..0x7EF.
std::vector<EcuIds> FunctionalEcus(const Options& o);

// Valid TX_DL values of ISO-TP over CAN FD (8 is classic CAN).
bool IsFrameLength(unsigned n);

constexpr const char* kUsageHint = "try 'oxeltool --help'";

} // namespace oxeltool
