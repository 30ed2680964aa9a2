/*
 * Feeds relay messages written as JSON into a Session assembled on fakes and checks what comes
 * out. Messages enter through on_welcome and on_control; results are read from state(), from the
 * copies handed to the notifier, from the calls the fakes recorded, and from the text waiting in
 * the real sender's queue. The fake clock moves only when a test advances it, so stamps and ages
 * are exact. Tests of state_json, the typed reads and read_welcome call those functions directly
 * and need no session. A welcome queues text of its own, so a test that reads the queue after one
 * meets that text first.
 */
#include "qv_engine/session/session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "qv_engine/session/read.hpp"
#include "qv_engine/session/session_fakes.hpp"

namespace qv_engine::session {
namespace {

using nlohmann::json;

class SessionCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sender is a real one, so that outgoing text can be popped from its queue; the neighbours
    // are fakes that record what the session asks of them.
    session = Session::assemble({}, fakes.neighbours(), published.notifier(), sender, clock);
  }
  // The next control text queued on lane 0, or "" when none.
  std::string next_sent() {
    // Popping removes the message, so repeated calls walk through the queue in sending order.
    auto q = sender.queues().pop_next(false, true);
    return q ? std::string(q->bytes.begin(), q->bytes.end()) : std::string();
  }
  void drain() {
    while (!next_sent().empty()) {
    }
  }
  // json::parse throws on malformed text, so a typing mistake in a literal fails the test here
  // instead of looking like a message the session ignored.
  void welcome(std::string_view text) { session->on_welcome(json::parse(text)); }
  void control(std::string_view text) { session->on_control(json::parse(text)); }

  qv_base::FakeClock clock;
  // Built from clock, so it has to stay declared below it: members are initialised in declaration
  // order.
  net::Sender sender{clock};
  fakes::Fakes fakes;
  fakes::Published published;
  // Declared last so that the fixture lets go of it first, while the clock, sender and fakes it
  // was assembled with are still alive.
  std::shared_ptr<Session> session;
};

TEST(StateJson, KeysInTableOrderAndInitialValues) {
  // The order is part of the check: a field added to the state needs its key here at the same
  // position, and the count below raised.
  const char* kKeys[] = {"status",
                         "e2e",
                         "stop_reason",
                         "me",
                         "my_role",
                         "can_host",
                         "can_talk",
                         "host",
                         "host_name",
                         "i_am_host",
                         "peers",
                         "screen_on",
                         "screen_w",
                         "screen_h",
                         "screen_label",
                         "screen_os",
                         "screen_daw",
                         "screen_paused",
                         "sharing",
                         "cameras",
                         "my_camera",
                         "low_delay",
                         "control_holder",
                         "control_holder_name",
                         "i_have_control",
                         "control_requests",
                         "control_requested",
                         "control_request_left",
                         "control_note",
                         "muted",
                         "ptt",
                         "ptt_held",
                         "mic_level",
                         "quality",
                         "daw",
                         "daw_note",
                         "mute_all",
                         "my_hand",
                         "hands",
                         "speak_note",
                         "host_cursor",
                         "min_app",
                         "points",
                         "transport",
                         "recording",
                         "my_rec",
                         "rec_note",
                         "playing",
                         "my_sound",
                         "watchers",
                         "program",
                         "sounds",
                         "b2b",
                         "sound_policy",
                         "sound_note",
                         "screen_locked",
                         "control_locked",
                         "host_lock",
                         "host_asks",
                         "host_asked",
                         "share_note"};
  UiState s;
  // ordered_json keeps the keys as they stand in the text; plain json would sort them by name and
  // hide a changed order.
  const auto j = nlohmann::ordered_json::parse(state_json(s));
  // Has to be an ASSERT, because the loop below indexes kKeys and would run past its end if there
  // were more keys than expected.
  ASSERT_EQ(j.size(), 61u);
  size_t i = 0;
  for (const auto& [key, value] : j.items()) EXPECT_EQ(key, kKeys[i++]);
  EXPECT_EQ(j["status"], "connecting");
  EXPECT_EQ(j["muted"], true);
  EXPECT_TRUE(j["e2e"].is_null());
  EXPECT_TRUE(j["transport"].is_null());
  EXPECT_TRUE(j["host_cursor"].is_null());
  // Compared as text, since a comparison of values would accept 0 as well as 0.0.
  EXPECT_EQ(j["mic_level"].dump(), "0.0");
  const char* kQuality[] = {
      "words",          "level",     "rtt_ms",  "up_kbps",    "down_kbps",  "video_fps",    "video_kbps_target",
      "video_fps_sent", "sharpened", "encoder", "reconnects", "streams",    "av_offset_ms", "send_w",
      "send_h",         "mode",      "stages",  "path",       "path_detail"};
  i = 0;
  for (const auto& [key, value] : j["quality"].items()) EXPECT_EQ(key, kQuality[i++]);
}

