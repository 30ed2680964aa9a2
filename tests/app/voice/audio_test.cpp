// The voice audio's pure parts on synthetic buffers: rate conversion, the rings, the
// output mix with its music ducking, and the paced frame loop on a fake clock.

#include "app/voice/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "app/core/settings.hpp"

namespace qv_app::voice::audio {
namespace {

// Records the tick times and hands back fixed voices and dub.
class FakeSession final : public VoiceSession {
 public:
  // Only a reference to the clock is kept, so the clock must outlive the session; each test
  // declares its clock first for that reason.
  explicit FakeSession(const qv_base::Clock& clock) : clock_(clock) {}
  void audio_tick_dub(std::span<const float, kBlock> mic, const Block* reference, std::span<float, kBlock> voices,
                      std::span<float, kBlock> dub) override {
    // The time is pushed before the dub value is picked, so `tick_us.size() - 1` is the index of
    // the current tick: 0 on the first one.
    tick_us.push_back(clock_.now_us());
    first_mic.push_back(mic[0]);
    had_reference.push_back(reference != nullptr);
    std::fill(voices.begin(), voices.end(), voice_value);
    std::fill(dub.begin(), dub.end(),
              dub_values.empty() ? 0.0f : dub_values[std::min(tick_us.size() - 1, dub_values.size() - 1)]);
  }
  bool mic_live() const override { return true; }
  bool daw_plugin_playing() const override { return plugin; }
  void set_voice_out_queue_ms(uint64_t ms) override { queue_ms.push_back(ms); }
  void diag_event(std::string_view kind, std::string_view detail) override {
    events.emplace_back(std::string(kind) + " " + std::string(detail));
  }

