/*
 * Decides from one set of facts whether the streams must be reopened, testing the reasons in a
 * fixed order so that a disconnect or a silent stream is named before a change of device.
 */
#include "app/voice/devwatch.hpp"

namespace qv_app::voice::devwatch {
namespace {

// Whole seconds above 2: a stream silent for 3 s or more.
bool stalled(const std::optional<std::chrono::milliseconds>& idle) {
  return idle && std::chrono::duration_cast<std::chrono::seconds>(*idle).count() > 2;
}

// Presence alone is no reason: the chosen device must also differ from the open one, else each
// pass would ask for a reopen.
bool back(const std::string& chosen, const std::string& open, bool present) {
  return !chosen.empty() && chosen != open && present;
}

// A missing or empty lookup counts as no change.
bool system_changed(const std::string& chosen, const std::optional<std::string>& system, const std::string& open) {
  return chosen.empty() && system && !system->empty() && *system != open;
}

}  // namespace

std::optional<std::string_view> reopen_reason(const DeviceFacts& f) {
  if (f.disconnected) return "audio device disconnected";
  if (stalled(f.speakers_idle)) return "speakers stopped";
  if (stalled(f.mic_idle)) return "microphone stopped";
  if (back(f.chosen_speakers, f.open_speakers, f.chosen_speakers_present)) return "chosen speakers are back";
  if (back(f.chosen_mic, f.open_mic, f.chosen_mic_present)) return "chosen microphone is back";
  if (system_changed(f.chosen_speakers, f.system_speakers, f.open_speakers)) return "system speakers changed";
  if (system_changed(f.chosen_mic, f.system_mic, f.open_mic)) return "system microphone changed";
  return std::nullopt;
}

}  // namespace qv_app::voice::devwatch
