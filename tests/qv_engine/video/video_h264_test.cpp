/*
 * Encodes synthetic screen pictures with OpenH264 and checks the resulting H.264 streams by
 * parsing their NAL units, decoding them again and running the external ffprobe program on them.
 * The helpers form a chain: a BGRA screen is converted to I420, encoded into frames, and for
 * ffprobe written to a temporary file. Encode and decode results have two layers, an error or a
 * flag telling whether a picture came out, and the tests keep the two apart. Other tests cover the
 * pure rate and slice planning functions and the encoder factory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "qv_engine/video/refine.hpp"
#include "qv_engine/video/screen_content_helper.hpp"
#include "qv_engine/video/video.hpp"

namespace qv_engine::video {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<OpenH264Encoder> make_encoder(uint32_t rate = 4'000'000, float fps = 30, uint32_t qp = 31) {
  auto enc = OpenH264Encoder::create(rate, fps, qp);
  EXPECT_TRUE(enc) << enc.error();
  return std::move(*enc);
}

// Source and target sizes are equal, so only the colour format changes. The frame number moves the
// cursor, which makes successive pictures differ.
Picture screen_picture(size_t w, size_t h, int frame) {
  const Bytes px = qv_test::screen_frame(w, h, frame);
  Picture pic;
  EXPECT_TRUE(bgra_to_i420_sized(px, w, h, w * 4, w, h, pic));
  return pic;
}

// Encodes `n` frames of screen content; the first is forced to be a key frame.
std::vector<EncodedFrame> encode_frames(VideoEncoder& enc, size_t w, size_t h, int n) {
  // A skipped picture adds nothing, so the result can be shorter than n and callers assert its
  // size before indexing. The one EncodedFrame is reused for each call and copied into the list.
  // Timestamps step by 33, close to the millisecond spacing of 30 fps.
  std::vector<EncodedFrame> out;
  EncodedFrame f;
  for (int i = 0; i < n; ++i) {
    const auto r = enc.encode(screen_picture(w, h, i), i == 0, uint64_t(i) * 33, f);
    EXPECT_TRUE(r) << r.error();
    if (r && *r) out.push_back(f);
  }
  return out;
}

// The process id keeps test processes running side by side from overwriting each other's files.
fs::path temp_file(const std::string& name) {
  return fs::path(testing::TempDir()) / (std::to_string(getpid()) + "_" + name);
}

// The frames are simply joined: Annex B data carries its own start codes, so no container is
// needed.
void write_stream(const fs::path& path, const std::vector<EncodedFrame>& frames) {
  std::ofstream f(path, std::ios::binary);
  for (const auto& fr : frames)
    f.write(reinterpret_cast<const char*>(fr.data.data()), std::streamsize(fr.data.size()));
}

// ffprobe's view of the first video stream, as key=value pairs.
std::map<std::string, std::string> probe(const fs::path& path) {
  // Stderr is merged into the pipe, so ffprobe's complaints are read along with the values. Lines
  // without an equals sign are gathered under "error". The -count_frames option makes ffprobe
  // decode the stream, which is what fills nb_read_frames.
  const std::string cmd =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,profile,level,width,height,pix_fmt,color_range,color_space,color_transfer,"
      "color_primaries,nb_read_frames -of default=noprint_wrappers=1 '" +
      path.string() + "' 2>&1";
  std::map<std::string, std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  // With no process there is no "exit" key, so the caller's comparison with "0" fails.
  if (!p) return out;
  char line[512];
  while (fgets(line, sizeof(line), p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const auto eq = s.find('=');
    if (eq == std::string::npos) out["error"] += s;
    else out[s.substr(0, eq)] = s.substr(eq + 1);
  }
  // The status exists only once the pipe is closed, after all output was read; "0" stands for a
  // normal exit with code 0.
  out["exit"] = std::to_string(pclose(p));
  return out;
}

// Peak signal-to-noise ratio in dB over the bytes of a; b must be at least as long. Equal inputs
// would divide by zero, so they return 99. If every byte is off by one, the result is 10 *
// log10(65025), about 48.1.
double psnr(const Bytes& a, const Bytes& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

TEST(OpenH264Encoder, MaxQpIsClampedAndOnlyAChangeReinitialises) {
  auto enc = make_encoder();
  // Values are held to 20..44, so 50 becomes 44 and 5 becomes 20.
  enc->set_max_qp(50);
  EXPECT_EQ(enc->max_qp(), 44u);
  enc->set_max_qp(5);
  EXPECT_EQ(enc->max_qp(), 20u);
  EXPECT_FALSE(enc->reinit_pending());  // not initialised yet

  EncodedFrame f;
  ASSERT_TRUE(enc->encode(screen_picture(320, 240, 0), false, 0, f));
  // The limit is already 20, so nothing becomes pending; the step to 36 does, and the next encode
  // carries it out.
  enc->set_max_qp(20);
  EXPECT_FALSE(enc->reinit_pending());
  enc->set_max_qp(36);
  EXPECT_TRUE(enc->reinit_pending());
  // No key frame is requested here, so the one that comes out can only stem from the
  // re-initialisation.
  const auto r = enc->encode(screen_picture(320, 240, 1), false, 33, f);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(f.key);  // a re-initialised codec starts with a key frame
  EXPECT_FALSE(enc->reinit_pending());
}

TEST(OpenH264Encoder, SetRateIgnoresTinyFrameRateChanges) {
  auto enc = make_encoder(4'000'000, 30);
  // A difference of 0.005 fps is dropped, while 0.02 is taken over.
  enc->set_rate(4'000'000, 30.005f);
  EXPECT_FLOAT_EQ(enc->frame_rate(), 30);
  enc->set_rate(4'000'000, 30.02f);
  EXPECT_FLOAT_EQ(enc->frame_rate(), 30.02f);
  enc->set_rate(2'000'000, 30.02f);
  EXPECT_EQ(enc->bit_rate(), 2'000'000u);

  // Applied in place once the codec runs: no re-initialisation, no key frame.
  EncodedFrame f;
  ASSERT_TRUE(enc->encode(screen_picture(320, 240, 0), false, 0, f));
  // The rate goes from 2,000,000 down to 500,000 and then up to 8,000,000, so both orders of the
  // rate steps reach a running codec.
  for (uint32_t rate : {500'000u, 8'000'000u}) {
    enc->set_rate(rate, 15);
    const auto r = enc->encode(screen_picture(320, 240, int(rate % 7)), false, 66, f);
    ASSERT_TRUE(r) << r.error();
    // The flag is tested first because f describes this call only if a picture was produced.
    EXPECT_FALSE(*r && f.key);
    EXPECT_FALSE(enc->reinit_pending());
  }
}

TEST(OpenH264Encoder, RateStepOrder) {
  struct Case {
    const char* name;
    uint32_t rate, last;
    RateStep::Option first;
    int32_t first_value, second_value;
  };
  using O = RateStep::Option;
  // The maximum is 1.25 times the rate, as in 4,000,000 to 5,000,000. Lowering sets the rate first
  // and raising sets the maximum first, so the target never exceeds the maximum between the two
  // steps. 4,000,000,000 does not fit an int32_t, so both values stop at INT32_MAX.
  const Case kCases[] = {
      {"lowering_sets_rate_first", 2'000'000, 4'000'000, O::kBitRate, 2'000'000, 2'500'000},
      {"raising_sets_max_first", 4'000'000, 2'000'000, O::kMaxBitRate, 5'000'000, 4'000'000},
      {"same_rate_max_first", 4'000'000, 4'000'000, O::kMaxBitRate, 5'000'000, 4'000'000},
      {"max_saturates", 4'000'000'000u, 1, O::kMaxBitRate, INT32_MAX, INT32_MAX},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto steps = rate_steps(c.rate, c.last);
    EXPECT_EQ(steps[0].option, c.first);
    EXPECT_NE(steps[1].option, c.first);
    EXPECT_EQ(steps[0].value, c.first_value);
    EXPECT_EQ(steps[1].value, c.second_value);
  }
}

TEST(OpenH264Encoder, SlicePlan) {
  struct Case {
    size_t w, h;
    unsigned processors;
    int threads, slices;
  };
  // Threads follow the processor count up to 4, and a count of 0 gives 2 threads. Slices match the
  // threads only for large pictures: 1280 x 720 gets 4, but two rows fewer gets 1.
  const Case kCases[] = {
      {1280, 720, 8, 4, 4},  {1280, 718, 8, 4, 1},  {1920, 1080, 3, 3, 3},
      {1920, 1080, 1, 1, 1}, {1920, 1080, 0, 2, 2}, {640, 360, 0, 2, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " on " << c.processors);
    const SlicePlan p = slice_plan(c.w, c.h, c.processors);
    EXPECT_EQ(p.threads, c.threads);
    EXPECT_EQ(p.slices, c.slices);
  }
}

TEST(OpenH264Encoder, FirstFrameIsKeyAndLaterOnesAreNot) {
  auto enc = make_encoder();
  const auto frames = encode_frames(*enc, 640, 360, 5);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(frames[0].key);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_FALSE(frames[i].key);
  // Key frames open with the parameter sets, in Annex B form.
  const auto nals = refine::split_nals(frames[0].data);
  ASSERT_GE(nals.size(), 3u);
  // NAL types 7 and 8 are the sequence and picture parameter sets, which a decoder needs before
  // the first slice.
  EXPECT_EQ(frames[0].data[nals[0].header] & 0x1F, 7);
  EXPECT_EQ(frames[0].data[nals[1].header] & 0x1F, 8);

  EncodedFrame f;
  // Unforced frames were not key frames in the loop above, so this one is due to the request.
  ASSERT_TRUE(enc->encode(screen_picture(640, 360, 5), true, 200, f));
  EXPECT_TRUE(f.key);
}

TEST(OpenH264Encoder, RejectsPlanesThatDoNotMatchTheSize) {
  auto enc = make_encoder();
  Picture pic(64, 64);
  // A 64 x 64 luma plane holds 4096 bytes. With 10, the encoder has to refuse before the codec
  // reads the plane.
  pic.y.resize(10);
  EncodedFrame f;
  EXPECT_FALSE(enc->encode(pic, false, 0, f));
}

// A camera-like encoder starved of bits skips pictures: no frame, no error.
TEST(OpenH264Encoder, SkippedPictureYieldsNothing) {
  // 20,000 bits per second at 30 fps leave about 667 bits, or 83 bytes, for each 640 x 480
  // picture.
  auto enc = make_encoder(20'000, 30, 44);
  enc->set_natural_video(true);
  std::mt19937 rng(1);
  Picture pic(640, 480);
  EncodedFrame f;
  int produced = 0, skipped = 0;
  for (int i = 0; i < 30; ++i) {
    // Fresh noise in 16..235 for every picture gives the codec nothing to predict from the one
    // before, which keeps it over budget.
    for (auto& b : pic.y) b = uint8_t(16 + rng() % 220);
    const auto r = enc->encode(pic, false, uint64_t(i) * 33, f);
    ASSERT_TRUE(r) << r.error();
    (*r ? produced : skipped) += 1;
  }
  EXPECT_GT(produced, 0);
  EXPECT_GT(skipped, 0);
}

TEST(OpenH264Encoder, FfprobeAcceptsTheStream) {
  auto enc = make_encoder(4'000'000, 30, 31);
  const auto frames = encode_frames(*enc, 1280, 720, 12);
  ASSERT_EQ(frames.size(), 12u);
  const fs::path path = temp_file("screen.h264");
  write_stream(path, frames);
  auto info = probe(path);
  fs::remove(path);
  EXPECT_EQ(info["exit"], "0") << info["error"];
  EXPECT_EQ(info["error"], "");
  EXPECT_EQ(info["codec_name"], "h264");
  EXPECT_TRUE(info["profile"] == "Baseline" || info["profile"] == "Constrained Baseline") << info["profile"];
  // The level is given times ten, so 51 means level 5.1.
  EXPECT_EQ(info["level"], "51");
  EXPECT_EQ(info["width"], "1280");
  EXPECT_EQ(info["height"], "720");
  EXPECT_EQ(info["pix_fmt"], "yuv420p");
  // "tv" is limited range and smpte170m is the BT.601 family. Players choose their YUV to RGB
  // conversion by these tags.
  EXPECT_EQ(info["color_range"], "tv");
  EXPECT_EQ(info["color_space"], "smpte170m");
  EXPECT_EQ(info["color_transfer"], "smpte170m");
  EXPECT_EQ(info["color_primaries"], "smpte170m");
  EXPECT_EQ(info["nb_read_frames"], "12");
}

TEST(Decoder, RoundTripOfScreenContent) {
  auto enc = make_encoder(6'000'000, 30, 31);
  auto dec = Decoder::create();
  ASSERT_TRUE(dec) << dec.error();
  const size_t w = 960, h = 540;
  Bytes rgba, luma;
  EncodedFrame f;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const Picture pic = screen_picture(w, h, i);
    const auto r = enc->encode(pic, i == 0, uint64_t(i) * 33, f);
    ASSERT_TRUE(r && *r);
    const auto got = (*dec)->decode(f.data, &rgba, &luma);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*dec)->width(), w);
    EXPECT_EQ((*dec)->height(), h);
    ASSERT_EQ(luma.size(), w * h);
    ASSERT_EQ(rgba.size(), w * h * 4);
    // 35 dB corresponds to a mean squared error of about 20.6 per luma sample.
    EXPECT_GT(psnr(luma, pic.y), 35.0);
    // A white pixel of the text area and one of the title bar come back in RGBA.
    const uint8_t* white = &rgba[(300 * w + 2) * 4];
    EXPECT_NEAR(white[0], 255, 4);
    EXPECT_NEAR(white[1], 255, 4);
    EXPECT_NEAR(white[2], 255, 4);
    EXPECT_EQ(white[3], 255);
    // This point lies deep inside the flat title bar, so halved chroma resolution mixes in no
    // other colour. The tolerance allows for quantisation and rounding.
    const uint8_t* bar = &rgba[(10 * w + 500) * 4];
    EXPECT_NEAR(bar[0], 40, 6);
    EXPECT_NEAR(bar[1], 60, 6);
    EXPECT_NEAR(bar[2], 140, 6);
  }
}

TEST(Decoder, GarbageIsAnErrorNotACrash) {
  auto dec = Decoder::create();
  ASSERT_TRUE(dec);
  std::mt19937 rng(9);
  Bytes rgba;
  for (int i = 0; i < 50; ++i) {
    Bytes junk(size_t(rng() % 4000));
    for (auto& b : junk) b = uint8_t(rng());
    if (!junk.empty() && i % 2 == 0) {  // give some of it a start code and a slice header
      junk.insert(junk.begin(), {0, 0, 0, 1, 0x65});
    }
    const auto r = (*dec)->decode(junk, &rgba, nullptr);
    // An error, no picture, or a picture are all acceptable for junk, but a reported picture must
    // come with a buffer of exactly its own size.
    if (r) {
      EXPECT_FALSE(*r && rgba.size() != (*dec)->width() * (*dec)->height() * 4);
    }
  }
  // Empty input counts as a success without a picture, not as an error.
  EXPECT_FALSE(*(*dec)->decode({}, &rgba, nullptr));
}

// Damage and click-echo records ride in the frames: the stream stays valid for ffprobe
// and the decoder, and taking the records out restores the encoder's bytes.
TEST(SeiInFrames, SurviveAndFramesStillDecode) {
  auto enc = make_encoder(4'000'000, 30, 31);
  const auto frames = encode_frames(*enc, 640, 360, 6);
  ASSERT_EQ(frames.size(), 6u);
  std::vector<EncodedFrame> with_sei;
  Bytes rbsp, nal;  // kept from frame to frame, as the encoder loop keeps them
  for (size_t i = 0; i < frames.size(); ++i) {
    refine::Damage dmg;
    dmg.gen = uint16_t(i + 1);
    // 640 x 360 in 64-pixel tiles is 10 x 6; those 60 bits take the 8 bitmap bytes assigned below.
    dmg.cols = 10;
    dmg.rows = 6;
    dmg.full = i == 0;
    dmg.bitmap.assign(8, uint8_t(0x11 * i));  // zeros in the first one exercise emulation prevention
    const refine::ClickEcho echo{.send_us = 1'000'000 + i, .peer = 7, .delay_us = uint32_t(i * 1000)};
    Bytes au = frames[i].data;
    // Both records go through the same two buffers, so each call has to replace what the last one
    // left there. Otherwise the echo unit would also carry the damage record.
    refine::sei_nal_into(refine::kDamageId, dmg.encode(), rbsp, nal);
    refine::insert_sei(au, nal);
    refine::sei_nal_into(refine::kClickEchoId, echo.encode(), rbsp, nal);
    refine::insert_sei(au, nal);
    with_sei.push_back({au, frames[i].key});
  }
  const fs::path path = temp_file("screen_sei.h264");
  write_stream(path, with_sei);
  auto info = probe(path);
  fs::remove(path);
  EXPECT_EQ(info["exit"], "0") << info["error"];
  EXPECT_EQ(info["nb_read_frames"], "6");

  auto dec = Decoder::create();
  ASSERT_TRUE(dec);
  Bytes luma_with, luma_without;
  // A second decoder is needed because later frames refer to earlier ones, so each stream needs
  // its own decoding state.
  auto plain = Decoder::create();
  ASSERT_TRUE(plain);
  for (size_t i = 0; i < with_sei.size(); ++i) {
    SCOPED_TRACE(i);
    // The decoder skips the records it does not know.
    const auto r = (*dec)->decode(with_sei[i].data, nullptr, &luma_with);
    ASSERT_TRUE(r && *r);
    ASSERT_TRUE(*(*plain)->decode(frames[i].data, nullptr, &luma_without));
    EXPECT_EQ(luma_with, luma_without);

    Bytes au = with_sei[i].data;
    // The echo was inserted last but is taken first: records are found by identifier, whatever
    // their order. Once both are gone, au must equal the encoder's output again.
    const auto echo = refine::take_sei(au, refine::kClickEchoId);
    ASSERT_TRUE(echo);
    const auto parsed = refine::ClickEcho::parse(*echo);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->send_us, 1'000'000 + i);
    EXPECT_EQ(parsed->delay_us, i * 1000);
    const auto dmg = refine::take_damage(au);
    ASSERT_TRUE(dmg);
    EXPECT_EQ(dmg->gen, i + 1);
    EXPECT_EQ(dmg->full, i == 0);
    EXPECT_EQ(dmg->bitmap, Bytes(8, uint8_t(0x11 * i)));
    EXPECT_EQ(au, frames[i].data);
  }
}

TEST(EncoderFactory, SoftwareServesEveryQuality) {
  EXPECT_FALSE(hardware_encoder_available());
  const EncoderFactory factory = make_encoder_factory(true);
  for (Quality q : {Quality::kSaver, Quality::kAuto, Quality::kMax, Quality::kSharp, Quality::kSmooth}) {
    SCOPED_TRACE(std::string(quality_name(q)));
    auto enc = factory(3'000'000, 30, q);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->name(), "OpenH264 (software)");
    EXPECT_FALSE(enc->is_hardware());
    // The cast is valid only because the factory built an OpenH264Encoder, which the name check
    // above confirms.
    EXPECT_EQ(static_cast<OpenH264Encoder&>(*enc).max_qp(), max_qp_for(q));
  }
}

}  // namespace
}  // namespace qv_engine::video
