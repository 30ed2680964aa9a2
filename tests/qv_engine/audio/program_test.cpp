/*
 * Tests the parts under the programme mix without threads or a clock. A Feed queues interleaved
 * stereo and plays once primed; Core pulls one block from each feed per step, limits the sum,
 * frames it as a packet and watches the local DAW feed for silence. RelayCopy turns received
 * frames back into feed audio, filling small gaps. Time is counted in steps of 960 frames, or 1920
 * samples.
 */
#include "qv_engine/audio/program.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "qv_engine/proto/proto.hpp"

namespace qv_engine::program {
namespace {

std::vector<float> samples(size_t n, float v) { return std::vector<float>(n, v); }

// Both limits count stereo frames, while pushes and queued() count single samples: the default
// prime of 1920 frames is reached at 3840 samples.
std::shared_ptr<Feed> active_feed(uint64_t prime = 1920, uint64_t max = 5760) {
  auto f = std::make_shared<Feed>(prime, max);
  f->set_active(true);
  return f;
}

TEST(Feed, PrimesPlaysAndRestartsAfterUnderrun) {
  auto f = active_feed();
  f->push_stereo(samples(3838, 0.5f));
  std::vector<float> out(1920, 0.0f);
  EXPECT_EQ(f->pull_add(out, 1.0f), 0.0f);
  EXPECT_EQ(out[0], 0.0f);
  f->push_stereo(samples(2, 0.5f));  // 3840: primed
  // The returned peak is taken before the gain, so it stays 0.5 while the output gets 0.5 x 2 =
  // 1.0. The next pull adds to that block, giving 1.5.
  EXPECT_EQ(f->pull_add(out, 2.0f), 0.5f);
  EXPECT_EQ(out[1919], 1.0f);
  EXPECT_EQ(f->queued(), 1920u);
  EXPECT_EQ(f->pull_add(out, 1.0f), 0.5f);
  EXPECT_EQ(out[0], 1.5f);
  std::vector<float> third(1920, 0.0f);
  EXPECT_EQ(f->pull_add(third, 1.0f), 0.0f);
  EXPECT_FALSE(f->playing());
  EXPECT_EQ(third[0], 0.0f);
}

TEST(Feed, TrimsAtPullAndAtPush) {
  struct Case {
    size_t held;
    bool by_push;
    size_t after;  // queued after the operation (for a pull: before the pull's own take)
  };
  const Case cases[] = {
      {11522, false, 3840},  // pull: more than max_frames frames, trimmed to prime
      {11520, false, 11520},
      {23042, true, 3840},  // push: more than twice max_frames frames
      {23040, true, 23040},
  };
  for (const Case& c : cases) {
    auto f = active_feed();
    if (c.by_push) {
      f->push_stereo(samples(c.held, 0.1f));
      EXPECT_EQ(f->queued(), c.after) << c.held;
    } else {
      f->push_stereo(samples(3840, 0.1f));
      std::vector<float> out(2, 0.0f);
      f->pull_add(out, 1.0f);  // now playing
      // The small pull took 2 of 3840 samples, so this tops the queue up from 3838 to exactly
      // `held`. That stays under the push limit of 23040, leaving the trim to the next pull.
      f->push_stereo(samples(c.held - f->queued(), 0.1f));
      std::vector<float> block(1920, 0.0f);
      f->pull_add(block, 1.0f);
      EXPECT_EQ(f->queued(), c.after - 1920) << c.held;
    }
  }
}

TEST(Feed, OddPushesInactiveFeedsAndSwitchingOff) {
  auto f = active_feed();
  f->push_stereo(samples(5, 1.0f));
  // The unpaired fifth sample is dropped so left and right cannot swap. The three mono samples
  // below add six, giving 10.
  EXPECT_EQ(f->queued(), 4u);
  f->push_mono(samples(3, 1.0f));
  EXPECT_EQ(f->queued(), 10u);
  ASSERT_TRUE(f->since_push());
  f->set_active(false);
  EXPECT_EQ(f->queued(), 0u);
  EXPECT_FALSE(f->since_push());
  f->push_stereo(samples(4, 1.0f));
  f->push_mono(samples(4, 1.0f));
  EXPECT_EQ(f->queued(), 0u);
  EXPECT_FALSE(f->since_push());
  f->set_active(true);
  EXPECT_FALSE(f->playing());
  EXPECT_FALSE(f->since_push());
}

TEST(Feed, NanLeavesThePeak) {
  auto f = active_feed(1, 100);
  f->push_stereo(std::vector<float>{0.25f, std::numeric_limits<float>::quiet_NaN()});
  std::vector<float> out(2, 0.0f);
  // Ordered comparisons with NaN are false, so a NaN peak would defeat any threshold test on it.
  EXPECT_EQ(f->pull_add(out, 1.0f), 0.25f);
}

TEST(Core, DawFeedsAreDrainedWhateverTheSource) {
  for (DawSource source : {DawSource::kNone, DawSource::kLocal, DawSource::kRelay}) {
    Feeds feeds;
    feeds.set_all_active(true);
    feeds.daw_local->push_stereo(samples(3840, 0.1f));
    feeds.daw_relay->push_stereo(samples(9600, 0.2f));
    Core core;
    // The result is the local feed's peak even when another source is mixed, so a deaf capture can
    // be heard recovering. Both feeds lose one block, which keeps an unused one from piling up old
    // sound.
    EXPECT_FLOAT_EQ(core.mix_from(feeds, source), 0.1f);
    const float expect = source == DawSource::kLocal ? 0.1f : source == DawSource::kRelay ? 0.2f : 0.0f;
    EXPECT_FLOAT_EQ(core.mix()[0], expect);
    EXPECT_EQ(feeds.daw_local->queued(), 1920u);
    EXPECT_EQ(feeds.daw_relay->queued(), 9600u - 1920u);
  }
}

TEST(Core, LimiterAttacksAtOnceAndReleasesSlowly) {
  Feeds feeds;
  feeds.set_all_active(true);
  std::vector<float> square(3840);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 96) % 2 ? 2.0f : -2.0f;
  feeds.sounds->push_stereo(square);
  Core core;
  core.mix_from(feeds, DawSource::kNone);
  for (float s : core.mix()) EXPECT_NEAR(std::fabs(s), Core::kCeiling, 1e-6);
  // Silence follows: the gain climbs back toward 1 by the release coefficient per frame.
  const float g0 = core.gain;
  core.mix_from(feeds, DawSource::kNone);  // the second 1920 of the square
  core.mix_from(feeds, DawSource::kNone);  // underrun: nothing pulled
  EXPECT_GT(core.gain, g0);
  EXPECT_LT(core.gain, 1.0f);
  // The second block of the square needs the same gain as the first, so the release starts from g0
  // and runs for the 960 frames of the empty block.
  float expect = g0;
  for (int i = 0; i < 960; ++i) expect += (1.0f - expect) * Core::kRelease;
  EXPECT_NEAR(core.gain, expect, 1e-4);
}

TEST(Core, StreamsStartAtZeroAndEndWhenNotSending) {
  Feeds feeds;
  feeds.set_all_active(true);
  Core core;
  const auto first = core.step_from(feeds, true, DawSource::kNone, false, false, 1234);
  ASSERT_TRUE(first);
  const auto h = proto::Header::parse(*first);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, 7);
  EXPECT_EQ(h->seq, 0u);
  EXPECT_EQ(h->send_us, 1234u);
  const auto a = daw::AudioFrameHeader::parse(ByteView(*first).subspan(20));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->flag, 1);
  EXPECT_EQ(a->seq, 0u);
  EXPECT_EQ(a->position, 0u);
  EXPECT_EQ(a->stream & 1, 1u);
  const auto second = core.step_from(feeds, true, DawSource::kNone, false, false, 1);
  const auto b = daw::AudioFrameHeader::parse(ByteView(*second).subspan(20));
  EXPECT_EQ(b->flag, 0);
  EXPECT_EQ(b->seq, 1u);
  EXPECT_EQ(b->position, 960u);
  EXPECT_EQ(b->stream, a->stream);
  // Not sending drops the framer, so the next stream restarts at sequence 0 with its start flag
  // set and does not continue from 2.
  EXPECT_FALSE(core.step_from(feeds, false, DawSource::kNone, false, false, 1));
  EXPECT_FALSE(core.framer);
  const auto third = core.step_from(feeds, true, DawSource::kNone, false, false, 1);
  const auto c = daw::AudioFrameHeader::parse(ByteView(*third).subspan(20));
  EXPECT_EQ(c->seq, 0u);
  EXPECT_EQ(c->flag, 1);
  EXPECT_EQ(c->stream & 1, 1u);
}

