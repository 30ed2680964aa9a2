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
#include <cmath>
#include <exception>
#include <limits>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_engine/net/dial_io.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/net/tls.hpp"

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

constexpr auto kTlsHandshakeLimit = std::chrono::seconds(5);
constexpr auto kWsHandshakeLimit = std::chrono::seconds(5);
constexpr auto kWriteLimit = std::chrono::seconds(4);
constexpr auto kTickPeriod = std::chrono::seconds(1);
constexpr auto kSilenceLimit = std::chrono::seconds(4);
constexpr auto kSleepJump = std::chrono::seconds(5);
constexpr auto kLeaveGrace = std::chrono::milliseconds(300);
// A leave that came while no connection ran gives the next connection this long to
// carry the queued "leave" before it is cut, so the link cannot outlive its leave.
constexpr auto kLateLeaveGrace = std::chrono::seconds(2);
constexpr size_t kMaxMessageBytes = 256 * 1024;
constexpr size_t kReadBufferBytes = 128 * 1024;
constexpr size_t kMaxTurnMessages = 15;  // a writer turn ends after the 16th message
constexpr auto kMaxTurn = std::chrono::milliseconds(20);
constexpr double kMinBurstBytes = 16384;
constexpr double kBurstSeconds = 0.05;
// Relay JSON nested deeper than this is dropped: no relay message needs it, and the
// owner's recursive readers should never see it.
constexpr int kMaxJsonDepth = 64;
constexpr std::string_view kMoved = "up:moved to another relay";

void add(std::atomic<uint64_t>& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

bool valid_relay_id(std::string_view id) {
  if (id.empty() || id.size() > 16) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string strip_up(std::string_view reason) {
  while (reason.starts_with("up:")) reason.remove_prefix(3);
  return std::string(reason);
}

}  // namespace

// ---- EventQueue ----

void EventQueue::push(Event e) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back(std::move(e));
    wake = wake_;
  }
  cv_.notify_one();
  if (wake) wake();
}

void EventQueue::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::optional<Event> EventQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::optional<Event> EventQueue::pop_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  return e;
}

void EventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
}

// ---- LinkStats ----

void LinkStats::count_tx(uint8_t traffic_class, uint64_t len_bytes) {
  add(tx_by_class[std::min<size_t>(traffic_class, kTrafficClasses - 1)], len_bytes);
}

void LinkStats::count_rx(uint8_t traffic_class, uint64_t len_bytes) {
  add(rx_by_class[std::min<size_t>(traffic_class, kTrafficClasses - 1)], len_bytes);
  add(rx_total, len_bytes);
}

void LinkStats::add_rtt(uint64_t rtt_ms) {
  last_rtt_ms.store(rtt_ms, std::memory_order_relaxed);
  {
    std::lock_guard lock(samples_mutex_);
    if (samples_.size() < kRttSamplesMax)
      samples_.push_back(uint32_t(std::min<uint64_t>(rtt_ms, std::numeric_limits<uint32_t>::max())));
  }
  std::lock_guard lock(ring_mutex_);
  ring_.push_back(uint32_t(std::min<uint64_t>(rtt_ms, 60000)));
  while (ring_.size() > kRttRingLen) ring_.pop_front();
}

std::vector<uint32_t> LinkStats::rtt_ring() const {
  std::lock_guard lock(ring_mutex_);
  return {ring_.begin(), ring_.end()};
}

std::vector<uint32_t> LinkStats::take_rtt_samples() {
  std::lock_guard lock(samples_mutex_);
  return std::exchange(samples_, {});
}

uint8_t rx_class(ByteView message) {
  if (message.size() < 3) return kClassOther;
  switch (message[2]) {
    case uint8_t(proto::Kind::kVoice): return kClassVoice;
    case uint8_t(proto::Kind::kScreen):
    case uint8_t(proto::Kind::kCamera): return kClassVideo;
    case uint8_t(proto::Kind::kSound): return kClassSound;
    default: return kClassOther;
  }
}

// ---- Pure pieces ----

