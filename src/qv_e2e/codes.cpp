#include "qv_e2e/codes.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string_view>

#include "base/bytes.hpp"
#include "qv_e2e/schedule.hpp"

namespace qv_e2e::codes {

std::string security_code(std::span<const uint8_t> authenticator) {
  // HKDF-Expand with the input as the pseudorandom key; 6 bytes fit in the first block:
  // HMAC(key, info | 0x01).
  static constexpr std::string_view kInfo = "quorvel security code v1";
  uint8_t block[kInfo.size() + 1];
  for (size_t i = 0; i < kInfo.size(); ++i) block[i] = uint8_t(kInfo[i]);
  block[kInfo.size()] = 1;
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), authenticator.empty() ? &kEmpty : authenticator.data(), int(authenticator.size()), block,
       sizeof block, mac, &mac_len);
  uint64_t n = 0;
  for (size_t i = 0; i < 6; ++i) n = (n << 8) | mac[i];
  schedule::wipe(mac, sizeof mac);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%015llu", static_cast<unsigned long long>(n));
  std::string out;
  out.reserve(19);
  for (size_t g = 0; g < 5; ++g) {
    if (g) out.push_back(' ');
    out.append(digits + 3 * g, 3);
  }
  return out;
}

std::array<uint8_t, 16> epoch_auth_hash(std::span<const uint8_t> authenticator) {
  static constexpr std::string_view kLabel = "qv-epoch-auth";
  qv_base::Bytes in;
  in.reserve(kLabel.size() + authenticator.size());
  qv_base::put_bytes(in, kLabel);
  qv_base::put_bytes(in, authenticator);
  uint8_t digest[32];
  SHA256(in.data(), in.size(), digest);
  schedule::wipe(in.data(), in.size());
  std::array<uint8_t, 16> out;
  for (size_t i = 0; i < 16; ++i) out[i] = digest[i];
  return out;
}

}  // namespace qv_e2e::codes
