// Hosting, speaking rights, the microphone state and raised hands: the application's
// commands (the relay's answers are applied in hosting_rules.cpp).
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "qv_engine/session/features.hpp"

namespace qv_engine::session {
using features::drop_asks_of;

// Every command runs in the owning sequence, so it changes the state and queues its
// message in the order the application gave them.
void Session::raise_hand(bool up) {
  run_owned([this, up] { send_control({{"t", "hand"}, {"up", up}}); });
}

void Session::dismiss_hand(uint32_t peer) {
  run_owned([this, peer] {
    int64_t uid = 0;
    {
      auto own = owned();
      auto& hands = own.sh.ui.hands;
      if (auto it = std::find_if(hands.begin(), hands.end(), [&](const MemberRef& h) { return h.peer == peer; });
          it != hands.end()) {
        uid = it->uid;
      }
      std::erase_if(hands, [&](const MemberRef& h) { return h.peer == peer; });
    }
    if (uid > 0) send_control({{"t", "hand_lower"}, {"uid", uid}});
    notify_ui();
  });
}

void Session::lower_all_hands() {
  run_owned([this] {
    owned().sh.ui.hands.clear();
    send_control({{"t", "hand_lower"}});
    notify_ui();
  });
}

void Session::grant_speak(int64_t uid, bool allow) {
  run_owned([this, uid, allow] {
    std::erase_if(owned().sh.ui.hands, [&](const MemberRef& h) { return h.uid == uid; });
    send_control({{"t", "speak_grant"}, {"uid", uid}, {"allow", allow}});
    notify_ui();
  });
}

void Session::voice_permit(int64_t uid, bool allow) {
  run_owned([this, uid, allow] { send_control({{"t", "voice_permit"}, {"uid", uid}, {"allow", allow}}); });
}

void Session::set_muted(bool muted) {
  run_owned([this, muted] {
    owned().sh.ui.muted = muted;
    send_control({{"t", "voice_state"}, {"muted", muted}});
    notify_ui();
  });
}

void Session::set_ptt_mode(bool on) {
  run_owned([this, on] {
    bool muted = on;
    {
      auto own = owned();
      UiState& ui = own.sh.ui;
      ui.ptt = on;
      ui.ptt_held = false;
      muted = on || ui.muted;
    }
    send_control({{"t", "voice_state"}, {"muted", muted}});
    notify_ui();
  });
}

void Session::set_ptt_held(bool held) {
  // The owner drops the calls that change nothing (a mode change may still be on its way).
  run_owned([this, held] {
    {
      auto own = owned();
      UiState& ui = own.sh.ui;
      if (!ui.ptt || ui.ptt_held == held) return;
      ui.ptt_held = held;
    }
    send_control({{"t", "voice_state"}, {"muted", !held}});
    notify_ui();
  });
}

void Session::mute_all(bool on) {
  run_owned([this, on] { send_control({{"t", "mute_all"}, {"on", on}}); });
}

void Session::host_request() {
  run_owned([this] { send_control({{"t", "host_request"}}); });
}

void Session::host_release() {
  // The share ends first, announced while this member still hosts; then the role goes.
  run_owned([this] {
    stop_share();  // inline: already in the owning sequence
    send_control({{"t", "host_release"}});
  });
}

void Session::host_ask() {
  run_owned([this] { send_control({{"t", "host_ask"}}); });
}

void Session::give_host(uint32_t peer) {
  run_owned([this, peer] { send_control({{"t", "host_give"}, {"peer", peer}}); });
}

void Session::dismiss_host_ask(uint32_t peer) {
  run_owned([this, peer] {
    drop_asks_of(owned().sh, peer);
    notify_ui();
  });
}

}  // namespace qv_engine::session
