/*
 * Checks the sending side of a shared sound from its small parts up to the running thread. The
 * limiter, input ring and pacing are tried alone with exact numbers. Then a send step is run by
 * hand: each run takes a 20 ms block from the input rings, mixes and limits it, feeds the program
 * and returns an encoded message, or nothing if encoding fails. The last two tests start the real
 * sender, and look at the texts it queues and at the life of its thread.
 */
#include "qv_engine/audio/sound_send.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>

#include "base/clock.hpp"
#include "qv_engine/proto/proto.hpp"
#include "thread_names.hpp"

namespace qv_engine::musicsend {
namespace {

// One block of interleaved stereo. At 1 kHz a period is 48 frames, so a block holds whole periods,
// repeated blocks join without a step, and the peak reaches the full amplitude.
std::vector<float> sine_block(float amplitude) {
  std::vector<float> v(daw::kSamples);
  for (size_t i = 0; i < daw::kFrames; ++i) {
    const float s = amplitude * float(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
    v[2 * i] = v[2 * i + 1] = s;
  }
  return v;
}

float peak_of(std::span<const float> v) {
  float p = 0;
  for (float x : v) p = std::max(p, std::fabs(x));
  return p;
}

TEST(SoundSend, SoftLimitBendsAboveSevenTenths) {
  // Up to 0.7 the value passes unchanged; above it the result is 0.7 + 0.3 * tanh((x - 0.7) /
  // 0.3), mirrored for negative input. For 2.0 the argument is 1.3 / 0.3 = 13/3.
  const std::pair<float, double> cases[] = {
      {0.5f, 0.5},
      {0.7f, 0.7},
      {1.0f, 0.7 + 0.3 * std::tanh(1.0)},
      {2.0f, 0.7 + 0.3 * std::tanh(13.0 / 3.0)},
      {-1.0f, -(0.7 + 0.3 * std::tanh(1.0))},
  };
  for (const auto& [in, out] : cases) EXPECT_NEAR(soft_limit(in), out, 1e-6) << in;
}

TEST(SoundSend, RingKeepsTheNewest200Ms) {
  InputRing ring;
  std::vector<float> v(30'000);
  // Each sample holds its own index, so the first one read tells how many were dropped: 30,000 -
  // 19,200 = 10,800. The limit is 200 ms * 48 frames * 2 channels.
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i);
  ring.push(v);
  EXPECT_EQ(ring.queued(), 19'200u);
  std::vector<float> out(2, 0.0f);
  ring.take_add(out);
  EXPECT_EQ(out[0], float(30'000 - 19'200));
}

TEST(SoundSend, PacingSleepsCatchesUpAndSkipsLongStalls) {
  struct Case {
    int64_t now_us;
    uint64_t steps, sleep_us;
  };
  const Case cases[] = {
      {5'000, 1, 15'000},   // ahead of the first deadline
      {20'000, 1, 0},       // due now
      {220'000, 1, 0},      // 200 ms behind: work the backlog off at full speed
      {5'020'000, 251, 0},  // the machine slept: skip to the current step
  };
  for (const Case& c : cases) {
    // From a start of zero the first deadline is at 20 ms. A short backlog is still worked off one
    // step at a time, while after 5.02 s the count jumps by 5,020,000 / 20,000 = 251.
    const Pace p = pace_step(0, 0, c.now_us);
    EXPECT_EQ(p.steps, c.steps) << c.now_us;
    EXPECT_EQ(uint64_t(p.sleep_us), c.sleep_us) << c.now_us;
  }
}

TEST(SoundSend, StepMixesLimitsFramesAndFeedsTheProgram) {
  auto made = SendStep::make();
  ASSERT_TRUE(made);
  SendStep& step = **made;
  std::vector<std::shared_ptr<InputRing>> rings{std::make_shared<InputRing>(), std::make_shared<InputRing>()};
  program::Feed feed(1, 100'000);
  feed.set_active(true);
  std::mutex mu;
  SenderView view;
  std::vector<Bytes> sent;
  for (int i = 0; i < 10; ++i) {
    // Two equal sines in phase add up to a peak of 2.0, which the limiter brings to about 0.9999.
    for (auto& r : rings) r->push(sine_block(1.0f));
    // Only this run fails: the next one encodes again without the flag being cleared here.
    if (i == 7) step.fail_next_encode = true;
    auto msg = step.run({.rings = rings, .feed = &feed, .now_us = i * 20'000, .send_us = 77}, mu, view);
    if (i == 0) {
      EXPECT_NEAR(peak_of(step.mix()), 0.7 + 0.3 * std::tanh(13.0 / 3.0), 1e-3);
    }
    EXPECT_EQ(msg.has_value(), i != 7);
    if (msg) sent.push_back(std::move(*msg));
  }
  ASSERT_EQ(sent.size(), 9u);
  const auto h0 = proto::Header::parse(sent[0]);
  ASSERT_TRUE(h0);
  EXPECT_EQ(h0->kind, 5);
  EXPECT_EQ(h0->send_us, 77u);
  // The sound's own header follows the 20 bytes of the frame header.
  const auto a0 = daw::AudioFrameHeader::parse(ByteView(sent[0]).subspan(20));
  ASSERT_TRUE(a0);
  EXPECT_EQ(a0->flag, 1);
  EXPECT_EQ(a0->seq, 0u);
  EXPECT_EQ(a0->stream & 1, 1u);
  // Index 7 holds the message of run 8, since run 7 returned none. Number and position still moved
  // on, so a receiver sees a gap of one frame instead of sound shifted in time.
  const auto a7 = daw::AudioFrameHeader::parse(ByteView(sent[7]).subspan(20));
  EXPECT_EQ(a7->seq, 8u);  // 7 was lost to the failed encoding
  EXPECT_EQ(a7->position, 8u * 960);
  EXPECT_EQ(a7->flag, 0);
  EXPECT_EQ(view.frames, 9u);
  EXPECT_EQ(view.peaks.size(), 2u);
  // Peaks are taken for each input before mixing, hence 1.0 and not the limited sum.
  EXPECT_NEAR(view.peaks[0], 1.0f, 1e-3);
  EXPECT_GT(view.kbps, 0u);
  // All ten blocks are here, the one that failed to encode included: the program feed does not
  // depend on the encoder.
  EXPECT_EQ(feed.queued(), 10 * daw::kSamples);
}

TEST(SoundSend, ProgramFeedFollowsTheBackToBackGain) {
  auto made = SendStep::make();
  ASSERT_TRUE(made);
  auto ring = std::make_shared<InputRing>();
  std::vector<std::shared_ptr<InputRing>> rings{ring};
  b2b::Gains gains;
  gains.set_me(7);
  gains.apply(nlohmann::json{{"on", true}, {"a", 5}, {"b", 7}, {"air", 5}}, 0);  // 7 is off air
  program::Feed feed(1, 100'000);
  feed.set_active(true);
  std::mutex mu;
  SenderView view;
  // A constant level makes the output show the gain directly, and 0.5 lies below the limiter's
  // knee, so nothing else changes it.
  std::vector<float> dc(daw::kSamples, 0.5f);
  for (int i = 0; i < 2; ++i) {
    ring->push(dc);
    (void)(*made)->run({.rings = rings, .feed = &feed, .gains = &gains, .now_us = 0}, mu, view);
  }
  std::vector<float> first(daw::kSamples, 0.0f), second(daw::kSamples, 0.0f);
  feed.pull_add(first, 1.0f);
  feed.pull_add(second, 1.0f);
  // The gain falls by 1/960 a frame, already on the first one, and reaches zero on the last frame
  // of the block. The second block must then be exactly silent.
  EXPECT_NEAR(first[0], 0.5f * 959.0f / 960.0f, 1e-6);  // ramps down from 1.0
  EXPECT_NEAR(first[daw::kSamples - 1], 0.0f, 1e-6);
  EXPECT_EQ(peak_of(second), 0.0f);
}

TEST(SoundSend, AnnouncesOnceAndWithdrawsOnce) {
  // Declared before the sound sender that uses it, so it is destroyed after it.
  net::Sender sender(qv_base::SystemClock::instance());
  auto started = SoundSender::start_b2b(
      sender, {}, "Computer sound", [] { return uint64_t(1); }, nullptr, nullptr);
  ASSERT_TRUE(started);
  (*started)->stop();
  (*started)->stop();
  EXPECT_FALSE((*started)->view_record().active);
  std::vector<std::string> texts;
  // The thread may have queued any number of sound frames in between, so only the texts are kept.
  // Two texts in all means that the second stop sent nothing.
  while (auto q = sender.queues().pop_next(false, true))
    if (q->is_text) texts.emplace_back(q->bytes.begin(), q->bytes.end());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], R"({"label":"Computer sound","on":true,"t":"sound"})");
  EXPECT_EQ(texts[1], R"({"on":false,"t":"sound"})");
}

// The sender owns "qv-sound-send": dropping it, even without a stop, joins the thread, so
// what its clock reads may go right after (a thread left running would read it on its
// next step, and ASan would say so).
TEST(SoundSend, DroppingTheSenderJoinsItsThread) {
  net::Sender sender(qv_base::SystemClock::instance());
  struct Seen {
    std::atomic<int> reads{0};
  };
  // On the heap so that it can be freed before the test ends; the clock below borrows it by raw
  // pointer.
  auto seen = std::make_unique<Seen>();
  auto started = SoundSender::start_b2b(
      sender, {}, "Computer sound",
      [s = seen.get()] {
        s->reads.fetch_add(1);
        return uint64_t(1);
      },
      nullptr, nullptr);
  ASSERT_TRUE(started) << started.error();
  // The deadline only caps a broken run.
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A second read shows that the thread is past its first step and in its loop when it is dropped.
  while (seen->reads.load() < 2 && std::chrono::steady_clock::now() < cap)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(seen->reads.load(), 2);
  EXPECT_EQ(qv_test::threads_named("qv-sound-send"), 1u);
  // Resets the pointer inside the result, which destroys the sender with no stop() before it. The
  // thread count right after is zero only if the destructor has waited for the thread.
  started->reset();
  EXPECT_EQ(qv_test::threads_named("qv-sound-send"), 0u);
  seen.reset();
}

}  // namespace
}  // namespace qv_engine::musicsend
