#include "udsserver.h"

#include <cstring>

namespace simecu {

namespace {

using Bytes = std::vector<uint8_t>;

// Negative response codes the server uses.
constexpr uint8_t kServiceNotSupported = 0x11;
constexpr uint8_t kSubFunctionNotSupported = 0x12;
constexpr uint8_t kIncorrectLength = 0x13;
constexpr uint8_t kRequestSequenceError = 0x24;
constexpr uint8_t kRequestOutOfRange = 0x31;
constexpr uint8_t kWrongBlockSequenceCounter = 0x73;

constexpr uint8_t kSuppressBit = 0x80;

Bytes Negative(uint8_t sid, uint8_t nrc) {
  return Bytes{0x7F, sid, nrc};
}

Bytes FromText(const char* text) {
  return Bytes(reinterpret_cast<const uint8_t*>(text),
               reinterpret_cast<const uint8_t*>(text) + std::strlen(text));
}

} // namespace

UdsServer::UdsServer() {
  ResetLocked();
}

std::vector<uint8_t> UdsServer::PatternBytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
  return b;
}

void UdsServer::ResetLocked() {
  dids_.clear();
  dids_[kDidVin] = FromText(Vin());
  dids_[kDidSerial] = FromText(Serial());
  dids_[kDid100] = PatternBytes(100);
  dids_[kDid4095] = PatternBytes(4095);
  dids_[kDid4092] = PatternBytes(4092);
  dids_[kDid5000] = PatternBytes(5000);
  dids_[kDid65536] = PatternBytes(65536);
  forcedNrc_.clear();
  downloaded_.clear();
  downloadActive_ = false;
  nextBlock_ = 1;
  blocks_ = 0;
  session_ = 1;
  maxBlockLength_ = kDefaultMaxBlockLength;
}

void UdsServer::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  ResetLocked();
}

void UdsServer::SetForcedNrc(uint8_t sid, uint8_t nrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  forcedNrc_[sid] = nrc;
}

void UdsServer::ClearForcedNrc(uint8_t sid) {
  std::lock_guard<std::mutex> lock(mutex_);
  forcedNrc_.erase(sid);
}

void UdsServer::ClearForcedNrcs() {
  std::lock_guard<std::mutex> lock(mutex_);
  forcedNrc_.clear();
}

void UdsServer::SetDid(uint16_t did, std::vector<uint8_t> data) {
  std::lock_guard<std::mutex> lock(mutex_);
  dids_[did] = std::move(data);
}

std::optional<std::vector<uint8_t>> UdsServer::Did(uint16_t did) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = dids_.find(did);
  if (it == dids_.end())
    return std::nullopt;
  return it->second;
}

std::vector<uint8_t> UdsServer::Downloaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloaded_;
}

uint8_t UdsServer::Session() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_;
}

void UdsServer::SetMaxBlockLength(uint16_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxBlockLength_ = length;
}

Reply UdsServer::Handle(const std::vector<uint8_t>& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  Reply reply;
  if (request.empty())
    return reply;
  auto forced = forcedNrc_.find(request[0]);
  Bytes answer =
      forced != forcedNrc_.end() ? Negative(request[0], forced->second) : Dispatch(request);
  if (!answer.empty())
    reply.messages.push_back(std::move(answer));
  return reply;
}

// Services with a sub-function carry the suppress-positive-response bit in
// its top bit: the request is carried out, only a positive answer is left
// out. Negative answers are always sent. An empty result means no answer.
std::vector<uint8_t> UdsServer::Dispatch(const std::vector<uint8_t>& req) {
  switch (req[0]) {
  case 0x10:
    return SessionControl(req);
  case 0x11:
    return EcuReset(req);
  case 0x22:
    return ReadDid(req);
  case 0x2E:
    return WriteDid(req);
  case 0x31:
    return Routine(req);
  case 0x3E:
    return TesterPresent(req);
  case 0x34:
    return RequestDownload(req);
  case 0x36:
    return TransferData(req);
  case 0x37:
    return TransferExit(req);
  default:
    return Negative(req[0], kServiceNotSupported);
  }
}

std::vector<uint8_t> UdsServer::SessionControl(const std::vector<uint8_t>& req) {
  if (req.size() != 2)
    return Negative(req[0], kIncorrectLength);
  const uint8_t sub = req[1] & 0x7F;
  if (sub < 1 || sub > 3)
    return Negative(req[0], kSubFunctionNotSupported);
  session_ = sub;
  if (req[1] & kSuppressBit)
    return {};
  // P2 server max 50 ms (0x0032), P2* server max 500 * 10 ms (0x01F4).
  return Bytes{0x50, sub, 0x00, 0x32, 0x01, 0xF4};
}

