#include "support/json/write.hpp"

#include <nlohmann/json.hpp>

namespace qv_json {
namespace {

// The one choice of layout and of what a broken text becomes.
template <class J>
std::string write(const J& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, J::error_handler_t::replace);
}

}  // namespace

// nlohmann's objects are std::map with std::less<std::string>, which compares as unsigned
// bytes, so a plain json is written in ascending byte order; its number writer already
// gives 1250.0 for whole floats and null for NaN and infinities.
std::string dump(const nlohmann::json& value) { return write(value, -1); }

std::string dump(const nlohmann::ordered_json& value) { return write(value, -1); }

std::string dump_indented(const nlohmann::ordered_json& value, int indent) { return write(value, indent); }

std::string quoted(std::string_view text) { return write(nlohmann::json(std::string(text)), -1); }

std::optional<std::string> dump_exact(const nlohmann::ordered_json& value) {
  try {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qv_json
