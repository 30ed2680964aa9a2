// The QUIC controller task, one attempt with its hello exchange, and the datagram loop
// that runs on an established path. All of it runs on one strand per controller task.
#include "qv_engine/quic/quic.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <variant>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/seams.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/quic/conn.hpp"
#include "qv_engine/quic/feedback.hpp"
#include "qv_engine/quic/inbound.hpp"
#include "qv_engine/rt/blocking.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "support/json/lenient.hpp"
#include "support/json/write.hpp"

namespace qv_engine::quic {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;
using Strand = asio::strand<asio::io_context::executor_type>;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kLogTarget = "qv_engine::quic";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kFeedbackQueueMax = 128;
constexpr size_t kResendQueueMax = 512;
constexpr size_t kSendBufferLow = 4600;  // about four full datagrams
constexpr auto kSendBufferWait = std::chrono::milliseconds(2);
constexpr int kReadBatch = 63;  // packets read after the first before the connection answers
// Socket buffers for bursts of full-size datagrams; the system may grant less.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
constexpr size_t kHelloChunk = 256;
constexpr size_t kHelloMax = 4096;
constexpr uint32_t kScreenKind = 2;

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// A wake-up on one strand: notify() is remembered until the next wait takes it.
class Signal {
 public:
  explicit Signal(const Strand& s) : timer_(s, SteadyTime::max()) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  // Waits until notified or `until`; true when notified.
  asio::awaitable<bool> wait_until(SteadyTime until) {
    if (!pending_) {
      timer_.expires_at(until);
      co_await timer_.async_wait(kTuple);
    }
    const bool got = pending_;
    pending_ = false;
    co_return got;
  }
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration d) {
    if (!pending_) {
      timer_.expires_after(d);
      co_await timer_.async_wait(kTuple);
    }
    const bool got = pending_;
    pending_ = false;
    co_return got;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace

// ---- Small pure pieces ----

std::chrono::milliseconds retry_wait(Outcome::Kind kind, uint32_t failures, const Limits& limits) {
  switch (kind) {
    case Outcome::Kind::kUnavailable: {
      const size_t steps = limits.unavailable_waits.size();
      return limits.unavailable_waits[std::min<size_t>(std::max<uint32_t>(failures, 1), steps) - 1];
    }
    case Outcome::Kind::kLost: return limits.lost_wait;
    default: return std::chrono::milliseconds(0);
  }
}

std::optional<uint32_t> loss_sample(uint64_t sent, uint64_t lost, LossMarks& marks) {
  const uint64_t d_sent = sent > marks.sent ? sent - marks.sent : 0;
  if (d_sent <= 24) return std::nullopt;
  const uint64_t d_lost = lost > marks.lost ? lost - marks.lost : 0;
  marks = LossMarks{sent, lost};
  return uint32_t(std::min<uint64_t>(1000, d_lost * 1000 / d_sent));
}

std::string hello_line(const std::string& cid, const std::string& token) {
  // Compact, keys in this order; the dump escapes whatever the texts hold.
  nlohmann::ordered_json j;
  j["cid"] = cid;
  j["token"] = token;
  j["v"] = 1;
  return qv_json::dump(j) + "\n";
}

std::expected<HelloAnswer, std::string> parse_hello_answer(std::string_view line) {
  if (!qv_json::depth_within(line, qv_json::kMaxRelayDepth)) return std::unexpected("nested too deep");
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  HelloAnswer a;
  if (const auto* ok = qv_json::lenient::field(v, "ok"); ok && ok->is_boolean() && ok->get<bool>()) {
    a.ok = true;
    return a;
  }
  a.code = qv_json::lenient::u64(v, "code");
  return a;
}

// ---- The controller ----

// One controller task: what it shares with the link's connection, and its strand.
struct Task {
  Task(asio::io_context& io, const net::PathStart& p)
      : rt(*p.rt),
        strand(asio::make_strand(io)),
        endpoint(p.endpoint),
        token(p.token),
        cid(p.cid),
        sender(*p.sender),
        stats(p.stats),
        events(p.events),
        clock(*p.clock),
        stop_timer(strand, SteadyTime::max()),
        ctl_wake(strand),
        out_wake(strand) {}
  runtime::Runtime& rt;
  Strand strand;
  const std::string endpoint;
  const std::string token;
  const std::string cid;
  const net::Sender sender;
  const std::shared_ptr<net::LinkStats> stats;
  const std::shared_ptr<net::EventQueue> events;
  const qv_base::Clock& clock;
  asio::steady_timer stop_timer;  // cancelled when the link stops the task
  Signal ctl_wake;                // the switch changed, or the clock moved
  Signal out_wake;                // the datagram sender has something to do
  bool stopped = false;           // strand only
};

struct QuicCtl::Impl {
  explicit Impl(Limits l) : limits(l) {}
  const Limits limits;

  mutable std::mutex state_mutex;
  std::string state = "off";  // guarded by state_mutex

  std::mutex conn_mutex;
  std::shared_ptr<Conn::Counters> conn;  // guarded by conn_mutex; present only while up
  LossMarks marks;                       // guarded by conn_mutex

  std::mutex out_mutex;
  std::deque<Bytes> out_queue;  // guarded by out_mutex

  std::mutex cache_mutex;
  SendCache cache;  // guarded by cache_mutex

  std::mutex task_mutex;
  std::shared_ptr<Task> task;  // guarded by task_mutex: the running controller task

  std::atomic<uint64_t> ctl_generation{0};
  std::atomic<int64_t> retry_at_us{0};

  void set_state(std::string s) {
    std::lock_guard lock(state_mutex);
    state = std::move(s);
  }
  std::shared_ptr<Task> current() {
    std::lock_guard lock(task_mutex);
    return task;
  }
  void clear_out_queue() {
    std::deque<Bytes> gone;
    {
      std::lock_guard lock(out_mutex);
      gone.swap(out_queue);
    }
  }
};

namespace {

const char* transport_env() { return std::getenv("QV_TRANSPORT"); }

// Wakes the datagram sender of the running task, from any thread.
void poke_sender(QuicCtl::Impl& impl) {
  if (auto t = impl.current()) asio::post(t->strand, [t] { t->out_wake.notify(); });
}

}  // namespace

QuicCtl::QuicCtl() : QuicCtl(Limits{}) {}

QuicCtl::QuicCtl(Limits limits)
    : net::DatagramPath([this] { poke_sender(*impl_); }), impl_(std::make_unique<Impl>(limits)) {
  const char* env = transport_env();
  enabled_.store(!(env && std::string_view(env) == "wss"));
}

QuicCtl::~QuicCtl() { stop(); }

std::string QuicCtl::state() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->state;
}

void QuicCtl::set_enabled(bool on) {
  enabled_.store(on, std::memory_order_release);
  impl_->ctl_generation.fetch_add(1, std::memory_order_acq_rel);
  if (auto t = impl_->current()) asio::post(t->strand, [t] { t->ctl_wake.notify(); });
}

void QuicCtl::recheck_clock_for_test() {
  if (auto t = impl_->current()) asio::post(t->strand, [t] { t->ctl_wake.notify(); });
}

void QuicCtl::sample_own_loss() {
  std::lock_guard lock(impl_->conn_mutex);
  if (!impl_->conn) return;
  const Conn::Counters& c = *impl_->conn;
  rtt_ms.store(c.rtt_us.load(std::memory_order_relaxed) / 1000, std::memory_order_relaxed);
  if (auto loss = loss_sample(c.datagrams_sent.load(std::memory_order_relaxed),
                              c.datagrams_lost.load(std::memory_order_relaxed), impl_->marks))
    own_loss.store(*loss, std::memory_order_relaxed);
}

void QuicCtl::feedback(Bytes packet) {
  if (!up.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(impl_->out_mutex);
    if (impl_->out_queue.size() >= kFeedbackQueueMax) return;
    impl_->out_queue.push_back(std::move(packet));
  }
  out_wake.notify();
}

void QuicCtl::connection_open(bool has_endpoint) {
  if (!has_endpoint) impl_->set_state("off (no QUIC address from the site)");
}

// ---- The attempt's UDP driver ----

namespace {

// One attempt's socket and connection, on the task's strand. Reads packets as they come,
// writes what the connection has ready, and keeps the connection's timer.
struct ClientIo : std::enable_shared_from_this<ClientIo> {
  ClientIo(const Strand& s, udp::socket sock) : strand(s), socket(std::move(sock)), timer(s), changed(s) {}

