// The audio devices on a private sound server: its sink and the sink's monitor as the
// devices, their configuration, and a tone played out through an output stream and heard
// back through an input stream on the monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "qv_platform/audio_device.hpp"
#include "qv_platform/pulse.hpp"

namespace qv_platform::audio_device {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F f, std::chrono::seconds cap = 20s) {
  const auto end = std::chrono::steady_clock::now() + cap;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class PulseDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!qv_test::start_pulse(why)) GTEST_SKIP() << "no private sound server: " << why;
    unsetenv("PULSE_SINK");
    unsetenv("PULSE_SOURCE");
  }
};

TEST_F(PulseDevices, TheServersSinkAndItsMonitorAreTheDevices) {
  auto all = list_devices();
  ASSERT_TRUE(all) << all.error().text;
  ASSERT_EQ(all->size(), 1u);  // the monitor is no microphone of its own in the list
  EXPECT_EQ((*all)[0].name, "Null Output");
  EXPECT_EQ((*all)[0].id, "qvnull");
  EXPECT_TRUE((*all)[0].can_output);
  EXPECT_FALSE((*all)[0].can_input);

  const auto out = default_device(Direction::kOutput);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (*all)[0]);
  // With no microphone the server's default input is the sink's monitor.
  const auto in = default_device(Direction::kInput);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->id, "qvnull.monitor");
  EXPECT_EQ(in->name, "Monitor of Null Output");
  EXPECT_TRUE(in->can_input);

  for (const auto& [device, direction] : {std::pair{*out, Direction::kOutput}, {*in, Direction::kInput}}) {
    const auto cfg = default_config(device, direction);
    ASSERT_TRUE(cfg) << cfg.error().text;
    EXPECT_EQ(cfg->rate_hz, 44'100u);
    EXPECT_EQ(cfg->channels, 2);
    EXPECT_EQ(cfg->format, SampleFormat::kF32);
  }
  EXPECT_EQ(default_config(*out, Direction::kInput).error().code, DeviceError::Code::kStreamType);
  Device gone = *out;
  gone.id = "qvnothing";
  EXPECT_EQ(default_config(gone, Direction::kOutput).error().code, DeviceError::Code::kGone);
  EXPECT_EQ(build_stream(
                gone, Direction::kOutput, *default_config(*out, Direction::kOutput), [](const Buffer&) {},
                [](const DeviceError&) {})
                .error()
                .code,
            DeviceError::Code::kGone);

  // The process's own choice of devices, as the sound server's clients honour it.
  setenv("PULSE_SOURCE", "qvnull.monitor", 1);
  EXPECT_EQ(default_device(Direction::kInput)->id, "qvnull.monitor");
  unsetenv("PULSE_SOURCE");
}

TEST_F(PulseDevices, AToneGoesOutAndComesBackThroughTheMonitor) {
  const auto out = default_device(Direction::kOutput);
  const auto in = default_device(Direction::kInput);
  ASSERT_TRUE(out && in);
  const Config out_cfg = *default_config(*out, Direction::kOutput);
  const Config in_cfg = *default_config(*in, Direction::kInput);

  std::atomic<uint64_t> played{0}, heard_frames{0};
  std::atomic<float> peak{0};
  auto speaker = build_stream(
      *out, Direction::kOutput, out_cfg,
      [&](const Buffer& b) {
        auto* s = static_cast<float*>(b.data);
        for (size_t f = 0; f < b.frames; ++f) {
          const uint64_t n = played.fetch_add(1);
          const float x = 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(n) / out_cfg.rate_hz));
          for (size_t c = 0; c < b.channels; ++c) s[f * b.channels + c] = x;
        }
      },
      [](const DeviceError&) {});
  ASSERT_TRUE(speaker) << speaker.error().text;
  auto mic = build_stream(
      *in, Direction::kInput, in_cfg,
      [&](const Buffer& b) {
        const auto* s = static_cast<const float*>(b.data);
        float p = peak.load();
        for (size_t i = 0; i < b.frames * b.channels; ++i) p = std::max(p, std::fabs(s[i]));
        peak.store(p);
        heard_frames.fetch_add(b.frames);
      },
      [](const DeviceError&) {});
  ASSERT_TRUE(mic) << mic.error().text;
  // Built corked: nothing is recorded before the start, and nothing played.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(heard_frames.load(), 0u);
  ASSERT_TRUE((*mic)->start());
  ASSERT_TRUE(eventually([&] { return heard_frames.load() >= in_cfg.rate_hz / 5; }));
  EXPECT_EQ(peak.load(), 0.0f);
  ASSERT_TRUE((*speaker)->start());
  EXPECT_TRUE(eventually([&] { return peak.load() > 0.4f; })) << "peak " << peak.load();
  EXPECT_LT(peak.load(), 0.6f);
  mic->reset();
  speaker->reset();
  const uint64_t after = played.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(played.load(), after);  // a stream destroyed calls back no more
}

}  // namespace
}  // namespace qv_platform::audio_device
