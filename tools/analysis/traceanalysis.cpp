// SPDX-License-Identifier: MIT
#include "analysis/traceanalysis.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <tuple>

#include "analysis/decode.h"
#include "analysis/timing.h"
#include "base/names.h"

namespace oxeltool {

namespace {

// A message is kept up to this size; a first frame announcing more is broken
// (no diagnostic message comes near it, and memory stays bounded).
constexpr size_t kMaxMessageBytes = size_t{16} << 20;
// A sender still waiting for flow control after this long gives up: the
// message is broken (N_Bs itself is checked when the flow control comes).
constexpr int64_t kGiveUpUs = 10 * kNBsUs;
// How often, in trace time, streams are looked at for timeouts.
constexpr int64_t kSweepUs = 100000;
// Other identifiers counted one by one, at most.
constexpr size_t kMaxOtherIds = 4096;

double Ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

std::string Bytes(size_t got, size_t expected) {
  return std::to_string(got) + " of " + std::to_string(expected) + " bytes";
}

// "consecutive frame 4 where 3 was due after ", "consecutive frame 2 repeated after "
std::string SequenceReason(uint8_t got, uint8_t due) {
  char b[64];
  // due + 15 is due - 1 modulo 16: with 3 due a 2 is a repeat, and with 0 due an F is.
  if (got == ((due + 15) & 0x0F))
    std::snprintf(b, sizeof b, "consecutive frame %X repeated after ", got);
  else
    std::snprintf(b, sizeof b, "consecutive frame %X where %X was due after ", got, due);
  return b;
}

// The stream of the frames on a connection's identifier whose address
// byte belongs to none there (extended and mixed addressing).
constexpr int kMisaddressed = -2;

// In normal addressing: whether an identifier's frames would read as ISO-TP
// after an address byte, as those of extended or mixed addressing do. Each
// first byte seen (one per ECU behind a shared tester id; a few at most) is
// a lane whose consecutive frames must follow in sequence.
class AddressGuess {
public:
  void Frame(const std::vector<uint8_t>& d) {
    if (d.size() < 2 || spread_)
      return Misfit();
    Lane* lane = LaneOf(d[0]);
    if (lane == nullptr)
      return Misfit();
    const isotp::Pci pci = isotp::ParsePci(d, 1);
    switch (pci.kind) {
    case isotp::FrameKind::Single:
      lane->due = 0;
      break;
    case isotp::FrameKind::First:
      lane->due = 2; // sequence 1, plus one
      break;
    case isotp::FrameKind::Consecutive:
      if (lane->due != pci.sequence + 1)
        return Misfit();
      lane->due = static_cast<uint8_t>(((pci.sequence + 1) & 0x0F) + 1);
      break;
    case isotp::FrameKind::FlowControl:
      break;
    default:
      return Misfit();
    }
    ++fits_;
  }
  size_t Fits() const { return fits_; }
  size_t Misfits() const { return misfits_; }
  // The first bytes seen, "12, 40"; one: its value in single.
  std::string Bytes(int& single) const {
    std::string text;
    char b[8];
    for (size_t k = 0; k < lanes_; ++k) {
      std::snprintf(b, sizeof b, "%s%02X", k == 0 ? "" : ", ", lane_[k].byte);
      text += b;
    }
    single = lanes_ == 1 ? lane_[0].byte : kNoAddress;
    return text;
  }

private:
  struct Lane {
    uint8_t byte = 0;
    uint8_t due = 0; // the consecutive frame due, plus one; 0: none
  };
  Lane* LaneOf(uint8_t byte) {
    for (size_t k = 0; k < lanes_; ++k)
      if (lane_[k].byte == byte)
        return &lane_[k];
    if (lanes_ == lane_.size()) {
      spread_ = true; // no addressing has that many addresses on one identifier
      return nullptr;
    }
    lane_[lanes_] = {byte, 0};
    return &lane_[lanes_++];
  }
  void Misfit() { ++misfits_; }

  std::array<Lane, 8> lane_{};
  size_t lanes_ = 0;
  bool spread_ = false;
  size_t fits_ = 0, misfits_ = 0;
};

// Where an identifier's frames go: one ISO-TP stream per identifier (and
// address byte, in extended and mixed addressing).
struct Stream {
  Stream(LinkTable::Hit h, uint32_t i, bool e, int a, size_t bytes)
      : hit(h), id(i), extended(e), address(a), reassembler(kMaxMessageBytes, bytes) {}
  LinkTable::Hit hit;
  uint32_t id;
  bool extended;
  int address; // byte 0 of its frames; kNoAddress, or kMisaddressed
  isotp::Reassembler reassembler;
  // kMisaddressed: the address byte of the message in progress.
  int foreignAddress = kNoAddress;
  AddressGuess guess;    // normal addressing: the frames read after an address byte
  TraceMessage partial;  // start of the message in progress
  size_t heldFrames = 0; // frames of the message in progress, our flow control included
  uint8_t nextSequence = 1;
  int64_t lastUs = 0; // last sign of life of the message in progress
  // After a broken message the rest of its consecutive frames may follow:
  // those in sequence belong to it, any other is a fault of its own.
  bool orphanOpen = false;
  uint8_t orphanNext = 0;
  // This stream as sender: waiting for the peer's flow control since.
  bool awaitingFc = false;
  int64_t awaitingSinceUs = 0;
  // The peer's last clear-to-send for this stream's message.
  bool haveFc = false;
  uint8_t fcBs = 0, fcStMin = 0;
  unsigned cfsInBlock = 0;
  bool firstInBlock = true;
  int64_t lastCfUs = 0;

