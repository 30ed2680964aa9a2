// One session without a link: hosting, speaking and hands, remote-control requests and
// input, shared sounds, transport and back-to-back plans, through the session's methods
// and the relay's messages, with the real control gate and a recording injector.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "qv_engine/proto/proto.hpp"
#include "qv_engine/session/control_fakes.hpp"
#include "qv_engine/session/gate.hpp"
#include "qv_engine/session/read.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"

namespace qv_engine::session {
namespace {

using nlohmann::json;
using proto::ButtonEvent;
using proto::InputEvent;
using proto::KeyEvent;
using proto::MoveEvent;

// These ids have to match the peer numbers spelled out in the JSON texts: SetUp welcomes this
// member as 2, and messages naming peer 5 mean Bea.
constexpr uint32_t kMe = 2;
constexpr uint32_t kBea = 5;

// Joins a real Session and a real ControlGate to fakes. A test feeds relay messages through
// control() or binary input through on_input(), then checks state(), what was queued on the
// sender, and what the gate passed to the injector's log.
class ControlCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gate owns the injector, so the test can't reach it afterwards; both write to and read
    // from the shared log instead.
    gate = std::make_shared<control::ControlGate>(std::make_unique<control::fakes::RecordingInjector>(injected),
                                                  clock.now_us());
    Neighbours n = fakes.neighbours();
    // The session gets the same gate the fixture holds, which lets tests switch sharing on and
    // look at the holder directly.
    n.gate = gate;
    session = Session::assemble({}, n, published.notifier(), sender, clock);
    // The roster order matters: peers[1] is Bea and peers[2] is Cy where the volumes are checked.
    // Host 0 means nobody hosts yet, so a test picks the host with its own message.
    session->on_welcome(json::parse(R"({"peer":2,"role":"owner","host":0,"peers":[
        {"peer":2,"uid":20,"name":"Me","talk":true},{"peer":5,"uid":50,"name":"Bea"},{"peer":6,"uid":60,"name":"Cy"}]})"));
    // Drops whatever joining queued, so a test's first look at the queue shows just its own
    // messages.
    drain();
  }
  struct Sent {
    net::Lane lane;
    Bytes bytes;
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
  };
  // Everything queued since the last call, lanes in the writer's order.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    // Pops until the queues are empty, so two calls in a row never return the same message twice.
    while (auto q = sender.queues().pop_next(false, true)) {
      // The lane is worked out from the message itself: text is control, and a binary message
      // carries its kind in the third byte. The size check keeps a shorter message from being read
      // past its end. This has to come before the bytes are moved out below.
      const auto lane = q->is_text ? net::Lane::kControl
                        : q->bytes.size() > 2 && q->bytes[2] == uint8_t(proto::Kind::kPointer)
                            ? net::Lane::kPointer
                            : net::Lane::kInput;
      out.push_back({lane, std::move(q->bytes)});
    }
    return out;
  }
  // Treats each queued message as text and empties the queues as it goes, so it suits steps that
  // send no binary input, and an expectation on it also resets the queue for the next one.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Sent& s : sent()) out.push_back(s.text());
    return out;
  }
  void drain() { (void)sent(); }
  // Malformed JSON throws here, before the session sees anything, so a typing slip in a test's
  // message shows up as a failed test.
  void control(std::string_view text) { session->on_control(json::parse(text)); }
  // Makes this member the sharing host with a key and a button held by Bea.
  void host_with_bea_in_control() {
    control(R"({"t":"host","peer":2,"name":"Me"})");
    // Sharing has to be on before the grant, since the session refuses a grant while the gate
    // isn't sharing.
    gate->set_sharing(true);
    // A failed ASSERT in a helper returns from the helper alone; the calling test carries on with
    // the setup half done.
    ASSERT_TRUE(session->allow_control_scoped(kBea, false));
    control(R"({"t":"control","peer":5,"name":"Bea"})");
    session->on_input(input_message(3, kBea, 0, {KeyEvent{4, true}, ButtonEvent{1, 1, 0, true}}));
    // Taking the log also empties it, so a later take() in the test shows just the releases or the
    // new input.
    ASSERT_EQ(injected->take().size(), 2u);
    drain();
  }
  // Builds a binary input message as a member would send it. The header goes first because a
  // reader takes the events from behind its fixed length. Kind 3 carries keys and buttons, kind 9
  // pointer moves, and seq matters for the pointer's order check.
  Bytes input_message(uint8_t kind, uint32_t peer, uint32_t seq, const std::vector<InputEvent>& events) const {
    Bytes m;
    proto::Header{.send_us = uint64_t(clock.now_us()), .peer = peer, .seq = seq, .kind = kind}.write(m);
    proto::encode_input(events, m);
    return m;
  }

  // Members are built in this order and destroyed in reverse. The clock must come before the
  // sender that is built from it, and the fixture lets go of its session before the fakes go away.
  qv_base::FakeClock clock;
  net::Sender sender{clock};
  fakes::Fakes fakes;
  fakes::Published published;
  std::shared_ptr<control::fakes::InjectLog> injected = std::make_shared<control::fakes::InjectLog>();
  std::shared_ptr<control::ControlGate> gate;
  std::shared_ptr<Session> session;
};

// --- The relay's own messages ---