TEST(StateJson, ListsAsArraysAndNonFiniteAsNull) {
  UiState s;
  // JSON cannot express NaN or infinity. Both this level and the peer's infinite one below have to
  // come out as null, or the text would not parse.
  s.mic_level = std::nanf("");
  PeerView p;
  p.peer = 7;
  p.uid = -3;
  p.name = "Ann";
  p.level = INFINITY;
  p.volume = 1.0f;
  s.peers = {p};
  // Points and hands are written as bare arrays without keys, so a reader depends on the position
  // of each value: peer, uid and name come first in both.
  s.points = {{7, 9, "Ann", 1, 2, "1:2", 3}};
  s.hands = {{7, 9, "Ann"}};
  s.host_cursor = std::array<uint16_t, 2>{5, 6};
  s.transport = TransportView{.bpm = 120, .num = 4, .den = 4};
  s.my_sound = SenderView{.label = "Keys", .kbps = 96, .frames = 3, .peaks = {0.5f}};
  const std::string text = state_json(s);
  // These checks search the raw text instead of parsing it, which also pins the key order inside
  // objects and number forms such as 120.0 and 1.0.
  EXPECT_NE(text.find(R"("mic_level":null)"), std::string::npos);
  EXPECT_NE(
      text.find(
          R"({"peer":7,"uid":-3,"name":"Ann","role":"","host":false,"muted":true,"talk":false,"control":false,"hand":false,"hand_pos":0,"ver":"","rec":false,"level":null,"volume":1.0,"me":false})"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("points":[[7,9,"Ann",1,2,"1:2",3]])"), std::string::npos);
  EXPECT_NE(text.find(R"("hands":[[7,9,"Ann"]])"), std::string::npos);
  EXPECT_NE(text.find(R"("host_cursor":[5,6])"), std::string::npos);
  EXPECT_NE(
      text.find(
          R"("transport":{"bpm":120.0,"ppq":0.0,"playing":false,"looping":false,"num":4,"den":4,"at_ms":0})"),
      std::string::npos);
  EXPECT_NE(
      text.find(R"("my_sound":{"active":true,"label":"Keys","kbps":96,"frames":3,"peaks":[0.5],"tempo":null})"),
      std::string::npos)
      << text;
}

TEST(TypedReads, Cases) {
  // The large values sit on the limits: "big" is 2^64 - 1, the largest uint64_t; "u" is 2^32 + 5;
  // "huge" is 2^63, one more than an int64_t can hold.
  const json m = json::parse(
      R"({"neg":-1,"frac":2.5,"big":18446744073709551615,"u":4294967301,"s":"x","b":true,"i":-9,"huge":9223372036854775808})");
  // A negative or fractional number counts as absent for an unsigned read; it is neither wrapped
  // nor rounded.
  EXPECT_EQ(read::opt_u64(m, "neg"), std::nullopt);
  EXPECT_EQ(read::opt_u64(m, "frac"), std::nullopt);
  EXPECT_EQ(read::u64(m, "big"), 18446744073709551615ull);
  EXPECT_EQ(read::u32(m, "u"), 5u);  // low 32 bits
  // A value of the wrong type gives the default, not an exception: 0 for numbers, "" for text, and
  // the caller's fallback for the boolean below.
  EXPECT_EQ(read::u32(m, "s"), 0u);
  EXPECT_EQ(read::str(m, "b"), "");
  EXPECT_EQ(read::boolean(m, "s", true), true);
  EXPECT_EQ(read::i64(m, "i"), -9);
  // 2^63 does not fit, so the result is 0 and not the negative number a plain conversion would
  // give.
  EXPECT_EQ(read::i64(m, "huge"), 0);
  EXPECT_EQ(read::number(m, "frac"), 2.5);
  // Reading from something that is not an object also gives the default, so a message of the wrong
  // shape does no harm.
  EXPECT_EQ(read::u64(json::array(), "x"), 0u);
}

TEST_F(SessionCore, OutgoingMessagesSortedWithFractions) {
  // The tag loses its letters and its space and keeps digits, colon and dot: "ab 12:3.4x" becomes
  // "12:3.4".
  session->send_point(70, 80, "ab 12:3.4x");
  EXPECT_EQ(next_sent(), R"({"t":"point","tag":"12:3.4","x":70,"y":80})");
  // Twenty-one digits go in and the first sixteen come out, so the tag is cut and the point is
  // still sent.
  session->send_point(1, 2, "123456789012345678901");
  EXPECT_EQ(next_sent(), R"({"t":"point","tag":"1234567890123456","x":1,"y":2})");
  // Keys leave sorted by name whatever order they are given in. The whole number 1250.0 keeps its
  // fraction, and the NaN goes out as null.
  session->send_control({{"t", "transport"}, {"bpm", 1250.0}, {"ppq", NAN}, {"num", 4}, {"playing", true}});
  EXPECT_EQ(next_sent(), R"({"bpm":1250.0,"num":4,"playing":true,"ppq":null,"t":"transport"})");
}

TEST_F(SessionCore, WelcomeFields) {
  struct Case {
    const char* name;
    const char* welcome;
    std::string role;
    bool can_host, can_talk;
    std::string min_app;
    uint32_t watchers;
  };
  // Roles are compared with their case, so "Listener" is not a listener and may host and talk. In
  // minApp only digits and dots survive: "v1.2-beta3.4xyz" leaves "1.2" and "3.4", joined to
  // "1.23.4". Watchers are held between 0 and 1000000.
  const Case kCases[] = {
      {"listener", R"({"peer":3,"role":"listener"})", "listener", false, false, "", 0},
      {"listener_with_talk", R"({"peer":3,"role":"listener","talk":true})", "listener", false, true, "", 0},
      {"capital_listener", R"({"peer":3,"role":"Listener"})", "Listener", true, true, "", 0},
      {"no_role", R"({"peer":3})", "musician", true, true, "", 0},
      {"min_app", R"({"minApp":"v1.2-beta3.4xyz"})", "musician", true, true, "1.23.4", 0},
      {"many_watchers", R"({"watchers":5000000})", "musician", true, true, "", 1000000},
      {"negative_watchers", R"({"watchers":-3})", "musician", true, true, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // All cases run on the same session, so they also show that a welcome replaces the previous
    // one: min_app is empty again in the case after the one that set it.
    welcome(c.welcome);
    const UiState s = session->state();
    EXPECT_EQ(s.status, "live");
    EXPECT_EQ(s.my_role, c.role);
    EXPECT_EQ(s.can_host, c.can_host);
    EXPECT_EQ(s.can_talk, c.can_talk);
    EXPECT_EQ(s.min_app, c.min_app);
    EXPECT_EQ(s.watchers, c.watchers);
  }
  const auto [samples, events] = session->diag_recent();
  ASSERT_GE(events.size(), 2u);
  // The first welcome of a session is logged as a join and later ones as reconnects. A welcome
  // without "conn" is logged with conn 0.
  EXPECT_EQ(events[0].kind, "join");
  EXPECT_EQ(events[0].detail, "peer 3 role listener conn 0");
  EXPECT_EQ(events[1].kind, "reconnected");
  EXPECT_EQ(events[3].detail, "peer 3 role musician conn 0");
}

TEST_F(SessionCore, WelcomeBuildsRosterAndAnnouncesVoiceState) {
  welcome(R"({"peer":2,"conn":11,"host":5,"control":2,"muteAll":true,"lock":["screen"],
      "screen":{"on":true,"w":1920,"h":1080,"label":"Desk\u0007top"},
      "sounds":[{"peer":2,"name":"me"},{"peer":0},{"peer":5,"name":"Bo\u0001b","label":"Synth"},7],
      "peers":[{"peer":2,"uid":20,"name":"Me","talk":true},{"peer":5,"uid":50,"name":"Bo\u001bb","role":"own-er1","ver":"v0.4.12-rc"}]})");
  const UiState s = session->state();
  EXPECT_EQ(s.me, 2u);
  EXPECT_EQ(s.host, 5u);
  // The welcome names the host by peer number alone; the name is taken from the roster row of peer
  // 5, after cleaning.
  EXPECT_EQ(s.host_name, "Bob");
  EXPECT_FALSE(s.i_am_host);
  EXPECT_EQ(s.control_holder, 2u);
  EXPECT_TRUE(s.i_have_control);
  EXPECT_TRUE(s.mute_all);
  EXPECT_EQ(s.sound_policy, "musicians");
  EXPECT_EQ(s.screen_label, "Desktop");
  EXPECT_TRUE(s.screen_locked);
  ASSERT_EQ(s.peers.size(), 2u);
  EXPECT_EQ(s.peers[1].name, "Bob");  // control characters never reach the pages
  // A role keeps just its letters, so "own-er1" becomes "owner"; the version below keeps digits
  // and dots, so "v0.4.12-rc" becomes "0.4.12".
  EXPECT_EQ(s.peers[1].role, "owner");
  EXPECT_EQ(s.peers[1].ver, "0.4.12");
  EXPECT_TRUE(s.peers[1].muted);  // absent "muted" counts as muted
  EXPECT_TRUE(s.peers[0].me);
  EXPECT_EQ(s.peers[1].volume, 1.0f);
  EXPECT_EQ(session->host_uid(), 50);
  // Of the five entries in "sounds" one is announced: peer 2 is this member, peer 0 and the entry
  // without a usable peer are skipped, and the number 7 is not an object.
  ASSERT_EQ(fakes.mixer->announced.size(), 1u);
  EXPECT_EQ(std::get<0>(fakes.mixer->announced[0]), 5u);
  EXPECT_EQ(std::get<1>(fakes.mixer->announced[0]), "Bob");
  EXPECT_EQ(fakes.gains->me, 2u);
  EXPECT_EQ(fakes.gains->last_plan, "null");
  // The gate's holder is not a copy of control_holder: the state shows peer 2 in control while the
  // gate stays at 0.
  EXPECT_EQ(fakes.gate->room_holder, 0u);
  EXPECT_GE(fakes.gate->resets, 1);
  ASSERT_EQ(fakes.translator->identities.size(), 1u);
  EXPECT_EQ(fakes.translator->identities[0], std::make_pair(2u, 11u));
  EXPECT_EQ(next_sent(), R"({"muted":true,"t":"voice_state"})");
  // A welcome changes many fields but hands out one copy, so the pages do not see a half-applied
  // room.
  EXPECT_EQ(published.count(), 1u);
}

TEST_F(SessionCore, HostUidNeedsTheHostInTheRoster) {
  welcome(R"({"peer":2,"host":9,"peers":[{"peer":2,"uid":20}]})");
  EXPECT_EQ(session->state().host, 9u);
  // The uid is looked up in the roster. Peer 9 has no row there, so the answer is 0 although
  // state().host already names it.
  EXPECT_EQ(session->host_uid(), 0);
}

TEST_F(SessionCore, RosterHandsAndConnections) {
  welcome(R"({"peer":1,"peers":[{"peer":1,"conn":5},{"peer":2,"conn":6,"hand":true,"handPos":2},
      {"peer":3,"conn":0,"hand":true,"handPos":0},{"peer":4,"conn":7,"hand":true,"handPos":1},
      {"peer":6,"hand":true,"handPos":5000}]})");
  UiState s = session->state();
  // Sorted by position: peer 4 has 1, peer 2 has 2, and peer 6 has 5000, which is held at 999.
  // Peer 3 has 0, which means no position and goes behind the others.
  ASSERT_EQ(s.hands.size(), 4u);
  EXPECT_EQ(s.hands[0].peer, 4u);
  EXPECT_EQ(s.hands[1].peer, 2u);
  EXPECT_EQ(s.hands[2].peer, 6u);
  EXPECT_EQ(s.hands[3].peer, 3u);
  EXPECT_EQ(s.peers[4].hand_pos, 999u);

  // Equal positions keep the earlier order; a newcomer with the same position comes last.
  control(R"({"t":"peers","peers":[{"peer":1,"conn":5},{"peer":8,"hand":true,"handPos":7},
      {"peer":4,"conn":8,"hand":true,"handPos":7},{"peer":2,"conn":6,"hand":true,"handPos":7},
      {"peer":3,"conn":9}]})");
  s = session->state();
  // The message lists 8, 4, 2, all at position 7. Peers 4 and 2 were already raised in that order
  // and stay ahead; 8 is new and goes last.
  ASSERT_EQ(s.hands.size(), 3u);
  EXPECT_EQ(s.hands[0].peer, 4u);
  EXPECT_EQ(s.hands[1].peer, 2u);
  EXPECT_EQ(s.hands[2].peer, 8u);
  // Only peer 4 changed between two non-zero connection ids.
  EXPECT_EQ(fakes.voice->restarted, std::vector<uint32_t>{4});
  ASSERT_FALSE(fakes.voice->kept.empty());
  // The voice side gets the peers in ascending order, while the translator below gets them in the
  // order of the message. Peer 6 has left and is in neither list.
  EXPECT_EQ(fakes.voice->kept.back(), (std::vector<uint32_t>{1, 2, 3, 4, 8}));
  EXPECT_EQ(fakes.translator->rosters.back(), (std::vector<uint32_t>{1, 8, 4, 2, 3}));

  // Not an array: nothing changes.
  control(R"({"t":"peers","peers":{}})");
  EXPECT_EQ(session->state().peers.size(), 5u);
}

