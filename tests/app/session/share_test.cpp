/*
 * Drives start_screen_share with a fake session and platform and checks what the session is told,
 * what ShareState keeps and how the cursor watchdog and the window follower behave over time. In
 * the Share fixture the platform and the runner point at one now_us, so a start made inside a task
 * is stamped with the simulated time of that pass. A test sets the fakes, starts a share, calls
 * advance_to to run the background passes and then reads what the fakes recorded. The last two
 * tests use ThreadShareRunner with real threads and, where Xvfb starts, a real X display.
 */
#include "app/session/live/share.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <map>

#include "qv_platform/xvfb.hpp"

namespace qv_app {
namespace {

using qv_platform::Bounds;

// Records what the share sends it, without a lock, because the manual runner and the fake capture
// call back on the test's own thread. Tests also write `is_sharing` directly, to play a session
// that ended on its own.
struct FakeSession final : session::ShareSession {
  bool screen_locked() override { return locked; }
  bool sharing() override { return is_sharing; }
  // A refusal is returned before anything is recorded, so `started` lists accepted shares only and
  // `is_sharing` keeps its earlier value.
  std::expected<void, std::string> start_share_with(const std::string& label, uint32_t w, uint32_t h,
                                                    const std::optional<std::string>& daw) override {
    if (!refusal.empty()) return std::unexpected(refusal);
    is_sharing = true;
    started.push_back({label, w, h, daw});
    return {};
  }
  // An empty optional is recorded too: it is the message that the pointer is outside, which
  // differs from sending nothing.
  void send_cursor(std::optional<std::pair<uint16_t, uint16_t>> at) override { cursors.push_back(at); }
  void set_screen_paused(std::string_view reason) override { paused.emplace_back(reason); }
  void set_share_note(std::string_view note) override { notes.emplace_back(note); }
  // Counts the call even when nothing is shared, so a needless stop shows up in `stops`.
  void stop_share() override {
    is_sharing = false;
    ++stops;
  }
  void push_screen_frame(qv_base::ByteView, size_t, size_t, size_t) override { ++frames; }

  struct Start {
    std::string label;
    uint32_t w, h;
    std::optional<std::string> daw;
  };
  bool locked = false;
  std::string refusal;  // the session's answer to start_share_with, when it refuses
  bool is_sharing = false;
  std::vector<Start> started;
  std::vector<std::optional<std::pair<uint16_t, uint16_t>>> cursors;
  std::vector<std::string> paused;
  std::vector<std::string> notes;
  int stops = 0;
  int frames = 0;
};

struct FakeCapture final : session::Capture {
  void stop() override { ++*stops; }
  // The watchdog polls this, so setting `*fail` takes effect at a later pass and not at once.
  bool failed() const override { return *fail; }
  void resize(double, double) override {}
  void set_cursor(bool show) override { cursor = show; }
  void set_region(double x, double y, double w, double h) override { regions.push_back({x, y, w, h}); }
  std::shared_ptr<bool> fail = std::make_shared<bool>(false);
  std::shared_ptr<int> stops = std::make_shared<int>(0);  // outlives the capture
  bool cursor = true;
  std::vector<Bounds> regions;
};

struct FakePlatform final : session::SharePlatform {
  bool screen_access() override { return access; }
  std::vector<session::Monitor> capture_targets() override { return targets; }
  std::vector<session::Monitor> windows() override {
    std::vector<session::Monitor> out;
    for (const session::Monitor& m : targets)
      if (m.window) out.push_back(m);
    return out;
  }
  // An id without an entry has no bounds, which stands for a hidden window. A listed window can
  // still be shared then, as the re-sharing test does.
  std::optional<Bounds> window_bounds(std::string_view id) override {
    if (auto it = bounds.find(std::string(id)); it != bounds.end()) return it->second;
    return std::nullopt;
  }
  std::expected<std::unique_ptr<session::Capture>, std::string> start_capture(const session::Monitor& m,
                                                                              uint32_t fps,
                                                                              session::FrameCallback cb) override {
    // Stored before `start_error` is looked at, so failed tries count as well and the restart
    // tests can read their schedule here. A try that ends earlier, for lack of screen access,
    // leaves no entry.
    start_times_us.push_back(*now_us);
    EXPECT_EQ(fps, 30u);
    captured.push_back(m);
    if (!start_error.empty()) return std::unexpected(start_error);
    // The first frame arrives inside this call, before the caller holds the capture, so the
    // callback cannot depend on it. Two rows of 8 bytes, 2 pixels of 4 bytes each, are exactly the
    // 16 bytes of `frame`.
    cb(qv_base::ByteView(frame), 2, 2, 8);
    auto c = std::make_unique<FakeCapture>();
    last = c.get();
    return c;
  }
  std::optional<std::pair<double, double>> pointer() override { return mouse; }

