#include "qv_platform/app_audio.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "qv_platform/pulse.hpp"

namespace {

using namespace qv_platform::app_audio;

std::vector<float> convert(std::span<const float> in, uint32_t channels, uint32_t rate, Phase& phase) {
  std::vector<float> out;
  to_48k_stereo(in, channels, rate, out, phase);
  return out;
}

TEST(ToStereo48k, PassesAndDuplicatesAt48k) {
  struct Case {
    std::vector<float> in;
    uint32_t channels, rate;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {{0.1f, 0.2f}, 1, 48'000, {0.1f, 0.1f, 0.2f, 0.2f}},
      {{0.1f, 0.2f}, 0, 48'000, {0.1f, 0.1f, 0.2f, 0.2f}},  // 0 channels count as 1
      {{0.1f, 0.2f, 0.3f, 0.4f}, 2, 0, {0.1f, 0.2f, 0.3f, 0.4f}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 6, 48'000, {1, 2, 7, 8}},  // six channels keep two
      {{0.5f, 0.5f, 0.5f}, 2, 48'000, {0.5f, 0.5f}},                       // a half frame is dropped
  };
  for (const Case& c : cases) {
    Phase phase;
    EXPECT_EQ(convert(c.in, c.channels, c.rate, phase), c.want) << c.channels << " ch at " << c.rate;
  }
}

TEST(ToStereo48k, InterpolatesAndCarriesThePositionToTheNextBuffer) {
  // 24 kHz stereo: every input frame gives two output frames; the half-way frame between
  // two buffers needs the next buffer's first frame, so it comes with that buffer.
  Phase phase;
  EXPECT_EQ(convert(std::vector<float>{0, 10, 1, 11}, 2, 24'000, phase), (std::vector<float>{0, 10, 0.5f, 10.5f}));
  EXPECT_EQ(convert(std::vector<float>{2, 12, 3, 13}, 2, 24'000, phase),
            (std::vector<float>{1, 11, 1.5f, 11.5f, 2, 12, 2.5f, 12.5f}));
  // Another rate starts afresh: at 96 kHz every second frame is kept, across buffers.
  EXPECT_EQ(convert(std::vector<float>{5, 6}, 1, 96'000, phase), (std::vector<float>{5, 5}));
  EXPECT_EQ(convert(std::vector<float>{7, 8, 9}, 1, 96'000, phase), (std::vector<float>{7, 7}));
  // (11 waits for its successor: the last frame of a buffer is used by the next one.)
  EXPECT_EQ(convert(std::vector<float>{10, 11}, 1, 96'000, phase), (std::vector<float>{9, 9}));
}

// A 1 kHz sine at 44.1 kHz cut into buffers of uneven sizes comes out as one unbroken sine
// at 48 kHz: the same samples as converting it in one piece, no step at any joint.
TEST(ToStereo48k, BuffersJoinWithoutAStep) {
  constexpr double hz = 1000.0;
  std::vector<float> whole;
  for (int i = 0; i < 44'100; ++i) {
    const float v = float(std::sin(2.0 * M_PI * hz * i / 44'100.0));
    whole.push_back(v);
    whole.push_back(-v);
  }
  Phase one;
  const std::vector<float> at_once = convert(whole, 2, 44'100, one);

  const size_t sizes[] = {441, 1, 2, 1000, 77, 4410, 3, 512, 1024, 999};
  std::vector<float> pieces;
  Phase phase;
  std::vector<float> out;
  size_t at = 0, turn = 0;
  while (at < whole.size() / 2) {
    const size_t n = std::min(sizes[turn++ % std::size(sizes)], whole.size() / 2 - at);
    to_48k_stereo(std::span<const float>(whole).subspan(at * 2, n * 2), 2, 44'100, out, phase);
    pieces.insert(pieces.end(), out.begin(), out.end());
    at += n;
  }
  ASSERT_EQ(pieces.size(), at_once.size());
  for (size_t i = 0; i < pieces.size(); ++i) ASSERT_NEAR(pieces[i], at_once[i], 1e-6f) << i;
  // One second in gives one second out, less the frame that waits for its successor.
  EXPECT_NEAR(double(pieces.size() / 2), 48'000.0, 2.0);
  // And it is the sine at 48 kHz: linear interpolation stays within a small error.
  double worst = 0;
  for (size_t i = 0; i < pieces.size() / 2; ++i) {
    const double want = std::sin(2.0 * M_PI * hz * double(i) / 48'000.0);
    worst = std::max(worst, std::abs(pieces[2 * i] - want));
    ASSERT_NEAR(pieces[2 * i + 1], -pieces[2 * i], 1e-6f);
  }
  EXPECT_LT(worst, 0.01);
}

TEST(ToStereo48k, ReusesItsOutputBuffer) {
  Phase phase;
  std::vector<float> in(441 * 2, 0.25f), out;
  to_48k_stereo(in, 2, 44'100, out, phase);
  const float* data = out.data();
  const size_t cap = out.capacity();
  for (int i = 0; i < 50; ++i) {
    to_48k_stereo(in, 2, 44'100, out, phase);
    EXPECT_TRUE(out.size() == 960 || out.size() == 962) << out.size();
    if (out.capacity() != cap) break;
  }
  // After the first few buffers have grown it, the buffer stays where it is.
  const float* later = out.data();
  for (int i = 0; i < 50; ++i) to_48k_stereo(in, 2, 44'100, out, phase);
  EXPECT_EQ(out.data(), later);
  (void)data;
}

TEST(AppList, BuildsOneEntryPerApplication) {
  const std::string long_name = "Ärger" + std::string(45, 'x');  // 50 characters, more bytes
  const std::vector<StreamInfo> streams = {
      {.app_id = "org.example.Beta", .app_name = "Beta", .pid = 10},
      {.app_id = "org.example.Beta", .app_name = "Beta second stream", .pid = 10},
      {.binary = "alpha-player", .app_name = "alpha", .pid = 11},
      {.app_name = "", .pid = 12},                                          // nothing to name it by
      {.app_id = "com.quorvel.session", .app_name = "Quorvel", .pid = 13},  // this program
      {.app_id = "org.example.own", .app_name = "Own", .pid = 99},          // this process
      {.app_id = "org.example.long", .app_name = long_name, .pid = 14},
      {.binary = "beta", .app_name = "BETA", .pid = 15},
      {.app_name = "only-a-name", .pid = 0},
  };
  const std::vector<AudioApp> apps = apps_of(streams, 99);
  std::vector<std::string> ids;
  for (const auto& a : apps) ids.push_back(a.id);
  // Sorted by lower-case name; the two "beta" names keep their order.
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha-player", "org.example.Beta", "beta", "only-a-name",
                                           "org.example.long"}));
  EXPECT_EQ(apps[1].name, "Beta");
  EXPECT_EQ(apps[1].pid, 10u);
  EXPECT_EQ(apps[4].name, "Ärger" + std::string(35, 'x'));
}

TEST(AppSound, NoServerGivesAnEmptyListAndAClearFailure) {
  const char* before = std::getenv("PULSE_SERVER");
  const std::string saved = before ? before : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/qv-no-server", 1);
  EXPECT_TRUE(list_audio_apps().empty());
  bool called = false;
  auto c =
      start_audio_capture(AudioTarget{.app = "org.example.tone"}, [&](std::span<const float>) { called = true; });
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "no sound server is running");
  EXPECT_FALSE(called);
  if (before) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

// What a capture heard: the samples, and the levels of two frequencies in them.
struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> left;
  bool odd_block = false;  // a block that is not whole stereo frames

  void add(std::span<const float> s) {
    std::lock_guard lock(mu);
    if (s.size() % 2) odd_block = true;
    for (size_t i = 0; i + 1 < s.size(); i += 2) left.push_back(s[i]);
    cv.notify_all();
  }
  bool wait_for(size_t frames) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return left.size() >= frames; });
  }
  // Goertzel level of `hz` over the last `n` frames.
  double level(double hz, size_t n) {
    std::lock_guard lock(mu);
    const size_t from = left.size() - std::min(n, left.size());
    const double w = 2.0 * M_PI * hz / 48'000.0, k = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < left.size(); ++i) {
      const double s0 = left[i] + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return std::sqrt(s1 * s1 + s2 * s2 - k * s1 * s2) / double(left.size() - from);
  }
};

// Polls the server until the list holds (or lacks) the id: the player connects on its own.
bool wait_listed(const std::string& id, bool present) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const auto apps = list_audio_apps();
    const bool there = std::any_of(apps.begin(), apps.end(), [&](const AudioApp& a) { return a.id == id; });
    if (there == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class AppSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!qv_test::start_pulse(why)) GTEST_SKIP() << "no private sound server: " << why;
  }
};

// Two applications play at once; the capture of one hears its tone and not the other's.
TEST_F(AppSoundServer, CapturesOnlyTheChosenApplication) {
  qv_test::TonePlayer low("org.example.low", "Low Tone", 1000.0);
  qv_test::TonePlayer high("org.example.high", "High Tone", 3000.0);
  ASSERT_TRUE(low.running() && high.running()) << "paplay did not start";
  ASSERT_TRUE(wait_listed("org.example.low", true));
  ASSERT_TRUE(wait_listed("org.example.high", true));

  const auto apps = list_audio_apps();
  const auto it =
      std::find_if(apps.begin(), apps.end(), [](const AudioApp& a) { return a.id == "org.example.low"; });
  ASSERT_NE(it, apps.end());
  EXPECT_EQ(it->name, "Low Tone");
  EXPECT_EQ(it->pid, uint32_t(low.pid()));
  for (const auto& a : apps) EXPECT_NE(a.pid, uint32_t(::getpid()));

  auto heard = std::make_shared<Heard>();
  auto capture = start_audio_capture(AudioTarget{.app = "org.example.low"},
                                     [heard](std::span<const float> s) { heard->add(s); });
  ASSERT_TRUE(capture.has_value()) << capture.error();
  // Half a second of sound after the first quarter second (the stream's start may be soft).
  ASSERT_TRUE(heard->wait_for(36'000)) << "the capture delivered no sound";
  const double low_level = heard->level(1000.0, 24'000);
  const double high_level = heard->level(3000.0, 24'000);
  EXPECT_GT(low_level, 0.1) << "the 1 kHz tone is not heard";
  EXPECT_LT(high_level, low_level / 20) << "the other application's tone leaks in";
  EXPECT_FALSE(heard->odd_block);
  // The resampled sine has no clicks: no step larger than a 1 kHz sine's (plus noise).
  {
    std::lock_guard lock(heard->mu);
    float worst = 0;
    for (size_t i = 12'000; i + 1 < heard->left.size(); ++i)
      worst = std::max(worst, std::abs(heard->left[i + 1] - heard->left[i]));
    EXPECT_LT(worst, 0.08f) << "a step between samples";
  }
  (*capture)->stop();
  size_t after_stop = 0;
  {
    std::lock_guard lock(heard->mu);
    after_stop = heard->left.size();
  }
  capture->reset();
  std::lock_guard lock(heard->mu);
  EXPECT_EQ(heard->left.size(), after_stop) << "sound delivered after stop";
}

TEST_F(AppSoundServer, AnApplicationThatQuitCannotBeCaptured) {
  qv_test::TonePlayer gone("org.example.gone", "Gone", 440.0);
  ASSERT_TRUE(wait_listed("org.example.gone", true));
  gone.quit();
  ASSERT_TRUE(wait_listed("org.example.gone", false));
  auto c = start_audio_capture(AudioTarget{.app = "org.example.gone"}, [](std::span<const float>) {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "that app is not running any more");
  // This program never captures itself.
  auto own = start_audio_capture(AudioTarget{.app = "com.quorvel.session"}, [](std::span<const float>) {});
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error(), "that app is not running any more");
}

}  // namespace