std::chrono::milliseconds backoff(uint32_t attempt) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return backoff(attempt, rng);
}

std::string up(bool was_up, std::string_view text) {
  return was_up ? "up:" + std::string(text) : std::string(text);
}

std::string urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string relay_ws_url(std::string_view host, uint16_t port, std::string_view path, std::string_view token,
                         std::string_view cid, std::string_view suffix) {
  // A URL that already carries a query gets ours appended to it, not a second "?".
  const std::string_view before_fragment = path.substr(0, path.find('#'));
  const char joiner = before_fragment.find('?') == std::string_view::npos ? '?' : '&';
  std::string url = "wss://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
  url += joiner;
  url += "token=" + urlencode(token) + "&cid=" + urlencode(cid) + "&v=1" + std::string(suffix);
  return url;
}

Outcome close_outcome(uint16_t code, bool welcomed) {
  switch (code) {
    case 1000: return CloseReason::Left();
    case 4000: return std::string("replaced");
    case 4009: return std::string("room_full");
    case 4010: return CloseReason::Removed();
    case 4011: return CloseReason::Ended();
    case 4012: return std::string(kMoved);
    default: return up(welcomed, "closed " + std::to_string(code));
  }
}

Outcome handshake_outcome(unsigned status) {
  switch (status) {
    case 401: return CloseReason::SignedOut();
    case 403: return CloseReason::Removed();
    case 409: return std::string("room_full");
    case 410: return CloseReason::Ended();
    default: return "http " + std::to_string(status);
  }
}

Outcome token_outcome(std::string_view error) {
  if (error == "signed_out") return CloseReason::SignedOut();
  if (error == "removed") return CloseReason::Removed();
  if (error == "ended") return CloseReason::Ended();
  return "token: " + std::string(error);
}

std::optional<Move> parse_move(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto t = v.find("t");
  if (t == v.end() || !t->is_string() || t->get_ref<const std::string&>() != "move") return std::nullopt;
  const auto epoch = v.find("epoch");
  if (epoch == v.end() || !epoch->is_number_integer()) return std::nullopt;
  if (!epoch->is_number_unsigned() && epoch->get<int64_t>() < 0) return std::nullopt;
  Move m;
  m.epoch = epoch->get<uint64_t>();
  if (const auto r = v.find("relay"); r != v.end() && r->is_string() && valid_relay_id(r->get_ref<const std::string&>()))
    m.relay = r->get<std::string>();
  const auto ws = v.find("ws");
  const auto media = v.find("media");
  const bool has_media = media != v.end() && media->is_string();
  if (ws != v.end() && ws->is_string()) {
    m.ws = ws->get<std::string>();
  } else if (has_media) {
    constexpr std::string_view kMedia = "/session/media";
    const std::string& mu = media->get_ref<const std::string&>();
    m.ws = mu.ends_with(kMedia) ? mu.substr(0, mu.size() - kMedia.size()) + "/session/ws" : mu;
  } else {
    return std::nullopt;
  }
  if (!policy::check_url(m.ws, "wss", "ws")) return std::nullopt;
  if (has_media && !policy::check_url(media->get_ref<const std::string&>(), "wss", "ws")) return std::nullopt;
  return m;
}

bool woke_from_sleep(int64_t mono_advance_ms, int64_t wall_advance_ms) {
  constexpr int64_t kJumpMs = std::chrono::milliseconds(kSleepJump).count();
  if (mono_advance_ms >= kJumpMs) return true;
  // A wall clock that went backwards says nothing about sleep.
  return wall_advance_ms >= 0 && wall_advance_ms - mono_advance_ms >= kJumpMs;
}

RetryStep next_attempt(uint32_t attempt, std::string_view reason, uint32_t& full_refusals) {
  if (reason == kMoved) return {0, false};
  if (reason == "room_full") {
    if (++full_refusals >= kMaxFullRefusals) return {attempt, true};
  }
  if (reason.starts_with("up:")) return {1, false};
  return {attempt == std::numeric_limits<uint32_t>::max() ? attempt : attempt + 1, false};
}