TEST(RelayForm, MembersTextsOfRelayOnlyTypesAreNotTheRelays) {
  struct Case {
    const char* text;
    bool relays;
  };
  // For types that belong to the relay, a "uid" of whatever type gives a member's copy away.
  // "peer" alone does so just for types that don't carry it themselves: "host" and "control" name
  // a peer in their own form, so there it proves nothing. Unknown types and members' own types
  // pass.
  const Case kCases[] = {
      {R"({"t":"peers","peers":[]})", true},
      {R"({"t":"peers","peers":[],"peer":2})", false},  // stamped with a sender
      {R"({"t":"peers","peers":[],"uid":102})", false},
      {R"({"t":"host","peer":2,"name":"Bea"})", true},
      {R"({"t":"host","peer":2,"name":"Bea","uid":102})", false},
      {R"({"t":"control","peer":5,"name":"Bea"})", true},
      {R"({"t":"control","peer":5,"name":"Bea","uid":"x"})", false},  // any "uid" is a sender's
      {R"({"t":"speak","by":"Ann","allow":true})", true},
      {R"({"t":"speak","by":"Ann","allow":true,"peer":2,"uid":102,"name":"Bea"})", false},
      {R"({"t":"sound_stopped","by":"Ann","uid":102})", false},
      {R"({"t":"b2b","on":true,"uid":102})", false},
      {R"({"t":"lock","lock":["screen"],"uid":1})", false},
      {R"({"t":"error","code":"host_locked","uid":1})", false},
      {R"({"t":"watchers","n":5000,"peer":2,"uid":102,"name":"Bea"})", false},
      // Stamped with the sender's "peer" alone: types whose own form names nobody.
      {R"({"t":"watchers","n":999999,"peer":2})", false},
      {R"({"t":"lock","lock":["screen","control"],"peer":2})", false},
      {R"({"t":"error","code":"host_locked","peer":2})", false},
      {R"({"t":"speak","by":"Ann","allow":true,"peer":2})", false},
      {R"({"t":"control_denied","peer":2})", false},
      {R"({"t":"b2b","on":true,"peer":2})", false},
      {R"({"t":"host_policy","lock":true,"peer":2})", false},
      // Members' own types come with their sender.
      {R"({"t":"hand","peer":2,"uid":102,"name":"Bea"})", true},
      {R"({"t":"point","x":1,"y":2,"peer":2,"uid":102})", true},
      {R"({"t":"screen","on":true,"peer":2,"uid":102})", true},
      {R"({"t":"nonsense","uid":1})", true},
  };
  for (const Case& c : kCases) {
    const json m = json::parse(c.text);
    // The type is passed separately from the message, so the table reads it from the same JSON to
    // keep the two in step.
    EXPECT_EQ(relay_form(read::str(m, "t"), m), c.relays) << c.text;
  }
  // A body that isn't an object has no sender fields to look at: it is refused for a relay type,
  // while an empty type falls under no such rule.
  EXPECT_FALSE(relay_form("peers", json::array()));
  EXPECT_TRUE(relay_form("", json::array()));
}

TEST_F(ControlCore, AForwardedHostOrRosterChangesNothing) {
  control(R"({"t":"host","peer":2,"name":"Me"})");
  ASSERT_TRUE(session->state().i_am_host);
  // The forged roster has one entry, so an unchanged count shows that it was not taken over.
  const size_t peers = session->state().peers.size();
  control(R"({"t":"host","peer":5,"name":"Bea","uid":105})");
  control(R"({"t":"peers","peers":[{"peer":9,"name":"Mallory"}],"peer":5,"uid":105,"name":"Bea"})");
  control(R"({"t":"control","peer":5,"name":"Bea","uid":105})");
  EXPECT_TRUE(session->state().i_am_host);
  EXPECT_EQ(session->state().host, 2u);
  EXPECT_EQ(session->state().peers.size(), peers);
  EXPECT_EQ(session->state().control_holder, 0u);
  control(R"({"t":"host","peer":5,"name":"Bea"})");  // the relay's own
  // Apart from the missing "uid" this is the message that was ignored above, so the stamp alone
  // made the difference.
  EXPECT_FALSE(session->state().i_am_host);
  EXPECT_EQ(session->state().host, 5u);
}

// --- Host, speaking and hands ---

TEST_F(ControlCore, BecomingHostResetsTheGateOnceAndLosingItEndsTheShare) {
  control(R"({"t":"host","peer":2,"name":"Me"})");
  EXPECT_TRUE(session->state().i_am_host);
  EXPECT_TRUE(gate->host());
  host_with_bea_in_control();  // the same "host" again inside: nothing reset
  // Key 4 is still down. Had the second "host" reset the gate, the key would have been released
  // and the count would be 0.
  EXPECT_EQ(gate->held_keys().size(), 1u);

  control(R"({"t":"host","peer":6,"name":"Cy"})");
  // state() is read once into a copy, so the checks below all look at the same moment.
  const UiState s = session->state();
  EXPECT_FALSE(s.i_am_host);
  EXPECT_FALSE(s.sharing);
  EXPECT_FALSE(gate->host());
  EXPECT_FALSE(gate->sharing());
  EXPECT_FALSE(gate->holder());
  // Losing the host role releases what Bea held, the key before the button. The button goes up at
  // kReleaseAt instead of the 1,1 where it was pressed.
  const std::vector<InputEvent> released = {KeyEvent{4, false},
                                            ButtonEvent{control::kReleaseAt, control::kReleaseAt, 0, false}};
  EXPECT_EQ(injected->take(), released);
  EXPECT_EQ(s.host_name, "Cy");
}

