#include "app/desktop/windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/core/config.hpp"

namespace qv_app {
namespace {

using desktop::windows::Rect;
using qv_engine::session::UiState;

// The shell double: which windows exist and every request, in order.
class FakeShell final : public desktop::windows::WindowShell {
 public:
  std::map<std::string, shell::WindowSpec> open_windows;
  std::map<std::string, bool> shown;
  std::map<std::string, Rect> placed;
  std::vector<std::string> log;
  std::optional<Rect> main_screen;

  bool exists(std::string_view label) override { return open_windows.contains(std::string(label)); }
  bool open(const shell::WindowSpec& spec) override {
    log.push_back("open " + spec.label);
    if (exists(spec.label)) return false;
    open_windows[spec.label] = spec;
    shown[spec.label] = spec.visible;
    return true;
  }
  void close(std::string_view label) override {
    log.push_back("close " + std::string(label));
    open_windows.erase(std::string(label));
  }
  void show(std::string_view label) override {
    log.push_back("show " + std::string(label));
    if (exists(label)) shown[std::string(label)] = true;
  }
  void place(std::string_view label, const Rect& a) override {
    log.push_back("place " + std::string(label));
    placed[std::string(label)] = a;
  }
  void request_attention(std::string_view label) override { log.push_back("attention " + std::string(label)); }
  std::optional<Rect> screen_of(std::string_view) override { return main_screen; }
};

// Runs main-thread work when the test says so, and timers by a fake clock.
class ManualScheduler final : public desktop::windows::Scheduler {
 public:
  void on_main(std::function<void()> work) override { now_work.push_back(std::move(work)); }
  void after_ms(int64_t ms, std::function<void()> work) override {
    timers.emplace_back(now_ms + ms, std::move(work));
  }
  void run() {
    while (!now_work.empty()) {
      auto batch = std::move(now_work);
      now_work.clear();
      for (auto& w : batch) w();
    }
  }
  void advance(int64_t ms) {
    const int64_t until = now_ms + ms;
    for (;;) {
      run();
      auto next =
          std::min_element(timers.begin(), timers.end(), [](auto& a, auto& b) { return a.first < b.first; });
      if (next == timers.end() || next->first > until) break;
      now_ms = next->first;
      auto work = std::move(next->second);
      timers.erase(next);
      work();
    }
    now_ms = until;
    run();
  }
  size_t queued() const { return now_work.size(); }
  int64_t now_ms = 0;
  std::vector<std::function<void()>> now_work;
  std::vector<std::pair<int64_t, std::function<void()>>> timers;
};

struct Fixture {
  std::shared_ptr<core::App> app = std::make_shared<core::App>();
  std::shared_ptr<FakeShell> sh = std::make_shared<FakeShell>();
  std::shared_ptr<ManualScheduler> sched = std::make_shared<ManualScheduler>();
  qv_platform::ShareTarget target = std::make_shared<qv_platform::MonitorCell>();
  std::vector<bool> cursor;
  std::vector<std::pair<uint32_t, bool>> grants;
  std::shared_ptr<desktop::windows::Controller> c;

