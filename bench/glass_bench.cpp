// Glass-to-glass latency of the shared screen on loopback: a synthetic capture source
// stamps each picture with its number and capture instant, the encoder loop encodes and
// fragments it on its own thread and queues the fragments on one relay link's screen
// lane; the local relay forwards them to a second link, whose fragments are reassembled
// by the frame assembler and decoded; the number is read back from the decoded picture
// and the latency is the time from capture to decoded picture.
//
// BM_Glass/1080: 1920 x 1080 at 30 fps; BM_Glass/1440: 2560 x 1440 at 60 fps. Each runs
// once for a few seconds of pictures and reports p50, p95 and max in milliseconds (the
// first second is warm-up and not counted), and how many captured pictures came out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "bench/bench_port.hpp"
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

// The session's side: fragments go on the screen lane, refinement on its own.
class LanePort final : public bench::FixedPlanPort {
 public:
  LanePort(const net::Sender& sender, uint32_t rate, float fps) : FixedPlanPort(rate, fps), sender_(sender) {}
  std::atomic<bool> stop{false};

  video::ScreenPlan read_plan() override {
    plan.stopped = stop.load();
    return plan;
  }
  void send_screen(std::span<video::Bytes> messages) override {
    for (auto& m : messages) sender_.send(net::Lane::kScreen, std::move(m));
  }
  void send_refine(video::Bytes message) override { sender_.send(net::Lane::kRefine, std::move(message)); }
  video::RefineQueues refine_queues() override { return {sender_.video_backlog().bytes, sender_.refine_queued()}; }
  void publish(const video::EncodeStats& s) override {
    frames_sent = s.frames_sent;
    enc_ms = s.enc_count ? s.enc_ms_sum / double(s.enc_count) : 0;
  }
  std::atomic<double> enc_ms{0};
  std::atomic<uint64_t> frames_sent{0};

 private:
  const net::Sender& sender_;
};

bool wait_welcome(net::Link& link) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up)
    if (auto e = link.events().pop_for(100ms); e && std::holds_alternative<net::Event::Welcome>(e->item)) return true;
  return false;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void BM_Glass(benchmark::State& state) {
  const bool big = state.range(0) >= 1440;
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

  const size_t total = size_t(fps) * kSeconds;
  std::vector<std::atomic<int64_t>> captured_at(total);
  for (auto& c : captured_at) c.store(0);
  std::vector<double> latencies_ms;
  size_t decoded = 0, assembled = 0, sent = 0;
  double enc_ms = 0;

  for (auto _ : state) {
    video::FrameSlot slot;
    LanePort port(tx.sender(), rate, fps);
    video::EncodeLoopOptions o;
    o.factory = video::make_encoder_factory(false);
    video::EncodeLoop loop(slot, port, clock, std::move(o));
    std::thread encoder([&] { loop.run(); });
    std::atomic<bool> capture_done{false};
    std::thread capture([&] {
      glass::SyntheticScreen screen(w, h);
      const auto start = std::chrono::steady_clock::now();
      for (size_t n = 0; n < total; ++n) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(double(n) * 1e6 / fps)));
        video::CapturedFrame f;
        f.pixels = slot.spare();
        screen.draw(uint32_t(n), f.pixels);
        f.width = w;
        f.height = h;
        f.stride = w * 4;
        f.capture_us = clock.now_us();
        captured_at[n].store(f.capture_us);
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
      for (proto::Frame& f : assembler.push(frag->header, frag->sub, frag->chunk, clock.now_us())) {
        ++assembled;
        const auto pic = (*decoder)->decode(f.bytes, nullptr, &luma);
        if (!pic || !*pic) continue;
        const int64_t now = clock.now_us();
        const auto n = glass::SyntheticScreen::read_stamp(luma.data(), (*decoder)->width(), (*decoder)->height());
        if (!n || *n >= total) continue;
        ++decoded;
        if (*n < size_t(fps) * kWarmUpSeconds) continue;
        latencies_ms.push_back(double(now - captured_at[*n].load()) / 1000.0);
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    port.stop = true;
    slot.close();
    capture.join();
    encoder.join();
    sent += port.frames_sent.load();
    enc_ms = port.enc_ms.load();
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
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
  std::printf("glass-to-glass %zux%zu@%.0f: p50 %.1f ms, p95 %.1f ms, max %.1f ms over %zu pictures (%zu of %zu decoded)\n",
              w, h, double(fps), p50, p95, max, latencies_ms.size(), decoded, total);
}

BENCHMARK(BM_Glass)->Arg(1080)->Arg(1440)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
