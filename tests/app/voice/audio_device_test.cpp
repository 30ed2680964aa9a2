// The voice audio and the device checks on real PortAudio streams, as where no sound
// server runs; last, the voice audio on a private sound server. There is no sound card
// here: each test process points ALSA at a configuration of its own with a null device, a
// file-backed output that records what is played ("qvtone"), a file-backed input that
// plays a known signal ("qvmeter") and an output whose file cannot be written
// ("qvbroken"), and an input whose opening can be made to wait ("qvstuck"), so the device
// paths run for real and their output can be read back.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/voice/audio.hpp"
#include "app/call_capture.hpp"
#include "app/voice/commands.hpp"
#include "app/desktop/app_commands.hpp"
#include "app/core/config.hpp"
#include "app/core/dispatch.hpp"
#include "app/voice/devtest.hpp"
#include "qv_platform/pulse.hpp"
#include "temp_dir.hpp"
#include "thread_names.hpp"

namespace qv_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TestAlsa {
  fs::path dir;
  fs::path tone_file() const { return dir / "tone.raw"; }
  fs::path meter_file() const { return dir / "meter.raw"; }
  // The input of "qvstuck"; while it is a pipe nobody writes, opening that input (which
  // every device list does) waits.
  fs::path stuck_pipe() const { return dir / "stuck.pipe"; }
};

// Writes the configuration once per process, before PortAudio first reads it.
const TestAlsa& test_alsa() {
  static const TestAlsa alsa = [] {
    static const qv_test::TempDir folder("qv-alsa");  // removed when the process ends
    TestAlsa a;
    a.dir = folder.path();
    // The meter's input: 0.5 and -0.25 on two channels, 0.1 s at 44.1 kHz.
    std::ofstream meter(a.meter_file(), std::ios::binary);
    for (int i = 0; i < 4410; ++i) {
      const float frame[2] = {0.5f, -0.25f};
      meter.write(reinterpret_cast<const char*>(frame), sizeof frame);
    }
    meter.close();
    const fs::path conf = a.dir / "asound.conf";
    std::ofstream c(conf);
    c << "pcm.!default { type plug slave.pcm \"qvnull\" }\n"
      << "pcm.qvnull { type null }\n"
      << "pcm.qvtone { type file slave.pcm \"null\" file \"" << a.tone_file().string() << "\" format \"raw\" }\n"
      << "pcm.qvmeter { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << a.meter_file().string()
      << "\" format \"raw\" }\n"
      << "pcm.qvbroken { type file slave.pcm \"null\" file \"" << (a.dir / "none" / "x.raw").string()
      << "\" format \"raw\" }\n"
      << "pcm.qvstuck { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << a.stuck_pipe().string()
      << "\" format \"raw\" }\n";
    c.close();
    setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf.string()).c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    return a;
  }();
  // No sound server, on every call: another test of the process may have started one.
  setenv("PULSE_SERVER", "unix:/nonexistent/qv-no-server", 1);
  return alsa;
}

