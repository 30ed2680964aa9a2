// The relay's hosting, speaking and hand messages applied to the shared state (pure over
// `Shared`; the commands that send them are in hosting.cpp).
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "qv_engine/session/features.hpp"

namespace qv_engine::session {
namespace {

// The limits act differently when reached: a new host ask pushes out the oldest one, while a new
// hand is ignored.
constexpr size_t kMaxHostAsks = 16;
constexpr size_t kMaxHands = 32;

}  // namespace

namespace features {

// The list and the time map are keyed by the same peer and must change together, or a time would
// outlive its ask.
void drop_asks_of(Shared& sh, uint32_t peer) {
  std::erase_if(sh.ui.host_asks, [&](const MemberRef& a) { return a.peer == peer; });
  sh.host_ask_times.erase(peer);
}

std::string host_or_default(const UiState& ui) { return ui.host_name.empty() ? "The host" : ui.host_name; }

// False means only that the type is unknown. A recognised message that is ignored, such as a
// duplicate hand, still returns true, so the caller does not take it for unhandled.
bool on_hosting(Shared& sh, std::string_view t, const Json& m, int64_t now_us) {
  UiState& ui = sh.ui;
  if (t == "host") {
    const uint32_t peer = read::u32(m, "peer");
    sh.set_host(peer, read::str(m, "name"));
    // The people list marks the new host at once, before the next roster says so.
    for (PeerView& p : ui.peers) p.host = peer != 0 && p.peer == peer;
    // Only the new host's ask is settled; those of other members stay listed. The clearing below
    // runs for every such message, even one that names the same host or peer 0.
    drop_asks_of(sh, peer);
    ui.host_asked = false;
    sh.host_ask_sent_at_us.reset();
    ui.screen_on = false;
    ui.control_requests.clear();
    ui.control_requested = false;
    sh.control_requests = {};
    ui.control_request_left = 0;
  } else if (t == "host_policy") {
    ui.host_lock = read::boolean(m, "lock");
    // Without the lock the pending asks are moot, so both the list and its times are emptied.
    if (!ui.host_lock) {
      ui.host_asks.clear();
      sh.host_ask_times.clear();
      ui.host_asked = false;
    }
  } else if (t == "host_ask") {
    const uint32_t peer = read::u32(m, "peer");
    if (ui.my_role != "owner" && ui.my_role != "cohost") return true;
    if (peer == 0 || peer == ui.me || peer == ui.host) return true;
    // Removing an earlier ask first moves a repeated one to the end with a fresh time and name. It
    // also frees a place: with 16 listed, a repeat leaves 15 and pushes nobody out.
    drop_asks_of(sh, peer);
    if (ui.host_asks.size() >= kMaxHostAsks) {
      // The front entry is the oldest because asks are appended; its time must be erased while the
      // entry can still be read.
      sh.host_ask_times.erase(ui.host_asks.front().peer);
      ui.host_asks.erase(ui.host_asks.begin());
    }
    ui.host_asks.push_back({peer, read::i64(m, "uid"), qv_base::first_chars(read::str(m, "name"), 64)});
    sh.host_ask_times[peer] = now_us;
  } else if (t == "host_ask_sent") {
    ui.host_asked = true;
    sh.host_ask_sent_at_us = now_us;
    // A count of 0 in "to" selects the second text, yet the ask is still marked as sent.
    ui.control_note = read::u64(m, "to") != 0
                          ? "Asked to host. The owner or a co-host decides."
                          : "Nobody who decides is here right now. Ask again when the owner or a co-host is in.";
  } else if (t == "hand") {
    const uint32_t peer = read::u32(m, "peer");
    const bool listed =
        std::any_of(ui.hands.begin(), ui.hands.end(), [&](const MemberRef& h) { return h.peer == peer; });
    // A repeated hand keeps its place in the queue, and at 32 hands further ones are ignored until
    // some are removed.
    if (peer == 0 || listed || ui.hands.size() >= kMaxHands) return true;
    ui.hands.push_back({peer, read::i64(m, "uid"), qv_base::first_chars(read::str(m, "name"), 64)});
  } else if (t == "speak") {
    const std::string by = qv_base::first_chars(read::str(m, "by"), 64);
    ui.speak_note = read::boolean(m, "allow") ? fmt::format("{} gave you the word - unmute to talk.", by)
                                              : fmt::format("{} took the word back.", by);
  } else if (t == "mute_all") {
    ui.mute_all = read::boolean(m, "on");
    // Hands were raised to get past the mute, so they lapse when it ends; turning it on keeps
    // those already up.
    if (!ui.mute_all) ui.hands.clear();
    const std::string by = qv_base::first_chars(read::str(m, "by"), 64);
    ui.speak_note = ui.mute_all ? fmt::format("{} muted everyone. Raise your hand to speak.", by)
                                : fmt::format("{} let everyone talk again.", by);
  } else {
    return false;
  }
  return true;
}

}  // namespace features

}  // namespace qv_engine::session
