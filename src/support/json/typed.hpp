#pragma once
// Typed JSON: reading arguments and small records that a caller must get exactly right,
// where a value of the wrong type or range is refused with a text naming what was found
// and what was expected ("invalid type: string \"x\", expected a boolean").
//
// parse_keeping_repeats() keeps a repeated key of an object visible under kRepeatMark, so
// that read_record() can refuse it while a plain look-up by key never sees it. The value
// readers take the word for null ("null" in records, "unit value" for a call's arguments).
// Pure functions; any thread.

#include <array>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qv_json::typed {

using Json = nlohmann::json;

// The prefix of the slot that every later occurrence of a key shares.
inline constexpr std::string_view kRepeatMark =
    "\x01"
    "dup\x01";

// The text as a tree, repeated keys kept under kRepeatMark; an empty object when it is not
// JSON or nests deeper than max_depth. Never throws.
Json parse_keeping_repeats(std::string_view text, int max_depth);
// The same, or nothing when the text is not JSON or nests deeper than max_depth.
std::optional<Json> try_parse_keeping_repeats(std::string_view text, int max_depth);

// The reader's words for a value in failure texts: "boolean `true`", "integer `7`",
// "floating point `1.5`", "string \"x\"", "sequence", "map", or null_word.
std::string found(const Json& v, std::string_view null_word);
// "invalid type: <found>, expected <wanted>".
std::string type_error(const Json& v, std::string_view wanted, std::string_view null_word);

std::expected<double, std::string> number(const Json& v, std::string_view wanted, std::string_view null_word);
std::expected<std::string, std::string> text(const Json& v, std::string_view null_word);
std::expected<bool, std::string> boolean(const Json& v, std::string_view null_word);
// An array of strings.
std::expected<std::vector<std::string>, std::string> text_list(const Json& v, std::string_view null_word);

// An integer within T's range; `wanted` names the type in the failure.
template <class T>
std::expected<T, std::string> integer(const Json& v, std::string_view wanted, std::string_view null_word) {
  const auto out_of_range = [&](const std::string& n) -> std::expected<T, std::string> {
    return std::unexpected("invalid value: integer `" + n + "`, expected " + std::string(wanted));
  };
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return out_of_range(std::to_string(u));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return out_of_range(std::to_string(i));
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return out_of_range(std::to_string(i));
    }
    return static_cast<T>(i);
  }
  return std::unexpected(type_error(v, wanted, null_word));
}

// One field of a record: its key, whether it must be given, and how to read a value into
// the record.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  std::expected<void, std::string> (*read)(const Json&, R&);
};

// A record from an object (by key; unknown keys skipped, a repeated one refused) or from
// an array (by position; it may stop before the optional fields). Fields not given keep
// the record's defaults. `name` names the record in the failure.
template <class R, size_t N>
std::expected<R, std::string> read_record(const Json& v, std::string_view name, const Field<R> (&fields)[N]) {
  R r{};
  std::array<bool, N> set{};
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string_view key = it.key();
      bool repeated = false;
      while (key.starts_with(kRepeatMark)) {
        key.remove_prefix(kRepeatMark.size());
        repeated = true;
      }
      for (size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        if (repeated || set[i]) return std::unexpected("duplicate field `" + std::string(key) + "`");
        if (auto ok = fields[i].read(it.value(), r); !ok) return std::unexpected(ok.error());
        set[i] = true;
      }
    }
    for (size_t i = 0; i < N; ++i)
      if (fields[i].required && !set[i])
        return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
    return r;
  }
  if (v.is_array()) {
    if (v.size() > N)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    for (size_t i = 0; i < v.size(); ++i)
      if (auto ok = fields[i].read(v[i], r); !ok) return std::unexpected(ok.error());
    for (size_t i = v.size(); i < N; ++i)
      if (fields[i].required)
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct " +
                               std::string(name) + " with " + std::to_string(N) + " elements");
    return r;
  }
  return std::unexpected(type_error(v, "struct " + std::string(name), "null"));
}

}  // namespace qv_json::typed