// Polls a condition until it holds; the deadline is only a safety cap.
template <class F>
bool eventually(F f, std::chrono::seconds cap = 20s) {
  const auto end = std::chrono::steady_clock::now() + cap;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(AudioDevices, ListsFromTheNullDevice) {
  test_alsa();
  auto [inputs, outputs] = voice::audio::list_devices();
  EXPECT_TRUE(contains(inputs, "qvnull"));
  EXPECT_TRUE(contains(outputs, "qvnull"));
  EXPECT_TRUE(contains(outputs, "qvtone"));
  EXPECT_TRUE(voice::audio::device_present(false, "qvnull"));
  EXPECT_FALSE(voice::audio::device_present(false, "QVNULL"));  // byte for byte
  EXPECT_FALSE(voice::audio::device_present(true, "nothing like it"));
}

TEST(AudioDevices, FindDeviceFallsBackToTheDefault) {
  test_alsa();
  struct Case {
    const char* wanted;
    const char* found;
    bool missing;
  };
  const Case kCases[] = {{"qvnull", "qvnull", false}, {"QvNull", "default", true}, {"", "default", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wanted);
    const auto got = voice::audio::find_device(c.wanted, false);
    ASSERT_TRUE(got.device);
    EXPECT_EQ(got.device->name, c.found);
    EXPECT_EQ(got.missing, c.missing);
  }
}

TEST(DeviceTest, ChimeIsPlayedSampleExact) {
  const TestAlsa& alsa = test_alsa();
  const auto played = voice::devtest::play_tone("qvtone", [&](const voice::devtest::ToneState& st) {
    ASSERT_TRUE(eventually([&] { return st.position.load() > st.samples->size() + 4096; }));
    // Meanwhile a second chime is refused.
    EXPECT_EQ(voice::devtest::play_tone("qvtone"), std::unexpected(std::string("already playing")));
  });
  ASSERT_TRUE(played) << played.error();
  EXPECT_EQ(*played, "qvtone");
  const uint32_t rate = 44100;  // the null device's default rate
  std::vector<float> want(voice::devtest::chime_len(rate));
  voice::devtest::chime(rate, 0, want);
  std::ifstream in(alsa.tone_file(), std::ios::binary);
  std::vector<float> got;
  float frame[2];
  // The host may prime the device with silence first; the chime starts with its 0 sample.
  while (in.read(reinterpret_cast<char*>(frame), sizeof frame) && got.size() < want.size() + 100) {
    ASSERT_EQ(frame[0], frame[1]);
    if (got.empty() && frame[0] == 0.0f) continue;
    if (got.empty()) got.push_back(0.0f);
    got.push_back(frame[0]);
  }
  ASSERT_GE(got.size(), want.size() + 100);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
  for (size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << i;
  // The flag is clear again: a third chime plays.
  EXPECT_TRUE(voice::devtest::play_tone("qvnull", [](const voice::devtest::ToneState&) {}));
}

TEST(DeviceTest, MeterReadsTheMicrophoneAndEndsAtZero) {
  test_alsa();
  qv_base::ThreadGroup keeper;
  auto test = voice::devtest::start_mic_test("qvmeter", keeper);
  ASSERT_TRUE(test) << test.error();
  EXPECT_EQ((*test)->name, "qvmeter");
  auto level = (*test)->level;
  EXPECT_TRUE(eventually([&] { return level->load() == 0.5f; }));
  test->reset();  // stops the thread and closes the stream
  EXPECT_EQ(level->load(), 0.0f);
}

TEST(DeviceTest, CheckLeftRunningEndsAfter120s) {
  test_alsa();
  static qv_base::FakeClock clock;  // outlives the check's thread
  const int64_t t0 = clock.now_us();
  qv_base::ThreadGroup keeper;
  auto test = voice::devtest::start_mic_test("qvnull", keeper, clock);
  ASSERT_TRUE(test) << test.error();
  (*test)->thread.stop_and_join();  // the body watches only its own flag: it ends by itself on the fake clock
  EXPECT_GE(clock.now_us() - t0, 120'000'000);
  EXPECT_LT(clock.now_us() - t0, 120'100'000);
  EXPECT_EQ((*test)->level->load(), 0.0f);
}

// A check stuck in a device call (the device list waits to open "qvstuck") does not hold
// the command: the start gives up, and its thread goes to the keeper, which joins it once
// the call returns; the thread then ends at once, as it was told to stop.
TEST(DeviceTest, CheckStuckInADeviceCallGoesToTheKeeper) {
  const TestAlsa& alsa = test_alsa();
  const fs::path pipe = alsa.stuck_pipe();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  struct Remove {
    fs::path p;
    int fd = -1;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);  // later device lists find no such input and go on
      if (fd >= 0) ::close(fd);
    }
  } remove{pipe};
  qv_base::ThreadGroup keeper;
  auto test = voice::devtest::start_mic_test("qvnull", keeper, qv_base::SystemClock::instance(), 100ms);
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error(), voice::devtest::kDidNotStart);
  // A writer lets the open through (and every later one while it stays open); opening it
  // returns only once the kept thread, still in its call, opens the other end.
  remove.fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(remove.fd, 0) << std::strerror(errno);
  keeper.join_all();
  EXPECT_EQ(qv_test::threads_named("qv-devtest"), 0u);
}

