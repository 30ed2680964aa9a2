#pragma once
// audio_commands: the bodies of the audio settings' page commands over `App`: the
// microphone check (device_test_start, device_test_level, device_test_stop), the test
// chime (device_test_tone) and the device list (audio_devices). Each answers the reply's
// JSON text or the failure text for the page; the command frame adds the action label
// and the time limit.
//
// Threads: command workers (blocking: start waits up to 5 s, the chime about 1.25 s);
// device_test_level on any thread.

#include <expected>
#include <optional>
#include <string>

#include "app/core/app.hpp"
#include "app/core/dispatch.hpp"

namespace qv_app::voice::audio_commands {

using Result = std::expected<std::string, core::CommandError>;

inline constexpr std::string_view kMicCheckLabel = "Microphone check";
inline constexpr std::string_view kToneLabel = "Test sound";
inline constexpr std::string_view kListLabel = "Listing audio devices";
inline constexpr int kStartLimitS = 8, kStopLimitS = 4, kToneLimitS = 5, kListLimitS = 8;

// `mic`: the page's name (the empty text asks for the system default); none: the setting.
Result device_test_start(core::App& app, std::optional<std::string> mic);
Result device_test_stop(core::App& app);
// The running check's level, 0 without one.
float device_test_level(core::App& app);
// The command body's part: the page's `output` or the setting.
std::string device_test_tone_name(core::App& app, std::optional<std::string> output);
// The worker's part.
Result device_test_tone(const std::string& name);
Result audio_devices();

// The microphone check's and the test chime's commands (device_test_start, device_test_stop,
// device_test_level, device_test_tone). audio_devices is wired with the app commands.
void add_device_test_commands(core::dispatch::Dispatcher& d, std::shared_ptr<core::App> app);

}  // namespace qv_app::voice::audio_commands