  Fixture() {
    app->settings.share_frame = false;
    app->settings.ctl_marker = false;
    desktop::windows::Deps d{.app = app, .shell = sh, .scheduler = sched, .target = target};
    d.set_cursor = [this](bool v) { cursor.push_back(v); };
    d.grant = [this](uint32_t p, bool m) { grants.emplace_back(p, m); };
    c = std::make_shared<desktop::windows::Controller>(std::move(d));
    qv_platform::Monitor m;
    m.id = "1";
    m.x = 100;
    m.y = 50;
    m.w = 1000;
    m.h = 600;
    target->set(m);
  }
  static UiState sharing(uint32_t holder) {
    UiState s;
    s.status = "live";
    s.i_am_host = true;
    s.sharing = true;
    s.control_holder = holder;
    s.control_holder_name = holder ? "Bea" : "";
    s.me = 1;
    s.peers = {{.peer = 1, .uid = 10}, {.peer = 2, .uid = 20}, {.peer = 3, .uid = 30}};
    return s;
  }
};

TEST(Windows, ANewMainWindowGoesWhereItCoversTheLeastOfTheOthers) {
  using qv_app::desktop::windows::beside;
  using qv_app::desktop::windows::Point;
  using qv_app::desktop::windows::Rect;
  const Rect screen{0, 0, 1920, 1080};
  struct Case {
    const char* name;
    std::vector<Rect> taken;
    std::optional<Point> want;
  };
  const Case kCases[] = {
      {"none_keeps_the_centring", {}, std::nullopt},
      {"beside_a_centred_one_top_left", {{320, 140, 1282, 827}}, Point{0, 0}},
      {"top_left_taken_then_bottom_right", {{320, 140, 1282, 827}, {0, 0, 1282, 827}}, Point{640, 280}},
      {"away_from_one_in_the_corner", {{0, 0, 1282, 827}}, Point{640, 280}},
      {"a_small_one_top_left_leaves_bottom_right", {{0, 0, 400, 300}}, Point{640, 280}},
      {"a_small_one_bottom_right_leaves_top_left", {{1500, 800, 400, 280}}, Point{0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(beside(screen, 1280, 800, c.taken), c.want);
  }
  // A screen smaller than the window: it opens at the screen's top left.
  const Rect all[] = {{100, 50, 800, 600}};
  EXPECT_EQ(beside({100, 50, 800, 600}, 1280, 800, all), (Point{100, 50}));
}

TEST(Windows, ControlWindowsFollowTheController) {
  Fixture f;
  f.c->on_state(Fixture::sharing(0));
  EXPECT_EQ(f.sched->queued(), 0u);
  f.sched->run();
  EXPECT_TRUE(f.sh->open_windows.empty());

  f.c->on_state(Fixture::sharing(2));
  f.c->on_state(Fixture::sharing(2));  // the same state again queues nothing
  EXPECT_EQ(f.sched->queued(), 1u);
  f.sched->run();
  EXPECT_EQ(f.cursor, std::vector<bool>{false});
  ASSERT_TRUE(f.sh->exists(core::config::kControlEdge));
  ASSERT_TRUE(f.sh->exists(core::config::kControlBanner));
  const shell::WindowSpec& edge = f.sh->open_windows[std::string(core::config::kControlEdge)];
  EXPECT_EQ(edge.page, "edge.html");
  EXPECT_TRUE(edge.click_through);
  EXPECT_TRUE(edge.keep_above);
  EXPECT_TRUE(edge.transparent);
  EXPECT_FALSE(edge.decorations);
  EXPECT_EQ(f.sh->placed[std::string(core::config::kControlEdge)], (Rect{100, 50, 1000, 600}));
  const shell::WindowSpec& banner = f.sh->open_windows[std::string(core::config::kControlBanner)];
  EXPECT_EQ(std::make_pair(banner.x, banner.y), std::make_pair(390, 60));
  EXPECT_EQ(std::make_pair(banner.width, banner.height), std::make_pair(420, 52));
  EXPECT_FALSE(f.sh->shown[std::string(core::config::kControlBanner)]);
  f.sched->advance(1499);
  EXPECT_FALSE(f.sh->shown[std::string(core::config::kControlBanner)]);
  f.sched->advance(1);
  EXPECT_TRUE(f.sh->shown[std::string(core::config::kControlBanner)]);

  f.c->on_state(Fixture::sharing(0));
  f.sched->run();
  EXPECT_EQ(f.cursor, (std::vector<bool>{false, true}));
  EXPECT_TRUE(f.sh->open_windows.empty());
  EXPECT_EQ(std::vector<std::string>(f.sh->log.end() - 2, f.sh->log.end()),
            (std::vector<std::string>{"close control-banner", "close control-edge"}));
}

TEST(Windows, NoTargetNoWindowsUntilTheNextChange) {
  Fixture f;
  f.target->set(std::nullopt);
  f.c->on_state(Fixture::sharing(2));
  f.sched->run();
  EXPECT_TRUE(f.sh->open_windows.empty());
  EXPECT_TRUE(f.app->control_windows.load());
}

TEST(Windows, ShareFrameWithTheSettingsAndFollowingTheTarget) {
  Fixture f;
  f.app->settings.ctl_marker = true;  // only while somebody controls
  f.c->on_state(Fixture::sharing(0));
  f.sched->run();
  EXPECT_FALSE(f.sh->exists(core::config::kShareFrame));
  f.c->on_state(Fixture::sharing(2));
  f.sched->run();
  ASSERT_TRUE(f.sh->exists(core::config::kShareFrame));
  EXPECT_TRUE(f.sh->shown[std::string(core::config::kShareFrame)]);
  EXPECT_TRUE(f.sh->open_windows[std::string(core::config::kShareFrame)].click_through);
  EXPECT_EQ(f.sh->placed[std::string(core::config::kShareFrame)], (Rect{100, 50, 1000, 600}));

  // The shared window moves: the frame follows within half a second, no sooner.
  qv_platform::Monitor moved = *f.target->get();
  moved.x = 300;
  moved.w = 0.5;
  f.target->set(moved);
  const auto frame_places = [&f] { return std::count(f.sh->log.begin(), f.sh->log.end(), "place share-frame"); };
  const auto places = frame_places();
  f.sched->advance(499);
  EXPECT_EQ(frame_places(), places);
  f.sched->advance(1);
  EXPECT_EQ(f.sh->placed[std::string(core::config::kShareFrame)], (Rect{300, 50, 0.5, 600}));
  f.sched->advance(2000);  // unchanged: not placed again
  EXPECT_EQ(frame_places(), places + 1);

  f.c->on_state(Fixture::sharing(0));
  f.sched->advance(600);
  EXPECT_FALSE(f.sh->exists(core::config::kShareFrame));
  EXPECT_TRUE(f.sched->timers.empty());  // the follower ended with the frame

  // With the frame setting on it shows for the whole share; the left session closes it.
  f.app->settings.share_frame = true;
  f.c->on_state(Fixture::sharing(0));
  f.sched->run();
  EXPECT_TRUE(f.sh->exists(core::config::kShareFrame));
  f.c->on_left();
  f.sched->advance(600);
  EXPECT_FALSE(f.sh->exists(core::config::kShareFrame));
}

TEST(Windows, RequestWindowShowsTheFirstRequest) {
  Fixture f;
  f.sh->open_windows["main"] = {};
  f.sh->main_screen = Rect{0, 0, 1920, 1080};
  UiState s = Fixture::sharing(0);
  s.control_requests = {{2, "Bea"}};
  f.c->on_state(s);
  f.sched->run();
  ASSERT_TRUE(f.sh->exists(core::config::kControlRequest));
  const shell::WindowSpec& w = f.sh->open_windows[std::string(core::config::kControlRequest)];
  EXPECT_EQ(std::make_tuple(w.x, w.y, w.width, w.height), std::make_tuple(710, 36, 500, 164));
  EXPECT_TRUE(w.focusable);
  ASSERT_TRUE(f.app->control_request);
  EXPECT_EQ(f.app->control_request->peer, 2u);
  EXPECT_EQ(f.app->control_request->name, "Bea");

  // A request from another peer replaces the record and keeps the window.
  s.control_requests = {{3, "Cy"}, {2, "Bea"}};
  f.c->on_state(s);
  f.sched->run();
  EXPECT_EQ(f.app->control_request->peer, 3u);
  EXPECT_EQ(std::count(f.sh->log.begin(), f.sh->log.end(), "open control-request"), 1);
  EXPECT_EQ(std::count(f.sh->log.begin(), f.sh->log.end(), "attention main"), 2);

  s.control_requests.clear();
  f.c->on_state(s);
  f.sched->run();
  EXPECT_FALSE(f.sh->exists(core::config::kControlRequest));
  EXPECT_FALSE(f.app->control_request);

  // Without a main window the request opens at the fallback place.
  f.sh->open_windows.erase("main");
  s.control_requests = {{2, "Bea"}};
  f.c->on_state(s);
  f.sched->run();
  const shell::WindowSpec& fallback = f.sh->open_windows[std::string(core::config::kControlRequest)];
  EXPECT_EQ(std::make_pair(fallback.x, fallback.y), std::make_pair(590, 40));
}

TEST(Windows, RememberedPermissionGrantsOncePerRequest) {
  Fixture f;
  f.app->auto_allow[20] = true;  // Bea, mouse only
  UiState s = Fixture::sharing(0);
  s.control_requests = {{2, "Bea"}};
  f.c->on_state(s);
  f.c->on_state(s);  // the request is still pending in the next state: no second grant
  f.sched->run();
  EXPECT_EQ(f.grants, (std::vector<std::pair<uint32_t, bool>>{{2, true}}));
  EXPECT_FALSE(f.sh->exists(core::config::kControlRequest));
  EXPECT_FALSE(f.app->control_request);

  // After the request cleared, a new request from her is granted again.
  s.control_requests.clear();
  f.c->on_state(s);
  s.control_requests = {{2, "Bea"}};
  f.c->on_state(s);
  EXPECT_EQ(f.grants.size(), 2u);

  // Not the host: no request is shown.
  UiState viewer = s;
  viewer.i_am_host = false;
  f.app->auto_allow.clear();
  f.c->on_state(viewer);
  f.sched->run();
  EXPECT_FALSE(f.sh->exists(core::config::kControlRequest));
}

}  // namespace
}  // namespace qv_app
