/*
 * Exercises the path from decoded sources to a saved clip: the compositor places and draws the
 * live sources, the pipeline turns its picture into encoded frames at a fixed pace, audio is
 * brought to 48 kHz, and the ring keeps recent frames and packets until they are written as an
 * MP4. The stages are tested separately, with times in microseconds passed in by the caller. The
 * clip test reads its result back through a probe, and the last test counts every buffer the ring
 * gives up.
 */
#include "qv_engine/rec/compose.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "rec_helper.hpp"
#include "temp_dir.hpp"

namespace {

using namespace qv_engine::compose;
using qv_base::Bytes;

constexpr int64_t kS = 1'000'000;

// Encoded once and kept for the whole run, so the returned reference stays valid. Each source can
// start from it because it is a key frame.
const std::vector<qv_engine::video::EncodedFrame>& key_frame() {
  static const auto f = rec_test::encode_frames(1, 64, 48);
  return f;
}

std::vector<Rect> rects(const std::vector<std::pair<Source, Rect>>& plan) {
  std::vector<Rect> r;
  for (const auto& p : plan) r.push_back(p.second);
  return r;
}

TEST(Compositor, Layouts) {
  const Bytes& unit = key_frame()[0].data;
  {
    SCOPED_TRACE("reel: screen and five cameras");
    Compositor c(true, 720, 1280);
    // Peers are fed out of order to show that the plan sorts them by number. Only four cameras fit
    // beside the screen, so camera 9 is left out; each gets 640 / 4 = 160 rows of the lower half.
    for (uint32_t peer : {9u, 3u, 5u, 7u, 1u}) c.feed(Source::camera(peer), unit, 0);
    c.feed(Source::screen(), unit, 0);
    const auto plan = c.plan(kS);
    ASSERT_EQ(plan.size(), 5u);
    EXPECT_EQ(plan[0].first, Source::screen());
    EXPECT_EQ(plan[1].first, Source::camera(1));
    EXPECT_EQ(plan[4].first, Source::camera(7));
    EXPECT_EQ(
        rects(plan),
        (std::vector<Rect>{
            {0, 0, 720, 640}, {0, 640, 720, 160}, {0, 800, 720, 160}, {0, 960, 720, 160}, {0, 1120, 720, 160}}));
  }
  {
    SCOPED_TRACE("reel: two cameras");
    Compositor c(true, 720, 1280);
    c.feed(Source::camera(2), unit, 0);
    c.feed(Source::camera(4), unit, 0);
    EXPECT_EQ(rects(c.plan(0)), (std::vector<Rect>{{0, 0, 720, 640}, {0, 640, 720, 640}}));
  }
  {
    SCOPED_TRACE("landscape: screen and four cameras");
    Compositor c(false, 640, 360);
    for (uint32_t peer : {1u, 2u, 3u, 4u}) c.feed(Source::camera(peer), unit, 0);
    c.feed(Source::screen(), unit, 0);
    // Each inset is a quarter of the width and height, with an 8-pixel margin, placed from the
    // right: 640 - 160 - 8 = 472, then 168 less each time. Three fit the plan and the fourth
    // camera is left out.
    EXPECT_EQ(
        rects(c.plan(0)),
        (std::vector<Rect>{{0, 0, 640, 360}, {472, 262, 160, 90}, {304, 262, 160, 90}, {136, 262, 160, 90}}));
  }
  {
    SCOPED_TRACE("a camera 3 s old drops out; the frame is black");
    Compositor c(false, 640, 360);
    c.feed(Source::camera(1), unit, 0);
    EXPECT_EQ(c.plan(3 * kS - 1).size(), 1u);
    EXPECT_TRUE(c.plan(3 * kS).empty());
    c.render(3 * kS);
    // Luma 16 is black in limited-range video; 0 would be below it.
    EXPECT_TRUE(std::all_of(c.picture().y.begin(), c.picture().y.end(), [](uint8_t v) { return v == 16; }));
  }
  {
    SCOPED_TRACE("a thirteenth source is ignored");
    Compositor c(false, 64, 36);
    for (uint32_t peer = 0; peer < 13; ++peer) c.feed(Source::camera(peer), unit, 0);
    EXPECT_EQ(c.sources(), 12u);
  }
}

TEST(Compositor, LetterboxesTheLandscapeMainPicture) {
  // A 64 x 48 camera (4:3) alone in 640 x 360: fitted to 480 x 360, centred.
  Compositor c(false, 640, 360);
  c.feed(Source::camera(1), key_frame()[0].data, 0);
  c.render(0);
  // Samples are indexed as row * 640 + column. The bars are (640 - 480) / 2 = 80 wide, so on the
  // middle row column 70 is in the left bar and 570 in the right.
  const auto& y = c.picture().y;
  EXPECT_EQ(y[180 * 640 + 70], 16) << "left bar";
  EXPECT_EQ(y[180 * 640 + 570], 16) << "right bar";
  EXPECT_NE(y[180 * 640 + 320], 16) << "picture";
}

TEST(Pipeline, CadenceAndKeyFrames) {
  auto p = Pipeline::create(false, 64, 36, 200'000, 2 * kS, 10, 0);
  ASSERT_TRUE(p);
  (*p)->compositor().feed(Source::screen(), key_frame()[0].data, 0);
  std::vector<std::pair<int64_t, bool>> frames;
  // Ticks come every 20 ms, five times as often as frames are due, so most must return nothing.
  // The step also lands exactly on 2 s and 4 s, which the key frame check below relies on.
  for (int64_t t = 0; t <= 5 * kS; t += kS / 50) {
    if (auto e = (*p)->tick(t)) {
      EXPECT_EQ(e->at_us, t);
      frames.emplace_back(t, e->key);
    }
  }
  // Frames at least 100 ms apart over 0 to 5 s can number 51 at most; the lower floor leaves room
  // for a few that the encoder does not deliver.
  ASSERT_GE(frames.size(), 40u);
  EXPECT_TRUE(frames[0].second) << "the first frame is a key frame";
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i].first - frames[i - 1].first, kS / 10);
  std::vector<int64_t> keys;
  for (const auto& [t, key] : frames)
    if (key) keys.push_back(t);
  EXPECT_EQ(keys, (std::vector<int64_t>{0, 2 * kS, 4 * kS}));
}