  bool Tester() const { return hit.role != LinkTable::Role::Response; }
  bool Active() const { return reassembler.Active(); }
  // Silent past its timeout at nowUs: the message breaks at the next frame
  // of its connection, or at the end.
  bool Stalled(int64_t nowUs) const {
    return Active() && nowUs - lastUs > (awaitingFc ? kGiveUpUs : kNCrUs);
  }
};

// The answer a link's ECU owes: since when, and whether after a 0x78.
struct AnswerWait {
  // False when no answer is timed: before a request, after one that suppresses its positive
  // answer, or once the final answer has begun.
  bool active = false;
  bool pending = false;
  int64_t sinceUs = 0;
};

// A physical exchange in progress, with the answer its ECU owes.
struct OpenExchange {
  TraceExchange exchange;
  AnswerWait wait;
};

using StreamKey = std::tuple<uint32_t, bool, int>; // identifier, extended, address byte

struct LinkState {
  // The physical exchanges in progress, at most one per service: a
  // keep-alive (3E 80) sent while a request waits for its answer is an
  // exchange of its own beside that request's.
  std::vector<OpenExchange> open;
  std::optional<StreamKey> functional; // open exchange of several ECUs reaching it
  AnswerWait functionalWait;           // this ECU's answer to it
  uint32_t p2Ms = kDefaultP2Ms, p2StarMs = kDefaultP2StarMs;

  OpenExchange* OpenOf(uint8_t service) {
    for (OpenExchange& o : open)
      if (ServiceOf(o.exchange.request.bytes) == service)
        return &o;
    return nullptr;
  }
  // How long an exchange of this link may wait for its answer at most.
  int64_t PatienceUs() const {
    return int64_t{std::max({p2Ms, p2StarMs, kDefaultP2StarMs})} * 2000;
  }
};

// The service of the message a frame begins (a single or first frame), 0
// when it names none.
uint8_t ServiceOfFrame(const CanFrame& f, size_t addressBytes) {
  const isotp::Pci pci = isotp::ParsePci(f.data, addressBytes);
  const size_t n = std::min<size_t>(3, f.data.size() - std::min(f.data.size(), pci.dataOffset));
  const auto begin = f.data.begin() + static_cast<long>(pci.dataOffset);
  return ServiceOf(std::vector<uint8_t>(begin, begin + static_cast<long>(n)));
}

// A request that several ECUs may answer (functional, or on a shared tester
// id) and the links whose ECUs may.
struct GroupState {
  TraceExchange exchange;
  std::vector<size_t> group;
  int64_t lastUs = 0;
};

// Why a frame with a PCI that no receiver takes is no part of a message;
// its PCI follows addressBytes bytes of address.
std::string MalformedReason(const std::vector<uint8_t>& frame, size_t addressBytes) {
  const size_t len = frame.size(), a = addressBytes;
  char b[128];
  if (len == 0)
    return a == 0 ? "an empty frame" : "an empty frame, without an address byte";
  if (len <= a)
    return "a frame of its address byte alone";
  const uint8_t* d = frame.data() + a;
  const unsigned low = d[0] & 0x0F;
  switch (d[0] >> 4) {
  case 0: {
    const bool escape = low == 0;
    const size_t announced = escape ? (len > 1 + a ? d[1] : 0) : low;
    if (announced == 0)
      return "a single frame with SF_DL 0";
    if (announced + (escape ? 2 : 1) + a > len)
      std::snprintf(b, sizeof b, "a single frame announcing %zu bytes in a frame of %zu", announced,
                    len);
    else
      std::snprintf(b, sizeof b, "a single frame with the reserved SF_DL %zu in its first byte",
                    announced);
    return b;
  }
  case 1: {
    if (len < 8) {
      std::snprintf(b, sizeof b, "a short first frame of %zu bytes (8 at least)", len);
      return b;
    }
    uint32_t length = low << 8 | d[1];
    if (length == 0) // the escape form: 32 bits of length after 10 00
      length = uint32_t{d[2]} << 24 | uint32_t{d[3]} << 16 | uint32_t{d[4]} << 8 | d[5];
    std::snprintf(b, sizeof b, "a first frame announcing %u bytes, which a single frame carries",
                  length);
    return b;
  }
  case 3:
    std::snprintf(b, sizeof b, "a flow control frame of %zu byte%s (%zu at least)", len,
                  len == 1 ? "" : "s", 3 + a);
    return b;
  default:
    std::snprintf(b, sizeof b, "a frame with the reserved PCI type %X", d[0] >> 4);
    return b;
  }
}

} // namespace

// False without answers or with pending ones alone; EndExchange then counts the exchange as
// unanswered unless it was suppressed.
bool TraceExchange::Answered() const {
  return std::any_of(answers.begin(), answers.end(),
                     [](const TraceMessage& m) { return !IsPending(m.bytes); });
}

int64_t TimeToAnswerUs(const TraceMessage& request, const TraceMessage& answer) {
  return answer.startUs - request.endUs;
}

struct TraceAnalyser::Impl {
  Impl(const AnalysisSettings& s, TraceSink& k)
      : settings(s), sink(k), links(s.links), addressBytes(links.Addressed() ? 1 : 0) {}

  AnalysisSettings settings;
  TraceSink& sink;
  LinkTable links;
  const size_t addressBytes; // in front of every PCI: 1 in extended and mixed addressing
  std::map<StreamKey, Stream> streams;
  std::vector<LinkState> linkStates;
  std::map<StreamKey, GroupState> groups; // keyed by the request's identifier
  AnalysisCounts counts;
  uint64_t exchangeNumber = 0;
  int64_t lastSweepUs = 0;
  int64_t nowUs = 0;
  unsigned nowLine = 0;

  // ------------------------------------------------------------ routing
  void Feed(const CanFrame& f) {
    ++counts.frames;
    nowUs = f.us;
    nowLine = f.line;
    sink.OnFrame(f);
    if (f.us - lastSweepUs >= kSweepUs) {
      Sweep();
      lastSweepUs = f.us;
    }
    if (f.error) {
      ++counts.errorFrames;
      sink.OnErrorFrame(f);
      return;
    }
    const size_t known = links.Size();
    const int address = addressBytes != 0 && !f.data.empty() ? f.data[0] : kNoAddress;
    const LinkTable::Hit hit = links.Find(f.id, f.extended, address);
    if (hit.role == LinkTable::Role::None || f.remote) {
      Other(f);
      return;
    }
    GrowLinkStates(known);
    const bool misaddressed = hit.role == LinkTable::Role::Misaddressed;
    const int key = misaddressed ? kMisaddressed : address;
    Stream& s =
        streams.try_emplace({f.id, f.extended, key}, hit, f.id, f.extended, key, addressBytes)
            .first->second;
    // A timeout shows at the next frame of the connection: measured by its
    // own frames, whatever else the bus carries meanwhile.
    ForEachOfConnection(s, [this](Stream& c) { SweepStream(c); });
    if (misaddressed)
      return Misaddressed(s, f);
    if (addressBytes == 0)
      s.guess.Frame(f.data);
    Dispatch(s, f);
  }