std::vector<uint8_t> UdsServer::EcuReset(const std::vector<uint8_t>& req) {
  if (req.size() != 2)
    return Negative(req[0], kIncorrectLength);
  const uint8_t sub = req[1] & 0x7F;
  if (sub != 1 && sub != 3)
    return Negative(req[0], kSubFunctionNotSupported);
  session_ = 1;
  downloadActive_ = false;
  if (req[1] & kSuppressBit)
    return {};
  return Bytes{0x51, sub};
}

// Several identifiers may be asked for at once; the answer carries every
// known one with its data, and only a request with no known identifier at
// all is refused.
std::vector<uint8_t> UdsServer::ReadDid(const std::vector<uint8_t>& req) {
  if (req.size() < 3 || (req.size() - 1) % 2 != 0)
    return Negative(req[0], kIncorrectLength);
  Bytes answer{0x62};
  bool any = false;
  for (size_t i = 1; i + 1 < req.size(); i += 2) {
    const uint16_t did = static_cast<uint16_t>(req[i] << 8 | req[i + 1]);
    auto it = dids_.find(did);
    if (it == dids_.end())
      continue;
    any = true;
    answer.push_back(req[i]);
    answer.push_back(req[i + 1]);
    answer.insert(answer.end(), it->second.begin(), it->second.end());
  }
  if (!any)
    return Negative(req[0], kRequestOutOfRange);
  return answer;
}

std::vector<uint8_t> UdsServer::WriteDid(const std::vector<uint8_t>& req) {
  if (req.size() < 4)
    return Negative(req[0], kIncorrectLength);
  const uint16_t did = static_cast<uint16_t>(req[1] << 8 | req[2]);
  dids_[did] = Bytes(req.begin() + 3, req.end());
  return Bytes{0x6E, req[1], req[2]};
}

// Only routine FF00 (erase memory) exists, and only its start.
std::vector<uint8_t> UdsServer::Routine(const std::vector<uint8_t>& req) {
  if (req.size() < 4)
    return Negative(req[0], kIncorrectLength);
  const uint8_t sub = req[1] & 0x7F;
  if (sub != 0x01 || req[2] != 0xFF || req[3] != 0x00)
    return Negative(req[0], kRequestOutOfRange);
  if (req[1] & kSuppressBit)
    return {};
  return Bytes{0x71, 0x01, 0xFF, 0x00, 0x00};
}

std::vector<uint8_t> UdsServer::TesterPresent(const std::vector<uint8_t>& req) {
  if (req.size() != 2)
    return Negative(req[0], kIncorrectLength);
  if ((req[1] & 0x7F) != 0)
    return Negative(req[0], kSubFunctionNotSupported);
  if (req[1] & kSuppressBit)
    return {};
  return Bytes{0x7E, 0x00};
}

// 34 <dataFormat> <addressAndLengthFormat> <address> <size>: the low nibble
// of the format byte is the number of address bytes, the high nibble that of
// the size bytes. A new download replaces the previous one.
std::vector<uint8_t> UdsServer::RequestDownload(const std::vector<uint8_t>& req) {
  if (req.size() < 3)
    return Negative(req[0], kIncorrectLength);
  const size_t addressBytes = req[2] & 0x0F;
  const size_t sizeBytes = req[2] >> 4;
  if (addressBytes == 0 || sizeBytes == 0 || addressBytes > 4 || sizeBytes > 4)
    return Negative(req[0], kRequestOutOfRange);
  if (req.size() != 3 + addressBytes + sizeBytes)
    return Negative(req[0], kIncorrectLength);
  downloaded_.clear();
  downloadActive_ = true;
  nextBlock_ = 1;
  blocks_ = 0;
  // lengthFormatIdentifier 0x20: two bytes of maxNumberOfBlockLength follow.
  return Bytes{0x74, 0x20, static_cast<uint8_t>(maxBlockLength_ >> 8),
               static_cast<uint8_t>(maxBlockLength_ & 0xFF)};
}

// The counter starts at 1 and wraps from FF to 00. A block sent again with
// the previous counter (the tester repeating after a lost answer) is
// acknowledged without being stored twice.
std::vector<uint8_t> UdsServer::TransferData(const std::vector<uint8_t>& req) {
  if (req.size() < 2)
    return Negative(req[0], kIncorrectLength);
  if (!downloadActive_)
    return Negative(req[0], kRequestSequenceError);
  const uint8_t counter = req[1];
  if (counter == nextBlock_) {
    downloaded_.insert(downloaded_.end(), req.begin() + 2, req.end());
    nextBlock_ = static_cast<uint8_t>(nextBlock_ + 1);
    ++blocks_;
  } else if (counter != static_cast<uint8_t>(nextBlock_ - 1) || blocks_ == 0) {
    return Negative(req[0], kWrongBlockSequenceCounter);
  }
  return Bytes{0x76, counter};
}

std::vector<uint8_t> UdsServer::TransferExit(const std::vector<uint8_t>& req) {
  (void)req;
  downloadActive_ = false;
  return Bytes{0x77};
}

} // namespace simecu
