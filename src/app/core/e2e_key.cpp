#include "app/core/e2e_key.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/core/app.hpp"
#include "base/b64.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "support/json/lenient.hpp"
#include "qv_e2e/group.hpp"

namespace qv_app::e2e_key {
namespace {

constexpr std::string_view kLabel = "qv-install";

const qv_base::B64Rules kUrlNoPad{.alphabet = qv_base::B64Alphabet::kUrl,
                                  .padding = qv_base::B64Padding::kForbidden};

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

std::mutex g_create_mutex;

}  // namespace

DeviceSecret::DeviceSecret(const DeviceSecret&) = default;
DeviceSecret& DeviceSecret::operator=(const DeviceSecret&) = default;
DeviceSecret::~DeviceSecret() { OPENSSL_cleanse(seed.data(), seed.size()); }

std::string install_identifier(const std::array<uint8_t, 16>& id) {
  std::array<uint8_t, 10 + 16> input{};
  std::copy(kLabel.begin(), kLabel.end(), input.begin());
  std::copy(id.begin(), id.end(), input.begin() + kLabel.size());
  std::array<uint8_t, 32> digest{};
  unsigned len = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
    std::abort();  // SHA-256 of a fixed-size buffer cannot fail short of a broken library
  return b64url(digest);
}

std::string install_id() {
  const std::string path = support_dir() + "/" + std::string(kInstallIdFile);
  std::array<uint8_t, 16> id{};
  if (auto bytes = read_file(path, 64); bytes && bytes->size() == id.size()) {
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return install_identifier(id);
  }
  if (RAND_bytes(id.data(), int(id.size())) != 1) std::abort();  // no randomness: nothing is safe
  ensure_support_dir();
  (void)write_file_atomic(path, {reinterpret_cast<const char*>(id.data()), id.size()}, 0600);
  return install_identifier(id);
}

std::string device_key_text(const DeviceSecret& key) {
  nlohmann::json j = nlohmann::json::object();  // sorted keys: "d" first
  j["d"] = b64url(key.id);
  WipedString seed{b64url(key.seed)};
  j["s"] = seed.s;
  std::string out = j.dump();
  OPENSSL_cleanse(j["s"].get_ref<std::string&>().data(), seed.s.size());
  return out;
}

std::optional<DeviceSecret> parse_device_key(std::string_view text) {
  nlohmann::json j;
  if (!qv_json::parse_lenient(text, j, 4) || !j.is_object()) return std::nullopt;
  DeviceSecret key;
  const bool ok = decode_exact(j, "s", key.seed) && decode_exact(j, "d", key.id);
  if (auto it = j.find("s"); it != j.end() && it->is_string()) {
    auto& s = it->get_ref<std::string&>();
    OPENSSL_cleanse(s.data(), s.size());
  }
  if (!ok) return std::nullopt;
  return key;
}

std::optional<DeviceSecret> load_or_create(keychain::Keychain& keychain) {
  std::lock_guard lock(g_create_mutex);
  auto stored = keychain.read(keychain::kDeviceKeyAccount);
  if (stored) {
    WipedString text{std::move(*stored)};
    if (auto key = parse_device_key(text.s)) return key;
    qv_base::log::warn(kTarget, "e2e: stored device key is malformed; making a new one");
  } else if (stored.error().code != keychain::KeychainError::Code::kNotFound) {
    // Locked or refused: the key may well be there. Use none this time; never replace it.
    qv_base::log::warn(kTarget, "e2e: device key could not be read ({}); E2E sessions stay "
                       "unavailable for now", stored.error().detail);
    return std::nullopt;
  }

  DeviceSecret key;
  {
    const auto fresh = qv_e2e::group::DeviceKey::generate();
    key.seed = fresh.seed();
  }
  if (RAND_bytes(key.id.data(), int(key.id.size())) != 1) std::abort();
  WipedString text{device_key_text(key)};
  if (!keychain.store(keychain::kDeviceKeyAccount, text.s)) {
    qv_base::log::warn(kTarget,
                       "e2e: device key could not be stored; E2E sessions stay unavailable");
    return std::nullopt;
  }
  return key;
}

std::optional<DeviceInfo> device_info(keychain::Keychain& keychain) {
  const auto key = load_or_create(keychain);
  if (!key) return std::nullopt;
  const auto dk = qv_e2e::group::DeviceKey::from_seed(key->seed);
  return DeviceInfo{b64url(dk.public_key()), b64url(key->id)};
}

}  // namespace qv_app::e2e_key
