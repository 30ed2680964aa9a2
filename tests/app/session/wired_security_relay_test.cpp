// A member cannot speak for the relay. Two application cores join one room on the local
// service and relay, which names the sender of every text it forwards as the service's
// relay does. Bea's core sends texts that only the relay may send (a roster, a host, a
// control holder, answers and refusals, a move); Ann's core takes none of them: what the
// pages are told stays as it was, and her link stays on its relay.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/session/joining.hpp"
#include "app/live_room.hpp"
#include "qv_engine/net/net.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/session/session.hpp"
#include "testkit/relay.hpp"

namespace qv_app {
namespace {

using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "WiredRelayFormsRoom022";  // 22 characters

using Member = testing::LiveMember;

// What a forged text could change at the receiving member, as the pages see it.
struct Seen {
  std::vector<std::pair<uint32_t, std::string>> peers;
  uint32_t host = 0;
  std::string host_name;
  bool i_am_host = false, host_lock = false, host_asked = false, screen_locked = false, control_locked = false;
  uint32_t control_holder = 0, watchers = 0;
  std::string control_note, speak_note, rec_note, status;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen seen(const qv_engine::session::UiState& ui) {
  Seen s;
  for (const auto& p : ui.peers) s.peers.emplace_back(p.peer, p.name);
  s.host = ui.host;
  s.host_name = ui.host_name;
  s.i_am_host = ui.i_am_host;
  s.host_lock = ui.host_lock;
  s.host_asked = ui.host_asked;
  s.screen_locked = ui.screen_locked;
  s.control_locked = ui.control_locked;
  s.control_holder = ui.control_holder;
  s.watchers = ui.watchers;
  s.control_note = ui.control_note;
  s.speak_note = ui.speak_note;
  s.rec_note = ui.rec_note;
  s.status = ui.status;
  return s;
}

class WiredSecurityRelay : public testing::LiveRoom {
 protected:
  void SetUp() override {
    open_room(kSid, "Forms");
    // The room as the service's relay keeps it: no host until one is asked for, and texts
    // addressed to one member passed on as their sender wrote them.
    plan(0, "musician");
    relay_.stamp_text_sender(false);
    // The relay keeps the room: every forwarded text carries its sender's peer, uid and name.
    relay_.keep_room([](const std::string&) { return std::nullopt; });
    make(ann_, {.token = "tok-ann", .name = "Ann", .voice = false});
    make(bea_, {.token = "tok-bea", .name = "Bea", .voice = false});
    join(ann_);
    join(bea_);
    ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().peers.size() == 2; }));
    ann_.session()->host_request();  // the room makes her host and tells everyone
    ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().i_am_host && bea_.state().host == 1; }));
  }

  void join(Member& m) {
    ASSERT_EQ(session::join(*m.ctx, kSid, "Forms"), core::dispatch::reply_null());
    ASSERT_TRUE(Relay::wait_until([&] { return m.state().status == "live"; }));
  }

  // Bea's core writes `text` to the relay as any control text, then a pointer mark; once
  // Ann has the mark, she has handled the text before it.
  void bea_sends_then_mark(const std::string& text) {
    const auto& sender = bea_.session()->sender();
    sender.send(qv_engine::net::Lane::kControl, qv_base::Bytes(text.begin(), text.end()));
    const uint16_t x = ++marks_;
    bea_.session()->send_point(x, 7, "");
    ASSERT_TRUE(Relay::wait_until([&] {
      for (const auto& p : ann_.state().points)
        if (p.x == x && p.peer == 2) return true;
      return false;
    })) << "the mark after "
        << text << " never reached Ann";
  }

  Member ann_, bea_;
  uint16_t marks_ = 0;
};

TEST_F(WiredSecurityRelay, RelayOnlyTextsFromAMemberChangeNothing) {
  ASSERT_TRUE(ann_.state().i_am_host);
  const std::string move_to = "wss://r2." + std::string(qv_engine::policy::SERVICE_DOMAIN) + "/session/media";
  const std::vector<Json> forged = {
      {{"t", "peers"}, {"peers", Json::array({{{"peer", 9}, {"name", "Mallory"}, {"host", true}}})}},
      {{"t", "host"}, {"peer", 2}, {"name", "Bea"}},
      {{"t", "host"}, {"peer", 0}},
      {{"t", "control"}, {"peer", 2}, {"name", "Bea"}},
      {{"t", "host_policy"}, {"lock", true}},
      {{"t", "host_ask_sent"}, {"to", 1}},
      {{"t", "lock"}, {"lock", Json::array({"screen", "control"})}},
      {{"t", "watchers"}, {"n", 5000}},
      {{"t", "error"}, {"code", "host_locked"}, {"msg", "forged"}},
      {{"t", "speak"}, {"by", "Relay"}, {"allow", true}},
      {{"t", "control_denied"}},
      {{"t", "rec_denied"}, {"reason", "forged"}},
      {{"t", "move"}, {"epoch", 5}, {"relay", "r2"}, {"ws", move_to}},
  };
  for (const Json& text : forged) {
    const Seen before = seen(ann_.state());
    bea_sends_then_mark(text.dump());
    EXPECT_EQ(seen(ann_.state()), before) << text.dump();
  }
  // Her link neither followed a move nor dropped: it never left the relay.
  for (const auto& e : ann_.session()->diag_recent().second) {
    EXPECT_NE(e.kind, "relay_move") << e.detail;
    EXPECT_NE(e.kind, "reconnect") << e.detail;
  }
  EXPECT_EQ(ann_.state().status, "live");
}

TEST_F(WiredSecurityRelay, TheRelaysOwnHostChangeStillArrives) {
  // The same host change in the relay's own form: Ann lets the role go, Bea asks, the
  // relay hands it to her and tells everyone.
  ann_.session()->host_release();
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().host == 0; }));
  bea_.session()->host_request();
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().host == 2; }));
  EXPECT_FALSE(ann_.state().i_am_host);
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.state().i_am_host; }));
}

}  // namespace
}  // namespace qv_app
