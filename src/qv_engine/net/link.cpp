// The relay link's task and its connections on the runtime. The decisions they take
// (outcomes, retries, the keepalive and pacing schedule) live in link_rules.cpp.
#include "qv_engine/net/link.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>
#include <limits>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "support/json/lenient.hpp"
#include "qv_engine/net/dial_io.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/net/tls.hpp"
#include "qv_engine/rt/runtime.hpp"

namespace qv_engine::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kLogTarget = "qv_engine::net";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t kMaxMessageBytes = 256 * 1024;
constexpr size_t kReadBufferBytes = 128 * 1024;
// Relay JSON nested deeper than this is dropped: no relay message needs it, and the
// owner's recursive readers should never see it.
constexpr int kMaxJsonDepth = 64;

void add(std::atomic<uint64_t>& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

Retry moved() { return Retry{Retry::Kind::kMoved, true, "moved to another relay"}; }

}  // namespace

// ---- The link's shared state ----

using Strand = asio::strand<asio::io_context::executor_type>;
using Ws = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

struct Link::Shared {
  Shared(runtime::Runtime& r, std::shared_ptr<TokenSource> t, std::string c, std::string p, std::string q,
         const qv_base::Clock& k, LinkLimits l)
      : rt(r),
        strand(asio::make_strand(r.io())),
        tokens(std::move(t)),
        cid(std::move(c)),
        proxy(std::move(p)),
        suffix(std::move(q)),
        clock(k),
        limits(l),
        stats(std::make_shared<LinkStats>()),
        events(std::make_shared<EventQueue>()),
        stop_timer(strand, SteadyTime::max()),
        poke(strand, SteadyTime::max()) {}

  // Wakes the connection loop from any thread.
  void poke_loop() {
    asio::post(strand, [w = self] {
      if (auto s = w.lock()) s->poke.cancel();
    });
  }

  runtime::Runtime& rt;
  Strand strand;
  const std::shared_ptr<TokenSource> tokens;
  const std::string cid;
  const std::string proxy;
  const std::string suffix;
  const qv_base::Clock& clock;
  const LinkLimits limits;
  const std::shared_ptr<LinkStats> stats;
  std::optional<Sender> sender;  // set once, right after construction
  const std::shared_ptr<EventQueue> events;
  std::atomic<bool> stopped{false};
  std::weak_ptr<Shared> self;
  // Strand only. `stop` wakes its current waiters by cancelling their wait, which leaves
  // nothing stored for later ones. `poke` is the connection loop's sleep.
  asio::steady_timer stop_timer;
  asio::steady_timer poke;
};

