// What the full tick hands the diagnostics besides the link: the viewer's figures of the
// screen received (the page's rendering figures while fresh) and the send backlog.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"

namespace qv_engine::session {
namespace {

class TickExtras : public ::testing::Test {
 protected:
  void SetUp() override {
    session = Session::assemble({}, fakes.neighbours(), published.notifier(), sender, clock);
    session->on_welcome(nlohmann::json::parse(
        R"({"peer":2,"conn":11,"host":5,"screen":{"on":true,"w":1920,"h":1080,"label":"Desk"}})"));
  }
  // Four diagnostics steps: the fourth takes a sample.
  std::optional<diag::Sample> sample() {
    const size_t before = session->diag_recent().first.size();
    for (int i = 0; i < 4; ++i) session->tick_diag();
    const auto samples = session->diag_recent().first;
    if (samples.size() == before) return std::nullopt;
    return samples.back();
  }

  qv_base::FakeClock clock;
  net::Sender sender{clock};
  fakes::Fakes fakes;
  fakes::Published published;
  std::shared_ptr<Session> session;
};

TEST_F(TickExtras, ViewerSampleUsesFreshRenderingFigures) {
  ASSERT_FALSE(session->state().i_am_host);
  auto s = sample();
  ASSERT_TRUE(s && s->viewer);
  EXPECT_EQ(s->viewer->rx_w, 1920u);  // nothing rendered yet: the announced size
  EXPECT_EQ(s->viewer->rx_h, 1080u);
  EXPECT_FALSE(s->quic);  // no QUIC path
  EXPECT_EQ(s->path, "ws");

  session->set_view_stats({.w = 800, .h = 450, .fps_decoded = 29.5, .decode_ms = 3.25, .fps_rendered = 29.0});
  clock.advance_ms(4900);
  s = sample();
  ASSERT_TRUE(s && s->viewer);
  EXPECT_EQ(s->viewer->rx_w, 800u);
  EXPECT_EQ(s->viewer->rx_h, 450u);
  EXPECT_DOUBLE_EQ(s->viewer->fps_decoded, 29.5);
  EXPECT_DOUBLE_EQ(s->viewer->decode_ms, 3.25);
  EXPECT_DOUBLE_EQ(s->viewer->fps_rendered, 29.0);

  clock.advance_ms(200);  // 5.1 s old: no longer used
  s = sample();
  ASSERT_TRUE(s && s->viewer);
  EXPECT_EQ(s->viewer->rx_w, 0u);
  EXPECT_DOUBLE_EQ(s->viewer->fps_decoded, 0.0);
}

TEST_F(TickExtras, SampleCarriesTheSendBacklogAge) {
  sender.send(net::Lane::kControl, Bytes{'{', '}'});  // nobody drains the lanes here
  clock.advance_ms(300);
  uint64_t sent = 0, received = 0;
  session->tick(sent, received);
  auto s = sample();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->backlog_age_ms, 300u);
  s = sample();  // the accumulator starts again after each sample
  ASSERT_TRUE(s);
  EXPECT_EQ(s->backlog_age_ms, 0u);
}

TEST_F(TickExtras, SharerSampleCarriesTheSendSide) {
  session->on_welcome(nlohmann::json::parse(R"({"peer":2,"conn":11,"host":2})"));
  ASSERT_TRUE(session->start_share_with("Desk", 1920, 1080));
  // Two pictures before the encoder took the first: one was never sent.
  session->push_screen_frame(Bytes(1920 * 1080 * 4, 0), 1920, 1080, 1920 * 4);
  session->push_screen_frame(Bytes(1920 * 1080 * 4, 0), 1920, 1080, 1920 * 4);
  uint64_t sent = 0, received = 0;
  session->tick(sent, received);
  auto s = sample();
  ASSERT_TRUE(s && s->host);
  const diag::HostStats& h = *s->host;
  EXPECT_EQ(h.mode, "auto");
  EXPECT_EQ(h.rc_state, "good");
  EXPECT_GT(h.video_kbps_target, 0u);
  EXPECT_GE(h.pace_kbps, 1000u);
  EXPECT_GT(h.fps_plan, 0.0);
  EXPECT_GT(h.bpp_plan, 0.0);
  EXPECT_EQ(h.cap_w, 1920u);
  EXPECT_EQ(h.cap_h, 1080u);
  EXPECT_EQ(h.frames_skipped, 1u);
  // The count restarts with each sample.
  session->tick(sent, received);
  s = sample();
  ASSERT_TRUE(s && s->host);
  EXPECT_EQ(s->host->frames_skipped, 0u);
}

TEST_F(TickExtras, QualitySampleNeedsAConnectedLink) {
  EXPECT_FALSE(session->quality_sample());  // an assembled session has no link
}

}  // namespace
}  // namespace qv_engine::session