TEST(Core, SilenceWatchDeclaresTheCaptureDeafAndRecovers) {
  Feeds feeds;
  feeds.set_all_active(true);
  Core core;
  // The second argument is off, so no packet is made, yet the silence count still runs. 399 steps
  // are 7.98 s, one short of the limit.
  for (int i = 0; i < 399; ++i) (void)core.step_from(feeds, false, DawSource::kLocal, true, true, 0);
  EXPECT_FALSE(core.deaf);
  (void)core.step_from(feeds, false, DawSource::kLocal, true, true, 0);
  EXPECT_TRUE(core.deaf);  // 8 s of silence while the DAW plays
  // One block ahead primes the feed at the first step's push, so all 19 steps in the loop are
  // loud: 380 ms, still too little.
  feeds.daw_local->push_stereo(samples(1920, 0.5f));
  for (int i = 0; i < 19; ++i) {
    feeds.daw_local->push_stereo(samples(1920, 0.5f));
    (void)core.step_from(feeds, false, DawSource::kLocal, true, true, 0);
  }
  EXPECT_TRUE(core.deaf);
  feeds.daw_local->push_stereo(samples(1920, 0.5f));
  (void)core.step_from(feeds, false, DawSource::kLocal, true, true, 0);
  EXPECT_FALSE(core.deaf);  // 400 ms of sound
}

