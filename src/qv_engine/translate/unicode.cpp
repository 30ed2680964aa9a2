#include "qv_engine/translate/unicode.hpp"

#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace qv_engine::translate::unicode {

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) != 0; }

bool is_alnum(char32_t c) {
  if (is_alphabetic(c)) return true;
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::u32string chars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) out.push_back(qv_base::next_char(s, pos));
  return out;
}

std::string utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) qv_base::append_utf8(out, c);
  return out;
}

size_t count_alnum(std::string_view s) {
  size_t n = 0, pos = 0;
  while (pos < s.size())
    if (is_alnum(qv_base::next_char(s, pos))) ++n;
  return n;
}

bool has_alnum(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size())
    if (is_alnum(qv_base::next_char(s, pos))) return true;
  return false;
}

std::string yo_to_ye(std::string s) {
  // "ё" is D1 91, "е" is D0 B5 in UTF-8.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (i + 1 < s.size() && uint8_t(s[i]) == 0xD1 && uint8_t(s[i + 1]) == 0x91) {
      out += "\xD0\xB5";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace qv_engine::translate::unicode
