// SPDX-License-Identifier: MIT
// The replay bus: a recorded session (a candump log, ours or another tool's)
// serves as the ECUs it recorded. The trace is read as `decode` reads it:
// exchanges per ECU pair, a functional request's answers split by the ECU
// that gave them. One simulated ECU's ISO-TP side per recorded pair takes
// the requests and sends the answers, with flow
// control as usual; each ECU answers a request with what it answered to the
// same request bytes in the recording, in the order of the recording, and
// only with that: no ECU listens where none was recorded.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/candump.h"
#include "analysis/links.h"
#include "analysis/tracefile.h"
#include "base/names.h"
#include "base/options.h"
#include "buses/bus.h"
#include "buses/simbus.h"

namespace oxeltool {

namespace {

struct Recorded {
  std::vector<uint8_t> request;
  std::vector<std::vector<uint8_t>> answers; // response-pending answers included
};

// What one ECU pair was asked and answered, in the order of the requests.
struct LinkRecording {
  EcuIds ids{0, 0};
  bool extended = false;
  std::map<uint64_t, Recorded> exchanges; // by the exchange's number: the requests' order
};

// Collects the exchanges of the trace per ECU pair.
class RecordingSink : public TraceSink {
public:
  std::map<std::string, LinkRecording>& Links() { return links_; }
  size_t Requests() const { return requests_; }

  void OnMessage(const TraceMessage& m, const TraceExchange*) override { requests_ += m.tester; }
  // Exchanges end in any order (one waiting for its answer while others
  // come and go): each is filed under its number, the order of the requests.
  void OnExchange(const TraceExchange& e) override {
    // Per ECU: the answers of each pair, in order.
    std::map<std::string, Recorded> byLink;
    for (const TraceMessage& a : e.answers) {
      Recorded& r = byLink[a.link];
      r.request = e.request.bytes;
      r.answers.push_back(a.bytes);
      LinkRecording& l = links_[a.link];
      l.ids = {a.linkRequest, a.linkResponse};
      l.extended = a.extended;
    }
    if (!e.functional && e.answers.empty()) {
      LinkRecording& l = links_[e.link];
      l.ids = {e.request.linkRequest, e.request.linkResponse};
      l.extended = e.request.extended;
      byLink[e.link].request = e.request.bytes;
    }
    for (auto& [link, r] : byLink)
      links_[link].exchanges[e.number] = std::move(r);
  }
  void OnBroken(const TraceBroken&) override {}
  void OnViolation(const TraceViolation&) override {}
  void OnOther(const CanFrame&) override {}
  void OnErrorFrame(const CanFrame&) override {}

private:
  std::map<std::string, LinkRecording> links_;
  size_t requests_ = 0;
};

// One ECU's answers to one request: the k-th time it is asked, the k-th
// recorded answer (after the last one, the first again). Times it was asked
// and gave no answer are left out: a request the tester repeated after a
// timeout is answered at once.
struct RequestAnswers {
  std::vector<const Recorded*> answered;
  size_t next = 0;
  bool silenceSaid = false;
};

class Recording {
public:
  explicit Recording(std::map<std::string, LinkRecording> links) : links_(std::move(links)) {
    for (const auto& [name, link] : links_) {
      auto& byRequest = answers_[{link.ids.request, link.ids.response}];
      for (const auto& [number, r] : link.exchanges) {
        RequestAnswers& a = byRequest[r.request];
        if (!r.answers.empty())
          a.answered.push_back(&r);
      }
    }
  }

