// The relay's remote-control messages applied to the shared state: the holder, the host's
// pointer and the request records with their timers and notes (pure over `Shared`; the
// commands and the input path are in remote.cpp).
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "qv_engine/session/features.hpp"

namespace qv_engine::session {
namespace {

// Applies the relay's control messages and the passing of time to the shared state, for a viewer
// with one request of its own and for a host with a list of other members' requests. on_remote()
// handles the holder and the pointer itself and passes request messages to apply_ctrl_msg(), while
// tick_ctrl() ends requests that ran out of time. A request lives in two places, its timing in
// ControlRequests and its display in UiState, and both must change together. Nothing here takes a
// lock, so the caller must hold the one that guards the state.
constexpr uint64_t kMinTtlS = 10;
constexpr uint64_t kMaxTtlS = 120;
constexpr int64_t kHostKeepsRequestUs = 65'000'000;
constexpr size_t kMaxWaitingRequests = 10;

uint32_t request_peer(const Json& m) { return uint32_t(qv_json::lenient::capped(m, "peer", 0xFFFF'FFFFu)); }

}  // namespace

namespace features {

// Leaves control_note alone, so that each caller can word the reason itself. Without a pending
// request it has no effect.
void end_own_request(ControlRequests& r, UiState& ui) {
  r.sent_at_us.reset();
  ui.control_requested = false;
  ui.control_request_left = 0;
}

// Removes every request of `peer` from the host's list.
void forget_request(ControlRequests& r, UiState& ui, uint32_t peer) {
  r.received.erase(peer);
  std::erase_if(ui.control_requests, [&](const auto& e) { return e.first == peer; });
}

}  // namespace features

using features::end_own_request;
using features::forget_request;
using features::kDefaultTtlS;

// The former holder's wording is chosen first, then the host's; other members get an empty text.
// Reasons must match whole, and an unknown one falls to the general sentence of its role. For the
// former holder, "esc" with an empty host name gives "The host took control back".
std::string control_end_note(std::string_view reason, std::string_view they, bool was_me, bool host,
                             std::string_view host_name) {
  const std::string h = host_name.empty() ? "The host" : std::string(host_name);
  const std::string n = they.empty() ? "They" : std::string(they);
  const auto is = [&](std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), reason) != words.end();
  };
  if (was_me) {
    if (is({"esc", "stopped", "revoked"})) return fmt::format("{} took control back", h);
    if (is({"left", "reconnect"})) return "Your connection dropped, so your control ended";
    if (is({"cancelled"})) return "";
    if (is({"host_left", "host_removed", "host_reconnected"}))
      return fmt::format("{} dropped out, so your control ended", h);
    if (is({"given_back"})) return "You gave control back";
    if (is({"screen_off"})) return fmt::format("{} stopped sharing the screen, so your control ended", h);
    if (is({"host_changed", "host_released"})) return "Someone else hosts now, so your control ended";
    return "Your control ended";
  }
  if (host) {
    if (is({"esc", "stopped", "revoked"})) return fmt::format("You took control back from {}", n);
    if (is({"left", "removed", "reconnect"}))
      return fmt::format("{} dropped out and no longer controls your screen", n);
    if (is({"given_back"})) return fmt::format("{} gave control back", n);
    if (is({"screen_off"})) return fmt::format("You stopped sharing, so {} no longer controls your screen", n);
    return fmt::format("{} stopped controlling your screen", n);
  }
  return "";
}

bool tick_ctrl(ControlRequests& r, UiState& ui, int64_t now_us) {
  bool expired = false;
  if (ui.control_requested) {
    // A pending request without a start time begins its countdown now; otherwise it could never
    // expire.
    if (!r.sent_at_us) {
      r.sent_at_us = now_us;
      r.ttl_s = kDefaultTtlS;
    }
    uint64_t left = r.ttl_s;
    // Whole seconds count: with a ttl_s of 60, 59.9 s elapsed leaves 1 and 60 s leaves 0. A clock
    // reading before the start leaves the full time, as the unsigned difference would be huge.
    if (now_us >= *r.sent_at_us) {
      const uint64_t elapsed_s = uint64_t(now_us - *r.sent_at_us) / 1'000'000;
      left = elapsed_s >= r.ttl_s ? 0 : r.ttl_s - elapsed_s;
    }
    ui.control_request_left = uint32_t(std::min<uint64_t>(left, UINT32_MAX));
    if (left == 0) {
      r.sent_at_us.reset();
      ui.control_requested = false;
      ui.control_note =
          fmt::format("{} didn't answer - ask again when they are back", features::host_or_default(ui));
      // Reported once, since the request is already cleared; Session::tick_control() answers it
      // with a "control_cancel" to the relay.
      expired = true;
    }
  } else {
    ui.control_request_left = 0;
    r.sent_at_us.reset();
  }
  for (auto it = r.received.begin(); it != r.received.end();) {
    // Age runs from the peer's last accepted request, and an entry goes once it is older than 65
    // s.
    if (now_us >= it->second && now_us - it->second > kHostKeepsRequestUs) {
      // Copied first, because the erase destroys the entry that holds it.
      const uint32_t peer = it->first;
      it = r.received.erase(it);
      std::erase_if(ui.control_requests, [&](const auto& e) { return e.first == peer; });
    } else {
      ++it;
    }
  }
  // Listed peers without a time get one now, so that they expire too; try_emplace leaves existing
  // times as they are.
  for (const auto& [peer, name] : ui.control_requests) r.received.try_emplace(peer, now_us);
  return expired;
}

void apply_ctrl_msg(ControlRequests& r, UiState& ui, std::string_view t, const Json& m, int64_t now_us) {
  const std::string host = features::host_or_default(ui);
  if (t == "control_denied") {
    end_own_request(r, ui);
    ui.control_note = fmt::format("{} said no to your control request", host);
  } else if (t == "control_request") {
    const uint32_t peer = request_peer(m);
    // Only the host keeps requests, and with ten listed a further message is ignored.
    if (!ui.i_am_host || peer == 0 || ui.control_requests.size() > kMaxWaitingRequests - 1) return;
    // A repeat renews the time, but the list keeps its one entry and the name from the first
    // request.
    r.received[peer] = now_us;
    const bool listed = std::any_of(ui.control_requests.begin(), ui.control_requests.end(),
                                    [&](const auto& e) { return e.first == peer; });
    if (!listed) ui.control_requests.emplace_back(peer, clean_name(read::str(m, "name"), 64));
  } else if (t == "control_request_sent") {
    // A confirmation that arrives after the request was cancelled must not start a countdown
    // again.
    if (!ui.control_requested) return;
    const auto ttl = read::opt_u64(m, "ttl");
    // A ttl of 5 becomes 10 and 600 becomes 120. The countdown starts afresh from this
    // confirmation, not from the moment of asking.
    r.ttl_s = ttl ? std::clamp<uint64_t>(*ttl, kMinTtlS, kMaxTtlS) : kDefaultTtlS;
    r.sent_at_us = now_us;
    ui.control_request_left = uint32_t(r.ttl_s);
  } else if (t == "control_request_ended") {
    if (!ui.control_requested) return;
    end_own_request(r, ui);
    const std::string reason = read::str(m, "reason");
    if (reason == "host_changed" || reason == "host_removed" || reason == "host_released") {
      ui.control_note = "The host changed - ask again if you still need control";
    } else if (reason == "screen_off") {
      ui.control_note = fmt::format("{} stopped sharing - your control request ended", host);
    } else {
      ui.control_note = fmt::format("{} reconnected - your control request ended, ask again", host);
    }
  } else if (t == "control_request_cancel") {
    forget_request(r, ui, request_peer(m));
  }
}

namespace features {

bool on_remote(Shared& sh, std::string_view t, const Json& m, int64_t now_us) {
  UiState& ui = sh.ui;
  if (t == "control") {
    // Saved before they are overwritten, because the end note speaks of the former holder.
    const uint32_t old = ui.control_holder;
    const std::string old_name = ui.control_holder_name;
    const uint32_t peer = read::u32(m, "peer");
    // The host accepts only the peer that Session::allow_control_scoped() granted. Another
    // holder's announcement counts as handled but changes neither the state nor the gate; peer 0,
    // meaning no holder, passes.
    if (ui.i_am_host && peer != 0 && peer != sh.control_requests.granted) return true;
    if (peer == 0) sh.control_requests.granted = 0;
    ui.control_holder = peer;
    ui.control_holder_name = qv_base::first_chars(read::str(m, "name"), 64);
    if (peer != 0) {
      ui.i_have_control = peer == ui.me;
      // The member's own request ends whoever got control.
      end_own_request(sh.control_requests, ui);
    } else {
      ui.i_have_control = false;
      // A release otherwise leaves a pending request of this member running.
      if (ui.me == 0) end_own_request(sh.control_requests, ui);
    }
    // Only the change from a holder to none leaves a note; every other announcement that gets here
    // clears it.
    ui.control_note = old != 0 && peer == 0 ? control_end_note(read::str(m, "reason"), old_name, old == ui.me,
                                                               ui.i_am_host, ui.host_name)
                                            : std::string();
    if (sh.gate) sh.gate->relay_holder(peer);
  } else if (t == "cursor") {
    // Only a boolean false hides the pointer.
    if (const Json* on = read::field(m, "on"); on != nullptr && on->is_boolean() && !on->get<bool>()) {
      ui.host_cursor.reset();
    } else if (const auto x = read::opt_u64(m, "x"), y = read::opt_u64(m, "y"); x && y) {
      // Clamped, not just cast: 70000 would otherwise wrap to 4464. If either coordinate is
      // absent, the last position stays.
      ui.host_cursor = std::array<uint16_t, 2>{uint16_t(std::min<uint64_t>(*x, 65535)),
                                               uint16_t(std::min<uint64_t>(*y, 65535))};
    }
  } else if (t == "control_denied" || t == "control_request" || t == "control_request_sent" ||
             t == "control_request_ended" || t == "control_request_cancel") {
    apply_ctrl_msg(sh.control_requests, ui, t, m, now_us);
  } else {
    // Tells the caller that the type is not one of these, with the state untouched.
    return false;
  }
  return true;
}

}  // namespace features

}  // namespace qv_engine::session
