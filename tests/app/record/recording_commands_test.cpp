// The recording commands against a stand-in room and the real recorder: who may record,
// the wait for the room's confirmation on a fake clock, every failure withdrawing the
// request, the reserved slot, key frames, the replies, and the state hook's pause and
// re-request. Every file is read back by sox or ffprobe.
#include "app/record/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/record/recording.hpp"
#include "app/session/lifecycle.hpp"
#include "app/call_capture.hpp"
#include "app/home.hpp"
#include "qv_engine/rec/rec_helper.hpp"

namespace qv_app::record {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using qv_engine::session::UiState;

// The room: answers a request to record with `my_rec` unless told not to.
struct FakeRoom final : RecSession {
  // Hands out a copy made under the lock, so a caller's snapshot stays as it was when the room
  // changes later.
  UiState state() override {
    std::lock_guard lock(mu);
    return st;
  }
  // Confirms inside the call itself: with `confirms` set, the first look at `state()` after "rec
  // on" already finds `my_rec` true. "rec off" clears it in either mode.
  void set_rec(bool on) override {
    std::lock_guard lock(mu);
    calls.push_back(on ? "rec on" : "rec off");
    if (on && confirms) st.my_rec = true;
    if (!on) st.my_rec = false;
  }
  void want_keyframe() override {
    std::lock_guard lock(mu);
    calls.push_back("want_keyframe");
  }
  void request_keyframe() override {
    std::lock_guard lock(mu);
    calls.push_back("request_keyframe");
  }
  // Empties the list as it reads it, so an expectation covers just the calls since the previous
  // `taken()`. A test that skips one reading finds the older calls in the next.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  UiState st;
  // When false, `my_rec` is left as it was and the test decides when, or whether, the confirmation
  // comes.
  bool confirms = true;
  std::vector<std::string> calls;
};

// Returns the first line of the output without its line break. A command that yields no result
// gives "rejected", which matches none of the expected figures, so the comparison fails with a
// readable text.
std::string soxi(const std::string& path, const char* field) {
  const auto out = rec_test::run(std::string("soxi -") + field + " '" + path + "'");
  return out ? out->substr(0, out->find('\n')) : "rejected";
}

class RecCommands : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    // Folders named by the environment of whoever runs the tests would win over those of the
    // private home.
    unset_env({"XDG_MUSIC_DIR", "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME"});
    ctx.app = app;
    // Looks at `in_session` when called, not when set up, so a test can end the session between a
    // start and a stop.
    ctx.session = [this]() -> std::shared_ptr<RecSession> { return in_session ? room : nullptr; };
    ctx.output_rate = [] { return 48000u; };
    ctx.clock = &clock;
    // Waiting costs no real time. The count goes up first, so `on_sleep` sees the number of the
    // sleep it is in, and the clock moves last, so what the hook changes is in place before the
    // next look at the room.
    ctx.sleep_us = [this](int64_t us) {
      ++sleeps;
      if (on_sleep) on_sleep();
      clock.advance_us(us);
    };
    room->st.status = "live";
    room->st.my_role = "owner";
    // The title holds a colon, a slash and trailing dots on purpose: the folder name must come out
    // as "Friday jam take 2".
    slot->joined = core::JoinedSession{"AAAAAAAAAAAAAAAAAAAAAA", "Friday: jam / take 2 ..."};
    app->set_live_slot(slot);
  }
  void TearDown() override {
    {
      // Ends a recording that a test left running. The recorder is shared by the whole process, so
      // the next test's start would otherwise meet it; it is stopped before the base fixture's own
      // teardown.
      std::lock_guard lock(slot->recording_mutex);
      if (slot->recording) record::recorder::stop(*slot->recording);
    }
    PrivateHome::TearDown();
  }

  // The defaults are the smallest recording: sound only, no stems, a well-formed stamp and no word
  // about reels, which leads to a single mix file.
  Result start(bool picture = false, bool stems = false, std::optional<std::string> stamp = "2026-02-03 04-05",
               std::optional<bool> reels = std::nullopt) {
    return rec_start(ctx, picture, stems, stamp, reels);
  }
  // The slot has two marks: `recording_starting` while a start is under way and `recording` once
  // it runs. A failed start must leave neither, or later starts would be refused.
  bool slot_free() {
    std::lock_guard lock(slot->recording_mutex);
    return !slot->recording && !slot->recording_starting;
  }

  std::shared_ptr<core::App> app = std::make_shared<core::App>();
  std::shared_ptr<core::LiveSlot> slot = std::make_shared<core::LiveSlot>();
  std::shared_ptr<FakeRoom> room = std::make_shared<FakeRoom>();
  bool in_session = true;
  qv_base::FakeClock clock;
  int sleeps = 0;
  std::function<void()> on_sleep;
  RecContext ctx;

 private:
};