  // The answers this ECU recorded for this request, whatever else it was
  // asked meanwhile.
  simecu::Reply Answer(const EcuIds& ecu, const std::vector<uint8_t>& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    simecu::Reply reply;
    const auto link = answers_.find({ecu.request, ecu.response});
    if (link == answers_.end())
      return reply;
    const auto it = link->second.find(request);
    if (it == link->second.end()) {
      std::fprintf(stderr, "oxeltool: replay: %s is not in the recording; no answer\n",
                   Hex(request).c_str());
      return reply;
    }
    RequestAnswers& a = it->second;
    if (a.answered.empty()) {
      // A suppressed request was rightly not answered: no word of it.
      if (!a.silenceSaid && !SuppressBitSet(request))
        std::fprintf(stderr, "oxeltool: replay: %s was recorded without an answer; no answer\n",
                     Hex(request).c_str());
      a.silenceSaid = true;
      return reply;
    }
    reply.messages = a.answered[a.next]->answers;
    a.next = (a.next + 1) % a.answered.size();
    return reply;
  }

private:
  std::mutex mutex_; // guards answers_; links_ is not changed after construction
  const std::map<std::string, LinkRecording> links_;
  std::map<std::pair<uint32_t, uint32_t>, std::map<std::vector<uint8_t>, RequestAnswers>> answers_;
};

bool LoadRecording(const Options& o, std::map<std::string, LinkRecording>& out, std::string& error,
                   int& status) {
  AnalysisSettings settings;
  settings.links = LinkSettingsOf(o);
  settings.links.only.clear(); // every pair recorded answers, whatever --ids says
  RecordingSink sink;
  TraceAnalyser analyser(settings, sink);
  bool timed = true;
  status = ReadTrace(
      BusArgument(o.bus), "replay", analyser, [](unsigned, const std::string&) {}, [] {}, timed,
      error);
  const bool noFrame = status == kExitDataError;
  if (status != 0 && !noFrame)
    return false;
  analyser.Finish();
  if (noFrame || sink.Requests() == 0) {
    error = "replay: '" + BusArgument(o.bus) + "' holds no UDS request in candump log lines";
    status = kExitDataError;
    return false;
  }
  out = std::move(sink.Links());
  return true;
}

// The simulated bus with the recording behind it; the recording is read
// when the bus opens.
class ReplayBus : public Bus {
public:
  explicit ReplayBus(const Options& o) : options_(o) {}

  bool Open(std::string& error) override {
    std::map<std::string, LinkRecording> links;
    if (!LoadRecording(options_, links, error, status_))
      return false;
    // One ECU per recorded pair. Where this side talks to a pair that was
    // never recorded, no ECU listens (a timeout, as on a bus without that
    // ECU); said once, when the bus opens.
    ecuOptions_ = options_;
    ecuOptions_.simEcus.clear();
    for (const auto& [name, link] : links)
      ecuOptions_.simEcus.push_back(link.ids);
    // (A recording of unanswered functional requests only records no pair:
    // the simulated bus's one ECU on --tx-id/--rx-id then answers nothing.)
    SayUnrecorded(ecuOptions_.simEcus);
    auto recording = std::make_shared<Recording>(std::move(links));
    sim_ = MakeSimBus(ecuOptions_, ServiceFor([recording](const EcuIds& ecu) -> simecu::Service {
                        return [recording, ecu](const std::vector<uint8_t>& r) {
                          return recording->Answer(ecu, r);
                        };
                      }),
                      "replay");
    // Frames pass the inner bus's log: the trace and --timing read it.
    return sim_->Open(error);
  }
  void AttachAll(const std::vector<uint32_t>& handles) override { sim_->AttachAll(handles); }
  void Detach() override {
    if (sim_)
      sim_->Detach();
  }
  OXEL_TRANSMIT_HANDLER Handler() const override { return sim_->Handler(); }
  void* Context() override { return sim_->Context(); }
  std::string Name() const override { return "replay"; }
  FrameLog& Log() override { return sim_ ? sim_->Log() : Bus::Log(); }
  int OpenFailureStatus() const override { return status_; }

private:
  void SayUnrecorded(const std::vector<EcuIds>& recorded) const {
    const std::vector<EcuIds> ours = options_.functional
                                         ? FunctionalEcus(options_)
                                         : std::vector<EcuIds>{{options_.txId, options_.rxId}};
    for (const EcuIds& e : ours)
      if (std::find(recorded.begin(), recorded.end(), e) == recorded.end()) {
        const bool extended = e.request > 0x7FF || e.response > 0x7FF;
        const ConnectionAddress a = AddressOf(options_, e);
        const bool addressed = options_.addressing != Addressing::Normal;
        std::fprintf(
            stderr, "oxeltool: replay: nothing was recorded on %s/%s; no answer\n",
            AddressedIdText(e.request, extended, addressed ? a.sent : kNoAddress).c_str(),
            AddressedIdText(e.response, extended, addressed ? a.received : kNoAddress).c_str());
      }
  }

  const Options& options_;
  Options ecuOptions_; // the ECUs of the recording; outlives the simulated bus
  std::unique_ptr<Bus> sim_;
  int status_ = kExitNoInput;
};

} // namespace

std::unique_ptr<Bus> MakeReplayBus(const Options& options) {
  return std::make_unique<ReplayBus>(options);
}

} // namespace oxeltool
