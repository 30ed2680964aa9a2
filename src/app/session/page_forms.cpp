/*
 * Turns records into JSON text for the pages by building an ordered value and passing it through
 * one dump helper. Ordered values keep the keys as written here, where the library's plain json
 * type would sort them by name. Names and ids pass through to_valid_utf8 first, so stray bytes in
 * a window title don't end up in the text.
 */
#include "app/session/page_forms.hpp"

#include <nlohmann/json.hpp>

#include "app/session/context.hpp"
#include "base/text.hpp"
#include "support/json/write.hpp"

namespace qv_app::session::page_forms {
namespace {

using Ordered = nlohmann::ordered_json;
using Json = nlohmann::json;

template <class J>
std::string dump(const J& j) {
  return qv_json::dump(j);
}

// Used for the single record and for the list, so the two forms can't drift apart.
Ordered monitor_value(const qv_platform::Monitor& m) {
  return Ordered{{"id", qv_base::to_valid_utf8(m.id)},
                 {"name", qv_base::to_valid_utf8(m.name)},
                 {"width", m.width},
                 {"height", m.height},
                 {"x", m.x},
                 {"y", m.y},
                 {"w", m.w},
                 {"h", m.h},
                 {"primary", m.primary},
                 {"window", m.window},
                 {"app", qv_base::to_valid_utf8(m.app)}};
}

}  // namespace

std::string monitor_text(const qv_platform::Monitor& m) { return dump(monitor_value(m)); }

std::string monitors_text(std::span<const qv_platform::Monitor> monitors) {
  // Starting from an explicit array makes an empty span come out as [] and not as null.
  Ordered list = Ordered::array();
  for (const auto& m : monitors) list.push_back(monitor_value(m));
  return dump(list);
}

std::string audio_apps_text(std::span<const voice::AudioApp> apps) {
  Ordered list = Ordered::array();
  for (const auto& a : apps)
    list.push_back(
        Ordered{{"id", qv_base::to_valid_utf8(a.id)}, {"name", qv_base::to_valid_utf8(a.name)}, {"pid", a.pid}});
  return dump(list);
}

std::string permission_status_text(const PermissionStatus& p) {
  return dump(Ordered{{"required", p.required}, {"screen", p.screen}, {"accessibility", p.accessibility}});
}

}  // namespace qv_app::session::page_forms