// ---- The link's shared state ----

using Strand = asio::strand<asio::io_context::executor_type>;
using Ws = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

struct Link::Shared {
  Shared(asio::io_context& io, std::shared_ptr<TokenSource> t, std::string c, std::string p, std::string q)
      : strand(asio::make_strand(io)),
        tokens(std::move(t)),
        cid(std::move(c)),
        proxy(std::move(p)),
        suffix(std::move(q)),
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

  Strand strand;
  const std::shared_ptr<TokenSource> tokens;
  const std::string cid;
  const std::string proxy;
  const std::string suffix;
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

// Closes the socket when the connection ends, however it ends.
struct ConnEnd {
  std::shared_ptr<Conn> conn;
  LinkStats& stats;
  ~ConnEnd() {
    stats.socket.store(-1, std::memory_order_relaxed);
    if (conn && conn->ws) {
      boost::system::error_code ec;
      beast::get_lowest_layer(*conn->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*conn->ws).socket().close(ec);
    }
  }
};

// Writes one message within the write limit. Empty on success, else the reason. The
// limit is a watchdog that closes the socket, so a write costs no extra task or timer.
asio::awaitable<std::optional<std::string>> write_limited(std::shared_ptr<Conn> c, bool text,
                                                          asio::const_buffer bytes, bool welcomed,
                                                          std::string_view fail_prefix) {
  const uint64_t arm = ++c->write_seq;
  c->watchdog.expires_after(kWriteLimit);
  c->watchdog.async_wait([c, arm](boost::system::error_code ec) {
    if (ec || c->write_seq != arm) return;  // the write finished first
    c->stalled = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*c->ws).socket().close(ignored);
  });
  c->ws->text(text);
  auto [ec, n] = co_await c->ws->async_write(bytes, kTuple);
  ++c->write_seq;
  c->watchdog.cancel();
  if (c->stalled) co_return up(welcomed, "write stalled 4 s");
  if (ec) co_return up(welcomed, fail_prefix.empty() ? std::string("write failed") : std::string(fail_prefix) + ec.message());
  co_return std::nullopt;
}

asio::awaitable<std::expected<RelayToken, std::string>> fetch_token(SharedPtr s, bool& stopped_out) {
  struct Slot {
    explicit Slot(Strand& st) : timer(st, SteadyTime::max()) {}
    asio::steady_timer timer;
    std::optional<std::expected<RelayToken, std::string>> result;
  };
  auto slot = std::make_shared<Slot>(s->strand);
  s->tokens->get([slot, strand = s->strand](std::expected<RelayToken, std::string> r) mutable {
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
      co_return std::unexpected(std::string());
    }
  }
  co_return std::move(*slot->result);
}

// One message from the relay. Returns an outcome when it ends the connection.
// The outcome of the relay's close frame; 4012 also refreshes the token source.
Outcome relay_closed(uint16_t code, Link::Shared& s, bool welcomed) {
  if (code == 4012) s.tokens->refresh();
  return close_outcome(code, welcomed);
}

