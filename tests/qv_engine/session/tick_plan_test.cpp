// The full tick's decisions on tables: the viewer's report, the sharer's reading of its
// viewers (capabilities by age and roster, parity loss, late pressure), the crop and send
// size, the round-trip reference, and the footer's path, offset, own-ask expiry and grade.
#include "qv_engine/session/tick_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv_engine::session {
namespace {

// The tests count in microseconds: the ask that is a minute old lies 60'000'000 back. The planners
// take the time as an argument, so a row can set a mark exactly on a limit or one microsecond
// before it. The value must stay above the oldest age used, or a mark would turn negative.
constexpr int64_t kNow = 100'000'000;
// Width in the upper 32 bits, height in the lower. The width is widened before the shift, since
// shifting a 32-bit int by 32 is undefined.
constexpr uint64_t kFullHd = (uint64_t(1920) << 32) | 1080;

// The tables depend on these numbers: member 1 is the session itself with uid 101, member 2 the
// viewer with uid 102, and a peer such as 9 is not in the room. The announced 1280 x 720 differs
// from the captured size, so a result shows which of the two was used.
UiState sharer_ui() {
  UiState ui;
  ui.status = "live";
  ui.me = 1;
  ui.i_am_host = true;
  ui.sharing = true;
  ui.screen_on = true;
  ui.screen_w = 1280;
  ui.screen_h = 720;
  ui.peers = {PeerView{.peer = 1, .uid = 101}, PeerView{.peer = 2, .uid = 102}};
  return ui;
}

// Starts from a sharer whose encoder sends over a working datagram path, with no loss figure and
// default tuning. Each test then changes the fields its rows are about, so a different result can
// be traced to them.
MediaTickInputs inputs(const UiState& ui, const MediaShared& m) {
  return {.ui = ui,
          .media = m,
          .sending = true,
          .datagram_up = true,
          .capture_size = kFullHd,
          .worst_loss = std::nullopt,
          .tuning = {}};
}

// A report needs a screen that is on and a session that is not the host. Forbidding parity in this
// process does not stop the report, it only clears the report's fec flag.
TEST(TickPlan, ViewerReportsWhileWatching) {
  struct Case {
    const char* name;
    bool host, screen_on, parity_allowed;
    bool report;
  };
  const Case cases[] = {
      {"watching", false, true, true, true},
      {"watching, parity off in this process", false, true, false, true},
      {"screen off", false, false, true, false},
      {"sharing host", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UiState ui;
    ui.i_am_host = c.host;
    ui.screen_on = c.screen_on;
    MediaShared m;
    m.late_ms = 120.5;
    m.frames_lost = 3;
    m.frames_received = 40;
    m.need_w = 800;
    m.need_h = 450;
    m.view_rect = video::Viewport{0.25, 0, 0.5, 1};
    MediaTickInputs in = inputs(ui, m);
    in.down_kbps = 2500;
    in.parity_allowed = c.parity_allowed;
    const MediaTickPlan p = plan_media_tick(in, kNow);
    ASSERT_EQ(p.viewer_report.has_value(), c.report);
    if (c.report) {
      EXPECT_EQ(p.viewer_report->late_ms, 120.5);
      EXPECT_EQ(p.viewer_report->lost, 3u);
      EXPECT_EQ(p.viewer_report->kbps, 2500u);
      EXPECT_EQ(p.viewer_report->frames, 40u);
      EXPECT_EQ(p.viewer_report->need_w, 800u);
      EXPECT_EQ(p.viewer_report->need_h, 450u);
      EXPECT_EQ(p.viewer_report->fec, c.parity_allowed);
      ASSERT_TRUE(p.viewer_report->view.has_value());
      EXPECT_EQ(p.viewer_report->view->x, 0.25);
    }
    // The diagnostics take the figures only with the report that resets them.
    EXPECT_EQ(p.viewer_late_ms, c.report ? 120.5 : 0.0);
    EXPECT_EQ(p.viewer_lost, c.report ? 3u : 0u);
  }
}

// A capability counts while its mark is less than 4 s old and its viewer is still in the roster:
// 3'999'999 us passes, 4'000'000 does not, and a mark ahead of the clock counts as fresh. Both
// features also need sharing and a sending encoder. Beyond that, refinement is off in an
// end-to-end room, while parity needs the datagram path instead.
TEST(TickPlan, ViewerCapabilitiesCountWhileYoungAndListed) {
  struct Case {
    const char* name;
    uint32_t peer;
    int64_t seen_at;
    bool ui_sharing = true, sending = true, datagram_up = true, e2e = false, refine_enabled = true,
         parity_allowed = true;
    bool refine_on, parity_on;
  };
  const Case cases[] = {
      {.name = "just seen", .peer = 2, .seen_at = kNow, .refine_on = true, .parity_on = true},
      {.name = "just under the life",
       .peer = 2,
       .seen_at = kNow - 3'999'999,
       .refine_on = true,
       .parity_on = true},
      {.name = "the life", .peer = 2, .seen_at = kNow - 4'000'000, .refine_on = false, .parity_on = false},
      {.name = "seen in the future", .peer = 2, .seen_at = kNow + 1'000'000, .refine_on = true, .parity_on = true},
      {.name = "viewer left", .peer = 9, .seen_at = kNow, .refine_on = false, .parity_on = false},
      {.name = "end-to-end room", .peer = 2, .seen_at = kNow, .e2e = true, .refine_on = false, .parity_on = true},
      {.name = "refinement off",
       .peer = 2,
       .seen_at = kNow,
       .refine_enabled = false,
       .refine_on = false,
       .parity_on = true},
      {.name = "relay stream only",
       .peer = 2,
       .seen_at = kNow,
       .datagram_up = false,
       .refine_on = true,
       .parity_on = false},
      {.name = "parity off",
       .peer = 2,
       .seen_at = kNow,
       .parity_allowed = false,
       .refine_on = true,
       .parity_on = false},
      {.name = "encoder not sending",
       .peer = 2,
       .seen_at = kNow,
       .sending = false,
       .refine_on = false,
       .parity_on = false},
      {.name = "not sharing",
       .peer = 2,
       .seen_at = kNow,
       .ui_sharing = false,
       .refine_on = false,
       .parity_on = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UiState ui = sharer_ui();
    ui.sharing = c.ui_sharing;
    MediaShared m;
    // Both features get the same mark, so where a row expects them to differ, the switches decide
    // and not the age.
    m.refine_seen[c.peer] = c.seen_at;
    m.fec_seen[c.peer] = c.seen_at;
    MediaTickInputs in = inputs(ui, m);
    in.sending = c.sending;
    in.datagram_up = c.datagram_up;
    in.e2e = c.e2e;
    in.refine_enabled = c.refine_enabled;
    in.parity_allowed = c.parity_allowed;
    const MediaTickPlan p = plan_media_tick(in, kNow);
    EXPECT_EQ(p.sharing, c.ui_sharing && c.sending);
    EXPECT_EQ(p.refine_on, c.refine_on);
    EXPECT_EQ(p.parity_on, c.parity_on);
  }
  // A stale mark next to a fresh one: the fresh one counts.
  UiState ui = sharer_ui();
  MediaShared m;
  // One fresh mark is enough: peer 2 at 5 s is past the 4 s life, but peer 1 at 1 s keeps parity
  // on. A rule that took the oldest or the first mark would fail here.
  m.fec_seen = {{2, kNow - 5'000'000}, {1, kNow - 1'000'000}};
  EXPECT_TRUE(plan_media_tick(inputs(ui, m), kNow).parity_on);
  EXPECT_TRUE(capability_stale(kNow, kNow - 5'000'000, true));
  EXPECT_FALSE(capability_stale(kNow, kNow - 1'000'000, true));
}

// The result is the larger of the fresh loss and the decayed earlier one, held between 0.01 and
// 0.15. Decay is linear at 0.03 per second: 0.1 becomes 0.07 after 1 s, so a fresh 10 per mille
// (0.01) loses to it and 90 per mille (0.09) wins. After 5 s the earlier value is used up and the
// floor remains; multiplying by 0.7 each second would still leave about 0.017.
TEST(TickPlan, ParityLossFollowsThePathAndDecays) {
  struct Case {
    const char* name;
    std::optional<uint64_t> worst;  // per mille
    double before;
    std::optional<int64_t> tuned_at;
    double want;
  };
  const Case cases[] = {
      {"no figures: the floor", std::nullopt, 0, std::nullopt, 0.01},
      {"fresh loss", 50, 0, std::nullopt, 0.05},
      {"at most 15 %", 400, 0, std::nullopt, 0.15},
      {"figures beyond 100 %", 5000, 0, std::nullopt, 0.15},
      {"earlier loss decays", 10, 0.1, kNow - 1'000'000, 0.07},
      {"fresh loss above the decayed", 90, 0.1, kNow - 1'000'000, 0.09},
      {"gone after a few seconds", 10, 0.1, kNow - 5'000'000, 0.01},
      {"a future mark does not decay", 10, 0.1, kNow + 1'000'000, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UiState ui = sharer_ui();
    const MediaShared m;
    MediaTickInputs in = inputs(ui, m);
    in.worst_loss = c.worst;
    in.tuning.parity_loss = c.before;
    in.tuning.tuned_at = c.tuned_at;
    const MediaTickPlan p = plan_media_tick(in, kNow);
    EXPECT_NEAR(p.parity_loss, c.want, 1e-9);
    // The plan carries the current time even when the earlier mark lay in the future, so a next
    // tick that starts from it measures its decay from now.
    EXPECT_EQ(p.tuned_at_us, kNow);
  }
}

TEST(TickPlan, LatePressureRisesWithLateViewersAndFades) {
  struct Case {
    const char* name;
    std::vector<double> late_ms;  // one report each
    double before, want;
  };
  const Case cases[] = {
      {"no reports", {}, 0.35, 0.25},          {"no reports, at rest", {}, 0.05, 0.0},
      {"a late viewer", {300}, 0.5, 0.75},     {"the latest viewer counts", {10, 251}, 0, 0.5},
      {"250 ms is not late", {250}, 0.3, 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UiState ui = sharer_ui();
    MediaShared m;
    uint32_t peer = 2;
    // Reports go to peers 2, 3 and so on. In the row with two reports the late one belongs to peer
    // 3, who is not in the roster of sharer_ui, and it still raises the pressure.
    for (double late : c.late_ms) m.viewer_reports[peer++].late_ms = late;
    MediaTickInputs in = inputs(ui, m);
    in.tuning.late_pressure = c.before;
    EXPECT_NEAR(plan_media_tick(in, kNow).late_pressure, c.want, 1e-9);
  }
}

// Cropping needs a viewport younger than 4 s, a captured picture, no watcher of the whole screen
// and no recording; otherwise the full picture is sent. Before the first capture the announced
// screen size stands in as the source.
TEST(TickPlan, CropAndSendSize) {
  const video::Viewport corner{0, 0, 0.25, 0.25};
  // A quarter of 1920 x 1080 is 480 x 270, so the planned crop is larger than the viewport it has
  // to cover.
  const video::Crop corner_crop{0, 0, 608, 336};
  struct Case {
    const char* name;
    uint64_t capture = kFullHd;
    uint32_t watchers = 0;
    bool record_tap = false;
    int64_t viewport_at = kNow;
    double need_w = 0;  // a viewer's report asking for this width; 0 = none
    std::optional<video::Crop> crop;
    std::optional<uint64_t> target_width;
    std::pair<uint32_t, uint32_t> send;
    uint64_t src_w = 1920, src_h = 1080;
  };
  // The last row combines both reductions: the scale is taken from the full width, 800 / 1920, and
  // then applied to the crop. 608 becomes 253.3, sent as 253, and 336 becomes 140. Scaling the
  // crop itself to 800 wide would enlarge it instead.
  const Case cases[] = {
      {.name = "a viewer looks at a corner", .crop = corner_crop, .send = {608, 336}},
      {.name = "someone watches the whole", .watchers = 1, .send = {1920, 1080}},
      {.name = "a recording takes the whole", .record_tap = true, .send = {1920, 1080}},
      {.name = "an old viewport", .viewport_at = kNow - 4'000'000, .send = {1920, 1080}},
      {.name = "nothing captured yet", .capture = 0, .send = {1280, 720}, .src_w = 1280, .src_h = 720},
      {.name = "a viewer needs less", .watchers = 1, .need_w = 800, .target_width = 800, .send = {800, 450}},
      {.name = "narrower and cropped",
       .need_w = 800,
       .crop = corner_crop,
       .target_width = 800,
       .send = {253, 140}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UiState ui = sharer_ui();
    ui.watchers = c.watchers;
    MediaShared m;
    m.viewports[2] = {c.viewport_at, corner};
    if (c.need_w > 0) m.viewer_reports[2].need_w = c.need_w;
    MediaTickInputs in = inputs(ui, m);
    in.capture_size = c.capture;
    in.record_tap = c.record_tap;
    const MediaTickPlan p = plan_media_tick(in, kNow);
    EXPECT_EQ(p.crop, c.crop);
    EXPECT_EQ(p.target_width, c.target_width);
    EXPECT_EQ(p.send_wh, c.send);
    EXPECT_EQ(p.src_w, c.src_w);
    EXPECT_EQ(p.src_h, c.src_h);
  }
}

// The stored value is the smallest round trip so far, with UINT64_MAX for none, and an rtt of 0
// means no measurement and must not become the minimum. While nothing is stored the reference is
// 0, so the huge marker does not reach the users of the reference.
TEST(TickPlan, RoundTripReferenceAndControl) {
  struct Case {
    const char* name;
    uint64_t stored, rtt;
    uint64_t want_stored, want_ref;
  };
  const Case cases[] = {
      {"nothing measured", UINT64_MAX, 0, UINT64_MAX, 0},
      {"the first round trip", UINT64_MAX, 80, 80, 80},
      {"a slower one", 50, 80, 50, 50},
      {"a faster one", 50, 30, 30, 30},
      {"none this tick", 50, 0, 50, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UiState ui = sharer_ui();
    MediaShared m;
    m.min_rtt_ms = c.stored;
    MediaTickInputs in = inputs(ui, m);
    in.rtt_ms = c.rtt;
    const MediaTickPlan p = plan_media_tick(in, kNow);
    EXPECT_EQ(p.min_rtt_ms, c.want_stored);
    EXPECT_EQ(p.rtt_ref_ms, c.want_ref);
  }
  // Quality comes first while someone controls the shared screen.
  UiState ui = sharer_ui();
  const MediaShared m;
  EXPECT_FALSE(plan_media_tick(inputs(ui, m), kNow).quality_first);
  // A control holder alone is not enough: the last check clears sharing while the holder stays,
  // and quality no longer comes first.
  ui.control_holder = 2;
  EXPECT_TRUE(plan_media_tick(inputs(ui, m), kNow).quality_first);
  ui.sharing = false;
  EXPECT_FALSE(plan_media_tick(inputs(ui, m), kNow).quality_first);
}

// The path name follows datagram_up alone, even when the figures say the path is down. Loss lowers
// the grade only if the datagram path is in use and its figures are marked up. The own ask expires
// at exactly 60 s, and no ask at all never expires.
TEST(TickPlan, Footer) {
  PathFigures up_path;
  up_path.up = true;
  up_path.state = "up";
  up_path.loss_to_you = 50;
  PathFigures down_path;
  // The same loss as in up_path, so the difference in grade comes from the path not being up.
  down_path.loss_to_you = 50;
  struct Case {
    const char* name;
    bool datagram_up;
    const PathFigures& path;
    std::optional<int64_t> ask_sent_at;
    std::string_view want_path;
    bool want_ask_expired;
    Grade want_grade;
  };
  const Grade lossy{"ok",
                    "Your network is losing data - a cable or a spot closer to the router helps (delay 100 ms)"};
  const Grade excellent{"good", "Excellent (delay 100 ms)"};
  const Case cases[] = {
      {"datagram path with loss", true, up_path, std::nullopt, "QUIC (UDP)", false, lossy},
      {"relay stream: loss figures do not count", false, up_path, std::nullopt, "WebSocket (TCP)", false,
       excellent},
      {"path down: loss figures do not count", true, down_path, std::nullopt, "QUIC (UDP)", false, excellent},
      {"own ask younger than a minute", false, down_path, kNow - 59'999'999, "WebSocket (TCP)", false, excellent},
      {"own ask a minute old", false, down_path, kNow - 60'000'000, "WebSocket (TCP)", true, excellent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UiState ui = sharer_ui();
    MediaShared m;
    // Distinct values show which part of the history is used: the mean of 10 to 59 is 34.5, while
    // all 60 offsets would give 29.5.
    for (int i = 0; i < 60; ++i) m.av_ms.push_back(double(i));
    const std::optional<DawLink::Ui> daw;
    const FooterPlan p = plan_footer({.ui = ui,
                                      .media = m,
                                      .host_ask_sent_at_us = c.ask_sent_at,
                                      .daw = daw,
                                      .path = c.path,
                                      .datagram_up = c.datagram_up,
                                      .rtt_ms = 100,
                                      .voice_fec_pct = 0,
                                      .rate_bps = 6'000'000},
                                     kNow);
    EXPECT_EQ(p.path, c.want_path);
    EXPECT_EQ(p.path_detail, path_detail(c.path, 0));
    EXPECT_DOUBLE_EQ(p.av_offset_ms, 34.5);  // the newest 50 offsets: 10 to 59
    EXPECT_EQ(p.own_ask_expired, c.want_ask_expired);
    EXPECT_EQ(p.grade, c.want_grade);
  }
}

// Gaps are reported from a loss of 0.03 on, that limit included, unless the sound is the session's
// own or the plugin is playing. The own uid is found through the roster: me is 1, and peer 1 has
// uid 101. A host uid of 0 belongs to nobody and so counts as someone else's.
TEST(TickPlan, MusicGapsNeedSomeoneElsesLossyDawSound) {
  struct Case {
    const char* name;
    int64_t host_uid;
    double loss;
    bool plugin_playing;
    bool gaps;
  };
  const Case cases[] = {
      {"another member's sound, lossy", 102, 0.03, false, true},
      {"nobody's sound, lossy", 0, 0.05, false, true},
      {"a little loss", 102, 0.029, false, false},
      {"the own sound", 101, 0.5, false, false},
      {"the plugin plays", 102, 0.5, true, false},
  };
  const UiState ui = sharer_ui();
  EXPECT_FALSE(music_gaps(std::nullopt, ui));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DawLink::Ui daw;
    daw.enabled = true;
    daw.host_uid = c.host_uid;
    daw.plugin_playing = c.plugin_playing;
    daw.playout.playing = true;
    daw.playout.loss = c.loss;
    EXPECT_EQ(music_gaps(daw, ui), c.gaps);
  }
}

// The row is refilled on each call, so the leftover 99 must vanish. The own peer is inserted in
// order and not repeated when it was already seen, as with 3. The last call has neither a seen
// camera nor an own one and must empty the row.
TEST(TickPlan, CameraRowIsSortedOnceEachWithTheOwnCamera) {
  std::vector<uint32_t> row{99};
  const std::map<uint32_t, int64_t> seen{{7, kNow}, {3, kNow}};
  fill_camera_row(row, seen, true, 5);
  EXPECT_EQ(row, (std::vector<uint32_t>{3, 5, 7}));
  fill_camera_row(row, seen, true, 3);
  EXPECT_EQ(row, (std::vector<uint32_t>{3, 7}));
  fill_camera_row(row, seen, true, 0);  // not welcomed yet
  EXPECT_EQ(row, (std::vector<uint32_t>{3, 7}));
  fill_camera_row(row, {}, false, 5);
  EXPECT_TRUE(row.empty());
}

}  // namespace
}  // namespace qv_engine::session
