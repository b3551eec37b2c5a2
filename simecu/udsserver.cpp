// SPDX-License-Identifier: MIT
#include "udsserver.h"

#include <algorithm>
#include <cstring>

#include "crc32.h"
#include "seedkey.h"
#include "udsnrc.h"

namespace simecu {

namespace {

using Bytes = std::vector<uint8_t>;

using namespace nrc;

constexpr uint8_t kSuppressBit = 0x80;

constexpr size_t kSeedLength = 4;
// The check routine reads at most this much memory in one request.
constexpr uint64_t kMaxCheckSize = 64u << 20;
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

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
  pages_.clear();
  downloadAddress_ = downloadLeft_ = 0;
  dataFormat_ = 0;
  uploadActive_ = false;
  uploadAddress_ = uploadLeft_ = 0;
  lastUploadBlock_.clear();
  unlocked_ = seedLevel_ = 0;
  seed_.clear();
  failedKeys_ = 0;
  lockedUntil_ = {};
  communicationControl_ = 0;
  dtcSettingOn_ = true;
  dtcMemory_.ResetToDefaults();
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

void UdsServer::ReturnToDefaultSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  EnterDefaultSessionLocked();
}

void UdsServer::EnterDefaultSessionLocked() {
  session_ = 1;
  unlocked_ = seedLevel_ = 0;
  downloadActive_ = uploadActive_ = false;
}

void UdsServer::SetMaxBlockLength(uint16_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxBlockLength_ = length;
}

void UdsServer::SetStrict(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  strict_ = on;
}

void UdsServer::SetPlantedFaults(const PlantedFaults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  planted_ = faults;
}

namespace {

// The services of this server whose sub-function carries the suppress bit.
bool HasSuppressBit(uint8_t sid) {
  return sid == 0x10 || sid == 0x11 || sid == 0x27 || sid == 0x28 || sid == 0x31 || sid == 0x3E ||
         sid == 0x85;
}

} // namespace

uint16_t UdsServer::MaxBlockLength() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxBlockLength_;
}

Reply UdsServer::Handle(const std::vector<uint8_t>& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  Reply reply;
  if (request.empty())
    return reply;
  auto forced = forcedNrc_.find(request[0]);
  // The planted fault reads the request as if the suppress bit were clear.
  Bytes asRead = request;
  if (planted_.Has(PlantedFault::AnswersSuppressed) && asRead.size() >= 2 && asRead[0] != 0x3E &&
      HasSuppressBit(asRead[0]))
    asRead[1] &= 0x7F;
  Bytes answer =
      forced != forcedNrc_.end() ? Negative(request[0], forced->second) : Dispatch(asRead);
  if (!answer.empty())
    reply.messages.push_back(std::move(answer));
  return reply;
}

// Services with a sub-function carry the suppress-positive-response bit in
// its top bit: the request is carried out, only a positive answer is left
// out. Negative answers are always sent. An empty result means no answer.
// A strict server knows services it takes only outside the default session.
bool UdsServer::NotInThisSession(uint8_t sid) const {
  return strict_ && session_ == 1 && (sid == 0x28 || sid == 0x85);
}

std::vector<uint8_t> UdsServer::Dispatch(const std::vector<uint8_t>& req) {
  if (NotInThisSession(req[0]))
    return Negative(req[0], kServiceNotSupportedInActiveSession);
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
  case 0x27:
    return SecurityAccess(req);
  case 0x28:
    return CommunicationControl(req);
  case 0x85:
    return ControlDtcSetting(req);
  case 0x35:
    return RequestUpload(req);
  case 0x19:
    return dtcMemory_.ReadInformation(req);
  case 0x14:
    return dtcMemory_.Clear(req);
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
  // A new session locks security access again, as in ECUs.
  unlocked_ = seedLevel_ = 0;
  if (req[1] & kSuppressBit)
    return {};
  // P2 server max 50 ms (0x0032), P2* server max 500 * 10 ms (0x01F4); the
  // planted fault announces 5 * 10 ms outside the default session.
  if (sub != 1 && planted_.Has(PlantedFault::WrongTimingRecord))
    return Bytes{0x50, sub, 0x00, 0x32, 0x00, 0x05};
  return Bytes{0x50, sub, 0x00, 0x32, 0x01, 0xF4};
}

