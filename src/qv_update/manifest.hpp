#pragma once
// manifest: the signed update list ("manifest.json" with "manifest.json.sig") and the
// checks of downloaded installers. Callers pass bytes and texts in and get a verdict;
// nothing here touches the network or the file system, logs or keeps state. Any thread.
//
// A list is accepted only when it carries a valid signature by the update key under the
// namespace "quorvel-update", names this product, is well formed, has not expired, does
// not offer a withdrawn version and offers nothing older than the caller's floor.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_update/sshsig.hpp"
#include "qv_update/version.hpp"

namespace qv_update::manifest {

inline constexpr std::string_view kNamespace = "quorvel-update";
inline constexpr std::string_view kProduct = "quorvel-session";

// One downloadable file, relative to the update folder.
struct FileRef {
  std::string file;
  std::string sha256;  // 64 hex digits, either case
  uint64_t size = 0;   // bytes
};

struct Platforms {
  std::optional<FileRef> mac;
  std::optional<FileRef> win;
  std::optional<FileRef> linux_pkg;  // "linux": the Debian package
};

struct PluginRel {
  std::string version;
  std::optional<FileRef> mac;
  std::optional<FileRef> win;
};

struct Manifest {
  std::string product;
  std::string version;
  std::string published;  // not interpreted
  std::string notes;
  Platforms app;
  std::optional<PluginRel> plugin;
  std::string expires;  // "YYYY-MM-DDTHH:MM:SSZ", or empty
  std::vector<std::string> revoked;

  // Manifest::is_revoked: whether the text is a version equal to a "revoked" entry.
  bool is_revoked(std::string_view version_text) const;
};

struct Checked {
  Manifest manifest;
  std::optional<version::Version> newer;  // the offered version when above the floor
};

struct UpdateError {
  enum class Kind { kNotConfigured, kSignature, kInvalid, kNotNewer, kMismatch, kExpired };
  Kind kind = Kind::kInvalid;
  sshsig::SigError signature;  // Signature only
  std::string reason;          // Invalid, Mismatch: the reason; Expired: the expiry text
  std::string offered, floor;  // NotNewer only

  // The refusal in words, as shown to the user and logged.
  std::string text() const;
};

// The built-in update key; absent when the build has none, it does not parse, or it is
// not a security-key Ed25519 key.
std::optional<sshsig::PublicKey> trusted_key();

// The rule behind trusted_key() (and the pack key): an OpenSSH key text of type
// "sk-ssh-ed25519@openssh.com", else nothing.
std::optional<sshsig::PublicKey> security_key_from_text(std::string_view text);

// Checks an update list against the key and the floor at the time now (Unix seconds).
[[nodiscard]] std::expected<Checked, UpdateError> check_at(std::span<const uint8_t> list,
                                                           std::string_view signature,
                                                           const std::optional<sshsig::PublicKey>& key,
                                                           const version::Version& floor, int64_t now_s);

// "YYYY-MM-DDTHH:MM:SSZ" as Unix seconds. The day is not checked against the month
// (February 31 is March 3, or 2 in a leap year) and second 60 runs into the next minute.
std::optional<int64_t> parse_utc(std::string_view text);

// A downloaded file against its entry (size, then SHA-256) and its own signature.
[[nodiscard]] std::expected<void, UpdateError> verify_file(std::span<const uint8_t> bytes, const FileRef& ref,
                                                           std::string_view signature,
                                                           const sshsig::PublicKey& key);

// "QuorvelSession-<version>.pkg", "QuorvelSession-<version>.deb" or
// "QuorvelSession-Setup-<version>.exe".
bool is_installer_name(std::string_view name);

// An installer's signature under the built-in key; the error is a text for the user.
[[nodiscard]] std::expected<void, std::string> verify_installer(std::span<const uint8_t> bytes,
                                                                std::string_view signature);
// The same with an explicit key (absent: no key in this build).
[[nodiscard]] std::expected<void, std::string> verify_installer(std::span<const uint8_t> bytes,
                                                                std::string_view signature,
                                                                const std::optional<sshsig::PublicKey>& key);

}  // namespace qv_update::manifest
