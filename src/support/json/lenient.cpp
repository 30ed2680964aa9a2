#include "support/json/lenient.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "base/text.hpp"

namespace qv_json {

bool depth_within(std::string_view text, int limit) { return qv_base::json_depth_within(text, limit); }

bool parse_lenient(std::string_view text, nlohmann::json& out, int max_depth) {
  if (!depth_within(text, max_depth)) {
    out = nlohmann::json(nlohmann::json::value_t::discarded);
    return false;
  }
  out = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  return !out.is_discarded();
}

namespace lenient {

const Json* field(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  return std::nullopt;
}

std::optional<int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> opt_u64(const Json& o, std::string_view key) {
  const Json* v = field(o, key);
  return v ? as_u64(*v) : std::nullopt;
}

std::optional<int64_t> opt_i64(const Json& o, std::string_view key) {
  const Json* v = field(o, key);
  return v ? as_i64(*v) : std::nullopt;
}

uint64_t u64(const Json& o, std::string_view key) { return opt_u64(o, key).value_or(0); }
uint32_t u32(const Json& o, std::string_view key) { return uint32_t(u64(o, key)); }
int64_t i64(const Json& o, std::string_view key) { return opt_i64(o, key).value_or(0); }

uint64_t capped(const Json& o, std::string_view key, uint64_t cap) {
  return std::min(u64(o, key), cap);
}

bool boolean(const Json& o, std::string_view key, bool absent) {
  const Json* v = field(o, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : absent;
}

std::string str(const Json& o, std::string_view key, std::string_view absent) {
  const Json* v = field(o, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(absent);
}

std::optional<double> number(const Json& o, std::string_view key) {
  const Json* v = field(o, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

}  // namespace lenient
}  // namespace qv_json
