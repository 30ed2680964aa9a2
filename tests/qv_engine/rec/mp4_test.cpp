/*
 * Checks the clip writer with real encoder output: H.264 frames and Opus packets are wrapped as
 * ClipVideo and ClipAudio, handed to mp4::write, and the returned bytes are examined. One test
 * stores a full clip and lets ffprobe and ffmpeg read it; the other looks at single boxes for
 * starts, pauses, missing tracks and refusals. The clip structures hold views, so the frames and
 * packets behind them must outlive the call to write.
 */
#include "qv_engine/rec/mp4.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>

#include "rec_helper.hpp"
#include "temp_dir.hpp"

namespace {

using namespace qv_engine;
using qv_base::Bytes;
using qv_test::TempDir;
using rec_test::be32;
using rec_test::find_box;
using rec_test::probe_stream;

double num(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? -1 : std::stod(it->second);
}

// n packets of 20 ms stereo Opus.
std::vector<Bytes> opus_packets(int n, int channels = 2) {
  // One encoder makes all packets, because Opus carries state from one packet to the next.
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &err);
  std::vector<Bytes> out;
  // 960 samples per channel are 20 ms at 48 kHz.
  std::vector<float> pcm(960 * size_t(channels));
  for (int p = 0; p < n; ++p) {
    for (size_t i = 0; i < 960; ++i)
      for (int c = 0; c < channels; ++c)
        pcm[i * size_t(channels) + size_t(c)] = float(0.3 * std::sin(double(p * 960 + int(i)) * 0.03));
    Bytes b(1500);
    // The return value is the packet length, or negative on an error; the resize below turns an
    // error into an empty packet.
    const int len = opus_encode_float(enc, pcm.data(), 960, b.data(), int(b.size()));
    b.resize(size_t(std::max(len, 0)));
    out.push_back(std::move(b));
  }
  opus_encoder_destroy(enc);
  return out;
}

mp4::ClipVideo clip_video(const std::vector<video::EncodedFrame>& frames, uint64_t first_time, uint64_t step) {
  // The size is fixed, so the frames passed in must have been encoded at 160 x 120.
  mp4::ClipVideo v{.width = 160, .height = 120};
  for (size_t i = 0; i < frames.size(); ++i)
    v.units.push_back({frames[i].data, first_time + i * step, frames[i].key});
  return v;
}

mp4::ClipAudio clip_audio(const std::vector<Bytes>& packets, uint64_t start, uint16_t channels = 2) {
  // pre_skip 312 is 0x138, which the sound-only case looks for in the Opus header.
  mp4::ClipAudio a{.start = start, .channels = channels, .pre_skip = 312};
  for (const Bytes& p : packets) a.packets.push_back({p, 960});
  return a;
}

TEST(Mp4Clip, ReadsBackInStep) {
  const auto frames = rec_test::encode_frames(30, 160, 120, 10);  // 3 s at 10 fps
  const auto packets = opus_packets(150);                         // 3 s
  // 9000 ticks are 0.1 s, so 30 frames fill 3 s, as do 150 packets of 20 ms.
  const auto file = mp4::write(clip_video(frames, 0, 9000), clip_audio(packets, 0));
  ASSERT_TRUE(file);
  TempDir dir;
  const std::string path = dir.path("clip.mp4");
  rec_test::write_file(path, *file);
  const auto v = probe_stream(path, 0);
  const auto a = probe_stream(path, 1);
  ASSERT_EQ(v.at("codec_name"), "h264");
  EXPECT_EQ(v.at("nb_read_frames"), "30");
  EXPECT_EQ(v.at("width"), "160");
  ASSERT_EQ(a.at("codec_name"), "opus");
  EXPECT_EQ(a.at("channels"), "2");
  EXPECT_EQ(a.at("nb_read_frames"), "150");
  EXPECT_NEAR(num(v, "duration"), 3.0, 1e-6);
  // The wider limit leaves room for the pre-skip: 312 / 48000 s is 6.5 ms.
  EXPECT_NEAR(num(a, "duration"), 3.0, 0.01);
  EXPECT_LT(std::abs(num(v, "start_time") - num(a, "start_time")), 0.1);
  // The whole file decodes without complaint.
  EXPECT_TRUE(rec_test::run("ffmpeg -v error -xerror -i '" + path + "' -f null -"));
}

