#pragma once
// group: this device's identity in an encrypted room's MLS group and the room's own
// records in it.
//
// DeviceKey is the installation's long-lived Ed25519 key. Its seed is secret: it comes
// from the keychain layer, is wiped when the key is dropped, and is never logged or
// written here. Identity is the (user id, device id) pair that a member's basic
// credential names ("qv1:<uid>:<did>"); QvIdentity holds the identity-provider rules
// that the MLS group applies to every leaf. QvLeaf, QvPolicy and CommitAd are the JSON
// records of the leaf extension, the group-context extension and a commit's
// authenticated data.
//
// Plain values; nothing is shared. A DeviceKey is moved into the room that uses it.

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_e2e/error.hpp"

namespace qv_e2e::group {

class DeviceKey {
 public:
  // A new key from 32 bytes of the operating system's random source.
  static DeviceKey generate();
  // The key of a stored seed.
  static DeviceKey from_seed(std::span<const uint8_t, 32> seed);

  DeviceKey(DeviceKey&& other) noexcept;
  DeviceKey& operator=(DeviceKey&& other) noexcept;
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;
  ~DeviceKey();

  const std::array<uint8_t, 32>& public_key() const { return public_key_; }
  // The secret seed, for the keychain and the MLS client only.
  const std::array<uint8_t, 32>& seed() const { return seed_; }
  // RFC 8032 signature (deterministic; cannot fail).
  std::array<uint8_t, 64> sign(std::span<const uint8_t> msg) const;

 private:
  DeviceKey() = default;
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> public_key_{};
};

struct Identity {
  uint64_t uid = 0;
  std::array<uint8_t, 16> did{};

  // Reads the credential bytes. Failures (all Malformed): "credential size",
  // "credential utf8", "credential prefix", "credential uid", "credential did",
  // "base64 too long", "base64", "base64 length".
  [[nodiscard]] static std::expected<Identity, E2eError> parse(std::span<const uint8_t> credential);

  // The canonical credential text: "qv1:", the uid in decimal, ":", base64url of did.
  std::string credential() const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The identity provider's failure; the MLS library reports it as its own.
struct IdError {
  friend bool operator==(const IdError&, const IdError&) = default;
};
std::ostream& operator<<(std::ostream& os, const IdError&);  // "IdError"

// A member's credential as the MLS library hands it over.
struct CredentialView {
  uint16_t credential_type = 0;            // RFC 9420 CredentialType
  std::span<const uint8_t> identity = {};  // the basic credential's identity bytes
};

inline constexpr uint16_t kBasicCredential = 1;

// The identity-provider rules; stateless. Signature keys are not compared, so the same
// device may come back with a new key.
class QvIdentity {
 public:
  // A leaf is acceptable with a basic credential that parses.
  [[nodiscard]] std::expected<void, IdError> validate(CredentialView cred) const;
  // The canonical credential text of the leaf.
  [[nodiscard]] std::expected<std::vector<uint8_t>, IdError> identity(CredentialView cred) const;
  // True when the successor names the predecessor's user and device.
  [[nodiscard]] std::expected<bool, IdError> valid_successor(CredentialView predecessor,
                                                             CredentialView successor) const;
};

// The "qv_leaf" leaf-node extension.
struct QvLeaf {
  std::string t;    // the member's signed ticket, exactly as the service signed it
  std::string app;  // the member's application label
  uint32_t pr = 0;  // leaves this member removed for lapsed presence

  [[nodiscard]] static std::optional<QvLeaf> read(std::span<const uint8_t> json);
  // Compact JSON in field order; nothing when a text is not valid UTF-8.
  [[nodiscard]] std::optional<std::vector<uint8_t>> write() const;

  friend bool operator==(const QvLeaf&, const QvLeaf&) = default;
};

// The "qv_policy" group-context extension.
struct QvPolicy {
  uint32_t v = 0;
  std::string sid;
  uint32_t room_cap = 0;
  std::string e2e;
  bool door = false;

  [[nodiscard]] static std::optional<QvPolicy> read(std::span<const uint8_t> json);
  [[nodiscard]] std::optional<std::vector<uint8_t>> write() const;

  friend bool operator==(const QvPolicy&, const QvPolicy&) = default;
};

// The evidence a commit carries in its authenticated data for the removals it makes.
struct CommitAd {
  std::optional<std::string> stmt;  // one signed statement
  std::vector<std::string> rev;     // signed key-log entries
  std::vector<uint32_t> pres;       // leaf indices removed for lapsed presence

  [[nodiscard]] static std::optional<CommitAd> read(std::span<const uint8_t> json);
  // Only the members that hold something, in the order stmt, rev, pres; zero bytes when
  // there is no evidence at all or writing fails.
  std::vector<uint8_t> encode() const;

  friend bool operator==(const CommitAd&, const CommitAd&) = default;
};

}  // namespace qv_e2e::group
