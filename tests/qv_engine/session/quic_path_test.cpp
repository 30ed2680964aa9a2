// What the tick makes of the QUIC path's figures: the footer's path detail, the
// diagnostics record, and the largest known loss figure.
#include "qv_engine/session/quic_path.hpp"

#include <gtest/gtest.h>

#include "qv_engine/quic/quic.hpp"
#include "qv_engine/session/media.hpp"
#include "qv_engine/session/session.hpp"

namespace qv_engine::session {
namespace {

// A path that is up, with a different number in each figure so that two swapped fields would show
// in the tests below. your_uplink is left unset on purpose: it stands for a loss nobody has
// reported yet, while worst_listener is a known loss of 0.
PathFigures up_figures() {
  PathFigures f;
  f.up = true;
  f.state = "on";
  f.rtt_ms = 42;
  f.loss_to_you = 23;
  f.worst_listener = 0;
  f.own_loss = 1000;
  f.nacks_sent = 5;
  f.nacks_received = 9;
  f.resent = 6;
  f.keyframe_asks = 7;
  f.paths_lost = 2;
  return f;
}

TEST(QuicPathFigures, PathDetailWhileUpAndDown) {
  // Losses count tenths of a percent, so 23 prints as 2.3%. The unset uplink prints as "-" and the
  // known 0 as 0.0%, and the two must stay distinct. The second argument is the voice protection,
  // printed as given.
  EXPECT_EQ(path_detail(up_figures(), 4),
            "rtt 42 ms, loss to you 2.3%, your uplink -, worst listener 0.0%, voice FEC 4%, NACKs sent 5, "
            "resent for others 6, keyframe asks 7");
  PathFigures down = up_figures();
  down.up = false;
  // Once the path is down its state text replaces the figures, although they are still set in the
  // record.
  down.state = "failed: no datagrams for 2.5 s";
  EXPECT_EQ(path_detail(down, 4), "QUIC: failed: no datagrams for 2.5 s");
  EXPECT_EQ(path_detail(PathFigures{}, 0), "QUIC: off");
}

TEST(QuicPathFigures, DiagnosticsRecordOnlyWhileUp) {
  PathFigures down = up_figures();
  down.up = false;
  EXPECT_FALSE(quic_stats(down, 3));
  const auto q = quic_stats(up_figures(), 3);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->rtt_ms, 42u);
  EXPECT_EQ(q->down_loss_pm, 23u);
  // An unknown loss stays empty in the record instead of turning into 0, which would read as a
  // perfect uplink.
  EXPECT_EQ(q->up_loss_pm, std::nullopt);
  EXPECT_EQ(q->room_loss_pm, 0u);
  EXPECT_EQ(q->own_loss_pm, 1000u);
  EXPECT_EQ(q->fec_perc, 3u);
  EXPECT_EQ(q->nack_tx, 5u);
  EXPECT_EQ(q->nack_rx, 9u);
  EXPECT_EQ(q->resent, 6u);
  EXPECT_EQ(q->key_tx, 7u);
  EXPECT_EQ(q->fallbacks, 2u);
}

TEST(QuicPathFigures, LargestKnownLossAndItsVoiceProtection) {
  struct Case {
    std::optional<uint32_t> uplink, listener, own;
    std::optional<uint64_t> largest;
    uint32_t protection;
  };
  // Unknown figures are skipped, and a known 0 asks for no protection, so the extra 1 is added
  // only above zero: 20 is 2 %, plus 1 gives 3, while 1000 would give 101 and is cut to 30.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
      {0, std::nullopt, std::nullopt, 0, 0},
      {std::nullopt, 23, 5, 23, 4},  // 2.3 % rounds up to 3, plus 1
      {20, 7, std::nullopt, 20, 3},
      {std::nullopt, std::nullopt, 1000, 1000, 30},  // at most 30
  };
  for (const Case& c : cases) {
    const auto largest = largest_loss({c.uplink, c.listener, c.own});
    EXPECT_EQ(largest, c.largest);
    EXPECT_EQ(voice_protection(largest), c.protection);
  }
}

TEST(QuicPathFigures, ReadsAControllerAndNone) {
  const PathFigures none = read_path(nullptr);
  EXPECT_FALSE(none.up);
  EXPECT_EQ(none.state, "off");
  quic::QuicCtl ctl;
  ctl.loss_to_you = 12;
  ctl.nacks_sent = 3;
  const PathFigures f = read_path(&ctl);
  EXPECT_FALSE(f.up);
  EXPECT_EQ(f.state, "off");
  EXPECT_EQ(f.loss_to_you, 12u);
  EXPECT_EQ(f.your_uplink, std::nullopt);  // unknown at creation
  EXPECT_EQ(f.own_loss, std::nullopt);
  EXPECT_EQ(f.nacks_sent, 3u);
}

TEST(QualitySampleRules, RoundTripJitterAndLoss) {
  struct Case {
    std::vector<uint32_t> rtts;  // newest first
    std::optional<uint64_t> quic_loss;
    uint64_t quic_rtt, decoded, lost;
    QualitySample want;
  };
  // The wanted values are jitter, loss in percent and round trip. For 100, 120, 90, 110 the steps
  // are 20, 30 and 20, whose mean 23.3 becomes 23, and the mean round trip is 105. Lost frames
  // count against decoded plus lost: 3 of 50 is 6.0 %, while 40 plus 9 is one frame short. The
  // mean of 90'000 and 70'000 is held at 60'000.
  const Case cases[] = {
      {{100, 120, 90, 110}, std::nullopt, 0, 0, 0, {23u, 0.0, 105}},
      {{100}, std::nullopt, 0, 40, 9, {std::nullopt, 0.0, 100}},  // under 50 voice frames: no loss figure
      {{}, std::nullopt, 0, 47, 3, {std::nullopt, 6.0, 0}},
      {{}, std::nullopt, 0, 149, 1, {std::nullopt, 0.7, 0}},  // 0.67 % to one decimal
      {{80, 90}, 23u, 35, 47, 3, {10u, 2.3, 35}},             // the path's figures win while it is up
      {{90'000, 70'000}, std::nullopt, 0, 0, 0, {20'000u, 0.0, 60'000}},
      {{}, 1000u, 0, 0, 0, {std::nullopt, 100.0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_quality_sample(c.rtts, c.quic_loss, c.quic_rtt, c.decoded, c.lost), c.want)
        << c.rtts.size() << " " << c.decoded << " " << c.lost;
  }
}

}  // namespace
}  // namespace qv_engine::session
