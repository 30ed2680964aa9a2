// Voice mouth-to-ear, measured live: two members of one session, each the real program in
// its windows on the local stand-ins and a private sound server, Ada unmuted. Tone bursts
// are played into the null sink whose monitor is Ada's microphone; each burst's onset is
// timed where the microphone hears it (that monitor) and where Bea's speakers play it (the
// monitor of Bea's output sink), on the sound server's clock. Beside it, in the same run,
// the same bursts through the peer a musician would pick instead: a Jamulus client pair on
// a JACK dummy server (where the packages are), timed at JACK's ports on JACK's own frame
// clock. Printed: p50 and p95 of the delay, ours and the peer's, with the load.
#include <benchmark/benchmark.h>
#include <pulse/simple.h>

#ifdef QV_BENCH_JACK
#include <jack/jack.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "bench/jamulus_pair.hpp"
#include "bench/side_rows.hpp"
#include "newcomer/two_windows.hpp"
#include "qv_platform/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv_test::Member;
using qv_test::TwoWindows;

constexpr uint32_t kRate = 48'000;
// A burst each 507 ms: no whole number of 20 ms blocks (or of JACK's periods), so the
// bursts fall at every place within a block and the spread shows in the percentiles.
constexpr size_t kBurstEvery = kRate * 507 / 1000;
constexpr size_t kBurstLen = kRate * 40 / 1000;  // of 40 ms
constexpr float kBurstLevel = 0.5f;
constexpr float kOnset = 0.1f;               // the level that marks a burst's start
constexpr size_t kQuietBefore = kRate / 10;  // an onset follows 100 ms below it
constexpr auto kMeasure = 20s;
constexpr double kSettleS = 3;  // the first bursts find the jitter buffers still settling

// The burst signal at frame `n` of a stream that starts with silence.
float burst(uint64_t n) {
  const uint64_t at = n % kBurstEvery;
  if (n < kBurstEvery || at >= kBurstLen) return 0.0f;
  return kBurstLevel * float(std::sin(2 * std::numbers::pi * 1000.0 * double(at) / kRate));
}

// Finds onsets in a stream of mono samples: the first sample above kOnset after at least
// kQuietBefore below it. Keeps its state across buffers; positions are in frames.
class Onsets {
 public:
  void feed(const float* s, size_t n) {
    for (size_t i = 0; i < n; ++i, ++pos_) {
      if (std::fabs(s[i]) > kOnset) {
        if (quiet_ >= kQuietBefore) found.push_back(pos_);
        quiet_ = 0;
      } else {
        ++quiet_;
      }
    }
  }
  std::vector<uint64_t> found;

 private:
  uint64_t pos_ = 0;
  size_t quiet_ = 0;
};

// Delays (ms) from each onset in `from` to the first onset in `to` within 400 ms, given
// each stream's first frame in ms on one clock.
std::vector<double> pair_up(const std::vector<double>& from_ms, const std::vector<double>& to_ms) {
  std::vector<double> out;
  for (double a : from_ms) {
    const auto it = std::lower_bound(to_ms.begin(), to_ms.end(), a);
    if (it != to_ms.end() && *it - a < 400) out.push_back(*it - a);
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p / 100 * double(v.size())))];
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// ---- Ours: the sound server's streams ----

// A recording of one source, with each buffer's capture time: the time the last frame of
// a read was captured is the read's time less the stream's latency then; the stream's
// start on the monotonic clock is the median over all reads.
struct Recorder {
  Recorder(const std::string& server, const std::string& source) {
    pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32NE, .rate = kRate, .channels = 1};
    pa_buffer_attr attr{.maxlength = uint32_t(-1),
                        .tlength = uint32_t(-1),
                        .prebuf = uint32_t(-1),
                        .minreq = uint32_t(-1),
                        .fragsize = uint32_t(pa_usec_to_bytes(5'000, &spec))};
    int err = 0;
    s = pa_simple_new(server.c_str(), "qv-bench", PA_STREAM_RECORD, source.c_str(), "timing", &spec, nullptr,
                      &attr, &err);
  }
  ~Recorder() {
    if (s) pa_simple_free(s);
  }
  // Records until `until`; the onsets and the stream's first frame on the steady clock (ms).
  void run(std::chrono::steady_clock::time_point until) {
    if (!s) return;
    std::vector<float> buf(kRate / 200);  // 5 ms
    std::vector<double> starts;
    uint64_t frames = 0;
    while (std::chrono::steady_clock::now() < until) {
      int err = 0;
      if (pa_simple_read(s, buf.data(), buf.size() * sizeof(float), &err) < 0) return;
      const double now_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
      const double latency_ms = double(pa_simple_get_latency(s, &err)) / 1000.0;
      onsets.feed(buf.data(), buf.size());
      frames += buf.size();
      starts.push_back(now_ms - latency_ms - double(frames) * 1000.0 / kRate);
    }
    start_ms = bench::SideRows::median(starts);
  }
  std::vector<double> onset_ms() const {
    std::vector<double> out;
    for (uint64_t f : onsets.found) out.push_back(start_ms + double(f) * 1000.0 / kRate);
    return out;
  }
  pa_simple* s = nullptr;
  Onsets onsets;
  double start_ms = 0;
};

// Plays the bursts into a sink until `until`.
void play_bursts(const std::string& server, const std::string& sink, std::chrono::steady_clock::time_point until) {
  pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32NE, .rate = kRate, .channels = 1};
  int err = 0;
  pa_simple* s = pa_simple_new(server.c_str(), "qv-bench", PA_STREAM_PLAYBACK, sink.c_str(), "bursts", &spec,
                               nullptr, nullptr, &err);
  if (!s) return;
  std::vector<float> buf(kRate / 100);
  for (uint64_t n = 0; std::chrono::steady_clock::now() < until;) {
    for (float& x : buf) x = burst(n++);
    if (pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &err) < 0) break;
  }
  pa_simple_free(s);
}