std::vector<uint8_t> UdsServer::EcuReset(const std::vector<uint8_t>& req) {
  if (req.size() != 2)
    return Negative(req[0], kIncorrectLength);
  const uint8_t sub = req[1] & 0x7F;
  if (sub != 1 && sub != 3)
    return Negative(req[0], kSubFunctionNotSupported);
  EnterDefaultSessionLocked();
  communicationControl_ = 0;
  dtcSettingOn_ = true;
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
    if (did == kDidActiveSession) {
      any = true;
      answer.insert(answer.end(), {req[i], req[i + 1], session_});
      continue;
    }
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

// Two routines exist, and only their start: FF00 erases memory, 0202 checks
// it against a CRC-32 (layouts in simecu/README.md).
// Its checks in ISO 14229-1's order: the length, the sub-function (start,
// stop, results), then the routine.
std::vector<uint8_t> UdsServer::Routine(const std::vector<uint8_t>& req) {
  const uint8_t sub = req.size() >= 2 ? req[1] & 0x7F : 0;
  const bool knownSub = sub >= 0x01 && sub <= 0x03;
  if (!knownSub && req.size() >= 2 && planted_.Has(PlantedFault::NrcOrder))
    return Negative(req[0], kSubFunctionNotSupported);
  if (req.size() < 4)
    return Negative(req[0], kIncorrectLength);
  if (!knownSub)
    return Negative(req[0], kSubFunctionNotSupported);
  const auto routine = static_cast<uint16_t>(req[2] << 8 | req[3]);
  if (sub != 0x01 || (routine != kRoutineErase && routine != kRoutineCheckMemory))
    return Negative(req[0], kRequestOutOfRange);
  if (Locked())
    return Negative(req[0], kSecurityAccessDenied);
  Bytes answer = routine == kRoutineErase ? EraseMemory(req) : CheckMemory(req);
  if (answer[0] != 0x7F && (req[1] & kSuppressBit))
    return {};
  return answer;
}

namespace {

// <addressAndLengthFormat> <address> <size> at req[at], then exactly
// `trailing` more bytes: the low nibble of the format byte counts the address
// bytes, the high nibble the size bytes (1 to 4 each), and the range must lie
// in the address space. Returns 0, or the NRC that refuses the request.
uint8_t ParseMemoryRange(const Bytes& req, size_t at, size_t trailing, uint64_t& address,
                         uint64_t& size) {
  if (req.size() <= at)
    return kIncorrectLength;
  const size_t addressBytes = req[at] & 0x0F;
  const size_t sizeBytes = req[at] >> 4;
  if (addressBytes == 0 || sizeBytes == 0 || addressBytes > 4 || sizeBytes > 4)
    return kRequestOutOfRange;
  if (req.size() != at + 1 + addressBytes + sizeBytes + trailing)
    return kIncorrectLength;
  size_t i = at + 1;
  address = size = 0;
  for (size_t k = 0; k < addressBytes; ++k)
    address = address << 8 | req[i++];
  for (size_t k = 0; k < sizeBytes; ++k)
    size = size << 8 | req[i++];
  return address + size > kAddressSpace ? kRequestOutOfRange : 0;
}

} // namespace

// 31 01 FF 00 alone erases all memory; with <alfi> <address> <size> that range.
std::vector<uint8_t> UdsServer::EraseMemory(const std::vector<uint8_t>& req) {
  if (req.size() == 4) {
    pages_.clear();
    return Bytes{0x71, 0x01, 0xFF, 0x00, 0x00};
  }
  uint64_t address = 0, size = 0;
  if (const uint8_t nrc = ParseMemoryRange(req, 4, 0, address, size))
    return Negative(req[0], nrc);
  // Only pages that exist are touched: the cost follows what was written.
  for (auto it = pages_.lower_bound(address / kPageSize);
       it != pages_.end() && it->first * kPageSize < address + size; ++it) {
    const uint64_t base = it->first * kPageSize;
    const uint64_t from = std::max(address, base) - base;
    const uint64_t to = std::min(address + size, base + kPageSize) - base;
    std::fill(it->second.begin() + static_cast<long>(from),
              it->second.begin() + static_cast<long>(to), kErasedByte);
  }
  return Bytes{0x71, 0x01, 0xFF, 0x00, 0x00};
}

// 31 01 02 02 <alfi> <address> <size> <CRC-32, 4 bytes big-endian>: routine
// status 00 when the memory's CRC-32 matches, 01 when it does not.
std::vector<uint8_t> UdsServer::CheckMemory(const std::vector<uint8_t>& req) {
  uint64_t address = 0, size = 0;
  if (const uint8_t nrc = ParseMemoryRange(req, 4, 4, address, size))
    return Negative(req[0], nrc);
  if (size > kMaxCheckSize)
    return Negative(req[0], kRequestOutOfRange);
  const size_t end = req.size() - 4;
  const uint32_t expected = static_cast<uint32_t>(req[end]) << 24 |
                            static_cast<uint32_t>(req[end + 1]) << 16 |
                            static_cast<uint32_t>(req[end + 2]) << 8 | req[end + 3];
  const uint8_t status = MemoryCrcLocked(address, size) == expected ? 0x00 : 0x01;
  return Bytes{0x71, 0x01, 0x02, 0x02, status};
}

uint32_t UdsServer::MemoryCrcLocked(uint64_t address, uint64_t size) const {
  static const Bytes erased(kPageSize, kErasedByte);
  uint32_t crc = 0;
  while (size > 0) {
    const uint64_t page = address / kPageSize;
    const size_t from = static_cast<size_t>(address % kPageSize);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kPageSize - from));
    const auto it = pages_.find(page);
    const Bytes& bytes = it != pages_.end() ? it->second : erased;
    crc = Crc32Update(crc, bytes.data() + from, n);
    address += n;
    size -= n;
  }
  return crc;
}