  LinkState SessionDefaults() const {
    LinkState l;
    l.p2Ms = settings.p2Ms.value_or(kDefaultP2Ms);
    l.p2StarMs = settings.p2StarMs.value_or(kDefaultP2StarMs);
    return l;
  }

  // Links made since `known` (29-bit ones are made as they are met) join
  // the open functional requests that reach them: in a vehicle's log an ECU
  // is often first seen answering the broadcast.
  void GrowLinkStates(size_t known) {
    if (linkStates.size() < links.Size())
      linkStates.resize(links.Size(), SessionDefaults());
    for (size_t k = known; k < links.Size(); ++k)
      for (auto& [key, g] : groups)
        if (!g.exchange.sharedId && links.Reaches(std::get<0>(key), std::get<1>(key), k)) {
          g.group.push_back(k);
          Await(k, key, g);
        }
  }

  void Other(const CanFrame& f) {
    ++counts.otherFrames;
    auto& ids = counts.otherIds;
    // With the table full, known identifiers go on counting, while a new one raises otherFrames
    // alone. The sink gets the frame either way.
    if (const auto it = ids.find({f.id, f.extended}); it != ids.end())
      ++it->second;
    else if (ids.size() < kMaxOtherIds)
      ids[{f.id, f.extended}] = 1;
    sink.OnOther(f);
  }

  // One handler per direction and frame kind.
  isotp::Pci PciOf(const CanFrame& f) const { return isotp::ParsePci(f.data, addressBytes); }

  void Dispatch(Stream& s, const CanFrame& f) {
    const isotp::Pci pci = PciOf(f);
    const bool tester = s.Tester();
    switch (pci.kind) {
    case isotp::FrameKind::Single:
      return tester ? TesterSingle(s, f) : EcuSingle(s, f);
    case isotp::FrameKind::First:
      return tester ? TesterFirst(s, f) : EcuFirst(s, f);
    case isotp::FrameKind::Consecutive:
      return tester ? TesterConsecutive(s, f, pci) : EcuConsecutive(s, f, pci);
    case isotp::FrameKind::FlowControl:
      return tester ? TesterFlowControl(s, f, pci) : EcuFlowControl(s, f, pci);
    default:
      return Malformed(s, f);
    }
  }

  Stream* StreamOf(uint32_t id, bool extended, int address) {
    const auto it = streams.find({id, extended, address});
    return it == streams.end() ? nullptr : &it->second;
  }

  // Calls each(Stream&) for the other side's streams: the tester's of an
  // ECU; the ECU's of a tester (each ECU's, where ECUs share the tester's
  // identifier). Called for every frame: it allocates nothing.
  template <typename F> void ForEachPeer(const Stream& s, F each) {
    if (s.hit.role == LinkTable::Role::Functional || s.hit.role == LinkTable::Role::Misaddressed)
      return;
    const Link& own = links.At(s.hit.link);
    if (s.hit.role == LinkTable::Role::Response || !links.AnyShared()) {
      const bool ecu = s.hit.role == LinkTable::Role::Response;
      if (Stream* p = ecu ? StreamOf(own.request, own.extended, own.requestAddress)
                          : StreamOf(own.response, own.extended, own.responseAddress))
        each(*p);
      return;
    }
    links.ForEachSharing(own.request, own.extended, own.requestAddress, [&](size_t k) {
      if (Stream* p = StreamOf(links.At(k).response, own.extended, links.At(k).responseAddress))
        each(*p);
    });
  }

  // The stream and its peers: the frames of one connection.
  template <typename F> void ForEachOfConnection(Stream& s, F each) {
    each(s);
    ForEachPeer(s, each);
  }

  // The peer whose segmented message a flow control frame of s is for: the
  // one waiting for it, else the one in progress.
  Stream* Controlled(const Stream& s) {
    Stream *waiting = nullptr, *active = nullptr;
    ForEachPeer(s, [&](Stream& p) {
      if (p.Active() && p.awaitingFc && waiting == nullptr)
        waiting = &p;
      if (p.Active() && active == nullptr)
        active = &p;
    });
    return waiting != nullptr ? waiting : active;
  }

  // ------------------------------------------------------------ tester side
  void TesterSingle(Stream& s, const CanFrame& f) {
    if (s.Active())
      Break(s, "a single frame after " + Progress(s));
    Begin(s, f, isotp::FrameKind::Single);
    s.reassembler.Feed(f.data);
    Complete(s, f);
  }

  void TesterFirst(Stream& s, const CanFrame& f) {
    if (!StartSegmented(s, f))
      return;
    // While this is set, SweepStream allows kGiveUpUs (10 s) of silence instead of the 1 s of
    // N_Cr.
    s.awaitingFc = true;
    s.awaitingSinceUs = f.us;
  }

  void TesterConsecutive(Stream& s, const CanFrame& f, const isotp::Pci& pci) {
    if (!Continue(s, f, pci))
      return;
    ++s.cfsInBlock;
    // With a block size of 8 the wait begins at the eighth frame, unless that frame completed the
    // message. A size of 0 asks for no further flow control.
    if (s.Active() && s.fcBs != 0 && s.cfsInBlock >= s.fcBs) {
      s.awaitingFc = true;
      s.awaitingSinceUs = f.us;
    }
  }

  // Our flow control for the ECU's segmented answer.
  void TesterFlowControl(Stream& s, const CanFrame& f, const isotp::Pci& pci) {
    Stream* ecu = Controlled(s);
    if (ecu == nullptr)
      return StrayFlowControl(s, f);
    ++ecu->heldFrames;
    List(*ecu, f, isotp::FrameKind::FlowControl);
    ecu->lastUs = f.us;
    if (pci.flowStatus >= isotp::kOverflow)
      return Break(*ecu, FlowStatusFault("our", pci) + Progress(*ecu));
    if (pci.flowStatus != isotp::kClearToSend)
      return;
    ecu->awaitingFc = false;
    ecu->haveFc = true;
    ecu->fcBs = pci.blockSize;
    ecu->fcStMin = pci.stMin;
    ecu->cfsInBlock = 0;
    ecu->firstInBlock = true;
    ecu->lastCfUs = f.us;
  }

