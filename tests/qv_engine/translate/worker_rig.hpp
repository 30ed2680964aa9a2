#pragma once
// A translator's worker driven directly: a scripted compute backend, a recording outlet,
// a fake synthesiser and dubbing bus, a fake clock, and detached threads kept to be run
// in place.

#include "qv_engine/translate/pipeline.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace qv_engine::translate::pipeline::worker_rig {

// Records every request; answers prefer_stream from `stream_ok` and every send with `ok`.
struct Script {
  std::vector<std::string> calls;
  size_t audio_samples = 0;
  bool stream_ok = true;
  bool ok = true;
};

class ScriptedCompute final : public Compute {
 public:
  explicit ScriptedCompute(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  void ensure(bool asr, const std::optional<std::string>& pair) override {
    s_->calls.push_back("ensure " + std::to_string(asr) + " " + pair.value_or("-"));
  }
  bool prefer_stream(bool want) override {
    s_->calls.push_back("prefer_stream " + std::to_string(want));
    return want && s_->stream_ok;
  }
  bool stream_begin(uint64_t from, uint32_t chunk_ms, const std::string& lang) override {
    s_->calls.push_back("stream_begin " + std::to_string(from) + " " + std::to_string(chunk_ms) + " " + lang);
    return s_->ok;
  }
  bool stream_cut(uint64_t id, uint32_t seq) override {
    s_->calls.push_back("stream_cut " + std::to_string(id) + " " + std::to_string(seq));
    return s_->ok;
  }
  bool stream_end() override {
    s_->calls.push_back("stream_end");
    return s_->ok;
  }
  bool audio(std::span<const int16_t> pcm) override {
    s_->calls.push_back("audio " + std::to_string(pcm.size()));
    s_->audio_samples += pcm.size();
    return s_->ok;
  }
  bool asr(uint64_t id, uint64_t from, uint64_t to) override {
    s_->calls.push_back("asr " + std::to_string(id) + " " + std::to_string(from) + " " + std::to_string(to));
    return s_->ok;
  }
  bool mt(uint64_t id, const std::string& pair, const std::string& text, uint32_t n) override {
    s_->calls.push_back("mt " + std::to_string(id) + " " + pair + " " + text + " " + std::to_string(n));
    return s_->ok;
  }

 private:
  std::shared_ptr<Script> s_;
};

struct Out {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TrLine> lines;
  std::vector<TrStatus> statuses;
  std::vector<std::vector<uint8_t>> sent;
  int throw_on_status = -1;    // the status call that throws, to end the thread by a fault
  bool throw_foreign = false;  // that call throws something that is not a std::exception
};

class RecordingOutlet final : public Outlet {
 public:
  explicit RecordingOutlet(std::shared_ptr<Out> o) : o_(std::move(o)) {}
  void line(const TrLine& l) override {
    std::lock_guard lock(o_->mu);
    o_->lines.push_back(l);
  }
  void status(const TrStatus& s) override {
    {
      std::lock_guard lock(o_->mu);
      if (int(o_->statuses.size()) == o_->throw_on_status) {
        if (o_->throw_foreign) throw 42;
        throw std::runtime_error("outlet fault");
      }
      o_->statuses.push_back(s);
    }
    o_->cv.notify_all();
  }
  void send(std::vector<uint8_t> bytes) override {
    std::lock_guard lock(o_->mu);
    o_->sent.push_back(std::move(bytes));
  }

 private:
  std::shared_ptr<Out> o_;
};

// Has an "en" voice, and a "ru" one when `ru` is set; renders 480 samples per clause and
// fails for a clause that starts with "fail".
struct FakeVoices final : Voices {
  bool ru = false;
  std::vector<std::pair<std::string, float>> spoken;  // (clause, rate)
  bool has_voice(const std::string& lang) override { return lang == "en" || (ru && lang == "ru"); }
  std::optional<std::vector<float>> synth(const std::string& text, const std::string&, float rate) override {
    spoken.emplace_back(text, rate);
    if (text.starts_with("fail")) return std::nullopt;
    return std::vector<float>(480, 0.1f);
  }
};

struct FakeDub final : DubSink {
  int clears = 0;
  std::vector<std::pair<uint32_t, bool>> mutes;
  std::vector<uint32_t> pushed;
  void clear() override { ++clears; }
  void set_muted(uint32_t peer, bool m) override { mutes.emplace_back(peer, m); }
  bool playing() const override { return is_playing; }
  void push(uint32_t peer, std::vector<float>, float) override { pushed.push_back(peer); }
  int64_t queued_us() const override { return queued; }
  bool is_playing = false;
  int64_t queued = 0;
};

struct Rig {
  explicit Rig(bool with_compute = true, Options o = {}) {
    auto [t, r] = channel::make_channel<Input>();
    rx = std::move(r);
    worker = std::make_unique<Worker>(std::move(o), std::make_unique<RecordingOutlet>(out),
                                      with_compute ? std::make_unique<ScriptedCompute>(script) : nullptr, voices,
                                      dub, "0.4.12", clock, t);
    // Detached threads are kept here and run when the test says so.
    worker->start_thread = [this](const char* name, std::function<void()> body) {
      threads.emplace_back(name, std::move(body));
      return true;
    };
  }
  // Runs the kept threads, then hands the worker what they posted.
  void run_threads() {
    while (!threads.empty()) {
      auto body = std::move(threads.front().second);
      threads.erase(threads.begin());
      body();
      while (auto in = rx.try_recv()) worker->handle(std::move(*in));
    }
  }
  void frames(int n, bool live = true) {
    for (int i = 0; i < n; ++i) worker->handle(Audio{std::vector<float>(960, 0.1f), live});
  }
  void event(engine::Event e) { worker->handle(EngineEvent{std::move(e)}); }
  void want_captions(uint32_t peer) { worker->peers[peer].wants = {"ru"}; }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& c : script->calls) n += c.starts_with(prefix);
    return n;
  }
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<Out> out = std::make_shared<Out>();
  std::shared_ptr<FakeDub> dub = std::make_shared<FakeDub>();
  std::shared_ptr<FakeVoices> voices = std::make_shared<FakeVoices>();
  std::vector<std::pair<std::string, std::function<void()>>> threads;
  qv_base::FakeClock clock;
  InputReceiver rx;
  std::unique_ptr<Worker> worker;
};

}  // namespace qv_engine::translate::pipeline::worker_rig