std::optional<Outcome> serve_read(Conn& c, Link::Shared& s, bool& welcomed, SteadyTime connected_at,
                                  SteadyTime& last_rx) {
  if (c.read_ec) {
    const auto& ec = c.read_ec;
    if (c.close_code) return relay_closed(*c.close_code, s, welcomed);
    if (c.too_big) return up(welcomed, "read: message too big");
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == beast::http::error::end_of_stream)
      return up(welcomed, "closed");
    return up(welcomed, "read: " + ec.message());
  }
  const auto now = std::chrono::steady_clock::now();
  last_rx = now;
  const auto data = c.rbuf.cdata();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  if (!c.ws->got_text()) {
    const ByteView view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    s.stats->count_rx(rx_class(view), view.size());
    s.events->push(Event{Event::Media{Bytes(view.begin(), view.end())}});
    return std::nullopt;
  }
  s.stats->count_rx(kClassOther, bytes.size());
  if (!qv_base::json_depth_within(bytes, kMaxJsonDepth)) return std::nullopt;
  Json v = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  const auto t = v.is_object() ? v.find("t") : v.end();
  if (v.is_object() && t != v.end() && t->is_string()) {
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "welcome") {
      welcomed = true;
      s.stats->connected.store(true, std::memory_order_relaxed);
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
      return std::string(kMoved);
    }
    if (type == "pong") {
      const auto ts = v.find("ts");
      if (ts == v.end() || !ts->is_number()) return std::nullopt;
      const double since_ms = std::chrono::duration<double, std::milli>(now - connected_at).count();
      const double rtt = std::max(0.0, since_ms - ts->get<double>());
      s.stats->add_rtt(rtt >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : uint64_t(rtt));
      return std::nullopt;
    }
  }
  s.events->push(Event{Event::Message{std::string(bytes)}});
  return std::nullopt;
}

// A write fails when the relay closes the connection under it: its close frame, when one
// came, decides the outcome, so the pending read is awaited first (messages before the
// close are still served). A read that does not end within the write limit is cut.
asio::awaitable<Outcome> after_failed_write(std::shared_ptr<Conn> c, SharedPtr s, bool& welcomed,
                                            SteadyTime connected_at, SteadyTime& last_rx, std::string fail) {
  auto cs = co_await asio::this_coro::cancellation_state;
  c->watchdog.expires_after(kWriteLimit);
  c->watchdog.async_wait([c](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*c->ws).socket().close(ignored);
  });
  for (;;) {
    while (!c->read_done) {
      s->poke.expires_at(SteadyTime::max());
      co_await s->poke.async_wait(kTuple);
      if (cancelled(cs)) co_return CloseReason::Left();
    }
    if (c->read_ec) break;
    if (auto out = serve_read(*c, *s, welcomed, connected_at, last_rx)) co_return std::move(*out);
    start_read(c, s);
  }
  c->watchdog.cancel();
  if (c->close_code) co_return relay_closed(*c->close_code, *s, welcomed);
  co_return std::move(fail);
}

