#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "qv_engine/proto/fec.hpp"
#include "qv_engine/proto/frame_assembler.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/video/encode_loop.hpp"
#include "qv_engine/video/refine.hpp"
#include "qv_engine/video/screen_content_helper.hpp"

namespace qv_engine::video {
namespace {

// What a scripted encoder does and what it was asked.
struct Script {
  qv_base::FakeClock* clock = nullptr;
  std::string name = "Scripted";
  bool hardware = false;
  size_t out_bytes = 3000;   // size of each access unit
  bool empty = false;        // return no frame
  std::string error;         // fail with this
  int64_t call_us = 0;       // the clock moves this much per call
  int64_t key_us = -1;       // a key call's time instead (-1: call_us)
  int64_t setup_us = 0;      // an encoder's first call sets it up this long first
  std::vector<bool> forced;  // force_key of each call
  std::vector<uint32_t> rates;
  uint32_t max_qp = 0;
  int made = 0;
};

class ScriptedEncoder final : public VideoEncoder {
 public:
  explicit ScriptedEncoder(std::shared_ptr<Script> s) : s_(std::move(s)) { ++s_->made; }
  std::string name() const override { return s_->name; }
  std::expected<bool, std::string> encode(const Picture&, bool force_key, uint64_t, EncodedFrame& out) override {
    setup_ms_ = calls_++ == 0 ? double(s_->setup_us) / 1000.0 : 0;
    s_->clock->advance_us(int64_t(setup_ms_ * 1000) + (force_key && s_->key_us >= 0 ? s_->key_us : s_->call_us));
    s_->forced.push_back(force_key);
    if (!s_->error.empty()) return std::unexpected(s_->error);
    if (s_->empty) return false;
    // One IDR or non-IDR slice NAL of the scripted size.
    out.data.assign(std::max<size_t>(s_->out_bytes, 6), 0x5A);
    out.data[0] = out.data[1] = out.data[2] = 0;
    out.data[3] = 1;
    out.data[4] = force_key ? 0x65 : 0x41;
    out.key = force_key;
    return true;
  }
  void set_rate(uint32_t bit_rate, float) override { s_->rates.push_back(bit_rate); }
  bool is_hardware() const override { return s_->hardware; }
  void set_max_qp(uint32_t qp) override { s_->max_qp = qp; }
  double setup_ms() const override { return setup_ms_; }

 private:
  std::shared_ptr<Script> s_;
  int calls_ = 0;
  double setup_ms_ = 0;
};

struct Port final : ScreenPort {
  ScreenPlan plan;
  std::vector<std::string> paused;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::vector<Bytes>> frames;  // messages of each send_screen
  std::vector<Bytes> refines;
  std::string encoder_name;
  bool encoder_reset = false;
  std::optional<PendingClickEcho> echo;
  int geometry_calls = 0;
  EncodeStats stats;

  Port() {
    plan.sharing = true;
    plan.bit_rate = 2'000'000;
    plan.frame_rate = 30;
  }
  ScreenPlan read_plan() override { return plan; }
  void set_want_keyframe(bool on) override { plan.want_keyframe = on; }
  void set_screen_paused(std::string_view reason) override { paused.emplace_back(reason); }
  void set_geometry(uint16_t gen, uint32_t w, uint32_t h, bool) override {
    plan.geom_gen = gen;
    plan.video_geom_w = w;
    plan.video_geom_h = h;
    ++geometry_calls;
  }
  bool take_encoder_reset() override { return std::exchange(encoder_reset, false); }
  void set_encoder_name(std::string_view name) override { encoder_name = name; }
  void diag_event(std::string_view kind, std::string_view detail) override { events.emplace_back(kind, detail); }
  std::optional<PendingClickEcho> take_click_echo(int64_t not_after_us) override {
    if (!echo || echo->arrival_us > not_after_us) return std::nullopt;
    return std::exchange(echo, std::nullopt);
  }
  void record(ByteView, bool, uint32_t, uint32_t) override {}
  void send_screen(std::span<Bytes> messages) override { frames.emplace_back(messages.begin(), messages.end()); }
  void send_refine(Bytes message) override { refines.push_back(std::move(message)); }
  RefineQueues refine_queues() override { return {}; }
  void publish(const EncodeStats& s) override { stats = s; }

  size_t data_count(size_t frame) const {
    size_t n = 0;
    for (const Bytes& m : frames[frame]) n += m[2] == uint8_t(proto::Kind::kScreen);
    return n;
  }
  Bytes reassembled(size_t frame) const {
    Bytes out;
    for (const Bytes& m : frames[frame])
      if (m[2] == uint8_t(proto::Kind::kScreen))
        out.insert(out.end(), m.begin() + proto::kFragmentPrefixBytes, m.end());
    return out;
  }
  bool key(size_t frame) const { return frames[frame][0][3] & proto::kFlagKeyFrame; }
};

// A loop on a fake clock with a scripted encoder (the factory's) and a scripted
// software fallback; passes take only what is already in the slot.
struct Rig {
  qv_base::FakeClock clock;
  FrameSlot slot;
  Port port;
  std::shared_ptr<Script> made = std::make_shared<Script>();     // what the factory makes
  std::shared_ptr<Script> upgrade = std::make_shared<Script>();  // the factory's "smooth"
  std::shared_ptr<Script> software = std::make_shared<Script>();
  std::vector<std::chrono::milliseconds> sleeps;
  std::unique_ptr<EncodeLoop> loop;
  size_t w = 320, h = 192;

  explicit Rig(bool hardware = false, std::optional<int32_t> refine_qp = std::nullopt) {
    for (auto* s : {&made, &upgrade, &software}) (*s)->clock = &clock;
    made->hardware = hardware;
    made->name = hardware ? "Scripted HW" : "Scripted SW";
    upgrade->name = "Upgrade";
    software->name = "OpenH264 (software)";
    EncodeLoopOptions o;
    o.factory = [this](uint32_t, float, Quality q) -> std::unique_ptr<VideoEncoder> {
      if (q == Quality::kSmooth && upgrade_ready) return std::make_unique<ScriptedEncoder>(upgrade);
      return std::make_unique<ScriptedEncoder>(made);
    };
    o.software = [this](uint32_t, float, uint32_t) -> std::expected<std::unique_ptr<VideoEncoder>, std::string> {
      return std::make_unique<ScriptedEncoder>(software);
    };
    o.block = false;
    o.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    o.refine_qp = refine_qp;
    loop = std::make_unique<EncodeLoop>(slot, port, clock, std::move(o));
  }
  bool upgrade_ready = false;

