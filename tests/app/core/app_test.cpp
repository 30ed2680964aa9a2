/*
 * Checks the application core: where its data lives, what its accessors answer, and how a session
 * is left and the program quit. The AppState fixture opens a log in a private home and builds an
 * App; record_services puts in hooks that append their names to one list, and join_fake_session
 * installs a live slot around a session made of fakes. Leaving and quitting are judged by the
 * order of that list, the events caught by RecordingHandle, the log text and what remains in the
 * slot. With a session live, quitting goes through leaving, so the same steps appear in both.
 */
#include "app/core/app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>

#include "app/core/applog.hpp"
#include "app/voice/audio.hpp"
#include "app/record/recording.hpp"
#include "app/desktop/startup.hpp"
#include "app/session/lifecycle.hpp"
#include "app/home.hpp"
#include "qv_engine/net/net.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"

namespace qv_app {
namespace {

using qv_app::testing::PrivateHome;
namespace fakes = qv_engine::session::fakes;

// The shell's handle with its events recorded.
struct RecordingHandle final : core::ShellHandle {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  bool emit(std::string_view event, std::string_view json) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, json);
    return true;
  }
  bool set_zoom(std::string_view, double) override { return true; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}
};

class AppState : public PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    // The log opens once the private home is in place and closes before that home is taken down.
    core::applog::init(core::kVersion);
    app = std::make_shared<core::App>();
  }
  void TearDown() override {
    core::applog::shutdown();
    PrivateHome::TearDown();
  }
  // Services that note each call in `calls`.
  void record_services() {
    // The lock is needed because a service may run on another thread, as the upload does when
    // quitting stops waiting for it.
    auto note = [this](std::string what) {
      std::lock_guard lock(calls_mutex);
      calls.push_back(std::move(what));
    };
    // The role is given only while the App still has its session, so a returned "host" shows that
    // leaving asks for the report before it drops the slot.
    app->services.diag_session_role = [this, note](core::App&) -> std::optional<core::DiagReport> {
      note("diag_session_role");
      if (!app->current_session()) return std::nullopt;
      return core::DiagReport{.role = "host"};
    };
    app->services.stop_translator = [note](core::App&) { note("stop_translator"); };
    app->services.clipbuf_wipe = [note] { note("clipbuf_wipe"); };
    app->services.door_close_on_quit = [note](core::App&) { note("door_close_on_quit"); };
    app->services.stop_sound_share = [note](core::App&) { note("stop_sound_share"); };
    app->services.diag_upload = [note](core::App&, const core::DiagReport& r) { note("diag_upload " + r.role); };
  }
  std::shared_ptr<qv_engine::session::Session> join_fake_session() {
    auto s =
        qv_engine::session::Session::assemble({}, fakes_.neighbours(), {}, qv_engine::net::Sender(clock_), clock_);
    // The fixture keeps its own reference to the slot, so a test can look into it after the App
    // has let go.
    slot = std::make_shared<core::LiveSlot>();
    slot->session = s;
    app->set_live_slot(slot);
    return s;
  }
  std::string log() const { return slurp(core::applog::log_path()); }

  std::shared_ptr<core::App> app;
  std::shared_ptr<core::LiveSlot> slot;  // the one join_fake_session installed
  std::mutex calls_mutex;
  std::vector<std::string> calls;

 private:
  qv_base::FakeClock clock_;
  fakes::Fakes fakes_;
};

TEST_F(AppState, SupportDir) {
  EXPECT_EQ(core::support_dir(), root() + "/.local/share/com.quorvel.session");
  ::setenv("XDG_DATA_HOME", "/data/here", 1);
  EXPECT_EQ(core::support_dir(), "/data/here/com.quorvel.session");
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(core::support_dir(), root() + "/.local/share/com.quorvel.session");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(core::support_dir(), ".local/share/com.quorvel.session");
}

TEST_F(AppState, Accessors) {
  EXPECT_EQ(app->current_session().error(), core::CommandError::not_in_session());
  EXPECT_EQ(app->current_token().error(), core::CommandError::signed_out());
  app->token = core::DeviceToken{"bearer", "Ann", "ann"};
  EXPECT_EQ(app->current_token().value(), "bearer");
  auto first = std::make_shared<RecordingHandle>();
  app->set_handle(first);
  app->set_handle(std::make_shared<RecordingHandle>());  // set once
  EXPECT_EQ(app->handle(), first);
  // A clock counting seconds would give a number a thousand times smaller and fail here.
  EXPECT_GT(core::now_ms(), 1'700'000'000'000);
}

