// The relay's roster and welcome read into the session's records: the text filters, the
// host update, the roster rebuild and the welcome reader. Pure over `Shared`, no link or
// task, so the fuzz build can run them.
#include <algorithm>
#include <array>
#include <limits>

#include "base/text.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/read.hpp"

namespace qv_engine::session {
namespace {

// Applied after the sort in apply_peers, so the hands cut are those furthest back in the queue.
constexpr size_t kMaxHands = 32;

// The limit n counts characters kept, not characters read, and a rejected character is skipped
// without ending the scan: keep_letters("a1b2c", 2) gives "ab".
template <class Keep>
std::string keep_ascii(std::string_view text, size_t n, Keep keep) {
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    if (keep(c)) out.push_back(c);
  }
  return out;
}

// Reads one roster entry, its texts filtered and capped; a missing "muted" counts as muted. level,
// volume and me get neutral values here, and Session::publish_ui fills them in.
PeerView peer_from(const Json& e) {
  PeerView p;
  p.peer = read::u32(e, "peer");
  p.uid = read::i64(e, "uid");
  p.name = clean_name(read::str(e, "name"), 64);
  p.role = keep_letters(read::str(e, "role"), 16);
  p.host = read::boolean(e, "host");
  p.muted = read::boolean(e, "muted", true);
  p.talk = read::boolean(e, "talk");
  p.control = read::boolean(e, "control");
  p.hand = read::boolean(e, "hand");
  // Clamped while still 64 bits wide: narrowed first, 4294967297 would wrap to 1 and jump the
  // queue; clamped, it becomes 999.
  p.hand_pos = uint32_t(std::min<uint64_t>(read::u64(e, "handPos"), 999));
  p.ver = keep_digits_dots(read::str(e, "ver"), 16);
  p.rec = read::boolean(e, "rec");
  p.level = 0;
  p.volume = 0;
  p.me = false;
  return p;
}

}  // namespace

