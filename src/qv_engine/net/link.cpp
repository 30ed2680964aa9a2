// The relay link's tasks on the runtime: the link, its connections and their loop. The
// decisions they take (outcomes, retries, the keepalive and pacing schedule) live in
// link_rules.cpp, the relay's text frames in link_frames.cpp, what a connection does
// outside a coroutine (reading, the write watchdog, serving one message) in link_conn.cpp,
// and the stream's handshakes and writes, which the tasks only await, in link_stream.cpp.
#include "qv_engine/net/link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/log.hpp"
#include "qv_engine/net/dial_io.hpp"
#include "qv_engine/net/link_conn.hpp"
#include "qv_engine/net/policy.hpp"

namespace qv_engine::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;
using namespace link_io;

namespace {

constexpr std::string_view kLogTarget = "qv_engine::net";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void add(std::atomic<uint64_t>& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// Writes one message within the write limit. Empty on success, else the reason. The
// limit is a watchdog that closes the socket, so a write costs no extra task or timer.
asio::awaitable<std::optional<Retry>> write_limited(std::shared_ptr<Conn> c, const LinkLimits& limits, bool text,
                                                    asio::const_buffer bytes, bool lane_message) {
  arm_watchdog(c, limits.write);
  auto [ec, n] = co_await async_write_message(*c, text, bytes, kTuple);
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
  // Decided before the dial, so no queued media reaches a connection it may not.
  if (s->unsealed) sender.hold_media(token->e2e);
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
  open_stream(*conn, std::move(*dialled));
  conn->token = token->token;
  ConnEnd end{conn, stats, sender.datagram_path()};
  if (!expect_server(*conn, allowed->host)) co_return CloseReason::Other("bad host");
  auto [tls_ec] = co_await async_tls_handshake(*conn, limits.tls_handshake, kTuple);
  if (cancelled(cs)) co_return CloseReason::Left();
  if (tls_ec == beast::error::timeout) co_return Retry{Retry::Kind::kDial, false, "tls timeout"};
  if (tls_ec) co_return Retry{Retry::Kind::kDial, false, "tls: " + tls_ec.message()};
  end_stream_limit(*conn);

  // The WebSocket handshake.
  const std::string url =
      relay_ws_url(allowed->host, allowed->port, allowed->path, token->token, s->cid, s->suffix);
  const std::string target = url.substr(url.find('/', 6));
  const std::string host_header =
      allowed->port == 443 ? allowed->host : allowed->host + ":" + std::to_string(allowed->port);
  auto [hs_ec] = co_await async_ws_handshake(*conn, limits, host_header, target, kTuple);
  if (cancelled(cs)) co_return CloseReason::Left();
  if (hs_ec == websocket::error::upgrade_declined) co_return handshake_outcome(conn->response.result_int());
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
      const std::string text = ping_text(tick.ping_id, tick.ts_ms);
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
                std::shared_ptr<DatagramPath> path, bool unsealed) {
  auto s = std::make_shared<Link::Shared>(rt, std::move(tokens), std::move(cid), std::move(proxy),
                                          std::move(query_suffix), clock, limits);
  s->self = s;
  s->unsealed = unsealed;
  std::weak_ptr<Link::Shared> weak = s;
  if (!path) path = std::make_shared<DatagramPath>();
  s->sender.emplace(clock, std::move(path), std::static_pointer_cast<LaneCounters>(s->stats), [weak] {
    if (auto locked = weak.lock()) locked->poke_loop();
  });
  if (unsealed) s->sender->hold_media(true);  // until the first token says
  asio::co_spawn(s->strand, link_task(s), asio::detached);
  return Link(std::move(s));
}

}  // namespace qv_engine::net