  const int64_t* now_us = nullptr;
  bool access = true;
  std::vector<session::Monitor> targets;
  std::map<std::string, Bounds> bounds;
  std::string start_error;
  std::vector<int64_t> start_times_us;
  std::vector<session::Monitor> captured;
  // Not owned: the caller keeps the capture, and this pointer is good only as long as it does. A
  // failed start leaves it unchanged.
  FakeCapture* last = nullptr;
  std::optional<std::pair<double, double>> mouse;
  qv_base::Bytes frame = qv_base::Bytes(16, 0x80);
};

// Steps the tasks in time order with the test's clock; nothing sleeps.
struct ManualRunner final : session::ShareRunner {
  struct Entry {
    std::string name;
    std::shared_ptr<session::ShareTask> task;
    int64_t next_us;
  };
  // Queues into `pending` and not `tasks`, because a step can restart the share and so call this.
  // Growing `tasks` at that moment would invalidate the iterator advance_to is working with.
  void run(std::string name, std::shared_ptr<session::ShareTask> task) override {
    const int64_t first = *now_us + task->first_delay_us();
    pending.push_back({std::move(name), std::move(task), first});
  }
  // Runs every pass due up to `until_us`.
  void advance_to(int64_t until_us) {
    // Each round takes in the newly queued tasks and steps the one due first; of equal times the
    // one listed first wins. A pass due exactly at `until_us` still runs. A task that kept
    // returning the current time would keep the loop from ending.
    for (;;) {
      for (auto& e : pending) tasks.push_back(std::move(e));
      pending.clear();
      auto it = std::min_element(tasks.begin(), tasks.end(),
                                 [](const Entry& a, const Entry& b) { return a.next_us < b.next_us; });
      if (it == tasks.end() || it->next_us > until_us) break;
      *now_us = it->next_us;
      // The clock already shows this pass's own time, so a capture started from the step is
      // stamped with it and not with `until_us`.
      const auto next = it->task->step(*now_us);
      if (next) {
        it->next_us = *next;
      } else {
        // Erasing invalidates `it`, so the next round searches afresh.
        tasks.erase(it);
      }
    }
    *now_us = until_us;
  }
  // Looks in `pending` as well, since a task started after the last advance_to is still waiting
  // there.
  size_t running(std::string_view name) const {
    return size_t(std::count_if(tasks.begin(), tasks.end(), [&](const Entry& e) { return e.name == name; }) +
                  std::count_if(pending.begin(), pending.end(), [&](const Entry& e) { return e.name == name; }));
  }

