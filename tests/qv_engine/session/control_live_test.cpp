// Two members on the local relay: hosting, hands and push-to-talk; a remote-control
// request, its grant, input through the host's gate into a recording injector and the
// host's Escape taking control back; shared sounds, transport and back-to-back plans.
// The test plays the relay's room logic: it reads what the members send and answers with
// the relay's own messages to everyone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/seams.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/control_fakes.hpp"
#include "qv_engine/session/gate.hpp"
#include "qv_engine/session/inject_queue.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/relay_tokens.hpp"
#include "qv_engine/session/session_fakes.hpp"
#include "testkit/relay.hpp"

namespace qv_engine::session {
namespace {

using nlohmann::json;
using testkit::Relay;

using fakes::RelayTokens;

struct Member {
  fakes::Fakes fakes;
  fakes::Published published;
  std::shared_ptr<control::fakes::InjectLog> injected = std::make_shared<control::fakes::InjectLog>();
  // As the application builds it: the recorder behind the input queue; the local Escape
  // needs only a short hold here, so that the test does not wait out the product's second.
  std::shared_ptr<control::ControlGate> gate = std::make_shared<control::ControlGate>(
      std::make_unique<control::QueuedInjector>(std::make_unique<control::fakes::RecordingInjector>(injected)),
      qv_base::SystemClock::instance().now_us(), /*escape_hold_us=*/100'000);
  std::shared_ptr<Session> session;

  Neighbours neighbours() {
    Neighbours n = fakes.neighbours();
    n.gate = gate;
    return n;
  }
  UiState state() const { return session->state(); }
};

class ControlLive : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.route_here();
    join(ann, "cid-a");
    ASSERT_TRUE(Relay::wait_until([&] { return ann.state().status == "live"; }));
    join(bea, "cid-b");
    ASSERT_TRUE(Relay::wait_until([&] { return ann.state().peers.size() == 2 && bea.state().peers.size() == 2; }));
    a = ann.state().me;
    b = bea.state().me;
  }
  void TearDown() override {
    for (Member* m : {&ann, &bea}) {
      if (m->session) m->session->leave();
    }
    qv_base::seams::reset();
  }

  void join(Member& m, std::string cid) {
    StartParams p;
    p.cid = std::move(cid);
    auto s = Session::start(rt, p, tokens, m.neighbours(), m.published.notifier());
    ASSERT_TRUE(s) << s.error().text;
    m.session = *s;
  }
  // The relay speaks to everyone.
  void announce(const json& message) { relay.send_text_all(message.dump()); }
  // Everything the relay received of type `t`, parsed, in order.
  std::vector<json> received(std::string_view t) {
    std::vector<json> out;
    for (const std::string& text : relay.texts()) {
      json j = json::parse(text, nullptr, false);
      if (j.is_object() && j.value("t", "") == t) out.push_back(std::move(j));
    }
    return out;
  }
  bool got(std::string_view t, size_t n = 1) {
    return Relay::wait_until([&] { return received(t).size() >= n; });
  }
  // Messages reach a member in order: once it shows this count, everything before it has
  // been handled.
  void barrier(uint32_t n) {
    announce({{"t", "watchers"}, {"n", n}});
    ASSERT_TRUE(Relay::wait_until([&] { return ann.state().watchers == n && bea.state().watchers == n; }));
  }

