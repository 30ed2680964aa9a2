#pragma once
// page forms: the JSON forms of the smaller records the core hands the pages besides the
// session state: capture sources, sound sources and the permission answer, each written in
// its field order with every key present. Pure.

#include <span>
#include <string>

#include "qv_platform/monitors.hpp"

namespace qv_app::voice {
struct AudioApp;
}

namespace qv_app::session::page_forms {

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
std::string audio_apps_text(std::span<const voice::AudioApp> apps);
// {required, screen, accessibility}.
std::string permission_status_text(const PermissionStatus& p);

}  // namespace qv_app::session::page_forms