TEST(Mp4Clip, Cases) {
  const auto frames = rec_test::encode_frames(4, 160, 120, 0);
  const auto packets = opus_packets(5);
  const std::string vstbl = "moov/trak/mdia/minf/stbl/";
  {
    SCOPED_TRACE("starts at the first usable key frame");
    mp4::ClipVideo v{.width = 160, .height = 120};
    // The two units before the key frame cannot be decoded on their own and must go, which leaves
    // two samples in stsz.
    v.units = {{frames[1].data, 0, false},
               {frames[2].data, 9000, false},
               {frames[0].data, 18000, true},
               {frames[1].data, 27000, false}};
    const auto f = mp4::write(v, std::nullopt);
    ASSERT_TRUE(f);
    const auto stsz = find_box(*f, vstbl + "stsz");
    EXPECT_EQ(be32(*stsz, 8), 2u);
    EXPECT_FALSE(find_box(*f, "moov/trak/edts")) << "a video-only clip starts at its first sample";
  }
  {
    SCOPED_TRACE("single sample lasts 0.1 s");
    const std::vector one(frames.begin(), frames.begin() + 1);  // outlives the views
    const auto f = mp4::write(clip_video(one, 0, 0), std::nullopt);
    ASSERT_TRUE(f);
    // With no gap to copy, a lone picture gets 9000 ticks in the media clock and 100 ms in the
    // movie clock. The recorder's movie header uses 3000 ticks instead.
    EXPECT_EQ(be32(*find_box(*f, "moov/trak/mdia/mdhd"), 16), 9000u);
    EXPECT_EQ(be32(*find_box(*f, "moov/trak/tkhd"), 20), 100u);
  }
  {
    SCOPED_TRACE("sound half a second before the picture; a long pause kept");
    const std::vector two(frames.begin(), frames.begin() + 2);
    // The picture starts at 45000 ticks, 0.5 s after the sound, which becomes an empty edit of 500
    // ms on the picture track.
    mp4::ClipVideo v = clip_video(two, 45000, 12 * 90000);
    const auto f = mp4::write(v, clip_audio(packets, 0));
    ASSERT_TRUE(f);
    // Each trak is taken out first, because find_box with a longer path goes on to the next trak
    // when the first lacks the box; the check that sound has no edts needs this separation.
    const auto vtrak = find_box(*find_box(*f, "moov"), "trak", 0);
    const auto strak = find_box(*find_box(*f, "moov"), "trak", 1);
    ASSERT_TRUE(vtrak && strak);
    const auto elst = find_box(*vtrak, "edts/elst");
    ASSERT_TRUE(elst);
    EXPECT_EQ(be32(*elst, 4), 2u);
    EXPECT_EQ(be32(*elst, 8), 500u);
    EXPECT_EQ(be32(*elst, 12), 0xFFFFFFFFu);
    EXPECT_FALSE(find_box(*strak, "edts"));
    const auto stts = find_box(*vtrak, "mdia/minf/stbl/stts");
    EXPECT_EQ(be32(*stts, 12), 12u * 90000);  // not cut to ten seconds
  }
  {
    SCOPED_TRACE("sound only");
    const auto f = mp4::write(std::nullopt, clip_audio(packets, 0));
    // With no picture, sound becomes track 1, so the same stbl path now leads to the sound tables.
    ASSERT_TRUE(f);
    EXPECT_EQ(be32(*find_box(*f, "moov/trak/tkhd"), 12), 1u);
    EXPECT_EQ(be32(*find_box(*f, "moov/mvhd"), 96), 2u);
    EXPECT_FALSE(find_box(*f, vstbl + "stss"));
    const auto stsd = find_box(*f, vstbl + "stsd");
    ASSERT_TRUE(stsd);
    // stsd: version/flags, count, then the Opus entry; dOps is its last 19 bytes.
    const Bytes dops(stsd->end() - 11, stsd->end());
    // In order: version 0, 2 channels, pre-skip 0x0138 (312), rate 0x0000BB80 (48000), gain 0 and
    // mapping family 0.
    EXPECT_EQ(dops, (Bytes{0, 2, 0x01, 0x38, 0, 0, 0xBB, 0x80, 0, 0, 0}));
    TempDir dir;
    rec_test::write_file(dir.path("s.mp4"), *f);
    EXPECT_EQ(probe_stream(dir.path("s.mp4"), 0).at("codec_name"), "opus");
  }
  {
    SCOPED_TRACE("three channels and no usable video");
    mp4::ClipVideo v{.width = 160, .height = 120};
    // A lone unit that is no key frame leaves no picture track to fall back on when the sound is
    // refused.
    v.units = {{frames[1].data, 0, false}};
    EXPECT_FALSE(mp4::write(v, clip_audio(packets, 0, 3)));
    // Sound without packets counts as no track at all.
    EXPECT_FALSE(mp4::write(std::nullopt, clip_audio({}, 0)));
  }
}

}  // namespace
