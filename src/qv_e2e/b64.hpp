#pragma once
// b64: base64url without padding (RFC 4648 section 5) for the binary values in
// end-to-end text: signed objects, device ids, key fingerprints, signatures.
//
// Decoding is strict: the URL-safe alphabet only ("+", "/", "=" and white space are
// refused) and canonical trailing bits. The length of the text is tested before any
// decoding, so an oversized text costs only its length test. Pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_e2e/error.hpp"

namespace qv_e2e::b64 {

// The longest text that can decode to at most max_bytes: floor(4 x max / 3) + 4, the
// product saturating at the largest 64-bit value.
uint64_t max_text_len(uint64_t max_bytes);

// At most max_bytes decoded bytes. Fails with Malformed "base64 too long" when the text
// or the result is too long, Malformed "base64" when it is not canonical base64url.
[[nodiscard]] std::expected<std::vector<uint8_t>, E2eError> dec(std::string_view text, uint64_t max_bytes);

// Exactly N bytes (N is 16, 32 or 64). As dec with the limit N; a shorter result fails
// with Malformed "base64 length".
template <size_t N>
[[nodiscard]] std::expected<std::array<uint8_t, N>, E2eError> dec_array(std::string_view text);

extern template std::expected<std::array<uint8_t, 16>, E2eError> dec_array<16>(std::string_view);
extern template std::expected<std::array<uint8_t, 32>, E2eError> dec_array<32>(std::string_view);
extern template std::expected<std::array<uint8_t, 64>, E2eError> dec_array<64>(std::string_view);

// base64url without padding.
std::string enc(std::span<const uint8_t> bytes);

}  // namespace qv_e2e::b64