// net::session_once: one connection, from the token to its end.
asio::awaitable<Outcome> session_once(SharedPtr s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cs = co_await asio::this_coro::cancellation_state;
  LinkStats& stats = *s->stats;
  const Sender& sender = *s->sender;

  // 1-3: where to connect.
  bool stopped = false;
  auto token = co_await fetch_token(s, stopped);
  if (stopped) co_return CloseReason::Left();
  if (!token) co_return token_outcome(token.error());
  const uint64_t generation = s->tokens->generation();
  auto allowed = policy::check_url(token->url, "wss", "ws");
  if (!allowed) co_return CloseReason::Other(allowed.error());

  // 4: the dial.
  auto dialled = co_await dial(allowed->host, allowed->port, s->proxy);
  if (cancelled(cs)) co_return CloseReason::Left();
  if (!dialled) co_return std::move(dialled).error();
  stats.socket.store(dialled->socket().native_handle(), std::memory_order_relaxed);

  // TLS.
  auto cfg = tls::client_config();
  if (!cfg) {
    stats.socket.store(-1, std::memory_order_relaxed);
    co_return CloseReason::Other("tls: " + cfg.error());
  }
  auto conn = std::make_shared<Conn>(std::move(*cfg), s->strand);
  conn->ws.emplace(std::move(*dialled), *conn->cfg);
  ConnEnd end{conn, stats};
  Ws& ws = *conn->ws;
  ws.control_callback([c = conn.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    const uint16_t raw = uint16_t(c->ws->reason().code);
    c->close_code = raw == 0 ? 1005 : raw;  // a close frame without a code
  });
  if (!tls::valid_server_name(allowed->host) || !tls::expect_host(ws.next_layer().native_handle(), allowed->host))
    co_return CloseReason::Other("bad host");
  beast::get_lowest_layer(ws).expires_after(kTlsHandshakeLimit);
  auto [tls_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (cancelled(cs)) co_return CloseReason::Left();
  if (tls_ec == beast::error::timeout) co_return std::string("tls timeout");
  if (tls_ec) co_return "tls: " + tls_ec.message();
  beast::get_lowest_layer(ws).expires_never();

  // 5-6: the WebSocket handshake.
  const std::string url = relay_ws_url(allowed->host, allowed->port, allowed->path, token->token, s->cid, s->suffix);
  const std::string target = url.substr(url.find('/', 6));
  const std::string host_header =
      allowed->port == 443 ? allowed->host : allowed->host + ":" + std::to_string(allowed->port);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kWsHandshakeLimit;  // also bounds the closing handshake
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.read_message_max(0);  // the reader enforces the limit itself (read_more)
  ws.auto_fragment(false);
  websocket::response_type res;
  auto [hs_ec] = co_await ws.async_handshake(res, host_header, target, kTuple);
  if (cancelled(cs)) co_return CloseReason::Left();
  if (hs_ec == websocket::error::upgrade_declined) co_return handshake_outcome(res.result_int());
  if (hs_ec == beast::error::timeout) co_return std::string("handshake timeout");
  if (hs_ec) co_return "ws: " + hs_ec.message();

  // 7: the QUIC path is not part of this link; its endpoint is read and left unused.
  (void)s->tokens->quic_endpoint();

  // 8: the loop.
  const SteadyTime connected_at = std::chrono::steady_clock::now();
  SteadyTime last_rx = connected_at;
  SteadyTime next_tick = connected_at;
  std::optional<std::pair<SteadyTime, int64_t>> prev_tick;
  uint64_t pings = 0;
  bool welcomed = false;
  double budget = 0;
  SteadyTime refill_at = connected_at;
  std::optional<SteadyTime> deadline;
  start_read(conn, s);

  for (;;) {
    if (cancelled(cs)) co_return CloseReason::Left();
    // (A) a message from the relay.
    if (conn->read_done) {
      if (auto out = serve_read(*conn, *s, welcomed, connected_at, last_rx)) co_return std::move(*out);
      start_read(conn, s);
      continue;
    }
    SteadyTime now = std::chrono::steady_clock::now();
    // (B) the keepalive tick.
    if (now >= next_tick) {
      next_tick = std::max(next_tick + kTickPeriod, now);
      if (s->tokens->generation() != generation) co_return std::string(kMoved);
      const int64_t wall_ms = qv_base::SystemClock::instance().wall_ms();
      if (prev_tick) {
        const auto mono_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - prev_tick->first).count();
        if (woke_from_sleep(mono_ms, wall_ms - prev_tick->second)) co_return up(welcomed, "woke from sleep");
      }
      prev_tick = {now, wall_ms};
      if (now - last_rx > kSilenceLimit) co_return up(welcomed, "no traffic for 4 s");
      ++pings;
      const double ts = std::chrono::duration<double, std::milli>(now - connected_at).count();
      const Json ping = {{"id", pings}, {"t", "ping"}, {"ts", ts}};
      const std::string text = ping.dump();
      if (auto fail = co_await write_limited(conn, true, asio::buffer(text), welcomed, {})) {
        Outcome out = co_await after_failed_write(conn, s, welcomed, connected_at, last_rx, std::move(*fail));
        co_return out;
      }
      stats.count_tx(kClassOther, text.size());
      continue;
    }
    // (C) the pacing deadline.
    if (deadline && now >= *deadline) {
      deadline.reset();
      sender.stream_wake().notify();
      continue;
    }
    // (D) the writer.
    if (sender.stream_wake().take()) {
      const SteadyTime turn_start = now;
      size_t sent = 0;
      for (;;) {
        now = std::chrono::steady_clock::now();
        const double rate = double(sender.pace_bps().load(std::memory_order_relaxed)) / 8.0;
        if (rate > 0) {
          const double refill = std::chrono::duration<double>(now - refill_at).count() * rate;
          budget = std::min(budget + refill, std::max(kBurstSeconds * rate, kMinBurstBytes));
        }
        refill_at = now;
        const bool media_ok = rate <= 0 || budget > 0;
        auto q = sender.queues().pop_next(/*datagram_writer=*/false, media_ok);
        if (!q) {
          if (!media_ok && sender.has_video() && !deadline) {
            const double wait_s = std::min(std::max(-budget / rate, 0.001), 0.5);
            deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(wait_s));
          }
          break;
        }
        if (q->traffic_class == kClassVideo && rate > 0) budget -= double(q->bytes.size());
        if (auto fail = co_await write_limited(conn, q->is_text, asio::buffer(q->bytes), welcomed, "write: ")) {
          Outcome out = co_await after_failed_write(conn, s, welcomed, connected_at, last_rx, std::move(*fail));
          co_return out;
        }
        add(stats.tx_total, q->bytes.size());
        stats.count_tx(q->traffic_class, q->bytes.size());
        ++sent;
        if (sent > kMaxTurnMessages || std::chrono::steady_clock::now() - turn_start > kMaxTurn) {
          sender.stream_wake().notify();
          break;
        }
        if (cancelled(cs)) co_return CloseReason::Left();
      }
      continue;
    }
    // Nothing ready: sleep until the next timer, a message, a wake-up or the stop.
    s->poke.expires_at(deadline ? std::min(next_tick, *deadline) : next_tick);
    co_await s->poke.async_wait(kTuple);
  }
}