std::string keep_tag_chars(std::string_view text, size_t n) {
  return keep_ascii(text, n, [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ':'; });
}
std::string keep_digits_dots(std::string_view text, size_t n) {
  return keep_ascii(text, n, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}
std::string keep_letters(std::string_view text, size_t n) {
  return keep_ascii(text, n, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}
std::string clean_name(std::string_view text, size_t n) { return qv_base::clean_text(text, n); }

// Returns (screen, control). Other words are ignored, and a value that isn't a list locks nothing:
// ["screen", 5] gives {true, false}.
std::pair<bool, bool> lock_words(const Json& value) {
  if (!value.is_array()) return {false, false};
  bool screen = false, control = false;
  for (const Json& e : value) {
    if (!e.is_string()) continue;
    const auto& s = e.get_ref<const std::string&>();
    screen = screen || s == "screen";
    control = control || s == "control";
  }
  return {screen, control};
}

// Tells whether a message has the shape the relay gives its type, going by which keys are present.
// A type outside the table passes whatever it holds, so true doesn't prove that the relay sent it.
// "host" with a "peer" passes, "peers" with a "peer" fails, and either fails with a "uid".
bool relay_form(std::string_view t, const Json& m) {
  struct Own {
    std::string_view t;
    bool names_member;  // the relay's own form names a member in "peer"
  };
  // Each flag must match the relay's real form: false for a type that does carry "peer" would
  // reject the relay's own messages.
  static constexpr std::array<Own, 16> kRelayOnly = {{{"b2b", false},
                                                      {"control", true},
                                                      {"control_denied", false},
                                                      {"control_request_cancel", true},
                                                      {"control_request_ended", false},
                                                      {"control_request_sent", false},
                                                      {"error", false},
                                                      {"host", true},
                                                      {"host_ask_sent", false},
                                                      {"host_policy", false},
                                                      {"lock", false},
                                                      {"peers", false},
                                                      {"rec_denied", false},
                                                      {"sound_stopped", false},
                                                      {"speak", false},
                                                      {"watchers", false}}};
  const auto own = std::find_if(kRelayOnly.begin(), kRelayOnly.end(), [&](const Own& o) { return o.t == t; });
  if (own == kRelayOnly.end()) return true;
  if (!m.is_object() || m.contains("uid")) return false;
  // However the relay names a sender, it names it in "peer" at least: a relay-only type
  // whose own form names nobody is a member's when it carries one.
  return own->names_member || !m.contains("peer");
}

// Needs ui.me to be current, so on_welcome stores it first. Host 0 means nobody and never matches,
// even while ui.me is still 0.
void Shared::set_host(uint32_t host, std::string name) {
  const bool was = ui.i_am_host;
  ui.host = host;
  ui.host_name = qv_base::first_chars(name, 64);
  ui.i_am_host = host != 0 && host == ui.me;
  if (gate && gate->host() != ui.i_am_host) {
    gate->set_host(ui.i_am_host);
    gate->reset();
  }
  // A host keeps its sharing flag and media record, from which on_welcome announces the share
  // again after a reconnect. For everyone else the steps below run on each call, even when the
  // host is unchanged.
  if (ui.i_am_host) return;
  if (was) {
    // The role went elsewhere: the capture itself is stopped by whoever ends the share.
    ui.sharing = false;
    if (gate && gate->sharing()) {
      gate->set_sharing(false);
      gate->reset();
    }
  }
  // Whatever was being put together belongs to a stream this member no longer shows.
  media.reset_screen();
  viewer_geometry_gen = 0;
}

// The previous hands and connections are read before they are replaced, since queue order and
// restarts are found by comparison. A value that isn't a list returns before anything changes.
std::optional<Session::RosterChange> Session::apply_peers(Shared& shared, const Json& peers) {
  if (!peers.is_array()) return std::nullopt;
  UiState& ui = shared.ui;

  std::map<uint32_t, uint32_t> conns;
  for (const Json& e : peers) {
    // An entry without a peer number gets no connection record, so it adds nothing to keep though
    // it is still listed in ids. For a repeated peer the later connection wins.
    if (read::opt_u64(e, "peer")) conns[read::u32(e, "peer")] = read::u32(e, "conn");
  }
  std::vector<PeerView> list;
  list.reserve(peers.size());
  for (const Json& e : peers) list.push_back(peer_from(e));

  ui.recording.clear();
  for (const PeerView& p : list) {
    if (p.rec) ui.recording.push_back({p.peer, p.uid, p.name});
  }
  // When this member isn't listed, its talk right and hand stay as they were. The roster can clear
  // my_rec but not set it.
  if (auto mine = std::find_if(list.begin(), list.end(), [&](const PeerView& p) { return p.peer == ui.me; });
      mine != list.end()) {
    if (!mine->rec) ui.my_rec = false;
    ui.can_talk = mine->talk;
    ui.my_hand = mine->hand;
  }

  // Raised hands by queue position; equal positions keep their earlier order, newcomers last.
  struct Hand {
    // k1 is the queue position, or the largest value when that is 0, which puts such hands last;
    // k2 is the place in the previous ui.hands, or the largest value for a newcomer. Positions 2,
    // 0 and 1 sort as 1, 2, 0.
    uint32_t k1;
    size_t k2;
    const PeerView* p;
  };
  std::vector<Hand> hands;
  for (const PeerView& p : list) {
    if (!p.hand) continue;
    size_t k2 = std::numeric_limits<size_t>::max();
    for (size_t i = 0; i < ui.hands.size(); ++i) {
      if (ui.hands[i].peer == p.peer) {
        k2 = i;
        break;
      }
    }
    hands.push_back({p.hand_pos == 0 ? std::numeric_limits<uint32_t>::max() : p.hand_pos, k2, &p});
  }
  // Newcomers with the same position tie on both keys; the stable sort leaves them in roster
  // order.
  std::stable_sort(hands.begin(), hands.end(),
                   [](const Hand& a, const Hand& b) { return std::tie(a.k1, a.k2) < std::tie(b.k1, b.k2); });
  if (hands.size() > kMaxHands) hands.resize(kMaxHands);
  std::vector<MemberRef> new_hands;
  for (const Hand& h : hands) new_hands.push_back({h.p->peer, h.p->uid, h.p->name});
  ui.hands = std::move(new_hands);
  ui.peers = std::move(list);

  RosterChange change;
  for (const auto& [peer, conn] : conns) {
    change.keep.push_back(peer);
    const auto old = shared.peer_conns.find(peer);
    // Connection 0 counts as unknown: 7 then 9 is a restart, but 7, 0, 9 over three rosters
    // reports none, because the 0 is stored in between.
    if (old != shared.peer_conns.end() && old->second != 0 && conn != 0 && old->second != conn) {
      change.restarted.push_back(peer);
    }
  }
  shared.peer_conns = std::move(conns);
  for (const PeerView& p : ui.peers) change.ids.push_back(p.peer);
  return change;
}

// The order matters: role decides can_host, which is the default for can_talk, and r.peer must be
// known before the sounds are filtered. The welcome must outlive the record, which points into it.
WelcomeRecord read_welcome(const Json& w) {
  WelcomeRecord r;
  r.peer = read::u32(w, "peer");
  r.conn = read::u32(w, "conn");
  r.role = read::str(w, "role", "musician");
  r.can_host = r.role != "listener";
  r.can_talk = read::boolean(w, "talk", r.can_host);
  r.host_lock = read::boolean(w, "hostLock");
  r.min_app = keep_digits_dots(read::str(w, "minApp"), 16);
  const Json* lock_value = read::field(w, "lock");
  std::tie(r.screen_lock, r.control_lock) = lock_words(lock_value ? *lock_value : Json());
  r.host = read::u32(w, "host");
  r.peers = read::field(w, "peers");
  if (const Json* plan = read::field(w, "b2b"); plan != nullptr && plan->is_object()) r.b2b = plan;

  const Json* screen = read::field(w, "screen");
  // Both cases yield a temporary, a copy of the screen value or null, which the reference keeps
  // alive until the function returns.
  const Json& sc = screen != nullptr ? *screen : Json();
  r.screen_on = read::boolean(sc, "on");
  r.screen_w = read::u32(sc, "w");
  r.screen_h = read::u32(sc, "h");
  r.screen_label = clean_name(read::str(sc, "label"), 80);

  r.control_holder = read::u32(w, "control");
  r.mute_all = read::boolean(w, "muteAll");
  r.sound_policy = qv_base::first_chars(read::str(w, "soundPolicy", "musicians"), 16);
  r.watchers = uint32_t(std::min<uint64_t>(read::u64(w, "watchers"), 1'000'000));
  if (const Json* sounds = read::field(w, "sounds"); sounds != nullptr && sounds->is_array()) {
    for (const Json& e : *sounds) {
      if (!e.is_object()) continue;
      const uint32_t from = read::u32(e, "peer");
      if (!read::opt_u64(e, "peer") || from == 0 || from == r.peer) continue;
      r.sounds.push_back({from, clean_name(read::str(e, "name"), 64), read::str(e, "label")});
    }
  }
  return r;
}

}  // namespace qv_engine::session