  // ------------------------------------------------------------ ECU side
  void EcuSingle(Stream& s, const CanFrame& f) {
    if (s.Active()) {
      Violate(s, f, "SF in segmented", 0, 0,
              "a single frame inside the segmented message (" + Progress(s) + ")");
      Break(s, "a single frame after " + Progress(s));
    }
    Begin(s, f, isotp::FrameKind::Single);
    s.reassembler.Feed(f.data);
    CheckAnswerTime(s, f);
    Complete(s, f);
  }

  void EcuFirst(Stream& s, const CanFrame& f) {
    if (!StartSegmented(s, f))
      return;
    // A segmented answer is timed at its first frame, so the length of the transfer does not count
    // against P2.
    CheckAnswerTime(s, f);
    s.awaitingFc = true; // ours
    s.awaitingSinceUs = f.us;
  }

  void EcuConsecutive(Stream& s, const CanFrame& f, const isotp::Pci& pci) {
    if (s.Active() && f.data.size() > 1 + addressBytes)
      CheckEcuConsecutive(s, f);
    if (!s.Active() || f.data.size() < 2 + addressBytes)
      return (void)Continue(s, f, pci);
    // The first of a block is due within N_Cr of our flow control, the
    // others no sooner than its STmin after the one before.
    const FrameCheck check =
        s.firstInBlock ? FrameCheck{"N_Cr", Ms(kNCrUs)}
                       : FrameCheck{"STmin", StMinUs(s.fcStMin, settings.strictStMin) / 1000.0};
    s.firstInBlock = false;
    s.awaitingFc = false; // it sends: whatever it waited for, it waits no more
    s.lastCfUs = f.us;
    ++s.cfsInBlock;
    Continue(s, f, pci, check);
  }

  void CheckEcuConsecutive(Stream& s, const CanFrame& f) {
    if (!s.haveFc) {
      Violate(s, f, "FC", 0, 0, "a consecutive frame before our flow control");
      s.haveFc = true; // said once per message
      s.lastCfUs = f.us;
      return;
    }
    const int64_t gap = f.us - s.lastCfUs;
    const auto stMin = static_cast<int64_t>(StMinUs(s.fcStMin, settings.strictStMin));
    // With an STmin of 10 ms and a tolerance of 100 us, a gap of 9900 us passes and one of 9899 us
    // is reported.
    if (!s.firstInBlock && gap + settings.stMinToleranceUs < stMin)
      Violate(s, f, "STmin", Ms(stMin), Ms(gap), "consecutive frame sooner than our STmin");
    if (s.fcBs != 0 && s.cfsInBlock + 1 > s.fcBs) {
      Violate(s, f, "BS", s.fcBs, s.cfsInBlock + 1,
              "consecutive frames in a block past our block size");
      // With a block size of 8 the ninth frame is reported as 9 and then counted as 1 by the
      // caller, so the next report comes at the seventeenth.
      s.cfsInBlock = 0; // one line per block too long
    }
  }

  // The ECU's flow control for our segmented request.
  void EcuFlowControl(Stream& s, const CanFrame& f, const isotp::Pci& pci) {
    Stream* tester = Controlled(s);
    if (tester == nullptr)
      return StrayFlowControl(s, f);
    ++tester->heldFrames;
    List(*tester, f, isotp::FrameKind::FlowControl,
         tester->awaitingFc ? FrameCheck{"N_Bs", Ms(kNBsUs)} : FrameCheck{});
    tester->lastUs = f.us;
    if (tester->awaitingFc && f.us - tester->awaitingSinceUs > kNBsUs)
      Violate(s, f, "N_Bs", Ms(kNBsUs), Ms(f.us - tester->awaitingSinceUs),
              "the ECU's flow control came late", tester);
    if (pci.flowStatus >= isotp::kOverflow)
      return Break(*tester, FlowStatusFault("the ECU's", pci) + Progress(*tester));
    tester->awaitingFc = pci.flowStatus != isotp::kClearToSend;
    tester->awaitingSinceUs = f.us;
    if (pci.flowStatus == isotp::kClearToSend) {
      tester->fcBs = pci.blockSize;
      tester->cfsInBlock = 0;
    }
  }

  // "our flow control said overflow after ", "... the reserved flow status 5 after ".
  static std::string FlowStatusFault(const char* whose, const isotp::Pci& pci) {
    if (pci.flowStatus == isotp::kOverflow)
      return std::string(whose) + " flow control said overflow after ";
    return std::string(whose) + " flow control had the reserved flow status " +
           std::to_string(pci.flowStatus) + " after ";
  }

  // A flow control frame while no message of the other side is in progress;
  // one that follows a broken message is part of it.
  void StrayFlowControl(Stream& s, const CanFrame& f) {
    bool rest = false;
    ForEachPeer(s, [&rest](Stream& p) { rest = rest || p.orphanOpen; });
    if (rest) {
      ++counts.brokenFrames;
      return;
    }
    BrokenFrame(s, f, "a flow control frame without a segmented message to control");
  }

  // A frame no receiver takes (ISO 15765-2 has it ignored): broken on its
  // own, and the message in progress goes on. The consecutive frames of a
  // first frame refused so belong to it.
  void Malformed(Stream& s, const CanFrame& f) {
    BrokenFrame(s, f, MalformedReason(f.data, addressBytes));
    if (f.data.size() > addressBytes && (f.data[addressBytes] >> 4) == 1 && !s.Active())
      OpenOrphans(s, 1);
  }

  // ------------------------------------------------------------ misaddressed
  // A frame on a connection's identifier whose address byte is that of no
  // connection there (another ECU behind the gateway, another address
  // extension, a frame of normal addressing): reported, never taken into a
  // message of a connection. The frames of one segmented message to the
  // same address are one broken message.
  void Misaddressed(Stream& s, const CanFrame& f) {
    const int address = f.data.empty() ? kNoAddress : f.data[0];
    const isotp::Pci pci = PciOf(f);
    if (pci.kind == isotp::FrameKind::Consecutive && s.Active() && address == s.foreignAddress)
      return ForeignConsecutive(s, f, pci);
    if (pci.kind != isotp::FrameKind::First)
      return BrokenFrame(s, f, ForeignFrame(f, pci));
    if (s.Active())
      Break(s, "a new first frame after " + Progress(s));
    Begin(s, f, isotp::FrameKind::First);
    s.foreignAddress = address;
    s.nextSequence = 1;
    if (s.reassembler.Feed(f.data) == isotp::Reassembler::Result::TooLong)
      BreakAt(s, f.line,
              "a first frame announcing more than " + std::to_string(kMaxMessageBytes) + " bytes",
              0, pci.length);
  }

