#include "analysis/decode.h"

namespace oxeltool {

std::optional<DecodedMessage> MessageDecoder::Feed(const TraceLine& frame) {
  Stream& s = streams_[{frame.id, frame.extended}];
  const double t = static_cast<double>(frame.seconds) + frame.micros / 1e6;
  using Result = isotp::Reassembler::Result;
  const Result r = s.reassembler.Feed(frame.data);
  if (r == Result::Started ||
      (r == Result::Complete && isotp::ParsePci(frame.data).kind == isotp::FrameKind::Single)) {
    s.start = t;
    s.direction = frame.direction;
  }
  if (r != Result::Complete)
    return std::nullopt;
  DecodedMessage m;
  m.start = s.start;
  m.end = t;
  m.id = frame.id;
  m.extended = frame.extended;
  m.direction = s.direction;
  m.bytes = s.reassembler.Message();
  return m;
}

MessageRole RoleOf(const std::vector<uint8_t>& m) {
  if (m.empty())
    return MessageRole::Unknown;
  if (m[0] == 0x7F)
    return m.size() >= 3 ? MessageRole::Negative : MessageRole::Unknown;
  if (m[0] < 0x40 || (m[0] >= 0x80 && m[0] < 0xC0))
    return MessageRole::Request;
  return MessageRole::Positive;
}

uint8_t ServiceOf(const std::vector<uint8_t>& m) {
  switch (RoleOf(m)) {
  case MessageRole::Request:
    return m[0];
  case MessageRole::Positive:
    return static_cast<uint8_t>(m[0] - 0x40);
  case MessageRole::Negative:
    return m[1];
  default:
    return 0;
  }
}

std::optional<size_t> ExchangeBuilder::Add(const DecodedMessage& message) {
  const MessageRole role = RoleOf(message.bytes);
  if (role == MessageRole::Unknown)
    return std::nullopt;
  if (role == MessageRole::Request) {
    exchanges_.push_back({message, {}});
    finished_.push_back(false);
    return exchanges_.size() - 1;
  }
  const uint8_t service = ServiceOf(message.bytes);
  // Answers come soon after their request: a bounded look back keeps a long
  // trace linear.
  constexpr size_t kLookBack = 64;
  const size_t oldest = exchanges_.size() > kLookBack ? exchanges_.size() - kLookBack : 0;
  std::optional<size_t> match;
  for (size_t i = exchanges_.size(); i-- > oldest;) {
    if (ServiceOf(exchanges_[i].request.bytes) != service)
      continue;
    if (!finished_[i]) {
      match = i;
      break;
    }
    if (!match)
      match = i;
  }
  if (!match)
    return std::nullopt;
  exchanges_[*match].answers.push_back(message);
  if (!IsPending(message.bytes))
    finished_[*match] = true;
  return match;
}

} // namespace oxeltool
