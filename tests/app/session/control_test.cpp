/*
 * Drives the page's control commands through a dispatcher and checks what reaches the session and
 * what the page is answered. Each test builds a Fixture, which registers the commands with a
 * context of callbacks; those read the Fixture's fields at the moment of a call, so a test sets
 * the scene by changing a field between two calls. A command that gets as far as the session lands
 * in FakeSession, which writes the call down as text and keeps its larger arguments beside it. The
 * answer comes back as a success flag and a text, with a failure's JSON quotes taken off.
 */
#include "app/session/control.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/voice/audio.hpp"
#include "app/call_capture.hpp"
#include "qv_engine/session/ports/sound_send.hpp"

namespace {

namespace proto = qv_engine::proto;
using nlohmann::json;
using qv_app::session::ControlSession;
using qv_test::make_call;
using qv_test::make_raw_call;
using qv_test::ManualRunner;
using qv_test::Replies;

// A shared sound with two inputs, both at level 1. It stores a level just as it is given, so any
// limit seen in a test was applied by the command beforehand.
struct FakeSound final : qv_engine::session::SoundSend {
  std::vector<float> levels = std::vector<float>(2, 1.0f);
  void stop() override {}
  qv_engine::session::SenderView view() override { return {}; }
  std::optional<qv_engine::session::SoundTempo> tempo() override { return std::nullopt; }
  bool set_input_level(size_t input, float level) override {
    if (input >= levels.size()) return false;
    levels[input] = level;
    return true;
  }
};

// Records what the commands hand the session.
class FakeSession final : public ControlSession {
 public:
  // One text per call, in call order. std::to_string shapes the arguments: a bool reads 0 or 1 and
  // a float has six decimals, so a volume of 0.5 is written as 0.500000.
  std::vector<std::string> calls;
  std::vector<proto::InputEvent> events;
  // What the last set_view carried; empty means that the whole picture was asked for.
  std::optional<qv_engine::video::Viewport> view;
  std::vector<uint8_t> camera;
  qv_engine::session::UiState ui;
  // Null until a test sets it, which stands for a member who shares no sound.
  std::shared_ptr<FakeSound> sound;
  qv_engine::session::B2bPlan plan;

  void send_input(std::span<const proto::InputEvent> e) override {
    calls.push_back("send_input");
    // The span only borrows the caller's events, so they are copied. The copy replaces the batch
    // before it, and an empty batch leaves the list empty.
    events.assign(e.begin(), e.end());
  }
  void send_point(uint16_t x, uint16_t y, std::string_view tag) override {
    calls.push_back("send_point(" + std::to_string(x) + "," + std::to_string(y) + "," + std::string(tag) + ")");
  }
  bool allow_control_scoped(uint32_t peer, bool mouse_only) override {
    calls.push_back("allow(" + std::to_string(peer) + "," + std::to_string(mouse_only) + ")");
    return true;
  }
  void revoke_control(std::string_view reason) override { calls.push_back("revoke(" + std::string(reason) + ")"); }
  void cancel_control_request() override { calls.push_back("cancel_control_request"); }
  void give_host(uint32_t peer) override { calls.push_back("give_host(" + std::to_string(peer) + ")"); }
  void host_ask() override { calls.push_back("host_ask"); }
  void set_view(uint32_t w, uint32_t h, std::optional<qv_engine::video::Viewport> v) override {
    calls.push_back("set_view(" + std::to_string(w) + "," + std::to_string(h) + ")");
    // The part of the picture is not in the call's text, so tests read it from here.
    view = v;
  }
  void set_view_stats(const qv_engine::session::ViewStats& s) override {
    calls.push_back("stats(" + std::to_string(s.w) + "," + std::to_string(s.h) + ")");
  }
  void send_camera(qv_base::ByteView chunk, bool key, uint32_t w, uint32_t h) override {
    calls.push_back("camera(" + std::to_string(key) + "," + std::to_string(w) + "," + std::to_string(h) + ")");
    camera.assign(chunk.begin(), chunk.end());
  }
  std::shared_ptr<qv_engine::session::SoundSend> my_sound() override { return sound; }
  void set_sound_policy(std::string_view who) override { calls.push_back("policy(" + std::string(who) + ")"); }
  void set_sound_volume(uint32_t peer, bool muted, float volume) override {
    calls.push_back("volume(" + std::to_string(peer) + "," + std::to_string(muted) + "," + std::to_string(volume) +
                    ")");
  }
  qv_engine::session::B2bPlan b2b_plan(uint32_t) override { return plan; }
  std::string b2b_hand(uint32_t bars) override {
    calls.push_back("b2b_hand(" + std::to_string(bars) + ")");
    return "beat";
  }
  qv_engine::session::UiState state() override { return ui; }
  std::pair<std::vector<qv_engine::diag::Sample>, std::vector<qv_engine::diag::DiagEvent>> diag_recent() override {
    return {};
  }
};

// A failure's text without its JSON quotes.
std::pair<bool, std::string> unquoted(std::pair<bool, std::string> reply) {
  // Only a failure is unwrapped. A success keeps its JSON text, so a command without a result
  // compares as null and a string result keeps its quotes. Text that does not parse gives a
  // discarded value rather than an exception and is passed on unchanged.
  if (!reply.first) {
    const json v = json::parse(reply.second, nullptr, false);
    if (v.is_string()) reply.second = v.get<std::string>();
  }
  return reply;
}

// The context's callbacks hold this object's address, so a Fixture must stay where it was built
// and outlive every call. The runner is declared before the dispatcher because the dispatcher is
// constructed from it, and so it is also destroyed after it.
struct Fixture {
  ManualRunner runner;
  qv_app::core::dispatch::Dispatcher d{runner, nullptr};
  std::shared_ptr<qv_app::core::App> app = std::make_shared<qv_app::core::App>();
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  bool joined = true;
  bool permitted = true;
  bool recording = false;
  // Microseconds, as now_us hands them to the commands: 1,000 seconds, far enough from zero to
  // step back from.
  int64_t now = 1'000'000'000;
  std::vector<std::pair<uint32_t, size_t>> pushed;  // (peer, bytes) handed to the recording