class RecordingSession final : public voice::audio::VoiceSession {
 public:
  void audio_tick_dub(std::span<const float, voice::audio::kBlock> mic, const voice::audio::Block*,
                      std::span<float, voice::audio::kBlock> voices,
                      std::span<float, voice::audio::kBlock> dub) override {
    float p = mic_peak.load();
    for (float x : mic) p = std::max(p, std::fabs(x));
    mic_peak.store(p);
    ticks.fetch_add(1);
    std::fill(voices.begin(), voices.end(), 0.0f);
    std::fill(dub.begin(), dub.end(), 0.0f);
  }
  bool mic_live() const override { return true; }
  bool daw_plugin_playing() const override { return false; }
  void set_voice_out_queue_ms(uint64_t) override {}
  void diag_event(std::string_view kind, std::string_view detail) override {
    std::lock_guard lock(mutex);
    events.push_back(std::string(kind) + ": " + std::string(detail));
  }
  std::atomic<uint64_t> ticks{0};
  std::atomic<float> mic_peak{0};  // the loudest microphone sample so far
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST(VoiceAudio, RunsOnTheNullDevices) {
  test_alsa();
  struct Case {
    const char* mic;
    const char* output;
    const char* out_name;
    bool out_missing;
  };
  for (const Case& c : {Case{"", "qvnull", "qvnull", false}, Case{"qvnull", "gone", "default", true}}) {
    SCOPED_TRACE(c.output);
    auto session = std::make_shared<RecordingSession>();
    auto va = voice::audio::start_voice_audio(session, c.mic, c.output);
    ASSERT_TRUE(va) << va.error();
    EXPECT_EQ((*va)->out_name, c.out_name);
    EXPECT_EQ((*va)->out_missing, c.out_missing);
    EXPECT_FALSE((*va)->mic_missing);
    EXPECT_EQ((*va)->out_rate, 44100u);
    EXPECT_EQ((*va)->out_channels, 2);
    EXPECT_FALSE((*va)->hands_free);
    EXPECT_EQ(voice::audio::output_rate.load(), 44100u);
    EXPECT_TRUE(eventually([&] { return session->ticks.load() >= 3; }));
    EXPECT_TRUE(
        eventually([&] { return (*va)->liveness->out_ms.load() != 0 && (*va)->liveness->mic_ms.load() != 0; }));
    va->reset();
    std::lock_guard lock(session->mutex);
    ASSERT_EQ(session->events.size(), 1u);
    EXPECT_EQ(session->events[0],
              "audio_out: channels 2 rate 44100 bluetooth false handsfree false mic_bluetooth false");
  }
}

TEST(VoiceAudio, FailingOutputIsReportedToTheWatcher) {
  test_alsa();
  auto session = std::make_shared<RecordingSession>();
  auto va = voice::audio::start_voice_audio(session, "", "qvbroken");
  ASSERT_TRUE(va) << va.error();
  EXPECT_EQ((*va)->out_name, "qvbroken");
  // Its first write fails: the stream ends, which the watcher sees as a lost device.
  EXPECT_TRUE(eventually([&] { return (*va)->liveness->device_lost.load(); }));
}

TEST(AudioCommands, MicrophoneCheckStartStopAndLevel) {
  test_alsa();
  core::App app;
  app.settings.mic = "qvmeter";
  namespace cmd = voice::audio_commands;
  EXPECT_EQ(cmd::device_test_level(app), 0.0f);
  EXPECT_EQ(cmd::device_test_start(app, std::nullopt), R"("qvmeter")");  // the setting
  EXPECT_TRUE(eventually([&] { return cmd::device_test_level(app) == 0.5f; }));
  std::shared_ptr<std::atomic<bool>> first_stop = app.mic_test->stop;
  // The empty text asks for the system default even though the setting names a device;
  // the running check is stopped first.
  EXPECT_EQ(cmd::device_test_start(app, ""), R"("default")");
  EXPECT_TRUE(first_stop->load());
  EXPECT_EQ(cmd::device_test_stop(app), "null");
  EXPECT_EQ(cmd::device_test_level(app), 0.0f);
  EXPECT_EQ(cmd::device_test_stop(app), "null");
}

TEST(AudioCommands, ToneNameAndDeviceList) {
  test_alsa();
  core::App app;
  app.settings.output = "qvtone";
  namespace cmd = voice::audio_commands;
  EXPECT_EQ(cmd::device_test_tone_name(app, std::nullopt), "qvtone");
  EXPECT_EQ(cmd::device_test_tone_name(app, ""), "");
  EXPECT_EQ(cmd::device_test_tone_name(app, "qvnull"), "qvnull");
  // A device that is not present plays on the system default, whose name is answered.
  EXPECT_EQ(voice::devtest::play_tone("not here", [](const voice::devtest::ToneState&) {}), "default");
  const auto list = cmd::audio_devices();
  ASSERT_TRUE(list);
  EXPECT_NE(list->find(R"("inputs":["qvnull",)"), std::string::npos) << *list;
  EXPECT_NE(list->find(R"("outputs":["qvnull","qvtone",)"), std::string::npos) << *list;
}

// The audio settings page's commands as the program wires them: granted to the main
// window, registered with the dispatcher, and answered by the devices.
TEST(WiredAudioCommands, TheMainPageReachesTheDeviceCommands) {
  test_alsa();
  const shell::Grants grants = core::config::command_grants();
  for (const char* name :
       {"audio_devices", "device_test_start", "device_test_stop", "device_test_level", "device_test_tone"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(grants.check(name, "main", true).has_value());
    EXPECT_FALSE(grants.check(name, "control-request", true).has_value());
  }
  auto app = std::make_shared<core::App>();
  app->settings.output = "qvtone";
  auto runner = core::dispatch::make_pool_runner(4);
  core::dispatch::Dispatcher d(*runner, nullptr);
  voice::audio_commands::add_device_test_commands(d, app);
  desktop::add_app_commands(d, desktop::program_app_context(app));
  const auto call = [&](const std::string& name, const std::string& args) {
    auto r = std::make_shared<qv_test::Replies>();
    auto c = qv_test::make_call(name, args, r);
    EXPECT_TRUE(d.invoke_handler(c)) << name;
    EXPECT_TRUE(r->wait_count(1)) << name;
    return r->only();
  };
  const auto devices = call("audio_devices", "{}");
  ASSERT_TRUE(devices.first) << devices.second;
  EXPECT_NE(devices.second.find(R"("outputs":["qvnull","qvtone",)"), std::string::npos) << devices.second;
  EXPECT_EQ(call("device_test_start", R"({"mic":"qvmeter"})"), std::make_pair(true, std::string(R"("qvmeter")")));
  EXPECT_TRUE(eventually([&] { return call("device_test_level", "{}").second == "0.5"; }));
  EXPECT_EQ(call("device_test_stop", "{}"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("device_test_level", "{}"), std::make_pair(true, std::string("0.0")));
  EXPECT_EQ(call("device_test_tone", R"({"output":null})"), std::make_pair(true, std::string(R"("qvtone")")));
  std::error_code ec;
  EXPECT_GT(fs::file_size(test_alsa().tone_file(), ec), 0u) << ec.message();  // the chime was played
}

// A real loopback device plays the chime out and reads it back. Only where the kernel
// has one (snd-aloop); never faked.
TEST(VoiceAudio, LoopbackPlaysAToneAndHearsIt) {
  std::ifstream cards("/proc/asound/cards");
  std::string text((std::istreambuf_iterator<char>(cards)), std::istreambuf_iterator<char>());
  if (text.find("Loopback") == std::string::npos)
    GTEST_SKIP() << "no loopback sound device on this machine (snd-aloop is not loaded)";
  auto [inputs, outputs] = voice::audio::list_devices();
  std::string in_name, out_name;
  for (const auto& n : inputs)
    if (n.find("Loopback") != std::string::npos && n.find(",1") != std::string::npos) in_name = n;
  for (const auto& n : outputs)
    if (n.find("Loopback") != std::string::npos && n.find(",0)") != std::string::npos) out_name = n;
  if (in_name.empty() || out_name.empty()) GTEST_SKIP() << "the loopback device's PCMs are not listed";
  qv_base::ThreadGroup keeper;
  auto test = voice::devtest::start_mic_test(in_name, keeper);
  ASSERT_TRUE(test) << test.error();
  float heard = 0;
  const auto played = voice::devtest::play_tone(out_name, [&](const voice::devtest::ToneState&) {
    const auto end = std::chrono::steady_clock::now() + 1250ms;
    while (std::chrono::steady_clock::now() < end) {
      heard = std::max(heard, (*test)->level->load());
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(played) << played.error();
  EXPECT_NEAR(heard, 0.125f, 0.01f);
}

// Where a sound server runs, the voice audio is its own client: a tone played into the
// server's sink reaches the voice tick through the sink's monitor, the microphone here.
TEST(VoicePulse, TheSoundServersMonitorIsHeardByTheVoiceTick) {
  std::string why;
  if (!qv_test::start_pulse(why)) GTEST_SKIP() << "no private sound server: " << why;
  unsetenv("PULSE_SINK");
  unsetenv("PULSE_SOURCE");
  auto session = std::make_shared<RecordingSession>();
  auto va = voice::audio::start_voice_audio(session, "", "");
  ASSERT_TRUE(va) << va.error();
  EXPECT_EQ((*va)->out_name, "Null Output");
  EXPECT_EQ((*va)->mic_name, "Monitor of Null Output");
  EXPECT_EQ((*va)->out_rate, 44'100u);
  EXPECT_EQ((*va)->out_channels, 2);
  qv_test::TonePlayer tone("org.example.tone", "Tone Maker", 1000.0);
  ASSERT_TRUE(tone.running());
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (session->mic_peak.load() < 0.3f && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_GT(session->mic_peak.load(), 0.3f);  // the player's sine, about 0.49 at its crest
  EXPECT_NE((*va)->liveness->out_ms.load(), 0u);
  EXPECT_NE((*va)->liveness->mic_ms.load(), 0u);
  va->reset();
}

}  // namespace
}  // namespace qv_app
