// The relay link's connection outside its coroutines: the read, the write watchdog, the
// end of a connection, serving one message, and the Link handle.
#include "qv_engine/net/link_conn.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace qv_engine::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace link_io {

namespace {

// Reading is a chain of asynchronous steps that ends by recording its result in Conn and waking
// the connection loop, after which serve_read turns that result into statistics, events for the
// owner, or an Outcome that ends the connection. Each start_read reuses the one buffer, so a
// message has to be served before the next read starts. The watchdog ends a stuck write by closing
// the socket, and ConnEnd does the final teardown. The Link handle at the end only reaches into
// the shared state and closes the event queue when it goes.
constexpr std::string_view kLogTarget = "qv_engine::net";

// Reads the rest of one message, piece by piece, so that a message over the size limit is
// refused here as what it is (the WebSocket layer would end it with a closing handshake
// whose teardown error replaces the size error).
void read_more(const std::shared_ptr<Conn>& c, const SharedPtr& s) {
  // Asks for at most one byte beyond the limit. With 262144 bytes buffered the request is for 1
  // byte, and its arrival proves the message too big. The amount never falls to 0, which Beast
  // would take as "choose a size yourself".
  c->ws->async_read_some(c->rbuf, kMaxMessageBytes + 1 - c->rbuf.size(),
                         [c, s](boost::system::error_code ec, size_t) {
                           // A message of exactly kMaxMessageBytes still passes.
                           if (!ec && c->rbuf.size() > kMaxMessageBytes) {
                             c->too_big = true;
                             ec = websocket::error::message_too_big;
                           } else if (!ec && !c->ws->is_message_done()) {
                             return read_more(c, s);
                           }
                           // The result is stored before the cancel: cancelling a timer nobody
                           // waits on leaves no trace, so a loop that is busy at this moment can
                           // learn of the read only from read_done.
                           c->read_ec = ec;
                           c->read_done = true;
                           s->poke.cancel();
                         });
}

}  // namespace

void start_read(const std::shared_ptr<Conn>& c, const SharedPtr& s) {
  c->read_done = false;
  // Drops the previous message but keeps the allocated memory. Views into rbuf end here.
  c->rbuf.consume(c->rbuf.size());
  read_more(c, s);
}

ConnEnd::~ConnEnd() {
  if (conn && conn->path_started) path.stop();
  // Cleared before the close, because the system may give a closed descriptor's number to another
  // socket.
  stats.socket.store(-1, std::memory_order_relaxed);
  if (conn && conn->ws) {
    boost::system::error_code ec;
    // No WebSocket closing handshake is made. A read still pending fails, and its handler may run
    // after this destructor, which is why it holds its own reference to Conn.
    beast::get_lowest_layer(*conn->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*conn->ws).socket().close(ec);
  }
}

void arm_watchdog(const std::shared_ptr<Conn>& c, std::chrono::milliseconds limit) {
  // The number tells this wait from later ones. If the timer fires and its handler is already
  // queued with arm 5, cancelling no longer stops it, but disarm_watchdog has moved write_seq to
  // 6, so the handler returns without closing a healthy socket.
  const uint64_t arm = ++c->write_seq;
  c->watchdog.expires_after(limit);
  c->watchdog.async_wait([c, arm](boost::system::error_code ec) {
    if (ec || c->write_seq != arm) return;  // what it guarded finished first
    // Set before the close, so that the write error the close causes can be recognised as a stall.
    c->stalled = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*c->ws).socket().close(ignored);
  });
}

void disarm_watchdog(Conn& c) {
  ++c.write_seq;
  c.watchdog.cancel();
}

Retry moved() { return Retry{Retry::Kind::kMoved, true, "moved to another relay"}; }

namespace {
// The outcome of the relay's close frame; 4012 also refreshes the token source.
Outcome relay_closed(uint16_t code, Link::Shared& s, bool welcomed) {
  if (code == 4012) s.tokens->refresh();
  return close_outcome(code, welcomed);
}
}  // namespace