namespace {

using SharedPtr = std::shared_ptr<Link::Shared>;

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// One connection's stream and read state. Shared with the pending read's handler so that
// it stays alive until that handler has run, however the connection ends.
struct Conn {
  Conn(tls::ClientConfig c, const Strand& strand) : cfg(std::move(c)), watchdog(strand) {
    rbuf.reserve(kReadBufferBytes);
  }
  tls::ClientConfig cfg;  // the TLS stream refers to it: declared first, destroyed last
  std::optional<Ws> ws;
  asio::steady_timer watchdog;  // ends a write that takes longer than its limit
  uint64_t write_seq = 0;       // which write the watchdog is armed for
  bool stalled = false;
  beast::flat_buffer rbuf;  // grows to the largest message (at most 256 KiB) and is reused
  bool read_done = false;
  bool too_big = false;  // the message being read went over the size limit
  boost::system::error_code read_ec;
  // The relay's close frame, once one has arrived (1005 when it had no code). It decides
  // the outcome, whatever a read or write that fails because of it reports.
  std::optional<uint16_t> close_code;
  bool welcomed = false;
  // The QUIC endpoint the token source named after the handshake, the relay token, and
  // whether this connection has started its datagram path.
  std::optional<std::string> quic_endpoint;
  std::string token;
  bool path_started = false;
};

// Reads the rest of one message, piece by piece, so that a message over the size limit is
// refused here as what it is (the WebSocket layer would end it with a closing handshake
// whose teardown error replaces the size error).
void read_more(const std::shared_ptr<Conn>& c, const SharedPtr& s) {
  c->ws->async_read_some(c->rbuf, kMaxMessageBytes + 1 - c->rbuf.size(),
                         [c, s](boost::system::error_code ec, size_t) {
                           if (!ec && c->rbuf.size() > kMaxMessageBytes) {
                             c->too_big = true;
                             ec = websocket::error::message_too_big;
                           } else if (!ec && !c->ws->is_message_done()) {
                             return read_more(c, s);
                           }
                           c->read_ec = ec;
                           c->read_done = true;
                           s->poke.cancel();
                         });
}

void start_read(const std::shared_ptr<Conn>& c, const SharedPtr& s) {
  c->read_done = false;
  c->rbuf.consume(c->rbuf.size());
  read_more(c, s);
}

// Stops the datagram path and closes the socket when the connection ends, however it ends.
struct ConnEnd {
  std::shared_ptr<Conn> conn;
  LinkStats& stats;
  DatagramPath& path;
  ~ConnEnd() {
    if (conn && conn->path_started) path.stop();
    stats.socket.store(-1, std::memory_order_relaxed);
    if (conn && conn->ws) {
      boost::system::error_code ec;
      beast::get_lowest_layer(*conn->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*conn->ws).socket().close(ec);
    }
  }
};

// Closes the connection's socket after `limit` unless cancelled or re-armed first.
void arm_watchdog(const std::shared_ptr<Conn>& c, std::chrono::milliseconds limit) {
  const uint64_t arm = ++c->write_seq;
  c->watchdog.expires_after(limit);
  c->watchdog.async_wait([c, arm](boost::system::error_code ec) {
    if (ec || c->write_seq != arm) return;  // what it guarded finished first
    c->stalled = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*c->ws).socket().close(ignored);
  });
}

void disarm_watchdog(Conn& c) {
  ++c.write_seq;
  c.watchdog.cancel();
}

// Writes one message within the write limit. Empty on success, else the reason. The
// limit is a watchdog that closes the socket, so a write costs no extra task or timer.
asio::awaitable<std::optional<Retry>> write_limited(std::shared_ptr<Conn> c, const LinkLimits& limits,
                                                    bool text, asio::const_buffer bytes, bool lane_message) {
  arm_watchdog(c, limits.write);
  c->ws->text(text);
  auto [ec, n] = co_await c->ws->async_write(bytes, kTuple);
  disarm_watchdog(*c);
  if (c->stalled) co_return Retry{Retry::Kind::kWrite, c->welcomed, "write stalled " + limit_text(limits.write)};
  if (ec)
    co_return Retry{Retry::Kind::kWrite, c->welcomed, lane_message ? "write: " + ec.message() : "write failed"};
  co_return std::nullopt;
}

asio::awaitable<std::expected<RelayToken, TokenError>> fetch_token(SharedPtr s, bool& stopped_out) {
  struct Slot {
    explicit Slot(Strand& st) : timer(st, SteadyTime::max()) {}
    asio::steady_timer timer;
    std::optional<std::expected<RelayToken, TokenError>> result;
  };
  auto slot = std::make_shared<Slot>(s->strand);
  s->tokens->get([slot, strand = s->strand](std::expected<RelayToken, TokenError> r) mutable {
    asio::post(strand, [slot, r = std::move(r)]() mutable {
      slot->result = std::move(r);
      slot->timer.cancel();
    });
  });
  auto cs = co_await asio::this_coro::cancellation_state;
  while (!slot->result) {
    co_await slot->timer.async_wait(kTuple);
    if (cancelled(cs)) {
      stopped_out = true;
      co_return std::unexpected(TokenError{});
    }
  }
  co_return std::move(*slot->result);
}

// The outcome of the relay's close frame; 4012 also refreshes the token source.
Outcome relay_closed(uint16_t code, Link::Shared& s, bool welcomed) {
  if (code == 4012) s.tokens->refresh();
  return close_outcome(code, welcomed);
}