  Strand strand;
  udp::socket socket;
  udp::endpoint remote_ep;
  Addr local;
  Addr remote;
  std::unique_ptr<Conn> conn;
  asio::steady_timer timer;
  Signal changed;  // handshake progress, hello data, or the connection ended
  std::array<uint8_t, 65536> rbuf{};
  udp::endpoint from;
  bool flush_posted = false;
  uint64_t armed_ns = UINT64_MAX;  // the deadline the timer waits for; UINT64_MAX: none
  bool closed = false;
  bool handshake_seen = false;  // the handshake's completion has been signalled
  std::function<void(ByteView)> on_datagram;
  std::function<void(int64_t, ByteView, bool)> on_stream;

  void emit(ByteView p) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(p.data(), p.size()), remote_ep, 0, ec);  // non-blocking: a full buffer drops it
  }
  void flush_now() {
    if (closed) return;
    const bool alive = conn->flush(transport_now_ns(), [this](ByteView p) { emit(p); });
    if (!alive) {
      changed.notify();
      return;
    }
    arm_timer();
  }
  void schedule_flush() {
    if (flush_posted || closed) return;
    flush_posted = true;
    asio::post(strand, [self = shared_from_this()] {
      self->flush_posted = false;
      self->flush_now();
    });
  }
  void arm_timer() {
    const uint64_t at = conn->expiry_ns();
    // Re-arming costs a system call and a cancelled wait; most flushes leave the deadline
    // where it was.
    if (at == UINT64_MAX || at == armed_ns) return;
    armed_ns = at;
    const uint64_t now = transport_now_ns();
    timer.expires_after(std::chrono::nanoseconds(at > now ? at - now : 0));
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed) return;
      self->armed_ns = UINT64_MAX;
      if (!self->conn->on_expiry(transport_now_ns())) {
        self->conn->flush(transport_now_ns(), [&](ByteView p) { self->emit(p); });
        self->changed.notify();
        return;
      }
      self->flush_now();
    });
  }
  // Feeds one packet; false once the connection is over.
  bool take(size_t n) {
    Addr a;
    std::memcpy(&a.storage, from.data(), from.size());
    a.len = socklen_t(from.size());
    return conn->read(ByteView(rbuf.data(), n), a, transport_now_ns());
  }
  void read() {
    socket.async_receive_from(
        asio::buffer(rbuf), from, [self = shared_from_this()](boost::system::error_code ec, size_t n) {
          if (self->closed) return;
          if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // An ICMP error on a connected path and the like: keep listening, the transport's
            // own timers decide when the connection is gone.
            return self->read();
          }
          // Whatever else has arrived is read too before answering: one flush (and one ACK)
          // for a burst instead of one a packet, which keeps up with a fast sender.
          bool alive = self->take(n);
          for (int more = 0; alive && more < kReadBatch; ++more) {
            boost::system::error_code again;
            const size_t m = self->socket.receive_from(asio::buffer(self->rbuf), self->from, 0, again);
            if (again) break;  // would block: the socket is drained
            alive = self->take(m);
          }
          if (!alive) {
            self->conn->flush(transport_now_ns(), [&](ByteView p) { self->emit(p); });
            self->changed.notify();
          } else {
            if (!self->handshake_seen && self->conn->handshake_done()) {
              self->handshake_seen = true;
              self->changed.notify();
            }
            self->flush_now();
          }
          self->read();
        });
  }
  // Closes the connection with an application code and reason, and the socket.
  void close(std::string_view reason) {
    if (closed) return;
    if (conn) conn->close(0, reason, transport_now_ns(), [this](ByteView p) { emit(p); });
    closed = true;
    boost::system::error_code ec;
    timer.cancel();
    socket.close(ec);
    changed.notify();
  }
};