TEST(AppServices, StartUpNamesTheEntriesLeftEmpty) {
  core::Services services;
  // The two assignments below must shorten this list by exactly two, which ties each name to its
  // own hook.
  const std::vector<std::string_view> all = services.unwired();
  for (std::string_view name : {"diag_start", "start_translator", "on_second_instance"})
    EXPECT_EQ(std::ranges::count(all, name), 1) << name;
  services.diag_start = [](const std::shared_ptr<core::App>&) {};
  services.start_translator = [](core::App&, std::shared_ptr<qv_engine::session::Session>, std::string) {};
  const std::vector<std::string_view> left = services.unwired();
  EXPECT_EQ(left.size(), all.size() - 2);
  for (std::string_view gone : {"diag_start", "start_translator"})
    EXPECT_EQ(std::ranges::count(left, gone), 0) << gone;
}

TEST_F(AppState, LeaveWithoutSession) {
  record_services();
  app->auto_allow[42] = true;
  auto joined = std::make_shared<core::LiveSlot>();
  // A slot can say joined while holding no session. Leaving still runs the teardown and clears the
  // slot and the auto_allow entries, but has no report to return.
  joined->joined = core::JoinedSession{"AAAAAAAAAAAAAAAAAAAAAA", "t"};
  app->set_live_slot(joined);
  EXPECT_EQ(session::leave_session(*app), std::nullopt);
  EXPECT_TRUE(app->auto_allow.empty());
  EXPECT_FALSE(app->live_slot());
  EXPECT_EQ(calls, (std::vector<std::string>{"diag_session_role", "stop_translator", "clipbuf_wipe"}));
}

TEST_F(AppState, LeaveTakesEverythingDown) {
  record_services();
  auto handle = std::make_shared<RecordingHandle>();
  app->set_handle(handle);
  auto session = join_fake_session();
  ::unsetenv("XDG_MUSIC_DIR");
  auto recording = record::recorder::start({.title = "left", .stamp = "2026-02-03 04-05", .picture = false});
  ASSERT_TRUE(recording) << recording.error().message();
  const std::string dir = (*recording)->dir();
  // The slot becomes the owner, so ending the recording is left to leave_session.
  slot->recording = std::move(*recording);
  // Called from within leave_session, the hook sees the moment itself: is_recording() must already
  // be false when the capture is stopped.
  slot->capture_stop = [this] {
    calls.push_back("capture_stop");
    EXPECT_FALSE(record::recorder::is_recording()) << "the recording ends before the capture";
  };
  auto voice = std::make_shared<voice::audio::VoiceAudio>();
  slot->voice = voice;

  const auto report = session::leave_session(*app);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->role, "host");
  EXPECT_EQ(calls,
            (std::vector<std::string>{"diag_session_role", "stop_translator", "capture_stop", "clipbuf_wipe"}));
  // Two references existed while the slot held one. The fixture's slot is still alive, so a count
  // of 1 means leaving emptied the field and did not merely drop the slot.
  EXPECT_EQ(voice.use_count(), 1);  // the slot's reference is gone
  EXPECT_FALSE(app->current_session());
  EXPECT_FALSE(app->live_slot());
  EXPECT_FALSE(slot->recording);
  EXPECT_EQ(session->state().status, "stopped");
  ASSERT_EQ(handle->events.size(), 1u);
  EXPECT_EQ(handle->events[0].first, "rec-saved");
  // The file name is built from the stamp, the title and "mix" inside the recording's own folder,
  // while "dir" in the event names the music folder.
  EXPECT_EQ(handle->events[0].second, "{\"dir\":\"" + record::recorder::music_dir() + "\",\"files\":[\"" + dir +
                                          "/2026-02-03 04-05 left - mix.wav\"],\"why\":\"left\"}");
  EXPECT_NE(log().find("INFO  QuorvelSession: recording finished on leave: 1 file(s)"), std::string::npos);
}

TEST_F(AppState, LeaveBeforeTheShellRunsStillFinishesTheRecording) {
  ::unsetenv("XDG_MUSIC_DIR");
  auto recording = record::recorder::start({.title = "early", .picture = false});
  ASSERT_TRUE(recording);
  std::shared_ptr<record::recorder::Recording> r = std::move(*recording);
  auto holder = std::make_shared<core::LiveSlot>();
  holder->recording = r;
  app->set_live_slot(holder);
  // No handle and no services are set here: the recording has to be finished even when there is
  // nobody to tell.
  EXPECT_EQ(session::leave_session(*app), std::nullopt);
  EXPECT_FALSE(record::recorder::is_recording());
  EXPECT_FALSE(r->status().on);
}

