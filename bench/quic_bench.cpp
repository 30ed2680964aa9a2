// The QUIC media path on loopback: two QUIC controllers, each started as a relay link
// starts it (with its own send lanes, statistics and event channel), and the local QUIC
// endpoint between them.
//   BM_QuicDatagrams: screen fragments (1136 bytes, unpaced) from A through A's datagram
//     sender, the endpoint and B's receiver; items are datagrams delivered to B's event
//     channel. The reference hands the same messages from A's lanes straight to B's
//     channel (the lanes and the channel without the path).
//   BM_QuicVoiceDelay: one 160-byte voice datagram every 20 ms while A paces 20 Mbit/s of
//     screen video; counters p50_us and p99_us are the voice delay from send to B's event
//     channel. The reference sends the same voice without video, so the difference is
//     the delay that paced video adds.
// The endpoint is reached through the test seams: the program needs a build configured
// with QV_TEST_SEAMS; elsewhere both benchmarks skip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/seams.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/quic/quic.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "testkit/quic_endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using qv_engine::net::Event;
using qv_engine::net::Lane;
using qv_engine::quic::QuicCtl;
using qv_base::Bytes;
using Steady = std::chrono::steady_clock;

Bytes message(uint8_t kind, size_t len, uint64_t stamp = 0) {
  Bytes m(len, 0x11);
  m[0] = 0x4D;
  m[1] = 1;
  m[2] = kind;
  std::memcpy(m.data() + 12, &stamp, sizeof stamp);  // the send-time field
  return m;
}

// One side: a controller with the lanes, statistics and event channel a link would give it.
struct Side {
  explicit Side(qv_engine::runtime::Runtime& rt, const std::string& cid)
      : ctl(std::make_shared<QuicCtl>()),
        sender(qv_base::SystemClock::instance(), ctl),
        stats(std::make_shared<qv_engine::net::LinkStats>()),
        events(std::make_shared<qv_engine::net::EventQueue>()) {
    ctl->start(qv_engine::net::PathStart{.rt = &rt,
                                         .endpoint = testkit::QuicEndpoint::endpoint(),
                                         .token = "t",
                                         .cid = cid,
                                         .sender = sender,
                                         .stats = stats,
                                         .events = events,
                                         .clock = &qv_base::SystemClock::instance()});
  }
  ~Side() { ctl->stop(); }
  std::shared_ptr<QuicCtl> ctl;
  qv_engine::net::Sender sender;
  std::shared_ptr<qv_engine::net::LinkStats> stats;
  std::shared_ptr<qv_engine::net::EventQueue> events;
};

struct Rig {
  Rig() {
    endpoint.route_here();
    a = std::make_unique<Side>(rt, "a");
    b = std::make_unique<Side>(rt, "b");
    const auto give_up = Steady::now() + 10s;
    while (Steady::now() < give_up && endpoint.clients() < 2) std::this_thread::sleep_for(5ms);
    ok = endpoint.clients() == 2;
  }
  ~Rig() {
    a.reset();
    b.reset();
    rt.stop();
    qv_base::seams::reset();
  }
  testkit::QuicEndpoint endpoint;
  qv_engine::runtime::Runtime rt{"qb", 2};
  std::unique_ptr<Side> a;
  std::unique_ptr<Side> b;
  bool ok = false;
};

void datagrams(benchmark::State& state, bool quic) {
#ifndef QV_TEST_SEAMS
  state.SkipWithError("needs a build with test seams");
  return;
#endif
  Rig rig;
  if (!rig.ok) return state.SkipWithError("the path did not come up");
  constexpr int kBatch = 2000;
  const qv_engine::net::Sender plain(qv_base::SystemClock::instance());
  int64_t delivered = 0;
  for (auto _ : state) {
    std::atomic<int> got{0};
    std::thread reader([&] {
      while (got.load() < kBatch * 9 / 10) {
        auto e = rig.b->events->pop_for(200ms);
        if (!e) break;
        if (std::holds_alternative<Event::Media>(e->item)) got.fetch_add(1);
      }
    });
    for (int i = 0; i < kBatch; ++i) {
      if (quic) {
        rig.a->sender.send(Lane::kScreen, message(2, 1136));
        if (i % 64 == 63) std::this_thread::sleep_for(100us);  // a frame's worth at a time
      } else {
        // The reference: lanes without a path, straight into B's channel.
        plain.send(Lane::kScreen, message(2, 1136));
        while (auto q = plain.queues().pop_next(false, true))
          rig.b->events->push(Event{Event::Media{std::move(q->bytes)}});
      }
    }
    reader.join();
    delivered += got.load();
  }
  state.SetItemsProcessed(delivered);
}

void BM_QuicDatagrams(benchmark::State& state) { datagrams(state, true); }
void BM_QuicDatagrams_ref(benchmark::State& state) { datagrams(state, false); }
BENCHMARK(BM_QuicDatagrams)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_QuicDatagrams_ref)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void voice_delay(benchmark::State& state, bool video) {
#ifndef QV_TEST_SEAMS
  state.SkipWithError("needs a build with test seams");
  return;
#endif
  Rig rig;
  if (!rig.ok) return state.SkipWithError("the path did not come up");
  const auto& sender = rig.a->sender;
  sender.pace_bps().store(20'000'000);
  std::vector<double> delays_us;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread screen([&] {
      // 20 Mbit/s of 1136-byte fragments, fed in 5 ms slices.
      const int per_slice = int(20'000'000 / 8 / 1136 / 200);
      while (video && !stop.load()) {
        for (int i = 0; i < per_slice; ++i) sender.send(Lane::kScreen, message(2, 1136));
        std::this_thread::sleep_for(5ms);
      }
    });
    for (int i = 0; i < 100; ++i) {
      const auto t0 = Steady::now();
      sender.send(Lane::kVoice, message(1, 160, uint64_t(t0.time_since_epoch().count())));
      const auto give_up = t0 + 1s;
      while (Steady::now() < give_up) {
        auto e = rig.b->events->pop_for(50ms);
        if (!e) continue;
        auto* m = std::get_if<Event::Media>(&e->item);
        if (!m || m->bytes.size() != 160 || m->bytes[2] != 1) continue;
        uint64_t stamp = 0;
        std::memcpy(&stamp, m->bytes.data() + 12, sizeof stamp);
        if (stamp != uint64_t(t0.time_since_epoch().count())) continue;
        delays_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        break;
      }
      std::this_thread::sleep_until(t0 + 20ms);
    }
    stop = true;
    screen.join();
  }
  if (delays_us.empty()) return state.SkipWithError("no voice arrived");
  std::sort(delays_us.begin(), delays_us.end());
  state.counters["p50_us"] = delays_us[delays_us.size() / 2];
  state.counters["p99_us"] = delays_us[std::min(delays_us.size() - 1, delays_us.size() * 99 / 100)];
  state.counters["voice"] = double(delays_us.size());
}

void BM_QuicVoiceDelay(benchmark::State& state) { voice_delay(state, true); }
void BM_QuicVoiceDelay_ref(benchmark::State& state) { voice_delay(state, false); }
BENCHMARK(BM_QuicVoiceDelay)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QuicVoiceDelay_ref)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