struct Step {
  std::shared_ptr<ClientIo> io;
  std::optional<Outcome> fail;
};

Outcome unavailable(std::string text) { return Outcome{Outcome::Kind::kUnavailable, std::move(text)}; }
Outcome refused(std::string text) { return Outcome{Outcome::Kind::kRefused, std::move(text)}; }

// quic::attempt steps 1-6: the endpoint check, the name lookup, the socket, the
// configuration, the connection and its handshake.
asio::awaitable<Step> connect(Task& t, const Limits& limits, std::shared_ptr<ClientIo>& io_out) {
  auto cs = co_await asio::this_coro::cancellation_state;
  auto allowed = policy::check_quic(t.endpoint);
  if (!allowed) co_return Step{nullptr, refused(allowed.error())};
  const std::string host = allowed->host;
  const uint16_t port = allowed->port;

  // The name lookup, within its limit.
  udp::endpoint target;
  if (auto route = qv_base::seams::route_for(host, port)) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(route->ip, ec);
    if (ec) co_return Step{nullptr, unavailable("dns: " + ec.message())};
    target = udp::endpoint(ip, route->port);
  } else {
    udp::resolver resolver(t.strand);
    asio::steady_timer limit(t.strand, limits.dns);
    auto got = co_await (resolver.async_resolve(host, std::to_string(port), kTuple) || limit.async_wait(kTuple));
    if (cancelled(cs)) co_return Step{nullptr, unavailable("stopped")};
    if (got.index() == 1) co_return Step{nullptr, unavailable("dns timeout")};
    auto [ec, results] = std::get<0>(std::move(got));
    if (ec) co_return Step{nullptr, unavailable("dns: " + ec.message())};
    if (results.empty()) co_return Step{nullptr, unavailable("no address")};
    target = results.begin()->endpoint();
  }

  // One fresh UDP socket per attempt, on the wildcard address of the target's family.
  udp::socket sock(t.strand);
  boost::system::error_code ec;
  const udp::endpoint wildcard(target.address().is_v6() ? udp::v6() : udp::v4(), 0);
  sock.open(wildcard.protocol(), ec);
  if (!ec) sock.bind(wildcard, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) co_return Step{nullptr, unavailable("udp: " + ec.message())};
  {
    boost::system::error_code ignored;  // a smaller buffer only makes bursts lossier
    sock.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
    sock.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
  }
  auto io = std::make_shared<ClientIo>(t.strand, std::move(sock));
  io_out = io;  // from here on, whoever ends the attempt closes the socket
  io->remote_ep = target;
  const udp::endpoint bound = io->socket.local_endpoint(ec);
  if (ec) co_return Step{nullptr, unavailable("udp: " + ec.message())};
  std::memcpy(&io->local.storage, bound.data(), bound.size());
  io->local.len = socklen_t(bound.size());
  std::memcpy(&io->remote.storage, target.data(), target.size());
  io->remote.len = socklen_t(target.size());

  // Loading the system trust store takes a while: it runs on the blocking pool.
  auto cfg = co_await runtime::post_blocking(t.rt, [] { return client_config(); });
  if (cancelled(cs)) co_return Step{io, unavailable("stopped")};
  if (!cfg) co_return Step{io, refused("tls: " + cfg.error())};

  ClientIo* raw = io.get();
  Conn::Events events{.datagram =
                          [raw](ByteView d) {
                            if (raw->on_datagram) raw->on_datagram(d);
                          },
                      .stream =
                          [raw](int64_t id, ByteView d, bool fin) {
                            if (raw->on_stream) raw->on_stream(id, d, fin);
                          }};
  auto conn = Conn::client(*cfg, host, io->local, io->remote, std::move(events), transport_now_ns());
  if (!conn) co_return Step{io, unavailable("connect: " + conn.error())};
  io->conn = std::move(*conn);
  io->read();
  io->flush_now();

  // The handshake and the hello wait on the network in real time: their limits run on the
  // process clock, which a test's fake clock does not hold back.
  const qv_base::Clock& real = qv_base::SystemClock::instance();
  const int64_t deadline_us = real.now_us() + std::chrono::microseconds(limits.handshake).count();
  while (!io->conn->handshake_done()) {
    if (io->conn->over()) co_return Step{io, unavailable("handshake: " + io->conn->error())};
    const int64_t left_us = deadline_us - real.now_us();
    if (left_us <= 0) co_return Step{io, unavailable("udp blocked or no answer")};
    co_await io->changed.wait_for(std::chrono::microseconds(left_us));
    if (cancelled(cs)) co_return Step{io, unavailable("stopped")};
  }
  co_return Step{io, std::nullopt};
}

