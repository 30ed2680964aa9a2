// The session's relay events: the welcome, the roster rebuild, downs and the final close.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "qv_engine/proto/wire_json.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/read.hpp"

namespace qv_engine::session {
namespace {

constexpr size_t kMaxHands = 32;

template <class Keep>
std::string keep_ascii(std::string_view text, size_t n, Keep keep) {
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    if (keep(c)) out.push_back(c);
  }
  return out;
}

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

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::kConnecting: return "connecting";
    case Phase::kLive: return "live";
    case Phase::kReconnecting: return "reconnecting";
    case Phase::kStopped: return "stopped";
  }
  return "stopped";
}

void Shared::set_phase(Phase p) {
  phase = p;
  ui.status = std::string(phase_text(p));
}

void Shared::set_host(uint32_t host, std::string name) {
  const bool was = ui.i_am_host;
  ui.host = host;
  ui.host_name = qv_base::first_chars(name, 64);
  ui.i_am_host = host != 0 && host == ui.me;
  if (gate && gate->host() != ui.i_am_host) {
    gate->set_host(ui.i_am_host);
    gate->reset();
  }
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

std::optional<Session::RosterChange> Session::apply_peers(Shared& shared, const Json& peers) {
  if (!peers.is_array()) return std::nullopt;
  UiState& ui = shared.ui;

  std::map<uint32_t, uint32_t> conns;
  for (const Json& e : peers) {
    if (read::opt_u64(e, "peer")) conns[read::u32(e, "peer")] = read::u32(e, "conn");
  }
  std::vector<PeerView> list;
  list.reserve(peers.size());
  for (const Json& e : peers) list.push_back(peer_from(e));

  ui.recording.clear();
  for (const PeerView& p : list) {
    if (p.rec) ui.recording.push_back({p.peer, p.uid, p.name});
  }
  if (auto mine = std::find_if(list.begin(), list.end(), [&](const PeerView& p) { return p.peer == ui.me; });
      mine != list.end()) {
    if (!mine->rec) ui.my_rec = false;
    ui.can_talk = mine->talk;
    ui.my_hand = mine->hand;
  }

  // Raised hands by queue position; equal positions keep their earlier order, newcomers last.
  struct Hand { uint32_t k1; size_t k2; const PeerView* p; };
  std::vector<Hand> hands;
  for (const PeerView& p : list) {
    if (!p.hand) continue;
    size_t k2 = std::numeric_limits<size_t>::max();
    for (size_t i = 0; i < ui.hands.size(); ++i) {
      if (ui.hands[i].peer == p.peer) { k2 = i; break; }
    }
    hands.push_back({p.hand_pos == 0 ? std::numeric_limits<uint32_t>::max() : p.hand_pos, k2, &p});
  }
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
    if (old != shared.peer_conns.end() && old->second != 0 && conn != 0 && old->second != conn) {
      change.restarted.push_back(peer);
    }
  }
  shared.peer_conns = std::move(conns);
  for (const PeerView& p : ui.peers) change.ids.push_back(p.peer);
  return change;
}

void Session::roster_to_neighbours(RosterChange change) {
  if (n_.voice_in) {
    n_.voice_in->keep_only(change.keep);
    for (uint32_t peer : change.restarted) n_.voice_in->restart(peer);
  }
  if (n_.mixer) n_.mixer->keep_only(change.keep);
  // The room learns of the own shared sound again with every roster, so that members who
  // came (or a relay that lost it) play it.
  if (const auto sound = my_sound()) sound->announce();
  if (n_.translator) n_.translator->try_roster(change.ids);
  feed_translator(translate::pipeline::Roster{std::move(change.ids)});
}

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

