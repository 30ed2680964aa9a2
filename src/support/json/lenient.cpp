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

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at text[i], or -1 when there is none.
int escaped_unit(std::string_view text, size_t i) {
  if (i > text.size() || text.size() - i < 6 || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int d = hex_digit(text[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The length of the well-formed UTF-8 sequence at text[i] (a byte of 0x80 or more), or 0.
size_t utf8_length(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
  const uint8_t lead = b(0);
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  else if (lead == 0xE0) n = 3, lo = 0xA0;
  else if (lead == 0xED) n = 3, hi = 0x9F;  // no encoded surrogates
  else if (lead >= 0xE1 && lead <= 0xEF) n = 3;
  else if (lead == 0xF0) n = 4, lo = 0x90;
  else if (lead == 0xF4) n = 4, hi = 0x8F;  // nothing past U+10FFFF
  else if (lead >= 0xF1 && lead <= 0xF3) n = 4;
  else return 0;
  if (text.size() - i < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string mend_strings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
    } else if (c == '\\') {
      const int unit = escaped_unit(text, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int next = escaped_unit(text, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out.append("\\uFFFD");
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out.append("\\uFFFD");
        i += 6;
      } else {
        // Any other escape is the parser's to judge; its second character is never a quote
        // that ends the string.
        out.append(text.substr(i, 2));
        i += 2;
      }
    } else if (static_cast<uint8_t>(c) < 0x80) {
      out.push_back(c);
      ++i;
    } else if (const size_t n = utf8_length(text, i)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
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

uint64_t capped(const Json& o, std::string_view key, uint64_t cap) { return std::min(u64(o, key), cap); }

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