  int64_t* now_us = nullptr;
  std::vector<Entry> tasks, pending;
};

// Fills the integer size and the floating-point area with the same numbers, so one point is one
// pixel here and no scale factor enters the expected values.
session::Monitor display(std::string id, bool primary, double x = 0, double w = 1920) {
  session::Monitor m;
  m.id = std::move(id);
  m.name = "Display";
  m.width = uint32_t(w), m.height = 1080;
  m.x = x, m.w = w, m.h = 1080;
  m.primary = primary;
  return m;
}

session::Monitor window(std::string id, std::string app, double x, double y, double w, double h) {
  session::Monitor m;
  m.id = std::move(id);
  // Built before `app` is moved from in the next statement; the other order would lose the name.
  m.name = app + " - Mix";
  m.app = std::move(app);
  m.window = true;
  m.x = x, m.y = y, m.w = w, m.h = h;
  m.width = uint32_t(w), m.height = uint32_t(h);
  return m;
}

class Share : public ::testing::Test {
 protected:
  Share() {
    platform.now_us = &now_us;
    runner.now_us = &now_us;
    // Reads `session` at each call, so a test can replace or reset it after the fixture is built,
    // as StartErrorsInOrder does.
    ctx.session = [this]() -> std::expected<std::shared_ptr<session::ShareSession>, std::string> {
      if (!session) return std::unexpected("not in a session");
      return session;
    };
    ctx.platform = &platform;
    ctx.state = &state;
    ctx.runner = &runner;
  }