  void ForeignConsecutive(Stream& s, const CanFrame& f, const isotp::Pci& pci) {
    const size_t got = s.reassembler.Message().size(), expected = s.reassembler.Expected();
    const auto r = s.reassembler.Feed(f.data);
    if (r == isotp::Reassembler::Result::Ignored)
      return BrokenFrame(s, f, "a consecutive frame without data");
    ++s.heldFrames;
    s.lastUs = f.us;
    if (r == isotp::Reassembler::Result::SequenceError)
      return BreakAt(s, f.line, SequenceReason(pci.sequence, s.nextSequence) + Bytes(got, expected),
                     got, expected);
    s.nextSequence = static_cast<uint8_t>((s.nextSequence + 1) & 0x0F);
    if (r == isotp::Reassembler::Result::Complete)
      BreakAt(s, f.line, "a message of " + std::to_string(expected) + " bytes", expected, expected);
  }

  std::string ForeignFrame(const CanFrame& f, const isotp::Pci& pci) const {
    switch (pci.kind) {
    case isotp::FrameKind::Single:
      return "a single frame of " + std::to_string(pci.length) + " bytes";
    case isotp::FrameKind::Consecutive:
      return "a consecutive frame without a first frame";
    case isotp::FrameKind::FlowControl:
      return "a flow control frame";
    default:
      return MalformedReason(f.data, addressBytes);
    }
  }

  // " for address 33, where 6F1 carries 12 or 40"
  std::string AddressNote(const Stream& s, int address) const {
    char b[32] = "";
    if (address >= 0)
      std::snprintf(b, sizeof b, " for address %02X", static_cast<unsigned>(address));
    return b + (", where " + IdText(s.id, s.extended) + " carries " +
                links.AddressesOn(s.id, s.extended));
  }

  // ------------------------------------------------------------ messages
  // The frame as one of the message in progress of `to`: a flow control
  // frame is listed with the message it controls.
  void List(Stream& to, const CanFrame& f, isotp::FrameKind kind, FrameCheck check = {}) const {
    std::vector<TraceFrame>& list = to.partial.frameList;
    if (!settings.listFrames || list.size() >= kMaxListedFrames)
      return;
    TraceFrame& r = list.emplace_back();
    r.us = f.us;
    r.line = f.line;
    r.id = f.id;
    r.extended = f.extended;
    r.kind = kind;
    r.len = static_cast<uint8_t>(std::min(f.data.size(), r.data.size()));
    std::copy_n(f.data.begin(), r.len, r.data.begin());
    r.check = check;
  }

  // The check just made on the frame f, the newest of the message in progress.
  static void MarkChecked(Stream& s, const CanFrame& f, FrameCheck check) {
    std::vector<TraceFrame>& list = s.partial.frameList;
    if (!list.empty() && list.back().line == f.line)
      list.back().check = check;
  }

  void Begin(Stream& s, const CanFrame& f, isotp::FrameKind kind) {
    s.partial = TraceMessage{};
    s.partial.startUs = f.us;
    s.partial.startLine = f.line;
    s.partial.id = f.id;
    s.partial.extended = f.extended;
    s.partial.direction = f.direction;
    s.partial.tester = s.Tester();
    s.partial.address = s.address;
    s.partial.link = LinkName(s, f.id, f.extended);
    if (s.hit.role == LinkTable::Role::Request || s.hit.role == LinkTable::Role::Response) {
      const Link& l = links.At(s.hit.link);
      s.partial.linkRequest = l.request;
      s.partial.linkResponse = l.response;
    }
    s.partial.frames = 0;
    s.partial.frameBytes = f.data.size();
    s.partial.fd = f.fd;
    s.heldFrames = 1;
    List(s, f, kind);
    s.lastUs = f.us;
    s.haveFc = false;
    s.awaitingFc = false;
    s.cfsInBlock = 0;
    s.firstInBlock = true;
    // A new message on the connection: what follows is no rest of an old one.
    ForEachOfConnection(s, [](Stream& c) { c.orphanOpen = false; });
  }

  bool StartSegmented(Stream& s, const CanFrame& f) {
    if (s.Active())
      Break(s, "a new first frame after " + Progress(s));
    Begin(s, f, isotp::FrameKind::First);
    const auto r = s.reassembler.Feed(f.data);
    if (r == isotp::Reassembler::Result::TooLong) {
      BreakAt(s, f.line,
              "a first frame announcing more than " + std::to_string(kMaxMessageBytes) + " bytes",
              0, PciOf(f).length);
      OpenOrphans(s, 1);
      return false;
    }
    s.nextSequence = 1;
    s.partial.frames = 1;
    return true;
  }

  bool Continue(Stream& s, const CanFrame& f, const isotp::Pci& pci, FrameCheck check = {}) {
    if (!s.Active()) {
      Orphan(s, f, pci);
      return false;
    }
    if (f.data.size() < 2 + addressBytes) { // no data: the message waits for a real one
      BrokenFrame(s, f, "a consecutive frame without data");
      return false;
    }
    const size_t got = s.reassembler.Message().size(), expected = s.reassembler.Expected();
    const auto r = s.reassembler.Feed(f.data);
    ++s.heldFrames;
    if (r == isotp::Reassembler::Result::SequenceError) {
      BreakAt(s, f.line, SequenceReason(pci.sequence, s.nextSequence) + Bytes(got, expected), got,
              expected);
      OpenOrphans(s, static_cast<uint8_t>(pci.sequence + 1));
      return false;
    }
    s.nextSequence = static_cast<uint8_t>((s.nextSequence + 1) & 0x0F);
    s.lastUs = f.us;
    List(s, f, isotp::FrameKind::Consecutive, check);
    ++s.partial.frames;
    s.partial.frameBytes = std::max(s.partial.frameBytes, f.data.size());
    if (r == isotp::Reassembler::Result::Complete)
      Complete(s, f);
    return true;
  }