// One message from the relay. Returns an outcome when it ends the connection.
std::optional<Outcome> serve_read(Conn& c, Link::Shared& s, LinkSchedule& schedule) {
  if (c.read_ec) {
    const auto& ec = c.read_ec;
    if (c.close_code) return relay_closed(*c.close_code, s, c.welcomed);
    if (c.too_big) return Retry{Retry::Kind::kRead, c.welcomed, "read: message too big"};
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == beast::http::error::end_of_stream)
      return Retry{Retry::Kind::kClosed, c.welcomed, "closed"};
    return Retry{Retry::Kind::kRead, c.welcomed, "read: " + ec.message()};
  }
  const int64_t now_us = s.clock.now_us();
  schedule.received(now_us);
  const auto data = c.rbuf.cdata();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  if (!c.ws->got_text()) {
    const ByteView view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    s.stats->count_rx(rx_class(view), view.size());
    s.events->push(Event{Event::Media{Bytes(view.begin(), view.end())}});
    return std::nullopt;
  }
  s.stats->count_rx(kClassOther, bytes.size());
  Json v;
  if (!qv_json::parse_lenient(bytes, v, kMaxJsonDepth)) return std::nullopt;
  const auto t = v.is_object() ? v.find("t") : v.end();
  if (v.is_object() && t != v.end() && t->is_string()) {
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "welcome") {
      // The relay welcomes a connection once; a later "welcome" is a member's text that
      // the relay passed on, and would reset who this member is.
      if (c.welcomed) {
        qv_base::log::warn(kLogTarget, "a second welcome on one relay connection was ignored");
        return std::nullopt;
      }
      c.welcomed = true;
      s.stats->connected.store(true, std::memory_order_relaxed);
      if (c.quic_endpoint && !c.path_started) {
        c.path_started = true;
        s.sender->datagram_path().start(PathStart{.rt = &s.rt,
                                                  .endpoint = *c.quic_endpoint,
                                                  .token = c.token,
                                                  .cid = s.cid,
                                                  .sender = *s.sender,
                                                  .stats = s.stats,
                                                  .events = s.events,
                                                  .clock = &s.clock});
      }
      s.events->push(Event{Event::Welcome{std::string(bytes)}});
      return std::nullopt;
    }
    if (type == "move") {
      auto m = parse_move(v);
      if (!m) {
        qv_base::log::warn(kLogTarget, "relay sent a move frame the app does not accept");
        return std::nullopt;
      }
      (void)s.tokens->moved(m->epoch, m->relay, m->ws);
      const Json notice = {{"epoch", m->epoch}, {"relay", m->relay}, {"t", "move"}};
      s.events->push(Event{Event::Message{notice.dump()}});
      return moved();
    }
    if (type == "pong") {
      const auto ts = v.find("ts");
      if (ts == v.end() || !ts->is_number()) return std::nullopt;
      const double rtt = std::max(0.0, schedule.since_open_ms(now_us) - ts->get<double>());
      s.stats->add_rtt(rtt >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : uint64_t(rtt));
      return std::nullopt;
    }
  }
  s.events->push(Event{Event::Message{std::string(bytes)}});
  return std::nullopt;
}

// A write fails when the relay closes the connection under it: how the read ends decides
// the outcome, so the pending read is awaited first (messages before the close are still
// served). A read that does not end within the write limit is cut.
asio::awaitable<Outcome> after_failed_write(std::shared_ptr<Conn> c, SharedPtr s, LinkSchedule& schedule,
                                            Retry fail) {
  auto cs = co_await asio::this_coro::cancellation_state;
  arm_watchdog(c, s->limits.write);
  for (;;) {
    while (!c->read_done) {
      s->poke.expires_at(SteadyTime::max());
      co_await s->poke.async_wait(kTuple);
      if (cancelled(cs)) co_return CloseReason::Left();
    }
    if (c->read_ec) break;
    if (auto out = serve_read(*c, *s, schedule)) co_return std::move(*out);
    start_read(c, s);
  }
  disarm_watchdog(*c);
  // Unless our own write limit cut the socket, the read's end names the cause: the relay's
  // close frame, its closing the connection, or a frame that broke the protocol.
  if (c->close_code || (!c->stalled && c->read_ec != asio::error::operation_aborted))
    if (auto out = serve_read(*c, *s, schedule)) co_return std::move(*out);
  co_return std::move(fail);
}

