// The session's media paths under load.
//
// BM_VoiceTickUnderShare: two sessions on the local relay; the first shares a 1920 x 1080
// screen captured at 30 fps (its encoder thread encodes and sends it, its 500 ms tick
// and 5 ms media loop run on the runtime) and talks; every 20 ms the voice step runs on
// this thread. Reports p50, p99 and max of the voice step in microseconds.
//
// BM_ReceiveFragments: the receive path of a viewer: screen fragments of 1100 bytes with
// their parity, 2 % of all messages lost, through routing, reassembly, parity recovery
// and the media loop's expiry step. Reports fragments a second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "base/seams.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/proto/fec.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "testkit/relay.hpp"

namespace {

using namespace qv_engine;
using namespace std::chrono_literals;
using nlohmann::json;
using qv_base::Bytes;

class LocalTokens final : public net::TokenSource {
 public:
  void get(GetDone done) override { done(net::RelayToken{testkit::Relay::ws_url(), "bench"}); }
  uint64_t generation() const override { return 1; }
  std::pair<std::string, uint64_t> relay_info() const override { return {"r1", 1}; }
  bool moved(uint64_t, const std::string&, const std::string&) override { return false; }
  void refresh() override {}
};

// Minimal neighbours: the session's own voice receiver, nothing else attached.
struct Quiet : session::SoundMix, session::Gains, session::ProgramMix, session::ControlGate {
  void clear_sources() override {}
  bool announce_src(uint32_t, const std::string&, const std::string&) override { return true; }
  void keep_only(const std::vector<uint32_t>&) override {}
  void tick() override {}
  std::vector<session::SoundView> views() override { return {}; }
  void remove_src(uint32_t) override {}
  void set_volume(uint32_t, bool, float) override {}
  void set_me(uint32_t) override {}
  void apply(const json&, int64_t) override {}
  session::FadeView view(int64_t) override { return {}; }
  void update(bool, bool, uint32_t, bool, uint8_t) override {}
  bool want_relay() override { return false; }
  session::ProgramView view() override { return {}; }
  void stop() override {}
  void note_transport(bool) override {}
  void push_voice(std::span<const float>, std::span<const float>) override {}
  void set_cue(bool) override {}
  void reset() override {}
  void set_room_holder(uint32_t) override {}
  bool sharing() override { return sharing_; }
  void set_sharing(bool on) override { sharing_ = on; }
  bool host() override { return host_; }
  void set_host(bool on) override { host_ = on; }
  bool allow(uint32_t, bool) override { return false; }
  void relay_holder(uint32_t) override {}
  void set_geometry(uint16_t) override {}
  bool accepts(uint32_t) override { return false; }
  void on_input_at(uint32_t, session::ByteView, int64_t, std::optional<int64_t>) override {}
  bool poll_escape(int64_t) override { return false; }
  bool sharing_ = false, host_ = false;
};

session::Neighbours quiet_neighbours() {
  auto q = std::make_shared<Quiet>();
  session::Neighbours n;
  n.mixer = q;
  n.gains = q;
  n.program = q;
  n.gate = q;
  return n;
}

bool wait_for(const std::function<bool()>& pred) { return testkit::Relay::wait_until(pred, 20s); }

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[size_t(std::round(q * double(v.size() - 1)))];
}

