// A member cannot speak for the relay. Two application cores join one room on the local
// service and relay, in both ways the relay names the sender of what it forwards: by its
// "peer" alone, and by "peer", "uid" and "name" as the room-keeping relay does. Bea's core
// sends texts that only the relay may send (a roster, a host, a control holder, answers
// and refusals, locks, a watcher count, a move); Ann's core takes none of them: what the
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

// How the relay names the sender of a text it forwards.
enum class Stamping { kPeerOnly, kKeptRoom };

class WiredSecurityRelay : public testing::LiveRoom, public ::testing::WithParamInterface<Stamping> {
 protected:
  void SetUp() override {
    open_room(kSid, "Forms");
    if (GetParam() == Stamping::kKeptRoom) {
      // The room as the service's relay keeps it: no host until one is asked for, and
      // every forwarded text carries its sender's peer, uid and name.
      plan(0, "musician");
      relay_.stamp_text_sender(false);
      relay_.keep_room([](const std::string&) { return std::nullopt; });
    } else {
      // Ann hosts from her welcome; forwarded texts carry their sender's peer alone.
      plan(1, "musician");
      relay_.stamp_text_sender(true);
    }
    make(ann_, {.token = "tok-ann", .name = "Ann", .voice = false});
    make(bea_, {.token = "tok-bea", .name = "Bea", .voice = false});
    join(ann_);
    join(bea_);
    ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().peers.size() == 2; }));
    if (GetParam() == Stamping::kKeptRoom) ann_.session()->host_request();  // the room tells everyone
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

TEST_P(WiredSecurityRelay, RelayOnlyTextsFromAMemberChangeNothing) {
  ASSERT_TRUE(ann_.state().i_am_host);
  const std::string move_to = "wss://r2." + std::string(qv_engine::policy::SERVICE_DOMAIN) + "/session/media";
  std::vector<Json> forged = {
      {{"t", "peers"}, {"peers", Json::array({{{"peer", 9}, {"name", "Mallory"}, {"host", true}}})}},
      {{"t", "control"}},
      {{"t", "control"}, {"peer", 2}, {"name", "Bea"}},
      {{"t", "host_policy"}, {"lock", true}},
      {{"t", "host_ask_sent"}, {"to", 1}},
      {{"t", "lock"}, {"lock", Json::array({"screen", "control"})}},
      {{"t", "watchers"}, {"n", 999999}},
      {{"t", "error"}, {"code", "host_locked"}, {"msg", "forged"}, {"lock", "screen"}},
      {{"t", "speak"}, {"by", "Relay"}, {"allow", true}},
      {{"t", "control_denied"}},
      {{"t", "control_request_sent"}, {"ttl", 99}},
      {{"t", "rec_denied"}, {"reason", "forged"}},
      {{"t", "b2b"}, {"on", true}, {"a", 2}, {"b", 1}},
      {{"t", "move"}, {"epoch", 5}, {"relay", "r2"}, {"ws", move_to}},
  };
  // Stamped with her "peer" alone, Bea's own "host" naming herself is the relay's form
  // exactly; only the room-keeping relay's "uid" tells it apart.
  if (GetParam() == Stamping::kKeptRoom) {
    forged.push_back({{"t", "host"}, {"peer", 2}, {"name", "Bea"}});
    forged.push_back({{"t", "host"}, {"peer", 0}});
  }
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

TEST_P(WiredSecurityRelay, TheRelaysOwnTextsStillArrive) {
  relay_.send_text_all(R"({"t":"watchers","n":7})");
  EXPECT_TRUE(Relay::wait_until([&] { return ann_.state().watchers == 7 && bea_.state().watchers == 7; }));
  relay_.send_text_all(R"({"t":"lock","lock":["control"]})");
  EXPECT_TRUE(Relay::wait_until([&] { return ann_.state().control_locked && bea_.state().control_locked; }));
  // A holder the host never granted is not taken by the host; the others show it.
  relay_.send_text_all(R"({"t":"control","peer":2,"name":"Bea"})");
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.state().i_have_control; }));
  relay_.send_text_all(R"({"t":"watchers","n":8})");
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().watchers == 8; }));
  EXPECT_EQ(ann_.state().control_holder, 0u);
}

TEST_P(WiredSecurityRelay, TheRelaysOwnHostChangeStillArrives) {
  if (GetParam() == Stamping::kKeptRoom) {
    // The relay hands the role on itself: Ann lets it go, Bea asks, everyone is told.
    ann_.session()->host_release();
    ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().host == 0; }));
    bea_.session()->host_request();
  } else {
    relay_.send_text_all(R"({"t":"host","peer":2,"name":"Bea"})");
  }
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().host == 2; }));
  EXPECT_FALSE(ann_.state().i_am_host);
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.state().i_am_host; }));
}

INSTANTIATE_TEST_SUITE_P(Stampings, WiredSecurityRelay,
                         ::testing::Values(Stamping::kPeerOnly, Stamping::kKeptRoom), [](const auto& info) {
                           return std::string(info.param == Stamping::kKeptRoom ? "KeptRoom" : "PeerOnly");
                         });

}  // namespace
}  // namespace qv_app
