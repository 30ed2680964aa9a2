#pragma once
// e2e_key: the installation's end-to-end identity. The device key (a 32-byte Ed25519 seed
// and a 16-byte device id) lives in the keychain under "e2e-device-key" as
// {"d":id,"s":seed}, both unpadded URL-safe Base64; the installation id is 16 random bytes
// in the file "e2e-install-id" (mode 0600) of the support folder, and the installation
// identifier sent to the service is SHA-256("qv-install" || id) in the same Base64.
//
// A device key is made only when the keychain says there is none or holds a malformed
// one; a keychain that is locked or refuses leaves the key alone (making a new one there
// would lose the device's identity with the service).
//
// Threads: any. load_or_create serialises itself, so two first uses store one key.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/keychain.hpp"

namespace qv_app::core::e2e_key {

inline constexpr std::string_view kInstallIdFile = "e2e-install-id";
inline constexpr std::string_view kTarget = "QuorvelSession::e2e_key";

// A device key; the seed is wiped when the record is dropped.
struct DeviceSecret {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 16> id{};
  DeviceSecret() = default;
  DeviceSecret(const DeviceSecret&);
  DeviceSecret& operator=(const DeviceSecret&);
  ~DeviceSecret();
};

struct DeviceInfo {
  std::string public_key;  // 43 characters
  std::string device_id;   // 22 characters
};

// The installation identifier (43 characters). Makes the id file when it is missing or not
// exactly 16 bytes; uses the new id even when it cannot be written.
std::string install_id();
// The identifier of an installation id.
std::string install_identifier(const std::array<uint8_t, 16>& id);

// The stored form of a device key.
std::string device_key_text(const DeviceSecret& key);
// A stored device key, or nothing when malformed.
std::optional<DeviceSecret> parse_device_key(std::string_view text);

// The device key: the stored one; a new one stored when the item is missing or malformed;
// nothing when the keychain fails otherwise or the new key cannot be stored (logged).
std::optional<DeviceSecret> load_or_create(keychain::Keychain& keychain);
// The device key's public key and id, or nothing without a device key.
std::optional<DeviceInfo> device_info(keychain::Keychain& keychain);

}  // namespace qv_app::core::e2e_key
