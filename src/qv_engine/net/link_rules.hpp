#pragma once
// link rules (net): the relay link's decisions that need no network, kept apart from the
// connection coroutine so that they compile quickly and are tested on their own: the
// time limits, the outcomes of a connection (typed retry reasons and final close
// reasons), the back-off and retry rules, the relay URL, move frames, and the schedule of
// one connection (keepalive, silence, sleep and the pacing budget) as a state machine
// that takes `now_us`.
//
// Pure values and functions; a LinkSchedule belongs to one connection and one thread.

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>

#include "qv_engine/net/dial.hpp"

namespace qv_engine::net {

// ---- Limits ----

// net::LinkLimits: the link's time limits. The product uses the defaults; tests shorten
// them so that no test waits out a real limit.
struct LinkLimits {
  std::chrono::milliseconds tls_handshake{5000};
  std::chrono::milliseconds ws_handshake{5000};  // also bounds the closing handshake
  std::chrono::milliseconds write{4000};         // one message's write
  std::chrono::milliseconds tick{1000};          // the keepalive period
  std::chrono::milliseconds silence{4000};       // more than this without a message ends it
  std::chrono::milliseconds sleep_jump{5000};    // a clock jump this large means the machine slept
  std::chrono::milliseconds leave_grace{300};    // leave(): the time "leave" has to go out
  // A leave that came while no connection ran gives the next connection this long to
  // carry the queued "leave" before it is cut, so the link cannot outlive its leave.
  std::chrono::milliseconds late_leave_grace{2000};
  // The base waits before reconnection attempts 1, 2, 3 and 4 and above; see backoff().
  std::array<std::chrono::milliseconds, 4> reconnect_waits{
      std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
      std::chrono::milliseconds(2000)};
  DialLimits dial{};
};

// "4 s" for whole seconds, else "250 ms": how reason texts name a limit.
std::string limit_text(std::chrono::milliseconds limit);

// ---- Outcomes ----

// net::CloseReason: the link's final close reasons.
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

// net::Retry: why a connection ended when the link connects again. The kind and
// `was_up` decide the next wait; the text is what the owner shows ("room_full",
// "http 404", "read: ...") and never carries the "up:" mark.
struct Retry {
  enum class Kind {
    kMoved,      // the relay moved the room, or the token source renewed its answer
    kRoomFull,   // close 4009 or status 409
    kReplaced,   // close 4000
    kClosed,     // another close code, or the stream ended
    kHttp,       // the handshake was refused with another status
    kToken,      // the token source failed
    kDial,       // TCP, proxy and TLS setup
    kHandshake,  // the WebSocket handshake
    kRead,       // a read error, or a message over the size limit
    kSlept,      // the machine slept
    kSilent,     // no message within the silence limit
    kWrite,      // a write failed or stalled
    kInternal,   // something threw
  };
  Kind kind = Kind::kClosed;
  bool was_up = false;  // the relay had welcomed the connection
  std::string text;