TEST_F(SessionCore, FortyRaisedHandsListThirtyTwo) {
  json peers = json::array();
  // Without "handPos" the hands have no order between them, so what is tested is the limit of 32
  // on the list.
  for (int i = 1; i <= 40; ++i) peers.push_back({{"peer", i}, {"hand", true}});
  session->on_welcome({{"peer", 1}, {"peers", peers}});
  EXPECT_EQ(session->state().hands.size(), 32u);
}

TEST_F(SessionCore, DispatchPublishesOncePerMessageButMove) {
  const size_t before = published.count();
  // Types are matched with their case, so "Watchers" is unknown and the count stays 0. An unknown
  // type, a type that is not text and a message that is not an object still hand out a copy each.
  control(R"({"t":"Watchers","n":5})");
  control(R"({"t":5})");
  control(R"([1,2])");
  EXPECT_EQ(published.count(), before + 3);
  EXPECT_EQ(session->state().watchers, 0u);
  const size_t events_before = session->diag_recent().second.size();
  // A move leaves a diagnostic event but hands out no copy, hence the unchanged count.
  control(R"({"t":"move","epoch":7,"relay":"eu-2"})");
  EXPECT_EQ(published.count(), before + 3);
  const auto events = session->diag_recent().second;
  ASSERT_EQ(events.size(), events_before + 1);
  EXPECT_EQ(events.back().kind, "relay_move");
  EXPECT_EQ(events.back().detail, "epoch 7 to eu-2");
}