  // The same fake clock drives the loop, so the recorded times are exact and can be compared
  // without a tolerance.
  const qv_base::Clock& clock_;
  std::vector<int64_t> tick_us;
  std::vector<float> first_mic;
  std::vector<bool> had_reference;
  std::vector<uint64_t> queue_ms;
  std::vector<std::string> events;
  // One value per tick, the last one repeating when the ticks outnumber them; an empty list gives
  // a silent dub.
  std::vector<float> dub_values;
  float voice_value = 0.25f;
  bool plugin = false;
};

// The microphone and the last ring hold half a second, the voice and dub rings 60 ms: at 48000 Hz
// that is 24000 and 2880 samples. No bell is set here; a test that wants one adds it itself.
VoiceLoop::Rings rings_for(uint32_t mic_rate, uint32_t out_rate) {
  return {std::make_shared<SampleRing>(mic_rate / 2), std::make_shared<SampleRing>(size_t(out_rate) * 6 / 100),
          std::make_shared<SampleRing>(size_t(out_rate) * 6 / 100), std::make_shared<SampleRing>(out_rate / 2)};
}

TEST(ResampleLinear, Cases) {
  std::vector<float> out(4);
  const float in[] = {0.0f, 1.0f};
  // Steps of 0.5 from position 0 read at 0, 0.5, 1 and 1.5. The last position lies past the input,
  // so the final sample is held there.
  resample_linear(in, 0.5, 0, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  // A device below 50 Hz gives empty frames: silence instead of reading before the start.
  std::vector<float> silent(3, 7.0f);
  resample_linear({}, 0.5, 0, silent);
  EXPECT_EQ(silent, std::vector<float>(3, 0.0f));
  Block block;
  block.fill(9.0f);
  to_block({}, block);
  EXPECT_EQ(block[0], 0.0f);
  EXPECT_EQ(block[kBlock - 1], 0.0f);
}

// 20 ms at 44100 Hz is 882 samples. The first and last samples of block and frame must coincide in
// both directions, so sample 441 of the ramp is 441/881, about 0.5006. Ends that drifted would put
// a small step at each block border.
TEST(ResampleLinear, BlocksKeepTheirEndsAt44100) {
  Block block;
  for (size_t i = 0; i < kBlock; ++i) block[i] = float(i) / float(kBlock - 1);
  std::vector<float> frame(44100 / 50);
  ASSERT_EQ(frame.size(), 882u);
  from_block(block, frame);
  EXPECT_FLOAT_EQ(frame.front(), 0.0f);
  EXPECT_FLOAT_EQ(frame.back(), 1.0f);
  EXPECT_NEAR(frame[441], 441.0f / 881.0f, 1e-5);  // a ramp stays a ramp
  Block back;
  to_block(frame, back);
  EXPECT_FLOAT_EQ(back.front(), 0.0f);
  EXPECT_FLOAT_EQ(back.back(), 1.0f);
  std::vector<float> same(kBlock);
  // At equal lengths the samples must come through unchanged, hence the exact comparison instead
  // of a tolerance.
  from_block(block, same);
  EXPECT_TRUE(std::equal(same.begin(), same.end(), block.begin()));
}

TEST(SampleRing, ReaderDropsTheOldestBeyondTheCap) {
  // The cap is 4 samples and the storage 4 + 8 = 12. A push may go beyond the cap: all six samples
  // are accepted below, and it is the reader's `take` that drops 1 and 2 to get down to the newest
  // four.
  SampleRing ring(4, 8);
  const float a[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ring.push(a), 6u);
  std::vector<float> got(4);
  ASSERT_TRUE(ring.take(got));
  EXPECT_EQ(got, (std::vector<float>{3, 4, 5, 6}));
  EXPECT_FALSE(ring.take(got));
  std::vector<float> some(3, 9.0f);
  ring.push(std::span<const float>(a, 1));
  // Unlike `take`, which fails when it has too little, `take_some` hands over what there is and
  // fills the rest with zeros, overwriting the old 9s.
  EXPECT_EQ(ring.take_some(some), 1u);
  EXPECT_EQ(some, (std::vector<float>{1, 0, 0}));
  // A stalled reader: the storage fills and the newest samples are dropped.
  const std::vector<float> many(20, 1.0f);
  EXPECT_EQ(ring.push(many), 12u);
}

TEST(OnMicData, StampsAndKeepsHalfASecond) {
  Liveness live;
  SampleRing mic(24000, 24000);
  const std::vector<float> samples(30000, 0.5f);
  // The stamp is the count of whole milliseconds since the base plus one: 41.5 ms gives 42, and in
  // StampsAndCountsLateCallbacks 100 ms gives 101. A callback right at the base therefore still
  // leaves a nonzero stamp, distinct from no callback at all.
  on_mic_data(live, mic, samples, clock_base_us() + 41'500);
  EXPECT_EQ(live.mic_ms.load(), 42u);
  std::vector<float> frame(960);
  int frames = 0;
  while (mic.take(frame)) ++frames;
  // All 30000 samples fit the storage, but the first `take` cuts them to the cap of 24000, and
  // 24000 / 960 is 25 frames.
  EXPECT_EQ(frames, 25);  // 24000 samples kept
}

TEST(Downmix, MeanOfEachFrame) {
  namespace dev = qv_platform::audio_device;
  std::vector<float> f32 = {0.5f, -0.25f, 1.0f, 1.0f};
  std::vector<int16_t> i16 = {-32768, 16384, 0, 0};
  std::vector<float> mono(2);
  EXPECT_EQ(downmix({f32.data(), 2, 2, dev::SampleFormat::kF32}, mono), 2u);
  EXPECT_EQ(mono, (std::vector<float>{0.125f, 1.0f}));
  // 16-bit samples are scaled by 32768 before the mean: -32768 and 16384 become -1 and 0.5, which
  // average to -0.25.
  EXPECT_EQ(downmix({i16.data(), 2, 2, dev::SampleFormat::kI16}, mono), 2u);
  EXPECT_EQ(mono, (std::vector<float>{-0.25f, 0.0f}));
  std::vector<float> one(1);
  EXPECT_EQ(downmix({f32.data(), 2, 2, dev::SampleFormat::kF32}, one), 1u);  // never past `mono`
}

TEST(VoiceLoop, StalledMicrophoneGivesFramesAt60MsAndEvery20) {
  qv_base::FakeClock clock;
  FakeSession session(clock);
  const int64_t t0 = clock.now_us();
  VoiceLoop loop(rings_for(48000, 48000), session, 48000, 48000, true, std::make_shared<std::atomic<bool>>(false),
                 clock);
  std::atomic<bool> stop{false};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(loop.step(stop));
  ASSERT_EQ(session.tick_us.size(), 4u);
  // Only the first frame waits the full 60 ms; the next ones follow at 80, 100 and 120 ms. Waiting
  // 60 ms anew for every frame would starve the output while the microphone is stalled.
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(session.tick_us[k] - t0, int64_t(20 * k + 60) * 1000) << k;
  EXPECT_EQ(session.first_mic[0], 0.0f);
}

TEST(VoiceLoop, PacingCases) {
  struct Case {
    const char* name;
    bool paced;
    size_t backlog_frames;
    std::vector<int64_t> tick_ms;
  };
  const Case kCases[] = {
      {"no microphone stream: one frame per 20 ms", false, 0, {20, 40, 60}},
      {"a backlog runs without waiting", true, 3, {0, 0, 0}},
      {"a microphone rate below 50 Hz never spins", true, 0, {20, 40, 60}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_base::FakeClock clock;
    FakeSession session(clock);
    const int64_t t0 = clock.now_us();
    // The low rate is chosen by the word "below" in the case's name, so renaming that case changes
    // what it tests. At 40 Hz a 20 ms frame has 40 / 50 = 0 samples, which any ring can always
    // supply; the loop must then pace itself by the clock.
    const uint32_t mic_rate = std::string_view(c.name).find("below") != std::string_view::npos ? 40 : 48000;
    auto rings = rings_for(mic_rate, 48000);
    // Three frames are 2880 samples, well under the ring's 24000, so none is dropped and all three
    // ticks run at time 0.
    rings.mic->push(std::vector<float>(c.backlog_frames * 960, 0.5f));
    VoiceLoop loop(rings, session, mic_rate, 48000, c.paced, std::make_shared<std::atomic<bool>>(false), clock);
    std::atomic<bool> stop{false};
    for (size_t i = 0; i < c.tick_ms.size(); ++i) ASSERT_TRUE(loop.step(stop));
    for (size_t k = 0; k < c.tick_ms.size(); ++k) EXPECT_EQ(session.tick_us[k] - t0, c.tick_ms[k] * 1000) << k;
  }
}

TEST(VoiceLoop, StopEndsTheMicrophoneWait) {
  qv_base::FakeClock clock;
  FakeSession session(clock);
  VoiceLoop loop(rings_for(48000, 48000), session, 48000, 48000, true, std::make_shared<std::atomic<bool>>(false),
                 clock);
  std::atomic<bool> stop{true};
  // The flag is already set and the ring is empty: the step must return false without a tick, not
  // hand the session a silent frame.
  EXPECT_FALSE(loop.step(stop));
  EXPECT_TRUE(session.tick_us.empty());
}

// A microphone bell standing in for the device: each wait is recorded; deliveries come
// 5 ms apart, as the device's callbacks would, and the sleeper wakes once as many
// samples wait as it asked for (or at its deadline when the deliveries run out).
class DeviceBell final : public Doorbell {
 public:
  explicit DeviceBell(qv_base::FakeClock& clock) : clock_(clock) {}
  // Runs on the loop's own thread, with no device thread behind it. Each delivery moves the clock,
  // fills the ring and rings this very bell through `on_mic_data`, so the count must differ from
  // `before` afterwards.
  void wait_until(const qv_base::Clock&, int64_t t_us, uint32_t before, size_t want_samples) override {
    waits.push_back(t_us - clock_.now_us());
    wants.push_back(want_samples);
    while (!deliveries.empty()) {
      clock_.advance_us(5000);
      on_mic_data(liveness, *mic, deliveries.front(), clock_.now_us(), this);
      deliveries.erase(deliveries.begin());
      EXPECT_NE(seen(), before);
      if (mic->size() >= want_samples) return;
    }
    // The deliveries may already have moved the clock past the deadline; the lower bound of 0
    // keeps it from being turned back.
    clock_.advance_us(std::max<int64_t>(0, t_us - clock_.now_us()));
  }
  std::vector<size_t> wants;
  // Must be the ring the loop reads, set before the first step that has deliveries, as it is
  // dereferenced for each of them.
  std::shared_ptr<SampleRing> mic;
  Liveness liveness;
  std::vector<std::vector<float>> deliveries;
  std::vector<int64_t> waits;

 private:
  qv_base::FakeClock& clock_;
};

TEST(VoiceLoop, TheMicrophoneBellWakesTheLoopInsteadOfPolling) {
  struct Case {
    const char* name;
    std::vector<size_t> chunks;  // samples per delivery
    int64_t tick_ms;             // after the start
    size_t waits;
    float first_mic;
  };
  // Deliveries are 5 ms apart, so ten buffers of 96 samples complete the 960 after 50 ms, still
  // ahead of the 60 ms mark. A single wait in that case shows that the nine incomplete deliveries
  // did not wake the loop.
  const Case kCases[] = {
      {"one whole frame: one wait", {960}, 5, 1, 0.5f},
      {"a frame in two halves: one wake, when it is whole", {480, 480}, 10, 1, 0.5f},
      {"a frame in ten small buffers: one wake", std::vector<size_t>(10, 96), 50, 1, 0.5f},
      {"nothing comes: one wait until the 60 ms mark", {}, 60, 1, 0.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_base::FakeClock clock;
    FakeSession session(clock);
    const int64_t t0 = clock.now_us();
    auto rings = rings_for(48000, 48000);
    auto bell = std::make_shared<DeviceBell>(clock);
    rings.mic_bell = bell;
    bell->mic = rings.mic;
    for (size_t n : c.chunks) bell->deliveries.emplace_back(n, 0.5f);
    VoiceLoop loop(rings, session, 48000, 48000, true, std::make_shared<std::atomic<bool>>(false), clock);
    std::atomic<bool> stop{false};
    ASSERT_TRUE(loop.step(stop));
    ASSERT_EQ(session.tick_us.size(), 1u);
    EXPECT_EQ(session.tick_us[0] - t0, c.tick_ms * 1000);  // no 2 ms steps: woken by the bell
    EXPECT_EQ(bell->waits.size(), c.waits);
    EXPECT_EQ(bell->waits.front(), 60'000);  // the loop sleeps at most to the give-up mark
    EXPECT_EQ(bell->wants.front(), 960u);    // and asks to be woken for a whole frame
    EXPECT_EQ(session.first_mic[0], c.first_mic);
  }
}

TEST(Doorbell, ARingWakesTheSleeperAndAnOldCountDoesNotSleep) {
  Doorbell bell;
  const uint32_t before = bell.seen();
  bell.ring();
  bell.wait(before, 3'600'000'000);  // rung since `before`: returns at once
  EXPECT_NE(bell.seen(), before);

  // Read before the thread starts. If the sleeper read the count itself, the ring could come first
  // and it would then sleep for the whole hour.
  const uint32_t seen = bell.seen();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    // The hour is only a cap: the ring below ends the wait.
    while (bell.seen() == seen) bell.wait(seen, 3'600'000'000);
    woke = true;
  });
  bell.ring();
  sleeper.join();
  EXPECT_TRUE(woke.load());
  bell.wait(bell.seen(), 0);  // no time: no sleep
}

TEST(Doorbell, ASleeperWaitingForAFrameWakesWhenTheFrameIsWhole) {
  Doorbell bell;
  std::atomic<size_t> waiting{0};
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    // As the voice loop does: look, then sleep (the hour is only a cap) until rung with a
    // whole frame; a ring that came between the look and the sleep ends the sleep too.
    for (;;) {
      // The count must be read before the samples are checked. In the other order, the last ring
      // could fall between the two, be included in `seen`, and leave the sleeper waiting for a
      // ring that never comes.
      const uint32_t seen = bell.seen();
      if (waiting.load() >= 960) break;
      bell.wait(seen, 3'600'000'000, 960);
    }
    woke = true;
  });
  // Ten small deliveries make the frame; the last one must wake the sleeper whenever it
  // fell asleep in between.
  for (int i = 1; i <= 10; ++i) {
    // The total is stored before the ring, so a sleeper woken by it finds the new amount; the
    // tenth round brings it to 960.
    waiting.store(size_t(96 * i));
    bell.ring(waiting.load());
  }
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(VoiceLoop, QueuesVoicesAndDubAtTheOutputRate) {
  struct Case {
    uint32_t rate;
    size_t frame;
    size_t cap;
    uint64_t max_queue_ms;
  };
  for (const Case& c : {Case{48000, 960, 2880, 80}, Case{44100, 882, 2646, 80}}) {
    SCOPED_TRACE(c.rate);
    qv_base::FakeClock clock;
    FakeSession session(clock);
    // Ticks one and two are silent, the third is audible and the fourth is silent again. This
    // tells silence before any dub, which is skipped, from silence behind queued dub, which must
    // keep its place in time.
    session.dub_values = {0.0f, 0.0f, 0.5f, 0.0f};
    auto rings = rings_for(48000, c.rate);
    VoiceLoop loop(rings, session, 48000, c.rate, false, std::make_shared<std::atomic<bool>>(false), clock);
    std::atomic<bool> stop{false};
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(loop.step(stop));
    EXPECT_EQ(rings.dub->size(), 0u);  // silent dub is not queued into an empty ring
    ASSERT_TRUE(loop.step(stop));
    EXPECT_EQ(rings.dub->size(), c.frame);
    ASSERT_TRUE(loop.step(stop));
    EXPECT_EQ(rings.dub->size(), 2 * c.frame);  // once queued, silence follows it
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(loop.step(stop));
    // Ten frames, or 200 ms, have been made and nothing has read them, yet the reported queue
    // stops at 80 ms.
    EXPECT_EQ(session.queue_ms.back(), c.max_queue_ms);
    // Pushing does not enforce the cap, so the ring is trimmed first, as a reader would do; three
    // frames remain, 2646 samples at 44100 Hz.
    rings.voice->trim();
    EXPECT_EQ(rings.voice->size(), c.cap);
  }
}

// Music at a constant level from the shared sounds.
class ConstantSource final : public OutputSource {
 public:
  explicit ConstantSource(float v, bool* called = nullptr) : v_(v), called_(called) {}
  // Adds to the mix instead of replacing it, so several sources can share one buffer. The result
  // tells whether anything audible was added, which the reference cases below depend on.
  bool render_add(std::span<float> mix, uint16_t, float volume) override {
    if (called_) *called_ = true;
    for (float& x : mix) x += v_ * volume;
    return v_ != 0.0f;
  }

 private:
  float v_;
  bool* called_;
};

struct OutputFixture {
  explicit OutputFixture(uint32_t rate = 48000, uint16_t channels = 2)
      : live(std::make_shared<Liveness>()),
        voice(std::make_shared<SampleRing>(size_t(rate) * 6 / 100, 48000)),
        dub(std::make_shared<SampleRing>(size_t(rate) * 6 / 100)),
        ref(std::make_shared<SampleRing>(rate / 2, 48000)),
        plugin(std::make_shared<std::atomic<bool>>(false)),
        st(rate, channels, live, voice, dub, ref, plugin) {}
  std::shared_ptr<Liveness> live;
  std::shared_ptr<SampleRing> voice, dub, ref;
  std::shared_ptr<std::atomic<bool>> plugin;
  // Must stay the last member: members are initialized in the order of declaration, and this one
  // is built from the shared pointers above it.
  OutputState st;
};

// The duck level is a global shared by all tests, so the old value is put back when the guard
// leaves its scope, also after a failed assertion returns early.
struct DuckLevel {
  explicit DuckLevel(uint32_t db) : saved(core::talk_duck_level.exchange(db)) {}
  ~DuckLevel() { core::talk_duck_level.store(saved); }
  uint32_t saved;
};

TEST(FillOutput, DucksTheMusicWhileSomeoneTalks) {
  DuckLevel duck(12);
  OutputFixture f;
  f.st.sound_out = std::make_unique<ConstantSource>(0.5f);
  std::vector<float> out(480 * 2);
  int64_t now = clock_base_us();
  // Each round pushes the 480 samples that one 10 ms call consumes and moves the time by the same
  // 10 ms, so the voice ring neither grows nor runs dry.
  const auto run_ms = [&](int ms, float voice) {
    for (int i = 0; i < ms / 10; ++i) {
      f.voice->push(std::vector<float>(480, voice));
      fill_output(f.st, out, now += 10'000);
    }
  };
  const size_t last = out.size() - 2;  // the last frame's first channel
  run_ms(300, 0.5f);                   // the gain falls with a 40 ms time constant
  // 12 dB down is a factor of 10^(-12/20), about 0.2512. After 300 ms, 7.5 time constants, what is
  // left of the fall is about 0.0004, inside the tolerance.
  EXPECT_NEAR(f.st.gain, 0.2512f, 0.002f);
  EXPECT_NEAR(out[last], std::min(0.5f * f.st.gain + 0.5f, 1.0f), 1e-5);
  run_ms(600, 0.0f);  // the envelope needs ~330 ms to fall, then 350 ms of hold
  // 600 ms is less than the roughly 680 ms of fall and hold together, so the music must still be
  // fully ducked.
  EXPECT_NEAR(f.st.gain, 0.2512f, 0.002f);
  run_ms(1500, 0.0f);
  EXPECT_GT(f.st.gain, 0.95f);
  EXPECT_NEAR(out[last], 0.5f * f.st.gain, 1e-5);
}

TEST(FillOutput, NoDuckingAtZeroDb) {
  DuckLevel duck(0);
  OutputFixture f;
  f.st.sound_out = std::make_unique<ConstantSource>(0.5f);
  std::vector<float> out(480 * 2);
  f.voice->push(std::vector<float>(480, 0.5f));
  fill_output(f.st, out, clock_base_us() + 1000);
  EXPECT_EQ(f.st.gain, 1.0f);
  EXPECT_FLOAT_EQ(out[0], 1.0f);  // 0.5 music + 0.5 voice, clamped at 1
}

TEST(FillOutput, ReferenceAndPluginCases) {
  struct Case {
    const char* name;
    bool plugin_playing;
    float daw, sound;
    bool daw_called;
    size_t ref_samples;
    float ref_value;
  };
  // The reference is mono, one sample per output frame. The first row sums both sources to 0.3; in
  // the second the daw is not even asked to render; in the last the only source asked reports
  // silence, so nothing is queued.
  const Case kCases[] = {
      {"daw and sounds feed the reference", false, 0.2f, 0.1f, true, 480, 0.3f},
      {"a playing plug-in keeps the daw out", true, 0.2f, 0.1f, false, 480, 0.1f},
      {"silent sounds alone give no reference", true, 0.2f, 0.0f, false, 0, 0.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DuckLevel duck(0);
    OutputFixture f;
    bool daw_called = false;
    f.plugin->store(c.plugin_playing);
    f.st.daw_out = std::make_unique<ConstantSource>(c.daw, &daw_called);
    f.st.sound_out = std::make_unique<ConstantSource>(c.sound);
    std::vector<float> out(480 * 2);
    fill_output(f.st, out, clock_base_us() + 1000);
    EXPECT_EQ(daw_called, c.daw_called);
    EXPECT_EQ(f.ref->size(), c.ref_samples);
    if (c.ref_samples) {
      std::vector<float> r(c.ref_samples);
      ASSERT_TRUE(f.ref->take(r));
      EXPECT_NEAR(r[100], c.ref_value, 1e-6);
    }
  }
}

TEST(FillOutput, StampsAndCountsLateCallbacks) {
  OutputFixture f(48000, 2);
  std::vector<float> out(480 * 2);  // 10 ms: late beyond 40 ms
  const int64_t t = clock_base_us() + 100'000;
  // The counter is global and other tests may have raised it, so only the difference counts.
  const uint64_t before = output_gaps.load();
  fill_output(f.st, out, t);
  EXPECT_EQ(f.live->out_ms.load(), 101u);
  fill_output(f.st, out, t + 40'000);
  EXPECT_EQ(output_gaps.load(), before);
  // 40,001 microseconds after the previous call, just over the limit; the call before it came
  // exactly 40 ms after the first and was not late.
  fill_output(f.st, out, t + 80'001);
  EXPECT_EQ(output_gaps.load(), before + 1);
}

TEST(FillOutput, VoiceAndDubOnEveryChannel) {
  DuckLevel duck(0);
  OutputFixture f(44100, 1);
  f.voice->push(std::vector<float>(10, 0.25f));
  f.dub->push(std::vector<float>(5, 0.5f));
  std::vector<float> out(8000, 9.0f);  // longer than one chunk
  // The rings hold less than the output needs: the dub ends after 5 samples and the voice after
  // 10. What they cannot supply must become zeros, leaving none of the 9s in the buffer.
  fill_output(f.st, out, clock_base_us());
  EXPECT_FLOAT_EQ(out[0], 0.75f);
  EXPECT_FLOAT_EQ(out[7], 0.25f);
  EXPECT_FLOAT_EQ(out[20], 0.0f);
  EXPECT_FLOAT_EQ(out[7999], 0.0f);
}

TEST(Headset, BluetoothNames) {
  struct Case {
    const char* name;
    bool bluetooth;
  };
  const Case kCases[] = {{"My AirPods Pro", true},
                         {"Sony WH-1000XM4", true},
                         {"HANDS-FREE AG Audio", true},
                         {"Built-in Output", false},
                         {"", false},
                         {"JBL Flip", true}};
  // The name alone decides, and none of the matching ones contains the word "Bluetooth"; an empty
  // name does not match.
  for (const Case& c : kCases) EXPECT_EQ(is_bluetooth_name(c.name), c.bluetooth) << c.name;
}

TEST(Headset, HandsFreeTable) {
  struct Case {
    const char* name;
    uint16_t channels;
    uint32_t rate;
    const char* mic;
    bool hands_free;
  };
  // One sign is enough: a single channel, a rate of 24000 or less, or a Bluetooth microphone. A
  // rate of 0 is the exception and does not count as a low rate.
  const Case kCases[] = {
      {"stereo 48k, built-in mic", 2, 48000, "Built-in Microphone", false},
      {"16 kHz", 2, 16000, "Built-in Microphone", true},
      {"one channel", 1, 48000, "Built-in Microphone", true},
      {"bluetooth microphone", 2, 48000, "AirPods Microphone", true},
      {"rate 0, no microphone name", 2, 0, "", false},
      {"24000 is still hands-free", 2, 24000, "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_hands_free(true, c.channels, c.rate, c.mic), c.hands_free);
    // With the first argument false, no combination in the table counts as hands-free, not even
    // one channel or 16 kHz.
    EXPECT_FALSE(is_hands_free(false, c.channels, c.rate, c.mic));
  }
}

}  // namespace
}  // namespace qv_app::voice::audio