// quic::attempt step 7: the hello on a fresh bidirectional stream. The answer line, or the
// failure.
asio::awaitable<std::variant<std::string, Outcome>> hello(Task& t, ClientIo& io, const Limits& limits) {
  auto cs = co_await asio::this_coro::cancellation_state;
  auto id = io.conn->open_stream();
  if (!id) co_return unavailable("hello: " + id.error());
  std::string buf;
  bool ended = false;
  bool full = false;
  io.on_stream = [&, sid = *id](int64_t stream, ByteView data, bool fin) {
    if (stream != sid) return;
    // Read in chunks of up to 256 bytes until a line feed, the end, or a full buffer.
    for (size_t at = 0; at < data.size() && !full; at += kHelloChunk) {
      if (buf.find('\n') != std::string::npos) break;
      if (buf.size() > kHelloMax) {
        full = true;
        break;
      }
      const size_t n = std::min(kHelloChunk, data.size() - at);
      buf.append(reinterpret_cast<const char*>(data.data() + at), n);
    }
    if (fin) ended = true;
    io.changed.notify();
  };
  const std::string line = hello_line(t.cid, t.token);
  io.conn->write_stream(*id, ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size()), true);
  io.flush_now();
  const qv_base::Clock& real = qv_base::SystemClock::instance();
  const int64_t deadline_us = real.now_us() + std::chrono::microseconds(limits.hello).count();
  for (;;) {
    if (buf.find('\n') != std::string::npos || ended || full) break;
    if (io.conn->over()) {
      io.on_stream = nullptr;
      co_return unavailable("hello: " + io.conn->error());
    }
    const int64_t left_us = deadline_us - real.now_us();
    if (left_us <= 0) {
      io.on_stream = nullptr;
      co_return unavailable("hello timeout");
    }
    co_await io.changed.wait_for(std::chrono::microseconds(left_us));
    if (cancelled(cs)) break;
  }
  io.on_stream = nullptr;  // the stream is dropped after the answer
  const size_t lf = buf.find('\n');
  co_return lf == std::string::npos ? buf : buf.substr(0, lf);
}