TEST(To48, RateAndSeamlessBlocks) {
  To48 c;
  std::vector<float> out;
  // 441 stereo frames are 10 ms at 44.1 kHz. The output is appended to, so 1000 blocks add up to
  // 480000 frames.
  std::vector<float> block(441 * 2, 0.25f);
  for (int i = 0; i < 1000; ++i) c.run(block, 44100, out);  // 10 s
  const double frames = double(out.size()) / 2;
  EXPECT_NEAR(frames, 480000, 2);
  // The first two output frames (read positions 0 and 0.92) interpolate from the zero
  // "last" frame; all later ones are the constant, with no step at block joins.
  for (size_t i = 4; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], 0.25f) << i;

  To48 same;
  std::vector<float> passthrough;
  same.run(block, 48000, passthrough);
  EXPECT_EQ(passthrough, block);
}

Encoded frame(int64_t at_us, bool key, uint8_t fill = 7) { return Encoded{Bytes(100, fill), at_us, key}; }

// Frames after a key frame cannot be decoded without it, so the ring drops a group as a whole. The
// groups left start at 32, 34 and so on up to 60 s, which makes 15.
TEST(ClipRing, WindowKeepsWholeGroups) {
  ClipRing ring(30 * kS, 640, 360, 2);
  ring.push_video(frame(0, false), 0);  // before any key frame: dropped
  EXPECT_EQ(ring.groups(), 0u);
  // 10 fps, a key frame every 2 s, for 61 s.
  for (int64_t i = 0; i <= 610; ++i) ring.push_video(frame(i * kS / 10, i % 20 == 0), i * kS / 10);
  // At 61 s the cut-off is 31 s: the group of 30 s goes although its later frames are
  // younger; the group of 32 s is the first.
  EXPECT_EQ(ring.groups(), 15u);
}

