// Glass-to-glass latency of the shared screen on loopback: a synthetic capture source
// stamps each picture with its number and capture instant, the encoder loop encodes and
// fragments it on its own thread and queues the fragments on one relay link's screen
// lane; the local relay forwards them to a second link, whose fragments are reassembled
// by the frame assembler and decoded; the number is read back from the decoded picture
// and the latency is the time from capture to decoded picture.
//
// BM_Glass/1080/<load>: 1920 x 1080 at 30 fps; BM_Glass/1440/<load>: 2560 x 1440 at 60 fps.
// Load 0 runs on the machine as it is; load 1 first starts busy threads, twice as many as
// the machine has cores, so that the picture path competes for the processor as it does on
// a loaded desktop. Each runs once for a few seconds of pictures and reports p50, p95 and
// max in milliseconds (the first second is warm-up and not counted), how many pictures
// a second came out, and where the time went, stage by stage: waiting in the slot,
// held by pacing, conversion, the encode call, handing to the lane, lane pacing with the
// relay and both links up to the first fragment at the viewer, reassembly (the frame's
// other fragments) and decoding.
//
// Motion 1 is a full-motion screen (sliding bars and a bouncing box); motion 0 a mostly
// still one where only the 512 x 16 stamp changes. For each the CPU of sharer and viewer
// together (encoder thread, lanes, relay, links, reassembly and decoding; the synthetic
// capture's drawing is left out) is reported as a share of one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "bench/bench_port.hpp"
#include "bench/busy_load.hpp"
#include "bench/glass_source.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/net/net.hpp"
#include "qv_engine/proto/frame_assembler.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/video/encode_loop.hpp"
#include "qv_engine/video/video.hpp"
#include "testkit/relay.hpp"

namespace {

using namespace qv_engine;
using namespace std::chrono_literals;

constexpr int kSeconds = 6;
constexpr int kWarmUpSeconds = 1;

class LocalTokens final : public net::TokenSource {
 public:
  void get(GetDone done) override { done(net::RelayToken{testkit::Relay::ws_url(), "bench"}); }
  uint64_t generation() const override { return 1; }
  std::pair<std::string, uint64_t> relay_info() const override { return {"r1", 1}; }
  bool moved(uint64_t, const std::string&, const std::string&) override { return false; }
  void refresh() override {}
};

// When each captured picture reached a stage (0 = never), indexed by picture number:
// captured; taken from the slot by the encoder loop; conversion started; encode call
// started and ended; queued on the lane; first fragment at the viewer; reassembled;
// decoded.
struct Stages {
  explicit Stages(size_t n)
      : captured(n),
        taken(n),
        converting(n),
        encoding(n),
        encoded(n),
        queued(n),
        arrived(n),
        assembled(n),
        decoded(n) {
    for (auto* v : all())
      for (auto& t : *v) t.store(0);
  }
  std::vector<std::vector<std::atomic<int64_t>>*> all() {
    return {&captured, &taken, &converting, &encoding, &encoded, &queued, &arrived, &assembled, &decoded};
  }
  // The picture whose capture instant is `us` (pictures are stamped in capture order).
  std::optional<size_t> by_capture(int64_t us) const {
    for (size_t n = last.load(); n < captured.size(); --n)
      if (captured[n].load() == us) return n;
    return std::nullopt;
  }
  std::vector<std::atomic<int64_t>> captured, taken, converting, encoding, encoded, queued, arrived, assembled,
      decoded;
  std::atomic<size_t> last{0};
};

// The session's side: fragments go on the screen lane, refinement on its own.
class LanePort final : public bench::FixedPlanPort {
 public:
  LanePort(const net::Sender& sender, uint32_t rate, float fps, Stages& stages, const qv_base::Clock& clock)
      : FixedPlanPort(rate, fps), sender_(sender), stages_(stages), clock_(clock) {}
  std::atomic<bool> stop{false};