// ---- The datagram loop ----

struct Loop {
  Task& t;
  QuicCtl& ctl;
  QuicCtl::Impl& impl;
  ClientIo& io;
  const Limits& limits;
  int64_t last_rx_us;
  NackMemo nacks;
  double budget = 0;
  int64_t refill_at_us;

  void receive(ByteView d) {
    const int64_t now_us = t.clock.now_us();
    last_rx_us = now_us;
    const Inbound in = classify_inbound(d);
    if (in.route == Inbound::Route::kFeedback) return on_feedback(d, now_us);
    t.stats->count_rx(in.traffic_class, d.size());
    t.events->push(net::Event{net::Event::Media{Bytes(d.begin(), d.end())}});
  }

  void on_feedback(ByteView d, int64_t now_us) {
    const auto f = parse_feedback(d);
    if (!f) return;
    if (f->type == Feedback::Type::kReport) {
      ctl.loss_to_you.store(f->report.loss_to_you, std::memory_order_relaxed);
      ctl.worst_listener.store(f->report.worst_listener, std::memory_order_relaxed);
      ctl.your_uplink.store(f->report.your_uplink == 0xFFFF ? kUnknownLoss : f->report.your_uplink,
                            std::memory_order_relaxed);
      return;
    }
    if (!nacks.admit(f->nack, now_us)) return;
    ctl.nacks_received.fetch_add(1, std::memory_order_relaxed);
    std::vector<Bytes> copies;
    {
      std::lock_guard lock(impl.cache_mutex);
      copies = impl.cache.get(f->nack.frame, f->nack);
    }
    const size_t n = copies.size();
    {
      std::lock_guard lock(impl.out_mutex);
      for (Bytes& c : copies) {
        if (impl.out_queue.size() >= kResendQueueMax) break;
        impl.out_queue.push_back(std::move(c));
      }
    }
    ctl.resent.fetch_add(n, std::memory_order_relaxed);
    t.out_wake.notify();
  }

