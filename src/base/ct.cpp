#include "base/ct.hpp"

#include <openssl/crypto.h>

namespace qv_base {

bool same_bytes_ct(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // CRYPTO_memcmp is written so the compiler cannot shorten its loop.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool same_text_ct(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace qv_base
