#pragma once
// signin unicode: the character classes of the text rules of chat, files and people
// search. Pure functions; any thread.

#include <string>
#include <string_view>

namespace qv_engine::signin {

// The Unicode Alphabetic property, or a Numeric_Type other than None.
bool alpha_or_numeric(char32_t c);
// The bidirectional controls that can reorder what a reader sees: U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069.
constexpr bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
// The characters of the text that `keep` accepts, in order, as valid UTF-8.
template <class Keep>
std::string keep_chars(std::string_view text, Keep keep);

}  // namespace qv_engine::signin

#include "base/text.hpp"

namespace qv_engine::signin {

template <class Keep>
std::string keep_chars(std::string_view text, Keep keep) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = qv_base::next_char(text, pos);
    if (keep(c)) qv_base::append_utf8(out, c);
  }
  return out;
}

}  // namespace qv_engine::signin
