#include "support/json/write.hpp"

#include <nlohmann/json.hpp>

namespace qv_json {

// nlohmann's objects are std::map with std::less<std::string>, which compares as unsigned
// bytes, so a plain json is written in ascending byte order; its number writer already
// gives 1250.0 for whole floats and null for NaN and infinities.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_indented(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qv_json