TEST_F(ControlCore, AHostMessageEndsAsksRequestsAndTheScreen) {
  // Three things are left pending here, another member's ask to host, this member's own ask and
  // its control request, so that one "host" message has to clear them together.
  control(R"({"t":"host_ask","peer":6,"uid":60,"name":"Cy"})");
  control(R"({"t":"host_ask_sent","to":1})");
  session->request_control();
  control(R"({"t":"host","peer":6,"name":"Cy"})");
  const UiState s = session->state();
  EXPECT_TRUE(s.host_asks.empty());
  EXPECT_FALSE(s.host_asked);
  EXPECT_FALSE(s.control_requested);
  EXPECT_FALSE(s.screen_on);

  // Peer 0 stands for no host at all.
  control(R"({"t":"host","peer":0})");
  EXPECT_EQ(session->state().host, 0u);
  EXPECT_FALSE(session->state().i_am_host);
}

TEST_F(ControlCore, HostAsksReachOnlyOwnersAndCohosts) {
  struct Case {
    const char* role;
    bool kept;
  };
  // The role is compared with its exact spelling, which is why "Owner" with a capital counts as no
  // owner.
  const Case kCases[] = {
      {"owner", true}, {"cohost", true}, {"musician", false}, {"listener", false}, {"Owner", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.role);
    // A second welcome replaces the role within the same session. Host 6 keeps this member from
    // being the host, so the role alone decides.
    session->on_welcome(json{{"peer", 2}, {"role", c.role}, {"host", 6}});
    control(R"({"t":"host_ask","peer":5,"uid":50,"name":"Bea"})");
    EXPECT_EQ(session->state().host_asks.size(), c.kept ? 1u : 0u);
    // Empties the list between cases; otherwise an ask kept for the owner would still be counted
    // for the musician.
    session->dismiss_host_ask(5);
  }
}

TEST_F(ControlCore, HostAsksKeepTheNewestSixteenOncePerPeer) {
  control(R"({"t":"host","peer":6,"name":"Cy"})");
  // Asks from this member itself, from the current host and from peer 0 are not listed.
  for (const char* ignored :
       {R"({"t":"host_ask","peer":2})", R"({"t":"host_ask","peer":6})", R"({"t":"host_ask","peer":0})"}) {
    control(ignored);
  }
  EXPECT_TRUE(session->state().host_asks.empty());
  // Seventeen asks, 100 to 116, for sixteen places: 100 falls out and 101 becomes the oldest. The
  // repeat from 105 then moves that entry without pushing another out, so the size stays 16, the
  // front 101 and the back 105.
  for (uint32_t p = 100; p < 117; ++p) control(json{{"t", "host_ask"}, {"peer", p}, {"uid", p}}.dump());
  control(R"({"t":"host_ask","peer":105})");  // a repeat moves to the end
  auto asks = session->state().host_asks;
  ASSERT_EQ(asks.size(), 16u);
  EXPECT_EQ(asks.front().peer, 101u);
  EXPECT_EQ(asks.back().peer, 105u);
  control(R"({"t":"host_policy","lock":true})");
  EXPECT_EQ(session->state().host_asks.size(), 16u);
  // A policy without "lock" counts as unlocked, and unlocking drops the waiting asks, whereas the
  // locked policy above kept them.
  control(R"({"t":"host_policy"})");
  EXPECT_TRUE(session->state().host_asks.empty());
}

TEST_F(ControlCore, HostAskAnswersAndSpeakingNotes) {
  struct Case {
    const char* message;
    std::string UiState::*field;
    const char* note;
  };
  // The field pointer picks which of the two notes a message must set. A missing "to" reads as 0,
  // and a missing "by" as an empty name, which leaves the leading space in the sixth note.
  const Case kCases[] = {
      {R"({"t":"host_ask_sent","to":9})", &UiState::control_note,
       "Asked to host. The owner or a co-host decides."},
      {R"({"t":"host_ask_sent","to":0})", &UiState::control_note,
       "Nobody who decides is here right now. Ask again when the owner or a co-host is in."},
      {R"({"t":"host_ask_sent"})", &UiState::control_note,
       "Nobody who decides is here right now. Ask again when the owner or a co-host is in."},
      {R"({"t":"speak","allow":true,"by":"Cy"})", &UiState::speak_note, "Cy gave you the word - unmute to talk."},
      {R"({"t":"speak","allow":false})", &UiState::speak_note, " took the word back."},
      {R"({"t":"mute_all","on":true,"by":"Cy"})", &UiState::speak_note,
       "Cy muted everyone. Raise your hand to speak."},
      {R"({"t":"mute_all","on":false,"by":"Cy"})", &UiState::speak_note, "Cy let everyone talk again."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    control(c.message);
    EXPECT_EQ(session->state().*c.field, c.note);
  }
  // The later answers with nobody to decide, and the speaking messages, leave the member marked as
  // having asked.
  EXPECT_TRUE(session->state().host_asked);
}

TEST_F(ControlCore, HandsQueueAndLeave) {
  control(R"({"t":"hand","peer":5,"uid":50,"name":"Bea"})");
  control(R"({"t":"hand","peer":5,"uid":50,"name":"Bea again"})");
  control(R"({"t":"hand","peer":0,"uid":1})");
  for (uint32_t p = 100; p < 140; ++p) control(json{{"t", "hand"}, {"peer", p}}.dump());
  auto hands = session->state().hands;
  // Bea and 100 to 130 fill the 32 places, and 131 to 139 are turned away. Unlike the host asks, a
  // full queue keeps its oldest entries, and a repeated hand keeps its first place and name.
  ASSERT_EQ(hands.size(), 32u);
  EXPECT_EQ(hands[0].name, "Bea");

  control(R"({"t":"mute_all","on":true})");
  EXPECT_EQ(session->state().hands.size(), 32u);
  size_t before = published.count();
  session->dismiss_hand(100);  // its entry has uid 0: removed, nothing sent, still published
  EXPECT_TRUE(texts().empty());
  EXPECT_GT(published.count(), before);
  session->dismiss_hand(5);
  // The answer goes out by uid, not by the peer number the call was given. The JSON library writes
  // object keys in alphabetical order, which the expected texts here and below rely on.
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"t":"hand_lower","uid":50})"});
  session->grant_speak(0, false);  // the uid-0 entries go too, whatever allow says
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"allow":false,"t":"speak_grant","uid":0})"});
  // The entries 101 to 130 came without a uid and so share uid 0. One grant matches them all and
  // sends a single message.
  EXPECT_TRUE(session->state().hands.empty());
  control(R"({"t":"hand","peer":5,"uid":50})");
  // Letting everyone talk again makes raised hands pointless, so the queue empties; muting
  // everyone left it alone.
  control(R"({"t":"mute_all","on":false})");
  EXPECT_TRUE(session->state().hands.empty());
}

