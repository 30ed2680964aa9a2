// The permission memory's reader, apart from the commands around it.
#include "app/session/permissions_read.hpp"

#include "support/json/lenient.hpp"

namespace qv_app::session::permissions {

using Json = nlohmann::json;

Json perm_state_of(std::string_view text) {
  // Refused before anything is built: the commands copy the state, one call per level of
  // nesting, and a deeply nested file would overflow the stack.
  if (!qv_json::depth_within(text, qv_json::kMaxPageDepth)) return Json::object();
  Json v = Json::parse(text, nullptr, false);
  return v.is_object() ? v : Json::object();
}

Json asked_of(const Json& state) {
  auto it = state.find("asked");
  return it != state.end() && it->is_object() ? *it : Json::object();
}

}  // namespace qv_app::session::permissions
