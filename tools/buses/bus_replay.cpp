// The replay bus: a recorded session (a candump log, ours or another tool's)
// serves as the ECU. The simulated ECU's ISO-TP side takes the requests and
// sends the answers, with flow control as usual; each request is answered
// with what was recorded for the same request bytes, in the order of the
// recording.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/decode.h"
#include "base/input.h"
#include "base/names.h"
#include "base/options.h"
#include "buses/bus.h"

namespace oxeltool {

namespace {

class Recording {
public:
  explicit Recording(std::vector<RecordedExchange> exchanges) : exchanges_(std::move(exchanges)) {}

  // The answers recorded for this request: the next exchange with the same
  // request bytes from where the last match was, else the first one
  // anywhere (a request asked more often than recorded).
  simecu::Reply Answer(const std::vector<uint8_t>& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const RecordedExchange* found = nullptr;
    for (size_t i = next_; i < exchanges_.size() && found == nullptr; ++i)
      if (exchanges_[i].request.bytes == request) {
        found = &exchanges_[i];
        next_ = i + 1;
      }
    for (size_t i = 0; i < exchanges_.size() && found == nullptr; ++i)
      if (exchanges_[i].request.bytes == request)
        found = &exchanges_[i];
    simecu::Reply reply;
    if (found == nullptr) {
      std::fprintf(stderr, "oxeltool: replay: %s is not in the recording; no answer\n",
                   Hex(request).c_str());
      return reply;
    }
    for (const auto& a : found->answers)
      reply.messages.push_back(a.bytes);
    return reply;
  }

private:
  std::mutex mutex_; // guards next_
  const std::vector<RecordedExchange> exchanges_;
  size_t next_ = 0;
};

bool LoadRecording(const std::string& path, std::vector<RecordedExchange>& out,
                   std::string& error) {
  InputFile in;
  if (!in.Open(path, error, "recording"))
    return false;
  LineReader lines(in, kMaxTraceLine);
  MessageDecoder decoder;
  ExchangeBuilder builder;
  std::string line;
  while (lines.Next(line, error))
    if (const auto frame = ParseTraceLine(line))
      if (const auto message = decoder.Feed(*frame))
        builder.Add(*message);
  if (!error.empty()) {
    // A line too long is no candump log (65), unlike a read error (66).
    if (lines.LineTooLong())
      error = "replay: " + error;
    return false;
  }
  out = builder.Exchanges();
  if (out.empty()) {
    error = "replay: '" + in.Label() + "' holds no UDS request in candump log lines";
    return false;
  }
  return true;
}

// The simulated bus with the recording behind it; the recording is read
// when the bus opens.
class ReplayBus : public Bus {
public:
  explicit ReplayBus(const Options& o) : options_(o) {}

  bool Open(std::string& error) override {
    std::vector<RecordedExchange> exchanges;
    if (!LoadRecording(options_.ReplayFile(), exchanges, error)) {
      status_ = error.rfind("replay:", 0) == 0 ? kExitDataError : kExitNoInput;
      return false;
    }
    auto recording = std::make_shared<Recording>(std::move(exchanges));
    sim_ = MakeSimBus(
        options_, [recording](const std::vector<uint8_t>& r) { return recording->Answer(r); },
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
  const Options& options_;
  std::unique_ptr<Bus> sim_;
  int status_ = kExitNoInput;
};

} // namespace

std::unique_ptr<Bus> MakeReplayBus(const Options& options) {
  return std::make_unique<ReplayBus>(options);
}

} // namespace oxeltool