TEST_F(SessionCore, UploaderTakesAndReturnsEvents) {
  control(R"({"t":"error","code":"c","msg":"m"})");
  auto [samples, events] = session->diag_take_pending();
  ASSERT_EQ(events.size(), 1u);
  // The detail is the code and the text joined by a space, so an error without a code starts with
  // that space.
  EXPECT_EQ(events[0].detail, "c m");
  EXPECT_TRUE(session->diag_take_pending().second.empty());
  // What was taken but could not be delivered goes back and comes out again with the next take.
  session->diag_put_back(samples, events);
  EXPECT_EQ(session->diag_take_pending().second.size(), 1u);
}

TEST_F(SessionCore, Watchers) {
  control(R"({"t":"watchers","n":5000000})");
  EXPECT_EQ(session->state().watchers, 1000000u);
  control(R"({"t":"watchers","n":-3})");
  EXPECT_EQ(session->state().watchers, 0u);
}

TEST_F(SessionCore, Points) {
  // A negative or fractional coordinate, or a missing one, drops the whole point; nothing is
  // rounded or filled in.
  control(R"({"t":"point","x":-1,"y":2,"peer":1})");
  control(R"({"t":"point","x":2.5,"y":2,"peer":1})");
  control(R"({"t":"point","x":2,"peer":1})");
  EXPECT_TRUE(session->state().points.empty());
  control(R"({"t":"point","x":70000,"y":3,"peer":1,"uid":10,"name":"A\u0000nn","tag":"x1:2"})");
  auto points = session->state().points;
  ASSERT_EQ(points.size(), 1u);
  // A whole number that is too large is kept but held at the 16-bit limit, so 70000 becomes 65535.
  EXPECT_EQ(points[0].x, 65535);
  EXPECT_EQ(points[0].name, "Ann");
  EXPECT_EQ(points[0].tag, "1:2");
  control(R"({"t":"point","x":5,"y":6,"peer":1})");
  points = session->state().points;
  // There is one point for each peer: the new one replaces the old instead of being added.
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].x, 5);
  // No "peer" is peer 0, and a later one replaces it.
  control(R"({"t":"point","x":1,"y":1})");
  control(R"({"t":"point","x":2,"y":2})");
  points = session->state().points;
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].peer, 0u);
  EXPECT_EQ(points[1].x, 2);
}

