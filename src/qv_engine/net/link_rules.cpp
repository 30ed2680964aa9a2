/*
 * Maps what ended a relay connection to an Outcome, picks the next attempt, builds the connection
 * URL, vets move frames and times one connection's loop. Close codes, handshake statuses and token
 * errors become a final CloseReason or a Retry; next_attempt reads the Retry's kind and was_up,
 * and backoff turns the resulting attempt number into a wait. LinkSchedule holds the state of a
 * single connection and reads no clock itself. Its refill must run before charge and hold, which
 * use the rate it stored.
 */
#include "qv_engine/net/link_rules.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "qv_engine/net/net.hpp"
#include "qv_engine/net/policy.hpp"

namespace qv_engine::net {

using Json = nlohmann::json;

namespace {

// Accepts 1 to 16 lower-case letters, digits and hyphens, such as "eu-1"; "EU-1" fails.
bool valid_relay_id(std::string_view id) {
  if (id.empty() || id.size() > 16) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Retry retry(Retry::Kind kind, bool was_up, std::string text) { return Retry{kind, was_up, std::move(text)}; }

}  // namespace

// 4000 ms gives "4 s", while 1500 ms stays "1500 ms" rather than being rounded.
std::string limit_text(std::chrono::milliseconds limit) {
  const int64_t ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// ---- Outcomes ----

std::string Retry::marked() const { return up(was_up, text); }

std::string up(bool was_up, std::string_view text) {
  return was_up ? "up:" + std::string(text) : std::string(text);
}

// Codes 4000 and 4009 report was_up as false even after a welcome, so next_attempt lengthens the
// wait instead of starting again at attempt 1.
Outcome close_outcome(uint16_t code, bool welcomed) {
  switch (code) {
    case 1000: return CloseReason::Left();
    case 4000: return retry(Retry::Kind::kReplaced, false, "replaced");
    case 4009: return retry(Retry::Kind::kRoomFull, false, "room_full");
    case 4010: return CloseReason::Removed();
    case 4011: return CloseReason::Ended();
    // A move always counts as welcomed: the next connection starts at once.
    case 4012: return retry(Retry::Kind::kMoved, true, "moved to another relay");
    default: return retry(Retry::Kind::kClosed, welcomed, "closed " + std::to_string(code));
  }
}

// A refused handshake comes before any welcome, so was_up is false here. Status 409 shares its
// kind with close code 4009, and both count towards the same refusal limit.
Outcome handshake_outcome(unsigned status) {
  switch (status) {
    case 401: return CloseReason::SignedOut();
    case 403: return CloseReason::Removed();
    case 409: return retry(Retry::Kind::kRoomFull, false, "room_full");
    case 410: return CloseReason::Ended();
    default: return retry(Retry::Kind::kHttp, false, "http " + std::to_string(status));
  }
}

Outcome token_outcome(const TokenError& error) {
  switch (error.code) {
    case TokenError::Code::kSignedOut: return CloseReason::SignedOut();
    case TokenError::Code::kRemoved: return CloseReason::Removed();
    case TokenError::Code::kEnded: return CloseReason::Ended();
    case TokenError::Code::kOther: break;
  }
  return retry(Retry::Kind::kToken, false, "token: " + error.detail);
}

// ---- Retries ----

std::chrono::milliseconds backoff(uint32_t attempt, const std::array<std::chrono::milliseconds, 4>& waits) {
  // One generator per thread, seeded on first use, needs no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return backoff(attempt, rng, waits);
}

RetryStep next_attempt(uint32_t attempt, const Retry& reason, uint32_t& full_refusals) {
  // Attempt 0 makes backoff return no wait.
  if (reason.kind == Retry::Kind::kMoved) return {0, false};
  if (reason.kind == Retry::Kind::kRoomFull) {
    // The caller owns this count and nothing here resets it. With a limit of 21, twenty refusals
    // are retried and the 21st ends the link.
    if (++full_refusals >= kMaxFullRefusals) return {attempt, true};
  }
  if (reason.was_up) return {1, false};
  // Stays at the maximum instead of wrapping to 0, which would mean no wait at all.
  return {attempt == std::numeric_limits<uint32_t>::max() ? attempt : attempt + 1, false};
}

// ---- The relay URL and move frames ----

std::string urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up still give a table index of 0 to 15: 0xC3 becomes "%C3".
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
  // "/session/ws" gets "?" and "/session/ws?a=1" gets "&". A "?" after "#" belongs to the fragment
  // and does not count.
  const char joiner = before_fragment.find('?') == std::string_view::npos ? '?' : '&';
  std::string url = "wss://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
  url += joiner;
  // The suffix is added unencoded, so it must bring its own "&" and already be valid query text.
  url += "token=" + urlencode(token) + "&cid=" + urlencode(cid) + "&v=1" + std::string(suffix);
  return url;
}

std::optional<Move> parse_move(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto t = v.find("t");
  if (t == v.end() || !t->is_string() || t->get_ref<const std::string&>() != "move") return std::nullopt;
  // The relay names the sender of every member's text it forwards; its own move carries
  // no sender. A member cannot send the others to another relay.
  if (v.contains("peer") || v.contains("uid")) return std::nullopt;
  const auto epoch = v.find("epoch");
  if (epoch == v.end() || !epoch->is_number_integer()) return std::nullopt;
  // The integer test above accepts signed values too; a negative one would wrap to a huge epoch in
  // the conversion below.
  if (!epoch->is_number_unsigned() && epoch->get<int64_t>() < 0) return std::nullopt;
  Move m;
  m.epoch = epoch->get<uint64_t>();
  // A missing or invalid id does not refuse the move; it leaves m.relay empty.
  if (const auto r = v.find("relay");
      r != v.end() && r->is_string() && valid_relay_id(r->get_ref<const std::string&>()))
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
  // A media URL that fails the check refuses the whole move, even when "ws" supplied the address.
  if (has_media && !policy::check_url(media->get_ref<const std::string&>(), "wss", "ws")) return std::nullopt;
  return m;
}

// ---- One connection's schedule ----

bool woke_from_sleep(int64_t mono_advance_ms, int64_t wall_advance_ms, std::chrono::milliseconds jump) {
  const int64_t jump_ms = jump.count();
  // A gap this long between ticks counts as sleep even if both clocks agree. Below it, with a 5000
  // ms jump, advances of 1000 ms monotonic and 6000 ms wall also count.
  if (mono_advance_ms >= jump_ms) return true;
  // A wall clock that went backwards says nothing about sleep.
  return wall_advance_ms >= 0 && wall_advance_ms - mono_advance_ms >= jump_ms;
}

// Opening counts as the last receipt, so the silence limit runs from here even if no message ever
// arrives.
LinkSchedule::LinkSchedule(const LinkLimits& limits, int64_t now_us)
    : limits_(limits), open_us_(now_us), last_rx_us_(now_us), next_tick_us_(now_us), refill_us_(now_us) {}

LinkSchedule::Tick LinkSchedule::tick(int64_t now_us, int64_t wall_ms) {
  const int64_t period_us = std::chrono::microseconds(limits_.tick).count();
  // Keeps the cadence without replaying missed ticks. With a 1000 ms period, a tick due at 0 and
  // served at 300 ms is followed by one at 1000; served at 3500, the next is due at 3500, then
  // 4500.
  next_tick_us_ = std::max(next_tick_us_ + period_us, now_us);
  if (prev_tick_) {
    const int64_t mono_ms = (now_us - prev_tick_->first) / 1000;
    // Checked before silence, because a sleep usually exceeds that limit too and would be reported
    // as kSilent.
    if (woke_from_sleep(mono_ms, wall_ms - prev_tick_->second, limits_.sleep_jump)) return {Tick::Verdict::kSlept};
  }
  prev_tick_ = {now_us, wall_ms};
  // Exactly the limit still passes.
  if (now_us - last_rx_us_ > std::chrono::microseconds(limits_.silence).count()) return {Tick::Verdict::kSilent};
  return {Tick::Verdict::kPing, ++pings_, since_open_ms(now_us)};
}

bool LinkSchedule::refill(int64_t now_us, uint64_t pace_bps) {
  rate_ = double(pace_bps) / 8.0;
  if (rate_ > 0) {
    const double refill = double(now_us - refill_us_) / 1e6 * rate_;
    // At 8,000,000 bits per second, 10 ms adds 10,000 bytes and the cap is 50,000. At 1,000,000
    // the burst share is only 6,250, so the 16,384 minimum applies.
    budget_ = std::min(budget_ + refill, std::max(kBurstSeconds * rate_, kMinBurstBytes));
  }
  // Moves on even while pacing is off, so that turning it on later gives no credit for the unpaced
  // time.
  refill_us_ = now_us;
  return rate_ <= 0 || budget_ > 0;
}

void LinkSchedule::charge(uint8_t traffic_class, size_t len_bytes) {
  // The budget may go below zero: refill allows media on any positive budget, whatever the message
  // size, and later refills repay the debt.
  if (traffic_class == kClassVideo && rate_ > 0) budget_ -= double(len_bytes);  // video only
}

void LinkSchedule::hold(int64_t now_us, bool media_ok, bool video_waits) {
  // A deadline already set is kept, since recomputing it on later turns could keep pushing it
  // back.
  if (media_ok || !video_waits || deadline_us_ || rate_ <= 0) return;
  // A budget of -5,000 bytes at 100,000 bytes per second waits 50 ms. The lower bound stops a
  // budget of exactly 0 from giving a deadline that is due at once.
  const double wait_s = std::min(std::max(-budget_ / rate_, 0.001), 0.5);
  deadline_us_ = now_us + int64_t(wait_s * 1e6);
}

int64_t LinkSchedule::wake_at_us() const {
  return deadline_us_ ? std::min(next_tick_us_, *deadline_us_) : next_tick_us_;
}

}  // namespace qv_engine::net
