// The session's relay events: the welcome, the roster handed on, downs and the final close
// (the readers behind them are in roster_rules.cpp).
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "qv_engine/proto/wire_json.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/read.hpp"

namespace qv_engine::session {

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

void Session::on_welcome(const Json& w) {
  QV_DCHECK_SEQUENCE(sequence_);
  const WelcomeRecord r = read_welcome(w);
  const bool again = std::exchange(welcomed_, true);
  diag_event(again ? "reconnected" : "join",
             fmt::format("peer {} role {} conn {}", r.peer, keep_letters(r.role, 16), r.conn));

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
    if (!n_.e2e) ui.e2e = unsealed_refusal();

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
      if (p.peer == r.host) {
        host_name = p.name;
        break;
      }
    }
    sh.set_host(r.host, std::move(host_name));

    // The host's own share keeps the size and label it was announced with: a relay that
    // lost the room's screen record (a move, a restart) welcomes with none, and the
    // stored announcement below tells the room again.
    const bool own_share = ui.i_am_host && ui.sharing && sh.media.screen_msg;
    const Json announced = own_share ? Json::parse(*sh.media.screen_msg, nullptr, false) : Json();
    if (announced.is_object()) {
      ui.screen_on = true;
      ui.screen_w = read::u32(announced, "w");
      ui.screen_h = read::u32(announced, "h");
    } else {
      ui.screen_on = r.screen_on;
      ui.screen_w = r.screen_w;
      ui.screen_h = r.screen_h;
      ui.screen_label = r.screen_label;
    }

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
  // The roster above announced the own sound already; a welcome without one still must.
  if (const auto sound = my_sound(); sound && !roster_change) sound->announce();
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
  if (wake_media_) wake_media_();  // a resting media loop ends now, not at its next look
}

}  // namespace qv_engine::session