TEST_F(SessionCore, SeventeenthPointIsDropped) {
  for (int i = 1; i <= 17; ++i) session->on_control({{"t", "point"}, {"x", i}, {"y", i}, {"peer", i}});
  const auto points = session->state().points;
  // With sixteen peers pointing, a point from a seventeenth is refused; the oldest is not pushed
  // out, so peer 16 is still last.
  ASSERT_EQ(points.size(), 16u);
  EXPECT_EQ(points.back().peer, 16u);
}

TEST_F(SessionCore, LocksAndErrors) {
  welcome(R"({"peer":1})");
  fakes.gate->is_sharing = true;
  // Entries that are not text are skipped and names are matched with their case, so this list
  // locks control alone.
  control(R"({"t":"lock","lock":["control",1,"Screen"]})");
  EXPECT_TRUE(session->state().control_locked);
  EXPECT_FALSE(session->state().screen_locked);
  EXPECT_TRUE(fakes.gate->is_sharing);  // a control lock leaves sharing alone
  // Each lock message carries the full list, so an empty one lifts every lock.
  control(R"({"t":"lock","lock":[]})");
  EXPECT_FALSE(session->state().control_locked);

  struct Case {
    const char* msg;
    std::string note;
    bool host_lock;
  };
  // A "lock" in the error decides the note before the code or the text does, which is why
  // slow_down gives two different notes. An unknown code without text leaves the note empty, also
  // clearing the one from the row before. Text from the relay is shown with control characters
  // removed.
  const Case kCases[] = {
      {R"({"t":"error","code":"slow_down","lock":"control"})",
       "Remote control opens once you both add each other as contacts.", false},
      {R"({"t":"error","code":"slow_down"})", "You asked a moment ago. The owner sees your request.", false},
      {R"({"t":"error","code":"host_locked"})", "The owner decides who hosts here. Ask to host instead.", true},
      {R"({"t":"error","code":"other"})", "", false},
      {R"({"t":"error","code":"x","msg":"Nope\u0007 there","lock":"screen"})",
       "Screen sharing opens once you both add each other as contacts.", false},
      {R"({"t":"error","msg":"Too\u0007 fast"})", "Too fast", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.msg);
    control(c.msg);
    const UiState s = session->state();
    EXPECT_EQ(s.control_note, c.note);
    // The flag is compared just for the row that sets it; false in the other rows makes no claim
    // about it.
    if (c.host_lock) {
      EXPECT_TRUE(s.host_lock);
    }
    EXPECT_FALSE(s.control_requested);
  }
  // The screen lock comes first in the pair. The empty list above had lifted the locks, so this
  // one was set by the error that named "screen".
  EXPECT_TRUE(session->locks().first);
  EXPECT_EQ(session->diag_recent().second.back().detail, " Too fast");
  session->dismiss_note();
  EXPECT_EQ(session->state().control_note, "");
}