  video::ScreenPlan read_plan() override {
    plan.stopped = stop.load();
    return plan;
  }
  void send_screen(std::span<video::Bytes> messages) override {
    if (!messages.empty())
      if (const auto h = proto::Header::parse(messages[0]))
        if (const auto n = stages_.by_capture(int64_t(h->send_us))) stages_.queued[*n] = clock_.now_us();
    for (auto& m : messages) sender_.send(net::Lane::kScreen, std::move(m));
  }
  void send_refine(video::Bytes message) override { sender_.send(net::Lane::kRefine, std::move(message)); }
  video::RefineQueues refine_queues() override { return {sender_.video_backlog().bytes, sender_.refine_queued()}; }
  // The loop hands over the encode calls since its last publish; read after it ended.
  void publish(const video::EncodeStats& s) override {
    if (s.frames_sent != frames_sent.load())
      if (const auto n = stages_.by_capture(s.frame_capture_us)) {
        stages_.taken[*n] = s.frame_taken_us;
        stages_.converting[*n] = s.frame_convert_us;
        stages_.encoding[*n] = s.frame_encode_us;
        stages_.encoded[*n] = s.frame_encoded_us;
      }
    frames_sent = s.frames_sent;
    enc_ms_sum += s.enc_ms_sum;
    enc_calls += s.enc_count;
  }
  double enc_ms() const { return enc_calls ? enc_ms_sum / double(enc_calls) : 0; }
  std::atomic<uint64_t> frames_sent{0};
  double enc_ms_sum = 0;
  uint64_t enc_calls = 0;

 private:
  const net::Sender& sender_;
  Stages& stages_;
  const qv_base::Clock& clock_;
};

bool wait_welcome(net::Link& link) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up)
    if (auto e = link.events().pop_for(100ms); e && std::holds_alternative<net::Event::Welcome>(e->item))
      return true;
  return false;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// p50 and p95 in ms of `to - from` over the counted pictures that reached both stages.
std::pair<double, double> stage_ms(const std::vector<std::atomic<int64_t>>& from,
                                   const std::vector<std::atomic<int64_t>>& to, size_t first) {
  std::vector<double> v;
  for (size_t n = first; n < from.size(); ++n)
    if (from[n].load() && to[n].load()) v.push_back(double(to[n].load() - from[n].load()) / 1000.0);
  return {percentile(v, 0.5), percentile(v, 0.95)};
}