// Sleeps on `poke` until `at_us` on the link's clock, a read, a wake-up or the stop.
asio::awaitable<void> sleep_until(Link::Shared& s, int64_t at_us) {
  const int64_t wait_us = std::max<int64_t>(at_us - s.clock.now_us(), 0);
  s.poke.expires_after(std::chrono::microseconds(wait_us));
  co_await s.poke.async_wait(kTuple);
}

// net::session_once: one connection, from the token to its end.
asio::awaitable<Outcome> session_once(SharedPtr s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cs = co_await asio::this_coro::cancellation_state;
  LinkStats& stats = *s->stats;
  const Sender& sender = *s->sender;
  const LinkLimits& limits = s->limits;

  // Where to connect.
  bool stopped = false;
  auto token = co_await fetch_token(s, stopped);
  if (stopped) co_return CloseReason::Left();
  if (!token) co_return token_outcome(token.error());
  const uint64_t generation = s->tokens->generation();
  auto allowed = policy::check_url(token->url, "wss", "ws");
  if (!allowed) co_return CloseReason::Other(allowed.error());

  // The dial.
  auto dialled = co_await dial(allowed->host, allowed->port, s->proxy, limits.dial);
  if (cancelled(cs)) co_return CloseReason::Left();
  if (!dialled) co_return Retry{Retry::Kind::kDial, false, std::move(dialled).error()};
  stats.socket.store(dialled->socket().native_handle(), std::memory_order_relaxed);

  // TLS.
  auto cfg = tls::client_config();
  if (!cfg) {
    stats.socket.store(-1, std::memory_order_relaxed);
    co_return CloseReason::Other("tls: " + cfg.error());
  }
  auto conn = std::make_shared<Conn>(std::move(*cfg), s->strand);
  conn->ws.emplace(std::move(*dialled), *conn->cfg);
  conn->token = token->token;
  ConnEnd end{conn, stats, sender.datagram_path()};
  Ws& ws = *conn->ws;
  ws.control_callback([c = conn.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    const uint16_t raw = uint16_t(c->ws->reason().code);
    c->close_code = raw == 0 ? 1005 : raw;  // a close frame without a code
  });
  if (!tls::valid_server_name(allowed->host) || !tls::expect_host(ws.next_layer().native_handle(), allowed->host))
    co_return CloseReason::Other("bad host");
  beast::get_lowest_layer(ws).expires_after(limits.tls_handshake);
  auto [tls_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (cancelled(cs)) co_return CloseReason::Left();
  if (tls_ec == beast::error::timeout) co_return Retry{Retry::Kind::kDial, false, "tls timeout"};
  if (tls_ec) co_return Retry{Retry::Kind::kDial, false, "tls: " + tls_ec.message()};
  beast::get_lowest_layer(ws).expires_never();

  // The WebSocket handshake.
  const std::string url = relay_ws_url(allowed->host, allowed->port, allowed->path, token->token, s->cid, s->suffix);
  const std::string target = url.substr(url.find('/', 6));
  const std::string host_header =
      allowed->port == 443 ? allowed->host : allowed->host + ":" + std::to_string(allowed->port);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.ws_handshake;  // also bounds the closing handshake
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(0);  // the reader enforces the limit itself (read_more)
  ws.auto_fragment(false);
  websocket::response_type res;
  auto [hs_ec] = co_await ws.async_handshake(res, host_header, target, kTuple);
  if (cancelled(cs)) co_return CloseReason::Left();
  if (hs_ec == websocket::error::upgrade_declined) co_return handshake_outcome(res.result_int());
  if (hs_ec == beast::error::timeout) co_return Retry{Retry::Kind::kHandshake, false, "handshake timeout"};
  if (hs_ec) co_return Retry{Retry::Kind::kHandshake, false, "ws: " + hs_ec.message()};

  // The QUIC path starts at the welcome when the token source names an endpoint.
  conn->quic_endpoint = s->tokens->quic_endpoint();
  sender.datagram_path().connection_open(conn->quic_endpoint.has_value());

  // The loop: (A) a message from the relay, (B) the keepalive tick, (C) the pacing
  // deadline, (D) the writer, polled in this order; the first that is ready is served.
  LinkSchedule schedule(limits, s->clock.now_us());
  start_read(conn, s);

  for (;;) {
    if (cancelled(cs)) co_return CloseReason::Left();
    if (conn->read_done) {
      if (auto out = serve_read(*conn, *s, schedule)) co_return std::move(*out);
      start_read(conn, s);
      continue;
    }
    int64_t now_us = s->clock.now_us();
    if (schedule.tick_due(now_us)) {
      if (s->tokens->generation() != generation) co_return moved();
      const LinkSchedule::Tick tick = schedule.tick(now_us, s->clock.wall_ms());
      if (tick.verdict == LinkSchedule::Tick::Verdict::kSlept)
        co_return Retry{Retry::Kind::kSlept, conn->welcomed, "woke from sleep"};
      if (tick.verdict == LinkSchedule::Tick::Verdict::kSilent)
        co_return Retry{Retry::Kind::kSilent, conn->welcomed, "no traffic for " + limit_text(limits.silence)};
      const Json ping = {{"id", tick.ping_id}, {"t", "ping"}, {"ts", tick.ts_ms}};
      const std::string text = ping.dump();
      if (auto fail = co_await write_limited(conn, limits, true, asio::buffer(text), false)) {
        Outcome out = co_await after_failed_write(conn, s, schedule, std::move(*fail));
        co_return out;
      }
      stats.count_tx(kClassOther, text.size());
      continue;
    }
    if (schedule.deadline_due(now_us)) {
      schedule.clear_deadline();
      sender.stream_wake().notify();
      continue;
    }
    if (sender.stream_wake().take()) {
      const int64_t turn_start_us = now_us;
      size_t sent = 0;
      for (;;) {
        now_us = s->clock.now_us();
        const bool media_ok = schedule.refill(now_us, sender.pace_bps().load(std::memory_order_relaxed));
        auto q = sender.queues().pop_next(/*datagram_writer=*/false, media_ok);
        if (!q) {
          schedule.hold(now_us, media_ok, !media_ok && sender.has_video());
          break;
        }
        schedule.charge(q->traffic_class, q->bytes.size());
        if (auto fail = co_await write_limited(conn, limits, q->is_text, asio::buffer(q->bytes), true)) {
          Outcome out = co_await after_failed_write(conn, s, schedule, std::move(*fail));
          co_return out;
        }
        add(stats.tx_total, q->bytes.size());
        stats.count_tx(q->traffic_class, q->bytes.size());
        ++sent;
        if (LinkSchedule::turn_over(sent, turn_start_us, s->clock.now_us())) {
          sender.stream_wake().notify();
          break;
        }
        if (cancelled(cs)) co_return CloseReason::Left();
      }
      continue;
    }
    // Nothing ready: sleep until the next timer, a message, a wake-up or the stop.
    co_await sleep_until(*s, schedule.wake_at_us());
  }
}

// Waits for the owner's stop. A stop signalled while no connection ran wakes nobody, so a
// connection that starts with `stopped` already set gets a grace to put the queued "leave"
// on the wire (the relay then closes normally) and is cut after it.
asio::awaitable<void> wait_stop(SharedPtr s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (s->stopped.load()) {
    asio::steady_timer grace(s->strand, s->limits.late_leave_grace);
    co_await grace.async_wait(kTuple);
    co_return;
  }
  co_await s->stop_timer.async_wait(kTuple);
}

// The outcome in a box: the awaitable operators flatten a variant operand into their own
// variant, which would shift the indexes below.
struct Boxed {
  Outcome out;
};
asio::awaitable<Boxed> boxed_session_once(SharedPtr s) {
  // Kept as separate statements: g++ 12 mishandles a co_await inside the operand of co_return.
  Outcome out = co_await session_once(std::move(s));
  Boxed boxed{std::move(out)};
  co_return boxed;
}

asio::awaitable<Outcome> connection_or_stop(SharedPtr s) {
  try {
    auto got = co_await (boxed_session_once(s) || wait_stop(s));
    if (got.index() == 1) co_return CloseReason::Left();
    co_return std::get<0>(std::move(got)).out;
  } catch (const std::exception& e) {
    // Nothing in a connection should throw; if something does, it is one more retry.
    qv_base::log::error(kLogTarget, "relay connection failed: {}", e.what());
    co_return Retry{Retry::Kind::kInternal, false, std::string("internal: ") + e.what()};
  }
}

asio::awaitable<void> link_task(SharedPtr s) {
  uint32_t attempt = 0;
  uint32_t full_refusals = 0;
  auto closed = [&](CloseReason r) { s->events->push(Event{Event::Closed{std::move(r)}}); };
  if (s->stopped.load()) co_return closed(CloseReason::Left());
  for (;;) {
    if (const auto wait = backoff(attempt, s->limits.reconnect_waits); wait.count() > 0) {
      asio::steady_timer t(s->strand, wait);
      co_await t.async_wait(kTuple);
    }
    Outcome out = co_await connection_or_stop(s);
    s->stats->connected.store(false, std::memory_order_relaxed);
    s->sender->clear_media();
    if (auto* final_reason = std::get_if<CloseReason>(&out)) co_return closed(std::move(*final_reason));
    Retry& reason = std::get<Retry>(out);
    const RetryStep step = next_attempt(attempt, reason, full_refusals);
    if (step.session_full) co_return closed(CloseReason::Other("Session is full"));
    attempt = step.attempt;
    add(s->stats->reconnects, 1);
    s->events->push(Event{Event::Down{std::move(reason.text), attempt, reason.kind, reason.was_up}});
    if (s->stopped.load()) co_return closed(CloseReason::Left());
  }
}

}  // namespace