void UdsServer::WriteMemoryLocked(uint64_t address, const uint8_t* data, size_t n) {
  while (n > 0 && address < kAddressSpace) {
    Bytes& page = pages_[address / kPageSize];
    if (page.empty())
      page.assign(kPageSize, kErasedByte);
    const size_t from = static_cast<size_t>(address % kPageSize);
    const size_t k = std::min(n, kPageSize - from);
    std::copy(data, data + k, page.begin() + static_cast<long>(from));
    data += k;
    n -= k;
    address += k;
  }
}

// Appends up to `size` bytes of memory from `address` on to `out` (none past
// the address space) and returns how many it appended.
size_t UdsServer::ReadMemoryLocked(uint64_t address, size_t size, Bytes& out) const {
  size_t done = 0;
  while (done < size && address < kAddressSpace) {
    const auto it = pages_.find(address / kPageSize);
    const size_t from = static_cast<size_t>(address % kPageSize);
    const size_t n = std::min(size - done, kPageSize - from);
    if (it == pages_.end())
      out.insert(out.end(), n, kErasedByte);
    else
      out.insert(out.end(), it->second.begin() + static_cast<long>(from),
                 it->second.begin() + static_cast<long>(from + n));
    address += n;
    done += n;
  }
  return done;
}

std::vector<uint8_t> UdsServer::Memory(uint32_t address, size_t size) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Bytes out;
  out.reserve(size);
  ReadMemoryLocked(address, size, out);
  return out;
}

void UdsServer::WriteMemory(uint32_t address, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteMemoryLocked(address, data.data(), data.size());
}

uint8_t UdsServer::DataFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataFormat_;
}

uint8_t UdsServer::CommunicationControlType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return communicationControl_;
}

bool UdsServer::DtcSettingOn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dtcSettingOn_;
}

bool UdsServer::SetDtc(const Dtc& dtc) {
  std::lock_guard<std::mutex> lock(mutex_);
  return dtcMemory_.Set(dtc);
}

bool UdsServer::RemoveDtc(uint32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  return dtcMemory_.Remove(code);
}

void UdsServer::RemoveAllDtcs() {
  std::lock_guard<std::mutex> lock(mutex_);
  dtcMemory_.RemoveAll();
}

std::optional<Dtc> UdsServer::FindDtc(uint32_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dtcMemory_.Find(code);
}

bool UdsServer::EditDtc(uint32_t code, const std::function<void(Dtc&)>& edit) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto dtc = dtcMemory_.Find(code);
  if (!dtc)
    return false;
  edit(*dtc);
  return dtc->code == code && dtcMemory_.Set(*dtc);
}

std::vector<Dtc> UdsServer::Dtcs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dtcMemory_.All();
}

uint8_t UdsServer::UnlockedLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unlocked_;
}

void UdsServer::SetSecurityDelayMs(unsigned ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  securityDelayMs_ = ms;
}

void UdsServer::SetDownloadNeedsSecurity(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  downloadNeedsSecurity_ = on;
}

