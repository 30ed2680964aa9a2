#pragma once
// translate::unicode: the character classes and case mapping that the caption and dubbing
// code shares (ICU's Unicode properties). Pure functions on UTF-8 text; invalid bytes
// count as U+FFFD.

#include <string>
#include <string_view>
#include <vector>

namespace qv_engine::translate::unicode {

// Unicode Alphabetic, or a number (general categories Nd, Nl, No).
bool is_alnum(char32_t c);
bool is_alphabetic(char32_t c);
// Full Unicode lower-casing (root locale).
std::string lower(std::string_view s);
// The characters of the text, decoded.
std::u32string chars(std::string_view s);
std::string utf8(std::u32string_view s);
// Whether the text holds at least one alphanumeric character.
bool has_alnum(std::string_view s);
// Number of alphanumeric characters.
size_t count_alnum(std::string_view s);
// Every "ё" replaced by "е" (both cases are lower-cased first by callers).
std::string yo_to_ye(std::string s);

}  // namespace qv_engine::translate::unicode
