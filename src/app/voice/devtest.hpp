#pragma once
// devtest: the device checks of the audio settings. The microphone check opens an input
// stream on its own thread "qv-devtest" and keeps a level from 0.0 to 1.0 for the page's
// meter; the speaker check plays a short chime (two 660 Hz beeps) on an output device.
// Both open their own streams and share nothing with the voice audio.
//
// Threads: start_mic_test and play_tone from a command worker (they block for up to 5 s
// and about 1.25 s); the data callbacks on the device layer's real-time threads touch only
// atomic cells. A MicTest is destroyed by its one owner, which stops and joins the thread.
// A check whose device call does not return in time is handed to a program-long keeper
// that joins it once the call returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/voice/audio.hpp"
#include "base/thread.hpp"
#include "qv_platform/audio_device.hpp"

namespace qv_app::voice::devtest {

inline constexpr std::string_view kTarget = "QuorvelSession::devtest";
inline constexpr std::string_view kNoMicrophone = "No microphone found";
inline constexpr std::string_view kDidNotStart = "the microphone did not start";
inline constexpr std::string_view kAlreadyPlaying = "already playing";
inline constexpr std::string_view kNoSpeakers = "No speakers or headphones found";
inline constexpr std::chrono::seconds kMicTestLimit{120};
inline constexpr std::chrono::milliseconds kDecayStep{50};
inline constexpr std::chrono::milliseconds kToneHold{1250};

// Set while a chime plays; taken with an exchange so two chimes never overlap.
extern std::atomic<bool> tone_playing;

// The device of exactly that name and direction, else the system default; no log.
std::optional<qv_platform::audio_device::Device> find_device(std::string_view wanted, bool input);

// The chime for a rate: uint32(float(rate) x 1.1) samples.
size_t chime_len(uint32_t rate_hz);
// Samples first .. first + out.size() - 1 of the chime.
void chime(uint32_t rate_hz, size_t first, std::span<float> out);

// The meter's callback: the block's peak (finite samples, at most 1.0) replaces the level
// when above level x 0.85, else the level becomes level x 0.85.
void on_meter_data(std::atomic<float>& level, const qv_platform::audio_device::Buffer& block);

// The chime playback's state, read by its callback only.
struct ToneState {
  std::shared_ptr<const std::vector<float>> samples;
  std::atomic<size_t> position{0};
};
float next_tone_sample(ToneState& st);
// One chime sample per frame on every channel; silence after the chime.
void fill_tone(ToneState& st, const qv_platform::audio_device::Buffer& out);

// A running microphone check. Destroying it stops the thread and waits for it.
struct MicTest {
  std::string name;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<float>> level;
  qv_base::NamedThread thread;

  MicTest() = default;
  MicTest(const MicTest&) = delete;
  MicTest& operator=(const MicTest&) = delete;
  ~MicTest();
};

// The body of "qv-devtest": reports the opened device's name or a failure text, then
// decays the level until stopped or until 120 s have passed.
void mic_test_thread(std::string wanted, std::shared_ptr<std::atomic<float>> level,
                     std::shared_ptr<std::atomic<bool>> stop,
                     std::function<void(std::expected<std::string, std::string>)> report,
                     const qv_base::Clock& clock);

// Starts the check and waits up to `report_wait` for its report. Without one in time the
// check's thread, stopped but still in its device call, goes to `keeper`.
[[nodiscard]] std::expected<std::unique_ptr<MicTest>, std::string> start_mic_test(
    std::string wanted, qv_base::ThreadGroup& keeper,
    const qv_base::Clock& clock = qv_base::SystemClock::instance(),
    std::chrono::milliseconds report_wait = std::chrono::seconds(5));

// Plays the chime; the name of the device played on. `hold` keeps the stream open (by
// default it sleeps 1.25 s); tests wait for the chime to be consumed instead.
[[nodiscard]] std::expected<std::string, std::string> play_tone(
    std::string_view wanted, const std::function<void(const ToneState&)>& hold = {});

}  // namespace qv_app::voice::devtest
