// Remote control: a viewer's request, the host's answers, the relay's holder
// announcements and their notes, the controller's input messages and the host's pointer.
#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "base/text.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/session/features.hpp"

namespace qv_engine::session {
namespace {

constexpr uint64_t kDefaultTtlS = 60;
constexpr uint64_t kMinTtlS = 10;
constexpr uint64_t kMaxTtlS = 120;
constexpr int64_t kHostKeepsRequestUs = 65'000'000;
constexpr size_t kMaxWaitingRequests = 10;
constexpr int64_t kEchoRefreshUs = 2'000'000;
constexpr std::string_view kContactsNote = "Remote control opens once you both add each other as contacts.";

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

uint32_t request_peer(const Json& m) {
  return uint32_t(qv_json::lenient::capped(m, "peer", 0xFFFF'FFFFu));
}

}  // namespace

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
    if (is({"host_left", "host_removed", "host_reconnected"})) return fmt::format("{} dropped out, so your control ended", h);
    if (is({"given_back"})) return "You gave control back";
    if (is({"screen_off"})) return fmt::format("{} stopped sharing the screen, so your control ended", h);
    if (is({"host_changed", "host_released"})) return "Someone else hosts now, so your control ended";
    return "Your control ended";
  }
  if (host) {
    if (is({"esc", "stopped", "revoked"})) return fmt::format("You took control back from {}", n);
    if (is({"left", "removed", "reconnect"})) return fmt::format("{} dropped out and no longer controls your screen", n);
    if (is({"given_back"})) return fmt::format("{} gave control back", n);
    if (is({"screen_off"})) return fmt::format("You stopped sharing, so {} no longer controls your screen", n);
    return fmt::format("{} stopped controlling your screen", n);
  }
  return "";
}

bool tick_ctrl(ControlRequests& r, UiState& ui, int64_t now_us) {
  bool expired = false;
  if (ui.control_requested) {
    if (!r.sent_at_us) {
      r.sent_at_us = now_us;
      r.ttl_s = kDefaultTtlS;
    }
    uint64_t left = r.ttl_s;
    if (now_us >= *r.sent_at_us) {
      const uint64_t elapsed_s = uint64_t(now_us - *r.sent_at_us) / 1'000'000;
      left = elapsed_s >= r.ttl_s ? 0 : r.ttl_s - elapsed_s;
    }
    ui.control_request_left = uint32_t(std::min<uint64_t>(left, UINT32_MAX));
    if (left == 0) {
      r.sent_at_us.reset();
      ui.control_requested = false;
      ui.control_note = fmt::format("{} didn't answer - ask again when they are back", features::host_or_default(ui));
      expired = true;
    }
  } else {
    ui.control_request_left = 0;
    r.sent_at_us.reset();
  }
  for (auto it = r.received.begin(); it != r.received.end();) {
    if (now_us >= it->second && now_us - it->second > kHostKeepsRequestUs) {
      const uint32_t peer = it->first;
      it = r.received.erase(it);
      std::erase_if(ui.control_requests, [&](const auto& e) { return e.first == peer; });
    } else {
      ++it;
    }
  }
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
    if (!ui.i_am_host || peer == 0 || ui.control_requests.size() > kMaxWaitingRequests - 1) return;
    r.received[peer] = now_us;
    const bool listed = std::any_of(ui.control_requests.begin(), ui.control_requests.end(),
                                    [&](const auto& e) { return e.first == peer; });
    if (!listed) ui.control_requests.emplace_back(peer, clean_name(read::str(m, "name"), 64));
  } else if (t == "control_request_sent") {
    if (!ui.control_requested) return;
    const auto ttl = read::opt_u64(m, "ttl");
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
    const uint32_t old = ui.control_holder;
    const std::string old_name = ui.control_holder_name;
    const uint32_t peer = read::u32(m, "peer");
    ui.control_holder = peer;
    ui.control_holder_name = qv_base::first_chars(read::str(m, "name"), 64);
    if (peer != 0) {
      ui.i_have_control = peer == ui.me;
      end_own_request(sh.control_requests, ui);
    } else {
      ui.i_have_control = false;
      if (ui.me == 0) end_own_request(sh.control_requests, ui);
    }
    ui.control_note = old != 0 && peer == 0
                          ? control_end_note(read::str(m, "reason"), old_name, old == ui.me, ui.i_am_host, ui.host_name)
                          : std::string();
    if (sh.gate) sh.gate->relay_holder(peer);
  } else if (t == "cursor") {
    if (const Json* on = read::field(m, "on"); on != nullptr && on->is_boolean() && !on->get<bool>()) {
      ui.host_cursor.reset();
    } else if (const auto x = read::opt_u64(m, "x"), y = read::opt_u64(m, "y"); x && y) {
      ui.host_cursor = std::array<uint16_t, 2>{uint16_t(std::min<uint64_t>(*x, 65535)),
                                               uint16_t(std::min<uint64_t>(*y, 65535))};
    }
  } else if (t == "control_denied" || t == "control_request" || t == "control_request_sent" ||
             t == "control_request_ended" || t == "control_request_cancel") {
    apply_ctrl_msg(sh.control_requests, ui, t, m, now_us);
  } else {
    return false;
  }
  return true;
}

}  // namespace features

