/*
 * Provides the two identities of an installation: an identifier hashed from a random id kept in a
 * file, and a device key kept in the keychain. device_info calls load_or_create, rebuilds the key
 * from its seed and hands out only the public key and the id as text. A keychain that refuses to
 * be read or written yields no key for that call.
 */
#include "app/core/e2e_key.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "app/core/app.hpp"
#include "base/b64.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_e2e/group.hpp"

namespace qv_app::core::e2e_key {
namespace {

// Exactly 10 bytes, the room install_identifier leaves ahead of the 16 id bytes; a different text
// changes every identifier.
constexpr std::string_view kLabel = "qv-install";

std::string b64url(std::span<const uint8_t> bytes) {
  return qv_base::b64_encode(bytes, qv_base::B64Alphabet::kUrl, false);
}

// A string that holds a secret; wiped when dropped.
struct WipedString {
  std::string s;
  ~WipedString() {
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimised away.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

// Held from the read to the store, so two first callers cannot each create a key and overwrite the
// other's.
std::mutex g_create_mutex;

}  // namespace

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
  // A file of another length counts as absent and is written anew.
  if (auto bytes = read_file(path, 64); bytes && bytes->size() == id.size()) {
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return install_identifier(id);
  }
  if (RAND_bytes(id.data(), int(id.size())) != 1) std::abort();  // no randomness: nothing is safe
  ensure_support_dir();
  (void)write_file_atomic(path, {reinterpret_cast<const char*>(id.data()), id.size()}, 0600);
  return install_identifier(id);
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
    qv_base::log::warn(kTarget,
                       "e2e: device key could not be read ({}); E2E sessions stay "
                       "unavailable for now",
                       stored.error().detail);
    return std::nullopt;
  }

  DeviceSecret key;
  {
    const auto fresh = qv_e2e::group::DeviceKey::generate();
    key.seed = fresh.seed();
  }
  if (RAND_bytes(key.id.data(), int(key.id.size())) != 1) std::abort();
  WipedString text{device_key_text(key)};
  // An unsaved key is not returned, since a later call could not load it again.
  if (!keychain.store(keychain::kDeviceKeyAccount, text.s)) {
    qv_base::log::warn(kTarget, "e2e: device key could not be stored; E2E sessions stay unavailable");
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

}  // namespace qv_app::core::e2e_key