  // A consecutive frame with no message in progress: the rest of the last
  // broken one when it follows its sequence, else broken on its own (and the
  // frames in sequence after it with it).
  void Orphan(Stream& s, const CanFrame& f, const isotp::Pci& pci) {
    if (s.orphanOpen && pci.sequence == s.orphanNext) {
      ++counts.brokenFrames;
      s.orphanNext = static_cast<uint8_t>((s.orphanNext + 1) & 0x0F);
      return;
    }
    BrokenFrame(s, f, "a consecutive frame without a first frame");
    OpenOrphans(s, static_cast<uint8_t>(pci.sequence + 1));
  }

  static void OpenOrphans(Stream& s, uint8_t next) {
    s.orphanOpen = true;
    s.orphanNext = static_cast<uint8_t>(next & 0x0F);
  }

  std::string Progress(const Stream& s) const {
    return Bytes(s.reassembler.Message().size(), s.reassembler.Expected());
  }

  // The message in progress cannot be completed: broken with its frames.
  void Break(Stream& s, const std::string& reason) {
    BreakAt(s, nowLine, reason, s.reassembler.Message().size(), s.reassembler.Expected());
  }

  void BreakAt(Stream& s, unsigned line, const std::string& reason, size_t got, size_t expected) {
    Broken(s, line, s.partial.startLine, reason, got, expected);
    counts.brokenFrames += s.heldFrames;
    s.heldFrames = 0;
    s.reassembler.Reset();
    s.awaitingFc = false;
  }

  // One frame that is no part of a message.
  void BrokenFrame(const Stream& s, const CanFrame& f, const std::string& reason) {
    const int address = s.address != kMisaddressed ? s.address
                        : f.data.empty()           ? kNoAddress
                                                   : f.data[0];
    Broken(s, f.line, f.line, reason, 0, 0, address);
    ++counts.brokenFrames;
  }

  // address: byte 0 of the frames, when the stream's own is not it.
  void Broken(const Stream& s, unsigned line, unsigned startLine, const std::string& reason,
              size_t got, size_t expected, std::optional<int> address = std::nullopt) {
    TraceBroken b;
    b.line = line;
    b.us = nowUs;
    b.id = s.id;
    b.extended = s.extended;
    b.address = address.value_or(s.address == kMisaddressed ? s.foreignAddress : s.address);
    b.reason = reason;
    if (s.address == kMisaddressed)
      b.reason += AddressNote(s, b.address);
    b.got = got;
    b.expected = expected;
    b.startLine = startLine;
    b.link = LinkName(s, b.id, b.extended);
    ++counts.broken;
    sink.OnBroken(b);
  }

  void Complete(Stream& s, const CanFrame& f) {
    TraceMessage m = std::move(s.partial);
    s.partial = TraceMessage{};
    m.endUs = f.us;
    m.endLine = f.line;
    m.bytes = s.reassembler.Message();
    m.frames = std::max<size_t>(m.frames, 1);
    m.wireFrames = s.heldFrames;
    ++counts.messages;
    counts.messageFrames += s.heldFrames;
    s.heldFrames = 0;
    if (m.tester)
      OnRequest(s, std::move(m));
    else
      OnAnswer(s, std::move(m));
  }

  // ------------------------------------------------------------ exchanges
  void OnRequest(const Stream& s, TraceMessage m) {
    if (RoleOf(m.bytes) != MessageRole::Request || s.hit.role == LinkTable::Role::Response) {
      sink.OnMessage(m, nullptr);
      return;
    }
    ++counts.requests;
    TraceExchange e;
    e.number = ++exchangeNumber;
    e.suppressed = SuppressBitSet(m.bytes);
    e.request = std::move(m);
    if (s.hit.role == LinkTable::Role::Functional)
      return OpenGroup(std::move(e), links.Group(s.id, s.extended), false);
    // Normal addressing names no ECU in the frame: every ECU behind a
    // shared tester id hears the request.
    const Link& link = links.At(s.hit.link);
    if (links.AnyShared())
      if (std::vector<size_t> hearing =
              links.SharingRequest(link.request, link.extended, link.requestAddress);
          hearing.size() > 1)
        return OpenGroup(std::move(e), std::move(hearing), true);
    LinkState& l = linkStates[s.hit.link];
    const uint8_t service = e.request.bytes[0];
    CloseOpen(l, service); // the same request again: the earlier one got no answer
    e.link = link.Name();
    const AnswerWait wait{!e.suppressed, false, e.request.endUs};
    l.open.push_back({std::move(e), wait});
    sink.OnMessage(l.open.back().exchange.request, &l.open.back().exchange);
  }

  // Link k owes an answer to the open exchange of several ECUs at key.
  void Await(size_t k, const StreamKey& key, const GroupState& g) {
    linkStates[k].functional = key;
    linkStates[k].functionalWait = {!g.exchange.suppressed, false, g.exchange.request.endUs};
  }

  void OpenGroup(TraceExchange e, std::vector<size_t> group, bool sharedId) {
    const StreamKey key{e.request.id, e.request.extended, e.request.address};
    CloseGroup(key);
    e.functional = true;
    e.sharedId = sharedId;
    e.link = AddressedIdText(e.request.id, e.request.extended, e.request.address);
    GroupState& g = groups[key];
    g.exchange = std::move(e);
    g.group = std::move(group);
    g.lastUs = g.exchange.request.endUs;
    for (size_t k : g.group)
      Await(k, key, g);
    sink.OnMessage(g.exchange.request, &g.exchange);
  }

  TraceExchange* ExchangeFor(LinkState& l, uint8_t service) {
    if (OpenExchange* o = l.OpenOf(service))
      return &o->exchange;
    if (l.functional)
      if (auto it = groups.find(*l.functional);
          it != groups.end() && ServiceOf(it->second.exchange.request.bytes) == service) {
        it->second.lastUs = nowUs;
        return &it->second.exchange;
      }
    return nullptr;
  }