void Session::on_welcome(const Json& w) {
  QV_DCHECK_SEQUENCE(sequence_);
  const WelcomeRecord r = read_welcome(w);
  {
    std::lock_guard lock(tick_mutex_);
    const bool again = welcomed_;
    welcomed_ = true;
    diag_event(again ? "reconnected" : "join",
               fmt::format("peer {} role {} conn {}", r.peer, keep_letters(r.role, 16), r.conn));
  }

  E2eLink::Roster roster;
  std::optional<RosterChange> roster_change;
  {
    auto own = owned();
    Shared& sh = own.sh;
    UiState& ui = sh.ui;
    if (sh.gate) {
      sh.gate->set_room_holder(0);
      sh.gate->reset();
    }
    sh.viewer_geometry_gen = 0;
    sh.set_phase(Phase::kLive);
    ui.me = r.peer;
    my_conn_.store(r.conn, std::memory_order_relaxed);
    ui.my_role = r.role;
    ui.can_host = r.can_host;
    ui.host_lock = r.host_lock;
    ui.can_talk = r.can_talk;
    ui.min_app = r.min_app;

    sh.relay_screen_lock = r.screen_lock;
    sh.relay_control_lock = r.control_lock;
    if (sh.relay_screen_lock && ui.sharing) {
      ui.sharing = false;
      if (sh.gate && sh.gate->sharing()) {
        sh.gate->set_sharing(false);
        sh.gate->reset();
      }
    }

    ui.control_requested = false;
    ui.control_requests.clear();
    sh.control_requests = {};
    ui.control_request_left = 0;

    if (r.peers != nullptr) roster_change = apply_peers(sh, *r.peers);
    std::string host_name;
    for (const PeerView& p : ui.peers) {
      if (p.peer == r.host) { host_name = p.name; break; }
    }
    sh.set_host(r.host, std::move(host_name));

    ui.screen_on = r.screen_on;
    ui.screen_w = r.screen_w;
    ui.screen_h = r.screen_h;
    ui.screen_label = r.screen_label;

    ui.control_holder = r.control_holder;
    ui.i_have_control = ui.control_holder == ui.me && ui.me != 0;
    ui.mute_all = r.mute_all;
    ui.sound_policy = r.sound_policy;
    ui.watchers = r.watchers;

    if (ui.i_am_host && ui.sharing) keyframe_wanted_.store(true, std::memory_order_release);
    if (n_.e2e) {
      for (const PeerView& p : ui.peers) roster.emplace_back(p.peer, p.uid);
    }
  }

  // The neighbours learn who this member is and who is here, in that order.
  if (n_.translator) n_.translator->try_identity(r.peer, r.conn);
  feed_translator(translate::pipeline::Me{r.peer, r.conn});
  if (n_.gains) {
    n_.gains->set_me(r.peer);
    n_.gains->apply(r.b2b != nullptr ? *r.b2b : Json(nullptr), clock_->now_us());
  }
  if (roster_change) roster_to_neighbours(std::move(*roster_change));
  if (n_.mixer) {
    n_.mixer->clear_sources();
    for (const WelcomeRecord::Sound& snd : r.sounds) n_.mixer->announce_src(snd.peer, snd.name, snd.label);
  }

  if (n_.e2e) {
    for (Bytes& m : n_.e2e->on_welcome(w, roster)) sender_.send(net::Lane::kAppData, std::move(m));
  }
  // A new connection (or relay) knows nothing of what this member shares: the current
  // announcements go again, as they were last sent.
  std::optional<std::string> screen;
  {
    auto own = owned();
    const MediaShared& m = own.sh.media;
    if (own.sh.ui.i_am_host && own.sh.ui.sharing && m.screen_msg) {
      Json j = Json::parse(*m.screen_msg, nullptr, false);
      if (j.is_object()) {
        if (!m.pause_text.empty()) j["paused"] = m.pause_text;
        screen = wire_json::dump(j);
      }
    }
  }
  if (screen) sender_.send(net::Lane::kControl, Bytes(screen->begin(), screen->end()));
  if (auto sound = my_sound()) sound->announce();
  const UiState copy = state();
  send_control({{"t", "voice_state"}, {"muted", copy.ptt ? !copy.ptt_held : copy.muted}});
  notify_ui();
}

void Session::on_down(std::string_view reason, bool relay_moved) {
  QV_DCHECK_SEQUENCE(sequence_);
  diag_event("reconnect", diag::scrub(reason, 80));
  {
    auto own = owned();
    UiState& ui = own.sh.ui;
    own.sh.set_phase(Phase::kReconnecting);
    ui.stop_reason = std::string(reason);
    own.sh.media.relay_moved = relay_moved;
    if (own.sh.gate) {
      own.sh.gate->set_room_holder(0);
      own.sh.gate->reset();
    }
    ui.i_have_control = false;
    ui.control_holder = 0;
  }
  notify_ui();
}

void Session::on_closed(std::string text) {
  {
    auto own = owned();
    if (own.sh.gate) {
      own.sh.gate->set_room_holder(0);
      own.sh.gate->reset();
    }
    own.sh.set_phase(Phase::kStopped);
    own.sh.ui.stop_reason = text;
    diag_event("leave", text);
    stopped_flag_->store(true, std::memory_order_release);
  }
  close_frame_slot();
  end_own_sound();
  notify_ui();
}

}  // namespace qv_engine::session