void Session::request_control() {
  run_owned([this] {
    if (locks().second) {
      owned().sh.ui.control_note = std::string(kContactsNote);
      notify_ui();
      return;
    }
    {
      auto own = owned();
      Shared& sh = own.sh;
      sh.control_requests.sent_at_us = clock_->now_us();
      sh.control_requests.ttl_s = kDefaultTtlS;
      sh.ui.control_requested = true;
      sh.ui.control_request_left = uint32_t(kDefaultTtlS);
      sh.ui.control_note.clear();
    }
    send_control({{"t", "control_request"}});
    notify_ui();
  });
}

void Session::cancel_control_request() {
  run_owned([this] {
    {
      auto own = owned();
      end_own_request(own.sh.control_requests, own.sh.ui);
    }
    send_control({{"t", "control_cancel"}, {"reason", "cancelled"}});
    notify_ui();
  });
}

bool Session::allow_control_scoped(uint32_t peer, bool mouse_only) {
  // Called from another thread of a started session, the answer is the gate's own
  // condition as it stands (it takes a holder only while hosting and sharing), read under
  // the lock that guards the gate; the owner grants and leaves the note.
  bool likely = false;
  {
    const auto read = read_locked();
    const auto& gate = read.sh.gate;
    likely = peer != 0 && gate && gate->host() && gate->sharing();
  }
  // -1 until the owner has decided; read once the call below returns, when it ran inline.
  auto decided = std::make_shared<std::atomic<int>>(-1);
  run_owned([this, peer, mouse_only, decided] {
    bool granted = false;
    {
      auto own = owned();
      Shared& sh = own.sh;
      granted = sh.gate && sh.gate->allow(peer, mouse_only);
      // Granting while the gate refuses the holder would leave the viewer believing it
      // controls while every event it sends is dropped; the request stays listed instead.
      if (granted) {
        forget_request(sh.control_requests, sh.ui, peer);
      } else {
        sh.ui.control_note = "Control can be given only while you share your screen.";
      }
    }
    if (granted) send_control({{"t", "control_grant"}, {"peer", peer}});
    notify_ui();
    decided->store(granted ? 1 : 0, std::memory_order_release);
  });
  const int now = decided->load(std::memory_order_acquire);
  return now < 0 ? likely : now == 1;
}

void Session::deny_control(uint32_t peer) {
  run_owned([this, peer] {
    {
      auto own = owned();
      forget_request(own.sh.control_requests, own.sh.ui, peer);
    }
    send_control({{"t", "control_deny"}, {"peer", peer}});
    notify_ui();
  });
}

void Session::revoke_control(std::string_view reason) {
  run_owned([this, reason = std::string(reason)] {
    {
      auto own = owned();
      if (own.sh.gate) own.sh.gate->reset();
    }
    send_control({{"t", "control_revoke"}, {"reason", reason}});
  });
}