TEST_F(AppState, QuitCleanupRunsOnce) {
  record_services();
  desktop::quit_cleanup(app);
  desktop::quit_cleanup(app);
  EXPECT_EQ(calls, std::vector<std::string>{"door_close_on_quit"});  // no session: stops there
}

TEST_F(AppState, QuitCleanupLeavesAndUploads) {
  record_services();
  auto session = join_fake_session();
  desktop::quit_cleanup(app);
  // The door closes and sound sharing stops ahead of the leave. The upload comes last because it
  // sends the report that leaving returned, here with the role host.
  EXPECT_EQ(calls, (std::vector<std::string>{"door_close_on_quit", "stop_sound_share", "diag_session_role",
                                             "stop_translator", "clipbuf_wipe", "diag_upload host"}));
  EXPECT_EQ(session->state().status, "stopped");
  EXPECT_NE(log().find("INFO  QuorvelSession: quitting: leaving the session first"), std::string::npos);
}

TEST_F(AppState, QuitCleanupDoesNotWaitForeverForTheUpload) {
  record_services();
  // The upload blocks on release, so quit_cleanup can return only by giving up after its 20 ms.
  // The lambda uses both latches by reference on another thread, which is why the test releases it
  // and waits for finished before they go out of scope.
  std::latch release(1), finished(1);
  app->services.diag_upload = [&](core::App&, const core::DiagReport&) {
    release.wait();  // a service that does not answer
    finished.count_down();
  };
  join_fake_session();
  desktop::quit_cleanup(app, std::chrono::milliseconds(20));
  EXPECT_NE(log().find("WARN  QuorvelSession: quitting: the last diagnostics upload did not finish in 20 ms"),
            std::string::npos);
  release.count_down();
  finished.wait();
}

TEST_F(AppState, SessionStateGoesToThePages) {
  int synced = 0;
  // The callback runs for both states, but the event to the pages needs a handle, so two calls
  // give a synced of 2 and one event.
  const auto notify = session::on_session_state(*app, [&](const qv_engine::session::UiState&) { ++synced; });
  qv_engine::session::UiState state;
  state.status = "live";
  notify(state);  // before the shell runs: nothing to emit to
  auto handle = std::make_shared<RecordingHandle>();
  app->set_handle(handle);
  notify(state);
  EXPECT_EQ(synced, 2);
  ASSERT_EQ(handle->events.size(), 1u);
  EXPECT_EQ(handle->events[0].first, "state");
  EXPECT_EQ(handle->events[0].second, qv_engine::session::state_json(state));
}

TEST_F(AppState, ALeftSessionsLastStatesStayAwayFromThePages) {
  auto handle = std::make_shared<RecordingHandle>();
  app->set_handle(handle);
  int synced = 0;
  // One flag is shared by the notifier and the slot. leave_session is given just the App, so the
  // flag in the slot is its way to silence a notifier handed out earlier.
  auto to_pages = std::make_shared<std::atomic<bool>>(true);
  const auto notify = session::on_session_state(
      *app, [&](const qv_engine::session::UiState&) { ++synced; }, to_pages);
  auto joined = std::make_shared<core::LiveSlot>();
  joined->to_pages = to_pages;
  app->set_live_slot(joined);
  qv_engine::session::UiState state;
  state.status = "live";
  notify(state);
  (void)session::leave_session(*app);
  state.status = "stopped";
  notify(state);  // on its way out: the windows still follow, the pages do not hear it
  EXPECT_EQ(synced, 2);
  ASSERT_EQ(handle->events.size(), 1u);
  EXPECT_EQ(handle->events[0].second.find("\"stopped\""), std::string::npos);
}

TEST_F(AppState, VideoEncoderFallsBackToSoftware) {
  // The first call gives a factory and the second builds the encoder, which must be a software one
  // and not null.
  const auto make = session::make_video_encoder(true);
  const auto encoder = make(2'000'000, 30.0f, qv_engine::video::Quality::kSmooth);
  ASSERT_TRUE(encoder);
  EXPECT_FALSE(encoder->is_hardware());
}

}  // namespace
}  // namespace qv_app
