#pragma once
// devwatch: whether the voice audio's devices must be reopened. The audio-device watcher
// gathers what it knows into DeviceFacts on each pass and asks reopen_reason, which
// answers a short reason for the log or none. Pure: no state, no I/O; any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv_app::voice::devwatch {

struct DeviceFacts {
  std::string chosen_speakers;  // empty: the system default
  std::string open_speakers;
  std::string chosen_mic;  // empty: the system default
  std::string open_mic;
  std::optional<std::string> system_speakers;  // looked up only when nothing is chosen
  std::optional<std::string> system_mic;
  std::optional<std::chrono::milliseconds> speakers_idle;  // none: never ran
  std::optional<std::chrono::milliseconds> mic_idle;
  bool disconnected = false;
  bool chosen_speakers_present = false;
  bool chosen_mic_present = false;
};

// The first matching reason, names compared byte for byte; none when all is well.
std::optional<std::string_view> reopen_reason(const DeviceFacts& facts);

}  // namespace qv_app::voice::devwatch
