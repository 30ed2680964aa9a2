// The send lanes under load: four producer threads queue a mix of control text, voice,
// screen fragments and app data while the two writers (stream and datagram) drain them.
// The lanes drop the oldest voice (over 50 queued) and app data (over 64) by design, so
// what counts is what the writers deliver: reported is wall time, from the first send to
// the last pop, per delivered message. The reference is one mutex guarding a deque per
// lane, with the same two drop rules, drained by the same two writers.
//
// The lanes read the clock for their age rules (a stamp per message queued, a reading per
// take), and on this kind of machine a reading costs tens of nanoseconds
// (BM_SystemClockRead), so the rows come in two pairs of equal work: with the system
// clock against a reference that reads it as often, and with a frozen clock (no reading
// costs anything, nothing is ever too old) against the reference that keeps no times.
// Each row counts the clock readings it made per delivered message (clock_reads_per_msg).
//
// The frozen pair is not quite equal work. On a frozen clock the lanes still do what
// their rules ask of every message: a stamp, a reading per take, the writer chosen by
// size, the lanes looked at in order, the age and pacing checks, the video byte count,
// the drop counts. The reference that keeps no times does none of that, so it has a
// second form, BM_SenderSendPopFrozenClock_ref_rules, doing the same with that work
// added, and ours is shown against both. Instructions per message sent, counted with
// callgrind over one run of each row, building the traffic left out: about 475 for the
// reference that keeps no times, 580 with the rules' work, 640 for the lanes. What the
// lanes do beyond the second reference is their own bookkeeping: growing each ring to
// the depth this load reaches (a fresh sender per run; a link grows them once), the
// sender and queue layers, and the fields a writer needs from each record. Their
// wake-ups cost less than the references' notify_all per push. On a shared machine the
// wall-time ratios of these rows move by tens of percent between runs; the instruction
// counts do not.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qv_engine/net/net.hpp"

namespace {

using qv_engine::net::Bytes;
using qv_engine::net::Lane;
using Clock = std::chrono::steady_clock;

// Readings of the bench clocks, summed over the threads of one run as they end.
std::atomic<uint64_t> g_clock_reads{0};
struct ReadTally {
  uint64_t n = 0;
  ~ReadTally() { g_clock_reads.fetch_add(n, std::memory_order_relaxed); }
};
thread_local ReadTally t_reads;

// The system clock, or a frozen one, that counts its readings.
class BenchClock final : public qv_base::Clock {
 public:
  explicit BenchClock(bool frozen) : frozen_(frozen) {}
  int64_t now_us() const override {
    ++t_reads.n;
    return frozen_ ? 1'000'000 : qv_base::SystemClock::instance().now_us();
  }
  int64_t wall_ms() const override { return qv_base::SystemClock::instance().wall_ms(); }

 private:
  const bool frozen_;
};

constexpr int kProducers = 4;
constexpr int kPerProducer = 25'000;

struct Msg {
  Lane lane;
  Bytes bytes;
};

// The traffic mix: what a sharer in a lively room sends.
std::vector<std::vector<Msg>> make_traffic() {
  std::vector<std::vector<Msg>> all(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    all[size_t(p)].reserve(kPerProducer);
    for (int i = 0; i < kPerProducer; ++i) {
      switch (i % 8) {
        case 0: all[size_t(p)].push_back({Lane::kControl, Bytes(120, 1)}); break;
        case 1: all[size_t(p)].push_back({Lane::kVoice, Bytes(160, 2)}); break;
        case 2: all[size_t(p)].push_back({Lane::kAppData, Bytes(300, 3)}); break;
        default: all[size_t(p)].push_back({Lane::kScreen, Bytes(1136, 4)}); break;
      }
    }
  }
  return all;
}

struct Outcome {
  double seconds = 0;
  uint64_t delivered = 0;
};

// The writer returns how many messages it took.
template <class Send, class Writer>
Outcome run_once(std::vector<std::vector<Msg>>& traffic, Send&& send, Writer&& writer) {
  std::atomic<uint64_t> delivered{0};
  std::atomic<bool> producing{true};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) threads.emplace_back([&, w] { delivered += writer(w == 1, producing); });
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (Msg& m : traffic[size_t(p)]) send(m.lane, std::move(m.bytes));
    });
  }
  while (ready.load() < kProducers) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (int p = 0; p < kProducers; ++p) threads[size_t(2 + p)].join();
  producing = false;
  threads[0].join();
  threads[1].join();
  return {std::chrono::duration<double>(Clock::now() - start).count(), delivered.load()};
}

