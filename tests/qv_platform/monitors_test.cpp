/*
 * Tests how displays and windows are found, named and measured. The first tests feed hand-made
 * monitors, windows and displays to the pure functions, so their geometry can be worked out on
 * paper. The MonitorsX tests then create real windows on an Xvfb display through a separate client
 * and check what the listing and the bounds lookup report.
 */
#include "qv_platform/monitors.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "qv_platform/x11.hpp"
#include "qv_platform/xvfb.hpp"

namespace qv_platform {
namespace {

TEST(ParseIdNumber, Cases) {
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
    const char* error;
  };
  // A bad digit outranks overflow: eleven nines are too large, but the same digits followed by x
  // are an invalid digit. One leading plus is accepted, though not on its own, and 4294967295 is
  // the largest value that fits.
  const Case kCases[] = {
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"42", 42, nullptr},
      {"+42", 42, nullptr},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"x1", std::nullopt, "invalid digit found in string"},
      {"4294967295", 4294967295u, nullptr},
      {"4294967296", std::nullopt, "number too large to fit in target type"},
      {"99999999999", std::nullopt, "number too large to fit in target type"},
      {"99999999999x", std::nullopt, "invalid digit found in string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_id_number(c.text);
    if (c.value) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(WindowName, JoinsAndCutsAtCharacters) {
  EXPECT_EQ(window_name("Logic Pro", "Mix"), "Logic Pro - Mix");
  EXPECT_EQ(window_name("Editor", ""), "Editor");
  // 78 ASCII characters then two-byte characters: the cut falls after the 80th character.
  const std::string title = std::string(70, 'a') + "éééééé";
  // The limit counts characters, not bytes: "App - " is 6 and the 70 letters make 76, so four of
  // the six accented letters fit in 80, giving 84 bytes.
  const std::string name = window_name("App", title);
  EXPECT_EQ(name, "App - " + std::string(70, 'a') + "éééé");
}

Monitor display_at(double x, double y, double w, double h) {
  Monitor m;
  m.id = "1";
  m.x = x, m.y = y, m.w = w, m.h = h;
  return m;
}

Monitor window_of(std::string app, std::string name, double x, double y, double w, double h) {
  Monitor m;
  m.window = true;
  m.app = std::move(app);
  m.name = std::move(name);
  m.x = x, m.y = y, m.w = w, m.h = h;
  return m;
}

TEST(DawRectOn, PicksTheLargestCentredWindow) {
  const Monitor d = display_at(0, 0, 1000, 500);
  struct Case {
    const char* name;
    std::vector<Monitor> windows;
    std::optional<std::string> want;
  };
  // The wanted string is x, y, width and height as fractions of the display, after clipping to it.
  // For hangs_over_right_edge the window spans 700 to 1100 and its centre, 900, is on the display;
  // 300 of its 400 units remain, hence 0.3000. In centre_off_display the centre is at 1250, past
  // the right edge at 1000, so the window is not considered.
  const Case kCases[] = {
      {"none", {window_of("Editor", "Editor - notes", 0, 0, 500, 500)}, std::nullopt},
      {"by_name", {window_of("", "Logic Pro - Mix", 250, 0, 750, 500)}, "0.2500,0.0000,0.7500,1.0000"},
      {"centre_off_display", {window_of("REAPER", "REAPER", 1000, 0, 500, 500)}, std::nullopt},
      {"hangs_over_right_edge",
       {window_of("Bitwig Studio", "x", 700, 100, 400, 200)},
       "0.7000,0.2000,0.3000,0.4000"},
      {"equal_areas_later_wins",
       {window_of("Cubase", "a", 0, 0, 100, 100), window_of("Nuendo", "b", 500, 250, 100, 100)},
       "0.5000,0.5000,0.1000,0.2000"},
      {"case_sensitive", {window_of("reaper", "bitwig", 0, 0, 100, 100)}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(daw_rect_on(d, c.windows), c.want);
  }
}

x11::TopWindow top(uint32_t id, x11::Rect r, std::optional<uint32_t> pid, bool viewable = true) {
  x11::TopWindow w;
  w.id = id;
  w.rect = r;
  w.pid = pid;
  w.viewable = viewable;
  return w;
}

// Windows sharing a pid are joined into one rectangle, which is then cut to a single display.
TEST(WindowRegion, UnionOfTheApplicationClippedToItsDisplay) {
  const std::vector<x11::Display> displays = {{1, "a", {0, 0, 1920, 1080}, true},
                                              {2, "b", {1920, 0, 1280, 1024}, false}};
  struct Case {
    const char* name;
    std::vector<x11::TopWindow> windows;
    uint32_t id;
    std::optional<x11::Rect> want;
  };
  // In with_sibling the two windows of pid 7 span 100 to 1000 across and 100 to 500 down, so the
  // region is 900 by 400; the window of pid 8 adds nothing. In clipped_to_display_of_centre the
  // centre is at x 2000, on the second display, which keeps 1920 to 2200, or 280. In
  // clipped_under_32 only 1080 - 1049 = 31 rows remain, too few for a region.
  const Case kCases[] = {
      {"single", {top(10, {100, 100, 300, 200}, 7)}, 10, x11::Rect{100, 100, 300, 200}},
      {"with_sibling",
       {top(10, {100, 100, 300, 200}, 7), top(11, {500, 100, 500, 400}, 7), top(12, {0, 0, 1900, 1000}, 8)},
       10,
       x11::Rect{100, 100, 900, 400}},
      {"small_sibling_ignored",
       {top(10, {100, 100, 300, 200}, 7), top(11, {600, 600, 39, 100}, 7)},
       10,
       x11::Rect{100, 100, 300, 200}},
      {"hidden_sibling_ignored",
       {top(10, {100, 100, 300, 200}, 7), top(11, {600, 600, 100, 100}, 7, false)},
       10,
       x11::Rect{100, 100, 300, 200}},
      {"no_pid_stands_alone",
       {top(10, {100, 100, 300, 200}, std::nullopt), top(11, {600, 600, 100, 100}, std::nullopt)},
       10,
       x11::Rect{100, 100, 300, 200}},
      {"clipped_to_display_of_centre", {top(10, {1800, 100, 400, 300}, 7)}, 10, x11::Rect{1920, 100, 280, 300}},
      {"clipped_under_32", {top(10, {100, 1049, 300, 200}, 7)}, 10, std::nullopt},
      {"unknown", {top(10, {100, 100, 300, 200}, 7)}, 11, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = x11::window_region(displays, c.windows, c.id);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->region, *c.want);
    }
  }
  // Off every display: the first display.
  const auto off = x11::window_region(displays, {top(10, {-500, 100, 540, 200}, 7)}, 10);
  // The window spans -500 to 40 with its centre at -230, so the first display keeps a strip 40
  // wide, which is still large enough.
  ASSERT_TRUE(off);
  EXPECT_EQ(off->display.id, 1u);
  EXPECT_EQ(off->region, (x11::Rect{0, 100, 40, 200}));
}

class MonitorsX : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the tests below can rely on
    // a display.
    if (!qv_test::start_xvfb()) GTEST_SKIP() << "Xvfb is not available";
  }
};