// Waits for the owner's stop. A stop signalled while no connection ran wakes nobody, so a
// connection that starts with `stopped` already set gets a grace to put the queued "leave"
// on the wire (the relay then closes normally) and is cut after it.
asio::awaitable<void> wait_stop(SharedPtr s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (s->stopped.load()) {
    asio::steady_timer grace(s->strand, kLateLeaveGrace);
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
    co_return std::string("internal: ") + e.what();
  }
}

asio::awaitable<void> link_task(SharedPtr s) {
  uint32_t attempt = 0;
  uint32_t full_refusals = 0;
  auto closed = [&](CloseReason r) { s->events->push(Event{Event::Closed{std::move(r)}}); };
  if (s->stopped.load()) co_return closed(CloseReason::Left());
  for (;;) {
    if (const auto wait = backoff(attempt); wait.count() > 0) {
      asio::steady_timer t(s->strand, wait);
      co_await t.async_wait(kTuple);
    }
    Outcome out = co_await connection_or_stop(s);
    s->stats->connected.store(false, std::memory_order_relaxed);
    s->sender->clear_media();
    if (auto* final_reason = std::get_if<CloseReason>(&out)) co_return closed(std::move(*final_reason));
    const std::string& reason = std::get<std::string>(out);
    const RetryStep step = next_attempt(attempt, reason, full_refusals);
    if (step.session_full) co_return closed(CloseReason::Other("Session is full"));
    attempt = step.attempt;
    add(s->stats->reconnects, 1);
    s->events->push(Event{Event::Down{strip_up(reason), attempt}});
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
        asio::steady_timer t(s->strand, kLeaveGrace);
        co_await t.async_wait(kTuple);
        s->stopped.store(true);
        s->stop_timer.cancel();
      },
      asio::detached);
}

Link start_with(runtime::Runtime& rt, std::shared_ptr<TokenSource> tokens, std::string cid, std::string proxy,
                std::string query_suffix) {
  auto s = std::make_shared<Link::Shared>(rt.io(), std::move(tokens), std::move(cid), std::move(proxy),
                                          std::move(query_suffix));
  s->self = s;
  std::weak_ptr<Link::Shared> weak = s;
  s->sender.emplace(qv_base::SystemClock::instance(), std::make_shared<DatagramPath>(),
                    std::static_pointer_cast<LaneCounters>(s->stats), [weak] {
                      if (auto locked = weak.lock()) locked->poke_loop();
                    });
  asio::co_spawn(s->strand, link_task(s), asio::detached);
  return Link(std::move(s));
}

}  // namespace qv_engine::net
