// The tick's diagnostics: roster, pause and quality events, and the 2 s sample.
#include <gtest/gtest.h>

#include "qv_engine/session/diag_tick.hpp"

namespace qv_engine::session {
namespace {

constexpr int64_t kStartUs = 1'000'000;
constexpr int64_t kTickUs = 500'000;
constexpr int64_t kWallMs = 1'767'225'600'000;

std::vector<std::pair<std::string, std::string>> kinds(const DiagStep& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : s.events) out.emplace_back(e.kind, e.detail);
  return out;
}

// f is kept between ticks, so a test changes just what differs. The 10.0 is the CPU time at the
// start, against which the first sample's cpu_pct is measured.
struct DiagTickFixture : ::testing::Test {
  DiagTick diag{kStartUs, 10.0};
  TickFigures f;
  int64_t now_us = kStartUs;

  DiagStep tick() {
    now_us += kTickUs;
    return diag.step(f, now_us, kWallMs + now_us / 1000);
  }
  // Ticks until a sample comes (at most four ticks).
  diag::Sample next_sample() {
    for (int i = 0; i < 4; ++i) {
      DiagStep s = tick();
      if (s.sample) return *s.sample;
    }
    ADD_FAILURE() << "no sample within four ticks";
    return {};
  }
};

TEST_F(DiagTickFixture, RosterEventsOnlyWhileLiveAfterTheWelcome) {
  f.status = "connecting";
  f.peers = {};
  EXPECT_TRUE(tick().events.empty());
  f.status = "live";
  f.peers = {9, 2};
  EXPECT_TRUE(tick().events.empty());  // not welcomed yet
  f.welcomed = true;
  // Everyone counts as joining at the first welcomed live tick, this member included.
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_TRUE(kinds(tick()).empty());  // roster_ids already held them from the tick before
  // A new DiagTick has no roster yet, so both peers count as joining, in order of id though
  // f.peers lists 9 first.
  DiagTick fresh{kStartUs, 0};
  EXPECT_EQ(kinds(fresh.step(f, now_us, kWallMs)), (Events{{"peer_join", "peer 2"}, {"peer_join", "peer 9"}}));

  f.peers = {2, 9, 5};
  EXPECT_EQ(kinds(tick()), (Events{{"peer_join", "peer 5"}}));
  f.status = "reconnecting";
  f.peers = {2, 5};
  EXPECT_TRUE(tick().events.empty());  // followed silently
  f.peers = {2, 7};
  EXPECT_TRUE(tick().events.empty());
  // The roster was followed while reconnecting, so the swap of 5 for 7 isn't reported afterwards;
  // only 8 is new against {2, 7}.
  f.status = "live";
  f.peers = {2, 7, 8};
  EXPECT_EQ(kinds(tick()), (Events{{"peer_join", "peer 8"}}));
  f.peers = {2};
  EXPECT_EQ(kinds(tick()), (Events{{"peer_leave", "peer 7"}, {"peer_leave", "peer 8"}}));
}

TEST_F(DiagTickFixture, PauseAndQualityEvents) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  f.mode = "auto";
  EXPECT_TRUE(tick().events.empty());  // the first name seen is no change
  f.mode = "sharp";
  EXPECT_EQ(kinds(tick()), (Events{{"quality_mode", "auto -> sharp"}}));
  f.paused = true;
  f.reason = "congested";
  EXPECT_TRUE(tick().events.empty());  // not sharing: pauses are not ours
  // The pause was there already, but it counts from the moment this member shares, with the reason
  // of that tick.
  f.sharing = true;
  EXPECT_EQ(kinds(tick()), (Events{{"video_paused", "congested"}}));
  EXPECT_TRUE(tick().events.empty());
  f.paused = false;
  f.reason = "recovered";
  EXPECT_EQ(kinds(tick()), (Events{{"video_resumed", "recovered"}}));
}

TEST_F(DiagTickFixture, ASampleEveryFourthTickButNotWhenStopped) {
  f.status = "live";
  std::vector<int> sampled;
  for (int i = 1; i <= 12; ++i) {
    // The eighth tick would give a sample, but the session is stopped. Ticks go on being counted,
    // so the missed sample isn't made up at tick 9 and the next comes at 12.
    if (i == 8) f.status = "stopped";
    if (i == 9) f.status = "live";
    if (tick().sample) sampled.push_back(i);
  }
  EXPECT_EQ(sampled, (std::vector<int>{4, 12}));
}

