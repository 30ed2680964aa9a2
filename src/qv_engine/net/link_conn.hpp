#pragma once
// link_conn (net, internal): the relay link's shared state and one connection's stream,
// and what the link's tasks (link.cpp) do with them outside a coroutine: the read, the
// write watchdog, the end of a connection, and serving one message from the relay.
// Internal to the net area: it carries Boost types, so public headers never include it.
// Everything here runs on the link's strand, except Shared::poke_loop (any thread).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/clock.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/net/tls.hpp"
#include "qv_engine/rt/runtime.hpp"

namespace qv_engine::net {

namespace link_io {
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using Ws = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr size_t kMaxMessageBytes = 256 * 1024;
inline constexpr size_t kReadBufferBytes = 128 * 1024;
}  // namespace link_io

struct Link::Shared {
  Shared(runtime::Runtime& r, std::shared_ptr<TokenSource> t, std::string c, std::string p, std::string q,
         const qv_base::Clock& k, LinkLimits l)
      : rt(r),
        strand(boost::asio::make_strand(r.io())),
        tokens(std::move(t)),
        cid(std::move(c)),
        proxy(std::move(p)),
        suffix(std::move(q)),
        clock(k),
        limits(l),
        stats(std::make_shared<LinkStats>()),
        events(std::make_shared<EventQueue>()),
        stop_timer(strand, link_io::SteadyTime::max()),
        poke(strand, link_io::SteadyTime::max()) {}

  // Wakes the connection loop from any thread.
  void poke_loop() {
    boost::asio::post(strand, [w = self] {
      if (auto s = w.lock()) s->poke.cancel();
    });
  }

  runtime::Runtime& rt;
  link_io::Strand strand;
  const std::shared_ptr<TokenSource> tokens;
  const std::string cid;
  const std::string proxy;
  const std::string suffix;
  const qv_base::Clock& clock;
  const LinkLimits limits;
  bool unsealed = false;  // set once, before the task starts (start_with)
  const std::shared_ptr<LinkStats> stats;
  std::optional<Sender> sender;  // set once, right after construction
  const std::shared_ptr<EventQueue> events;
  std::atomic<bool> stopped{false};
  std::weak_ptr<Shared> self;
  // Strand only. `stop` wakes its current waiters by cancelling their wait, which leaves
  // nothing stored for later ones. `poke` is the connection loop's sleep.
  boost::asio::steady_timer stop_timer;
  boost::asio::steady_timer poke;
};

namespace link_io {

using SharedPtr = std::shared_ptr<Link::Shared>;

// One connection's stream and read state. Shared with the pending read's handler so that
// it stays alive until that handler has run, however the connection ends.
struct Conn {
  Conn(tls::ClientConfig c, const Strand& strand) : cfg(std::move(c)), watchdog(strand) {
    rbuf.reserve(kReadBufferBytes);
  }
  tls::ClientConfig cfg;  // the TLS stream refers to it: declared first, destroyed last
  std::optional<Ws> ws;
  boost::asio::steady_timer watchdog;  // ends a write that takes longer than its limit
  uint64_t write_seq = 0;              // which write the watchdog is armed for
  bool stalled = false;
  boost::beast::flat_buffer rbuf;  // grows to the largest message (at most 256 KiB) and is reused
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
  boost::beast::websocket::response_type response;  // the relay's answer to the upgrade
};

// The stream's asynchronous steps are compiled once, in link_stream.cpp, with this one
// handler type: the coroutines that await them then instantiate none of Beast's
// operations, which is most of what the link's coroutine file would otherwise cost to
// compile. It carries the awaiting handler's executor and cancellation slot, so a step
// completes and is cancelled exactly as if it had been awaited directly.
template <class... Args>
class StepHandler {
 public:
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  template <class Handler>
  StepHandler(Handler&& h, const executor_type& fallback)
      : executor_(boost::asio::get_associated_executor(h, fallback)),
        slot_(boost::asio::get_associated_cancellation_slot(h)),
        done_(std::forward<Handler>(h)) {
    // Small and nothrow-movable, so it is stored inline: a write allocates nothing more.
    static_assert(sizeof(std::decay_t<Handler>) <= sizeof(void*) &&
                  std::is_nothrow_move_constructible_v<std::decay_t<Handler>>);
  }

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }
  void operator()(Args... args) { done_(std::move(args)...); }

 private:
  executor_type executor_;
  cancellation_slot_type slot_;
  std::move_only_function<void(Args...)> done_;
};
using StepDone = StepHandler<boost::system::error_code>;
using WriteDone = StepHandler<boost::system::error_code, size_t>;

// Puts the WebSocket over the dialled stream and notes the relay's close frame when one
// arrives (1005 when it has no code).
void open_stream(Conn& c, boost::beast::tcp_stream tcp);
// Whether `host` may be a TLS server name, and sets it as the name the certificate must show.
bool expect_server(Conn& c, const std::string& host);
// The TLS handshake, cut after `limit`; end_stream_limit lifts the limit once it succeeded.
void start_tls_handshake(Conn& c, std::chrono::milliseconds limit, StepDone done);
void end_stream_limit(Conn& c);
// Sets the WebSocket's options and sends the upgrade; the answer lands in `c.response`.
void start_ws_handshake(Conn& c, const LinkLimits& limits, const std::string& host_header,
                        const std::string& target, StepDone done);
// Writes one message, text or binary.
void start_write(Conn& c, bool text, boost::asio::const_buffer bytes, WriteDone done);

// The awaitable forms. The steps complete on the strand, through the watchdog's executor
// when the awaiting handler names none.
template <class Token>
auto async_tls_handshake(Conn& c, std::chrono::milliseconds limit, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto done, Conn* c, std::chrono::milliseconds limit) {
        start_tls_handshake(*c, limit, StepDone(std::move(done), c->watchdog.get_executor()));
      },
      token, &c, limit);
}

template <class Token>
auto async_ws_handshake(Conn& c, const LinkLimits& limits, const std::string& host_header,
                        const std::string& target, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto done, Conn* c, const LinkLimits* limits, const std::string* host_header, const std::string* target) {
        start_ws_handshake(*c, *limits, *host_header, *target,
                           StepDone(std::move(done), c->watchdog.get_executor()));
      },
      token, &c, &limits, &host_header, &target);
}

template <class Token>
auto async_write_message(Conn& c, bool text, boost::asio::const_buffer bytes, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
      [](auto done, Conn* c, bool text, boost::asio::const_buffer bytes) {
        start_write(*c, text, bytes, WriteDone(std::move(done), c->watchdog.get_executor()));
      },
      token, &c, text, bytes);
}

// Starts reading the next message; when it has arrived (or the read failed) `read_done`
// is set and the loop is poked.
void start_read(const std::shared_ptr<Conn>& c, const SharedPtr& s);

// Stops the datagram path and closes the socket when the connection ends, however it ends.
struct ConnEnd {
  std::shared_ptr<Conn> conn;
  LinkStats& stats;
  DatagramPath& path;
  ~ConnEnd();
};

// Closes the connection's socket after `limit` unless cancelled or re-armed first.
void arm_watchdog(const std::shared_ptr<Conn>& c, std::chrono::milliseconds limit);
void disarm_watchdog(Conn& c);

// The outcome of a connection that ends because the relay moved the session.
Retry moved();

// One message from the relay. Returns an outcome when it ends the connection.
std::optional<Outcome> serve_read(Conn& c, Link::Shared& s, LinkSchedule& schedule);

}  // namespace link_io
}  // namespace qv_engine::net
