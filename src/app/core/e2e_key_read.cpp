// The device key's stored form, read and written apart from the keychain around it.
#include <openssl/crypto.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/core/e2e_key.hpp"
#include "base/b64.hpp"
#include "support/json/lenient.hpp"
#include "support/json/write.hpp"

namespace qv_app::core::e2e_key {
namespace {

const qv_base::B64Rules kUrlNoPad{.alphabet = qv_base::B64Alphabet::kUrl,
                                  .padding = qv_base::B64Padding::kForbidden};

// Unpadded, so 16 bytes give 22 characters and 32 bytes give 43; the decoding rules above refuse
// text that does carry padding.
std::string b64url(std::span<const uint8_t> bytes) {
  return qv_base::b64_encode(bytes, qv_base::B64Alphabet::kUrl, false);
}

// A string that holds a secret; wiped when dropped.
struct WipedString {
  std::string s;
  ~WipedString() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

// Succeeds only for a string that decodes to exactly N bytes, and leaves out untouched otherwise.
// The decoded buffer is wiped on both outcomes, since it may hold the seed.
template <size_t N>
bool decode_exact(const nlohmann::json& j, const char* key, std::array<uint8_t, N>& out) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  auto bytes = qv_base::b64_decode(it->get_ref<const std::string&>(), kUrlNoPad);
  const bool ok = bytes && bytes->size() == N;
  if (ok) std::copy(bytes->begin(), bytes->end(), out.begin());
  if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
  return ok;
}

}  // namespace

DeviceSecret::DeviceSecret(const DeviceSecret&) = default;
DeviceSecret& DeviceSecret::operator=(const DeviceSecret&) = default;
DeviceSecret::~DeviceSecret() { OPENSSL_cleanse(seed.data(), seed.size()); }

std::string device_key_text(const DeviceSecret& key) {
  nlohmann::json j = nlohmann::json::object();  // sorted keys: "d" first
  j["d"] = b64url(key.id);
  WipedString seed{b64url(key.seed)};
  j["s"] = seed.s;
  // The dump has to come before the wipe below, or the text would carry zeroed bytes. The JSON
  // value owns a separate copy of the seed's text, which WipedString does not reach. The returned
  // string still holds the seed, so wiping it is up to the caller.
  std::string out = qv_json::dump(j);
  OPENSSL_cleanse(j["s"].get_ref<std::string&>().data(), seed.s.size());
  return out;
}

std::optional<DeviceSecret> parse_device_key(std::string_view text) {
  nlohmann::json j;
  if (!qv_json::parse_lenient(text, j, qv_json::kMaxFileDepth) || !j.is_object()) return std::nullopt;
  DeviceSecret key;
  const bool ok = decode_exact(j, "s", key.seed) && decode_exact(j, "d", key.id);
  // The JSON tree keeps the seed's text even when decoding failed, so it is wiped ahead of both
  // returns.
  if (auto it = j.find("s"); it != j.end() && it->is_string()) {
    auto& s = it->get_ref<std::string&>();
    OPENSSL_cleanse(s.data(), s.size());
  }
  if (!ok) return std::nullopt;
  return key;
}

}  // namespace qv_app::core::e2e_key