TEST_F(ControlCore, PushToTalkAnnouncesOnlyChanges) {
  size_t before = published.count();
  session->set_ptt_held(true);  // not in push-to-talk mode
  EXPECT_TRUE(texts().empty());
  EXPECT_EQ(published.count(), before);

  session->set_muted(false);
  session->set_ptt_mode(false);
  session->set_ptt_mode(true);
  session->set_ptt_held(true);
  session->set_ptt_held(true);
  session->set_ptt_held(false);
  // Six calls give five messages: unmuting and leaving the mode each report unmuted, entering the
  // mode reports muted, the first press unmuted and the release muted. The repeated press changes
  // nothing and is the one that stays silent.
  const std::vector<std::string> want = {
      R"({"muted":false,"t":"voice_state"})", R"({"muted":false,"t":"voice_state"})",
      R"({"muted":true,"t":"voice_state"})", R"({"muted":false,"t":"voice_state"})",
      R"({"muted":true,"t":"voice_state"})"};
  EXPECT_EQ(texts(), want);
}

// --- Remote control ---

TEST(ControlRequestTimers, TtlFromTheRelayIsClamped) {
  struct Case {
    const char* message;
    uint64_t ttl_s;
  };
  // Whole numbers are held to 10 to 120 seconds. A negative, fractional or missing value gives the
  // default of 60 instead of the nearest limit.
  const Case kCases[] = {{R"({"ttl":5})", 10},   {R"({"ttl":500})", 120}, {R"({"ttl":-3})", 60},
                         {R"({"ttl":2.5})", 60}, {R"({})", 60},           {R"({"ttl":45})", 45}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    ControlRequests r;
    UiState ui;
    apply_ctrl_msg(r, ui, "control_request_sent", json::parse(c.message), 0);
    EXPECT_EQ(r.ttl_s, 0u);  // no own request: ignored
    // With a request pending the same message counts: the wait restarts from its arrival, here at
    // time 7, and the full ttl is shown as left.
    ui.control_requested = true;
    apply_ctrl_msg(r, ui, "control_request_sent", json::parse(c.message), 7);
    EXPECT_EQ(r.ttl_s, c.ttl_s);
    EXPECT_EQ(ui.control_request_left, c.ttl_s);
    EXPECT_EQ(r.sent_at_us, 7);
  }
}