TEST(ReadWelcome, FieldsDefaultsAndFilters) {
  const json w = json::parse(R"({"peer":3,"conn":9,"role":"listener","minApp":"1.2a.3","lock":["screen"],
      "host":2,"peers":[],"b2b":{"on":true},"screen":{"on":true,"w":1280,"h":720,"label":"Desk"},
      "control":3,"muteAll":true,"watchers":5000000,
      "sounds":[{"peer":4,"name":"Bo","label":"pad"},{"peer":3},{"name":"x"},{"peer":0},7]})");
  const WelcomeRecord r = read_welcome(w);
  EXPECT_EQ(r.peer, 3u);
  EXPECT_EQ(r.conn, 9u);
  EXPECT_FALSE(r.can_host);
  EXPECT_FALSE(r.can_talk);  // a listener talks only when "talk" says so
  EXPECT_EQ(r.min_app, "1.2.3");
  EXPECT_TRUE(r.screen_lock);
  EXPECT_FALSE(r.control_lock);
  // A null pointer stands for an absent field. The list here is empty but present, so the pointer
  // must be set; that is how "no members" differs from "not sent".
  ASSERT_NE(r.peers, nullptr);
  ASSERT_NE(r.b2b, nullptr);
  EXPECT_EQ(r.screen_w, 1280u);
  EXPECT_EQ(r.screen_label, "Desk");
  EXPECT_EQ(r.watchers, 1'000'000u);
  ASSERT_EQ(r.sounds.size(), 1u);  // not our own, not without a peer, not peer 0
  EXPECT_EQ(r.sounds[0].name, "Bo");

  const WelcomeRecord empty = read_welcome(json::object());
  EXPECT_EQ(empty.role, "musician");
  EXPECT_TRUE(empty.can_host);
  EXPECT_TRUE(empty.can_talk);
  EXPECT_EQ(empty.sound_policy, "musicians");
  EXPECT_EQ(empty.peers, nullptr);
  EXPECT_EQ(empty.b2b, nullptr);
}

