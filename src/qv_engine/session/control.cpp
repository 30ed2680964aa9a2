// The JSON control vocabulary: writing messages and dispatching received ones.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/features.hpp"
#include "qv_engine/session/read.hpp"
#include "qv_engine/proto/wire_json.hpp"

namespace qv_engine::session {
namespace {

constexpr size_t kMaxPoints = 16;
constexpr uint64_t kPointLifeMs = 3000;

// Ends this member's own remote-control request.
void end_own_request(Shared& sh) {
  sh.ui.control_requested = false;
  sh.ui.control_request_left = 0;
  sh.control_requests.sent_at_us.reset();
}

// Clears the control gate's sharing flag and resets the gate (holder dropped, held keys
// and buttons released) when the flag is set.
void release_gate_sharing(Shared& sh) {
  if (sh.gate && sh.gate->sharing()) {
    sh.gate->set_sharing(false);
    sh.gate->reset();
  }
}

void end_sharing_for_lock(Shared& sh) {
  if (!sh.ui.sharing) return;
  sh.ui.sharing = false;
  release_gate_sharing(sh);
}

void on_point(Shared& sh, const Json& m, uint64_t now_ms) {
  const auto x = read::opt_u64(m, "x");
  const auto y = read::opt_u64(m, "y");
  if (!x || !y) return;
  const uint32_t peer = read::u32(m, "peer");
  const std::string tag = keep_tag_chars(read::str(m, "tag"), 16);
  auto& points = sh.ui.points;
  std::erase_if(points, [&](const PointView& p) {
    const uint64_t age_ms = now_ms > p.at_ms ? now_ms - p.at_ms : 0;
    return p.peer == peer || age_ms >= kPointLifeMs;
  });
  points.push_back({peer, read::i64(m, "uid"), clean_name(read::str(m, "name"), 64),
                    uint16_t(std::min<uint64_t>(*x, 65535)), uint16_t(std::min<uint64_t>(*y, 65535)), tag,
                    now_ms});
  if (points.size() > kMaxPoints) points.resize(kMaxPoints);
}

void on_lock(Shared& sh, const Json& m) {
  const Json* v = read::field(m, "lock");
  std::tie(sh.relay_screen_lock, sh.relay_control_lock) = lock_words(v ? *v : Json());
  if (sh.relay_screen_lock) end_sharing_for_lock(sh);
  if (sh.relay_control_lock) end_own_request(sh);
}

}  // namespace

void Session::send_control(const Json& message) const {
  const std::string text = wire_json::dump(message);
  sender_.send(net::Lane::kControl, Bytes(text.begin(), text.end()));
}

void Session::send_point(uint16_t x, uint16_t y, std::string_view tag) const {
  send_control({{"t", "point"}, {"x", x}, {"y", y}, {"tag", keep_tag_chars(tag, 16)}});
}

void Session::on_control(const Json& m) {
  QV_DCHECK_SEQUENCE(sequence_);
  const std::string t = read::str(m, "t");
  if (t == "move") {
    diag_event("relay_move", fmt::format("epoch {} to {}", read::u64(m, "epoch"), read::str(m, "relay")));
    return;
  }
  // A member cannot speak for the relay: its forwarded text of a relay-only type is
  // dropped before it touches anything.
  if (!relay_form(t, m)) {
    diag_event("forged", fmt::format("{} from peer {}", clean_name(t, 32), read::u32(m, "peer")));
    return;
  }
  if (on_sound_control(t, m)) {
    notify_ui();
    return;
  }
  std::optional<RosterChange> roster_change;
  E2eLink::Roster roster;
  {
    auto own = owned();
    Shared& sh = own.sh;
    UiState& ui = sh.ui;
    if (t == "point") {
      on_point(sh, m, clock_ms());
    } else if (t == "lock") {
      on_lock(sh, m);
    } else if (t == "watchers") {
      ui.watchers = uint32_t(std::min<uint64_t>(read::u64(m, "n"), 1'000'000));
    } else if (t == "peers") {
      if (const Json* peers = read::field(m, "peers"); peers != nullptr && peers->is_array()) {
        roster_change = apply_peers(sh, *peers);
        if (n_.e2e) {
          for (const PeerView& p : ui.peers) roster.emplace_back(p.peer, p.uid);
        }
        for (const PeerView& p : ui.peers) {
          if (p.peer == ui.host) {
            ui.host_name = p.name;
            break;
          }
        }
      }
    } else if (t == "error") {
      const std::string code = read::str(m, "code");
      const std::string msg = read::str(m, "msg");
      {
        std::lock_guard diag_lock(diag_mutex_);
        diag_buf_.event("error", code + " " + msg);
      }
      if (code == "slow_down") {
        ui.control_note = "You asked a moment ago. The owner sees your request.";
      } else if (code == "host_locked") {
        ui.host_lock = true;
        ui.control_note = "The owner decides who hosts here. Ask to host instead.";
      } else {
        ui.control_note = clean_name(msg, 120);
      }
      const std::string lock_word = read::str(m, "lock");
      if (lock_word == "screen") {
        sh.relay_screen_lock = true;
        // The gate follows its own flag, whatever `sharing` says: a controller's held
        // keys are released even when the session had already stopped sharing.
        ui.sharing = false;
        release_gate_sharing(sh);
        ui.control_note = "Screen sharing opens once you both add each other as contacts.";
      } else if (lock_word == "control") {
        sh.relay_control_lock = true;
        ui.control_note = "Remote control opens once you both add each other as contacts.";
      }
      end_own_request(sh);
    } else {
      // Screen and media types belong to their own handlers; an unknown type changes
      // nothing but is still published.
      (void)on_feature_control(sh, t, m);
    }
  }
  if (roster_change) {
    roster_to_neighbours(std::move(*roster_change));
    if (n_.e2e) n_.e2e->on_peers(roster);
  }
  notify_ui();
}

bool Session::on_feature_control(Shared& sh, std::string_view t, const Json& m) {
  const int64_t now = clock_->now_us();
  return features::on_hosting(sh, t, m, now) || features::on_remote(sh, t, m, now);
}

}  // namespace qv_engine::session
