// The QUIC media path on loopback: two QUIC controllers, each started as a relay link
// starts it (with its own send lanes, statistics and event channel), and the local QUIC
// endpoint between them.
//   BM_QuicDatagrams/<rate>: 20,000 screen fragments of 1150 bytes (the largest a datagram
//     takes) a batch, offered 64 at a time (an encoder's frame) on an absolute schedule at
//     50,000 a second, or back to back (0), from A's lanes through A's controller, the
//     endpoint and B's controller into B's event channel. The reference is offered the
//     same datagrams on the same schedule over the same three hops as plain UDP on
//     loopback (a sender, a relay thread forwarding each, a receiver thread pushing each
//     into an event channel): the kernel's share of the work, without encryption,
//     acknowledgements or congestion control. The time is the wall time from the first
//     send to the last arrival (waiting for the lost ones is not counted); items are the
//     datagrams offered, so loss never reads as speed. Counters: loss_pct; datagrams sent
//     and received a second of wall time and of the whole process's CPU time; for ours the
//     loss the transport itself declared (quic_lost_pml), the receive-buffer overflows the
//     system counted meanwhile (rcvbuf_drops), the times A's lane threw its video away as
//     too late (late_flushes) and the datagrams the endpoint gave up because its
//     connection to B had a full send buffer (relay_send_drops). After each run of ours a
//     line names the limit that bound it, with the endpoint-to-B leg's congestion window
//     and round trip at its last drop when that leg bound it.
//   BM_QuicVoiceDelay: one 160-byte voice datagram every 20 ms while A paces 20 Mbit/s of
//     screen video; the reference sends the same voice without video. The time compared
//     is the median voice delay from send to B's event channel; counters p50_us and
//     p99_us over all runs.
// The endpoint is reached through the test seams: the program needs a build configured
// with QV_TEST_SEAMS; elsewhere both benchmarks skip.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>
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
using qv_base::Bytes;
using qv_engine::net::Event;
using qv_engine::net::Lane;
using qv_engine::quic::QuicCtl;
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