  void push(int n = 0, bool dark = false) {
    CapturedFrame f;
    f.pixels = dark ? Bytes(w * h * 4, 0) : qv_test::screen_frame(w, h, n);
    f.width = w;
    f.height = h;
    f.stride = w * 4;
    f.capture_us = clock.now_us();
    slot.push(std::move(f));
  }
  // Advances the clock, then runs one pass.
  bool step(int64_t ms, bool frame = false, int n = 0) {
    clock.advance_ms(ms);
    if (frame) push(n);
    return loop->pass();
  }
};

TEST(EncodeLoopRules, FragmentSizeAndSendGeometry) {
  EXPECT_EQ(fragment_size_for(3000, true), 1100u);
  EXPECT_EQ(fragment_size_for(3000, false), 8192u);
  EXPECT_EQ(fragment_size_for(512 * 1100, true), 1100u);
  EXPECT_EQ(fragment_size_for(512 * 1100 + 1, true), 8192u);

  struct Case {
    const char* what;
    uint32_t scale, max_w;
    std::optional<Crop> crop;
    bool tap;
    uint32_t out_w, out_h;
    bool cropped;
  };
  const Case cases[] = {
      {"whole", 1, 0, {}, false, 1920, 1080, false},
      {"halved", 2, 0, {}, false, 960, 540, false},
      {"capped width", 1, 1280, {}, false, 1280, 720, false},
      {"crop", 1, 0, Crop{100, 50, 640, 360}, false, 640, 360, true},
      {"crop, capped and thirded", 3, 960, Crop{100, 50, 640, 360}, false, 106, 60, true},
      {"crop 63 wide", 1, 0, Crop{0, 0, 63, 200}, false, 1920, 1080, false},
      {"crop of the full picture", 1, 0, Crop{0, 0, 1920, 1080}, false, 1920, 1080, false},
      {"crop outside", 1, 0, Crop{1900, 0, 64, 64}, false, 1920, 1080, false},
      {"crop while recording", 1, 0, Crop{100, 50, 640, 360}, true, 1920, 1080, false},
      {"tiny crop, big divisor", 3, 0, Crop{0, 0, 64, 64}, false, 21, 21, true},
  };
  for (const Case& c : cases) {
    const SendGeometry g = send_geometry(1920, 1080, c.scale, c.max_w, c.crop, c.tap);
    EXPECT_EQ(g.out_w, c.out_w) << c.what;
    EXPECT_EQ(g.out_h, c.out_h) << c.what;
    EXPECT_EQ(g.cropped, c.cropped) << c.what;
  }
}

TEST(EncodeLoopRules, DarkMeansAtMostOnePercentBrightSamples) {
  // 160 x 160 gives 10 x 10 samples, at every 16th column and row from (0, 0).
  Bytes px(160 * 160 * 4, 8);  // 8 is not bright
  auto at = [&](size_t x, size_t y) { return &px[(y * 160 + x) * 4]; };
  at(5, 5)[2] = 255;  // not a sampled pixel
  EXPECT_TRUE(is_dark(px, 160, 160, 640));
  at(16, 32)[1] = 9;  // one bright sample of 100
  EXPECT_TRUE(is_dark(px, 160, 160, 640));
  at(144, 144)[0] = 200;  // two
  EXPECT_FALSE(is_dark(px, 160, 160, 640));
  EXPECT_FALSE(is_dark({}, 160, 160, 640));  // no sample at all
}

TEST(EncodeLoopRules, MaximumQuantiser) {
  EXPECT_EQ(parse_refine_qp("25"), 25);
  EXPECT_EQ(parse_refine_qp("-3"), -3);
  EXPECT_EQ(parse_refine_qp("abc"), std::nullopt);
  EXPECT_EQ(parse_refine_qp("25x"), std::nullopt);
  EXPECT_EQ(parse_refine_qp("99999999999"), std::nullopt);
  EXPECT_EQ(parse_refine_qp(std::nullopt), std::nullopt);
  EXPECT_EQ(loop_max_qp(true, Quality::kSharp, std::nullopt), 36u);
  EXPECT_EQ(loop_max_qp(true, Quality::kSmooth, std::nullopt), 42u);
  EXPECT_EQ(loop_max_qp(true, Quality::kAuto, std::nullopt), 40u);
  EXPECT_EQ(loop_max_qp(true, Quality::kAuto, 25), 25u);
  EXPECT_EQ(loop_max_qp(false, Quality::kAuto, 25), max_qp_for(Quality::kAuto));
  EXPECT_EQ(loop_max_qp(false, Quality::kSaver, std::nullopt), 36u);

  Rig rig(false, 25);
  rig.port.plan.refine_on = true;
  rig.step(0, true);
  rig.step(40, true, 1);
  EXPECT_EQ(rig.made->max_qp, 25u);
}

TEST(EncodeLoop, FragmentsOnTheDatagramPathAndGeometry) {
  Rig rig;
  rig.port.plan.datagram_up = true;
  rig.step(0, true);
  ASSERT_EQ(rig.port.frames.size(), 1u);
  const auto& msgs = rig.port.frames[0];
  ASSERT_EQ(msgs.size(), 3u);  // 3000 bytes cut at 1100
  for (size_t i = 0; i < msgs.size(); ++i) {
    const auto f = proto::parse_fragment(msgs[i]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->chunk.size(), i < 2 ? 1100u : 800u);
    EXPECT_EQ(f->sub.width, 320);
    EXPECT_EQ(f->sub.height, 192);
    EXPECT_EQ(f->header.kind, uint8_t(proto::Kind::kScreen));
    EXPECT_EQ(f->header.flags & proto::kFlagKeyFrame, proto::kFlagKeyFrame);  // the first frame is a key
  }
  EXPECT_EQ(rig.port.encoder_name, "Scripted SW");
  EXPECT_EQ(rig.port.stats.frames_sent, 1u);
  EXPECT_EQ(rig.port.plan.video_geom_w, 320u);
  EXPECT_EQ(rig.port.plan.geom_gen, 0);  // the first size is stored, not announced
  // Off the datagram path frames go in 8192-byte pieces.
  rig.port.plan.datagram_up = false;
  rig.made->out_bytes = 20000;
  rig.step(40, true, 1);
  ASSERT_EQ(rig.port.frames.size(), 2u);
  EXPECT_EQ(rig.port.frames[1].size(), 3u);
  EXPECT_EQ(rig.port.frames[1][0].size(), proto::kFragmentPrefixBytes + 8192);
  // A new capture size advances the geometry generation.
  rig.w = 256;
  rig.step(40, true, 2);
  EXPECT_EQ(rig.port.plan.geom_gen, 1);
  EXPECT_EQ(rig.port.geometry_calls, 2);
}

TEST(EncodeLoop, ParityFollowsTheCredit) {
  Rig rig;
  rig.port.plan.datagram_up = true;
  rig.port.plan.parity_on = true;
  rig.port.plan.loss = 0.05;
  rig.made->out_bytes = 4 * 1100;
  rig.step(0, true);
  const uint16_t four = fec::parity_count_scaled(4, 0.05, 1.0);
  ASSERT_GT(four, 0);
  ASSERT_EQ(rig.port.data_count(0), 4u);
  EXPECT_EQ(rig.port.frames[0].size(), 4u + four);
  EXPECT_EQ(rig.port.frames[0].back()[2], uint8_t(proto::Kind::kParity));
  EXPECT_EQ(rig.port.stats.fec_frames, 1u);
  EXPECT_EQ(rig.port.stats.fec_packets, four);
  ASSERT_LT(rig.port.stats.fec_credit, 0);
  // The encoder was given the rate less the assumed overhead (2 x loss + 0.1).
  EXPECT_EQ(rig.made->rates[0], uint32_t(2'000'000 / 1.2));
  // Four packets with a negative credit: no parity.
  rig.step(40, true, 1);
  EXPECT_EQ(rig.port.frames[1].size(), 4u);
  EXPECT_EQ(rig.port.stats.fec_frames, 2u);
  // Five or more always get parity.
  rig.made->out_bytes = 5 * 1100;
  const double overhead = rig.port.stats.fec_overhead;
  rig.step(40, true, 2);
  EXPECT_EQ(rig.port.frames[2].size(), 5u + fec::parity_count_scaled(5, 0.05, 1.0));
  // The rate now follows the measured overhead.
  EXPECT_GT(overhead, 0);
  EXPECT_NEAR(rig.made->rates.back(), 2'000'000 / (1 + overhead), 2);
  // No parity off the datagram path.
  rig.port.plan.datagram_up = false;
  rig.step(40, true, 3);
  EXPECT_EQ(rig.port.frames[3].size(), 1u);
}

TEST(EncodeLoop, KeyFramesAtMostOncePerSecond) {
  Rig rig;
  rig.step(0, true);
  ASSERT_TRUE(rig.made->forced.at(0));
  const int64_t key_at = rig.clock.now_us();
  // A request 300 ms after the key frame waits until a second has passed.
  int n = 1;
  while (rig.clock.now_us() - key_at < 300'000) rig.step(34, true, n++);
  rig.port.plan.want_keyframe = true;
  std::optional<int64_t> forced_at;
  while (!forced_at && n < 100) {
    rig.step(34, true, n++);
    if (rig.made->forced.back()) forced_at = rig.clock.now_us();
  }
  ASSERT_TRUE(forced_at);
  EXPECT_GE(*forced_at - key_at, 1'000'000);
  EXPECT_LT(*forced_at - key_at, 1'000'000 + 2 * 34'000);
  EXPECT_FALSE(rig.port.plan.want_keyframe);  // served
}

TEST(EncodeLoop, PacingHoldsEarlyFramesAndRemoteInputSpeedsThemUp) {
  Rig rig;
  rig.port.plan.frame_rate = 10;  // 100 ms apart
  rig.step(0, true);
  // Pictures 30 ms apart: a newer one is expected before this one is due.
  rig.step(30, true, 1);
  EXPECT_EQ(rig.made->forced.size(), 1u);  // too early: held
  rig.step(70);
  EXPECT_EQ(rig.made->forced.size(), 2u);  // the held frame goes when due
  // Right after remote input a frame goes once 16 ms have passed.
  rig.port.plan.last_input_us = rig.clock.now_us() + 1000;
  rig.step(17, true, 2);
  EXPECT_EQ(rig.made->forced.size(), 3u);
}

// Capture at exactly the planned rate, each picture a few ms early or late and the
// encoder taking each one as it comes: every picture is encoded, none is held back for
// being a little early and then replaced by the next.
TEST(EncodeLoop, PicturesAtThePlannedRateWithJitterAreAllEncoded) {
  struct Case {
    float fps;
    std::vector<int64_t> jitter_us;  // repeated over the pictures
  };
  const Case kCases[] = {
      {30, {3000, -3000}},
      {30, {0, -5000, 2000, -1000, 6000}},
      {60, {1500, -2500, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fps);
    Rig rig;
    rig.port.plan.frame_rate = c.fps;
    const int64_t interval_us = int64_t(1e6 / c.fps), start = rig.clock.now_us() + 10'000;
    const int pictures = int(c.fps) * 3;
    for (int k = 0; k < pictures; ++k) {
      const int64_t at = start + k * interval_us + c.jitter_us[size_t(k) % c.jitter_us.size()];
      rig.clock.advance_us(at - rig.clock.now_us());
      rig.push(k);
      rig.loop->pass();
    }
    EXPECT_EQ(rig.port.frames.size(), size_t(pictures));
  }
}

// Capture faster than the plan: the frames sent keep to the planned rate on average (the
// first goes at once and the last may go up to an interval before its time, so a window
// holds at most two more), a picture is never sent sooner than half an interval after the
// last one.
TEST(EncodeLoop, PacingKeepsThePlannedRateWhenCaptureIsFaster) {
  struct Case {
    float capture_fps, plan_fps;
  };
  for (const Case c : {Case{60, 50}, Case{60, 30}, Case{120, 25}, Case{30, 20}}) {
    SCOPED_TRACE(c.plan_fps);
    Rig rig;
    rig.port.plan.frame_rate = c.plan_fps;
    const int64_t capture_us = int64_t(1e6 / c.capture_fps), interval_us = int64_t(1e6 / c.plan_fps);
    const int64_t start = rig.clock.now_us();
    std::vector<int64_t> sent_at;
    for (int k = 0; k < int(c.capture_fps) * 4; ++k) {
      rig.clock.advance_us(start + k * capture_us - rig.clock.now_us());
      rig.push(k);
      rig.loop->pass();
      if (rig.port.frames.size() > sent_at.size()) sent_at.push_back(rig.clock.now_us());
    }
    const double seconds = double(rig.clock.now_us() - start) / 1e6;
    EXPECT_LE(double(sent_at.size()), c.plan_fps * seconds + 2);
    EXPECT_GE(double(sent_at.size()), std::min(c.plan_fps, c.capture_fps / 2) * seconds - 1);
    for (size_t i = 1; i < sent_at.size(); ++i) EXPECT_GE(sent_at[i] - sent_at[i - 1], interval_us / 2);
  }
}

// Capture at 30 a second, the plan at 20: a picture that no newer one will replace
// before it is due goes at once instead of waiting when it is within a quarter interval
// of its time or half an interval has passed since the last one sent; the schedule
// counts it as sent when due, so the same pictures go, sooner, at the planned rate. The
// pictures left out are the ones a newer picture replaced.
TEST(EncodeLoop, APictureNoNewerOneWillReplaceGoesWithoutWaitingForItsTime) {
  Rig rig;
  rig.port.plan.frame_rate = 20;  // 50 ms apart
  const int64_t start = rig.clock.now_us(), capture_us = 33'333, interval_us = 50'000;
  std::vector<int64_t> sent_at, waited_us;
  int k = 0;
  // A pass every millisecond stands for the loop's wake-ups.
  for (int64_t t = 0; t <= 4'000'000; t += 1000) {
    rig.clock.advance_us(start + t - rig.clock.now_us());
    if (t >= k * capture_us) rig.push(k++);
    rig.loop->pass();
    if (rig.port.frames.size() > sent_at.size()) {
      sent_at.push_back(rig.clock.now_us());
      waited_us.push_back(rig.port.stats.frame_encode_us - rig.port.stats.frame_capture_us);
    }
  }
  ASSERT_GE(waited_us.size(), 3u);
  // The first goes at once; the second comes 34 ms later, 3.5 ms before it is due, and
  // the next one would come after that: it goes at once too.
  EXPECT_EQ(waited_us[0], 0);
  EXPECT_EQ(waited_us[1], 0);
  // The third comes at 67 ms, 20.5 ms before it is due, but the next one would come
  // after that and half an interval has passed since the second: it goes at once.
  EXPECT_EQ(waited_us[2], 0);
  for (size_t i = 0; i < waited_us.size(); ++i) EXPECT_EQ(waited_us[i], 0) << "picture " << i;
  const double seconds = 4.0;
  EXPECT_LE(double(sent_at.size()), 20 * seconds + 1.5);
  EXPECT_GE(double(sent_at.size()), 20 * seconds - 1);
  for (size_t i = 1; i < sent_at.size(); ++i) EXPECT_GE(sent_at[i] - sent_at[i - 1], interval_us / 2);
}

// A picture held for pacing is looked at again when it becomes due.
TEST(EncodeLoop, APictureHeldForPacingIsTakenUpWhenDue) {
  Rig rig;
  rig.port.plan.frame_rate = 10;  // due 75 ms after the last frame at the earliest
  rig.step(0, true);
  // Pictures 20 ms apart: a newer one is expected before this one is due.
  rig.step(20, true, 1);
  ASSERT_EQ(rig.port.frames.size(), 1u);
  EXPECT_EQ(rig.loop->wait_timeout(), std::chrono::milliseconds(4));
  rig.step(53);
  EXPECT_EQ(rig.loop->wait_timeout(), std::chrono::milliseconds(2));
  rig.step(2);
  EXPECT_EQ(rig.port.frames.size(), 2u);
}

// An encoder starved of the processor (frames other than key frames taking longer than
// the 33 ms interval of 30 a second) makes the picture smaller after two such frames in
// a row, by as much as brings a frame under the interval, down to a third of the size;
// once frames would be quick at the larger size again, and not sooner than 5 s after a
// change, it grows back one step at a time.
TEST(EncodeLoop, AStarvedEncoderSendsSmallerPicturesUntilItIsQuickAgain) {
  Rig rig;
  rig.made->call_us = 120'000;
  std::vector<uint32_t> widths;
  int n = 0;
  auto run = [&](int frames, int64_t gap_ms) {
    for (int i = 0; i < frames; ++i) {
      rig.step(gap_ms, true, n++);
      if (widths.empty() || widths.back() != rig.port.stats.sent_width)
        widths.push_back(rig.port.stats.sent_width);
    }
  };
  run(3, 40);  // the key frame does not count
  EXPECT_EQ(widths, (std::vector<uint32_t>{320}));
  run(1, 40);
  EXPECT_EQ(widths, (std::vector<uint32_t>{320, 160}));  // 120 ms / 4 is quick enough
  rig.made->call_us = 90'000;
  run(10, 40);
  EXPECT_EQ(widths, (std::vector<uint32_t>{320, 160, 106}));  // never below a third
  // Quick again: back one size at a time, each after 5 s at the smaller one.
  rig.made->call_us = 4'000;
  run(30, 100);
  EXPECT_EQ(widths, (std::vector<uint32_t>{320, 160, 106}));
  run(30, 100);
  EXPECT_EQ(widths, (std::vector<uint32_t>{320, 160, 106, 160}));
  run(60, 100);
  EXPECT_EQ(widths, (std::vector<uint32_t>{320, 160, 106, 160, 320}));
  // The plan's own divisor still applies on top.
  rig.port.plan.scale = 2;
  run(2, 100);
  EXPECT_EQ(rig.port.stats.sent_width, 160u);

  // A frame far too slow goes straight to a third of the size; a key picture that slow
  // even at a quarter of its time is one of the two.
  Rig slow;
  slow.made->call_us = 400'000;
  for (int i = 0; i < 2; ++i) slow.step(40, true, i);
  EXPECT_EQ(slow.port.stats.sent_width, 320u);
  slow.step(40, true, 2);
  EXPECT_EQ(slow.port.stats.sent_width, 106u);
}

// A key picture counts at a quarter of its time against the size it was made at, the
// encoder's setup for the size left out (of the average cost too). The first picture
// at a size, slow so counted, is not sent but goes again at once at a size small enough
// to take under half the limit; any other slow key is one of the two slow encodes in a
// row.
TEST(EncodeLoop, AKeyPictureCountsAtAQuarterOfItsTime) {
  struct Case {
    const char* name;
    int64_t key_us;
    int64_t setup_us;  // the first call's setup
    int64_t call_us;   // the pictures after the key
    std::vector<uint32_t> widths;
  };
  const Case kCases[] = {
      {"quick_key", 120'000, 0, 4'000, {320, 320, 320, 320}},
      {"slow_key_then_quick", 200'000, 0, 4'000, {320, 320, 320, 320}},
      {"slow_key_then_slow", 200'000, 0, 40'000, {320, 320, 160, 160}},
      // The slow first key is not sent: the picture goes at the smaller size.
      {"slow_first_key_at_its_size", 200'000, 50'000, 4'000, {0, 160, 160, 160}},
      // Judged by the key alone, the next size must take under half the limit: 75 ms at
      // 320 is 19 at 160, under the 33 ms limit but not under half of it.
      {"first_key_leaves_room", 300'000, 50'000, 4'000, {0, 106, 106, 106}},
      {"far_too_slow_first_key", 600'000, 50'000, 4'000, {0, 106, 106, 106}},
      {"setup_alone_is_not_slow", 100'000, 2'000'000, 4'000, {320, 320, 320, 320}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.made->key_us = c.key_us;
    rig.made->setup_us = c.setup_us;
    rig.made->call_us = c.call_us;
    std::vector<uint32_t> widths;
    for (int i = 0; i < 4; ++i) {
      rig.step(100, true, i);
      widths.push_back(rig.port.stats.sent_width);
      if (i == 0) {  // the setup left out; the average taken to the next size
        const double d = c.widths[0] == 0 ? double(320 / c.widths[1]) : 1.0;
        EXPECT_NEAR(rig.loop->enc_ms_avg(), double(c.key_us) / 1000.0 / (d * d), 0.01);
      }
    }
    EXPECT_EQ(widths, c.widths);
  }
  // The held picture goes again without waiting for a new one.
  Rig rig;
  rig.made->key_us = 200'000;
  rig.made->setup_us = 50'000;
  rig.step(100, true);
  EXPECT_TRUE(rig.port.frames.empty());
  rig.step(40);
  ASSERT_EQ(rig.port.frames.size(), 1u);
  EXPECT_EQ(rig.port.stats.sent_width, 160u);
}

// A larger size found too slow again before the wait to grow had passed there waits
// twice as long before the next try (up to 40 s); one that lasted brings back 5 s.
TEST(EncodeLoop, ASizeFoundTooSlowAgainIsTriedLater) {
  Rig rig;
  int n = 0;
  // Pictures every 100 ms at `call_us` until the width changes; the ms that took.
  auto until_change = [&](int64_t call_us) {
    rig.made->call_us = call_us;
    const uint32_t was = rig.port.stats.sent_width;
    const int64_t from = rig.clock.now_us();
    while (rig.port.stats.sent_width == was && n < 5000) rig.step(100, true, n++);
    return (rig.clock.now_us() - from) / 1000;
  };
  rig.step(100, true, n++);  // the key
  until_change(120'000);
  ASSERT_EQ(rig.port.stats.sent_width, 160u);
  struct Step {
    int64_t call_us;
    uint32_t width;  // after the change
    int64_t min_ms, max_ms;
  };
  // The wait counts from the step down, one picture before the smaller one is seen.
  const Step kSteps[] = {
      {4'000, 320, 4'700, 5'300},    // the first try after 5 s
      {120'000, 160, 0, 700},        // too slow again at once
      {4'000, 320, 9'700, 10'300},   // so the next try waits 10 s
      {120'000, 160, 0, 700},        // and again
      {4'000, 320, 19'700, 20'300},  // 20 s
      {120'000, 160, 0, 700},        //
      {4'000, 320, 39'700, 40'300},  // 40 s
      {120'000, 160, 0, 700},        //
      {4'000, 320, 39'700, 40'300},  // and no longer
  };
  for (const Step& s : kSteps) {
    const int64_t ms = until_change(s.call_us);
    EXPECT_EQ(rig.port.stats.sent_width, s.width);
    EXPECT_GE(ms, s.min_ms);
    EXPECT_LE(ms, s.max_ms);
  }
  // Quick at the larger size for longer than the wait: the next try is after 5 s again.
  rig.made->call_us = 4'000;
  for (int i = 0; i < 450; ++i) rig.step(100, true, n++);
  EXPECT_LE(until_change(120'000), 700);
  EXPECT_EQ(rig.port.stats.sent_width, 160u);
  const int64_t ms = until_change(4'000);
  EXPECT_EQ(rig.port.stats.sent_width, 320u);
  EXPECT_GE(ms, 4'700);
  EXPECT_LE(ms, 5'300);
}

// How slow is starved follows the planned frame rate: one interval, between 8 and 80 ms.
// An encode longer than the interval keeps each picture waiting behind the one before,
// so the picture halves after two such frames in a row.
TEST(EncodeLoop, TheStarvedLimitIsOneIntervalOfThePlannedRate) {
  struct Case {
    float fps;
    int64_t call_us;
    uint32_t width;  // after five frames
  };
  const Case kCases[] = {
      {15, 60'000, 320}, {15, 70'000, 160}, {30, 30'000, 320}, {30, 40'000, 160}, {60, 15'000, 320},
      {60, 20'000, 160}, {120, 7'000, 320}, {240, 7'500, 320}, {240, 9'000, 160}, {10, 90'000, 160},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.fps << " fps, " << c.call_us << " us");
    Rig rig;
    rig.port.plan.frame_rate = c.fps;
    rig.made->call_us = c.call_us;
    for (int i = 0; i < 5; ++i) rig.step(200, true, i);
    EXPECT_EQ(rig.port.stats.sent_width, c.width);
  }
}

// When a starved encoder sends smaller pictures, its average cost is taken as that of
// the smaller size (a frame's cost follows its area), so the frame-rate cap rises with
// it at once.
TEST(EncodeLoop, TheAverageEncodeCostFollowsAChangeOfSize) {
  Rig rig;
  rig.port.plan.frame_rate = 60;
  rig.made->call_us = 40'000;
  for (int i = 0; i < 3; ++i) rig.step(100, true, i);  // a key frame, then two slow ones
  EXPECT_NEAR(rig.loop->enc_ms_avg(), 10.0, 0.01);     // 40 ms at the full size
  rig.made->call_us = 10'000;                          // as quick as the quarter area suggests
  for (int i = 3; i < 32; ++i) rig.step(100, true, i);
  EXPECT_EQ(rig.port.stats.sent_width, 160u);
  EXPECT_NEAR(rig.loop->enc_ms_avg(), 10.0, 0.01);
  EXPECT_NEAR(rig.loop->fps_cap(), 55.0, 0.1);
}

TEST(EncodeLoop, NothingIsEncodedWhilePausedAndTheReleasedFrameIsAKey) {
  Rig rig;
  rig.step(0, true);
  rig.port.plan.paused = true;
  for (int i = 1; i < 40; ++i) rig.step(40, true, i);
  EXPECT_EQ(rig.made->forced.size(), 1u);
  rig.port.plan.paused = false;
  rig.step(40);
  ASSERT_EQ(rig.made->forced.size(), 2u);
  EXPECT_TRUE(rig.made->forced[1]);  // more than a second after the last key
  EXPECT_EQ(rig.port.frames.size(), 2u);
}

TEST(EncodeLoop, DarkScreenPausesTheShareAndABrightFrameResumesIt) {
  Rig rig;
  const int64_t start = rig.clock.now_us();
  int n = 0;
  while (rig.port.paused.empty() && n < 100) {
    rig.clock.advance_ms(100);
    rig.push(n++, true);
    rig.loop->pass();
  }
  ASSERT_EQ(rig.port.paused, std::vector<std::string>{"dark"});
  EXPECT_EQ(rig.clock.now_us() - start - 100'000, 1'500'000);  // 1.5 s after the first dark frame
  EXPECT_GT(rig.port.frames.size(), 1u);                       // encoding went on
  rig.step(100, true, n++);
  ASSERT_EQ(rig.port.paused.size(), 2u);
  EXPECT_EQ(rig.port.paused[1], "");
  // Leaving the share forgets the pause without resuming.
  rig.clock.advance_ms(100);
  rig.push(0, true);
  rig.loop->pass();
  rig.port.plan.sharing = false;
  for (int i = 0; i < 20; ++i) rig.step(100, true);
  EXPECT_EQ(rig.port.paused.size(), 2u);
}

TEST(EncodeLoop, StaticScreenGetsOneBoostedKeyFrame) {
  for (const bool control : {false, true}) {
    Rig rig;
    rig.port.plan.control_active = control;
    rig.step(0, true);        // key frame at 0
    rig.step(1500, true, 1);  // an ordinary frame at 1.5 s
    const int64_t last_encode = rig.clock.now_us();
    ASSERT_EQ(rig.made->forced.size(), 2u);
    std::vector<int64_t> refresh_at;
    for (int i = 0; i < 100; ++i) {
      const size_t before = rig.made->forced.size();
      rig.step(50);
      if (rig.made->forced.size() > before) refresh_at.push_back(rig.clock.now_us());
    }
    if (control) {
      EXPECT_TRUE(refresh_at.empty());
      continue;
    }
    ASSERT_EQ(refresh_at.size(), 1u);
    EXPECT_EQ(refresh_at[0] - last_encode, 600'000);
    EXPECT_TRUE(rig.made->forced.back());
    EXPECT_EQ(rig.made->rates.back(), 4 * 2'000'000u);
    EXPECT_EQ(rig.port.stats.sharpened, 1u);
    EXPECT_EQ(rig.loop->wait_timeout(), std::chrono::milliseconds(200));
  }
  // Not sooner than a second after the last key frame.
  Rig rig;
  rig.step(0, true);
  const int64_t key_at = rig.clock.now_us();
  int64_t refresh_at = 0;
  for (int i = 0; i < 40 && !refresh_at; ++i) {
    const size_t before = rig.made->forced.size();
    rig.step(50);
    if (rig.made->forced.size() > before) refresh_at = rig.clock.now_us();
  }
  EXPECT_EQ(refresh_at - key_at, 1'000'000);
}

// A picture equal to the last one sent (a capture without damage reports hands the same
// screen again and again) is not encoded again; a changed one is, and so is an unchanged
// one when a key is due. The still-screen refresh follows the last picture really sent.
TEST(EncodeLoop, AnUnchangedPictureIsNotEncodedAgain) {
  Rig rig;
  rig.step(0, true, 0);
  ASSERT_EQ(rig.made->forced.size(), 1u);
  const int64_t sent_at = rig.clock.now_us();
  // The same screen every 40 ms for half a second: nothing more is encoded or sent.
  for (int i = 0; i < 12; ++i) rig.step(40, true, 0);
  EXPECT_EQ(rig.made->forced.size(), 1u);
  EXPECT_EQ(rig.port.frames.size(), 1u);
  EXPECT_EQ(rig.port.stats.unchanged, 12u);
  // The boosted refresh still comes 600 ms after the last picture sent, as on a capture
  // that hands nothing while the screen is still.
  while (rig.made->forced.size() == 1 && rig.clock.now_us() - sent_at < 2'000'000) rig.step(40, true, 0);
  ASSERT_EQ(rig.made->forced.size(), 2u);
  EXPECT_EQ(rig.clock.now_us() - sent_at, 1'000'000);  // the key interval binds: 1 s after the first key
  EXPECT_TRUE(rig.made->forced.back());
  EXPECT_EQ(rig.port.stats.sharpened, 1u);
  // A change goes at once.
  rig.step(40, true, 1);
  EXPECT_EQ(rig.made->forced.size(), 3u);
  EXPECT_FALSE(rig.made->forced.back());
  // A viewer's key request is served with the unchanged picture.
  rig.clock.advance_ms(1000);
  rig.port.plan.want_keyframe = true;
  rig.step(40, true, 1);
  ASSERT_EQ(rig.made->forced.size(), 4u);
  EXPECT_TRUE(rig.made->forced.back());
  EXPECT_EQ(rig.port.frames.size(), 4u);
}

// The skipped picture leaves the schedule where it was: the next change is not held for
// pacing as if a picture had just gone.
TEST(EncodeLoop, AnUnchangedPictureLeavesThePacingAsItWas) {
  Rig rig;
  rig.port.plan.frame_rate = 10;  // 100 ms apart
  rig.step(0, true, 0);
  rig.step(100, true, 0);  // unchanged: left out
  rig.step(20, true, 1);   // changed, 120 ms after the last picture sent: due
  EXPECT_EQ(rig.made->forced.size(), 2u);
  EXPECT_EQ(rig.port.frames.size(), 2u);
}

TEST(EncodeLoop, StalledOrFailingHardwareFallsBackToSoftware) {
  struct Case {
    const char* what;
    bool empty;
    int64_t call_us;
    std::string error;
    int calls;  // encode calls until the fallback
  };
  const Case cases[] = {
      {"46 empty outputs", true, 1000, "", 46},
      {"a 251 ms call", false, 251'000, "", 1},
      {"an error", false, 1000, "device lost", 1},
  };
  for (const Case& c : cases) {
    Rig rig(true);
    rig.made->empty = c.empty;
    rig.made->call_us = c.call_us;
    rig.made->error = c.error;
    int n = 0;
    while (rig.port.events.empty() && n < 200) rig.step(40, true, n++);
    EXPECT_EQ(int(rig.made->forced.size()), c.calls) << c.what;
    ASSERT_EQ(rig.port.events.size(), 1u) << c.what;
    EXPECT_EQ(rig.port.events[0].first, "encoder_fallback");
    EXPECT_EQ(rig.port.events[0].second, "Scripted HW failed, using software");
    EXPECT_EQ(rig.port.encoder_name, "OpenH264 (software)");
    EXPECT_TRUE(rig.port.plan.want_keyframe);
    EXPECT_TRUE(rig.port.frames.empty());
    // The held picture goes out with the software encoder on the next pass.
    rig.step(40);
    EXPECT_EQ(rig.software->made, 1);
    ASSERT_EQ(rig.port.frames.size(), 1u) << c.what;
  }
  // Five fallbacks in a row without a frame: the sixth waits 500 ms first.
  Rig rig(true);
  rig.made->error = "broken";
  rig.software->error = "also broken";
  for (int i = 0; i < 7; ++i) rig.step(40, true, i);
  EXPECT_EQ(rig.port.events.size(), 7u);
  EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                                std::chrono::milliseconds(500)}));
}

TEST(EncodeLoop, SlowSoftwareCapsTheFrameRateAndUpgradesOnce) {
  Rig rig;
  rig.port.plan.frame_rate = 12;  // 80 ms is not yet starved at this rate: the size stays
  rig.made->call_us = 80'000;
  rig.upgrade->hardware = true;
  rig.upgrade_ready = true;
  int n = 0;
  while (rig.port.events.empty() && n < 200) rig.step(200, true, n++);
  ASSERT_EQ(rig.port.events.size(), 1u);
  EXPECT_EQ(n, 60);
  EXPECT_EQ(rig.port.events[0].first, "encoder_upgrade");
  EXPECT_EQ(rig.port.events[0].second, "Scripted SW too slow (80 ms/frame), using Upgrade");
  EXPECT_EQ(rig.port.encoder_name, "Upgrade");
  EXPECT_FLOAT_EQ(rig.loop->fps_cap(), 8.0f);  // 550 / 80 ms, but never below 8
  EXPECT_EQ(rig.port.frames.size(), 59u);      // the upgrading frame is not sent
  rig.step(200);
  EXPECT_EQ(rig.port.frames.size(), 60u);
  EXPECT_TRUE(rig.upgrade->forced.at(0));
}

TEST(EncodeLoop, CropPrefixClickEchoAndRefinement) {
  Rig rig;
  rig.w = 640;
  rig.h = 384;
  rig.port.plan.send_crop = Crop{64, 32, 320, 192};
  rig.port.plan.refine_on = true;
  rig.port.echo = PendingClickEcho{.peer = 7, .send_us = 123456, .arrival_us = rig.clock.now_us()};
  rig.step(5, true);
  ASSERT_EQ(rig.port.frames.size(), 1u);
  Bytes data = rig.port.reassembled(0);
  const uint8_t want_prefix[16] = {0x51, 0x56, 0x43, 1, 64, 0, 32, 0, 64, 1, 192, 0, 128, 2, 128, 1};
  ASSERT_GE(data.size(), 16u);
  EXPECT_TRUE(std::equal(want_prefix, want_prefix + 16, data.begin()));
  data.erase(data.begin(), data.begin() + 16);
  const auto echo = refine::take_sei(data, refine::kClickEchoId);
  ASSERT_TRUE(echo);
  const auto parsed = refine::ClickEcho::parse(*echo);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->peer, 7u);
  EXPECT_EQ(parsed->send_us, 123456u);
  EXPECT_EQ(parsed->delay_us, 5000u);  // arrival to the end of the encode
  const auto damage = refine::take_damage(data);
  ASSERT_TRUE(damage);
  EXPECT_TRUE(damage->full);
  EXPECT_EQ(damage->cols, 5);
  EXPECT_EQ(damage->rows, 3);
  // Refinement switched on asked for a key frame; the screen then stays still and tiles
  // go out as kind-12 messages between frames.
  for (int i = 0; i < 20; ++i) rig.step(50);
  ASSERT_FALSE(rig.port.refines.empty());
  const auto header = proto::Header::parse(rig.port.refines[0]);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->kind, uint8_t(proto::Kind::kRefine));
  EXPECT_GT(rig.port.stats.refined_tiles, 0u);
}

// The real codec end to end: fragments with parity, one data fragment of every frame
// that has parity lost, rebuilt by the frame assembler and decoded at the encoded size.
TEST(EncodeLoop, RealEncoderFramesSurviveLossAndDecode) {
  qv_base::FakeClock clock;
  FrameSlot slot;
  Port port;
  port.plan.datagram_up = true;
  port.plan.parity_on = true;
  port.plan.loss = 0.05;
  port.plan.scale = 2;
  EncodeLoopOptions o;
  o.factory = make_encoder_factory(false);
  o.block = false;
  EncodeLoop loop(slot, port, clock, std::move(o));
  constexpr int kFrames = 12;
  for (int i = 0; i < kFrames; ++i) {
    clock.advance_ms(40);
    CapturedFrame f;
    f.pixels = qv_test::screen_frame(640, 384, i);
    f.width = 640;
    f.height = 384;
    f.stride = 640 * 4;
    f.capture_us = clock.now_us();
    slot.push(std::move(f));
    loop.pass();
  }
  ASSERT_EQ(port.frames.size(), size_t(kFrames));
  EXPECT_EQ(port.encoder_name, "OpenH264 (software)");

  proto::FrameAssembler assembler;
  assembler.set_recover(fec::recoverer());
  auto decoder = Decoder::create();
  ASSERT_TRUE(decoder);
  Bytes luma;
  int decoded = 0, lost = 0;
  for (size_t k = 0; k < port.frames.size(); ++k) {
    bool dropped = port.data_count(k) == port.frames[k].size();  // no parity: keep all
    for (const Bytes& m : port.frames[k]) {
      const auto header = proto::Header::parse(m);
      ASSERT_TRUE(header);
      std::vector<proto::Frame> out;
      if (header->kind == uint8_t(proto::Kind::kScreen)) {
        if (!dropped) {
          dropped = true;
          ++lost;
          continue;
        }
        const auto f = proto::parse_fragment(m);
        ASSERT_TRUE(f);
        EXPECT_LE(f->chunk.size(), 1100u);
        out = assembler.push(f->header, f->sub, f->chunk, clock.now_us());
      } else {
        ASSERT_EQ(header->kind, uint8_t(proto::Kind::kParity));
        const auto p = fec::FecSub::parse(ByteView(m).subspan(proto::kHeaderBytes));
        ASSERT_TRUE(p);
        out = assembler.push_parity(
            *header, p->sub,
            proto::ParityParams{p->fec.parity_count, p->fec.shard_len, p->fec.fragment_size, p->fec.last_size},
            p->shard, clock.now_us());
      }
      for (const proto::Frame& f : out) {
        const auto pic = (*decoder)->decode(f.bytes, nullptr, &luma);
        ASSERT_TRUE(pic) << pic.error();
        if (!*pic) continue;
        ++decoded;
        EXPECT_EQ((*decoder)->width(), 320u);
        EXPECT_EQ((*decoder)->height(), 192u);
      }
    }
  }
  EXPECT_GE(lost, 2);
  EXPECT_EQ(decoded, kFrames);
  EXPECT_EQ(port.stats.fec_frames, uint64_t(kFrames));
  EXPECT_EQ(port.stats.down_ratio, 2u);
}

TEST(EncodeLoop, RunEndsWhenTheSlotClosesOrTheSessionStops) {
  for (const bool close : {true, false}) {
    qv_base::FakeClock clock;
    FrameSlot slot;
    Port port;
    port.plan.stopped = !close;
    EncodeLoopOptions o;
    o.factory = make_encoder_factory(false);
    EncodeLoop loop(slot, port, clock, std::move(o));
    std::thread t([&] { loop.run(); });
    if (close) slot.close();
    t.join();  // the test hangs here if run() does not end
  }
}

// ---------------------------------------------------------------------------------
// The pass plan, on tables: the inputs of a pass at kNow, one change per case.

constexpr int64_t kNow = 10'000'000;
using Step = PassPlan::Step;

// A 1920 x 1080 picture taken just now, 10 a second (100 ms apart), the last one sent an
// interval ago and the last key five seconds ago: due at once.
PassInputs due_picture() {
  PassInputs in;
  in.plan.sharing = true;
  in.plan.bit_rate = 2'000'000;
  in.plan.frame_rate = 10;
  in.plan.video_geom_w = 1920;
  in.plan.video_geom_h = 1080;
  in.plan.geom_gen = 3;
  in.has_held = true;
  in.width = 1920;
  in.height = 1080;
  in.capture_us = kNow;
  in.state.fresh = true;
  in.state.refresh_done = false;
  in.state.last_encode_us = kNow - 100'000;
  in.state.paced_us = kNow - 100'000;
  in.state.pace_due_us = kNow;
  in.state.last_key_us = kNow - 5'000'000;
  return in;
}

TEST(PlanPass, WhatAPassDoes) {
  struct Case {
    const char* name;
    std::function<void(PassInputs&)> set;
    Step step;
    bool force_key;
    PassPlan::Dark dark;
  };
  const auto none = [](PassInputs&) {};
  const Case kCases[] = {
      {"due", none, Step::kEncode, false, PassPlan::Dark::kKeep},
      {"stopped", [](PassInputs& in) { in.plan.stopped = true; }, Step::kEnd, false, PassPlan::Dark::kKeep},
      {"not_sharing", [](PassInputs& in) { in.plan.sharing = false; }, Step::kStandBy, false,
       PassPlan::Dark::kKeep},
      {"nothing_held", [](PassInputs& in) { in.has_held = false; }, Step::kNothingHeld, false,
       PassPlan::Dark::kKeep},
      {"paused", [](PassInputs& in) { in.plan.paused = true; }, Step::kPaused, false, PassPlan::Dark::kKeep},
      {"key_asked", [](PassInputs& in) { in.plan.want_keyframe = true; }, Step::kEncode, true,
       PassPlan::Dark::kKeep},
      {"key_asked_too_soon",
       [](PassInputs& in) {
         in.plan.want_keyframe = true;
         in.state.last_key_us = kNow - 999'999;
       },
       Step::kEncode, false, PassPlan::Dark::kKeep},
      {"released_from_pause_as_key",
       [](PassInputs& in) {
         in.state.held_for_pause = true;
         in.state.fresh = false;
       },
       Step::kEncode, true, PassPlan::Dark::kKeep},
      {"nothing_new", [](PassInputs& in) { in.state.fresh = false; }, Step::kQuiet, false, PassPlan::Dark::kKeep},
      {"nothing_new_refining",
       [](PassInputs& in) {
         in.state.fresh = false;
         in.plan.refine_on = in.state.refine_on = true;
       },
       Step::kRefine, false, PassPlan::Dark::kKeep},
      {"still_for_600_ms_refreshes",
       [](PassInputs& in) {
         in.state.fresh = false;
         in.state.last_encode_us = kNow - 600'000;
       },
       Step::kEncode, true, PassPlan::Dark::kKeep},
      {"still_but_refreshed",
       [](PassInputs& in) {
         in.state.fresh = false;
         in.state.refresh_done = true;
         in.state.last_encode_us = kNow - 600'000;
       },
       Step::kQuiet, false, PassPlan::Dark::kKeep},
      {"still_under_control",
       [](PassInputs& in) {
         in.state.fresh = false;
         in.plan.control_active = true;
         in.state.last_encode_us = kNow - 600'000;
       },
       Step::kQuiet, false, PassPlan::Dark::kKeep},
      {"dark_for_1500_ms",
       [](PassInputs& in) {
         in.held_dark = true;
         in.dark_since_us = kNow - 1'500'000;
       },
       Step::kEncode, false, PassPlan::Dark::kPause},
      {"dark_for_less",
       [](PassInputs& in) {
         in.held_dark = true;
         in.dark_since_us = kNow - 1'499'999;
       },
       Step::kEncode, false, PassPlan::Dark::kKeep},
      {"bright_again", [](PassInputs& in) { in.state.dark_paused = true; }, Step::kEncode, false,
       PassPlan::Dark::kResume},
      {"dark_pause_without_a_picture",
       [](PassInputs& in) {
         in.has_held = false;
         in.state.dark_paused = true;
       },
       Step::kNothingHeld, false, PassPlan::Dark::kKeep},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PassInputs in = due_picture();
    c.set(in);
    const PassPlan p = plan_pass(in, kNow);
    EXPECT_EQ(p.step, c.step);
    EXPECT_EQ(p.force_key, c.force_key);
    EXPECT_EQ(p.dark, c.dark);
    EXPECT_EQ(p.refresh, std::string_view(c.name) == "still_for_600_ms_refreshes");
  }
}

TEST(PlanPass, WhatAPassLeavesForTheNext) {
  struct Case {
    const char* name;
    std::function<void(PassInputs&)> set;
    std::function<void(const PassState&)> check;
  };
  const Case kCases[] = {
      {"leaving_the_share_forgets_the_picture_and_a_dark_pause",
       [](PassInputs& in) {
         in.plan.sharing = false;
         in.state.dark_paused = true;
       },
       [](const PassState& s) {
         EXPECT_FALSE(s.fresh);
         EXPECT_FALSE(s.dark_paused);
       }},
      {"a_pause_keeps_the_picture_for_a_key", [](PassInputs& in) { in.plan.paused = true; },
       [](const PassState& s) { EXPECT_TRUE(s.held_for_pause); }},
      {"the_picture_after_a_pause_counts_as_new",
       [](PassInputs& in) {
         in.state.held_for_pause = true;
         in.state.fresh = false;
       },
       [](const PassState& s) {
         EXPECT_TRUE(s.fresh);
         EXPECT_FALSE(s.held_for_pause);
       }},
      {"one_refresh_per_still_spell",
       [](PassInputs& in) {
         in.state.fresh = false;
         in.state.last_encode_us = kNow - 600'000;
       },
       [](const PassState& s) { EXPECT_TRUE(s.refresh_done); }},
      {"control_skips_the_refresh",
       [](PassInputs& in) {
         in.state.fresh = false;
         in.plan.control_active = true;
       },
       [](const PassState& s) { EXPECT_TRUE(s.refresh_done); }},
      {"dark_pause_remembered",
       [](PassInputs& in) {
         in.held_dark = true;
         in.dark_since_us = kNow - 2'000'000;
       },
       [](const PassState& s) { EXPECT_TRUE(s.dark_paused); }},
      {"sending_moves_the_schedule_one_interval", [](PassInputs&) {},
       [](const PassState& s) {
         EXPECT_EQ(s.last_encode_us, kNow);
         EXPECT_EQ(s.paced_us, kNow);
         EXPECT_EQ(s.pace_due_us, kNow + 100'000);
       }},
      {"a_new_picture_is_new",
       [](PassInputs& in) {
         in.state.fresh = false;
         in.taken = true;
       },
       [](const PassState& s) { EXPECT_TRUE(s.fresh); }},
      {"sending_earns_the_still_screen_a_refresh", [](PassInputs& in) { in.state.refresh_done = true; },
       [](const PassState& s) { EXPECT_FALSE(s.refresh_done); }},
      {"a_late_picture_keeps_the_beat", [](PassInputs& in) { in.state.pace_due_us = kNow - 90'000; },
       [](const PassState& s) { EXPECT_EQ(s.pace_due_us, kNow + 75'000); }},
      {"a_picture_an_interval_late_starts_the_schedule_afresh",
       [](PassInputs& in) { in.state.pace_due_us = kNow - 300'000; },
       [](const PassState& s) { EXPECT_EQ(s.pace_due_us, kNow + 100'000); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PassInputs in = due_picture();
    c.set(in);
    c.check(plan_pass(in, kNow).next);
  }
}

// Pacing at 10 a second (100 ms, a quarter is 25 ms): when the picture goes, and from
// when a held one may.
TEST(PlanPass, PacingHoldsOrSendsNow) {
  struct Case {
    const char* name;
    int64_t last_sent_ago_us;  // the last encode, counted as sent then
    int64_t due_in_us;         // the schedule's next instant, from now
    int64_t capture_gap_us;    // 0 = not known
    int64_t input_ago_us;      // remote input before the capture; < 0 = none
    Step step;
    int64_t early_until_in_us;  // kPacingHold: from now
    int64_t paced_in_us;        // kEncode: when the schedule counts it sent, from now
  };
  const Case kCases[] = {
      {"due", 100'000, 0, 0, -1, Step::kEncode, 0, 0},
      {"a_quarter_early_goes", 100'000, 25'000, 0, -1, Step::kEncode, 0, 0},
      {"early_waits_for_the_schedule", 30'000, 70'000, 30'000, -1, Step::kPacingHold, 45'000, 0},
      {"early_but_no_newer_picture_before_due_goes_now", 30'000, 40'000, 30'000, -1, Step::kEncode, 0, 15'000},
      {"no_beat_known_waits", 30'000, 40'000, 0, -1, Step::kPacingHold, 15'000, 0},
      {"well_early_no_newer_picture_half_an_interval_on_goes_now", 60'000, 95'000, 50'000, -1, Step::kEncode, 0,
       40'000},
      {"well_early_no_newer_picture_too_soon_after_the_last_waits", 40'000, 85'000, 70'000, -1, Step::kPacingHold,
       60'000, 0},
      {"after_input_16_ms_apart", 10'000, 70'000, 30'000, 10'000, Step::kPacingHold, 6'000, 0},
      {"after_input_goes_after_16_ms", 20'000, 70'000, 30'000, 10'000, Step::kEncode, 0, 0},
      {"input_long_ago_paces_as_usual", 30'000, 70'000, 30'000, 150'000, Step::kPacingHold, 45'000, 0},
      {"a_second_without_sending_goes", 1'000'000, 500'000, 30'000, -1, Step::kEncode, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PassInputs in = due_picture();
    in.state.last_encode_us = in.state.paced_us = kNow - c.last_sent_ago_us;
    in.state.pace_due_us = kNow + c.due_in_us;
    in.capture_gap_us = c.capture_gap_us;
    if (c.input_ago_us >= 0) in.plan.last_input_us = kNow - c.input_ago_us;
    const PassPlan p = plan_pass(in, kNow);
    EXPECT_EQ(p.step, c.step);
    if (c.step == Step::kPacingHold) {
      EXPECT_EQ(p.next.early_until_us, kNow + c.early_until_in_us);
    } else if (c.step == Step::kEncode) {
      EXPECT_EQ(p.next.paced_us, kNow + c.paced_in_us);
    }
  }
  // Refinement looks at a held new picture while it waits.
  PassInputs in = due_picture();
  in.state.last_encode_us = in.state.paced_us = kNow - 30'000;
  in.state.pace_due_us = kNow + 70'000;
  in.plan.refine_on = in.state.refine_on = true;
  EXPECT_TRUE(plan_pass(in, kNow).peek);
}

TEST(PlanPass, SizeRateAndQuantiser) {
  struct Case {
    const char* name;
    std::function<void(PassInputs&)> set;
    uint32_t out_w;
    uint32_t enc_rate;
    bool size_changed;
    bool announce;
    uint16_t gen;
  };
  const Case kCases[] = {
      {"as_planned", [](PassInputs&) {}, 1920, 2'000'000, false, false, 3},
      {"starved_halves", [](PassInputs& in) { in.starved_scale = 2; }, 960, 2'000'000, false, false, 3},
      {"plan_divisor_over_starved",
       [](PassInputs& in) {
         in.starved_scale = 2;
         in.plan.scale = 3;
       },
       640, 2'000'000, false, false, 3},
      {"new_size_announced", [](PassInputs& in) { in.width = 1280; }, 1280, 2'000'000, true, true, 4},
      {"first_size_stored_not_announced", [](PassInputs& in) { in.plan.video_geom_w = in.plan.video_geom_h = 0; },
       1920, 2'000'000, true, false, 3},
      {"generation_wraps_to_one",
       [](PassInputs& in) {
         in.height = 720;
         in.plan.geom_gen = 65535;
       },
       1920, 2'000'000, true, true, 1},
      {"parity_assumed_from_loss",
       [](PassInputs& in) {
         in.plan.parity_on = true;
         in.plan.loss = 0.05;
       },
       1920, uint32_t(2'000'000 / 1.2), false, false, 3},
      {"parity_as_measured",
       [](PassInputs& in) {
         in.plan.parity_on = true;
         in.fec_frames = 10;
         in.fec_overhead = 0.25;
       },
       1920, 1'600'000, false, false, 3},
      {"refresh_four_times",
       [](PassInputs& in) {
         in.state.fresh = false;
         in.state.last_encode_us = kNow - 600'000;
       },
       1920, 8'000'000, false, false, 3},
      {"refresh_capped",
       [](PassInputs& in) {
         in.plan.bit_rate = 20'000'000;
         in.state.fresh = false;
         in.state.last_encode_us = kNow - 600'000;
       },
       1920, 40'000'000, false, false, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PassInputs in = due_picture();
    c.set(in);
    const PassPlan p = plan_pass(in, kNow);
    ASSERT_EQ(p.step, Step::kEncode);
    EXPECT_EQ(p.geometry.out_w, c.out_w);
    EXPECT_EQ(p.enc_rate, c.enc_rate);
    EXPECT_EQ(p.size_changed, c.size_changed);
    EXPECT_EQ(p.announce_size, c.announce);
    EXPECT_EQ(p.geom_gen, c.gen);
  }
  // An unchanged picture may be left out unless a key is due; then the schedule stays.
  {
    PassInputs due = due_picture();
    const PassPlan skip = plan_pass(due, kNow);
    EXPECT_TRUE(skip.skip_if_unchanged);
    EXPECT_FALSE(skip.unchanged_next.fresh);
    EXPECT_EQ(skip.unchanged_next.last_encode_us, due.state.last_encode_us);
    EXPECT_EQ(skip.unchanged_next.pace_due_us, due.state.pace_due_us);
    EXPECT_EQ(skip.unchanged_next.refresh_done, due.state.refresh_done);
    due.plan.want_keyframe = true;
    EXPECT_FALSE(plan_pass(due, kNow).skip_if_unchanged);
  }
  // The encoder's cost caps the frame rate; refinement sets the quantiser.
  PassInputs in = due_picture();
  in.fps_cap = 8;
  in.plan.refine_on = true;
  const PassPlan p = plan_pass(in, kNow);
  EXPECT_EQ(p.fps, 8.0f);
  EXPECT_TRUE(p.set_max_qp);
  EXPECT_EQ(p.max_qp, loop_max_qp(true, Quality::kAuto, std::nullopt));
  EXPECT_TRUE(p.refine_switched);
  EXPECT_TRUE(p.next.refine_on);
}

TEST(FrameSlot, KeepsTheNewestAndRecyclesBuffers) {
  FrameSlot slot;
  CapturedFrame held;
  EXPECT_FALSE(slot.take(held, std::chrono::microseconds(0)));
  for (int i = 0; i < 3; ++i) {
    CapturedFrame f;
    f.pixels = slot.spare();
    f.pixels.assign(4096, uint8_t(i));
    f.capture_us = i;
    slot.push(std::move(f));
  }
  ASSERT_TRUE(slot.take(held, std::chrono::microseconds(0)));
  EXPECT_EQ(held.capture_us, 2);
  EXPECT_EQ(held.pixels[0], 2);
  EXPECT_GE(slot.spare().capacity(), 4096u);  // a dropped frame's buffer comes back
  slot.close();
  EXPECT_TRUE(slot.closed());
}

}  // namespace
}  // namespace qv_engine::video
