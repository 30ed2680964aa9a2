#pragma once
// control_perm_read: the permission memory ("perm-state.json") read from its text. Pure;
// the permission commands and the fuzz targets use it.

#include <nlohmann/json.hpp>

#include <string_view>

namespace qv_app::session::permissions {

// The file's object; an empty one when the text is not a JSON object or nests deeper
// than qv_json::kMaxPageDepth.
nlohmann::json perm_state_of(std::string_view text);
// The state's "asked" object (permission id -> run id), or an empty one.
nlohmann::json asked_of(const nlohmann::json& state);

}  // namespace qv_app::session::permissions
