#pragma once
// Lenient JSON: reading what peers, the relay and the service send, where a missing or
// mistyped key falls back to a default rather than refusing the message.
//
// parse_lenient() guards the depth with a linear scan of the brackets before nlohmann's
// parser builds anything, so no hostile nesting reaches a recursive step. The getters take
// any value: a non-object, an absent key and a value of another JSON type all count as
// absent. Pure functions; any thread. Callers hold nlohmann::json values, so they include
// <nlohmann/json.hpp> in their .cpp; this header needs only its forward declarations.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv_json {

// One nesting limit for each source of outside text, each deep enough for everything that
// source sends; anything deeper is refused before it is built.
// Messages from the relay, and the peers' messages it carries.
inline constexpr int kMaxRelayDepth = 64;
// The service's answers.
inline constexpr int kMaxServiceDepth = 64;
// A page's command arguments.
inline constexpr int kMaxPageDepth = 64;
// Messages from our own programs on this machine: the translation helper, the plug-in,
// a second start.
inline constexpr int kMaxHelperDepth = 64;
// The program's own files (settings, keychain items, keys), all flat records.
inline constexpr int kMaxFileDepth = 8;

// Whether the brackets of a JSON text nest at most `limit` deep (strings skipped): the one
// depth guard, linear in the text.
bool depth_within(std::string_view text, int limit);

// Parses `text` into `out` unless it is not JSON or nests deeper than max_depth; `out` is
// left discarded (is_discarded()) on failure. Never throws.
bool parse_lenient(std::string_view text, nlohmann::json& out, int max_depth = kMaxRelayDepth);

// The JSON text with every broken piece inside its strings replaced by U+FFFD: a byte that
// does not start or continue well-formed UTF-8 (overlong forms, encoded surrogates and code
// points past U+10FFFF included) becomes the three bytes EF BF BD, and a "\u" escape of half
// a surrogate pair becomes "\uFFFD". Everything outside strings, and every well-formed
// string, is copied as it is; so one bad text in a list no longer makes the whole answer
// unreadable, and the reader of its record judges the replaced text. Linear; never throws.
std::string mend_strings(std::string_view text);

namespace lenient {

using Json = nlohmann::json;

// The value under key when `o` is an object holding it, else nullptr.
const Json* field(const Json& o, std::string_view key);

// A JSON integer from 0 to 2^64-1; a fraction or a sign makes it absent.
std::optional<uint64_t> as_u64(const Json& v);
// A JSON integer within the signed 64-bit range.
std::optional<int64_t> as_i64(const Json& v);

std::optional<uint64_t> opt_u64(const Json& o, std::string_view key);
std::optional<int64_t> opt_i64(const Json& o, std::string_view key);
// opt_u64, else 0.
uint64_t u64(const Json& o, std::string_view key);
// The low 32 bits of u64.
uint32_t u32(const Json& o, std::string_view key);
// opt_i64, else 0.
int64_t i64(const Json& o, std::string_view key);
// min(opt_u64, cap), else 0.
uint64_t capped(const Json& o, std::string_view key, uint64_t cap);
bool boolean(const Json& o, std::string_view key, bool absent = false);
std::string str(const Json& o, std::string_view key, std::string_view absent = {});
// Any JSON number as a double.
std::optional<double> number(const Json& o, std::string_view key);

}  // namespace lenient
}  // namespace qv_json
