// Reading a candump log back: ISO-TP messages reassembled per identifier (in
// both directions, with isotp::Reassembler), and the UDS exchanges they
// form. Used by `oxeltool decode` and by the replay bus.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/trace.h"
#include "isotpcodec.h"

namespace oxeltool {

// A candump log line is short; a longer line is no log line.
constexpr size_t kMaxTraceLine = 4096;

struct DecodedMessage {
  double start = 0; // seconds of the trace's clock: the first frame
  double end = 0;   // and the last
  uint32_t id = 0;
  bool extended = false;
  char direction = 0; // the trace's mark of the first frame, 0: none
  std::vector<uint8_t> bytes;
};

// Messages from the frames of a trace, in the order they complete.
class MessageDecoder {
public:
  std::optional<DecodedMessage> Feed(const TraceLine& frame);

private:
  struct Stream {
    isotp::Reassembler reassembler;
    double start = 0;
    char direction = 0;
  };
  std::map<std::pair<uint32_t, bool>, Stream> streams_;
};

// What a UDS message is, by its first byte: a request (service identifiers
// below 0x40 and 0x80 to 0xBF), a positive answer (service + 0x40) or a
// negative one (7F service NRC).
enum class MessageRole { Request, Positive, Negative, Unknown };
MessageRole RoleOf(const std::vector<uint8_t>& message);
// The service a message requests or answers; 0 when it has none.
uint8_t ServiceOf(const std::vector<uint8_t>& message);
inline bool IsPending(const std::vector<uint8_t>& m) {
  return m.size() >= 3 && m[0] == 0x7F && m[2] == 0x78;
}

struct RecordedExchange {
  DecodedMessage request;
  std::vector<DecodedMessage> answers; // in order, response-pending answers included
};

// Pairs answers with requests: an answer belongs to the latest request of
// its service that has no final answer yet, else to the latest request of
// its service (a second responder of a functional request).
class ExchangeBuilder {
public:
  // Returns the index of the exchange the message went to; nothing for an
  // answer without a request or a message of no UDS shape.
  std::optional<size_t> Add(const DecodedMessage& message);
  const std::vector<RecordedExchange>& Exchanges() const { return exchanges_; }

private:
  std::vector<RecordedExchange> exchanges_;
  std::vector<bool> finished_;
};

} // namespace oxeltool