  std::optional<Bytes> next_ready_packet() {
    std::lock_guard lock(impl.out_mutex);
    if (impl.out_queue.empty()) return std::nullopt;
    Bytes b = std::move(impl.out_queue.front());
    impl.out_queue.pop_front();
    return b;
  }

  // Sending: ready-made packets first, then the lanes' messages in datagram mode, video
  // under the pacing budget.
  asio::awaitable<std::string> send() {
    auto cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      if (cancelled(cs)) co_return std::string();
      if (io.conn->over()) co_return "closed: " + io.conn->error();
      if (io.conn->datagram_send_free() < kSendBufferLow) {
        io.flush_now();
        asio::steady_timer pause(t.strand, kSendBufferWait);
        co_await pause.async_wait(kTuple);
        continue;
      }
      if (auto ready = next_ready_packet()) {
        (void)io.conn->send_datagram(std::move(*ready));  // a failure drops that packet only
        io.schedule_flush();
        continue;
      }
      const int64_t now_us = t.clock.now_us();
      const double rate = double(t.sender.pace_bps().load(std::memory_order_relaxed)) / 8.0;  // bytes per second
      if (rate > 0) {
        const double elapsed_s = double(std::max<int64_t>(0, now_us - refill_at_us)) / 1e6;
        budget = std::min(budget + rate * elapsed_s, std::max(0.05 * rate, 16384.0));
      }
      refill_at_us = now_us;
      const bool media_ok = rate <= 0 || budget > 0;
      auto q = t.sender.queues().pop_next(/*datagram_writer=*/true, media_ok);
      if (!q) {
        if (!media_ok && t.sender.has_video()) {
          // Only video waits for the budget: new voice, feedback or resends wake this
          // wait, so nothing else queues behind paced video.
          auto wait = std::chrono::microseconds(int64_t(-budget / rate * 1e6));
          wait = std::clamp<std::chrono::microseconds>(wait, std::chrono::milliseconds(1), limits.pacing_wait_max);
          if (!ctl.out_wake.take()) co_await t.out_wake.wait_for(wait);
        } else if (!ctl.out_wake.take()) {
          co_await t.out_wake.wait_until(SteadyTime::max());
        }
        continue;
      }
      const size_t len = q->bytes.size();
      if (rate > 0 && q->traffic_class == net::kClassVideo) budget -= double(len);
      if (len >= 3 && q->bytes[2] == kScreenKind) {
        std::lock_guard lock(impl.cache_mutex);
        impl.cache.put(q->bytes, now_us);
      }
      const uint8_t cls = q->traffic_class;
      switch (io.conn->send_datagram(std::move(q->bytes))) {
        case Conn::Send::kQueued:
          t.stats->tx_total.fetch_add(len, std::memory_order_relaxed);
          t.stats->count_tx(cls, len);
          io.schedule_flush();
          break;
        case Conn::Send::kTooLarge: break;  // too large for the path now: dropped
        case Conn::Send::kUnsupported: co_return std::string("send: datagrams not supported by the peer");
        case Conn::Send::kClosed: co_return "send: " + io.conn->error();
      }
    }
  }

  // Watchdog: the relay must send something at least every 2.5 s; the switch is obeyed.
  asio::awaitable<std::string> watch() {
    auto cs = co_await asio::this_coro::cancellation_state;
    asio::steady_timer tick(t.strand);
    for (;;) {
      if (cancelled(cs)) co_return std::string();
      if (t.clock.now_us() - last_rx_us > int64_t(limits.silence.count()) * 1000) {
        co_return "no datagrams for " + silence_text();
      }
      if (!ctl.enabled()) co_return std::string();
      tick.expires_after(limits.watchdog_tick);
      co_await tick.async_wait(kTuple);
    }
  }
  std::string silence_text() const {
    const auto ms = limits.silence.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                          : std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) + " s";
  }

  // Receiving runs inside the socket's handler; this waits for the connection to end.
  asio::awaitable<std::string> closed() {
    auto cs = co_await asio::this_coro::cancellation_state;
    while (!io.conn->over()) {
      co_await io.changed.wait_until(SteadyTime::max());
      if (cancelled(cs)) co_return std::string();
    }
    co_return "closed: " + io.conn->error();
  }
};