TEST(ControlRequestTimers, TheOwnRequestExpiresWhenTheWholeSecondsReachTheTtl) {
  // Sent at 1.0 s with a ttl of 10. At 10,999,999 us, 9 whole seconds have passed and 1 is left;
  // at 11,000,000 us the tenth is complete and the request ends.
  ControlRequests r{.ttl_s = 10, .sent_at_us = 1'000'000};
  UiState ui;
  ui.control_requested = true;
  ui.host_name = "Ann";
  EXPECT_FALSE(tick_ctrl(r, ui, 10'999'999));
  EXPECT_EQ(ui.control_request_left, 1u);
  EXPECT_FALSE(tick_ctrl(r, ui, 500'000));  // a clock earlier than the send: the whole ttl
  EXPECT_EQ(ui.control_request_left, 10u);
  EXPECT_TRUE(tick_ctrl(r, ui, 11'000'000));
  EXPECT_FALSE(ui.control_requested);
  EXPECT_EQ(ui.control_note, "Ann didn't answer - ask again when they are back");
  // The call returns true on the tick that ends the request; with nothing pending it goes back to
  // false.
  EXPECT_FALSE(tick_ctrl(r, ui, 12'000'000));
}

TEST(ControlRequestTimers, TheHostKeepsARequestFor65Seconds) {
  ControlRequests r;
  UiState ui;
  ui.i_am_host = true;
  apply_ctrl_msg(r, ui, "control_request", json::parse(R"({"peer":5,"name":"B\u0007ea"})"), 0);
  // The repeat renews the time of the first request but keeps its name. The control character in
  // that name was dropped when it was listed.
  apply_ctrl_msg(r, ui, "control_request", json::parse(R"({"peer":5,"name":"Other"})"), 1'000'000);
  ASSERT_EQ(ui.control_requests.size(), 1u);
  EXPECT_EQ(ui.control_requests[0].second, "Bea");
  EXPECT_FALSE(tick_ctrl(r, ui, 66'000'000));  // 65.0 s after the refresh: kept
  EXPECT_EQ(ui.control_requests.size(), 1u);
  // One microsecond past 65 s removes the request. Its stored time has to go along with the list
  // entry, or the two would drift apart.
  tick_ctrl(r, ui, 66'000'001);
  EXPECT_TRUE(ui.control_requests.empty());
  EXPECT_TRUE(r.received.empty());

  // Peers 10 to 20 are eleven requests for a list of ten.
  for (uint32_t p = 10; p < 21; ++p) apply_ctrl_msg(r, ui, "control_request", json{{"peer", p}}, 0);
  EXPECT_EQ(ui.control_requests.size(), 10u);  // the eleventh is not listed
  apply_ctrl_msg(r, ui, "control_request_cancel", json{{"peer", 10}}, 0);
  EXPECT_EQ(ui.control_requests.size(), 9u);
  // A member who isn't hosting has nothing to grant, so the request is ignored and the list keeps
  // its 9 entries.
  ui.i_am_host = false;
  apply_ctrl_msg(r, ui, "control_request", json{{"peer", 30}}, 0);
  EXPECT_EQ(ui.control_requests.size(), 9u);
}

TEST(ControlNotes, EndNotesByReasonAndPerspective) {
  struct Case {
    const char* reason;
    bool was_me, host;
    const char* note;
  };
  // The same reason reads differently to the one who lost control and to the host. A bystander
  // gets no note, nor does a holder whose control was "cancelled". A reason without its own
  // wording falls back to a general sentence.
  const Case kCases[] = {
      {"esc", true, false, "Ann took control back"},
      {"reconnect", true, false, "Your connection dropped, so your control ended"},
      {"cancelled", true, false, ""},
      {"host_left", true, false, "Ann dropped out, so your control ended"},
      {"given_back", true, false, "You gave control back"},
      {"screen_off", true, false, "Ann stopped sharing the screen, so your control ended"},
      {"host_released", true, false, "Someone else hosts now, so your control ended"},
      {"odd", true, false, "Your control ended"},
      {"revoked", false, true, "You took control back from Bea"},
      {"removed", false, true, "Bea dropped out and no longer controls your screen"},
      {"given_back", false, true, "Bea gave control back"},
      {"screen_off", false, true, "You stopped sharing, so Bea no longer controls your screen"},
      {"", false, true, "Bea stopped controlling your screen"},
      {"esc", false, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(control_end_note(c.reason, "Bea", c.was_me, c.host, "Ann"), c.note);
  }
  // Empty names still give a sentence: a missing host becomes "The host", a missing holder "They".
  EXPECT_EQ(control_end_note("esc", "", true, false, ""), "The host took control back");
  EXPECT_EQ(control_end_note("esc", "", false, true, ""), "You took control back from They");
}

TEST_F(ControlCore, ViewerRequestAnswersAndHolderMessages) {
  control(R"({"t":"host","peer":6,"name":"Cy"})");
  // The second lock covers remote control. The session refuses on its own side, so there is a note
  // but no message to the relay.
  fakes.media_locks = {false, true};
  session->request_control();
  EXPECT_FALSE(session->state().control_requested);
  EXPECT_EQ(session->state().control_note, "Remote control opens once you both add each other as contacts.");
  EXPECT_TRUE(texts().empty());
  fakes.media_locks = {false, false};

  session->request_control();
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"t":"control_request"})"});
  // The countdown starts at the default 60 before the relay has answered with its ttl.
  EXPECT_EQ(session->state().control_request_left, 60u);
  control(R"({"t":"control_denied"})");
  EXPECT_EQ(session->state().control_note, "Cy said no to your control request");
  session->request_control();
  control(R"({"t":"control_request_ended","reason":"screen_off"})");
  EXPECT_EQ(session->state().control_note, "Cy stopped sharing - your control request ended");

  session->request_control();
  // The grant arrives as a "control" message naming this member, and it also settles the pending
  // request.
  control(R"({"t":"control","peer":2,"name":"Me"})");
  UiState s = session->state();
  EXPECT_TRUE(s.i_have_control);
  EXPECT_FALSE(s.control_requested);
  // A reason that arrives while this member holds control gives no note, since nothing has ended.
  control(R"({"t":"control","peer":2,"name":"Me","reason":"x"})");
  EXPECT_EQ(session->state().control_note, "");
  control(R"({"t":"control","peer":0,"reason":"esc"})");
  s = session->state();
  EXPECT_FALSE(s.i_have_control);
  EXPECT_EQ(s.control_note, "Cy took control back");

  control(R"({"t":"cursor","x":70000,"y":3})");
  // Coordinates are held to 16 bits, so 70000 becomes 65535.
  EXPECT_EQ(session->state().host_cursor, (std::array<uint16_t, 2>{65535, 3}));
  // "on" without a position leaves the known cursor in place; "off" removes it.
  control(R"({"t":"cursor","on":true})");
  EXPECT_TRUE(session->state().host_cursor);
  control(R"({"t":"cursor","on":false})");
  EXPECT_FALSE(session->state().host_cursor);
}

TEST_F(ControlCore, AGrantGoesOutOnlyWhenTheGateTookTheHolder) {
  control(R"({"t":"host","peer":2,"name":"Me"})");
  control(R"({"t":"control_request","peer":5,"name":"Bea"})");
  drain();
  EXPECT_FALSE(session->allow_control_scoped(kBea, false));  // hosting but not sharing
  EXPECT_TRUE(texts().empty());
  UiState s = session->state();
  // The refusal is explained to the host by a note, while the relay hears nothing, so it can't
  // announce a holder the gate doesn't have.
  EXPECT_FALSE(s.control_note.empty());
  ASSERT_EQ(s.control_requests.size(), 1u);  // still waiting for an answer
  EXPECT_FALSE(gate->holder());

  gate->set_sharing(true);
  EXPECT_TRUE(session->allow_control_scoped(kBea, true));
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"peer":5,"t":"control_grant"})"});
  EXPECT_TRUE(session->state().control_requests.empty());
  EXPECT_EQ(gate->holder(), kBea);
  // The second argument of the grant limits Bea to the mouse.
  EXPECT_TRUE(gate->mouse_only());
}