// ---- The peer's: one JACK client that plays into client A and listens to client B ----

#ifdef QV_BENCH_JACK
class JackTimer {
 public:
  explicit JackTimer(const std::string& server) {
    jack_status_t st;
    client_ = jack_client_open("qvtimer", jack_options_t(JackNoStartServer | JackServerName), &st, server.c_str());
    if (!client_) return;
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &JackTimer::process, this);
    if (jack_activate(client_) != 0) return;
    ok_ = jack_connect(client_, jack_port_name(out_), "Jamulus qvpeera:input left") == 0 &&
          jack_connect(client_, jack_port_name(out_), "Jamulus qvpeera:input right") == 0 &&
          jack_connect(client_, "Jamulus qvpeerb:output left", jack_port_name(in_)) == 0;
  }
  ~JackTimer() {
    if (client_) jack_client_close(client_);
  }
  bool ok() const { return ok_; }
  // The delays of the bursts heard so far, ms.
  std::vector<double> delays_ms() const {
    std::vector<double> out;
    const size_t n = std::min(count_.load(std::memory_order_acquire), kMax);
    for (size_t i = 0; i < n; ++i) out.push_back(double(delay_frames_[i]) * 1000.0 / kRate);
    return out;
  }
  jack_nframes_t period() const { return client_ ? jack_get_buffer_size(client_) : 0; }

 private:
  static constexpr size_t kMax = 4096;
  static int process(jack_nframes_t n, void* u) {
    auto* self = static_cast<JackTimer*>(u);
    auto* out = static_cast<float*>(jack_port_get_buffer(self->out_, n));
    const auto* in = static_cast<const float*>(jack_port_get_buffer(self->in_, n));
    for (jack_nframes_t i = 0; i < n; ++i, ++self->frame_) {
      out[i] = burst(self->frame_);
      // The latest burst that began at or before this frame.
      if (std::fabs(in[i]) > kOnset) {
        if (self->quiet_ >= kQuietBefore && self->frame_ >= kBurstEvery) {
          const uint64_t began = self->frame_ / kBurstEvery * kBurstEvery;
          const size_t k = self->count_.load(std::memory_order_relaxed);
          if (k < kMax) {
            self->delay_frames_[k] = self->frame_ - began;
            self->count_.store(k + 1, std::memory_order_release);
          }
        }
        self->quiet_ = 0;
      } else {
        ++self->quiet_;
      }
    }
    return 0;
  }
  jack_client_t* client_ = nullptr;
  jack_port_t *out_ = nullptr, *in_ = nullptr;
  bool ok_ = false;
  uint64_t frame_ = 0;  // process thread only
  size_t quiet_ = 0;
  uint64_t delay_frames_[kMax] = {};
  std::atomic<size_t> count_{0};
};
#endif

// Keeps the core's last state on the page, and reads from it the figures of the voice
// played: every text that tells a buffer, a target or a queue, and the numbers named so.
constexpr const char* kKeepState = R"js(
  const ev = window.__qvShellEvent;
  window.__qvShellEvent = (n, p) => { if (n === 'state') window.__qvLastState = p; return ev(n, p); };
  return true;)js";