  void OnAnswer(const Stream& s, TraceMessage m) {
    const MessageRole role = RoleOf(m.bytes);
    LinkState& l = linkStates[s.hit.link];
    TraceExchange* e = nullptr;
    if (role == MessageRole::Positive || role == MessageRole::Negative) {
      e = ExchangeFor(l, ServiceOf(m.bytes));
      ++counts.answers;
    }
    NoteSessionTiming(s, l, m, e);
    if (e == nullptr) {
      sink.OnMessage(m, nullptr);
      return;
    }
    e->answers.push_back(std::move(m));
    sink.OnMessage(e->answers.back(), e);
    if (!e->functional && !IsPending(e->answers.back().bytes))
      CloseOpen(l, e->request.bytes[0]);
  }

  // The answer the ECU owes for a service: of the physical exchange, else
  // of the one of several ECUs.
  AnswerWait* WaitFor(LinkState& l, uint8_t service) {
    if (OpenExchange* o = l.OpenOf(service))
      return &o->wait;
    if (!l.functional)
      return nullptr;
    const auto it = groups.find(*l.functional);
    const bool same = it != groups.end() && ServiceOf(it->second.exchange.request.bytes) == service;
    return same ? &l.functionalWait : nullptr;
  }

  // A positive answer to session control: 50 <session> <P2 ms> <P2* in 10 ms>.
  void NoteSessionTiming(const Stream& s, LinkState& l, const TraceMessage& answer,
                         const TraceExchange* e) {
    const std::vector<uint8_t>& m = answer.bytes;
    if (m.size() < 6 || m[0] != 0x50)
      return;
    if (!settings.p2Ms)
      l.p2Ms = uint32_t{m[2]} << 8 | m[3];
    if (!settings.p2StarMs)
      l.p2StarMs = (uint32_t{m[4]} << 8 | m[5]) * 10;
    TraceSessionTiming t;
    t.link = links.At(s.hit.link).Name();
    t.us = answer.startUs;
    t.line = answer.startLine;
    t.exchange = e != nullptr ? e->number : 0;
    t.p2Ms = l.p2Ms;
    t.p2StarMs = l.p2StarMs;
    sink.OnSessionTiming(t);
  }

  void CheckAnswerTime(Stream& s, const CanFrame& f) {
    LinkState& l = linkStates[s.hit.link];
    AnswerWait* wait = WaitFor(l, ServiceOfFrame(f, addressBytes));
    if (wait == nullptr || !wait->active)
      return;
    const int64_t gap = f.us - wait->sinceUs;
    const uint32_t limitMs = wait->pending ? l.p2StarMs : l.p2Ms;
    MarkChecked(s, f, {wait->pending ? "P2*" : "P2", static_cast<double>(limitMs)});
    if (gap > int64_t{limitMs} * 1000)
      Violate(s, f, wait->pending ? "P2*" : "P2", limitMs, Ms(gap),
              wait->pending ? "the answer after response pending came late"
                            : "the answer came late");
    const isotp::Pci pci = PciOf(f);
    const uint8_t* d = f.data.data() + pci.dataOffset;
    const bool pending =
        pci.kind == isotp::FrameKind::Single && pci.length == 3 && d[0] == 0x7F && d[2] == 0x78;
    *wait = {pending, pending, f.us};
  }

  void CloseOpen(LinkState& l, uint8_t service) {
    // The first match is enough, as open holds at most one exchange per service. The return is
    // needed because erase invalidates the iterator.
    for (auto it = l.open.begin(); it != l.open.end(); ++it)
      if (ServiceOf(it->exchange.request.bytes) == service) {
        EndExchange(it->exchange);
        l.open.erase(it);
        return;
      }
  }

  void CloseGroup(const StreamKey& key) {
    const auto it = groups.find(key);
    if (it == groups.end())
      return;
    for (size_t k : it->second.group)
      if (linkStates[k].functional == key) {
        linkStates[k].functional.reset();
        linkStates[k].functionalWait.active = false;
      }
    EndExchange(it->second.exchange);
    groups.erase(it);
  }

  void EndExchange(const TraceExchange& e) {
    ++counts.exchanges;
    // An exchange with pending answers alone counts as unanswered; a suppressed one does not,
    // since silence is what it asked for.
    if (!e.suppressed && !e.Answered())
      ++counts.unanswered;
    sink.OnExchange(e);
  }

  // ------------------------------------------------------------ checks
  // The exchange the ECU's message in progress answers, else the latest.
  const TraceExchange* CurrentExchange(const Stream& s) {
    if (s.hit.role == LinkTable::Role::Functional || s.hit.role == LinkTable::Role::Misaddressed)
      return nullptr;
    LinkState& l = linkStates[s.hit.link];
    if (!s.Tester() && s.Active())
      if (const TraceExchange* e = ExchangeFor(l, ServiceOf(s.reassembler.Message())))
        return e;
    if (!l.open.empty())
      return &l.open.back().exchange;
    if (l.functional)
      if (const auto it = groups.find(*l.functional); it != groups.end())
        return &it->second.exchange;
    return nullptr;
  }

  // The exchange a violation belongs to: the request still being sent
  // (message), which becomes the next exchange, else the open one.
  void NameExchange(TraceViolation& v, const Stream& s, const Stream* message) {
    if (message != nullptr && message->Active()) {
      const auto& bytes = message->reassembler.Message();
      // Numbers are given out when a request is complete, so after exchange 4 a request still
      // being sent is named 5. Its text holds the bytes that have come so far, at most 8.
      v.exchange = exchangeNumber + 1;
      v.request = Hex(bytes.data(), std::min<size_t>(bytes.size(), 8));
    } else if (const TraceExchange* e = CurrentExchange(s)) {
      v.exchange = e->number;
      v.request = Hex(e->request.bytes.data(), std::min<size_t>(e->request.bytes.size(), 8));
    }
  }

  // The link of a connection's frames; a functional request's identifier
  // (with its address byte), or the identifier of frames of no
  // connection's address.
  std::string LinkName(const Stream& s, uint32_t id, bool extended) const {
    if (s.hit.role == LinkTable::Role::Request || s.hit.role == LinkTable::Role::Response)
      return links.At(s.hit.link).Name();
    return AddressedIdText(id, extended, s.address);
  }