TEST_F(DiagTickFixture, RatesOverTheTimeBetweenSamples) {
  f.status = "live";
  f.cpu_seconds = 10.5;
  // 100,000 bytes x 8 over 2 s is 400 kbit/s; 8,000 give 32 and 1,000 give 4. CPU time went from
  // 10.0 to 10.5, half a second in two, so 25%.
  f.link_bytes = {100'000, 0, 8'000, 1'000, 0, 0, 0, 0};
  f.rtts_ms = {40, 50, 45};
  diag::Sample s = next_sample();  // 2 s after the start
  EXPECT_EQ(s.up_video_kbps, 400u);
  EXPECT_EQ(s.up_voice_kbps, 32u);
  EXPECT_EQ(s.up_control_kbps, 4u);
  EXPECT_EQ(s.cpu_pct, 25.0);
  EXPECT_EQ(s.rtt_n, 3u);
  EXPECT_EQ(s.rtt_max_ms, 50u);
  EXPECT_EQ(s.path, "ws");
  EXPECT_FALSE(s.quic);
  EXPECT_FALSE(s.host);
  EXPECT_FALSE(s.viewer);
  EXPECT_FALSE(s.audio);
  EXPECT_EQ(s.t, uint64_t(kWallMs + now_us / 1000));

  // 1.7 s later: dt is 1.7. Counters that went back count as 0; a failed CPU query as 0.
  f.link_bytes = {100'000 + 170'000, 0, 0, 1'000, 0, 0, 0, 0};
  f.cpu_seconds.reset();
  for (int i = 0; i < 3; ++i) tick();
  // Samples are counted in ticks, not time, so the clock can be set back to shape the interval:
  // three ticks make 1.5 s, minus 0.3, plus 0.5 is 1.7 s. 170,000 bytes over that are 800 kbit/s.
  now_us -= 300'000;  // the fourth tick lands 1.7 s after the last sample
  s = *tick().sample;
  EXPECT_EQ(s.up_video_kbps, 800u);
  EXPECT_EQ(s.up_voice_kbps, 0u);
  EXPECT_EQ(s.cpu_pct, 0.0);

  // Two samples 0.1 s apart measure over 0.5 s.
  f.link_bytes[0] += 50'000;
  for (int i = 0; i < 3; ++i) tick();
  now_us -= 1'900'000;  // the fourth tick lands 0.1 s after the last sample
  s = *tick().sample;
  EXPECT_EQ(s.up_video_kbps, 800u);
}

TEST_F(DiagTickFixture, HostPartWhileSharing) {
  f.status = "live";
  f.sharing = true;
  f.i_am_host = true;
  f.screen_on = true;
  f.mode = "auto";
  f.reason = "steady";
  f.encoder_name = "x264 hardware-less 10.0.0.1";
  f.fps_plan = 29.96;
  f.rate_bps = 2'500'999;
  f.pace_bps = 3'000'000;
  f.bpp_plan = 0.12345;
  f.enc_time_sum_ms = 100;
  f.enc_count = 30;
  f.enc_time_max_ms = 9.04;
  f.congested_events = 3;
  f.frames_replaced = 5;
  f.parity_on = true;
  f.parity_extra = 0.125;
  f.parity_loss = 0.0346;
  f.quic = diag::QuicStats{.rtt_ms = 30};
  // The 20 notes arrive on one tick and are cleared before the sample, so DiagTick must gather
  // them itself. It keeps the first 16, note 0 to note 15, and drops the later ones.
  for (int i = 0; i < 20; ++i) f.rate_notes.push_back("note " + std::to_string(i));
  tick();
  f.rate_notes.clear();
  const diag::Sample s = next_sample();
  ASSERT_TRUE(s.host);
  const diag::HostStats& h = *s.host;
  EXPECT_EQ(h.rate_changes.size(), 16u);
  EXPECT_EQ(h.rate_changes.back(), "note 15");
  EXPECT_EQ(h.encoder, "x264 hardware-less [addr]");
  EXPECT_TRUE(h.encoder_hw);
  EXPECT_EQ(h.fps_plan, 30.0);
  // Rates are cut to whole kbit/s, 2,500,999 to 2500, while 100 ms over 30 frames, 3.33, rounds to
  // 3.3 and a loss of 0.0346 to 35 per thousand.
  EXPECT_EQ(h.video_kbps_target, 2500u);
  EXPECT_EQ(h.pace_kbps, 3000u);
  EXPECT_EQ(h.bpp_plan, 0.123);
  EXPECT_EQ(h.enc_ms_avg, 3.3);
  EXPECT_EQ(h.enc_ms_max, 9.0);
  EXPECT_EQ(h.congested_events, 3u);
  EXPECT_EQ(h.frames_skipped, 5u);
  EXPECT_EQ(h.fec_perc, 12.5);
  EXPECT_EQ(h.fec_loss_pm, 35u);
  EXPECT_FALSE(s.viewer);  // the host watches no screen
  EXPECT_EQ(s.path, "quic");
  ASSERT_TRUE(s.quic);
  EXPECT_EQ(s.quic->rtt_ms, 30u);
  // The next sample starts from the marks and an empty note list.
  const diag::Sample next = next_sample();
  EXPECT_TRUE(next.host->rate_changes.empty());
  EXPECT_EQ(next.host->congested_events, 0u);
}

TEST_F(DiagTickFixture, ViewerPartWhileWatching) {
  f.status = "live";
  f.screen_on = true;
  f.frames_received = 60;
  f.screen_w = 1920;
  f.screen_h = 1080;
  f.c2p_total = 7;
  size_t asked = 0;
  // The callback gets the number of clicks since the last sample: 7 the first time, then 9 - 7 =
  // 2.
  f.c2p_over = [&](size_t newest) {
    asked = newest;
    return C2pSummary{.p50_ms = 80, .p90_ms = 120, .host_p50_ms = 20, .n = uint32_t(newest)};
  };
  f.render = TickFigures::Render{.stored_ago_us = 6'000'000, .fps_decoded = 29, .w = 1280, .h = 720};
  f.parity_seen_ago_us = 2'999'999;
  f.daw = TickFigures::Daw{.buffer_ms = 60.5, .kbps = 255.5, .rebuffers = 2};
  // Between samples lateness keeps the largest value, 12.5 shown as 13, and lost frames add up, 2
  // + 1 = 3. Both start again at 0 after a sample.
  diag.note_viewer(12.5, 2);
  diag.note_viewer(3, 1);
  diag.note_backlog(40);
  diag::Sample s = next_sample();
  ASSERT_TRUE(s.viewer);
  const diag::ViewerStats& v = *s.viewer;
  EXPECT_EQ(v.fps_received, 30.0);
  EXPECT_EQ(asked, 7u);
  EXPECT_EQ(v.c2p_n, 7u);
  EXPECT_EQ(v.fps_decoded, 0.0);  // render figures older than 5 s
  // Old render figures give no size at all; the announced 1920 x 1080 steps in when fresh figures
  // carry no size, as below.
  EXPECT_EQ(v.rx_w, 0u);
  EXPECT_EQ(v.late_ms, 13u);
  EXPECT_EQ(v.frames_lost, 3u);
  EXPECT_TRUE(v.fec_active);
  EXPECT_EQ(s.backlog_age_ms, 40u);
  ASSERT_TRUE(s.audio);
  EXPECT_EQ(s.audio->jb_ms, 61u);
  EXPECT_EQ(s.audio->underruns, 2u);
  EXPECT_EQ(s.down_audio_kbps, 256u);

  f.render->stored_ago_us = 100'000;
  f.render->w = 0;
  f.render->h = 0;
  // One microsecond more than before ends fec_active: 3 s itself is already too old.
  f.parity_seen_ago_us = 3'000'000;
  f.c2p_total = 9;
  s = next_sample();
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(s.viewer->fps_decoded, 29.0);
  EXPECT_EQ(s.viewer->rx_w, 1920u);  // no size rendered: the announced one
  EXPECT_EQ(s.viewer->late_ms, 0u);
  EXPECT_EQ(s.viewer->frames_lost, 0u);
  EXPECT_FALSE(s.viewer->fec_active);
  EXPECT_EQ(s.backlog_age_ms, 0u);
  EXPECT_EQ(s.viewer->fps_received, 0.0);
}

}  // namespace
}  // namespace qv_engine::session
