// The permission memory ("perm-state.json"): read as the permission commands read it, a
// permission marked as asked and the file's text read again, which must keep every other
// key and hold the new mark.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/session/permissions_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace permissions = qv_app::session::permissions;
  using Json = nlohmann::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json state = permissions::perm_state_of(text);
  if (!state.is_object()) std::abort();
  Json asked = permissions::asked_of(state);
  if (!asked.is_object()) std::abort();
  asked["control"] = "fuzz-run";
  state["asked"] = std::move(asked);
  const Json back = permissions::perm_state_of(state.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (back.size() != state.size()) std::abort();
  if (permissions::asked_of(back).value("control", "") != "fuzz-run") std::abort();
  return 0;
}
