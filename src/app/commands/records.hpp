#pragma once
// records: the JSON forms of the smaller records the core hands the pages besides the
// session state: capture sources, sound sources, the recording state and the permission
// answer. Sources and the permission answer are written in their field order with every
// key present; the recording state, built as a JSON value, lists its keys alphabetically.
// Pure.

#include <optional>
#include <span>
#include <string>

#include "app/live/recording.hpp"
#include "qv_platform/monitors.hpp"

namespace qv_app::live {
struct AudioApp;
}

namespace qv_app::commands::records {

// The permission answer: `required` is always true; whether capturing the screen and
// injecting input are granted.
struct PermissionStatus {
  bool required = true;
  bool screen = false;
  bool accessibility = false;
};

// One capture source: id, name, width, height, x, y, w, h, primary, window, app (empty for
// a display); non-finite coordinates are null.
std::string monitor_text(const qv_platform::Monitor& m);
// The list_monitors reply: an array of monitor_text records.
std::string monitors_text(std::span<const qv_platform::Monitor> monitors);
// The sound_apps reply: an array of {id, name, pid}.
std::string audio_apps_text(std::span<const live::AudioApp> apps);
// The rec_status reply: {"on":false} without a recording, else the seven status keys.
std::string rec_status_text(const std::optional<live::recorder::RecStatus>& status);
// {required, screen, accessibility}.
std::string permission_status_text(const PermissionStatus& p);

}  // namespace qv_app::commands::records
