#pragma once
// keychain: the user's secrets (the device token, the end-to-end device key) as items of
// one service, "com.quorvel.session.app", by account name. Where a Secret Service keyring
// answers on the session bus, the items live there (libsecret); otherwise in
// "keychain.json", a file of mode 0600 in the application-support folder, written under a
// temporary name and renamed into place.
//
// The backend is chosen once per process (open_default) so that one run never splits its
// items between the two. A keyring that is locked or refuses is an error, never a reason
// to fall back to the file.
//
// Threads: any; each backend serialises its own access.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv_app::core::keychain {

inline constexpr std::string_view kService = "com.quorvel.session.app";
inline constexpr std::string_view kDeviceTokenAccount = "device-token";
inline constexpr std::string_view kDeviceKeyAccount = "e2e-device-key";
inline constexpr std::string_view kFileName = "keychain.json";

struct KeychainError {
  enum class Code {
    kNotFound,     // no item for that account
    kUnavailable,  // the keyring is locked, refused, or could not be reached or written
  };
  Code code = Code::kUnavailable;
  std::string detail;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual std::expected<std::string, KeychainError> read(std::string_view account) = 0;
  // Creates or replaces the item.
  virtual std::expected<void, KeychainError> store(std::string_view account, std::string_view text) = 0;
  // Deleting a missing item is kNotFound.
  virtual std::expected<void, KeychainError> remove(std::string_view account) = 0;
  // "secret service" or "file", for the log.
  virtual std::string_view kind() const = 0;
};

// The items in a JSON file (object of account -> text) at `path`.
std::unique_ptr<Keychain> file_keychain(std::string path);
// The items in the Secret Service's default collection. Does not probe.
std::unique_ptr<Keychain> secret_service_keychain();
// True when a Secret Service answers on the session bus (a short probe; never starts a
// bus of its own).
bool secret_service_available();
// The Secret Service when it answers, else the file in the support folder.
std::unique_ptr<Keychain> open_default();

}  // namespace qv_app::core::keychain

namespace qv_app::core {

struct DeviceToken;

// The stored form of a device token: {"h":handle,"n":name,"t":token}, compact.
std::string device_token_text(const DeviceToken& token);
// A stored device token: "t" must be a string; "n" and "h" are taken when they are
// strings, else empty. Nothing for anything else.
std::optional<DeviceToken> parse_device_token(std::string_view text);
// The stored device token; any failure means signed out.
std::optional<DeviceToken> read_device_token(keychain::Keychain& keychain);
// Stores the device token, creating or replacing the item. Failures are logged only.
void save_device_token(keychain::Keychain& keychain, const DeviceToken& token);
// Deletes the stored device token. Failures (also "not found") are ignored.
void forget_device_token(keychain::Keychain& keychain);

}  // namespace qv_app::core