  Fixture() {
    auto ctx = std::make_shared<qv_app::session::ControlContext>();
    ctx->app = app;
    ctx->session = [this]() -> std::expected<std::shared_ptr<ControlSession>, std::string> {
      if (!joined) return std::unexpected(std::string("not in a session"));
      return session;
    };
    ctx->control_permitted = [this] { return permitted; };
    ctx->is_recording = [this] { return recording; };
    ctx->push_camera = [this](uint32_t peer, qv_base::ByteView b) { pushed.emplace_back(peer, b.size()); };
    ctx->now_us = [this] { return now; };
    qv_app::session::add_control_commands(d, ctx);
    // The one member in the room: peer 7 is the id within the session, 4242 the user behind it.
    // Permissions and avatars are kept by the user id, so commands given a peer have to find this
    // entry first.
    qv_engine::session::PeerView p;
    p.peer = 7;
    p.uid = 4242;
    session->ui.peers.push_back(p);
    // This member's own peer id, under which her camera chunks go to the recording.
    session->ui.me = 3;
    session->ui.screen_label = "Display 1";
  }
  std::pair<bool, std::string> call(const std::string& name, const std::string& args) {
    auto r = std::make_shared<Replies>();
    auto c = make_call(name, args, r);
    EXPECT_TRUE(d.invoke_handler(c));
    // The reply is read as soon as the handler returns and nothing here turns the runner, so a
    // command has to answer before its handler ends.
    return unquoted(r->only());
  }
  // Sends a raw body, with the picture's size and key flag in the headers. The body is a run of
  // equal bytes because the tests look only at its length.
  std::pair<bool, std::string> camera(std::map<std::string, std::string> headers, size_t bytes = 5) {
    auto r = std::make_shared<Replies>();
    auto c = make_raw_call("send_camera", std::vector<uint8_t>(bytes, 9), r);
    c.headers = std::move(headers);
    EXPECT_TRUE(d.invoke_handler(c));
    return unquoted(r->only());
  }
};

const std::pair<bool, std::string> kNull{true, "null"};

TEST(ControlCommands, InputRecordsBecomeAtMostOneEventEach) {
  Fixture f;
  json moves = json::array();
  // Each move carries its index as x, so the last event kept tells where the batch was cut: 31 for
  // the 32nd of 40.
  for (int i = 0; i < 40; ++i) moves.push_back({{"k", "move"}, {"x", i}, {"y", 1}});
  ASSERT_EQ(f.call("send_input", json{{"events", moves}}.dump()), kNull);
  ASSERT_EQ(f.session->events.size(), 32u);
  EXPECT_EQ(f.session->events.back(), proto::InputEvent(proto::MoveEvent{31, 1}));

  // Beyond the 32nd, a record that would not even read is dropped unread.
  moves[35] = json{{"k", 5}};
  EXPECT_EQ(f.call("send_input", json{{"events", moves}}.dump()), kNull);
  EXPECT_EQ(f.session->events.size(), 32u);

  // The first five records yield no event: a button 5 without a position, an unknown key code, an
  // empty text, an unknown kind, and a known kind in the wrong case. The other six each yield one,
  // in the order given.
  const json mixed = json::array({
      {{"k", "btn"}, {"b", 5}, {"d", true}},
      {{"k", "key"}, {"code", "NoSuchKey"}, {"d", true}},
      {{"k", "text"}, {"s", ""}},
      {{"k", "drag"}},
      {{"k", "Move"}},
      {{"k", "wheel"}, {"dx", 5000}, {"dy", -7000}},
      {{"k", "btn"}, {"x", 10}, {"y", 20}, {"b", 4}, {"d", true}},
      {{"k", "key"}, {"code", "Space"}, {"d", false}},
      {{"k", "text"}, {"s", std::string(40, 'a')}},
      {{"k", "text"},
       {"s",
        "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
        "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
        "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
        "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}},
      {{"k", "release"}},
  });
  ASSERT_EQ(f.call("send_input", json{{"events", mixed}}.dump()), kNull);
  std::string accents;
  // The record held 34 accented letters of two bytes each. 32 of them, 64 bytes, come through, so
  // the limit on a text counts characters and not bytes, and no letter is split.
  for (int i = 0; i < 32; ++i) accents += "\xc3\xa9";
  // The wheel's 5000 and -7000 are held to 3000 either way, and the text of 40 letters is cut to
  // 32.
  const std::vector<proto::InputEvent> want = {
      proto::WheelEvent{3000, -3000},
      proto::ButtonEvent{10, 20, 4, true},
      proto::KeyEvent{*proto::dom_code_to_hid("Space"), false},
      proto::TextEvent{std::string(32, 'a')},
      proto::TextEvent{accents},
      proto::ReleaseAllEvent{},
  };
  EXPECT_EQ(f.session->events, want);

  // Only invalid records: the session still hears of the (empty) batch.
  f.session->calls.clear();
  ASSERT_EQ(f.call("send_input", R"({"events":[{"k":"drag"}]})"), kNull);
  EXPECT_EQ(f.session->calls, std::vector<std::string>{"send_input"});
  // The six events of the batch before would still be here if the session had not been handed an
  // empty one.
  EXPECT_TRUE(f.session->events.empty());
}

TEST(ControlCommands, ForwardsCleanArgumentsOrFailsWithoutSession) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* called;
  };
  // Arguments are brought into range rather than refused: x 70000 becomes 65535, the largest
  // 16-bit value; a tag loses its blank and letters and ends after 16 characters; a reason loses
  // its blank and punctuation and ends after 24. Fields left out take defaults, such as an empty
  // tag or mouse_only off.
  const Case cases[] = {
      {"send_point", R"({"x":70000,"y":5,"tag":"12:34.5 abc"})", "send_point(65535,5,12:34.5)"},
      {"send_point", R"({"x":1,"y":2})", "send_point(1,2,)"},
      {"send_point", R"({"x":1,"y":2,"tag":"1234567890.1234567890"})", "send_point(1,2,1234567890.12345)"},
      {"revoke_control", R"({"reason":"user left!"})", "revoke(userleft)"},
      {"revoke_control", R"({"reason":"abcdefghijklmnopqrstuvwxyz_"})", "revoke(abcdefghijklmnopqrstuvwx)"},
      {"cancel_control_request", "{}", "cancel_control_request"},
      {"give_host", R"({"peer":9})", "give_host(9)"},
      {"host_ask", "{}", "host_ask"},
      {"sound_policy", R"({"who":"everyone"})", "policy(everyone)"},
      {"sound_volume", R"({"peer":2,"volume":0.5,"muted":true})", "volume(2,1,0.500000)"},
      {"b2b_hand", R"({"bars":2})", "b2b_hand(2)"},
      {"allow_control", R"({"peer":7})", "allow(7,0)"},
  };
  for (const Case& c : cases) {
    // A fresh Fixture for each case, so that exactly one entry in calls means the command reached
    // the session once.
    Fixture f;
    auto [ok, reply] = f.call(c.cmd, c.args);
    EXPECT_TRUE(ok) << c.cmd << " " << reply;
    ASSERT_EQ(f.session->calls.size(), 1u) << c.cmd;
    EXPECT_EQ(f.session->calls[0], c.called) << c.cmd;

    // The same arguments succeeded just above, so the missing session alone causes this failure.
    Fixture out;
    out.joined = false;
    EXPECT_EQ(out.call(c.cmd, c.args), (std::pair<bool, std::string>{false, "not in a session"})) << c.cmd;
  }
  Fixture f;
  EXPECT_EQ(f.call("b2b_hand", R"({"bars":2})"), (std::pair<bool, std::string>{true, "\"beat\""}));
}

TEST(ControlCommands, AllowControlRemembersTheMemberForTheSession) {
  Fixture f;
  ASSERT_EQ(f.call("allow_control", R"({"peer":7,"mouseOnly":true,"forSession":true})"), kNull);
  // The key is the user id 4242, found through peer 7, and the value is whether the grant covers
  // the mouse only.
  EXPECT_EQ(f.app->auto_allow, (std::map<uint64_t, bool>{{4242, true}}));
  ASSERT_EQ(f.call("allow_control", R"({"peer":7,"forSession":true})"), kNull);
  // A second grant to the same user overwrites the first: without mouseOnly the value turns from
  // true to false.
  EXPECT_EQ(f.app->auto_allow, (std::map<uint64_t, bool>{{4242, false}}));
  // A peer that is not a member is granted, and nothing is remembered.
  ASSERT_EQ(f.call("allow_control", R"({"peer":99,"forSession":true})"), kNull);
  EXPECT_EQ(f.session->calls.back(), "allow(99,0)");
  // Peer 99 is not among the session's peers, so there is no user id to remember it by; the one
  // entry is still that of 4242.
  EXPECT_EQ(f.app->auto_allow.size(), 1u);
  ASSERT_EQ(f.call("clear_auto_allow", "{}"), kNull);
  EXPECT_TRUE(f.app->auto_allow.empty());

  // Without the right to inject, nothing happens, in a session or not.
  for (bool joined : {true, false}) {
    Fixture g;
    g.permitted = false;
    g.joined = joined;
    // The answer is the same without a session, so the permission is checked before the session is
    // looked up.
    EXPECT_EQ(g.call("allow_control", R"({"peer":7,"forSession":true})"),
              (std::pair<bool, std::string>{false, std::string(qv_app::session::kNeedControlPermission)}));
    EXPECT_TRUE(g.session->calls.empty());
    EXPECT_TRUE(g.app->auto_allow.empty());
  }
}

TEST(ControlCommands, ControlRequestInfoCountsDownFromSixty) {
  Fixture f;
  EXPECT_EQ(f.call("control_request_info", "{}"), kNull);
  f.app->control_request = qv_app::core::ShownControlRequest{7, "Bea", f.now};
  f.app->avatars_by_uid[4242] = "data:image/png;base64,AA==";
  // Sets the clock and asks again. The request keeps its own time of showing, so moving the clock
  // changes only the time that has passed.
  const auto left_at = [&f](int64_t now) {
    f.now = now;
    auto [ok, reply] = f.call("control_request_info", "{}");
    EXPECT_TRUE(ok);
    return json::parse(reply);
  };
  const int64_t shown = f.app->control_request->shown_us;
  // The JSON library writes an object's keys in alphabetical order, which makes the whole text
  // comparable. After 1.5 seconds 59 are left: the full second counts, the half does not yet.
  EXPECT_EQ(left_at(shown + 1'500'000).dump(),
            R"({"avatar":"data:image/png;base64,AA==","display":"Display 1","left":59,"name":"Bea","peer":7})");
  EXPECT_EQ(left_at(shown + 60'000'000)["left"], 0);
  // Past its end the count stays at 0 instead of going negative.
  EXPECT_EQ(left_at(shown + 61'000'000)["left"], 0);
  // A clock reading from before the request was shown does not lift the count above 60.
  EXPECT_EQ(left_at(shown - 1)["left"], 60);

  // Out of the session: no display and no member to find an avatar for.
  f.joined = false;
  // The name and peer come from the stored request and so remain. The avatar is still stored under
  // 4242, but the way from peer 7 to that user leads through the session.
  EXPECT_EQ(left_at(shown).dump(), R"({"avatar":"","display":"","left":60,"name":"Bea","peer":7})");
}

TEST(ControlCommands, ViewNeedAndStats) {
  Fixture f;
  ASSERT_EQ(f.call("set_view_need", R"({"w":640,"h":360,"view":[0.25,0.5,0.5,0.25]})"), kNull);
  ASSERT_TRUE(f.session->view);
  // The page sends the view as four numbers; the first arrives as x and the fourth as the height.
  // Quarters and halves are exact in binary, so plain equality holds.
  EXPECT_EQ(f.session->view->x, 0.25);
  EXPECT_EQ(f.session->view->height, 0.25);
  f.recording = true;  // the whole picture is asked for while recording
  ASSERT_EQ(f.call("set_view_need", R"({"w":640,"h":360,"view":[0.25,0.5,0.5,0.25]})"), kNull);
  // The call before left a view here, so an empty one shows that this call replaced it with none.
  EXPECT_FALSE(f.session->view);

  const char* stats = R"({"stats":{"w":320,"h":180,"fps_decoded":30,"decode_ms":2,"fps_rendered":30}})";
  ASSERT_EQ(f.call("diag_view", stats), kNull);
  EXPECT_EQ(f.session->calls.back(), "stats(320,180)");
  f.joined = false;
  // Statistics sent outside a session are answered like any others, where most commands here would
  // report the missing session.
  EXPECT_EQ(f.call("diag_view", stats), kNull);
}

TEST(ControlCommands, CameraChunksAreCheckedBeforeTheSession) {
  Fixture f;
  // Staying out of the session shows the order of the checks: body first, then size, then session.
  // A bad chunk is named as such even when nobody could receive it.
  f.joined = false;
  EXPECT_EQ(f.call("send_camera", "{}"), (std::pair<bool, std::string>{false, "raw body expected"}));
  const std::pair<bool, std::string> bad{false, "bad camera size"};
  // One past the widest picture allowed; 1920 x 1080 itself is accepted further down, as is 1 x 1
  // at the other end.
  EXPECT_EQ(f.camera({{"x-w", "1921"}, {"x-h", "1080"}}), bad);
  EXPECT_EQ(f.camera({{"x-w", "640"}, {"x-h", "0"}}), bad);
  EXPECT_EQ(f.camera({{"x-w", "640"}}), bad);
  // The width ends in the letter o, not a zero: a header that is a number only in part is refused
  // rather than read as 64.
  EXPECT_EQ(f.camera({{"x-w", "64o"}, {"x-h", "480"}}), bad);
  EXPECT_EQ(f.camera({{"x-w", "640"}, {"x-h", "480"}}), (std::pair<bool, std::string>{false, "not in a session"}));

  f.joined = true;
  ASSERT_EQ(f.camera({{"x-w", "1920"}, {"x-h", "1080"}, {"x-key", "true"}}), kNull);
  // Only the header value 1 is shown to mark a key picture; the word true counts as no key.
  EXPECT_EQ(f.session->calls.back(), "camera(0,1920,1080)");
  EXPECT_TRUE(f.pushed.empty());
  f.recording = true;
  ASSERT_EQ(f.camera({{"x-w", "1"}, {"x-h", "1"}, {"x-key", "1"}}, 12), kNull);
  EXPECT_EQ(f.session->calls.back(), "camera(1,1,1)");
  EXPECT_EQ(f.session->camera.size(), 12u);
  // While recording, the chunk goes two ways: to the session, and to the recording under this
  // member's own peer id 3 with all its 12 bytes.
  EXPECT_EQ(f.pushed, (std::vector<std::pair<uint32_t, size_t>>{{3, 12}}));
}

TEST(ControlCommands, SoundPolicyAndLevels) {
  Fixture f;
  f.joined = false;
  // The choice is case-sensitive and is checked before the session, otherwise this would answer
  // that there is none.
  EXPECT_EQ(f.call("sound_policy", R"({"who":"Host"})"), (std::pair<bool, std::string>{false, "bad choice"}));
  f.joined = true;
  EXPECT_EQ(f.call("sound_policy", R"({"who":"host"})"), kNull);

  // Without a shared sound a level changes nothing.
  EXPECT_EQ(f.call("sound_level", R"({"input":0,"level":1.5})"), kNull);
  f.session->sound = std::make_shared<FakeSound>();
  EXPECT_EQ(f.call("sound_level", R"({"input":0,"level":3.5})"), kNull);
  EXPECT_EQ(f.call("sound_level", R"({"input":1,"level":-1})"), kNull);
  EXPECT_EQ(f.call("sound_level", R"({"input":2,"level":0.5})"), kNull);
  // 3.5 was lowered to 2 and -1 raised to 0. The level for input 2 went nowhere, as FakeSound has
  // inputs 0 and 1, yet the page was still answered with null.
  EXPECT_EQ(f.session->sound->levels, (std::vector<float>{2.0f, 0.0f}));
}

TEST(ControlCommands, BackToBackPlanRoundsItsTimes) {
  Fixture f;
  f.session->plan = {.in_ms = 250.4, .fade_ms = 12.5, .at = "now"};
  // Times are rounded to whole milliseconds with halves going up, 250.4 to 250 and 12.5 to 13, but
  // stay floating-point numbers and so print with .0. The plan's at reaches the page as by.
  EXPECT_EQ(f.call("b2b_plan", R"({"bars":1})"),
            (std::pair<bool, std::string>{true, R"({"by":"now","fade_ms":13.0,"in_ms":250.0})"}));
  f.session->plan = {.in_ms = std::numeric_limits<double>::infinity(), .fade_ms = 0, .at = "bar"};
  // JSON has no infinity and the library writes null for it, so the page has to expect a null
  // in_ms.
  EXPECT_EQ(f.call("b2b_plan", R"({"bars":1})"),
            (std::pair<bool, std::string>{true, R"({"by":"bar","fade_ms":0.0,"in_ms":null})"}));
}

TEST(ControlCommands, AudioStatusAndDiagnosticsWithoutSession) {
  Fixture f;
  f.joined = false;
  // Without a voice in the live slot the reply has just these four fields; the rate, channel and
  // Bluetooth fields come with an open voice.
  EXPECT_EQ(
      f.call("audio_status", "{}"),
      (std::pair<bool, std::string>{true, R"({"mic":"","mic_missing":false,"out_missing":false,"output":""})"}));
  auto va = std::make_shared<qv_app::voice::audio::VoiceAudio>();
  va->mic_name = "Mic";
  va->out_name = "Phones";
  va->out_rate = 48000;
  va->out_channels = 2;
  va->bluetooth = true;
  auto slot = std::make_shared<qv_app::core::LiveSlot>();
  slot->voice = va;
  f.app->set_live_slot(slot);
  // The session callback still fails at this point, so these values come from the app's live slot
  // and not from the session.
  EXPECT_EQ(f.call("audio_status", "{}").second,
            R"({"bt_mono":false,"mic":"Mic","mic_missing":false,"out_bluetooth":true,"out_channels":2,)"
            R"("out_missing":false,"out_rate":48000,"output":"Phones"})");
  f.app->take_live_slot();

  auto [ok, text] = f.call("diag_recent", "{}");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(json::parse(text).get<std::string>().ends_with("(not in a session)\n")) << text;
  f.joined = true;
  // FakeSession hands back no samples and no events, so being in a session is enough to drop the
  // closing remark.
  EXPECT_FALSE(
      json::parse(f.call("diag_recent", "{}").second).get<std::string>().ends_with("(not in a session)\n"));
}

}  // namespace