void Session::send_input(std::span<const proto::InputEvent> events) {
  if (events.empty() || audio_only()) return;
  uint16_t geometry = 0;
  {
    // The controller's input thread reads; the events go out from here without a hop.
    const auto read = read_locked();
    if (!read.sh.ui.i_have_control) return;
    geometry = uint16_t(read.sh.viewer_geometry_gen);
  }
  const auto is_move = [](const proto::InputEvent& e) { return std::holds_alternative<proto::MoveEvent>(e); };
  std::vector<proto::InputEvent> others;
  for (const proto::InputEvent& e : events) {
    if (!is_move(e)) others.push_back(e);
  }
  if (!others.empty()) {
    Bytes msg;
    proto::Header{.send_us = now_us(), .kind = uint8_t(proto::Kind::kInput)}.write(msg);
    proto::encode_input(std::span(others).first(std::min(others.size(), proto::kMaxInputEvents)), msg);
    if (geometry != 0) {
      msg.push_back(proto::kGeometryTag);
      msg.push_back(uint8_t(geometry));
      msg.push_back(uint8_t(geometry >> 8));
    }
    sender_.send(net::Lane::kInput, std::move(msg));
  }
  if (is_move(events.back())) {
    Bytes msg;
    const uint32_t seq = input_seq_.fetch_add(1, std::memory_order_relaxed);
    proto::Header{.send_us = now_us(), .seq = seq, .kind = uint8_t(proto::Kind::kPointer)}.write(msg);
    proto::encode_input(events.last(1), msg);
    sender_.send(net::Lane::kPointer, std::move(msg));
  }
}

void Session::send_cursor(std::optional<std::array<uint16_t, 2>> pos) {
  {
    // The pointer's thread reads; the position goes out from here without a hop.
    const auto read = read_locked();
    if (!read.sh.ui.i_am_host || !read.sh.ui.sharing) return;
  }
  if (pos) {
    send_control({{"t", "cursor"}, {"x", (*pos)[0]}, {"y", (*pos)[1]}});
  } else {
    send_control({{"t", "cursor"}, {"on", false}});
  }
}

bool Session::poll_escape() {
  auto own = owned();
  if (!own.sh.ui.i_am_host || !own.sh.gate) return false;
  return own.sh.gate->poll_escape(clock_->now_us());
}

void Session::tick_control() {
  auto own = owned();
  if (tick_ctrl(own.sh.control_requests, own.sh.ui, clock_->now_us())) {
    // Queued under the lock, as the tick does; the sender's lock nests inside it.
    send_control({{"t", "control_cancel"}, {"reason", "expired"}});
  }
}

void Session::on_input(ByteView message) {
  const auto header = proto::Header::parse(message);
  if (!header) return;
  const ByteView payload = message.subspan(proto::kHeaderBytes);
  const uint64_t arrival_us = now_us();
  auto own = owned();
  Shared& sh = own.sh;
  if (!sh.gate) return;
  if (header->kind == uint8_t(proto::Kind::kInput)) {
    if (sh.gate->accepts(header->peer)) {
      last_input_us_.store(arrival_us, std::memory_order_relaxed);
      if (sh.ui.sharing) {
        std::lock_guard echo_lock(click_echo_mutex_);
        if (!click_echo_ || arrival_us - std::min(arrival_us, click_echo_->arrival_us) > uint64_t(kEchoRefreshUs)) {
          click_echo_ = ClickArrival{header->send_us, header->peer, arrival_us};
        }
      }
    }
    sh.gate->on_input_at(header->peer, payload, clock_->now_us(), int64_t(arrival_us) - int64_t(header->send_us));
  } else if (header->kind == uint8_t(proto::Kind::kPointer)) {
    if (sh.last_pointer && sh.last_pointer->first == header->peer && !proto::newer(header->seq, sh.last_pointer->second)) {
      return;
    }
    sh.last_pointer = std::pair{header->peer, header->seq};
    sh.gate->on_input_at(header->peer, payload, clock_->now_us(), std::nullopt);
  }
}

std::optional<Session::ClickArrival> Session::take_click_echo() {
  std::lock_guard lock(click_echo_mutex_);
  return std::exchange(click_echo_, std::nullopt);
}

}  // namespace qv_engine::session