constexpr int kBatch = 20000;
constexpr size_t kDatagramBytes = 1150;
constexpr int kFrameDatagrams = 64;  // what the encoder hands the lane at once
// After the last send, an arrival gap this long ends the iteration; the rest count as lost.
constexpr auto kQuiet = 150ms;

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The system's count of UDP datagrams dropped for a full receive buffer.
uint64_t rcvbuf_errors() {
  std::FILE* f = std::fopen("/proc/net/snmp", "r");
  if (!f) return 0;
  char head[1024], vals[1024];
  uint64_t out = 0;
  while (std::fgets(head, sizeof head, f) && std::fgets(vals, sizeof vals, f)) {
    if (std::strncmp(head, "Udp:", 4) != 0) continue;
    // The header names the columns; RcvbufErrors is the fifth number.
    unsigned long long v[5] = {};
    if (std::sscanf(vals, "Udp: %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5) out = v[4];
    break;
  }
  std::fclose(f);
  return out;
}

// Counts media events of `events` until `want` have come or, once `sent_all` is set, none
// came for kQuiet. Returns the count and the time of the last arrival.
struct Arrivals {
  int got = 0;
  Steady::time_point last{};
};
Arrivals count_arrivals(qv_engine::net::EventQueue& events, int want, const std::atomic<bool>& sent_all) {
  Arrivals a;
  auto quiet_since = Steady::now();
  while (a.got < want) {
    auto e = events.pop_for(10ms);
    const auto now = Steady::now();
    if (e && std::holds_alternative<Event::Media>(e->item)) {
      ++a.got;
      a.last = now;
      quiet_since = now;
      continue;
    }
    if (!sent_all.load()) quiet_since = now;
    else if (now - quiet_since >= kQuiet) break;
  }
  return a;
}

struct Totals {
  int64_t sent = 0, delivered = 0;
  double send_s = 0, wall_s = 0, cpu_s = 0;
  uint64_t rcvbuf_drops = 0;
  void report(benchmark::State& state) const {
    // Items are the datagrams offered, the same work on both sides; what did not arrive
    // is loss, not a faster run.
    state.SetItemsProcessed(sent);
    state.counters["loss_pct"] = sent ? 100.0 * double(sent - delivered) / double(sent) : 0;
    state.counters["sent_per_s_wall"] = send_s > 0 ? double(sent) / send_s : 0;
    state.counters["recv_per_s_wall"] = wall_s > 0 ? double(delivered) / wall_s : 0;
    state.counters["sent_per_s_cpu"] = cpu_s > 0 ? double(sent) / cpu_s : 0;
    state.counters["recv_per_s_cpu"] = cpu_s > 0 ? double(delivered) / cpu_s : 0;
    state.counters["rcvbuf_drops"] = double(rcvbuf_drops);
  }
};

// Runs one batch: kBatch datagrams offered at `rate_per_s` (0: as fast as the sending
// thread goes), a frame of 64 at a time on an absolute schedule, so both paths are
// offered exactly the same load; `send_one` queues one and `events` receives them. The
// iteration's time is the wall time from the first send to the last arrival (waiting for
// lost ones is not counted).
template <class SendOne>
void one_batch(benchmark::State& state, qv_engine::net::EventQueue& events, int64_t rate_per_s, SendOne&& send_one,
               Totals& t) {
  std::atomic<bool> sent_all{false};
  Arrivals a;
  const uint64_t drops0 = rcvbuf_errors();
  const double cpu0 = process_cpu_s();
  const auto start = Steady::now();
  std::thread reader([&] { a = count_arrivals(events, kBatch, sent_all); });
  for (int i = 0; i < kBatch; ++i) {
    if (rate_per_s > 0 && i % kFrameDatagrams == 0)
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(int64_t(i) * 1'000'000'000 / rate_per_s));
    send_one();
  }
  const auto sent_at = Steady::now();
  sent_all = true;
  reader.join();
  const double cpu = process_cpu_s() - cpu0;
  const double wall = a.got ? std::chrono::duration<double>(a.last - start).count() : 0;
  state.SetIterationTime(std::max(wall, 1e-6));
  t.sent += kBatch;
  t.delivered += a.got;
  t.send_s += std::chrono::duration<double>(sent_at - start).count();
  t.wall_s += wall;
  t.cpu_s += cpu;
  t.rcvbuf_drops += rcvbuf_errors() - drops0;
}

// Which limit bound a run of ours, from its counters.
// `left_a`: datagrams A's controller handed its connection; the rest of those offered
// were thrown away in A's lane as too late.
void print_limit(int64_t rate_per_s, const Totals& t, int64_t left_a, double quic_lost_pml, uint64_t relay_drops,
                 const testkit::QuicEndpoint::LegAtDrop& leg) {
  const int64_t lane_discards = t.sent - left_a;
  const int64_t after_relay = t.sent - lane_discards - int64_t(relay_drops);
  const int64_t elsewhere = std::max<int64_t>(0, after_relay - t.delivered);
  const char* limit = "none: every datagram arrived";
  if (t.delivered < t.sent) {
    if (lane_discards >= int64_t(relay_drops) && lane_discards >= elsewhere)
      limit = "A's leg: its lane threw video away as too late (the leg's window or send buffer)";
    else if (int64_t(relay_drops) >= elsewhere)
      limit = "the endpoint-to-B leg's congestion window or pacing (relay_send_drops)";
    else if (t.rcvbuf_drops > 0) limit = "a socket receive buffer (rcvbuf_drops)";
    else if (quic_lost_pml > 0) limit = "packets the transport declared lost (quic_lost_pml)";
    else limit = "unexplained: no counter moved";
  }
  std::printf(
      "quic datagrams offered at %s: %lld sent, %lld left A, %llu given up by the endpoint, %lld delivered; "
      "binding limit: %s\n",
      rate_per_s > 0 ? (std::to_string(rate_per_s) + "/s").c_str() : "full speed", static_cast<long long>(t.sent),
      static_cast<long long>(left_a), static_cast<unsigned long long>(relay_drops),
      static_cast<long long>(t.delivered), limit);
  if (relay_drops > 0 && leg.rtt_us > 0) {
    // A window-bound leg carries one window per round trip.
    const double carries = double(leg.cwnd_bytes) / double(kDatagramBytes) / (double(leg.rtt_us) * 1e-6);
    std::printf(
        "  endpoint-to-B leg at its last drop: window %.1f KB, %.1f KB in flight, round trip %.2f ms "
        "(least %.3f ms): about %.0f datagrams a second\n",
        double(leg.cwnd_bytes) / 1024, double(leg.in_flight_bytes) / 1024, double(leg.rtt_us) / 1000,
        double(leg.min_rtt_us) / 1000, carries);
  }
}

void BM_QuicDatagrams(benchmark::State& state) {
#ifndef QV_TEST_SEAMS
  state.SkipWithError("needs a build with test seams");
  return;
#endif
  const int64_t rate = state.range(0);
  Rig rig;
  if (!rig.ok) return state.SkipWithError("the path did not come up");
  rig.endpoint.set_record(false);
  Totals t;
  const uint64_t relay0 = rig.endpoint.send_drops();
  const uint64_t flushes0 = rig.a->sender.counters().video_flushes.load();
  const uint64_t tx0 = rig.a->stats->tx_total.load();
  uint64_t loss_samples = 0, lost_pml = 0;
  for (auto _ : state) {
    one_batch(
        state, *rig.b->events, rate, [&] { rig.a->sender.send(Lane::kScreen, message(2, kDatagramBytes)); }, t);
    rig.a->ctl->sample_own_loss();
    if (const uint32_t pml = rig.a->ctl->own_loss.load(); pml != qv_engine::quic::kUnknownLoss) {
      lost_pml += pml;
      ++loss_samples;
    }
  }
  t.report(state);
  const double quic_lost_pml = loss_samples ? double(lost_pml) / double(loss_samples) : 0;
  const uint64_t relay_drops = rig.endpoint.send_drops() - relay0;
  const uint64_t late_flushes = rig.a->sender.counters().video_flushes.load() - flushes0;
  state.counters["quic_lost_pml"] = quic_lost_pml;
  state.counters["late_flushes"] = double(late_flushes);
  state.counters["relay_send_drops"] = double(relay_drops);
  const auto left_a = int64_t((rig.a->stats->tx_total.load() - tx0) / kDatagramBytes);
  print_limit(rate, t, left_a, quic_lost_pml, relay_drops, rig.endpoint.last_drop());
}

// Plain UDP over the same three hops. Each thread stops when its socket has been quiet
// for 20 ms after the sender finished.
struct UdpSocket {
  UdpSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int buf = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    const timeval quiet{0, 20'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~UdpSocket() { ::close(fd); }
  void send_to(const UdpSocket& to, const uint8_t* p, size_t n) const {
    ::sendto(fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr);
  }
  int fd = -1;
  sockaddr_in addr{};
};

void BM_QuicDatagrams_ref(benchmark::State& state) {
  UdpSocket from, relay, to;
  qv_engine::net::EventQueue events;
  const qv_engine::net::Sender lanes(qv_base::SystemClock::instance());
  Totals t;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread hop([&] {
      std::array<uint8_t, 2048> buf;
      for (;;) {
        const ssize_t n = ::recv(relay.fd, buf.data(), buf.size(), 0);
        if (n > 0) relay.send_to(to, buf.data(), size_t(n));
        else if (done.load()) return;
      }
    });
    std::thread receive([&] {
      for (;;) {
        Bytes b(2048);
        const ssize_t n = ::recv(to.fd, b.data(), b.size(), 0);
        if (n > 0) {
          b.resize(size_t(n));
          events.push(Event{Event::Media{std::move(b)}});
        } else if (done.load()) {
          return;
        }
      }
    });
    one_batch(
        state, events, state.range(0),
        [&] {
          lanes.send(Lane::kScreen, message(2, kDatagramBytes));
          while (auto q = lanes.queues().pop_next(false, true))
            from.send_to(relay, q->bytes.data(), q->bytes.size());
        },
        t);
    done = true;
    hop.join();
    receive.join();
  }
  t.report(state);
}
// Offered 50,000 a second (the rate the path must carry without loss) and as fast as
// the sending thread goes (where a limit shows).
BENCHMARK(BM_QuicDatagrams)->Arg(50'000)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QuicDatagrams_ref)
    ->Arg(50'000)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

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
    // The figure compared is this run's median delay, not the run's fixed length.
    std::vector<double> run(delays_us.end() - std::min<size_t>(delays_us.size(), size_t(100)), delays_us.end());
    std::sort(run.begin(), run.end());
    state.SetIterationTime(run.empty() ? 1.0 : run[run.size() / 2] * 1e-6);
  }
  if (delays_us.empty()) return state.SkipWithError("no voice arrived");
  std::sort(delays_us.begin(), delays_us.end());
  state.counters["p50_us"] = delays_us[delays_us.size() / 2];
  state.counters["p99_us"] = delays_us[std::min(delays_us.size() - 1, delays_us.size() * 99 / 100)];
  state.counters["voice"] = double(delays_us.size());
  // The figures counted, printed: the row above compares the medians.
  std::printf("quic voice delay %s: p50 %.0f us, p99 %.0f us, max %.0f us; %zu of %lld voice datagrams arrived\n",
              video ? "beside 20 Mbit/s of video" : "alone", delays_us[delays_us.size() / 2],
              delays_us[std::min(delays_us.size() - 1, delays_us.size() * 99 / 100)], delays_us.back(),
              delays_us.size(), static_cast<long long>(state.iterations()) * 100);
}

void BM_QuicVoiceDelay(benchmark::State& state) { voice_delay(state, true); }
void BM_QuicVoiceDelay_ref(benchmark::State& state) { voice_delay(state, false); }
BENCHMARK(BM_QuicVoiceDelay)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);
BENCHMARK(BM_QuicVoiceDelay_ref)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

}  // namespace