TEST_F(ControlCore, InputReachesTheInjectorThroughTheGate) {
  host_with_bea_in_control();
  session->on_input(input_message(3, 6, 0, {KeyEvent{5, true}}));  // not the holder
  EXPECT_TRUE(injected->take().empty());
  // Pointer messages: an older sequence from the same sender is dropped; wrap-around counts.
  session->on_input(input_message(9, kBea, 4294967290u, {MoveEvent{1, 1}}));
  // This number is 10 behind the last one taken, so the move is dropped.
  session->on_input(input_message(9, kBea, 4294967280u, {MoveEvent{2, 2}}));
  // Counted modulo 2^32, 2 lies 8 ahead of 4294967290 and is newer, although it is the smaller
  // number.
  session->on_input(input_message(9, kBea, 2, {MoveEvent{3, 3}}));
  // An equal number isn't newer, so a duplicate is dropped too.
  session->on_input(input_message(9, kBea, 2, {MoveEvent{4, 4}}));
  session->on_input(input_message(9, 6, 1, {MoveEvent{5, 5}}));  // another sender: taken, then refused by the gate
  // Just the latest sender's number is remembered. Peer 6 replaced Bea's entry, so her 1 is taken
  // even though her 2 came before it.
  session->on_input(input_message(9, kBea, 1, {MoveEvent{6, 6}}));  // compared with nothing: taken
  const std::vector<InputEvent> moves = {MoveEvent{1, 1}, MoveEvent{3, 3}, MoveEvent{6, 6}};
  EXPECT_EQ(injected->take(), moves);
  const auto echo = session->take_click_echo();
  EXPECT_FALSE(echo);  // only while the page says this member shares
  EXPECT_NE(session->last_input_us(), 0u);

  session->revoke_control("revoked");
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"reason":"revoked","t":"control_revoke"})"});
  EXPECT_EQ(injected->take().size(), 2u);  // the key and the button
  // With no holder left, input still on its way from Bea changes nothing.
  session->on_input(input_message(3, kBea, 0, {KeyEvent{5, true}}));
  EXPECT_TRUE(injected->take().empty());
}

TEST_F(ControlCore, TheLocalEscapeEndsControl) {
  host_with_bea_in_control();
  injected->escape_down = true;
  // The first poll with the key down starts the hold. It has to last a full 1000 ms: 999 is not
  // enough, and the next millisecond ends control.
  EXPECT_FALSE(session->poll_escape());
  clock.advance_ms(999);
  EXPECT_FALSE(session->poll_escape());
  clock.advance_ms(1);
  EXPECT_TRUE(session->poll_escape());
  // Ending control this way also lifts the key and the button Bea was holding.
  EXPECT_EQ(injected->take().size(), 2u);
  EXPECT_FALSE(gate->holder());
}

TEST_F(ControlCore, SendInputSplitsKeysAndButtonsFromThePointer) {
  // Input leaves only while this member holds control, so the relay has to name it first.
  control(R"({"t":"control","peer":2,"name":"Me"})");
  drain();
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    size_t kind3_events;  // 0: no kind-3 message
    bool kind9;
  };
  std::vector<InputEvent> keys;
  for (uint16_t k = 0; k < 40; ++k) keys.push_back(KeyEvent{uint16_t(4 + k), true});
  // A move before a click needs no message of its own, because the click carries a position. A
  // move after the last click goes out as a pointer message, and of several moves one is sent.
  // Forty keys are cut to the 32 that one message takes.
  const Case kCases[] = {
      {"move_then_click", {MoveEvent{1, 1}, ButtonEvent{1, 1, 0, true}}, 1, false},
      {"click_then_move", {ButtonEvent{1, 1, 0, true}, MoveEvent{1, 1}}, 1, true},
      {"forty_keys", keys, 32, false},
      {"two_moves", {MoveEvent{1, 1}, MoveEvent{2, 2}}, 0, true},
      {"nothing", {}, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    session->send_input(c.events);
    size_t kind3 = 0, kind9 = 0;
    for (const Sent& s : sent()) {
      const auto h = proto::Header::parse(s.bytes);
      ASSERT_TRUE(h);
      // The events start behind the fixed-length header, which is skipped before decoding.
      const auto in = proto::decode_input_geom(ByteView(s.bytes).subspan(proto::kHeaderBytes));
      if (h->kind == uint8_t(proto::Kind::kInput)) {
        ++kind3;
        EXPECT_EQ(in.events.size(), c.kind3_events);
        EXPECT_FALSE(in.geometry);  // no picture seen yet
      } else {
        ++kind9;
        EXPECT_EQ(in.events.size(), 1u);
      }
    }
    EXPECT_EQ(kind3, c.kind3_events != 0 ? 1u : 0u);
    EXPECT_EQ(kind9, c.kind9 ? 1u : 0u);
  }
  control(R"({"t":"control","peer":0})");
  // The same keys sent a message above; now that control has ended they are dropped without one.
  session->send_input(keys);
  EXPECT_TRUE(sent().empty());
}

// --- Shared sounds, transport and back-to-back ---