asio::awaitable<std::string> serve(Task& t, QuicCtl& ctl, QuicCtl::Impl& impl, ClientIo& io,
                                   const Limits& limits) {
  const int64_t now_us = t.clock.now_us();
  Loop loop{t, ctl, impl, io, limits, now_us, {}, 0.0, now_us};
  io.on_datagram = [&loop](ByteView d) { loop.receive(d); };
  auto ended = co_await (loop.send() || loop.watch() || loop.closed());
  io.on_datagram = nullptr;
  co_return std::visit([](std::string& s) { return std::move(s); }, ended);
}

// quic::attempt: one try, from the endpoint check to the end of an established path.
asio::awaitable<Outcome> attempt(Task& t, QuicCtl& ctl, QuicCtl::Impl& impl, std::shared_ptr<ClientIo>& io_out) {
  const Limits& limits = impl.limits;
  Step step = co_await connect(t, limits, io_out);
  if (step.fail) co_return std::move(*step.fail);
  ClientIo& io = *step.io;

  auto answer_line = co_await hello(t, io, limits);
  if (auto* fail = std::get_if<Outcome>(&answer_line)) co_return std::move(*fail);
  auto answer = parse_hello_answer(std::get<std::string>(answer_line));
  if (!answer) co_return unavailable("hello: " + answer.error());
  if (!answer->ok) {
    const std::string text = "relay said " + std::to_string(answer->code);
    const bool final = answer->code == 401 || answer->code == 403 || answer->code == 410;
    co_return final ? refused(text) : unavailable(text);
  }

  if (io.conn->max_datagram() < kMinDatagramBytes) {
    io.close("small");
    co_return unavailable("datagrams too small on this path");
  }

  {
    std::lock_guard lock(impl.conn_mutex);
    impl.conn = io.conn->counters();
  }
  ctl.up.store(true, std::memory_order_release);
  impl.set_state("on");
  qv_base::log::info(kLogTarget, "quic media path up to {}", t.endpoint);
  t.sender.stream_wake().notify();  // what waited for the stream may now go by datagram
  std::string end = co_await serve(t, ctl, impl, io, limits);
  io.close("bye");
  if (end.empty()) co_return Outcome{Outcome::Kind::kSwitchedOff, {}};
  co_return Outcome{Outcome::Kind::kLost, std::move(end)};
}

// Takes the path down: after each attempt, and when the task ends or is aborted.
void path_down(Task& t, QuicCtl& ctl, QuicCtl::Impl& impl) {
  if (ctl.up.exchange(false, std::memory_order_acq_rel)) ctl.paths_lost.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(impl.conn_mutex);
    impl.conn.reset();
  }
  impl.clear_out_queue();
  t.sender.stream_wake().notify();  // messages that waited for datagrams now leave by WebSocket
  ctl.out_wake.notify();
}

// Waits until `at_us` on the link's clock, or a change of the switch; true when woken by
// the switch. The clock is re-read at least every clock_poll.
asio::awaitable<bool> wait_until(Task& t, QuicCtl::Impl& impl, int64_t at_us) {
  auto cs = co_await asio::this_coro::cancellation_state;
  const uint64_t seen = impl.ctl_generation.load(std::memory_order_acquire);
  for (;;) {
    if (impl.ctl_generation.load(std::memory_order_acquire) != seen) co_return true;
    const int64_t left_us = at_us - t.clock.now_us();
    if (left_us <= 0) co_return false;
    const auto step =
        std::min<std::chrono::microseconds>(std::chrono::microseconds(left_us), impl.limits.clock_poll);
    co_await t.ctl_wake.wait_for(step);
    if (cancelled(cs)) co_return false;
  }
}

