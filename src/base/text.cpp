#include "base/text.hpp"

namespace qv_base {

char32_t next_char(std::string_view s, size_t& pos) {
  const auto b0 = uint8_t(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len;
  char32_t c, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (s.size() - pos < len) {
    ++pos;
    return kReplacement;
  }
  for (size_t i = 1; i < len; ++i) {
    const auto b = uint8_t(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not scalar values.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    const size_t at = pos;
    if (next_char(s, pos) == kReplacement) {
      // A literal U+FFFD is three bytes; a replacement for a bad byte advances one.
      if (pos - at != 3) return false;
    }
  }
  return true;
}

namespace {
template <class Keep>
std::string rebuild(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const char32_t c = next_char(s, pos);
    keep(out, c);
  }
  return out;
}
}  // namespace

std::string to_valid_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  return rebuild(s, [](std::string& out, char32_t c) { append_utf8(out, c); });
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size(); ++n) next_char(s, pos);
  return n;
}

std::string first_chars(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() < n * 4 ? s.size() : n * 4);
  for (size_t pos = 0; pos < s.size() && n > 0; --n) append_utf8(out, next_char(s, pos));
  return out;
}

std::string strip_controls(std::string_view s) {
  return rebuild(s, [](std::string& out, char32_t c) {
    if (!is_control(c)) append_utf8(out, c);
  });
}

std::string clean_text(std::string_view text, size_t n) {
  std::string out;
  size_t kept = 0, pos = 0;
  while (pos < text.size() && kept < n) {
    const char32_t c = next_char(text, pos);
    if (is_control(c)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t pos = 0; pos < s.size();) {
    const size_t at = pos;
    if (!is_white_space(next_char(s, pos))) {
      if (begin == s.size()) begin = at;
      end = pos;
    }
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  size_t word_at = s.size();  // start of the current word; s.size() when between words
  for (size_t pos = 0; pos < s.size();) {
    const size_t at = pos;
    if (is_white_space(next_char(s, pos))) {
      if (word_at != s.size()) words.push_back(s.substr(word_at, at - word_at));
      word_at = s.size();
    } else if (word_at == s.size()) {
      word_at = at;
    }
  }
  if (word_at != s.size()) words.push_back(s.substr(word_at));
  return words;
}

bool json_depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace qv_base