struct FakeSound final : SoundSend {
  // Counts the calls, so a test can tell a sound stopped once from one stopped twice or never.
  int stops = 0;
  std::optional<SoundTempo> beat;
  void stop() override { ++stops; }
  qv_engine::session::SenderView view() override { return {}; }
  std::optional<SoundTempo> tempo() override { return beat; }
};

// Wraps a ready sound as the start callback. The test and the session share the object, so the
// stops can be read after the session has let go of it. The return type is spelled out because the
// lambda would otherwise return the bare pointer.
SoundStart starter(std::shared_ptr<FakeSound> s) {
  return [s]() -> std::expected<std::shared_ptr<SoundSend>, std::string> { return s; };
}

TEST_F(ControlCore, TheRoomsSoundRuleDecidesWhoShares) {
  struct Case {
    const char* rule;
    const char* role;
    bool host;
    bool allowed;
  };
  // Under "host" the role doesn't help, only hosting does. An unknown rule still refuses a
  // listener and lets the owner share.
  const Case kCases[] = {{"host", "musician", false, false},     {"host", "musician", true, true},
                         {"everyone", "listener", false, true},  {"musicians", "listener", false, false},
                         {"musicians", "musician", false, true}, {"odd", "listener", false, false},
                         {"odd", "owner", false, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.rule) + "/" + c.role);
    session->on_welcome(json{{"peer", 2}, {"role", c.role}, {"host", c.host ? 2 : 6}});
    control(json{{"t", "sound_policy"}, {"who", c.rule}}.dump());
    auto old = std::make_shared<FakeSound>();
    // The first start has to succeed just where the case allows sharing; a refused case goes on to
    // the second start, where the error is checked.
    ASSERT_TRUE(session->start_sound(starter(old)) || !c.allowed);
    auto next = std::make_shared<FakeSound>();
    const auto got = session->start_sound(starter(next));
    EXPECT_EQ(bool(got), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(got.error(), "Sharing sound isn't allowed for you in this session");
    }
    // Sharing anew stops the old sound first; a refusal leaves nothing stopped.
    EXPECT_EQ(old->stops, c.allowed ? 1 : 0);
    // Ends the case's sound, so the next case doesn't start with one already running.
    session->stop_sound();
  }
}

TEST_F(ControlCore, SoundMessagesAndVolumes) {
  auto mine = std::make_shared<FakeSound>();
  ASSERT_TRUE(session->start_sound(starter(mine)));
  // The host's stop ends the running sound and makes the session forget it, so my_sound() is empty
  // afterwards.
  control(R"({"t":"sound_stopped"})");
  EXPECT_EQ(mine->stops, 1);
  EXPECT_FALSE(session->my_sound());
  EXPECT_EQ(session->state().sound_note, "The host stopped your shared sound.");

  control(R"({"t":"sound","peer":5,"on":true,"name":"Bea","label":"Synth"})");
  control(R"({"t":"sound","peer":2,"on":true})");
  control(R"({"t":"sound","peer":0,"on":true})");
  control(R"({"t":"sound","peer":5,"on":false})");
  // Of the three starts, Bea's alone reaches the mixer: this member's own sound and peer 0 are
  // skipped.
  ASSERT_EQ(fakes.mixer->announced.size(), 1u);
  EXPECT_EQ(fakes.mixer->removed, std::vector<uint32_t>{5});

  struct Case {
    float in, stored;
  };
  // Volumes are held to 0 to 2, and the voice side and the roster must show the same stored value.
  for (const Case c : {Case{3.5f, 2.0f}, Case{-1.0f, 0.0f}, Case{0.5f, 0.5f}}) {
    session->set_volume(kBea, c.in);
    EXPECT_EQ(fakes.voice->volumes[kBea], c.stored);
    EXPECT_EQ(session->state().peers[1].volume, c.stored);
  }
  EXPECT_EQ(session->state().peers[2].volume, 1.0f);  // never set
}

TEST(SoundLabel, Cleaning) {
  // Nothing is left once spaces and control characters are gone, so the default label steps in.
  EXPECT_EQ(clean_sound_label(" \t\x01\x7f "), "Computer sound");
  EXPECT_EQ(clean_sound_label(std::string(60, 'a')), std::string(40, 'a'));
  EXPECT_EQ(clean_sound_label("  Lead\x02 synth "), "Lead synth");
  // The cut at 40 characters leaves 39 letters and one space. The space goes as well, so the end
  // is trimmed after the cut, not just before it.
  EXPECT_EQ(clean_sound_label(std::string(39, 'b') + "  tail"), std::string(39, 'b'));
}

