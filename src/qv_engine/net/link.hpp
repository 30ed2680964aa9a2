#pragma once
// link (net): the relay link, the core's standing connection to one room on the
// service's relay. A link fetches an address and token from its net::TokenSource,
// connects over WebSocket and TLS, keeps the connection alive with pings, writes what
// the send lanes (net::Sender) hold under the pacing budget, and hands everything that
// arrives to its owner as net::Event items. When a connection drops it waits a short
// back-off and connects again, until the relay or the service ends the membership or
// the owner leaves; then a final net::Event::Closed is the last item.
//
// Ownership: net::start_with returns a Link; the link task holds its own references to
// everything it uses and ends by itself (after leave(), or a final close). Dropping the
// Link does not stop the task; an owner that is done calls leave() first. The runtime
// must outlive the task and every Link handle: stop it only after the Closed event (or
// accept that stopping the runtime drops the task where it stands).
//
// Threads: every Link method from any thread. The connection runs on the runtime as one
// task; its reading, keepalive, pacing and writing are served by one loop.
//
// The QUIC media path: after each WebSocket handshake the link tells its datagram path
// whether the token source named a QUIC endpoint, starts the path at the relay's welcome
// and stops it when the connection ends (DatagramPath::connection_open, start, stop).
// With the plain DatagramPath of net::start_with's default the path stays down and the
// stream carries everything.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qv_engine/net/link_rules.hpp"
#include "qv_engine/net/net.hpp"

namespace qv_engine::runtime {
class Runtime;
}

namespace qv_engine::net {

using qv_base::ByteView;

// ---- The link's events ----

struct Event {
  // The relay's "welcome" object, read once by the link; owners read the same value
  // (shared, never changed, never null).
  struct Welcome {
    std::shared_ptr<const nlohmann::json> value;
  };
  // Any other JSON value from the relay, or the link's move notice, read once by the link.
  struct Message {
    std::shared_ptr<const nlohmann::json> value;
  };
  // One binary message from the relay.
  struct Media {
    Bytes bytes;
  };
  // A connection ended and the link will connect again. `reason` is the text the owner
  // shows; `kind` and `was_up` are the typed reason (net::Retry) the owner decides from.
  struct Down {
    std::string reason;
    uint32_t attempt = 0;
    Retry::Kind kind = Retry::Kind::kClosed;
    bool was_up = false;
  };
  // The link has stopped for good; nothing follows.
  struct Closed {
    CloseReason reason;
  };

  std::variant<Welcome, Message, Media, Down, Closed> item;
};

// The welcome and message events of one relay text, read as the link reads it (a text that
// is not JSON gives a null value, which the link itself would have dropped): for tests and
// tools that stand in for the link.
Event welcome_event(std::string_view text);
Event message_event(std::string_view text);

// The unbounded event channel: the link task pushes, the owner takes one at a time.
// Once the owner has dropped its Link, pushes are discarded.
class EventQueue {
 public:
  void push(Event e);
  std::optional<Event> try_pop();
  // Waits up to `timeout` for an item.
  std::optional<Event> pop_for(std::chrono::milliseconds timeout);
  void close();  // later pushes are dropped
  // EventQueue::set_waker: called after every push, on the pushing thread with no lock
  // held, so an asynchronous owner can wake instead of polling. Empty to remove; a push
  // already under way may still call the previous one.
  void set_waker(std::function<void()> wake);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> items_;     // guarded by mutex_
  bool closed_ = false;         // guarded by mutex_
  std::function<void()> wake_;  // guarded by mutex_
};

// ---- Statistics ----

inline constexpr size_t kTrafficClasses = 4;
inline constexpr size_t kRttRingLen = 16;
inline constexpr size_t kRttSamplesMax = 64;

// net::LinkStats: one per link, shared by the link task, the lanes and the session tick.
// Counters only grow; any thread may read them at any time.
struct LinkStats : LaneCounters {
  std::array<std::atomic<uint64_t>, kTrafficClasses> tx_by_class{};  // our pings in class 0
  std::array<std::atomic<uint64_t>, kTrafficClasses> rx_by_class{};
  std::atomic<uint64_t> tx_total{0};  // lane messages written; pings not counted
  std::atomic<uint64_t> rx_total{0};
  std::atomic<uint64_t> last_rtt_ms{0};
  std::atomic<uint64_t> reconnects{0};
  std::atomic<int64_t> socket{-1};  // descriptor of the current TCP socket, -1 when none
  std::atomic<bool> connected{false};