// Odd sub-functions ask for a seed, the even one above answers it with the
// key. A level already unlocked gets the seed 00 00 00 00 (nothing to do).
// kSecurityAttempts wrong keys in a row answer 0x36 and lock requestSeed out
// (0x37) for the delay; a key without a seed before it is a sequence error.
std::vector<uint8_t> UdsServer::SecurityAccess(const std::vector<uint8_t>& req) {
  if (req.size() < 2)
    return Negative(req[0], kIncorrectLength);
  const uint8_t sub = req[1] & 0x7F;
  if (sub == 0 || sub > 0x42)
    return Negative(req[0], kSubFunctionNotSupported);
  const bool suppress = (req[1] & kSuppressBit) != 0;
  if (sub % 2 == 1) {
    if (std::chrono::steady_clock::now() < lockedUntil_)
      return Negative(req[0], kRequiredTimeDelayNotExpired);
    Bytes answer{0x67, sub};
    if (unlocked_ == sub) {
      answer.insert(answer.end(), kSeedLength, 0x00);
    } else {
      seed_.clear();
      for (size_t i = 0; i < kSeedLength; ++i) {
        seedState_ = seedState_ * 1664525u + 1013904223u;
        seed_.push_back(static_cast<uint8_t>(seedState_ >> 24 | 1)); // never all zero
      }
      seedLevel_ = sub;
      answer.insert(answer.end(), seed_.begin(), seed_.end());
    }
    return suppress ? Bytes{} : answer;
  }
  const auto level = static_cast<uint8_t>(sub - 1);
  if (seedLevel_ == 0 || seedLevel_ != level)
    return Negative(req[0], kRequestSequenceError);
  if (req.size() != 2 + seed_.size())
    return Negative(req[0], kIncorrectLength);
  seedLevel_ = 0; // a seed is good for one key
  if (Bytes(req.begin() + 2, req.end()) != DemoKey(level, seed_)) {
    if (planted_.Has(PlantedFault::NoAttemptLimit) || ++failedKeys_ < kSecurityAttempts)
      return Negative(req[0], kInvalidKey);
    failedKeys_ = 0;
    lockedUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(securityDelayMs_);
    return Negative(req[0], kExceededNumberOfAttempts);
  }
  failedKeys_ = 0;
  unlocked_ = level;
  return suppress ? Bytes{} : Bytes{0x67, sub};
}

// 28 <controlType 00..03> <communicationType>: the type's low two bits name
// normal and/or network management messages and must not be 0.
std::vector<uint8_t> UdsServer::CommunicationControl(const std::vector<uint8_t>& req) {
  if (req.size() != 3)
    return Negative(req[0], kIncorrectLength);
  const uint8_t type = req[1] & 0x7F;
  if (type > 3)
    return Negative(req[0], kSubFunctionNotSupported);
  if ((req[2] & 0x03) == 0)
    return Negative(req[0], kRequestOutOfRange);
  communicationControl_ = type;
  if (req[1] & kSuppressBit)
    return {};
  return Bytes{0x68, type};
}

// 85 01 (on) / 85 02 (off), optionally followed by a DTC setting record.
std::vector<uint8_t> UdsServer::ControlDtcSetting(const std::vector<uint8_t>& req) {
  if (req.size() < 2)
    return Negative(req[0], kIncorrectLength);
  const uint8_t type = req[1] & 0x7F;
  if (type != 1 && type != 2)
    return Negative(req[0], kSubFunctionNotSupported);
  dtcSettingOn_ = type == 1;
  if (req[1] & kSuppressBit)
    return {};
  return Bytes{0xC5, type};
}

std::vector<uint8_t> UdsServer::TesterPresent(const std::vector<uint8_t>& req) {
  if (req.size() != 2)
    return Negative(req[0], kIncorrectLength);
  if ((req[1] & 0x7F) != 0 ||
      (req[1] == kSuppressBit && planted_.Has(PlantedFault::TpSuppressRefused)))
    return Negative(req[0], kSubFunctionNotSupported);
  if (req[1] & kSuppressBit)
    return {};
  return Bytes{0x7E, 0x00};
}

// 34 <dataFormat> <addressAndLengthFormat> <address> <size>: the low nibble
// of the format byte is the number of address bytes, the high nibble that of
// the size bytes. A new download replaces the previous one; its blocks are
// written to memory from the address on.
std::vector<uint8_t> UdsServer::RequestDownload(const std::vector<uint8_t>& req) {
  uint64_t address = 0, size = 0;
  if (const uint8_t nrc = ParseMemoryRange(req, 2, 0, address, size))
    return Negative(req[0], nrc);
  if (Locked())
    return Negative(req[0], kSecurityAccessDenied);
  // Room for what the download announced (up to a bound: the size is the
  // tester's word), so that storing a block never moves those before it.
  downloaded_.clear();
  downloaded_.reserve(static_cast<size_t>(std::min<uint64_t>(size, kDownloadReserve)));
  downloadActive_ = true;
  downloadLeft_ = size;
  uploadActive_ = false;
  downloadAddress_ = address;
  dataFormat_ = req[1];
  nextBlock_ = 1;
  blocks_ = 0;
  // lengthFormatIdentifier 0x20: two bytes of maxNumberOfBlockLength follow.
  return Bytes{0x74, 0x20, static_cast<uint8_t>(maxBlockLength_ >> 8),
               static_cast<uint8_t>(maxBlockLength_ & 0xFF)};
}