TEST_F(SessionCore, ScreenErrorReleasesTheGateEvenWhenNotSharing) {
  welcome(R"({"peer":1})");
  ASSERT_FALSE(session->state().sharing);
  // The gate is switched on behind the session's back, so state and gate disagree. The error has
  // to ask the gate itself, or a share that is just starting would be left running.
  fakes.gate->is_sharing = true;
  // The welcome resets the gate too, so the check counts from here and not from zero.
  const int resets = fakes.gate->resets;
  control(R"({"t":"error","code":"x","lock":"screen"})");
  EXPECT_FALSE(fakes.gate->is_sharing);
  EXPECT_EQ(fakes.gate->resets, resets + 1);
  // A gate that is not sharing is left alone.
  control(R"({"t":"error","code":"x","lock":"screen"})");
  EXPECT_EQ(fakes.gate->resets, resets + 1);
}

TEST_F(SessionCore, TokenSourceLocksShowWithoutRoomLocks) {
  // The pair is screen, then control. These locks come from a neighbour, not from the room's
  // messages, and have to be combined with the room's own when a copy is made.
  fakes.media_locks = {false, true};
  session->notify_ui();
  const UiState s = published.copies.back();
  EXPECT_FALSE(s.screen_locked);
  EXPECT_TRUE(s.control_locked);
  EXPECT_EQ(session->locks(), std::make_pair(false, true));
}

TEST_F(SessionCore, StateTextMovesAndMicLive) {
  EXPECT_EQ(session->state().status, "connecting");
  EXPECT_FALSE(session->mic_live());
  welcome(R"({"peer":1,"peers":[{"peer":1,"talk":true}]})");
  EXPECT_EQ(session->state().status, "live");
  EXPECT_FALSE(session->mic_live());  // muted at start
  session->on_down("network: reset by 10.0.0.9", false);
  UiState s = session->state();
  EXPECT_EQ(s.status, "reconnecting");
  // The page gets the reason as it came, while the diagnostic event below has the address masked.
  EXPECT_EQ(s.stop_reason, "network: reset by 10.0.0.9");
  EXPECT_EQ(session->diag_recent().second.back().detail, "network: reset by [addr]");
  welcome(R"({"peer":1})");
  s = session->state();
  EXPECT_EQ(s.status, "live");
  EXPECT_EQ(s.stop_reason, "network: reset by 10.0.0.9");  // the welcome keeps it
  session->on_closed("The session has ended");
  s = session->state();
  EXPECT_EQ(s.status, "stopped");
  EXPECT_EQ(s.stop_reason, "The session has ended");
  EXPECT_EQ(session->diag_recent().second.back().kind, "leave");
  EXPECT_FALSE(published.copies.back().status != "stopped");
}

TEST_F(SessionCore, BeforeWelcomeNoOneIsMe) {
  session->notify_ui();
  const UiState s = published.copies.back();
  EXPECT_EQ(s.me, 0u);
  // Code 3 stands for a DAW that is not connected.
  EXPECT_EQ(fakes.program->last_daw_code, 3);
  EXPECT_FALSE(fakes.program->last_live);
  EXPECT_EQ(s.program, ProgramView{.note = "fake"});
}

