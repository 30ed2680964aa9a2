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

constexpr int64_t kEchoRefreshUs = 2'000'000;
constexpr std::string_view kContactsNote = "Remote control opens once you both add each other as contacts.";

}  // namespace

using features::end_own_request;
using features::forget_request;
using features::kDefaultTtlS;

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
        sh.control_requests.granted = peer;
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
      own.sh.control_requests.granted = 0;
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
        if (!click_echo_ ||
            arrival_us - std::min(arrival_us, click_echo_->arrival_us) > uint64_t(kEchoRefreshUs)) {
          click_echo_ = ClickArrival{header->send_us, header->peer, arrival_us};
        }
      }
    }
    sh.gate->on_input_at(header->peer, payload, clock_->now_us(), int64_t(arrival_us) - int64_t(header->send_us));
  } else if (header->kind == uint8_t(proto::Kind::kPointer)) {
    if (sh.last_pointer && sh.last_pointer->first == header->peer &&
        !proto::newer(header->seq, sh.last_pointer->second)) {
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