// 35: the same layout as 34; the 36 blocks that follow read the range.
std::vector<uint8_t> UdsServer::RequestUpload(const std::vector<uint8_t>& req) {
  uint64_t address = 0, size = 0;
  if (const uint8_t nrc = ParseMemoryRange(req, 2, 0, address, size))
    return Negative(req[0], nrc);
  if (size == 0)
    return Negative(req[0], kRequestOutOfRange);
  if (Locked())
    return Negative(req[0], kSecurityAccessDenied);
  downloadActive_ = false;
  uploadActive_ = true;
  uploadAddress_ = address;
  uploadLeft_ = size;
  lastUploadBlock_.clear();
  dataFormat_ = req[1];
  nextBlock_ = 1;
  blocks_ = 0;
  return Bytes{0x75, 0x20, static_cast<uint8_t>(maxBlockLength_ >> 8),
               static_cast<uint8_t>(maxBlockLength_ & 0xFF)};
}

// 36 <counter> during an upload: the next maxNumberOfBlockLength - 2 bytes of
// the range; the previous counter again repeats the previous block.
std::vector<uint8_t> UdsServer::UploadBlock(const std::vector<uint8_t>& req) {
  if (req.size() != 2)
    return Negative(req[0], kIncorrectLength);
  const uint8_t counter = req[1];
  if (counter == nextBlock_) {
    if (uploadLeft_ == 0)
      return Negative(req[0], kRequestOutOfRange);
    const size_t perBlock = maxBlockLength_ > 2 ? maxBlockLength_ - 2u : 1u;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(uploadLeft_, perBlock));
    Bytes block{0x76, counter};
    // RequestUpload kept the range inside the address space: all n are read.
    uploadAddress_ += ReadMemoryLocked(uploadAddress_, n, block);
    uploadLeft_ -= n;
    nextBlock_ = static_cast<uint8_t>(nextBlock_ + 1);
    ++blocks_;
    lastUploadBlock_ = block;
    return block;
  }
  if (counter == static_cast<uint8_t>(nextBlock_ - 1) && blocks_ != 0)
    return lastUploadBlock_;
  return Negative(req[0], kWrongBlockSequenceCounter);
}

// The counter starts at 1 and wraps from FF to 00. A block sent again with
// the previous counter (the tester repeating after a lost answer) is
// acknowledged without being stored twice.
std::vector<uint8_t> UdsServer::TransferData(const std::vector<uint8_t>& req) {
  if (req.size() < 2)
    return Negative(req[0], kIncorrectLength);
  if (uploadActive_)
    return UploadBlock(req);
  if (!downloadActive_)
    return Negative(req[0], kRequestSequenceError);
  // Longer than the maxNumberOfBlockLength this ECU announced.
  if (req.size() > maxBlockLength_)
    return Negative(req[0], kIncorrectLength);
  const uint8_t counter = req[1];
  if (counter == nextBlock_) {
    // More data than RequestDownload announced.
    if (req.size() - 2 > downloadLeft_)
      return Negative(req[0], kTransferDataSuspended);
    downloadLeft_ -= req.size() - 2;
    downloaded_.insert(downloaded_.end(), req.begin() + 2, req.end());
    WriteMemoryLocked(downloadAddress_, req.data() + 2, req.size() - 2);
    downloadAddress_ += req.size() - 2;
    nextBlock_ = static_cast<uint8_t>(nextBlock_ + 1);
    ++blocks_;
  } else if (counter != static_cast<uint8_t>(nextBlock_ - 1) || blocks_ == 0) {
    return Negative(req[0], kWrongBlockSequenceCounter);
  }
  return Bytes{0x76, counter};
}

std::vector<uint8_t> UdsServer::TransferExit(const std::vector<uint8_t>& req) {
  (void)req;
  downloadActive_ = uploadActive_ = false;
  return Bytes{0x77};
}

} // namespace simecu