std::optional<Outcome> serve_read(Conn& c, Link::Shared& s, LinkSchedule& schedule) {
  if (c.read_ec) {
    const auto& ec = c.read_ec;
    // The close code is tested first because a received close frame also shows up as a read error,
    // which would otherwise be reported as a plain read failure.
    if (c.close_code) return relay_closed(*c.close_code, s, c.welcomed);
    if (c.too_big) return Retry{Retry::Kind::kRead, c.welcomed, "read: message too big"};
    // A peer that drops TCP without ending TLS gives stream_truncated; it counts as an ordinary
    // close.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        ec == beast::http::error::end_of_stream)
      return Retry{Retry::Kind::kClosed, c.welcomed, "closed"};
    return Retry{Retry::Kind::kRead, c.welcomed, "read: " + ec.message()};
  }
  const int64_t now_us = s.clock.now_us();
  // Runs before the message is looked at, so a pong or a dropped text counts as received too.
  schedule.received(now_us);
  const auto data = c.rbuf.cdata();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  if (!c.ws->got_text()) {
    const ByteView view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    s.stats->count_rx(rx_class(view), view.size());
    // The bytes are copied because the next read overwrites rbuf.
    s.events->push(Event{Event::Media{Bytes(view.begin(), view.end())}});
    return std::nullopt;
  }
  s.stats->count_rx(kClassOther, bytes.size());
  RelayText text = read_relay_text(bytes);
  switch (text.kind) {
    case RelayText::Kind::kDropped: return std::nullopt;
    case RelayText::Kind::kWelcome:
      // The relay welcomes a connection once; a later "welcome" is a member's text that
      // the relay passed on, and would reset who this member is.
      if (c.welcomed) {
        qv_base::log::warn(kLogTarget, "a second welcome on one relay connection was ignored");
        return std::nullopt;
      }
      c.welcomed = true;
      s.stats->connected.store(true, std::memory_order_relaxed);
      if (c.quic_endpoint && !c.path_started) {
        // Set before start, so that ConnEnd stops the path however the connection ends from here
        // on.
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
      s.events->push(Event{Event::Welcome{std::move(text.value)}});
      return std::nullopt;
    case RelayText::Kind::kBadMove:
      qv_base::log::warn(kLogTarget, "relay sent a move frame the app does not accept");
      return std::nullopt;
    case RelayText::Kind::kMove: {
      // The token source hears of the move before the owner gets the notice. Whether the epoch was
      // newer is ignored: the connection ends either way.
      const Move& m = *text.move;
      (void)s.tokens->moved(m.epoch, m.relay, m.ws);
      s.events->push(Event{Event::Message{std::make_shared<const nlohmann::json>(move_notice(m))}});
      return moved();
    }
    case RelayText::Kind::kPong:
      // Pongs stay inside the link; a pong that yields no round trip is skipped silently.
      if (const auto rtt = pong_rtt_ms(schedule.since_open_ms(now_us), text.pong_ts)) s.stats->add_rtt(*rtt);
      return std::nullopt;
    case RelayText::Kind::kOther: break;
  }
  s.events->push(Event{Event::Message{std::move(text.value)}});
  return std::nullopt;
}

}  // namespace link_io

// ---- Link ----

Link::Link(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&& other) noexcept {
  // Without this test, assigning a Link to itself would close its own event queue.
  if (this != &other) {
    if (shared_) shared_->events->close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}
Link::~Link() {
  // A moved-from Link holds null and closes nothing.
  if (shared_) shared_->events->close();
}

// This and the two accessors below need a Link that has not been moved from.
const Sender& Link::sender() const { return *shared_->sender; }
const std::shared_ptr<LinkStats>& Link::stats() const { return shared_->stats; }
EventQueue& Link::events() { return *shared_->events; }

}  // namespace qv_engine::net