// ---- Link ----

Link::Link(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    if (shared_) shared_->events->close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}
Link::~Link() {
  if (shared_) shared_->events->close();
}

const Sender& Link::sender() const { return *shared_->sender; }
const std::shared_ptr<LinkStats>& Link::stats() const { return shared_->stats; }
EventQueue& Link::events() { return *shared_->events; }

void Link::leave() {
  shared_->sender->send(Lane::kControl, [] {
    const std::string_view text = R"({"t":"leave"})";
    return Bytes(text.begin(), text.end());
  }());
  auto s = shared_;
  asio::co_spawn(
      s->strand,
      [s]() -> asio::awaitable<void> {
        asio::steady_timer t(s->strand, s->limits.leave_grace);
        co_await t.async_wait(kTuple);
        s->stopped.store(true);
        s->stop_timer.cancel();
      },
      asio::detached);
}

Link start_with(runtime::Runtime& rt, std::shared_ptr<TokenSource> tokens, std::string cid, std::string proxy,
                std::string query_suffix, const qv_base::Clock& clock, LinkLimits limits,
                std::shared_ptr<DatagramPath> path) {
  auto s = std::make_shared<Link::Shared>(rt, std::move(tokens), std::move(cid), std::move(proxy),
                                          std::move(query_suffix), clock, limits);
  s->self = s;
  std::weak_ptr<Link::Shared> weak = s;
  if (!path) path = std::make_shared<DatagramPath>();
  s->sender.emplace(clock, std::move(path), std::static_pointer_cast<LaneCounters>(s->stats), [weak] {
    if (auto locked = weak.lock()) locked->poke_loop();
  });
  asio::co_spawn(s->strand, link_task(s), asio::detached);
  return Link(std::move(s));
}

}  // namespace qv_engine::net