constexpr const char* kVoiceFigures = R"js(
  const out = [];
  const walk = (v, key) => {
    const texts = v && typeof v === 'object' ? Object.values(v).filter((x) => typeof x === 'string') : [];
    if (texts.length >= 2 && texts.some((x) => /queue|^Voice |round trip/.test(x))) out.push(texts.join(': '));
    else if (typeof v === 'string' && /buffer|target/i.test(v)) out.push(v);
    else if (typeof v === 'number' && /voice|queue|jitter|target/i.test(key)) out.push(key + '=' + v);
    else if (v && typeof v === 'object') for (const k of Object.keys(v)) walk(v[k], k);
  };
  walk(window.__qvLastState, '');
  return out;)js";

void BM_VoiceMouthToEarLive(benchmark::State& state) {
  if (!qv_test::start_xvfb()) return state.SkipWithError("Xvfb is not available");
  qv_test::WindowManager wm;
  const fs::path dir = fs::temp_directory_path() / ("qv-voice-live-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (auto _ : state) {
    bench::JamulusPair jamulus;
    const std::string no_peer = jamulus.start(dir / "jamulus");
    if (!no_peer.empty()) std::printf("peer: %s\n", no_peer.c_str());
    TwoWindows stand(dir);
    if (const std::string failed = stand.two_in_a_session("Delay jam"); !failed.empty())
      return state.SkipWithError(failed.c_str());
    Member& ada = *stand.members()[0];
    Member& bea = *stand.members()[1];
    if (!ada.wait_js("return document.getElementById('btn-mic').dataset.state === 'muted'") ||
        !ada.click_when_there("#btn-mic") ||
        !ada.wait_js("return document.getElementById('btn-mic').dataset.state === 'on'"))
      return state.SkipWithError(("ada cannot unmute: " + ada.wd->error()).c_str());

#ifdef QV_BENCH_JACK
    std::unique_ptr<JackTimer> timer;
    if (no_peer.empty()) {
      timer = std::make_unique<JackTimer>(jamulus.server_name());
      if (!timer->ok()) std::printf("peer: the JACK timer could not connect to the Jamulus clients\n");
    }
#endif
    // What Bea's core says of the voice it plays: its last state, kept by the page.
    bea.wd->run(kKeepState);
    const auto until = std::chrono::steady_clock::now() + kMeasure;
    Recorder heard_in(stand.pulse_server(), "mic_a.monitor"), heard_out(stand.pulse_server(), "out_b.monitor");
    if (!heard_in.s || !heard_out.s) return state.SkipWithError("the timing streams did not open");
    std::thread player([&] { play_bursts(stand.pulse_server(), "mic_a", until); });
    std::thread out_thread([&] { heard_out.run(until); });
    heard_in.run(until);
    out_thread.join();
    player.join();

    std::vector<double> in_ms = heard_in.onset_ms();
    const double settle = in_ms.empty() ? 0 : in_ms.front() + kSettleS * 1000;
    in_ms.erase(std::remove_if(in_ms.begin(), in_ms.end(), [&](double t) { return t < settle; }), in_ms.end());
    const std::vector<double> ours = pair_up(in_ms, heard_out.onset_ms());
    std::vector<double> peer;
#ifdef QV_BENCH_JACK
    if (timer && timer->ok()) {
      peer = timer->delays_ms();
      const size_t skip = std::min(peer.size(), size_t(kSettleS * 2));
      peer.erase(peer.begin(), peer.begin() + ptrdiff_t(skip));
    }
    const unsigned period = timer ? timer->period() : 0;
#else
    const unsigned period = 0;
#endif
    std::printf("bea's voice figures: %s\n", bea.wd->run(kVoiceFigures).dump().c_str());
    const double load = load_average();
    std::printf(
        "ours: %zu of %zu bursts heard, p50 %.1f ms p95 %.1f ms; peer (JACK period %u): %zu heard, p50 %.1f ms "
        "p95 %.1f ms; load %.1f\n",
        ours.size(), in_ms.size(), percentile(ours, 50), percentile(ours, 95), period, peer.size(),
        percentile(peer, 50), percentile(peer, 95), load);
    if (!ours.empty() && !peer.empty()) {
      bench::SideRows::add("voice mouth-to-ear live p50 vs Jamulus", percentile(ours, 50), percentile(peer, 50),
                           "ms");
      bench::SideRows::add("voice mouth-to-ear live p95 vs Jamulus", percentile(ours, 95), percentile(peer, 95),
                           "ms");
    }
    state.counters["ours_p50_ms"] = percentile(ours, 50);
    state.counters["ours_p95_ms"] = percentile(ours, 95);
    state.counters["peer_p50_ms"] = percentile(peer, 50);
    state.counters["peer_p95_ms"] = percentile(peer, 95);
    state.SetIterationTime(std::chrono::duration<double>(kMeasure).count());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_VoiceMouthToEarLive)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