Bytes pcm_frame(uint32_t stream, uint32_t seq, uint16_t frames = 960, uint8_t channels = 2) {
  Bytes f(daw::kHeaderBytes);
  daw::AudioFrameHeader{
      .codec = daw::kCodecPcm, .stream = stream, .seq = seq, .frames = frames, .channels = channels}
      .write_to(f.data());
  // The fill value reaches only the added bytes, so the header stays intact. The payload is always
  // three bytes for each of the 1920 samples, whatever the header claims.
  f.resize(daw::kHeaderBytes + daw::kSamples * 3, 0x10);
  return f;
}

TEST(RelayCopy, ConcealsSmallGapsRestartsOnLargeOnesAndRefusesOldFrames) {
  Feed feed(1, 1'000'000);
  feed.set_active(true);
  RelayCopy copy;
  auto frames_in = [&] { return feed.queued() / daw::kSamples; };
  EXPECT_TRUE(copy.push(pcm_frame(3, 7), feed));
  EXPECT_EQ(frames_in(), 1u);
  // Going from 7 to 10 queues two concealed blocks and the real one, 1 + 3 = 4. The later jump
  // from 10 to 17 misses six and adds only the real block.
  EXPECT_TRUE(copy.push(pcm_frame(3, 10), feed));  // 8 and 9 concealed (silence for PCM)
  EXPECT_EQ(frames_in(), 4u);
  EXPECT_FALSE(copy.push(pcm_frame(3, 10), feed));
  EXPECT_FALSE(copy.push(pcm_frame(3, 9), feed));
  EXPECT_TRUE(copy.push(pcm_frame(3, 17), feed));  // restart, nothing concealed
  EXPECT_EQ(frames_in(), 5u);
  EXPECT_FALSE(copy.push(pcm_frame(3, 18, 960, 1), feed));
  EXPECT_FALSE(copy.push(pcm_frame(3, 18, 480, 2), feed));
  Bytes header_only = pcm_frame(3, 18);
  header_only.resize(daw::kHeaderBytes);
  EXPECT_FALSE(copy.push(header_only, feed));
  // A new stream id resets the order check, so sequence 0 is accepted after 17. The count of 6
  // also shows that the refused frames queued nothing.
  EXPECT_TRUE(copy.push(pcm_frame(4, 0), feed));  // another stream
  EXPECT_EQ(frames_in(), 6u);
}

}  // namespace
}  // namespace qv_engine::program