double cpu_s(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_Glass(benchmark::State& state) {
  const bool big = state.range(0) >= 1440;
  const bool loaded = state.range(1) != 0;
  const bool motion = state.range(2) != 0;
  const size_t w = big ? 2560 : 1920, h = big ? 1440 : 1080;
  const float fps = big ? 60 : 30;
  const uint32_t rate = big ? 12'000'000 : 6'000'000;
  const auto& clock = qv_base::SystemClock::instance();

  testkit::Relay relay;
  relay.route_here();
  runtime::Runtime rt("qv-rt", 2);
  auto tokens = std::make_shared<LocalTokens>();
  net::Link tx = net::start_with(rt, tokens, "glass-tx", "", "&ver=0", clock);
  net::Link rx = net::start_with(rt, tokens, "glass-rx", "", "&ver=0", clock);
  if (!wait_welcome(tx) || !wait_welcome(rx)) {
    state.SkipWithError("the local relay did not welcome both links (a build without test seams?)");
    return;
  }
  // Pacing as the session sets it while sharing: twice the video rate.
  tx.sender().pace_bps() = std::max<uint64_t>(2ull * rate, 1'000'000);

  const size_t total = size_t(fps) * kSeconds;
  const size_t counted_from = size_t(fps) * kWarmUpSeconds;
  Stages stages(total);
  std::vector<double> latencies_ms;
  size_t decoded = 0, assembled = 0, sent = 0, replaced = 0;
  double enc_ms = 0, cpu_share = 0;
  std::optional<bench::BusyLoad> load;
  if (loaded) load.emplace(bench::BusyLoad::twice_the_cores());

  for (auto _ : state) {
    video::FrameSlot slot;
    LanePort port(tx.sender(), rate, fps, stages, clock);
    video::EncodeLoopOptions o;
    o.factory = video::make_encoder_factory(false);
    video::EncodeLoop loop(slot, port, clock, std::move(o));
    std::thread encoder([&] { loop.run(); });
    std::atomic<bool> capture_done{false};
    std::atomic<double> capture_cpu_s{0};
    const double process_cpu_at = cpu_s(CLOCK_PROCESS_CPUTIME_ID);
    std::thread capture([&] {
      glass::SyntheticScreen screen(w, h);
      const auto start = std::chrono::steady_clock::now();
      for (size_t n = 0; n < total; ++n) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(double(n) * 1e6 / fps)));
        video::CapturedFrame f;
        f.pixels = slot.spare();
        const double drawing_at = cpu_s(CLOCK_THREAD_CPUTIME_ID);
        screen.draw(uint32_t(n), f.pixels, motion);
        capture_cpu_s = capture_cpu_s + (cpu_s(CLOCK_THREAD_CPUTIME_ID) - drawing_at);
        f.width = w;
        f.height = h;
        f.stride = w * 4;
        f.capture_us = clock.now_us();
        stages.captured[n].store(f.capture_us);
        stages.last.store(n);
        slot.push(std::move(f));
      }
      capture_done = true;
    });

    proto::FrameAssembler assembler;
    auto decoder = video::Decoder::create();
    if (!decoder) {
      state.SkipWithError("no decoder");
      break;
    }
    video::Bytes luma;
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    while (!drain_until || std::chrono::steady_clock::now() < *drain_until) {
      if (!drain_until && capture_done) drain_until = std::chrono::steady_clock::now() + 500ms;
      auto e = rx.events().pop_for(20ms);
      if (!e) continue;
      auto* media = std::get_if<net::Event::Media>(&e->item);
      if (!media) continue;
      const auto frag = proto::parse_fragment(media->bytes);
      if (!frag || frag->header.kind != uint8_t(proto::Kind::kScreen)) continue;
      if (const auto at = stages.by_capture(int64_t(frag->header.send_us)); at && !stages.arrived[*at].load())
        stages.arrived[*at] = clock.now_us();
      for (proto::Frame& f : assembler.push(frag->header, frag->sub, frag->chunk, clock.now_us())) {
        ++assembled;
        const auto at = stages.by_capture(int64_t(f.send_us));
        if (at) stages.assembled[*at] = clock.now_us();
        const auto pic = (*decoder)->decode(f.bytes, nullptr, &luma);
        if (!pic || !*pic) continue;
        const int64_t now = clock.now_us();
        const auto n =
            glass::SyntheticScreen::read_stamp(luma.data(), (*decoder)->width(), (*decoder)->height(), w);
        if (!n || *n >= total) continue;
        ++decoded;
        stages.decoded[*n] = now;
        if (*n < counted_from) continue;
        latencies_ms.push_back(double(now - stages.captured[*n].load()) / 1000.0);
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    cpu_share = (cpu_s(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_at - capture_cpu_s.load()) /
                std::chrono::duration<double>(elapsed).count();
    port.stop = true;
    slot.close();
    capture.join();
    encoder.join();
    sent += port.frames_sent.load();
    replaced += slot.replaced();
    enc_ms = port.enc_ms();
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  load.reset();
  // The runtime outlives the link tasks: wait (capped) for both to close.
  for (net::Link* link : {&tx, &rx}) {
    link->leave();
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < give_up)
      if (auto e = link->events().pop_for(100ms); e && std::holds_alternative<net::Event::Closed>(e->item)) break;
  }

  const double p50 = percentile(latencies_ms, 0.5), p95 = percentile(latencies_ms, 0.95);
  const double max = latencies_ms.empty() ? 0 : *std::max_element(latencies_ms.begin(), latencies_ms.end());
  state.counters["p50_ms"] = p50;
  state.counters["p95_ms"] = p95;
  state.counters["max_ms"] = max;
  state.counters["delivered"] = double(decoded) / double(total);
  state.counters["encoded"] = double(sent) / double(total);
  state.counters["assembled"] = double(assembled) / double(total);
  state.counters["encode_ms"] = enc_ms;
  state.counters["cpu_cores"] = cpu_share;
  const double counted_s = double(kSeconds - kWarmUpSeconds);
  std::printf(
      "glass-to-glass %zux%zu@%.0f%s: p50 %.1f ms, p95 %.1f ms, max %.1f ms; %.1f pictures a second delivered "
      "(%zu of %zu decoded, %zu encoded, %zu replaced in the slot); encode call %.1f ms; sharer and viewer %.0f "
      "%% "
      "of a core\n  p50/p95 ms per stage:",
      w, h, double(fps), (std::string(motion ? "" : " still") + (loaded ? " under load" : "")).c_str(), p50, p95,
      max, double(latencies_ms.size()) / counted_s, decoded, total, sent, replaced, enc_ms, 100 * cpu_share);
  // Each stage from the one before; a picture that never reached a stage counts in none
  // of the later ones.
  const char* names[] = {"slot wait", "pacing hold", "conversion", "encode",
                         "to lane",   "lane+relay",  "reassembly", "decode"};
  const auto stages_list = stages.all();
  for (size_t i = 0; i + 1 < stages_list.size(); ++i) {
    const auto [a, b] = stage_ms(*stages_list[i], *stages_list[i + 1], counted_from);
    std::printf(" %s %.1f/%.1f%s", names[i], a, b, i + 2 < stages_list.size() ? "," : "\n");
  }
}

BENCHMARK(BM_Glass)
    ->ArgNames({"height", "load", "motion"})
    ->Args({1080, 0, 1})
    ->Args({1440, 0, 1})
    ->Args({1080, 1, 1})
    ->Args({1440, 1, 1})
    ->Args({1080, 0, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
