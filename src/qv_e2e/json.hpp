#pragma once
// json: the end-to-end records' names for the strict reader of support/json. Failures are
// plain "nothing" here: the records report one Malformed error of their own, whatever
// the field. See support/json/strict.hpp for the rules (no byte-order mark, repeated keys
// of a record refused, unknown keys skipped, -0 and 2.0 are not unsigned integers, values
// deeper than kMaxDepth kept as placeholders).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "support/json/strict.hpp"

namespace qv_e2e::json {

using qv_json::Field;
using qv_json::kMaxDepth;
using qv_json::Presence;
using qv_json::Value;

namespace detail {
template <class T>
std::optional<T> opt(std::expected<T, qv_json::JsonError>&& r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}
}  // namespace detail

[[nodiscard]] inline std::optional<Value> parse(std::span<const uint8_t> in) {
  return detail::opt(qv_json::parse(in));
}
[[nodiscard]] inline std::optional<std::vector<const Value*>> match(const Value& v, std::span<const Field> fields,
                                                                    bool may_stop_early = false) {
  return detail::opt(qv_json::match(v, fields, may_stop_early));
}
[[nodiscard]] inline std::optional<uint64_t> as_u64(const Value* v) { return detail::opt(qv_json::as_u64(v)); }
[[nodiscard]] inline std::optional<uint32_t> as_u32(const Value* v) { return detail::opt(qv_json::as_u32(v)); }
[[nodiscard]] inline std::optional<bool> as_bool(const Value* v) { return detail::opt(qv_json::as_bool(v)); }
[[nodiscard]] inline std::optional<std::string> as_string(const Value* v) {
  return detail::opt(qv_json::as_string(v));
}
[[nodiscard]] inline std::optional<std::vector<std::string>> as_string_list(const Value* v) {
  return detail::opt(qv_json::as_string_list(v));
}
[[nodiscard]] inline std::optional<std::vector<uint64_t>> as_u64_list(const Value* v) {
  return detail::opt(qv_json::as_u64_list(v));
}
[[nodiscard]] inline std::optional<std::vector<uint32_t>> as_u32_list(const Value* v) {
  return detail::opt(qv_json::as_u32_list(v));
}

// Appends `s` as JSON string text: any bytes (invalid UTF-8 is replaced), quotes,
// backslashes and control characters escaped, so a file written with it stays valid JSON.
inline void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : qv_base::to_valid_utf8(s)) {
    const auto u = uint8_t(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += "\\u00";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace qv_e2e::json