  // In microseconds. It does not begin at zero, so a due time computed without the clock would
  // come out wrong.
  int64_t now_us = 1'000'000;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  FakePlatform platform;
  session::ShareState state;
  ManualRunner runner;
  session::ShareContext ctx;
};

// Each case breaks one condition of a start that would otherwise work, then checks the error text
// and that no target, watchdog or capture stays behind. The cases share one `state` and `runner`,
// so leftovers of one would also disturb the next.
TEST_F(Share, StartErrorsInOrder) {
  platform.targets = {display("1", false, 0), window("w:5", "Editor", 10, 10, 300, 200)};
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* id;
    const char* error;
  };
  const Case kCases[] = {
      {"no_session", [&] { session.reset(); }, "1", "not in a session"},
      {"locked", [&] { session->locked = true; }, "1",
       "Screen sharing opens once you both add each other as contacts."},
      {"no_display", [&] { platform.access = false; }, "1",
       "The X display can't be reached, so the screen can't be shared"},
      {"gone", [] {}, "w:6", "That screen or window is gone - pick it again"},
      {"no_display_listed", [&] { platform.targets = {window("w:5", "Editor", 10, 10, 300, 200)}; }, "",
       "No display found"},
      {"capture_fails", [&] { platform.start_error = "display not found"; }, "1", "display not found"},
      // The session refuses once the capture runs (the role or a lock went meanwhile):
      // the capture is stopped again.
      {"session_refuses", [&] { session->refusal = "Only the host can share the screen."; }, "1",
       "Only the host can share the screen."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The defaults come back before `setup` changes its one thing; the other way round the change
    // would be overwritten.
    session = std::make_shared<FakeSession>();
    platform.access = true;
    platform.start_error.clear();
    platform.targets = {display("1", false, 0), window("w:5", "Editor", 10, 10, 300, 200)};
    c.setup();
    const auto r = session::start_screen_share(ctx, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(state.share_target->get());
    EXPECT_EQ(runner.running("qv-cursor"), 0u);
    // Held only to the end of this round, so the next start is not called with the mutex taken.
    std::lock_guard lock(state.capture_mutex);
    EXPECT_FALSE(state.capture);
  }
}

// Display 1 is being captured when the start for display 2 fails. The result is no share at all,
// not a return to the old one, and the session has to hear of it.
TEST_F(Share, FailedCaptureEndsTheShareItReplaced) {
  platform.targets = {display("1", true), display("2", false, 1920)};
  ASSERT_TRUE(session::start_screen_share(ctx, "1"));
  // Copied before the second start, because the capture `last` points at may be gone afterwards.
  const auto first_stops = platform.last->stops;
  platform.start_error = "screen capture failed: the capture did not start within 10 s";
  const auto r = session::start_screen_share(ctx, "2");
  ASSERT_FALSE(r);
  EXPECT_EQ(*first_stops, 1);               // the old capture was stopped
  EXPECT_FALSE(state.share_target->get());  // and the new target never set
  EXPECT_EQ(session->stops, 1);             // the session no longer shares
  std::lock_guard lock(state.capture_mutex);
  EXPECT_FALSE(state.capture);
}

TEST_F(Share, PicksTheMainDisplayAndAnnouncesIt) {
  // The primary display is listed second, so simply taking the first entry would fail.
  platform.targets = {display("2", false, 1920), display("1", true),
                      window("w:5", "Logic Pro", 480, 0, 960, 1080)};
  ASSERT_TRUE(session::start_screen_share(ctx, ""));
  ASSERT_EQ(platform.captured.size(), 1u);
  EXPECT_EQ(platform.captured[0].id, "1");
  EXPECT_EQ(state.share_target->get()->id, "1");
  ASSERT_EQ(session->started.size(), 1u);
  EXPECT_EQ(session->started[0].label, "Display");
  EXPECT_EQ(session->started[0].w, 1920u);
  // The window's area as fractions of the shared display: 480 / 1920 = 0.25, 0 / 1080 = 0, 960 /
  // 1920 = 0.5 and 1080 / 1080 = 1, as x, y, width and height.
  EXPECT_EQ(session->started[0].daw, "0.2500,0.0000,0.5000,1.0000");
  EXPECT_EQ(session->frames, 1);
  EXPECT_EQ(session::share_preview(*state.preview).at("w"), 2);  // the first frame's thumbnail

  // Only a non-primary display: it is shared.
  platform.targets = {display("2", false, 1920)};
  ASSERT_TRUE(session::start_screen_share(ctx, ""));
  EXPECT_EQ(platform.captured.back().id, "2");

  // Under remote control the capture starts without the pointer.
  std::atomic<bool> controlled{true};
  ctx.controlled = &controlled;
  ASSERT_TRUE(session::start_screen_share(ctx, "2"));
  EXPECT_FALSE(platform.last->cursor);
}

TEST_F(Share, CursorIsSentWhenItMovesEnoughOrCrossesTheEdge) {
  platform.targets = {display("1", true)};
  ASSERT_TRUE(session::start_screen_share(ctx, "1"));
  struct Step {
    std::optional<std::pair<double, double>> mouse;
    std::optional<std::optional<std::pair<uint16_t, uint16_t>>> sent;  // none: nothing sent
  };
  using P = std::pair<uint16_t, uint16_t>;
  // The last pixel maps to 65535, so positions are divided by the size less one: 960 / 1919 *
  // 65535 rounds to 32785, and 540 / 1079 * 65535 to 32798. Movement counts from the last position
  // sent, not the last seen: x = 0.5 gives 17 and is held back, then x = 1.0 gives 34, which is 34
  // away from the sent 0 but only 17 from the pass before.
  const Step kSteps[] = {
      {std::pair{0.0, 0.0}, std::optional<P>(P{0, 0})},   // the first pass always sends
      {std::pair{0.5, 0.0}, std::nullopt},                // 17 of 65535: too small
      {std::pair{1.0, 0.0}, std::optional<P>(P{34, 0})},  // adds up beyond 32
      {std::pair{1919.0, 1079.0}, std::optional<P>(P{65535, 65535})},
      {std::pair{1920.0, 1079.0}, std::optional<P>()},  // past the right edge: outside
      {std::nullopt, std::nullopt},                     // still outside
      {std::pair{960.0, 540.0}, std::optional<P>(P{32785, 32798})},
  };
  int64_t t = now_us;
  for (const Step& s : kSteps) {
    platform.mouse = s.mouse;
    const size_t before = session->cursors.size();
    // 100 ms is one watchdog pass, so each step's pointer is looked at once.
    t += 100'000;
    runner.advance_to(t);
    if (s.sent) {
      ASSERT_EQ(session->cursors.size(), before + 1);
      EXPECT_EQ(session->cursors.back(), *s.sent);
    } else {
      EXPECT_EQ(session->cursors.size(), before);
    }
  }
  // Sharing stops: the watchdog ends.
  session->is_sharing = false;
  runner.advance_to(t + 200'000);
  EXPECT_EQ(runner.running("qv-cursor"), 0u);
}

// The waits are the squares of the try number, counted from when the failure was noticed and not
// from the previous try, so the gaps between tries are 1, 3, 5, 7 and 9 s.
TEST_F(Share, WatchdogRestartsAfterOneFourNineSixteenAndTwentyFiveSeconds) {
  platform.targets = {display("1", true)};
  ASSERT_TRUE(session::start_screen_share(ctx, "1"));
  const int64_t start = now_us;
  *platform.last->fail = true;
  platform.start_error = "the X connection broke";
  // The last try falls 26 s after the start, so this leaves ample time for a sixth one to show up
  // in the count.
  runner.advance_to(start + 60'000'000);

  // Noticed at the tenth pass (1 s), then tries 1, 4, 9, 16 and 25 s later.
  const int64_t noticed = start + 1'000'000;
  ASSERT_EQ(platform.start_times_us.size(), 6u);
  const std::vector<int64_t> want = {noticed + 1'000'000, noticed + 4'000'000, noticed + 9'000'000,
                                     noticed + 16'000'000, noticed + 25'000'000};
  // The first entry is the test's own start, so the comparison skips it.
  EXPECT_EQ(std::vector<int64_t>(platform.start_times_us.begin() + 1, platform.start_times_us.end()), want);
  EXPECT_EQ(session->paused, (std::vector<std::string>{"stopped"}));
  // The sharer is told each time why, and after the last try the share ends, saying so.
  const std::string again = "Your screen share stopped: the X connection broke. Starting it again...";
  // Six notes: one on noticing, when no reason is known yet, four after the failed tries 1 to 4,
  // and the closing one after the fifth.
  EXPECT_EQ(session->notes, (std::vector<std::string>{
                                "Your screen share stopped. Starting it again...", again, again, again, again,
                                "Your screen share stopped: the X connection broke. Share it "
                                "again once it is back."}));
  EXPECT_EQ(session->stops, 1);
  EXPECT_TRUE(runner.tasks.empty());
}

TEST_F(Share, RestartGoesOnWhileTheDisplayIsGoneAndEndsOnSuccess) {
  platform.targets = {display("1", true)};
  ASSERT_TRUE(session::start_screen_share(ctx, "1"));
  *platform.last->fail = true;
  platform.access = false;                        // the X display went away
  runner.advance_to(now_us + 5'000'000);          // noticed at 1 s, tries at 2 s and 5 s
  ASSERT_EQ(platform.start_times_us.size(), 1u);  // no capture could be started
  ASSERT_FALSE(session->notes.empty());
  EXPECT_EQ(
      session->notes.back(),
      "Your screen share stopped: The X display can't be reached, so the screen can't be shared. Starting it "
      "again...");
  EXPECT_EQ(runner.running("qv-cursor"), 1u);  // still trying

  platform.access = true;                 // back
  // The clock stands 5 s after the start, so this runs to 10 s, exactly where the third try falls
  // (1 s + 9 s). It still runs because advance_to includes its limit.
  runner.advance_to(now_us + 5'000'000);  // the third try, 9 s after the failure was noticed
  EXPECT_EQ(platform.start_times_us.size(), 2u);
  // The watchdog that made the restart has to end with it, or two would be counted here.
  EXPECT_EQ(runner.running("qv-cursor"), 1u);  // the new start's own watchdog
  EXPECT_FALSE(*platform.last->fail);
  EXPECT_EQ(session->stops, 0);
}

TEST_F(Share, ACaptureErrorThatMentionsPermissionIsStillRetried) {
  // Only missing screen access ends the restarts, whatever a capture error's text says.
  platform.targets = {display("1", true)};
  ASSERT_TRUE(session::start_screen_share(ctx, "1"));
  *platform.last->fail = true;
  platform.start_error = "no permission to map the shared memory segment";
  runner.advance_to(now_us + 60'000'000);
  EXPECT_EQ(platform.start_times_us.size(), 6u);  // the first start and five tries
}

// Both shares have the same id, so comparing ids cannot tell the first share's tasks that they are
// outdated. They still have to end by themselves within the 600 ms.
TEST_F(Share, ResharingTheSameIdLeavesOneWatchdog) {
  platform.targets = {display("1", true), window("w:5", "Editor", 10, 10, 300, 200)};
  ASSERT_TRUE(session::start_screen_share(ctx, "w:5"));
  ASSERT_TRUE(session::start_screen_share(ctx, "w:5"));
  runner.advance_to(now_us + 600'000);
  EXPECT_EQ(runner.running("qv-cursor"), 1u);
  EXPECT_EQ(runner.running(""), 1u);  // one follower

  // A failure is restarted once, not twice.
  *platform.last->fail = true;
  platform.start_error = "boom";
  // The second share began at 1 s on the clock, so the failure is noticed at 2 s and retried at 3
  // s; the next try, at 6 s, lies beyond the end at 4.6 s. Two starts and one try make three, and
  // a second watchdog would add another.
  runner.advance_to(now_us + 3'000'000);
  EXPECT_EQ(platform.start_times_us.size(), 3u);
}

TEST_F(Share, FollowerMovesTheCaptureWithTheWindow) {
  platform.targets = {window("w:5", "Editor", 10, 10, 300, 200)};
  platform.bounds["w:5"] = Bounds{12, 10, 300, 200};  // the live area differs from the listed one
  ASSERT_TRUE(session::start_screen_share(ctx, "w:5"));
  EXPECT_EQ(state.share_target->get()->x, 12);
  // The follower adjusts the running capture instead of starting a new one, so this pointer stays
  // good for the whole test.
  FakeCapture* cap = platform.last;

  platform.bounds["w:5"] = Bounds{12.5, 10, 301, 200};  // half a point, one point: no change
  runner.advance_to(now_us + 500'000);
  EXPECT_TRUE(cap->regions.empty());
  EXPECT_EQ(state.share_target->get()->x, 12.5);  // the target follows all the same

  // 302 is only one more than the last reading, 301, but two more than the 300 the capture was
  // started with. The change is therefore measured against the region the capture has, which keeps
  // slow resizing from going unnoticed.
  platform.bounds["w:5"] = Bounds{12, 10, 302, 200};  // two points wider
  runner.advance_to(now_us + 500'000);
  ASSERT_EQ(cap->regions.size(), 1u);
  EXPECT_EQ(cap->regions[0], (Bounds{12, 10, 302, 200}));

  platform.bounds.erase("w:5");  // hidden: nothing changes, the follower keeps polling
  runner.advance_to(now_us + 500'000);
  EXPECT_EQ(cap->regions.size(), 1u);
  EXPECT_EQ(runner.running(""), 1u);

  // The fake session still reports sharing, so the cleared target alone has to end the follower.
  state.share_target->set(std::nullopt);  // the share ended
  runner.advance_to(now_us + 500'000);
  EXPECT_EQ(runner.running(""), 0u);
}

}  // namespace
}  // namespace qv_app

namespace qv_app {
namespace {

// A task that counts its passes and ends after `limit` of them.
struct CountingTask final : session::ShareTask {
  CountingTask(int limit, int64_t gap_us) : limit(limit), gap_us(gap_us) {}
  int64_t first_delay_us() const override { return 0; }
  // Runs on the runner's thread while the test reads `passes`, hence the mutex. With a limit of 3
  // the third pass returns no time, so the count stays at 3.
  std::optional<int64_t> step(int64_t now_us) override {
    std::lock_guard lock(mutex);
    ++passes;
    cv.notify_all();
    if (passes >= limit) return std::nullopt;
    return now_us + gap_us;
  }
  int limit;
  int64_t gap_us;
  std::mutex mutex;
  std::condition_variable cv;
  int passes = 0;
};

TEST(ThreadShareRunner, RunsTasksToTheirEndAndStopsTheRest) {
  auto quick = std::make_shared<CountingTask>(3, 0);
  auto slow = std::make_shared<CountingTask>(1000, 3'600'000'000);  // next pass in an hour
  {
    // Declared before the two locks, which are therefore released first: a task that needs its
    // mutex to finish is not held up while the destructor ends the runner.
    session::ThreadShareRunner runner;
    runner.run("qv-cursor", quick);
    runner.run("", slow);
    std::unique_lock lock(quick->mutex);
    ASSERT_TRUE(quick->cv.wait_for(lock, std::chrono::seconds(10), [&] { return quick->passes == 3; }));
    std::unique_lock slow_lock(slow->mutex);
    ASSERT_TRUE(slow->cv.wait_for(slow_lock, std::chrono::seconds(10), [&] { return slow->passes == 1; }));
  }  // the slow task's wait is cut short: destruction returns
  EXPECT_EQ(quick->passes, 3);
  EXPECT_EQ(slow->passes, 1);
}

}  // namespace
}  // namespace qv_app

namespace qv_app {
namespace {

// A session that only collects frames.
struct FrameSession final : session::ShareSession {
  bool screen_locked() override { return false; }
  // Fixed at true, so the session gives the share's tasks no reason to end; destroying the runner
  // ends them.
  bool sharing() override { return true; }
  std::expected<void, std::string> start_share_with(const std::string& label, uint32_t, uint32_t,
                                                    const std::optional<std::string>&) override {
    std::lock_guard lock(mutex);
    labels.push_back(label);
    return {};
  }
  void send_cursor(std::optional<std::pair<uint16_t, uint16_t>>) override {}
  void set_screen_paused(std::string_view) override {}
  void set_share_note(std::string_view) override {}
  void stop_share() override {}
  // Frames arrive while the test waits on `cv`, so the mutex guards every field written here. The
  // size is checked against bytes per row, since rows may be longer than their pixels.
  void push_screen_frame(qv_base::ByteView px, size_t w, size_t h, size_t bpr) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(px.size(), bpr * h);
    width = w, height = h, ++frames;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> labels;
  size_t width = 0, height = 0, frames = 0;
};

TEST(ShareX, SharesTheDisplayOfTheXServer) {
  if (!qv_test::start_xvfb()) GTEST_SKIP() << "Xvfb is not available";
  auto session = std::make_shared<FrameSession>();
  auto platform = session::make_x11_share_platform({});
  // Declared before the runner, so the runner is destroyed first and its tasks no longer use the
  // state when it goes.
  session::ShareState state;
  session::ThreadShareRunner runner;
  session::ShareContext ctx{
      [&]() -> std::expected<std::shared_ptr<session::ShareSession>, std::string> { return session; },
      platform.get(), &state, &runner};
  ASSERT_TRUE(session::start_screen_share(ctx, ""));
  {
    // Released at the end of this block, because push_screen_frame takes the same mutex and ending
    // the capture below could otherwise wait on a blocked frame.
    std::unique_lock lock(session->mutex);
    ASSERT_TRUE(session->cv.wait_for(lock, std::chrono::seconds(10), [&] { return session->frames >= 3; }));
    EXPECT_EQ(session->width, 1920u);
    EXPECT_EQ(session->height, 1080u);
    EXPECT_EQ(session->labels, (std::vector<std::string>{"Display 1"}));
  }
  // The preview is scaled down by 1920 / 320 = 6, and 1080 / 6 = 180. The fake platform's 2 by 2
  // frame, by contrast, keeps its size.
  EXPECT_EQ(session::share_preview(*state.preview).at("w"), 320);
  EXPECT_EQ(session::share_preview(*state.preview).at("h"), 180);
  std::lock_guard lock(state.capture_mutex);
  // The runner's tasks are still alive here and may look at the capture too, hence the lock.
  state.capture.reset();
}

}  // namespace
}  // namespace qv_app