TEST_F(SessionCore, CopiesAreNumberedSoOlderOnesCanBeDropped) {
  // The owner hands copies out in order; an application that passes them on through two
  // threads may deliver an older one after a newer one, and drops it by its number.
  std::vector<uint64_t> handed;
  // This session gets its own notifier in place of the fixture's, to record the number of each
  // copy.
  auto s = Session::assemble(
      {}, fakes.neighbours(), [&](const UiState& copy) { handed.push_back(copy.copy_seq); }, sender, clock);
  for (int i = 0; i < 400; ++i) s->notify_ui();
  ASSERT_EQ(handed.size(), 400u);
  // Numbers start at 1 and have no gaps, so index i holds i + 1.
  for (size_t i = 0; i < handed.size(); ++i) ASSERT_EQ(handed[i], i + 1);

  std::atomic<uint64_t> shown{0};
  std::atomic<bool> older_shown{false};
  LatestCopy latest;
  std::mutex m;
  // The consumer drops and shows under one lock, as a UI thread that applies copies does.
  auto pass_on = [&](size_t first) {
    // One thread passes on the odd numbers and the other the even ones, so they overtake each
    // other. The list is no longer written at this point and can be read without the lock.
    for (size_t i = first; i < handed.size(); i += 2) {
      std::lock_guard lock(m);
      if (!latest.accept(handed[i])) continue;
      if (handed[i] < shown.load()) older_shown = true;
      shown = handed[i];
    }
  };
  std::thread a(pass_on, 0);
  std::thread b(pass_on, 1);
  a.join();
  b.join();
  EXPECT_FALSE(older_shown);
  // The highest number is accepted whenever it arrives, so the newest copy is shown however the
  // threads interleave.
  EXPECT_EQ(shown.load(), 400u);
  EXPECT_FALSE(latest.accept(399));
}

TEST_F(SessionCore, DawSourceCode) {
  welcome(R"({"peer":1,"peers":[{"peer":1,"uid":10},{"peer":2,"uid":20}]})");
  struct Case {
    bool connected;
    int64_t host_uid;
    uint8_t code;
  };
  // Not connected gives 3; connected without a host uid gives 0; uid 10 is this member's own and
  // gives 1; uid 20 belongs to someone else and gives 2.
  const Case kCases[] = {{false, 0, 3}, {true, 0, 0}, {true, 10, 1}, {true, 20, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    fakes.daw->view = DawLink::Ui{.connected = c.connected,
                                  .host_uid = c.host_uid,
                                  .plugin_playing = true,
                                  .view = DawView{.connected = true, .label = "Live"}};
    session->notify_ui();
    EXPECT_EQ(fakes.program->last_daw_code, c.code);
  }
  EXPECT_TRUE(session->daw_plugin_playing());
  EXPECT_EQ(published.copies.back().daw, (DawView{.connected = true, .label = "Live"}));
}

TEST_F(SessionCore, LeaveWithoutLinkStops) {
  session->leave();
  // With no link there is nobody to confirm the end, so leave() has to reach "stopped" by itself.
  EXPECT_EQ(session->state().status, "stopped");
  EXPECT_EQ(session->state().stop_reason, "You left the session");
  EXPECT_TRUE(fakes.program->stopped);
  EXPECT_TRUE(fakes.daw->left);
  session->leave();  // twice is fine
}

TEST_F(SessionCore, StampsAndAgesComeFromTheSessionClock) {
  // Moved before the first check so that a stamp left at zero or taken from another clock cannot
  // match by chance.
  clock.advance_ms(41'000);
  EXPECT_EQ(session->now_us(), uint64_t(clock.now_us()));
  control(R"({"t":"point","x":1,"y":2,"peer":1})");
  ASSERT_EQ(session->state().points.size(), 1u);
  EXPECT_EQ(session->state().points[0].at_ms, uint64_t(clock.now_ms()));
  // A point from another member ages out on the same clock, not on the process's.
  clock.advance_ms(60'000);
  control(R"({"t":"point","x":3,"y":4,"peer":2})");
  const auto points = session->state().points;
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].peer, 2u);
  EXPECT_EQ(points[0].at_ms, uint64_t(clock.now_ms()));
}

}  // namespace
}  // namespace qv_engine::session