TEST_F(RecCommands, WhoMayRecord) {
  struct Case {
    const char* role;
    bool host;
    bool may;
  };
  // Being host is enough for a plain member, and the role is compared letter for letter, so
  // "Owner" with a capital is refused like an empty role.
  for (const Case& c : {Case{"owner", false, true}, Case{"cohost", false, true}, Case{"member", true, true},
                        Case{"member", false, false}, Case{"Owner", false, false}, Case{"", false, false}}) {
    SCOPED_TRACE(std::string(c.role) + (c.host ? " host" : ""));
    room->st.my_role = c.role;
    room->st.i_am_host = c.host;
    const Result r = start();
    if (!c.may) {
      EXPECT_EQ(r, std::unexpected(std::string("Only the owner, co-hosts and the host can record.")));
      // The refusal comes before the room hears anything, so there is no request to withdraw.
      EXPECT_TRUE(room->taken().empty()) << "the room was asked";
      EXPECT_TRUE(slot_free());
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(room->taken(), std::vector<std::string>{"rec on"});  // sound only: no key frame
    // Frees the slot for the next row, which would otherwise be refused as already recording.
    ASSERT_TRUE(rec_stop(ctx));
    EXPECT_EQ(room->taken(), std::vector<std::string>{"rec off"});
  }
}

TEST_F(RecCommands, StartRecordsStopReportsTheFiles) {
  const Result r = start(false, true);
  ASSERT_TRUE(r) << r.error().text;
  // The room confirms within `set_rec`, so the command must look at the state before it sleeps for
  // the first time.
  EXPECT_EQ(sleeps, 0);  // confirmed at the first look
  const Json started = Json::parse(*r);
  const std::string dir = record::recorder::music_dir() + "/2026-02-03 04-05 Friday jam take 2";
  EXPECT_EQ(started, (Json{{"dir", dir}, {"reels_dir", ""}}));
  EXPECT_TRUE(record::recorder::is_recording());

  const Json on = Json::parse(rec_status(*app));
  EXPECT_EQ(on["on"], true);
  EXPECT_EQ(on["dir"], dir);
  EXPECT_EQ(on["error"], "");
  // Pins the number of fields in the reply: one added or removed has to be reflected here too.
  EXPECT_EQ(on.size(), 7u);

  // A block is 960 frames, with 1920 interleaved stereo samples for the first part and 960 mono
  // ones for the voices. 50 blocks make 48000 frames, one second.
  for (int b = 0; b < 50; ++b)
    record::recorder::send(
        record::recorder::AudioBlock{std::vector<float>(1920, 0.25f), std::vector<float>(960, 0.1f), 48000});
  const Result stopped = rec_stop(ctx);
  ASSERT_TRUE(stopped) << stopped.error().text;
  const Json s = Json::parse(*stopped);
  EXPECT_EQ(s["dir"], dir);
  EXPECT_EQ(s["error"], "");
  // The mix and three stems. No microphone block was sent, yet the loop expects 48000 samples in
  // all four, so a stem without input is filled up to the common length.
  ASSERT_EQ(s["files"].size(), 4u);
  for (const auto& f : s["files"]) {
    SCOPED_TRACE(f.get<std::string>());
    EXPECT_EQ(soxi(f.get<std::string>(), "s"), "48000");
  }
  EXPECT_EQ(rec_status(*app), R"({"on":false})");
  EXPECT_FALSE(record::recorder::is_recording());
  EXPECT_EQ(rec_stop(ctx), std::unexpected(std::string("Not recording")));
  // Even without a recording the room hears that nothing is recorded.
  EXPECT_EQ(room->taken(), (std::vector<std::string>{"rec on", "rec off", "rec off"}));
}

TEST_F(RecCommands, NoSessionAndStopWithoutSession) {
  // Without a session there is no role to check and no room to ask, so the start fails with its
  // own error and reserves nothing.
  in_session = false;
  EXPECT_EQ(start(), std::unexpected(core::CommandError::not_in_session()));
  EXPECT_TRUE(room->taken().empty());
  EXPECT_TRUE(slot_free());

  in_session = true;
  ASSERT_TRUE(start());
  in_session = false;  // the session ended; the recording is still stopped and reported
  const Result stopped = rec_stop(ctx);
  ASSERT_TRUE(stopped) << stopped.error().text;
  // One file, the mix, although no sound was sent: an empty recording is still reported.
  EXPECT_EQ(Json::parse(*stopped)["files"].size(), 1u);
  // No "rec off" here, since the session lookup gave no room that could be told.
  EXPECT_EQ(room->taken(), std::vector<std::string>{"rec on"});
}

TEST_F(RecCommands, NoConfirmationWithdrawsAfterFiveSeconds) {
  room->confirms = false;
  const int64_t t0 = clock.now_us();
  EXPECT_EQ(start(),
            std::unexpected(std::string("The server did not confirm that everyone was told, so nothing was "
                                        "recorded. The session server may need an update (media6).")));
  // The room is looked at every 100 ms. After 50 sleeps exactly 5'000'000 us have passed, which
  // still counts as within the limit; the 51st sleep brings 5'100'000 and ends the wait.
  EXPECT_EQ(clock.now_us() - t0, 5'100'000);  // 5 s is not yet more than 5 s
  EXPECT_EQ(sleeps, 51);
  EXPECT_EQ(room->taken(), (std::vector<std::string>{"rec on", "rec off"}));
  EXPECT_TRUE(slot_free());
  // The folder is made after the confirmation, so a request that fails leaves no trace on the
  // disk.
  EXPECT_FALSE(fs::exists(record::recorder::music_dir())) << "files were made";
}

TEST_F(RecCommands, NoteFailsAtTheFirstLookAndIsWithdrawn) {
  room->confirms = false;
  // A note from the room is its refusal: the start returns that text as the error instead of
  // waiting out the five seconds.
  room->st.rec_note = "Recording is off in this room";
  EXPECT_EQ(start(), std::unexpected(std::string("Recording is off in this room")));
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(room->taken(), (std::vector<std::string>{"rec on", "rec off"}));
  EXPECT_TRUE(slot_free());
}

TEST_F(RecCommands, ConfirmationAfterAWhile) {
  room->confirms = false;
  on_sleep = [this] {
    // Set during the seventh sleep and found by the look that follows it, so the start returns
    // with the count still at 7.
    if (sleeps == 7) room->st.my_rec = true;
  };
  ASSERT_TRUE(start());
  EXPECT_EQ(sleeps, 7);
  EXPECT_EQ(room->taken(), std::vector<std::string>{"rec on"});
}

TEST_F(RecCommands, FilesThatCannotBeMadeWithdrawTheRequest) {
  // The music folder's path names an ordinary file, so no folder can be created beneath it. The
  // room has confirmed by then, which is why this failure too must send "rec off".
  const std::string file = root() + "/not-a-folder";
  rec_test::write_file(file, qv_base::Bytes{1});
  ::setenv("XDG_MUSIC_DIR", file.c_str(), 1);
  const Result r = start();
  ASSERT_FALSE(r);
  // Compares just the fixed beginning, as the rest of the text depends on the cause.
  EXPECT_TRUE(r.error().text.starts_with("Could not create the recording files: ")) << r.error().text;
  EXPECT_EQ(room->taken(), (std::vector<std::string>{"rec on", "rec off"}));
  EXPECT_TRUE(slot_free());
  EXPECT_FALSE(record::recorder::is_recording());
}

TEST_F(RecCommands, OverlappingStartsCannotBothRecord) {
  room->confirms = false;
  Result second;
  on_sleep = [&] {
    // Runs on the same thread, inside the first start's sleep. The reservation made by the first
    // start must already be visible, and the second must return without sleeping, or this hook
    // would be entered again.
    second = start();  // while the first waits for the room
    room->st.my_rec = true;
  };
  ASSERT_TRUE(start());
  EXPECT_EQ(second, std::unexpected(std::string("Already recording")));
  EXPECT_EQ(start(), std::unexpected(std::string("Already recording")));
  // A refused start must not send "rec off": that would withdraw the request of the recording that
  // is under way.
  EXPECT_EQ(room->taken(), std::vector<std::string>{"rec on"});  // asked once, never withdrawn
  EXPECT_TRUE(record::recorder::is_recording());
}

TEST_F(RecCommands, PictureAsksForAKeyFrameAndStampsAndReels) {
  struct Case {
    bool host;
    bool picture;
    std::optional<bool> reels;
    std::optional<std::string> stamp;
    const char* key_call;
    int64_t wall_ms;
    const char* want_stamp;
  };
  // The host calls `want_keyframe`, others `request_keyframe`, and reels alone need a key frame as
  // much as a picture does. A malformed or absent stamp is replaced by the wall clock in UTC:
  // 1'767'229'260'000 is 3'660'000 ms after the second row's time, 61 minutes, hence 01-01.
  const Case kCases[] = {
      {true, true, std::nullopt, "2024-05-01 18-30", "want_keyframe", 0, "2024-05-01 18-30"},
      {false, true, false, "2024-5-1 18:30", "request_keyframe", 1'767'225'600'000, "2026-01-01 00-00 UTC"},
      {false, false, true, std::nullopt, "request_keyframe", 1'767'229'260'000, "2026-01-01 01-01 UTC"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want_stamp);
    clock.set_wall_ms(c.wall_ms);
    room->st.i_am_host = c.host;
    const Result r = start(c.picture, false, c.stamp, c.reels);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(room->taken(), (std::vector<std::string>{"rec on", c.key_call}));
    const Json j = Json::parse(*r);
    const std::string stamp = c.want_stamp;
    EXPECT_EQ(j["dir"], record::recorder::music_dir() + "/" + stamp + " Friday jam take 2");
    EXPECT_EQ(j["reels_dir"], c.reels.value_or(false) ? record::recorder::movies_dir() : "");
    for (int b = 0; b < 10; ++b)
      record::recorder::send(
          record::recorder::AudioBlock{std::vector<float>(1920, 0.25f), std::vector<float>(960, 0.0f), 48000});
    const Json s = Json::parse(*rec_stop(ctx));
    // Throws away the "rec off" of the stop, so the next row's list starts with its own "rec on".
    room->taken();
    ASSERT_FALSE(s["files"].empty());
    const std::string first = s["files"][0].get<std::string>();
    // A movie comes first in the list when there is one. With neither picture nor reels asked for,
    // the first file would be the mix.
    EXPECT_EQ(first.ends_with(".mov"), c.picture || c.reels.value_or(false));
    if (c.reels.value_or(false)) {
      // The reels movie lies directly in the movies folder, not in the recording's own folder that
      // the reply names as `dir`.
      EXPECT_EQ(first, record::recorder::movies_dir() + "/" + stamp + " Friday jam take 2 - reels.mov");
      EXPECT_EQ(rec_test::probe_format(first).count("duration"), 1u) << "ffprobe rejects the reels movie";
    }
  }
}

// Through the dispatcher: the arguments reach the bodies in their order; a null `reels`
// records no reels; a missing flag never reaches the body.
TEST_F(RecCommands, ThroughTheDispatcher) {
  qv_test::ManualRunner runner;
  core::dispatch::Dispatcher d(runner, nullptr);
  // The context is a member of the fixture, so the shared pointer gets a deleter that does
  // nothing.
  add_recording_commands(d, std::shared_ptr<RecContext>(&ctx, [](RecContext*) {}));
  auto replies = std::make_shared<qv_test::Replies>();
  auto call =
      qv_test::make_call("rec_start", R"({"picture":false,"stems":true,"stamp":null,"reels":null})", replies);
  // Start and stop reply after `run_tasks()`, whereas `rec_status` below has replied by the time
  // `invoke_handler` returns.
  ASSERT_TRUE(d.invoke_handler(call));
  runner.run_tasks();
  ASSERT_EQ(replies->count(), 1u);
  ASSERT_TRUE(replies->got[0].first) << replies->got[0].second;
  EXPECT_EQ(Json::parse(replies->got[0].second)["reels_dir"], "");
  auto status = qv_test::make_call("rec_status", "{}", replies);
  ASSERT_TRUE(d.invoke_handler(status));
  ASSERT_EQ(replies->count(), 2u);
  EXPECT_EQ(Json::parse(replies->got[1].second)["on"], true);
  auto missing = qv_test::make_call("rec_start", R"({"picture":true})", replies);
  // The command exists, so the dispatcher accepts the call; the missing argument shows up as a
  // failed reply.
  ASSERT_TRUE(d.invoke_handler(missing));
  runner.run_tasks();
  ASSERT_EQ(replies->count(), 3u);
  EXPECT_FALSE(replies->got[2].first);
  auto stop = qv_test::make_call("rec_stop", "{}", replies);
  ASSERT_TRUE(d.invoke_handler(stop));
  runner.run_tasks();
  ASSERT_EQ(replies->count(), 4u);
  ASSERT_TRUE(replies->got[3].first) << replies->got[3].second;
  // Four files prove the order of the flags: with `picture` and `stems` swapped there would be one
  // movie and no stems.
  EXPECT_EQ(Json::parse(replies->got[3].second)["files"].size(), 4u);
  EXPECT_EQ(room->taken(), (std::vector<std::string>{"rec on", "rec off"}));
}

TEST_F(RecCommands, StateHookPausesAndAsksAgain) {
  int asked = 0;
  const auto ask = [&] { ++asked; };
  UiState s = room->state();
  s.my_rec = false;
  session::watch_rec_saved(*app, s, 0, ask);  // no recording: nothing
  EXPECT_EQ(asked, 0);

  ASSERT_TRUE(start());
  struct Look {
    int64_t at_us;
    bool my_rec;
    const char* status;
    int asked;
  };
  // The first unconfirmed look asks at once. 12 s and exactly 13 s are within 3 s of that request,
  // one microsecond more asks again. At 20 s enough time has passed, but the status is not "live";
  // at 21 s the room has confirmed.
  for (const Look& l : {Look{10'000'000, false, "live", 1}, Look{12'000'000, false, "live", 1},
                        Look{13'000'000, false, "live", 1}, Look{13'000'001, false, "live", 2},
                        Look{20'000'000, false, "connecting", 2}, Look{21'000'000, true, "live", 2}}) {
    s.my_rec = l.my_rec;
    s.status = l.status;
    session::watch_rec_saved(*app, s, l.at_us, ask);
    EXPECT_EQ(asked, l.asked) << "at " << l.at_us << " us";
  }
  // Paused while unconfirmed: the sound becomes silence.
  s.my_rec = false;
  session::watch_rec_saved(*app, s, 30'000'000, ask);
  for (int b = 0; b < 25; ++b)
    record::recorder::send(
        record::recorder::AudioBlock{std::vector<float>(1920, 0.5f), std::vector<float>(960, 0.5f), 48000});
  const Json stopped = Json::parse(*rec_stop(ctx));
  const std::string mix = stopped["files"][0].get<std::string>();
  // 25 blocks of 960 frames: the pause keeps the length, so the files stay in step with the time
  // that passed.
  EXPECT_EQ(soxi(mix, "s"), "24000");
  // Squeezing the spaces makes the figure the third field. Every block was sent at 0.5, so a zero
  // maximum means none of it was written.
  EXPECT_EQ(rec_test::run("sox '" + mix + "' -n stat 2>&1 | grep 'Maximum amplitude' | tr -s ' ' | cut -d' ' -f3"),
            "0.000000\n");
}

// The shell's handle with its events kept; a test waits for one with a safety cap.
struct EventHandle final : core::ShellHandle {
  // May be called from a thread other than the test's, hence the lock and the wake-up.
  bool emit(std::string_view event, std::string_view json) override {
    std::lock_guard lock(mu);
    events.emplace_back(event, json);
    cv.notify_all();
    return true;
  }
  bool set_zoom(std::string_view, double) override { return false; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}
  // The predicate also covers an event that came before the wait began. False means that 30
  // seconds passed without one.
  bool wait_one() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return !events.empty(); });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(RecCommands, SessionThatStoppedFinishesTheRecording) {
  auto handle = std::make_shared<EventHandle>();
  app->set_handle(handle);
  ASSERT_TRUE(start());
  UiState s = room->state();
  s.status = "stopped";
  // "stopped" ends the recording instead of pausing it, even though `my_rec` is still true in this
  // state.
  session::watch_rec_saved(*app, s, 0, [] { FAIL() << "asked a stopped room"; });
  // The hook need not have finished the files when it returns; the event marks that they are
  // complete and can be read.
  ASSERT_TRUE(handle->wait_one());
  std::lock_guard lock(handle->mu);
  ASSERT_EQ(handle->events.size(), 1u);
  EXPECT_EQ(handle->events[0].first, "rec-saved");
  const Json j = Json::parse(handle->events[0].second);
  // The event names the folder that holds the recordings, unlike the reply of `rec_stop`, which
  // names the recording's own.
  EXPECT_EQ(j["dir"], record::recorder::music_dir());
  ASSERT_EQ(j["files"].size(), 1u);
  EXPECT_EQ(soxi(j["files"][0].get<std::string>(), "c"), "2");
  EXPECT_EQ(j["why"], "ended");
  EXPECT_FALSE(record::recorder::is_recording());
  EXPECT_TRUE(slot_free());
  session::rec_saved_waiter(*app);  // a second stopped state finds the slot empty
  EXPECT_EQ(handle->events.size(), 1u);
}

}  // namespace
}  // namespace qv_app::record