TEST_F(MonitorsX, ListsTheDisplay) {
  const auto displays = list_monitors();
  ASSERT_EQ(displays.size(), 1u);
  const Monitor& d = displays[0];
  EXPECT_EQ(d.name, "Display 1");
  EXPECT_TRUE(d.primary);
  EXPECT_FALSE(d.window);
  EXPECT_EQ(d.width, 1920u);
  EXPECT_EQ(d.height, 1080u);
  EXPECT_EQ(d.w, 1920);
  // A display id is a bare number, while window ids carry the "w:" prefix.
  EXPECT_TRUE(parse_id_number(d.id));
}

TEST_F(MonitorsX, ListsNormalWindowsOfOtherApplications) {
  // The windows exist only while this client's connection is open, so it has to outlive the
  // listing and the bounds lookup.
  qv_test::XClient x;
  // Any value other than this process's own pid will do, as windows carrying our pid are left out
  // of the list.
  const uint32_t other = uint32_t(getpid()) + 1;
  const auto mix = x.create_window({.x = 50,
                                    .y = 60,
                                    .w = 200,
                                    .h = 150,
                                    .pid = other + 1,
                                    .instance = "logic",
                                    .app = "Logic Pro",
                                    .title = "Mix"});
  // One unit narrower than the 200 of the Mix window, which is listed.
  x.create_window({.x = 0, .y = 0, .w = 199, .h = 600, .pid = other, .app = "Narrow"});
  x.create_window({.x = 0, .y = 0, .w = 400, .h = 400, .pid = other, .app = "Popup", .override_redirect = true});
  x.create_window({.x = 0, .y = 0, .w = 400, .h = 400, .pid = uint32_t(getpid()), .app = "Ours"});
  // Left out by its application name alone, since its pid is not ours.
  x.create_window({.x = 0, .y = 0, .w = 400, .h = 400, .pid = other, .app = std::string(kOwnAppName)});
  // Given neither a pid nor a title: it is still listed, and its name is just the application's.
  const auto untitled = x.create_window({.x = 300, .y = 300, .w = 300, .h = 200, .app = "Editor"});

  const auto windows = list_windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].id, "w:" + std::to_string(mix));
  EXPECT_EQ(windows[0].name, "Logic Pro - Mix");
  EXPECT_EQ(windows[0].app, "Logic Pro");
  EXPECT_EQ(windows[0].width, 200u);
  EXPECT_EQ(windows[0].height, 150u);
  EXPECT_EQ(windows[0].x, 50);
  EXPECT_TRUE(windows[0].window);
  EXPECT_TRUE(is_daw_window(windows[0]));
  EXPECT_EQ(windows[1].id, "w:" + std::to_string(untitled));
  EXPECT_EQ(windows[1].name, "Editor");

  const auto b = window_bounds("w:" + std::to_string(mix));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Bounds{50, 60, 200, 150}));
  // These cover an empty number, a non-digit, a missing prefix, a negative number and a
  // well-formed id that matches no window.
  for (const char* bad : {"w:", "w:x1", "12", "w:-3", "w:999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(window_bounds(bad));
  }
}

}  // namespace
}  // namespace qv_platform