// quic::run: the controller task.
asio::awaitable<void> run(std::shared_ptr<Task> t, QuicCtl& ctl, QuicCtl::Impl& impl) {
  struct Guard {
    Task& t;
    QuicCtl& ctl;
    QuicCtl::Impl& impl;
    std::shared_ptr<ClientIo> io;
    ~Guard() {
      if (io) io->close("bye");
      path_down(t, ctl, impl);
      impl.retry_at_us.store(0, std::memory_order_release);
    }
  } guard{*t, ctl, impl, nullptr};
  auto cs = co_await asio::this_coro::cancellation_state;
  uint32_t failures = 0;
  for (;;) {
    if (cancelled(cs)) co_return;
    // Read before the switch: set_enabled stores the switch first, so a change after this
    // line is seen by the wait below.
    const uint64_t seen = impl.ctl_generation.load(std::memory_order_acquire);
    if (!ctl.enabled()) {
      impl.set_state("off (WebSocket only)");
      while (impl.ctl_generation.load(std::memory_order_acquire) == seen) {
        co_await t->ctl_wake.wait_until(SteadyTime::max());
        if (cancelled(cs)) co_return;
      }
      continue;
    }
    impl.set_state("trying");
    Outcome out = co_await attempt(*t, ctl, impl, guard.io);
    if (cancelled(cs)) co_return;
    if (guard.io) guard.io->close("bye");
    guard.io.reset();
    path_down(*t, ctl, impl);
    switch (out.kind) {
      case Outcome::Kind::kUnavailable:
        qv_base::log::info(kLogTarget, "quic not available: {}", out.text);
        impl.set_state("failed: " + out.text);
        ++failures;
        break;
      case Outcome::Kind::kRefused:
        qv_base::log::info(kLogTarget, "quic refused: {}", out.text);
        impl.set_state("failed: " + out.text);
        co_return;
      case Outcome::Kind::kLost:
        qv_base::log::info(kLogTarget, "quic path lost: {}", out.text);
        impl.set_state("failed: " + out.text);
        failures = 0;
        break;
      case Outcome::Kind::kSwitchedOff: break;
    }
    const auto wait = retry_wait(out.kind, failures, impl.limits);
    if (wait.count() > 0) {
      const int64_t at_us = t->clock.now_us() + int64_t(wait.count()) * 1000;
      impl.retry_at_us.store(at_us, std::memory_order_release);
      co_await wait_until(*t, impl, at_us);
      impl.retry_at_us.store(0, std::memory_order_release);
    }
  }
}

}  // namespace

// ---- Starting and stopping ----

namespace {

asio::awaitable<void> wait_stop(std::shared_ptr<Task> t) {
  if (t->stopped) co_return;
  co_await t->stop_timer.async_wait(kTuple);
}

asio::awaitable<void> run_until_stopped(std::shared_ptr<Task> t, QuicCtl& ctl, QuicCtl::Impl& impl) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await (run(t, ctl, impl) || wait_stop(t));
  } catch (const std::exception& e) {
    // Nothing in the controller should throw; if something does, the path stays off.
    qv_base::log::error(kLogTarget, "quic controller failed: {}", e.what());
  }
}

}  // namespace

int64_t QuicCtl::retry_at_us() const { return impl_->retry_at_us.load(std::memory_order_acquire); }

void QuicCtl::start(const net::PathStart& p) {
  if (!p.rt || !p.sender || !p.clock || !p.stats || !p.events) return;
  auto t = std::make_shared<Task>(p.rt->io(), p);
  std::shared_ptr<Task> previous;
  {
    std::lock_guard lock(impl_->task_mutex);
    previous = std::exchange(impl_->task, t);
  }
  if (previous)
    asio::post(previous->strand, [previous] {
      previous->stopped = true;
      previous->stop_timer.cancel();
    });
  asio::co_spawn(t->strand, run_until_stopped(t, *this, *impl_), asio::detached);
}

void QuicCtl::stop() {
  std::shared_ptr<Task> t;
  {
    std::lock_guard lock(impl_->task_mutex);
    t = std::move(impl_->task);
  }
  if (t)
    asio::post(t->strand, [t] {
      t->stopped = true;
      t->stop_timer.cancel();
    });
}

}  // namespace qv_engine::quic