TEST_F(ControlCore, ReceivedTransportsAreCheckedAndKept) {
  struct Case {
    const char* message;
    bool kept;
    uint32_t num, den;
  };
  // A bad time signature is repaired but a bad tempo or a missing position refuses the message: 0
  // beats become 1, a denominator of 64 becomes 32, and a missing one becomes 4. A negative
  // position is valid.
  const Case kCases[] = {
      {R"({"t":"transport","bpm":120,"ppq":3.5,"num":0,"den":64,"playing":true})", true, 1, 32},
      {R"({"t":"transport","bpm":0.5,"ppq":1})", false, 0, 0},
      {R"({"t":"transport","bpm":1000,"ppq":1})", false, 0, 0},
      {R"({"t":"transport","bpm":90})", false, 0, 0},
      {R"({"t":"transport","bpm":90.5,"ppq":-2,"num":7})", true, 7, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    const auto before = session->state().transport;
    control(c.message);
    const auto after = session->state().transport;
    if (!c.kept) {
      // A refused message must leave the earlier transport as it was instead of clearing it.
      EXPECT_EQ(after, before);
      continue;
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(after->num, c.num);
    EXPECT_EQ(after->den, c.den);
  }
  EXPECT_EQ(session->state().transport->bpm, 90.5);
}

TEST(B2bPlan, BarBeatAndImmediatePlans) {
  const int64_t now = 10'000'000;
  // Pairs a transport with the time it was sent, age_us before now, since the plan moves the
  // position on by that age.
  const auto transport = [&](double bpm, double ppq, uint32_t num, uint32_t den, bool playing, int64_t age_us) {
    return std::optional<std::pair<TransportView, int64_t>>{std::pair{
        TransportView{.bpm = bpm, .ppq = ppq, .playing = playing, .num = num, .den = den}, now - age_us}};
  };
  struct Case {
    const char* name;
    uint32_t bars;
    std::optional<std::pair<TransportView, int64_t>> sent;
    std::optional<SoundTempo> sound;
    B2bPlan want;
  };
  // At 120 bpm a beat lasts 500 ms. From 10.5 the next 4/4 bar starts at 12, so the wait is 1.5
  // beats or 750 ms, and four bars fade over 16 beats or 8000 ms. Sent 250 ms ago, the position
  // has reached 11 and 500 ms remain. From 11.8 just 100 ms remain, so a whole bar of 2000 is
  // added. Sixteen bars at 30 bpm would take 128000 ms and stop at 120000.
  const Case kCases[] = {
      {"worked_example", 4, transport(120, 10.5, 4, 4, true, 0), {}, {750, 8000, "bar"}},
      {"three_bars_mean_four", 3, transport(120, 10.5, 4, 4, true, 0), {}, {750, 8000, "bar"}},
      {"sixteen_at_60", 16, transport(60, 0.5, 4, 4, true, 0), {}, {3500, 64000, "bar"}},
      {"sixteen_at_30_capped", 16, transport(30, 0.5, 4, 4, true, 0), {}, {7000, 120000, "bar"}},
      {"on_the_bar_line", 4, transport(120, 8, 4, 4, true, 0), {}, {2000, 8000, "bar"}},
      {"too_close_moves_a_bar", 4, transport(120, 11.8, 4, 4, true, 0), {}, {2100, 8000, "bar"}},
      {"moving_position", 4, transport(120, 10.5, 4, 4, true, 250'000), {}, {500, 8000, "bar"}},
      {"odd_signature", 1, transport(120, 0, 0, 99, true, 0), {}, {2000, 2000, "bar"}},
      {"stale", 4, transport(120, 10.5, 4, 4, true, 2'000'000), {}, {250, 7680, "now"}},
      {"stopped", 4, transport(120, 10.5, 4, 4, false, 0), {SoundTempo{100, 100}}, {500, 9600, "beat"}},
      {"beat_too_close", 4, {}, {SoundTempo{120, 400}}, {600, 8000, "beat"}},
      {"beat_bad_tempo", 4, {}, {SoundTempo{30, 0}}, {250, 7680, "now"}},
      {"now_eight_bars", 8, {}, {}, {250, 15360, "now"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without a fresh, playing transport the sound's beat is used: 100 bpm gives 600 ms a beat,
    // less 100 makes 500. With neither, the start is 250 ms away and each bar counts 1920 ms, so 4
    // bars fade over 7680.
    const B2bPlan got = plan_b2b(c.bars, c.sent, c.sound, now);
    EXPECT_NEAR(got.in_ms, c.want.in_ms, 1e-6);
    EXPECT_NEAR(got.fade_ms, c.want.fade_ms, 1e-6);
    EXPECT_EQ(got.at, c.want.at);
  }
}

TEST_F(ControlCore, TransportAndHandOverMessages) {
  // No transport has been sent yet, so the hand-over can't wait for a bar.
  EXPECT_EQ(session->b2b_hand(8), "now");
  session->send_transport({.bpm = 120, .ppq = 10.5, .playing = true, .looping = false, .num = 4, .den = 4});
  EXPECT_EQ(fakes.program->transports, std::vector<bool>{true});
  // The clock hasn't moved since the transport was sent, so the position is still 10.5 and the
  // wait comes to 750 ms.
  EXPECT_EQ(session->b2b_hand(4), "bar");
  session->send_transport({.bpm = NAN, .ppq = 1, .playing = false, .num = 3, .den = 8});
  session->b2b_start(5);
  session->b2b_stop();
  // The texts must come in the order of the calls. JSON has no NaN, so the library writes that
  // tempo as null.
  const std::vector<std::string> want = {
      R"({"fade_ms":15360.0,"in_ms":250.0,"t":"b2b_hand"})",
      R"({"bpm":120.0,"den":4,"loop":false,"num":4,"playing":true,"ppq":10.5,"t":"transport"})",
      R"({"fade_ms":8000.0,"in_ms":750.0,"t":"b2b_hand"})",
      R"({"bpm":null,"den":8,"loop":false,"num":3,"playing":false,"ppq":1.0,"t":"transport"})",
      R"({"t":"b2b_start","with":5})",
      R"({"t":"b2b_stop"})"};
  EXPECT_EQ(texts(), want);
  control(R"({"t":"b2b","a":2,"b":5})");
  // The plan is passed on as JSON text, with its keys sorted anew, so "t" ends up last.
  EXPECT_EQ(fakes.gains->last_plan, R"({"a":2,"b":5,"t":"b2b"})");
}

}  // namespace
}  // namespace qv_engine::session
