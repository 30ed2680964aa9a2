#pragma once
// The one writer for JSON that leaves this program. Compact, keys of plain objects in
// ascending byte order, floating-point values always with a fraction or an exponent
// (1250.0), non-finite ones as null, invalid UTF-8 in texts replaced by U+FFFD rather than
// thrown. Records whose keys keep a fixed order use ordered_json. Pure functions; any
// thread; never throws.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qv_json {

std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);
// The same rules, one key or element a line, indented by `indent` spaces a level: for
// records people may read (the pending install record, the settings file).
std::string dump_indented(const nlohmann::ordered_json& value, int indent);
// The text as one JSON string: quotes, backslashes and controls escaped.
std::string quoted(std::string_view text);
// Compact, but nothing at all when a text is not valid UTF-8: for records that are signed
// or hashed as written, where a replaced text would stand for something else.
std::optional<std::string> dump_exact(const nlohmann::ordered_json& value);

}  // namespace qv_json
