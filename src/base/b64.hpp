#pragma once
// Base64 (RFC 4648, standard and URL-safe alphabets) and lower-case hex.
// Decoding is strict by default: the padding rule of the chosen form, canonical
// trailing bits, no other characters. Callers that must accept sloppier input say so
// through DecodeRules. Pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv_base {

enum class B64Alphabet { kStandard, kUrl };
enum class B64Padding { kRequired, kForbidden, kOptional };

struct B64Rules {
  B64Alphabet alphabet = B64Alphabet::kStandard;
  B64Padding padding = B64Padding::kRequired;
  bool canonical = true;         // unused trailing bits must be zero
  bool skip_whitespace = false;  // ASCII space, tab, CR, LF anywhere are ignored
  bool any_alphabet = false;     // accept "+/" and "-_" alike
};

std::string b64_encode(std::span<const uint8_t> in, B64Alphabet alphabet = B64Alphabet::kStandard,
                       bool pad = true);
// The decoded bytes, or nothing when the text breaks the rules.
std::optional<std::vector<uint8_t>> b64_decode(std::string_view text, const B64Rules& rules = {});

std::string hex(std::span<const uint8_t> in);
// Lower- or upper-case hex of even length; nothing on any other character.
std::optional<std::vector<uint8_t>> unhex(std::string_view text);

}  // namespace qv_base
