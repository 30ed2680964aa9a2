/*
 * Drives the bit rate controller with an invented clock and made-up host and viewer reports, so no
 * real time passes and nothing is encoded. An update lowers or raises the rate, sets the state and
 * the pause flag, and records stages as text; plan then turns the rate into a scale, a frame rate
 * and bits per pixel. The fields are public, so a case can place the controller in any past before
 * its first step. All instants are offsets from one start time.
 */
#include <gtest/gtest.h>

#include <functional>

#include "qv_engine/video/video.hpp"

namespace qv_engine::video {
namespace {

// Large enough that the history some cases set up, up to 20 s before the start, stays a positive
// time.
constexpr int64_t kT0 = 100'000'000;  // us
constexpr int64_t kMs = 1000;

using Reports = std::map<uint32_t, ViewerReport>;

ViewerReport viewer(double late_ms, uint64_t lost, double kbps) {
  ViewerReport r;
  r.late_ms = late_ms;
  r.lost = lost;
  r.kbps = kbps;
  return r;
}

// By default a host without trouble at 1080p: no flush and no backlog, so any decrease comes from
// what a case adds.
RateController::UpdateInput host(bool flushed = false, int64_t backlog_ms = 0) {
  RateController::UpdateInput in;
  in.flushed = flushed;
  in.backlog_excess_us = backlog_ms * kMs;
  in.width = 1920;
  in.height = 1080;
  return in;
}

TEST(RateController, StartsByQuality) {
  const RateController saver(Quality::kSaver, kT0);
  EXPECT_EQ(saver.rate, 1'500'000u);
  EXPECT_DOUBLE_EQ(saver.bpp, 0.07);
  const RateController sharp(Quality::kSharp, kT0);
  EXPECT_EQ(sharp.rate, 6'000'000u);
  EXPECT_DOUBLE_EQ(sharp.bpp, 0.16);
  EXPECT_EQ(sharp.state, RateState::kGood);
  // Starting 10 s in the past, the last decrease is already too old for the throughput cap in plan
  // to apply.
  EXPECT_EQ(sharp.last_down, kT0 - 10'000'000);
  EXPECT_FLOAT_EQ(sharp.fps, 15);
}

TEST(RateController, UpdateCases) {
  struct Step {
    int64_t at_ms;
    RateController::UpdateInput in;
    Reports reports;
  };
  struct Case {
    const char* name;
    Quality quality;
    std::function<void(RateController&)> setup;
    std::vector<Step> steps;
    uint32_t want_rate;
    std::vector<std::string> want_stages;
    const char* want_state;  // nullptr: not checked
    // Being 1600 ms late pauses. Afterwards 400 ms keeps the pause and 250 ms ends it, so a viewer
    // near one limit does not make it flicker.
    bool want_paused;
  };
  const auto none = [](RateController&) {};
  // 300,000 bytes are 2.4 Mbit, or 0.4 s of sending at the starting 6 Mbit/s.
  const RateController::UpdateInput kernel_full = [] {
    auto in = host();
    in.kernel_known = true;
    in.kernel_bytes = 300'000;
    return in;
  }();
  // The round trip is 420 ms above its reference value.
  const RateController::UpdateInput rtt_grown = [] {
    auto in = host();
    in.rtt_ms = 520;
    in.rtt_ref_ms = 100;
    return in;
  }();
  // A decrease multiplies the rate by 0.75, as in 6000 to 4500 to 3375, and another needs more
  // than 1200 ms. With a viewer throughput known, the new rate is 0.7 times that: 2000 gives 1400.
  // The result is at least 100 kbit/s, so 120 goes to 100 and not 90, but a decrease never raises:
  // 80 stays 80, and 1000 stays below a computed 1400.
  const Case kCases[] = {
      {"backlog_once_within_1200ms",
       Quality::kAuto,
       none,
       {{0, host(false, 200), {}}, {600, host(false, 200), {}}, {1100, host(false, 200), {}}},
       4'500'000,
       {"down:host-backlog 6000->4500"},
       "congested",
       false},
      {"backlog_again_after_1200ms",
       Quality::kAuto,
       none,
       {{0, host(false, 200), {}}, {1300, host(false, 200), {}}},
       3'375'000,
       {"down:host-backlog 6000->4500", "down:host-backlog 4500->3375"},
       "congested",
       false},
      {"backlog_at_150ms_is_no_reason",
       Quality::kAuto,
       [](RateController& c) { c.app_limited = true; },
       {{0, host(false, 150), {}}},
       6'000'000,
       {},
       "good",
       false},
      {"kernel_buffer",
       Quality::kAuto,
       none,
       {{0, kernel_full, {}}},
       4'500'000,
       {"down:host-kernel 6000->4500"},
       "congested",
       false},
      {"rtt_growth",
       Quality::kAuto,
       none,
       {{0, rtt_grown, {}}},
       4'500'000,
       {"down:host-rtt 6000->4500"},
       "congested",
       false},
      {"flush_after_400ms",
       Quality::kAuto,
       [](RateController& c) { c.last_down = kT0 - 450 * kMs; },
       {{0, host(true), {}}},
       4'500'000,
       {"down:host-flush 6000->4500"},
       "congested",
       false},
      {"viewer_lost_follows_throughput",
       Quality::kAuto,
       none,
       {{0, host(), {{1, viewer(0, 3, 2000)}, {2, viewer(0, 0, 5000)}}}},
       1'400'000,
       {"down:viewer-lost 6000->1400"},
       "congested",
       false},
      {"viewer_floor_above_old_rate",
       Quality::kAuto,
       [](RateController& c) { c.rate = 1'000'000; },
       {{0, host(), {{1, viewer(0, 1, 2000)}}}},
       1'000'000,
       {},
       "congested",
       false},
      {"host_reason_with_viewer_rate",
       Quality::kAuto,
       none,
       {{0, host(true), {{1, viewer(400, 0, 2000)}}}},
       1'400'000,
       {"down:host-flush 6000->1400"},
       "congested",
       false},
      {"at_least_100k",
       Quality::kAuto,
       [](RateController& c) { c.rate = 120'000; },
       {{0, host(true), {}}},
       100'000,
       {"down:host-flush 120->100"},
       "congested",
       false},
      {"below_100k_stays",
       Quality::kAuto,
       [](RateController& c) { c.rate = 80'000; },
       {{0, host(true), {}}},
       80'000,
       {},
       "congested",
       false},
      {"recover_once",
       Quality::kAuto,
       [](RateController& c) {
         // The target is 1.2 times tput, 2,400,000, where a ramp would reach only 1,400,000. The
         // second step, 500 ms later, must not raise again.
         c.rate = 1'000'000;
         c.tput = 2'000'000;
         c.raised = false;
         c.last_down = kT0 - 2600 * kMs;
         c.last_up = kT0 - 2600 * kMs;
       },
       {{0, host(), {}}, {500, host(), {}}},
       2'400'000,
       {"up:recover 1000->2400"},
       "good",
       false},
      {"ramp_low",
       Quality::kAuto,
       [](RateController& c) {
         // The last raise is 1000 ms old, past the 900 ms a ramp waits for. At this rate a ramp
         // multiplies by 1.4.
         c.rate = 1'000'000;
         c.last_down = kT0 - 2000 * kMs;
         c.last_up = kT0 - 1000 * kMs;
       },
       {{0, host(), {}}},
       1'400'000,
       {"up:ramp 1000->1400"},
       "good",
       false},
      {"ramp_high_records_nothing",
       Quality::kAuto,
       [](RateController& c) {
         // At 10 Mbit/s the factor is only 1.2, and the raise leaves no stage.
         c.rate = 10'000'000;
         c.last_up = kT0 - 1000 * kMs;
       },
       {{0, host(), {}}},
       12'000'000,
       {},
       "good",
       false},
      {"ramp_stops_at_saver_max",
       Quality::kSaver,
       [](RateController& c) {
         // 1.4 times 1,400,000 would be 1,960,000, so the saver limit of 1,500,000 applies. The
         // second step is then at the limit and adds no stage.
         c.rate = 1'400'000;
         c.last_up = kT0 - 1000 * kMs;
       },
       {{0, host(), {}}, {1000, host(), {}}},
       1'500'000,
       {"up:ramp 1400->1500"},
       "good",
       false},
      {"ramp_low_rate_is_limited",
       Quality::kAuto,
       [](RateController& c) {
         // The ramp still works, but at 420 kbit/s the state reads "limited" instead of "good".
         c.rate = 300'000;
         c.last_up = kT0 - 1000 * kMs;
       },
       {{0, host(), {}}},
       420'000,
       {"up:ramp 300->420"},
       "limited",
       false},
      {"ramp_needs_more_than_900ms",
       Quality::kAuto,
       [](RateController& c) { c.last_up = kT0 - 900 * kMs; },
       {{0, host(), {}}},
       6'000'000,
       {},
       "good",
       false},
      {"ramp_blocked_by_future_last_up",
       Quality::kAuto,
       [](RateController& c) { c.last_up = kT0 + 5000 * kMs; },
       {{0, host(), {}}},
       6'000'000,
       {},
       "good",
       false},
      {"no_ramp_when_app_limited",
       Quality::kAuto,
       [](RateController& c) {
         // The last raise is as old as in the ramp cases, so this flag alone holds the rate.
         c.app_limited = true;
         c.last_up = kT0 - 1000 * kMs;
       },
       {{0, host(), {}}},
       6'000'000,
       {},
       "good",
       false},
      {"pause_hysteresis",
       Quality::kAuto,
       none,
       {{0, host(), {{1, viewer(1600, 0, 0)}}}, {500, host(), {{1, viewer(400, 0, 0)}}}},
       4'500'000,
       {"down:viewer-late 6000->4500"},
       "paused",
       true},
      {"pause_clears_below_300ms",
       Quality::kAuto,
       none,
       {{0, host(), {{1, viewer(1600, 0, 0)}}}, {500, host(), {{1, viewer(250, 0, 0)}}}},
       4'500'000,
       {"down:viewer-late 6000->4500"},
       nullptr,
       false},
      {"throughput_fall_waits_6s",
       Quality::kAuto,
       [](RateController& c) {
         // The stored throughput is only 1 s old, so the viewer's lower 1000 kbit/s does not
         // replace it yet. The rate becomes 0.7 x 3,000,000 = 2,100,000 instead of 700,000.
         c.tput = 3'000'000;
         c.tput_at = kT0 - 1000 * kMs;
         c.rate = 8'000'000;
       },
       {{0, host(), {{1, viewer(0, 1, 1000)}}}},
       2'100'000,
       {"down:viewer-lost 8000->2100"},
       nullptr,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RateController rc(c.quality, kT0);
    c.setup(rc);
    std::vector<std::string> stages;
    for (const Step& s : c.steps) {
      rc.update(kT0 + s.at_ms * kMs, s.in, s.reports);
      // Stages are drained after each step and joined, so the expected list covers the whole case
      // in order.
      for (auto& t : rc.take_stages()) stages.push_back(std::move(t));
    }
    EXPECT_EQ(rc.rate, c.want_rate);
    EXPECT_EQ(stages, c.want_stages);
    if (c.want_state) {
      EXPECT_EQ(rate_state_name(rc.state), c.want_state);
    }
    EXPECT_EQ(rc.paused, c.want_paused);
  }
}

TEST(RateController, PlanCases) {
  struct Case {
    const char* name;
    Quality quality;
    uint32_t rate;
    bool control_active;
    double tput;
    int64_t since_down_ms;
    uint32_t w, h;
    uint32_t want_scale;
    float want_fps;
  };
  // Frame rate is budget / scaled pixels / bits per pixel, with 0.11 for auto: 1,500,000 /
  // 2,073,600 / 0.11 = 6.576. At 300,000 the sides are halved, leaving 518,400 pixels and 5.261
  // fps. The saver case would reach about 93 fps and stops at 12; the sharp 4K case would get 0.68
  // even at a third of the size and is lifted to 2.
  const Case kCases[] = {
      {"auto_1080p_1500k", Quality::kAuto, 1'500'000, false, 0, 20'000, 1920, 1080, 1, 6.576f},
      {"auto_1080p_300k_halves", Quality::kAuto, 300'000, false, 0, 20'000, 1920, 1080, 2, 5.261f},
      {"auto_1080p_100k_thirds", Quality::kAuto, 100'000, false, 0, 20'000, 1920, 1080, 3, 3.946f},
      {"saver_ceiling", Quality::kSaver, 1'500'000, false, 0, 20'000, 640, 360, 1, 12},
      {"at_least_2fps", Quality::kSharp, 100'000, false, 0, 20'000, 3840, 2160, 3, 2},
      {"control_uses_016", Quality::kSmooth, 6'000'000, true, 0, 20'000, 1920, 1080, 1, 18.084f},
      {"throughput_caps_after_decrease", Quality::kAuto, 6'000'000, false, 1'000'000, 5'000, 1920, 1080, 1,
       4.823f},
      {"throughput_cap_ends_after_10s", Quality::kAuto, 6'000'000, false, 1'000'000, 10'000, 1920, 1080, 1,
       26.305f},
      {"tiny_picture_counts_16", Quality::kAuto, 6'000'000, false, 0, 20'000, 1, 1, 1, 30},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RateController rc(c.quality, kT0);
    rc.rate = c.rate;
    rc.control_active = c.control_active;
    rc.tput = c.tput;
    rc.last_down = kT0 - c.since_down_ms * kMs;
    rc.plan(kT0, c.w, c.h);
    EXPECT_EQ(rc.scale, c.want_scale);
    EXPECT_NEAR(rc.fps, c.want_fps, 0.001);
    // Each side counts as at least 16, so a 1 x 1 picture is planned as 256 pixels.
    const double pixels = double(std::max(c.w, 16u)) * std::max(c.h, 16u);
    // For 10 s after a decrease, the budget is at most 1.1 times the throughput: 1,100,000 at 5 s,
    // but the full 6,000,000 at exactly 10 s.
    const double budget =
        c.tput > 0 && c.since_down_ms < 10'000 ? std::min(double(c.rate), 1.1 * c.tput) : double(c.rate);
    // The reported bpp follows from the final frame rate, after its limits. The saver case ends
    // near 0.54, not at its nominal 0.07.
    EXPECT_NEAR(rc.bpp, budget / (pixels / (c.want_scale * c.want_scale)) / rc.fps, 1e-9);
  }
}

TEST(RateController, QualityChangeLowersTheRate) {
  RateController rc(Quality::kAuto, kT0);
  rc.set_quality(Quality::kSaver);
  // Auto starts at 6,000,000, above the saver maximum, so the switch cuts the rate at once.
  EXPECT_EQ(rc.rate, 1'500'000u);
  rc.set_quality(Quality::kMax);
  EXPECT_EQ(rc.rate, 1'500'000u);  // never raised here
  EXPECT_EQ(rc.quality, Quality::kMax);
}

TEST(RateController, StagesStopAt16) {
  RateController rc(Quality::kMax, kT0);
  rc.rate = 20'000'000;
  // Steps 1300 ms apart clear the 1200 ms wait, so all twenty count as decreases. Nothing drains
  // the stages here, and after sixteen cuts the rate is still near 200 kbit/s, above the 100
  // kbit/s floor. The list therefore ends at 16 because of its own limit.
  for (int i = 0; i < 20; ++i) rc.update(kT0 + i * 1300 * kMs, host(true), {});
  EXPECT_EQ(rc.stages.size(), 16u);
  EXPECT_EQ(rc.decreases, 20u);
}

}  // namespace
}  // namespace qv_engine::video