void BM_VoiceTickUnderShare(benchmark::State& state) {
  testkit::Relay relay;
  relay.route_here();
  testkit::RelayPlan plan;
  plan.host = 1;
  relay.set_default_plan(plan);
  runtime::Runtime rt{"qv-rt", 2};
  auto tokens = std::make_shared<LocalTokens>();
  session::StartParams pa, pb;
  pa.cid = "bench-a";
  pb.cid = "bench-b";
  auto a = session::Session::start(rt, pa, tokens, quiet_neighbours(), {});
  if (!a || !wait_for([&] { return (*a)->state().status == "live"; })) {
    state.SkipWithError("sharer did not join");
    return;
  }
  auto b = session::Session::start(rt, pb, tokens, quiet_neighbours(), {});
  if (!b || !wait_for([&] { return (*a)->state().peers.size() == 2 && (*b)->state().peers.size() == 2; })) {
    state.SkipWithError("viewer did not join");
    return;
  }
  (*a)->set_muted(false);
  if (!(*a)->start_share_with("Bench", 1920, 1080)) {
    state.SkipWithError("share refused");
    return;
  }
  // The capture: a moving bar on grey at 30 fps.
  std::atomic<bool> stop{false};
  std::thread capture([&] {
    std::vector<uint8_t> px(size_t(1920) * 1080 * 4, 0x60);
    auto next = std::chrono::steady_clock::now();
    for (size_t n = 0; !stop.load(); ++n) {
      const size_t bar = (n * 24) % 1800;
      for (size_t y = 0; y < 1080; y += 1) {
        uint8_t* row = px.data() + y * 1920 * 4;
        std::fill(row + ((bar + 1800 - 24) % 1800) * 4, row + ((bar + 1800 - 24) % 1800 + 120) * 4, 0x60);
        std::fill(row + bar * 4, row + (bar + 120) * 4, 0xF0);
      }
      (*a)->push_screen_frame(px, 1920, 1080, 1920 * 4);
      next += 33333us;
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<double> us;
  size_t sample = 0;
  session::Session::AudioOut out;
  for (auto _ : state) {
    us.clear();
    const auto start = std::chrono::steady_clock::now();
    for (size_t block = 0; block < 300; ++block) {  // 6 s
      std::this_thread::sleep_until(start + block * 20ms);
      voice::Block mic;
      for (float& x : mic) x = float(0.2 * std::sin(2 * std::numbers::pi * 440.0 * double(sample++) / 48000.0));
      const auto t0 = std::chrono::steady_clock::now();
      (*a)->audio_tick_dub(mic, nullptr, out);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      voice::Block quiet{};
      (*b)->audio_tick_dub(quiet, nullptr, out);
    }
  }
  stop = true;
  capture.join();
  const double p50 = percentile(us, 0.5), p99 = percentile(us, 0.99), mx = percentile(us, 1.0);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["max_us"] = mx;
  state.counters["frames_sent"] = double((*a)->frames_sent());
  std::printf("voice step with a 1080p30 share: p50 %.1f us, p99 %.1f us, max %.1f us; %llu pictures sent\n", p50,
              p99, mx, (unsigned long long)(*a)->frames_sent());
  (*b)->leave();
  (*a)->leave();
  qv_base::seams::reset();
}
BENCHMARK(BM_VoiceTickUnderShare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReceiveFragments(benchmark::State& state) {
  // 300 pictures of 20 kB (19 fragments each), parity for 2 % loss, a key picture every 30.
  constexpr uint32_t kFrames = 300;
  std::mt19937 rng(2);
  std::vector<std::pair<uint32_t, Bytes>> wire;  // (picture, message)
  uint32_t seq = 0, parity_seq = 0;
  size_t fragments = 0;
  for (uint32_t f = 0; f < kFrames; ++f) {
    Bytes data(20'000);
    for (auto& b : data) b = uint8_t(rng());
    auto frags =
        proto::fragment_geom(uint8_t(proto::Kind::kScreen), data, f, f % 30 == 0 ? proto::kFlagKeyFrame : 0, 1920,
                             1080, 1, seq, uint64_t(qv_base::SystemClock::instance().now_us()), 1100);
    auto parity = fec::parity_messages(frags, fec::parity_count_scaled(frags.size(), 0.02, 1.0), parity_seq);
    for (auto* list : {&frags, &parity}) {
      for (Bytes& m : *list) {
        m[4] = 1;  // the host's peer id, as the relay stamps it
        if (std::uniform_real_distribution<double>(0, 1)(rng) >= 0.02) wire.emplace_back(f, std::move(m));
      }
    }
    fragments += frags.size();
  }
  // Pictures arrive 33 ms apart on the session's clock, so that a picture parity could
  // not repair is given up and the stream goes on from the next key picture.
  qv_base::FakeClock clock;
  net::Sender sender(clock);
  uint32_t round = 0;
  uint64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = session::Session::assemble({}, quiet_neighbours(), {}, sender, clock);
    s->on_net_event(net::welcome_event(
        (json{{"t", "welcome"}, {"peer", 2}, {"host", 1}, {"peers", {{{"peer", 1}}, {{"peer", 2}}}}}).dump()));
    state.ResumeTiming();
    uint32_t picture = 0;
    for (const auto& [f, m] : wire) {
      if (f != picture) {
        picture = f;
        clock.advance_us(33'333);
        s->pump_receive();
      }
      s->on_media(Bytes(m));
    }
    s->pump_receive();
    state.PauseTiming();
    while (sender.queues().pop_next(false, true)) {
    }  // the key-picture requests
    state.ResumeTiming();
    const auto counts = s->media_counts();
    delivered += counts.frames_received;
    ++round;
  }
  state.SetItemsProcessed(int64_t(wire.size()) * state.iterations());
  state.counters["pictures_per_round"] = double(delivered) / double(std::max<uint32_t>(round, 1));
  state.counters["of"] = kFrames;
  std::printf("receive path at 2%% loss: %zu messages a round (%zu fragments sent), %.1f of %u pictures whole\n",
              wire.size(), fragments, double(delivered) / double(std::max<uint32_t>(round, 1)), kFrames);
}
BENCHMARK(BM_ReceiveFragments)->Unit(benchmark::kMillisecond);

}  // namespace
