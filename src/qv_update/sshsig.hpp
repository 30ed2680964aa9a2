#pragma once
// sshsig: verification of detached OpenSSH signatures ("SSHSIG" format, as made by
// `ssh-keygen -Y sign`) with Ed25519 keys, plain ("ssh-ed25519") or on a FIDO security
// key ("sk-ssh-ed25519@openssh.com"). Only verifies, never signs. Pure functions, no
// state; any thread. Every length is checked before it is used and every string is capped
// at 64 KiB, so hostile input ends in an error, never in a large allocation or an
// out-of-bounds read.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv_update::sshsig {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr std::string_view kKeyTypeEd25519 = "ssh-ed25519";
inline constexpr std::string_view kKeyTypeSkEd25519 = "sk-ssh-ed25519@openssh.com";

// The failure of any operation here. Kinds are listed in the order checks can fail.
struct SigError {
  enum class Kind { kArmor, kFormat, kNamespace, kUnknownKeyType, kWrongKey, kNoTouch, kBadSignature };
  Kind kind = Kind::kFormat;
  std::string reason;  // only for Format: "short u32", "magic", ...

  // The kind's name; for Format the name and the reason, as in Format("short u32").
  std::string text() const;

  friend bool operator==(const SigError&, const SigError&) = default;
};

struct PublicKey {
  Bytes blob;                   // the whole public-key blob; equal blobs mean the same key
  std::string key_type;         // kKeyTypeEd25519 or kKeyTypeSkEd25519
  Bytes application;            // the security key's application; empty for a plain key
  std::array<uint8_t, 32> key;  // the Ed25519 public key

  // PublicKey::from_openssh: "<type> <base64 blob> [comment]", words split on Unicode
  // white space; the blob's type must equal the first word.
  [[nodiscard]] static std::expected<PublicKey, SigError> from_openssh(std::string_view text);
  // PublicKey::from_blob: string type | string key (32 bytes) | [string application].
  [[nodiscard]] static std::expected<PublicKey, SigError> from_blob(ByteView blob);
};

// A parsed armored signature.
struct Armored {
  PublicKey key;
  std::string namespace_name;  // the signature's namespace
  Bytes reserved;
  std::string hash_algorithm;  // "sha256" or "sha512" when usable; checked later
  Bytes signature;             // the inner signature string, still encoded
};

// Parses "-----BEGIN SSH SIGNATURE-----" Base64 "-----END SSH SIGNATURE-----".
[[nodiscard]] std::expected<Armored, SigError> parse_armored(std::string_view text);

// What a signature covers: "SSHSIG" | string namespace | string reserved |
// string hash_algorithm | string H(message).
[[nodiscard]] std::expected<Bytes, SigError> signed_data(std::string_view namespace_name, ByteView reserved,
                                                         std::string_view hash_algorithm, ByteView message);

// What a security key signs (69 bytes): SHA-256(application) | flags | u32 counter |
// SHA-256(signed data).
Bytes sk_message(ByteView application, uint8_t flags, uint32_t counter, ByteView signed_data);

// Checks the armored signature of message under the expected namespace against the
// trusted key. The signature must carry exactly the trusted key (blob for blob), and a
// security-key signature must show user presence.
[[nodiscard]] std::expected<void, SigError> verify(std::string_view armored, ByteView message,
                                                   std::string_view expected_namespace, const PublicKey& trusted);

}  // namespace qv_update::sshsig