  void count_tx(uint8_t traffic_class, uint64_t len_bytes);
  void count_rx(uint8_t traffic_class, uint64_t len_bytes);
  // A measured round trip: last_rtt_ms, the sample list and the ring.
  void add_rtt(uint64_t rtt_ms);
  // The newest round trips, oldest first, each at most 60000 ms.
  std::vector<uint32_t> rtt_ring() const;
  // The round trips measured since the last take; leaves the list empty.
  std::vector<uint32_t> take_rtt_samples();

 private:
  mutable std::mutex ring_mutex_;
  std::deque<uint32_t> ring_;  // guarded by ring_mutex_
  mutable std::mutex samples_mutex_;
  std::vector<uint32_t> samples_;  // guarded by samples_mutex_
};

// The traffic class of a received binary message, from its kind byte.
uint8_t rx_class(ByteView message);

// ---- Where a link connects ----

struct RelayToken {
  std::string url;  // the relay's WebSocket URL as the service names it
  std::string token;
  bool e2e = false;  // the answer says the session is end-to-end encrypted
};

// net::TokenSource: how a link learns where and how to connect. Shared by reference
// count between the owner and the link task; every method may be called from any thread.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  using GetDone = std::function<void(std::expected<RelayToken, TokenError>)>;
  // get: calls `done` exactly once, on any thread (possibly before returning), with the
  // relay URL and token or the reason there is none. Must not block the caller: a source
  // that needs a network request runs it on the runtime's blocking pool
  // (runtime::Runtime::post_blocking), and calls `done` before the runtime is stopped.
  virtual void get(GetDone done) = 0;
  virtual std::pair<bool, bool> locked_media() const { return {false, false}; }
  virtual std::optional<std::string> quic_endpoint() const { return std::nullopt; }
  virtual uint64_t generation() const = 0;
  virtual std::pair<std::string, uint64_t> relay_info() const = 0;
  // An accepted move; returns whether it was newer than the source's epoch.
  virtual bool moved(uint64_t epoch, const std::string& relay, const std::string& ws_url) = 0;
  // Drops the cached answer and advances the generation.
  virtual void refresh() = 0;
};

// ---- The QUIC path's start ----

// What a link hands its datagram path when the relay welcomes a connection that has a
// QUIC endpoint: everything the path shares with the connection. The runtime and the
// clock outlive the link task.
struct PathStart {
  runtime::Runtime* rt = nullptr;
  std::string endpoint;  // host ":" port, as the token source gave it
  std::string token;     // the relay token of this connection
  std::string cid;       // the client id of the relay URL
  std::optional<Sender> sender;
  std::shared_ptr<LinkStats> stats;
  std::shared_ptr<EventQueue> events;
  const qv_base::Clock* clock = nullptr;
};

// ---- The link ----

class Link {
 public:
  Link(Link&&) noexcept;
  Link& operator=(Link&&) noexcept;
  ~Link();  // closes the event channel; the task goes on until it ends

  // A handle on the link's send lanes.
  const Sender& sender() const;
  const std::shared_ptr<LinkStats>& stats() const;
  EventQueue& events();

  // net::Link::leave: queues {"t":"leave"} on lane 0, and 300 ms later (the leave grace)
  // sets `stopped` and signals `stop`, which ends a running connection with Left.
  // Returns at once.
  void leave();

  struct Shared;

 private:
  friend Link start_with(runtime::Runtime&, std::shared_ptr<TokenSource>, std::string, std::string, std::string,
                         const qv_base::Clock&, LinkLimits, std::shared_ptr<DatagramPath>, bool);
  explicit Link(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// net::start_with: starts a link task on the runtime and returns at once. `cid` is the
// client id for the relay URL; `proxy` the proxy setting (empty for none); `query_suffix`
// a constant appended to the relay URL's query ("&ver=0.4.12" for the session). Every
// time decision of the link reads `clock` (which must outlive the link task); `limits`
// are the product's unless a test shortens them. `path` is the link's datagram path: the
// session passes its quic::QuicCtl; without one the link makes a plain DatagramPath.
// `unsealed`: what this link sends is not sealed end to end, so its sender holds media
// (Sender::hold_media) from the start, and each connection, before it is dialled, holds
// or lets it go by whether its token (RelayToken::e2e) says the session is end-to-end
// encrypted.
Link start_with(runtime::Runtime& rt, std::shared_ptr<TokenSource> tokens, std::string cid, std::string proxy,
                std::string query_suffix, const qv_base::Clock& clock, LinkLimits limits = {},
                std::shared_ptr<DatagramPath> path = nullptr, bool unsealed = false);

}  // namespace qv_engine::net