void report(benchmark::State& state, uint64_t delivered, uint64_t clock_reads) {
  state.SetItemsProcessed(int64_t(delivered));
  state.counters["clock_reads_per_msg"] = double(clock_reads) / double(delivered);
  state.counters["delivered_pct"] =
      100.0 * double(delivered) / (double(state.iterations()) * kProducers * kPerProducer);
  state.counters["ns_per_msg"] = benchmark::Counter(
      double(delivered), benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void sender_ours(benchmark::State& state, bool frozen_clock) {
  const BenchClock clock(frozen_clock);
  uint64_t delivered = 0;
  g_clock_reads = 0;
  for (auto _ : state) {
    auto traffic = make_traffic();
    auto path = std::make_shared<qv_engine::net::DatagramPath>();
    path->up = true;  // both writers busy: small media by datagram, the rest by stream
    qv_engine::net::Sender sender(clock, path);
    const Outcome o = run_once(
        traffic, [&](Lane lane, Bytes b) { sender.send(lane, std::move(b)); },
        [&](bool datagram, std::atomic<bool>& producing) {
          auto& wake = datagram ? path->out_wake : sender.stream_wake();
          uint64_t taken = 0;
          while (true) {
            const bool last = !producing.load();
            if (auto q = sender.queues().pop_next(datagram, true)) {
              benchmark::DoNotOptimize(q->bytes.data());
              ++taken;
              continue;
            }
            if (last) break;
            wake.wait_for(std::chrono::microseconds(200));
          }
          return taken;
        });
    state.SetIterationTime(o.seconds);
    delivered += o.delivered;
  }
  report(state, delivered, g_clock_reads.load());
}

void BM_SenderSendPop(benchmark::State& state) { sender_ours(state, false); }
BENCHMARK(BM_SenderSendPop)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
void BM_SenderSendPopFrozenClock(benchmark::State& state) { sender_ours(state, true); }
BENCHMARK(BM_SenderSendPopFrozenClock)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// One mutex, a deque per lane; voice and app data keep only their newest 50 and 64 as
// the lanes do. The datagram writer takes voice, then screen; the stream writer control,
// then app data.
//
// The lanes stamp every message when it is queued and read the clock again on every
// take, to drop voice (and sound, pointer, camera, refine) that waited too long and to
// pace the screen. With kTimed the reference does the same readings, a stamp per message
// and a reading per take with the voice age check; without, it keeps no times (nothing is
// ever too old to send) and is the reference of the lanes on a frozen clock.
template <bool kTimed>
void sender_ref(benchmark::State& state) {
  struct Item {
    int64_t at_us;
    Bytes bytes;
  };
  const BenchClock clock(false);
  uint64_t delivered = 0;
  g_clock_reads = 0;
  for (auto _ : state) {
    auto traffic = make_traffic();
    std::mutex m;
    std::condition_variable cv;
    std::deque<Item> control, voice, app, screen;
    const Outcome o = run_once(
        traffic,
        [&](Lane lane, Bytes b) {
          const int64_t at = kTimed ? clock.now_us() : 0;
          {
            std::lock_guard lock(m);
            switch (lane) {
              case Lane::kControl: control.push_back({at, std::move(b)}); break;
              case Lane::kVoice:
                voice.push_back({at, std::move(b)});
                if (voice.size() > 50) voice.pop_front();
                break;
              case Lane::kAppData:
                app.push_back({at, std::move(b)});
                if (app.size() > 64) app.pop_front();
                break;
              default: screen.push_back({at, std::move(b)}); break;
            }
          }
          cv.notify_all();
        },
        [&](bool datagram, std::atomic<bool>& producing) {
          std::deque<Item>& first = datagram ? voice : control;
          std::deque<Item>& second = datagram ? screen : app;
          uint64_t taken = 0;
          while (true) {
            const bool last = !producing.load();
            const int64_t now = kTimed ? clock.now_us() : 0;
            std::unique_lock lock(m);
            if (kTimed && datagram) {
              while (!voice.empty() && now - voice.front().at_us > 300'000) voice.pop_front();
            }
            std::deque<Item>* q = !first.empty() ? &first : !second.empty() ? &second : nullptr;
            if (q) {
              Bytes b = std::move(q->front().bytes);
              q->pop_front();
              lock.unlock();
              benchmark::DoNotOptimize(b.data());
              ++taken;
              continue;
            }
            if (last) break;
            cv.wait_for(lock, std::chrono::microseconds(200));
          }
          return taken;
        });
    state.SetIterationTime(o.seconds);
    delivered += o.delivered;
  }
  report(state, delivered, g_clock_reads.load());
}

void BM_SenderSendPop_ref(benchmark::State& state) { sender_ref<true>(state); }
BENCHMARK(BM_SenderSendPop_ref)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
void BM_SenderSendPopFrozenClock_ref(benchmark::State& state) { sender_ref<false>(state); }
BENCHMARK(BM_SenderSendPopFrozenClock_ref)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The frozen-clock reference again, doing the work that the lanes' rules give every
// message whatever the clock says: a stamp per message and a reading per take (on the
// frozen bench clock, so a call each rather than a system clock reading); screen
// fragments given a due time from the queued video bytes and the pacing rate; at each
// take the datagram path's state read, the lanes looked at in the lanes' order, each
// head seen checked for its writer by size and, when taken, for its lane's age limit
// (screen video for its due time and grace); voice overflow counted; a full app data
// lane keeping end-to-end control messages. Still one mutex, a deque per lane, the
// dropped message freed under the mutex and a notify_all per push.
void BM_SenderSendPopFrozenClock_ref_rules(benchmark::State& state) {
  struct Item {
    int64_t at_us;
    int64_t due_ns;
    Bytes bytes;
  };
  const BenchClock clock(true);
  const std::atomic<uint64_t> pace_bps{0};
  const std::atomic<bool> path_up{true};
  std::atomic<uint64_t> voice_drops{0};
  std::atomic<uint64_t> video_flushes{0};
  uint64_t delivered = 0;
  g_clock_reads = 0;
  for (auto _ : state) {
    auto traffic = make_traffic();
    std::mutex m;
    std::condition_variable cv;
    std::array<std::deque<Item>, qv_engine::net::kLaneCount> lanes;
    std::optional<Item> pointer;
    uint64_t video_bytes = 0;
    auto lane = [&](Lane l) -> std::deque<Item>& { return lanes[size_t(l)]; };
    auto is_e2e_control = [](const Item& it) { return it.bytes.size() > 2 && it.bytes[2] == 11; };
    const Outcome o = run_once(
        traffic,
        [&](Lane l, Bytes b) {
          const uint64_t pace = pace_bps.load(std::memory_order_relaxed);
          const int64_t at = clock.now_us();
          {
            std::lock_guard lock(m);
            std::deque<Item>& q = lane(l);
            switch (l) {
              case Lane::kVoice:
                if (q.size() >= 50) {
                  q.pop_front();
                  voice_drops.fetch_add(1, std::memory_order_relaxed);
                }
                q.push_back({at, 0, std::move(b)});
                break;
              case Lane::kAppData:
                if (q.size() >= 64) {
                  const auto data = std::find_if_not(q.begin(), q.end(), is_e2e_control);
                  if (data != q.end()) q.erase(data);
                }
                q.push_back({at, 0, std::move(b)});
                break;
              case Lane::kScreen: {
                const int64_t due_ns = pace == 0 ? 0 : int64_t(video_bytes * 8'000'000'000 / pace);
                video_bytes += b.size();
                q.push_back({at, due_ns, std::move(b)});
                break;
              }
              default: q.push_back({at, 0, std::move(b)}); break;
            }
          }
          cv.notify_all();
        },
        [&](bool datagram, std::atomic<bool>& producing) {
          uint64_t taken = 0;
          while (true) {
            const bool last = !producing.load();
            const int64_t now = clock.now_us();
            std::unique_lock lock(m);
            const bool up = path_up.load(std::memory_order_acquire);
            auto eligible = [&](const Item& it) { return up ? (it.bytes.size() <= 1150) == datagram : !datagram; };
            // The head of a lane if this writer may take it, after dropping what is too old.
            auto fresh_head = [&](Lane l, int64_t limit_us) -> std::deque<Item>* {
              std::deque<Item>& q = lane(l);
              while (!q.empty() && eligible(q.front())) {
                if (now - q.front().at_us <= limit_us) return &q;
                q.pop_front();
                if (l == Lane::kVoice) voice_drops.fetch_add(1, std::memory_order_relaxed);
              }
              return nullptr;
            };
            std::deque<Item>* q = nullptr;
            if (!datagram) {
              for (Lane l : {Lane::kControl, Lane::kInput, Lane::kAppData}) {
                if (!lane(l).empty()) {
                  q = &lane(l);
                  break;
                }
              }
            }
            if (!q && pointer && eligible(*pointer)) pointer.reset();  // nothing in this traffic
            if (!q) q = fresh_head(Lane::kVoice, 300'000);
            if (!q) q = fresh_head(Lane::kSound, 800'000);
            std::deque<Item>& screen = lane(Lane::kScreen);
            if (!q && !screen.empty() && eligible(screen.front())) {
              if ((now - screen.front().at_us) * 1000 > screen.front().due_ns + 250'000'000) {
                screen.clear();
                video_bytes = 0;
                video_flushes.fetch_add(1, std::memory_order_relaxed);
              } else {
                video_bytes -= screen.front().bytes.size();
                q = &screen;
              }
            }
            if (!q) q = fresh_head(Lane::kCamera, 200'000);
            if (!q && screen.empty()) q = fresh_head(Lane::kRefine, 600'000);
            if (q) {
              Bytes b = std::move(q->front().bytes);
              q->pop_front();
              lock.unlock();
              benchmark::DoNotOptimize(b.data());
              ++taken;
              continue;
            }
            if (last) break;
            cv.wait_for(lock, std::chrono::microseconds(200));
          }
          return taken;
        });
    state.SetIterationTime(o.seconds);
    delivered += o.delivered;
  }
  report(state, delivered, g_clock_reads.load());
}
BENCHMARK(BM_SenderSendPopFrozenClock_ref_rules)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// What one reading of the system clock costs here, for the difference between the pairs.
void BM_SystemClockRead(benchmark::State& state) {
  const qv_base::SystemClock& clock = qv_base::SystemClock::instance();
  for (auto _ : state) benchmark::DoNotOptimize(clock.now_us());
}
BENCHMARK(BM_SystemClockRead);

}  // namespace