  void Violate(const Stream& s, const CanFrame& f, const std::string& rule, double limit,
               double measured, const std::string& what, const Stream* message = nullptr) {
    TraceViolation v;
    v.line = f.line;
    v.us = f.us;
    v.rule = rule;
    v.limit = limit;
    v.measured = measured;
    v.unit = rule == "BS" ? "frames" : (rule == "FC" || rule == "SF in segmented") ? "" : "ms";
    v.what = what;
    v.link = LinkName(s, f.id, f.extended);
    NameExchange(v, s, message);
    ++counts.violations;
    sink.OnViolation(v);
  }

  // Exchanges end once no ECU can still answer them. (The messages of a
  // connection time out at its own frames: SweepStream.)
  void Sweep() {
    std::vector<StreamKey> ended;
    for (const auto& [key, g] : groups)
      if (nowUs - g.lastUs > int64_t{kDefaultP2StarMs} * 2000)
        ended.push_back(key);
    for (const auto& key : ended)
      CloseGroup(key);
    for (size_t k = 0; k < linkStates.size(); ++k)
      EndForgotten(k);
  }

  // The physical exchanges of link k that have waited for their answer
  // longer than any ECU may take, and receive none now, end unanswered.
  void EndForgotten(size_t k) {
    LinkState& l = linkStates[k];
    const Link& link = links.At(k);
    const Stream* ecu = StreamOf(link.response, link.extended, link.responseAddress);
    if (l.open.empty() || (ecu != nullptr && ecu->Active()))
      return;
    for (size_t i = 0; i < l.open.size();)
      if (nowUs - l.open[i].wait.sinceUs > l.PatienceUs()) {
        EndExchange(l.open[i].exchange);
        l.open.erase(l.open.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
  }

  // A message silent past its timeout breaks, measured up to now: the next
  // frame of its connection.
  void SweepStream(Stream& s) {
    if (!s.Stalled(nowUs))
      return;
    const int64_t idle = nowUs - s.lastUs;
    const uint8_t due = s.nextSequence;
    if (s.awaitingFc) {
      Break(s, "no flow control for " + std::to_string(idle / 1000) + " ms after " + Progress(s));
      OpenOrphans(s, due);
      return;
    }
    if (!s.Tester()) {
      CanFrame f;
      f.us = nowUs;
      f.line = nowLine;
      f.id = s.id;
      f.extended = s.extended;
      Violate(s, f, "N_Cr", Ms(kNCrUs), Ms(idle), "no consecutive frame of the ECU in time");
    }
    Break(s, "timeout of N_Cr: no consecutive frame for " + std::to_string(idle / 1000) +
                 " ms after " + Progress(s));
    OpenOrphans(s, due);
  }

  // A message silent past its timeout at the end is measured up to the
  // trace's last frame.
  void Finish() {
    for (auto& [key, s] : streams)
      if (s.Stalled(nowUs))
        SweepStream(s);
      else if (s.Active())
        Break(s, "the trace ends after " + Progress(s));
    for (auto& l : linkStates)
      while (!l.open.empty())
        CloseOpen(l, l.open.front().exchange.request.bytes[0]);
    while (!groups.empty())
      CloseGroup(groups.begin()->first);
  }

  // Normal addressing only: frames that broke here but read well after an
  // address byte, nearly all of them.
  std::string AddressingHint() const {
    if (addressBytes != 0 || counts.broken == 0)
      return "";
    size_t fits = 0, misfits = 0;
    for (const auto& [key, s] : streams) {
      fits += s.guess.Fits();
      misfits += s.guess.Misfits();
    }
    if (fits < 2 || misfits * 20 > fits || misfits >= counts.brokenFrames)
      return "";
    // Mixed addressing carries one byte, the same both ways; extended the
    // ECU's address one way and the tester's the other.
    std::string seen;
    bool same = true;
    int common = kNoAddress;
    for (const auto& [key, s] : streams) {
      if (s.guess.Fits() == 0)
        continue;
      int single = kNoAddress;
      const std::string bytes = s.guess.Bytes(single);
      seen += (seen.empty() ? "" : "; ") + IdText(s.id, s.extended) + ": " + bytes;
      same = same && single >= 0 && (common == kNoAddress || common == single);
      common = single;
    }
    char ae[8];
    std::snprintf(ae, sizeof ae, "%02X", static_cast<unsigned>(common & 0xFF));
    if (same)
      return "the frames look mixed-addressed, each beginning with the address extension " +
             std::string(ae) + " (" + seen + "); read the trace with --addressing mixed --ae " + ae;
    return "the frames look extended-addressed, each beginning with an address byte (" + seen +
           "); read the trace with --addressing extended (each ECU's address the low byte of its "
           "answer identifier, or --ta/--sa)";
  }

  unsigned OldestOpenLine() const {
    unsigned oldest = 0;
    for (const auto& [key, s] : streams)
      if (s.Active() && !s.Stalled(nowUs) && (oldest == 0 || s.partial.startLine < oldest))
        oldest = s.partial.startLine;
    return oldest;
  }

  unsigned OldestOpenExchangeLine() const {
    unsigned oldest = OldestOpenLine(); // a stalled message breaks: no exchange
    auto note = [&oldest](unsigned line) {
      if (oldest == 0 || line < oldest)
        oldest = line;
    };
    for (const LinkState& l : linkStates)
      for (const OpenExchange& o : l.open)
        note(o.exchange.request.startLine);
    for (const auto& [key, g] : groups)
      note(g.exchange.request.startLine);
    return oldest;
  }
};

// counts_ refers into *impl_, so impl_ has to stay declared before it: members are initialised in
// the order of their declaration.
TraceAnalyser::TraceAnalyser(const AnalysisSettings& settings, TraceSink& sink)
    : impl_(std::make_unique<Impl>(settings, sink)), counts_(impl_->counts) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
TraceAnalyser::~TraceAnalyser() = default;

void TraceAnalyser::Feed(const CanFrame& frame) {
  impl_->Feed(frame);
}
void TraceAnalyser::Finish() {
  impl_->Finish();
}
std::string TraceAnalyser::AddressingHint() const {
  return impl_->AddressingHint();
}
unsigned TraceAnalyser::OldestOpenLine() const {
  return impl_->OldestOpenLine();
}
unsigned TraceAnalyser::OldestOpenExchangeLine() const {
  return impl_->OldestOpenExchangeLine();
}

} // namespace oxeltool