TEST(ClipRing, ClipFromRealFrames) {
  const auto frames = rec_test::encode_frames(20, 160, 120, 10);
  ClipRing ring(30 * kS, 160, 120, 2);
  // Sound starts half a second before the first key frame.
  for (int i = 0; i < 100; ++i) ring.push_audio(Bytes{0xFC, 0xFF, 0xFE}, i * 20'000, i * 20'000);
  for (size_t i = 0; i < frames.size(); ++i) {
    const int64_t at = kS / 2 + int64_t(i) * kS / 10;
    ring.push_video(Encoded{frames[i].data, at, frames[i].key}, at);
  }
  // Sound runs from 0 to 2 s and the 20 pictures from 0.5 to 2.4 s, so the two tracks start at
  // different times.
  const auto clip = ring.to_mp4(2 * kS);
  ASSERT_TRUE(clip);
  const auto stts = rec_test::find_box(*clip, "moov/trak/edts/elst");
  ASSERT_TRUE(stts);
  // The box read here is the edit list. After 4 bytes of version and flags and 4 of entry count
  // comes the first entry's length, 500 ms of nothing before the picture.
  EXPECT_EQ(rec_test::be32(*stts, 8), 500u) << "the picture starts 0.5 s into the clip";
  qv_test::TempDir dir;
  rec_test::write_file(dir.path("c.mp4"), *clip);
  const auto v = rec_test::probe_stream(dir.path("c.mp4"), 0);
  ASSERT_EQ(v.at("codec_name"), "h264");
  EXPECT_EQ(v.at("nb_read_frames"), "20");
  EXPECT_EQ(rec_test::probe_stream(dir.path("c.mp4"), 1).at("codec_name"), "opus");
  EXPECT_EQ(ring.groups(), 2u) << "the ring is not changed by a clip";

  ClipRing sound_only(30 * kS, 160, 120, 2);
  sound_only.push_audio(Bytes{0xFC, 0xFF, 0xFE}, 5 * kS, 5 * kS);
  const auto s = sound_only.to_mp4(5 * kS);
  ASSERT_TRUE(s);
  // With no picture there is no offset to express, so no edit list is written.
  EXPECT_FALSE(rec_test::find_box(*s, "moov/trak/edts"));
  ClipRing empty(30 * kS, 160, 120, 2);
  EXPECT_FALSE(empty.to_mp4(kS));
}

TEST(ClipRing, EveryReleasedByteIsZero) {
  size_t released = 0;
  bool all_zero = true;
  // The probe sees each buffer as the ring releases it. Adding up sizes as well as checking for
  // zeros catches a buffer that was freed without passing through the wipe.
  detail::set_release_probe_for_test([&](qv_base::ByteView b) {
    released += b.size();
    all_zero = all_zero && std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
  });
  size_t pushed = 0;
  {
    ClipRing ring(2 * kS, 64, 36, 1);
    // 50 frames cover 4.9 s with a key frame every 0.5 s, well past the 2 s window, so trimming
    // happens while pushing.
    for (int i = 0; i < 50; ++i) {
      Encoded f = frame(i * kS / 10, i % 5 == 0, 0xAA);
      f.data.reserve(160);  // spare capacity is wiped too
      pushed += f.data.capacity();
      // Moved, not copied, so the buffer whose capacity was just counted is the one the ring later
      // releases.
      ring.push_video(std::move(f), i * kS / 10);
      Bytes p(40, 0xBB);
      pushed += p.capacity();
      ring.push_audio(std::move(p), i * kS / 10, i * kS / 10);
    }
    EXPECT_GT(released, 0u) << "trimming releases zeroed buffers";
    ring.wipe();
    EXPECT_EQ(ring.groups(), 0u);
    // The ring is still usable after a wipe. This frame stays in it, so only the destructor can
    // release its 100 bytes.
    ring.push_video(frame(6 * kS, true, 0xCC), 6 * kS);
    pushed += 100;
  }  // dropping wipes
  // The probe captures locals by reference, so it must be removed before they go out of scope, but
  // only after the ring's destructor has reported.
  detail::set_release_probe_for_test({});
  EXPECT_TRUE(all_zero);
  EXPECT_EQ(released, pushed);
}

}  // namespace
