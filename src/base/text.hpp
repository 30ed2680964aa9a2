#pragma once
// Text helpers shared by every component: UTF-8 decoding, cutting a text to its first
// N characters (Unicode scalar values, never bytes) and removing control characters.
// Pure functions. Invalid UTF-8 decodes as U+FFFD, one replacement per bad byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv_base {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar value at s[pos] and advances pos past it (one byte when invalid).
char32_t next_char(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t c);

bool valid_utf8(std::string_view s);
// The text with every invalid byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Number of characters (scalar values) in the text.
size_t char_count(std::string_view s);
// The first n characters of the text, as valid UTF-8.
std::string first_chars(std::string_view s, size_t n);

// C0 controls (U+0000-U+001F), DEL and C1 controls (U+0080-U+009F).
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// The text without control characters, as valid UTF-8.
std::string strip_controls(std::string_view s);
// The text without control characters, cut to its first n characters: what a name or a
// message from outside may look like on a page.
std::string clean_text(std::string_view s, size_t n);

// Unicode White_Space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// The text without White_Space at either end (an invalid byte counts as a non-space).
std::string_view trim_white_space(std::string_view s);
// The White_Space-separated words of the text, in order.
std::vector<std::string_view> split_white_space(std::string_view s);

// Whether the brackets of a JSON text nest at most `limit` deep (strings skipped). A cheap
// scan before parsing, so that no recursive reader meets a hostile depth.
bool json_depth_within(std::string_view text, int limit);

// ASCII-only case and trimming helpers; other bytes pass unchanged.
std::string ascii_lower(std::string_view s);
std::string_view trim_ascii(std::string_view s);
bool is_ascii_alnum(char c);

}  // namespace qv_base