  // The text with the "up:" mark when the connection had been welcomed (for logs).
  std::string marked() const;
  bool operator==(const Retry&) const = default;
};

// What ends a connection: a retry reason (the link connects again) or a final reason.
using Outcome = std::variant<Retry, CloseReason>;

// net::up: "up:" + text when the connection had been welcomed, else the text.
std::string up(bool was_up, std::string_view text);

// The outcome of a relay close frame's code (1005 when the frame had none). Code 4012
// also asks the caller to refresh the token source.
Outcome close_outcome(uint16_t code, bool welcomed);
// The outcome of a refused WebSocket handshake's HTTP status.
Outcome handshake_outcome(unsigned status);

// net::TokenError: why the token source has no answer.
struct TokenError {
  enum class Code { kSignedOut, kRemoved, kEnded, kOther };
  Code code = Code::kOther;
  std::string detail;  // kOther: a short text for the owner ("network: ...")
  bool operator==(const TokenError&) const = default;
};
// The outcome of the token source's error.
Outcome token_outcome(const TokenError& error);

// ---- Retries ----

// net::backoff: the wait before connection attempt `attempt`: none for 0; otherwise a
// base of `waits[attempt - 1]` (the last for attempt 4 and above; 250, 500, 1000 and
// 2000 ms in the product) plus 0 to base/4 ms of jitter drawn uniformly from `rng`.
template <class Rng>
std::chrono::milliseconds backoff(
    uint32_t attempt, Rng& rng,
    const std::array<std::chrono::milliseconds, 4>& waits = LinkLimits{}.reconnect_waits) {
  if (attempt == 0) return std::chrono::milliseconds(0);
  const auto base_ms = uint32_t(waits[std::min<uint32_t>(attempt, waits.size()) - 1].count());
  std::uniform_int_distribution<uint32_t> jitter(0, base_ms / 4);
  return std::chrono::milliseconds(base_ms + jitter(rng));
}
// The same with the calling thread's own generator.
std::chrono::milliseconds backoff(
    uint32_t attempt, const std::array<std::chrono::milliseconds, 4>& waits = LinkLimits{}.reconnect_waits);

// The next retry attempt after a connection ended with `reason`, and whether the room-full
// limit ends the link. `full_refusals` counts the link's room-full retries.
struct RetryStep {
  uint32_t attempt = 0;
  bool session_full = false;
};
RetryStep next_attempt(uint32_t attempt, const Retry& reason, uint32_t& full_refusals);
inline constexpr uint32_t kMaxFullRefusals = 21;

// ---- The relay URL and move frames ----

// net::urlencode: percent-encoding of every byte but ASCII letters, digits and "-._~".
std::string urlencode(std::string_view text);

// The relay WebSocket URL of one connection: "wss://host:port" + path, then the token,
// client id, "v=1" and the suffix. The token goes after "?" when the path has no query
// yet and after "&" when it has one.
std::string relay_ws_url(std::string_view host, uint16_t port, std::string_view path, std::string_view token,
                         std::string_view cid, std::string_view suffix);

// net::Move: a relay move frame the link accepts.
struct Move {
  std::string relay;  // the new relay's id; empty when missing or invalid
  uint64_t epoch = 0;
  std::string ws;  // the new relay's WebSocket URL
};
// net::parse_move: the move in a relay "move" frame, or none when it is not acceptable.
std::optional<Move> parse_move(const nlohmann::json& value);

// ---- The relay's text frames ----

// net::RelayText: what one text message from the relay is to the link.
struct RelayText {
  enum class Kind {
    kDropped,  // not JSON (or nested too deep), or a pong without a number "ts"
    kWelcome,
    kMove,     // `move` holds the accepted move
    kBadMove,  // a "move" frame the app does not accept
    kPong,     // `pong_ts` holds its "ts"
    kOther,    // passed on to the owner as it came
  } kind = Kind::kDropped;
  std::optional<Move> move;
  double pong_ts = 0;
  // kWelcome and kOther: the value read, passed on as it is so that no owner reads the
  // text again.
  std::shared_ptr<const nlohmann::json> value;
};
// net::read_relay_text: reads one text message from the relay.
RelayText read_relay_text(std::string_view text);
// The keepalive ping: {"id":…,"t":"ping","ts":…}.
std::string ping_text(uint64_t id, double ts_ms);
// What the owner is told of an accepted move: {"epoch":…,"relay":…,"t":"move"}.
nlohmann::json move_notice(const Move& m);
// A pong's round trip from the connection's age and the pong's "ts", in milliseconds
// rounded up: a measured trip reads at least 1, since 0 stands for "none measured yet"
// (on loopback a trip takes well under a millisecond). None for a "ts" from the future,
// which is no round trip.
std::optional<uint64_t> pong_rtt_ms(double since_open_ms, double ts_ms);

// ---- One connection's schedule ----

// Whether a keepalive tick finds that the machine slept since the previous tick: the
// monotonic clock (which stops during sleep) jumped by `jump` or more, or the wall clock
// ran at least `jump` ahead of it. Advances in milliseconds between the two ticks.
bool woke_from_sleep(int64_t mono_advance_ms, int64_t wall_advance_ms,
                     std::chrono::milliseconds jump = LinkLimits{}.sleep_jump);

// net::LinkSchedule: the timing of one connection's loop, from its open state on. The
// loop asks it, with the time of each turn, whether the keepalive tick or the pacing
// deadline is due, what a tick decides, how much video the budget lets out, when a
// writer turn ends, and when to wake next.
class LinkSchedule {
 public:
  static constexpr size_t kMaxTurnMessages = 15;  // a writer turn ends after the 16th message
  static constexpr int64_t kMaxTurnUs = 20'000;
  static constexpr double kMinBurstBytes = 16384;
  static constexpr double kBurstSeconds = 0.05;

  // The first tick is due at once.
  LinkSchedule(const LinkLimits& limits, int64_t now_us);

  // (A) A message arrived.
  void received(int64_t now_us) { last_rx_us_ = now_us; }
  // Milliseconds since the connection opened (pings' "ts", pongs' round trip).
  double since_open_ms(int64_t now_us) const { return double(now_us - open_us_) / 1000.0; }

  // (B) The keepalive tick.
  bool tick_due(int64_t now_us) const { return now_us >= next_tick_us_; }
  struct Tick {
    enum class Verdict { kPing, kSlept, kSilent } verdict = Verdict::kPing;
    uint64_t ping_id = 0;  // kPing: the ping's "id", from 1
    double ts_ms = 0;      // kPing: the ping's "ts"
  };
  // Serves a due tick: schedules the next, and decides between a ping and an end.
  Tick tick(int64_t now_us, int64_t wall_ms);

  // (C) The pacing deadline.
  bool deadline_due(int64_t now_us) const { return deadline_us_ && now_us >= *deadline_us_; }
  void clear_deadline() { deadline_us_.reset(); }

  // (D) The writer. refill: tops up the budget at `pace_bps` (0 = no pacing) and returns
  // whether media may go now.
  bool refill(int64_t now_us, uint64_t pace_bps);
  // A message of class `traffic_class` was taken for writing.
  void charge(uint8_t traffic_class, size_t len_bytes);
  // Nothing could be taken: when media was held back and video waits, sleep until the
  // budget turns positive (between 1 ms and 500 ms).
  void hold(int64_t now_us, bool media_ok, bool video_waits);
  // Whether a writer turn that began at `turn_start_us` and wrote `sent` messages ends.
  static bool turn_over(size_t sent, int64_t turn_start_us, int64_t now_us) {
    return sent > kMaxTurnMessages || now_us - turn_start_us > kMaxTurnUs;
  }

  // When the loop must wake next without news: the next tick or the pacing deadline.
  int64_t wake_at_us() const;
  double budget() const { return budget_; }
  std::optional<int64_t> deadline_us() const { return deadline_us_; }

 private:
  LinkLimits limits_;
  int64_t open_us_;
  int64_t last_rx_us_;
  int64_t next_tick_us_;
  std::optional<std::pair<int64_t, int64_t>> prev_tick_;  // (monotonic us, wall ms)
  uint64_t pings_ = 0;
  double budget_ = 0;
  double rate_ = 0;  // bytes per second at the last refill
  int64_t refill_us_;
  std::optional<int64_t> deadline_us_;
};

}  // namespace qv_engine::net
