#include "base/b64.hpp"

#include <array>

namespace qv_base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Sextet value of a character, or -1.
int sextet(char c, const B64Rules& r) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool std_ok = r.any_alphabet || r.alphabet == B64Alphabet::kStandard;
  const bool url_ok = r.any_alphabet || r.alphabet == B64Alphabet::kUrl;
  if (std_ok && c == '+') return 62;
  if (std_ok && c == '/') return 63;
  if (url_ok && c == '-') return 62;
  if (url_ok && c == '_') return 63;
  return -1;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string b64_encode(std::span<const uint8_t> in, B64Alphabet alphabet, bool pad) {
  const char* abc = alphabet == B64Alphabet::kStandard ? kStd : kUrl;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    out.push_back(abc[v >> 18]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(abc[(v >> 6) & 63]);
    out.push_back(abc[v & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    const uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    out.push_back(abc[v >> 18]);
    out.push_back(abc[(v >> 12) & 63]);
    if (rest == 2) out.push_back(abc[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::vector<uint8_t>> b64_decode(std::string_view text, const B64Rules& r) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  size_t n = 0;  // sextets taken
  size_t pads = 0;
  for (char c : text) {
    if (r.skip_whitespace && is_ws(c)) continue;
    if (c == '=') {
      ++pads;
      continue;
    }
    if (pads > 0) return std::nullopt;  // data after padding
    const int v = sextet(c, r);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    if (++n % 4 == 0) {
      out.push_back(uint8_t(acc >> 16));
      out.push_back(uint8_t(acc >> 8));
      out.push_back(uint8_t(acc));
      acc = 0;
    }
  }
  const size_t tail = n % 4;
  if (tail == 1) return std::nullopt;
  if (pads > 0) {
    if (r.padding == B64Padding::kForbidden) return std::nullopt;
    if (tail == 0 || pads != 4 - tail) return std::nullopt;
  } else if (tail != 0 && r.padding == B64Padding::kRequired) {
    return std::nullopt;
  }
  if (tail == 2) {
    if (r.canonical && (acc & 0x0F) != 0) return std::nullopt;
    out.push_back(uint8_t(acc >> 4));
  } else if (tail == 3) {
    if (r.canonical && (acc & 0x03) != 0) return std::nullopt;
    out.push_back(uint8_t(acc >> 10));
    out.push_back(uint8_t(acc >> 2));
  }
  return out;
}

std::string hex(std::span<const uint8_t> in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(in.size() * 2, '0');
  for (size_t i = 0; i < in.size(); ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

}  // namespace qv_base
