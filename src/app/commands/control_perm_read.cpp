// The permission memory's reader, apart from the commands around it.
#include "app/commands/control_perm_read.hpp"

namespace qv_app::permissions {

using Json = nlohmann::json;

Json perm_state_of(std::string_view text) {
  Json v = Json::parse(text, nullptr, false);
  return v.is_object() ? v : Json::object();
}

Json asked_of(const Json& state) {
  auto it = state.find("asked");
  return it != state.end() && it->is_object() ? *it : Json::object();
}

}  // namespace qv_app::permissions
