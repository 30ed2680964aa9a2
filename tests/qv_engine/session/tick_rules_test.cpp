// The pure rules of the tick and the picture path: grading, click statistics, the
// "rx_stats" report, the send size, the voice loss protection and the crop prefix.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "qv_engine/session/media.hpp"
#include "qv_engine/video/encode_loop.hpp"

namespace qv_engine::session {
namespace {

using nlohmann::json;

// The rows pin down which message wins when several conditions hold, as well as the limits: up to
// 200 ms is excellent, up to 400 ms good, above that poor. The delay is added to the text only
// when it is not 0.
TEST(TickGrade, Table) {
  // The high rate keeps these rows clear of the limited-connection message, so a row has to lower
  // it to get that one.
  auto live = [](uint64_t rtt) {
    GradeInput in;
    in.status = "live";
    in.rtt_ms = rtt;
    in.rate_bps = 6'000'000;
    return in;
  };
  struct Case {
    const char* name;
    GradeInput in;
    Grade want;
  };
  std::vector<Case> cases;
  cases.push_back({"rtt 0", live(0), {"good", "Excellent"}});
  cases.push_back({"rtt 200", live(200), {"good", "Excellent (delay 200 ms)"}});
  cases.push_back({"rtt 201", live(201), {"ok", "Good (delay 201 ms)"}});
  cases.push_back({"rtt 400", live(400), {"ok", "Good (delay 400 ms)"}});
  cases.push_back({"rtt 401", live(401), {"poor", "High delay - voice may lag (delay 401 ms)"}});
  {
    // At 350 ms the upload loss replaces the plain "Good", but at 450 ms the high delay is the
    // worse problem and takes over the text.
    GradeInput in = live(350);
    in.your_uplink = 0.03;
    cases.push_back({"upload loss",
                     in,
                     {"ok", "Your upload is losing data - others may hear gaps, a cable helps (delay 350 ms)"}});
    in.rtt_ms = 450;
    cases.push_back({"upload loss, high delay", in, {"poor", "High delay - voice may lag (delay 450 ms)"}});
  }
  {
    GradeInput in = live(100);
    in.loss_to_you = 0.05;
    cases.push_back(
        {"download loss",
         in,
         {"ok", "Your network is losing data - a cable or a spot closer to the router helps (delay 100 ms)"}});
    // The loss of 0.05 set above stays in place for the following rows, so they show that a
    // congested, paused or limited sender outranks a lossy download.
    in.sharing = true;
    in.rate_state = video::RateState::kCongested;
    cases.push_back({"congested hides loss",
                     in,
                     {"poor", "Slow connection - fewer frames per second to keep text sharp (delay 100 ms)"}});
    in.rate_state = video::RateState::kPaused;
    cases.push_back(
        {"paused",
         in,
         {"poor", "Very slow connection - screen paused for a moment so voice gets through (delay 100 ms)"}});
    in.rate_state = video::RateState::kGood;
    in.rate_bps = 400'000;
    cases.push_back(
        {"limited", in, {"ok", "Limited connection - screen updates a few times per second (delay 100 ms)"}});
  }
  {
    // Music gaps come with one of three pieces of advice. A loss of 0.02 blames the network and
    // 0.01 the unsteady connection; with the shorter delay switched on at that same 0.01, the
    // setting is blamed first.
    GradeInput in = live(0);
    in.music_gaps = true;
    in.loss_to_you = 0.02;
    cases.push_back(
        {"music, loss",
         in,
         {"poor", "Music has gaps - your network is losing data, a cable or a spot closer to the router helps"}});
    in.loss_to_you = 0.01;
    cases.push_back(
        {"music, unsteady",
         in,
         {"poor", "Music has gaps - the connection is unsteady, pause big downloads and video streams"}});
    in.low_delay = true;
    cases.push_back({"music, short delay", in, {"poor", "Music has gaps - turn off Shorter delay in Settings"}});
  }
  {
    GradeInput in;
    in.status = "reconnecting";
    in.relay_moved = true;
    in.stop_reason = "moved to another relay";
    cases.push_back({"moved", in, {"ok", "Moving to a faster Quorvel server - back in a moment"}});
    // The decision follows the typed reason, whatever words the reason is shown in.
    in.stop_reason = "auf einen anderen Server umgezogen";
    cases.push_back({"moved, other words", in, {"ok", "Moving to a faster Quorvel server - back in a moment"}});
    in.stop_reason = "";
    cases.push_back({"moved, no words", in, {"ok", "Moving to a faster Quorvel server - back in a moment"}});
    // With the flag cleared, even the exact words of a move count as an ordinary drop. Matching on
    // the text would break as soon as the reason is translated or worded differently.
    in.relay_moved = false;
    in.stop_reason = "read: peer said it moved to another relay";
    cases.push_back({"words only", in, {"down", "Connection lost - reconnecting by itself"}});
    in.stop_reason = "moved to another relay";
    cases.push_back({"exact words only", in, {"down", "Connection lost - reconnecting by itself"}});
    in.stop_reason = "timeout";
    cases.push_back({"dropped", in, {"down", "Connection lost - reconnecting by itself"}});
    in.status = "connecting";
    cases.push_back({"connecting", in, {"down", "Connecting to Quorvel..."}});
    in.status = "stopped";
    // Once stopped, the reason itself is the text shown, unlike while reconnecting, where it is
    // not displayed.
    in.stop_reason = "The session has ended";
    cases.push_back({"stopped", in, {"down", "The session has ended"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grade(c.in), c.want);
  }
}

// The input is loss per mille, the result a percentage: round up to whole percent, add 1, cap at
// 30. No figure and a loss of 0 both give 0, without the added 1.
TEST(TickRules, VoiceProtection) {
  EXPECT_EQ(voice_protection(std::nullopt), 0u);
  EXPECT_EQ(voice_protection(0), 0u);
  EXPECT_EQ(voice_protection(1), 2u);     // 0.1 %
  EXPECT_EQ(voice_protection(20), 3u);    // 2.0 % -> 2, + 1
  EXPECT_EQ(voice_protection(23), 4u);    // 2.3 % -> 3, + 1
  EXPECT_EQ(voice_protection(295), 30u);  // 31, applied as 30
}

// Each figure is sorted separately and read at index round((count - 1) * p), then rounded to one
// decimal. One click therefore fills both percentiles with its own value, 12.34 shown as 12.3.
TEST(TickRules, ClickStatistics) {
  EXPECT_EQ(c2p_stats({}), C2pStats{});
  const C2pStats one = c2p_stats({{12.34, 3.26}});
  EXPECT_EQ(one, (C2pStats{12.3, 12.3, 3.3, 1}));
  std::vector<std::pair<double, double>> twenty;
  // Filled from 20 down to 1, so reading the indices without sorting first would give 10 for the
  // median instead of 11.
  for (int i = 20; i >= 1; --i) twenty.emplace_back(double(i), double(i) / 10);
  const C2pStats s = c2p_stats(twenty);
  EXPECT_EQ(s.p50, 11.0);  // index round(9.5) = 10
  EXPECT_EQ(s.p90, 18.0);  // index round(17.1) = 17
  EXPECT_EQ(s.s50, 1.1);
  EXPECT_EQ(s.count, 20u);
}

// Viewport parts travel as ten-thousandths. The left edge is rounded down (1234.5 to 1234) and the
// width up (2500.1 to 2501), so the sent width is never smaller than the one asked for. What is
// read back is the rounded value, 0.1234.
TEST(TickRules, RxStatsBothWays) {
  RxReport r{.late_ms = 12.5,
             .lost = 2,
             .kbps = 900,
             .frames = 40,
             .need_w = 800,
             .need_h = 450,
             .fec = true,
             .view = video::Viewport{0.12345, 0.5, 0.25001, 0.5}};
  json m = rx_stats_message(r);
  EXPECT_EQ(m["t"], "rx_stats");
  EXPECT_EQ(m["lateMs"], 13.0);
  EXPECT_EQ(m["rf"], 1);
  EXPECT_EQ(m["fec"], 1);
  EXPECT_EQ(m["vx"], 1234.0);
  EXPECT_EQ(m["vw"], 2501.0);
  r.late_ms = std::numeric_limits<double>::infinity();
  r.fec = false;
  r.view.reset();
  const json plain = rx_stats_message(r);
  // A json number can hold infinity and would not be null in memory, so the writer has to store
  // null itself for a lateness that is not finite.
  EXPECT_TRUE(plain["lateMs"].is_null());
  EXPECT_FALSE(plain.contains("fec"));
  EXPECT_FALSE(plain.contains("vx"));

  // The reader refuses a message without a valid peer, so one is set before reading back. The
  // patched rows below start from this complete message.
  m["peer"] = 7;
  auto read = read_rx_stats(m);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->peer, 7u);
  EXPECT_TRUE(read->fec);
  EXPECT_TRUE(read->report.refine);
  EXPECT_EQ(read->report.need_w, 800);
  ASSERT_TRUE(read->report.viewport);
  EXPECT_DOUBLE_EQ(read->report.viewport->x, 0.1234);

  struct Case {
    const char* name;
    json patch;
    bool has;
    bool fec;
    double late;
    uint64_t lost;
    bool viewport;
  };
  // Only a bad peer rejects the whole message. Other fields are repaired one by one: lateness is
  // clamped to 60000 or read as 0 when it is not a number, lost frames are capped at 10000, and
  // fec counts only as a number equal to 1.
  const Case kCases[] = {
      {"no peer", {{"peer", nullptr}}, false, false, 0, 0, false},
      {"negative peer", {{"peer", -1}}, false, false, 0, 0, false},
      {"fec 1.0 counts", {{"fec", 1.0}}, true, true, 13, 2, true},
      {"fec 2 does not", {{"fec", 2}}, true, false, 13, 2, true},
      {"fec true does not", {{"fec", true}}, true, false, 13, 2, true},
      {"vw 0: no viewport", {{"vw", 0}}, true, true, 13, 2, false},
      {"late clamped", {{"lateMs", 99999}}, true, true, 60000, 2, true},
      {"late of another type", {{"lateMs", "x"}}, true, true, 0, 2, true},
      {"lost capped", {{"lost", 123456}}, true, true, 13, 10000, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    json v = m;
    // A null in a merge patch removes the member instead of storing null, which is how the first
    // row loses its peer.
    v.merge_patch(c.patch);
    if (c.patch.contains("peer") && c.patch["peer"].is_null()) v.erase("peer");
    const auto got = read_rx_stats(v);
    ASSERT_EQ(got.has_value(), c.has);
    if (!got) continue;
    EXPECT_EQ(got->fec, c.fec);
    EXPECT_EQ(got->report.late_ms, c.late);
    EXPECT_EQ(got->report.lost, c.lost);
    EXPECT_EQ(got->report.viewport.has_value(), c.viewport);
  }
}

TEST(TickRules, TargetWidthAndSendSize) {
  // Builds one report per width, leaving the other fields at their defaults.
  auto need = [](std::initializer_list<double> ws) {
    std::vector<video::ViewerReport> out;
    for (double w : ws) out.push_back({.need_w = w});
    return out;
  };
  // The widest need decides, raised to at least 320 and to an even number. A need within about a
  // tenth of the source width gives the full width, and a need of 0 means the whole picture.
  EXPECT_EQ(plan_target_width(need({800}), 1920), 800u);
  EXPECT_EQ(plan_target_width(need({1800}), 1920), 1920u);  // 1800 x 11 >= 1920 x 10
  EXPECT_EQ(plan_target_width(need({200}), 1920), 320u);
  EXPECT_EQ(plan_target_width(need({801}), 1920), 802u);
  EXPECT_EQ(plan_target_width(need({800, 0}), 1920), 1920u);  // one viewer wants it all
  EXPECT_EQ(plan_target_width(need({800, 1000}), 1920), 1000u);

  // The scale is target width over source width, here one half, and applies to the crop as well:
  // 1440 x 900 becomes 720 x 450. An empty source still gives 1 x 1, so neither side is ever 0.
  EXPECT_EQ(plan_send_size(2880, 1800, 1440, std::nullopt), (std::pair<uint32_t, uint32_t>{1440, 900}));
  EXPECT_EQ(plan_send_size(2880, 1800, 1440, video::Crop{0, 0, 1440, 900}),
            (std::pair<uint32_t, uint32_t>{720, 450}));
  EXPECT_EQ(plan_send_size(2880, 1800, 2880, std::nullopt), (std::pair<uint32_t, uint32_t>{2880, 1800}));
  EXPECT_EQ(plan_send_size(0, 0, 0, std::nullopt), (std::pair<uint32_t, uint32_t>{1, 1}));
}

// take_crop_prefix changes the buffer it is given: a recognised record is cut from the front and
// the payload stays, here the single byte 0xAB. The returned numbers are the crop's x, y, width
// and height, then the full width and height.
TEST(TickRules, CropPrefix) {
  std::array<uint8_t, kCropPrefixBytes> rec{};
  video::write_crop_prefix(video::Crop{10, 20, 640, 360}, 1920, 1080, rec.data());
  Bytes b(rec.begin(), rec.end());
  b.push_back(0xAB);
  const auto crop = take_crop_prefix(b);
  ASSERT_TRUE(crop);
  EXPECT_EQ(*crop, (std::array<uint16_t, 6>{10, 20, 640, 360, 1920, 1080}));
  EXPECT_EQ(b, Bytes{0xAB});
  // w = 0: the record goes, no crop stays.
  std::array<uint8_t, kCropPrefixBytes> zero{};
  video::write_crop_prefix(video::Crop{0, 0, 0, 360}, 1920, 1080, zero.data());
  Bytes z(zero.begin(), zero.end());
  EXPECT_FALSE(take_crop_prefix(z));
  EXPECT_TRUE(z.empty());
  // Outside the full picture.
  std::array<uint8_t, kCropPrefixBytes> out{};
  // The crop starts inside the picture, but 1900 + 100 = 2000 passes the full width of 1920, so
  // checking the origin alone would not be enough.
  video::write_crop_prefix(video::Crop{1900, 0, 100, 10}, 1920, 1080, out.data());
  Bytes o(out.begin(), out.end());
  EXPECT_FALSE(take_crop_prefix(o));
  // No magic: untouched.
  Bytes plain(20, 1);
  EXPECT_FALSE(take_crop_prefix(plain));
  EXPECT_EQ(plain.size(), 20u);
}

}  // namespace
}  // namespace qv_engine::session
