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
// The link never starts the QUIC media path: the token source's QUIC endpoint is read
// and not used, and the datagram path stays down, so the stream carries everything.

#include <nlohmann/json_fwd.hpp>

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
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qv_engine/net/net.hpp"

namespace qv_engine::runtime {
class Runtime;
}

namespace qv_engine::net {

using qv_base::ByteView;

// ---- The link's final close reasons and its events ----

struct CloseReason {
  enum class Kind { kLeft, kRemoved, kEnded, kSignedOut, kOther };
  Kind kind = Kind::kLeft;
  std::string text;  // kOther only

  static CloseReason Left() { return {Kind::kLeft, {}}; }
  static CloseReason Removed() { return {Kind::kRemoved, {}}; }
  static CloseReason Ended() { return {Kind::kEnded, {}}; }
  static CloseReason SignedOut() { return {Kind::kSignedOut, {}}; }
  static CloseReason Other(std::string text) { return {Kind::kOther, std::move(text)}; }
  bool operator==(const CloseReason&) const = default;
};

struct Event {
  // The relay's "welcome" object, as compact JSON text.
  struct Welcome { std::string json; };
  // Any other JSON value from the relay, or the link's move notice, as compact JSON text.
  struct Message { std::string json; };
  // One binary message from the relay.
  struct Media { Bytes bytes; };
  // A connection ended and the link will connect again.
  struct Down { std::string reason; uint32_t attempt = 0; };
  // The link has stopped for good; nothing follows.
  struct Closed { CloseReason reason; };

  std::variant<Welcome, Message, Media, Down, Closed> item;
};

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
  std::string url;    // the relay's WebSocket URL as the service names it
  std::string token;
};

// net::TokenSource: how a link learns where and how to connect. Shared by reference
// count between the owner and the link task; every method may be called from any thread.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  using GetDone = std::function<void(std::expected<RelayToken, std::string>)>;
  // get: calls `done` exactly once, on any thread (possibly before returning), with the
  // relay URL and token or an error text ("signed_out", "removed", "ended", others).
  // Must not block the caller: a source that needs a network request runs it elsewhere,
  // and calls `done` before the link's runtime is stopped.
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

// ---- Pure pieces of the link and its connections ----

// net::backoff: the wait before connection attempt `attempt`: none for 0; otherwise a
// base of 250, 500, 1000 or 2000 ms (attempt 4 and above) plus 0 to base/4 ms of jitter
// drawn uniformly from `rng`.
template <class Rng>
std::chrono::milliseconds backoff(uint32_t attempt, Rng& rng) {
  if (attempt == 0) return std::chrono::milliseconds(0);
  const uint32_t base_ms = attempt == 1 ? 250 : attempt == 2 ? 500 : attempt == 3 ? 1000 : 2000;
  std::uniform_int_distribution<uint32_t> jitter(0, base_ms / 4);
  return std::chrono::milliseconds(base_ms + jitter(rng));
}
// The same with the calling thread's own generator.
std::chrono::milliseconds backoff(uint32_t attempt);

// net::up: "up:" + text when the connection had been welcomed, else the text.
std::string up(bool was_up, std::string_view text);

// net::urlencode: percent-encoding of every byte but ASCII letters, digits and "-._~".
std::string urlencode(std::string_view text);

// The relay WebSocket URL of one connection: "wss://host:port" + path, then the token,
// client id, "v=1" and the suffix. The token goes after "?" when the path has no query
// yet and after "&" when it has one.
std::string relay_ws_url(std::string_view host, uint16_t port, std::string_view path,
                         std::string_view token, std::string_view cid, std::string_view suffix);

// What ends a connection: a retry reason (the link connects again) or a final reason.
using Outcome = std::variant<std::string, CloseReason>;

// The outcome of a relay close frame's code (1005 when the frame had none). Code 4012
// also asks the caller to refresh the token source.
Outcome close_outcome(uint16_t code, bool welcomed);
// The outcome of a refused WebSocket handshake's HTTP status.
Outcome handshake_outcome(unsigned status);
// The outcome of the token source's error text.
Outcome token_outcome(std::string_view error);

// net::Move: a relay move frame the link accepts.
struct Move {
  std::string relay;  // the new relay's id; empty when missing or invalid
  uint64_t epoch = 0;
  std::string ws;     // the new relay's WebSocket URL
};
// net::parse_move: the move in a relay "move" frame, or none when it is not acceptable.
std::optional<Move> parse_move(const nlohmann::json& value);

// Whether a keepalive tick finds that the machine slept since the previous tick: the
// monotonic clock (which stops during sleep) jumped by 5 s or more, or the wall clock ran
// at least 5 s ahead of it. Advances in milliseconds between the two ticks.
bool woke_from_sleep(int64_t mono_advance_ms, int64_t wall_advance_ms);

// The next retry attempt after a connection ended with `reason`, and whether the room-full
// limit ends the link. `full_refusals` counts the link's "room_full" retries.
struct RetryStep {
  uint32_t attempt = 0;
  bool session_full = false;
};
RetryStep next_attempt(uint32_t attempt, std::string_view reason, uint32_t& full_refusals);
inline constexpr uint32_t kMaxFullRefusals = 21;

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

  // net::Link::leave: queues {"t":"leave"} on lane 0, and 300 ms later sets `stopped` and
  // signals `stop`, which ends a running connection with Left. Returns at once.
  void leave();

  struct Shared;

 private:
  friend Link start_with(runtime::Runtime&, std::shared_ptr<TokenSource>, std::string, std::string,
                         std::string);
  explicit Link(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// net::start_with: starts a link task on the runtime and returns at once. `cid` is the
// client id for the relay URL; `proxy` the proxy setting (empty for none); `query_suffix`
// a constant appended to the relay URL's query ("&ver=0.4.12" for the session).
Link start_with(runtime::Runtime& rt, std::shared_ptr<TokenSource> tokens, std::string cid,
                std::string proxy, std::string query_suffix);

}  // namespace qv_engine::net