  Relay relay;
  runtime::Runtime rt{"qv-rt", 2};
  std::shared_ptr<RelayTokens> tokens = std::make_shared<RelayTokens>();
  Member ann, bea;
  uint32_t a = 0, b = 0;
};

TEST_F(ControlLive, HostChangesHandsAndPushToTalk) {
  announce({{"t", "host"}, {"peer", a}, {"name", "Ann"}});
  ASSERT_TRUE(Relay::wait_until([&] { return ann.state().i_am_host && bea.state().host == a; }));
  EXPECT_FALSE(bea.state().i_am_host);
  EXPECT_EQ(bea.state().host_name, "Ann");
  // The people list marks the host from the "host" message alone.
  auto host_marks = [](const auto& state) {
    std::map<uint32_t, bool> marks;
    for (const auto& p : state.peers) marks[p.peer] = p.host;
    return marks;
  };
  EXPECT_EQ(host_marks(bea.state()), (std::map<uint32_t, bool>{{a, true}, {b, false}}));

  bea.session->raise_hand(true);
  ASSERT_TRUE(got("hand"));
  EXPECT_EQ(received("hand")[0], (json{{"t", "hand"}, {"up", true}}));
  announce({{"t", "hand"}, {"peer", b}, {"uid", 77}, {"name", "Bea"}});
  ASSERT_TRUE(Relay::wait_until([&] { return ann.state().hands.size() == 1; }));
  ann.session->grant_speak(77, true);
  ASSERT_TRUE(got("speak_grant"));
  EXPECT_TRUE(ann.state().hands.empty());
  announce({{"t", "speak"}, {"allow", true}, {"by", "Ann"}});
  ASSERT_TRUE(
      Relay::wait_until([&] { return bea.state().speak_note == "Ann gave you the word - unmute to talk."; }));

  bea.session->set_ptt_mode(true);
  bea.session->set_ptt_held(true);
  bea.session->set_ptt_held(true);
  bea.session->set_ptt_held(false);
  // Two welcomes announced "muted": true; then the mode, the press and the release.
  ASSERT_TRUE(got("voice_state", 5));
  std::vector<bool> bea_states;
  for (const json& j : received("voice_state")) bea_states.push_back(j["muted"].get<bool>());
  EXPECT_EQ(std::vector<bool>(bea_states.end() - 3, bea_states.end()), (std::vector<bool>{true, false, true}));

  // Ann hands the role to Bea: the relay answers with a "host" message for everyone.
  ann.session->host_release();
  ASSERT_TRUE(got("host_release"));
  announce({{"t", "host"}, {"peer", b}, {"name", "Bea"}});
  ASSERT_TRUE(Relay::wait_until([&] { return bea.state().i_am_host && !ann.state().i_am_host; }));
  EXPECT_FALSE(ann.gate->host());
  EXPECT_EQ(host_marks(ann.state()), (std::map<uint32_t, bool>{{a, false}, {b, true}}));
  ann.session->host_ask();
  ASSERT_TRUE(got("host_ask"));
}

TEST_F(ControlLive, ControlRequestGrantInputAndEscape) {
  // Ann's share runs (what starting a share does to the gate), then the relay names her host.
  ann.gate->set_sharing(true);
  announce({{"t", "host"}, {"peer", a}, {"name", "Ann"}});
  ASSERT_TRUE(Relay::wait_until([&] { return ann.state().i_am_host && bea.state().host == a; }));

  bea.session->request_control();
  ASSERT_TRUE(got("control_request"));
  announce({{"t", "control_request"}, {"peer", b}, {"name", "Bea"}});
  announce({{"t", "control_request_sent"}, {"ttl", 30}});
  ASSERT_TRUE(Relay::wait_until(
      [&] { return ann.state().control_requests.size() == 1 && bea.state().control_request_left == 30; }));
  EXPECT_EQ(ann.state().control_requests[0], (std::pair<uint32_t, std::string>{b, "Bea"}));

  ASSERT_TRUE(ann.session->allow_control_scoped(b, false));
  ASSERT_TRUE(got("control_grant"));
  EXPECT_EQ(received("control_grant")[0]["peer"], b);
  announce({{"t", "control"}, {"peer", b}, {"name", "Bea"}});
  ASSERT_TRUE(Relay::wait_until([&] { return bea.state().i_have_control && ann.state().control_holder == b; }));
  EXPECT_FALSE(bea.state().control_requested);

  const std::vector<proto::InputEvent> events = {proto::KeyEvent{4, true}, proto::ButtonEvent{100, 200, 0, true},
                                                 proto::MoveEvent{300, 400}};
  bea.session->send_input(events);
  ASSERT_TRUE(Relay::wait_until([&] { return ann.injected->size() >= 3; }));
  auto performed = ann.injected->take();
  // Two lanes: the pointer may overtake the keys and buttons.
  EXPECT_EQ(performed.size(), 3u);
  for (const proto::InputEvent& e : events)
    EXPECT_NE(std::find(performed.begin(), performed.end(), e), performed.end());

  // Ann holds Escape: after the hold her control loop ends control and tells the relay.
  ann.injected->escape_down = true;
  ASSERT_TRUE(got("control_revoke"));
  EXPECT_EQ(received("control_revoke")[0]["reason"], "esc");
  const std::vector<proto::InputEvent> released = {
      proto::KeyEvent{4, false}, proto::ButtonEvent{control::kReleaseAt, control::kReleaseAt, 0, false}};
  ASSERT_TRUE(Relay::wait_until([&] { return ann.injected->size() >= released.size(); }));
  EXPECT_EQ(ann.injected->take(), released);
  ann.injected->escape_down = false;

  announce({{"t", "control"}, {"peer", 0}, {"reason", "esc"}});
  ASSERT_TRUE(Relay::wait_until([&] { return !bea.state().i_have_control && ann.state().control_holder == 0; }));
  EXPECT_EQ(bea.state().control_note, "Ann took control back");
  EXPECT_EQ(ann.state().control_note, "You took control back from Bea");
  // Input after the end reaches nobody.
  bea.session->send_input(events);
  barrier(3);
  EXPECT_EQ(ann.injected->size(), 0u);
}

TEST_F(ControlLive, SharedSoundsTransportAndBackToBack) {
  announce({{"t", "host"}, {"peer", a}, {"name", "Ann"}});
  ann.session->send_transport({.bpm = 120, .ppq = 10.5, .playing = true, .looping = true, .num = 3, .den = 4});
  ASSERT_TRUE(Relay::wait_until([&] { return bea.state().transport.has_value(); }));
  const TransportView t = *bea.state().transport;
  EXPECT_EQ(t.bpm, 120);
  EXPECT_EQ(t.num, 3u);
  EXPECT_TRUE(t.looping);

  EXPECT_EQ(ann.session->b2b_hand(2), "bar");
  EXPECT_EQ(bea.session->b2b_hand(8), "now");
  ASSERT_TRUE(got("b2b_hand", 2));
  const json plan = {{"t", "b2b"}, {"a", a}, {"b", b}, {"in_ms", 250}, {"fade_ms", 15360}};
  announce(plan);

  announce({{"t", "sound"}, {"peer", a}, {"on", true}, {"name", "Ann"}, {"label", "Keys"}});
  ann.session->set_sound_policy("host");
  ASSERT_TRUE(got("sound_policy"));
  announce({{"t", "sound_policy"}, {"who", "host"}});
  barrier(4);
  EXPECT_EQ(bea.fakes.gains->last_plan, plan.dump());
  ASSERT_EQ(bea.fakes.mixer->announced.size(), 1u);
  EXPECT_EQ(std::get<2>(bea.fakes.mixer->announced[0]), "Keys");
  EXPECT_TRUE(ann.fakes.mixer->announced.empty());  // its own sound is not mixed back

  struct NoSound final : SoundSend {
    void stop() override {}
    qv_engine::session::SenderView view() override { return {}; }
    std::optional<SoundTempo> tempo() override { return std::nullopt; }
  };
  const SoundStart start = []() -> std::expected<std::shared_ptr<SoundSend>, std::string> {
    return std::make_shared<NoSound>();
  };
  EXPECT_FALSE(bea.session->start_sound(start));
  EXPECT_TRUE(ann.session->start_sound(start));

  ann.session->stop_peer_sound(b);
  ASSERT_TRUE(got("sound_stop"));
  announce({{"t", "sound_stopped"}, {"by", "Ann"}});
  ASSERT_TRUE(Relay::wait_until([&] { return bea.state().sound_note == "Ann stopped your shared sound."; }));
}

TEST_F(ControlLive, DetailRowsAndTheDiagnosticsSample) {
  // The full tick rebuilds the panel every 500 ms.
  ASSERT_TRUE(Relay::wait_until([&] { return !ann.state().quality.stages.empty(); }));
  const UiState s = ann.state();
  const std::vector<std::string> labels = {"DAW audio", "Voice", "Screen", "Camera"};
  std::vector<std::string> got_labels;
  for (const LabelValue& r : s.quality.streams) got_labels.push_back(r.label);
  EXPECT_EQ(got_labels, labels);
  EXPECT_EQ(s.quality.streams[0].value, "Off in the app");  // a DAW link with an empty view
  EXPECT_EQ(s.quality.streams[1].value, "Nobody talking");
  EXPECT_EQ(s.quality.streams[2].value, "Nobody sharing");
  EXPECT_EQ(s.quality.stages.front().label, "Network round trip");
  EXPECT_EQ(s.quality.stages.back(), (LabelValue{"Voice output queue", "0 ms"}));

  // Every fourth tick a sample; the roster events come with the ticks that saw each
  // member join. 2000 bytes of control text make a sample's control rate show.
  announce({{"t", "padding"}, {"pad", std::string(2000, 'x')}});
  const auto joins = [&] {
    std::vector<std::string> out;
    for (const diag::DiagEvent& e : ann.session->diag_recent().second) {
      if (e.kind == "peer_join") out.push_back(e.detail);
    }
    return out;
  };
  const auto control_rate_seen = [&] {
    for (const diag::Sample& x : ann.session->diag_recent().first) {
      if (x.down_control_kbps > 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(Relay::wait_until([&] { return joins().size() == 2 && control_rate_seen(); }));
  EXPECT_EQ(joins(), (std::vector<std::string>{fmt::format("peer {}", a), fmt::format("peer {}", b)}));
  const auto samples = ann.session->diag_recent().first;
  EXPECT_EQ(samples[0].path, "ws");
  EXPECT_FALSE(samples[0].host);
  EXPECT_FALSE(samples[0].viewer);
}

// The panel's screen rows come from the running session: the sharer's rate controller
// and picture protection, the viewer's received pictures, their transit and the time
// from the viewer's click to the picture that shows it.
TEST_F(ControlLive, ThePanelShowsTheSharedScreenOnBothSides) {
  constexpr uint32_t kW = 320, kH = 240;
  relay.stamp_text_sender(true);
  announce({{"t", "host"}, {"peer", a}, {"name", "Ann"}});
  ASSERT_TRUE(Relay::wait_until([&] { return ann.state().i_am_host && bea.state().host == a; }));
  ASSERT_TRUE(ann.session->start_share_with("Synthetic", kW, kH));
  ASSERT_TRUE(Relay::wait_until([&] { return bea.state().screen_on; }));
  bea.session->request_control();
  ASSERT_TRUE(got("control_request"));
  announce({{"t", "control_request"}, {"peer", b}, {"name", "Bea"}});
  ASSERT_TRUE(Relay::wait_until([&] { return ann.state().control_requests.size() == 1; }));
  ASSERT_TRUE(ann.session->allow_control_scoped(b, false));
  announce({{"t", "control"}, {"peer", b}, {"name", "Bea"}});
  ASSERT_TRUE(Relay::wait_until([&] { return bea.state().i_have_control && ann.state().control_holder == b; }));

  const auto row = [](const std::vector<LabelValue>& rows, std::string_view label) {
    for (const LabelValue& r : rows) {
      if (r.label == label) return r.value;
    }
    return std::string("(none)");
  };
  // Bea clicks while Ann's screen changes (a grey picture that brightens each time),
  // until her panel sums the clicks up.
  size_t n = 0;
  const bool clicks_shown = Relay::wait_until(
      [&] {
        const uint64_t sent = ann.session->frames_sent();
        const std::vector<proto::InputEvent> click = {proto::ButtonEvent{10, 10, 0, true},
                                                      proto::ButtonEvent{10, 10, 0, false}};
        bea.session->send_input(click);
        const Bytes px(size_t(kW) * kH * 4, uint8_t(0x20 + (n++ * 8) % 0xC0));
        ann.session->push_screen_frame(px, kW, kH, kW * 4);
        Relay::wait_until([&] { return ann.session->frames_sent() > sent; }, std::chrono::seconds(1));
        return row(bea.state().quality.streams, "Click to picture") != "(none)";
      },
      std::chrono::seconds(60));
  const UiState viewer = bea.state();
  EXPECT_TRUE(clicks_shown) << row(viewer.quality.streams, "Picture repair");
  const std::string clicks = row(viewer.quality.streams, "Click to picture");
  EXPECT_NE(clicks.find(" ms typical, "), std::string::npos) << clicks;
  EXPECT_EQ(clicks.find("last 0 clicks"), std::string::npos) << clicks;
  const std::string received = row(viewer.quality.streams, "Screen");
  EXPECT_EQ(received.rfind("Receiving, ", 0), 0u) << received;
  EXPECT_EQ(received.find("Receiving, 0 frames"), std::string::npos) << received;
  // Over the WebSocket no parity comes.
  const std::string repair = row(viewer.quality.streams, "Picture repair");
  EXPECT_NE(repair.find(" (no parity from this host or relay)"), std::string::npos) << repair;
  const std::string transit = row(viewer.quality.stages, "Screen");
  EXPECT_EQ(transit.rfind("best transit ", 0), 0u) << transit;
  EXPECT_EQ(transit.find("best transit 10000 ms"), std::string::npos) << transit;

  // The sharer's own rows: the rate controller's figures, and no parity over the WebSocket.
  // They are written by the sharer's full tick, twice a second, from the send side's
  // figures of the tick before, which may not both have come since the share started.
  ASSERT_TRUE(Relay::wait_until([&] {
    const std::string screen = row(ann.state().quality.streams, "Screen");
    return screen.rfind("Sending ", 0) == 0 && screen.find("Sending 0 kbit/s") == std::string::npos;
  })) << row(ann.state().quality.streams, "Screen");
  const UiState sharer = ann.state();
  const std::string sending = row(sharer.quality.streams, "Screen");
  EXPECT_EQ(sending.rfind("Sending ", 0), 0u) << sending;
  EXPECT_EQ(sending.find("Sending 0 kbit/s"), std::string::npos) << sending;
  EXPECT_EQ(sending.find("up to 0 fps"), std::string::npos) << sending;
  EXPECT_EQ(sending.find("()"), std::string::npos) << sending;
  EXPECT_EQ(row(sharer.quality.streams, "Picture protection").rfind("Parity off", 0), 0u);
}

// A "welcome" that arrives on a connection already welcomed is never the relay's: whether
// the relay repeats one or a member sends one that the relay passes on, nobody's identity,
// host, roster or status changes.
TEST_F(ControlLive, ALaterWelcomeOnOneConnectionChangesNothing) {
  announce({{"t", "host"}, {"peer", a}, {"name", "Ann"}});
  ASSERT_TRUE(Relay::wait_until([&] { return ann.state().i_am_host && bea.state().host == a; }));

  // A third member speaks through a bare link, as any client could.
  net::Link mallory = net::start_with(rt, tokens, "cid-m", "", "", qv_base::SystemClock::instance());
  ASSERT_TRUE(Relay::wait_until([&] { return ann.state().peers.size() == 3 && bea.state().peers.size() == 3; }));
  const json forged = {{"t", "welcome"},         {"peer", 0},   {"conn", 0}, {"host", 0}, {"role", "listener"},
                       {"peers", json::array()}, {"control", 0}};
  const std::string forged_text = forged.dump();
  struct Case {
    const char* name;
    std::function<void()> send;
  };
  const Case kCases[] = {
      {"member",
       [&] { mallory.sender().send(net::Lane::kControl, Bytes(forged_text.begin(), forged_text.end())); }},
      {"relay", [&] { announce(forged); }},
  };
  uint32_t n = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.send();
    barrier(++n);
    for (Member* m : {&ann, &bea}) {
      const UiState st = m->state();
      EXPECT_EQ(st.me, m == &ann ? a : b);
      EXPECT_EQ(st.status, "live");
      EXPECT_EQ(st.host, a);
      EXPECT_EQ(st.i_am_host, m == &ann);
      EXPECT_EQ(st.peers.size(), 3u);
      EXPECT_EQ(st.my_role, "musician");
    }
  }
  mallory.leave();
}

}  // namespace
}  // namespace qv_engine::session
