#pragma once
// mls crypto: the primitives of cipher suite 1, MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519,
// and the labelled constructions RFC 9420 builds on them (ExpandWithLabel, DeriveSecret,
// SignWithLabel, EncryptWithLabel, RefHash) plus HPKE base mode (RFC 9180) with
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM.
// AES-GCM and X25519 come from OpenSSL 3; SHA-256, HMAC and Ed25519 from libsodium, whose
// verification rejects non-canonical signatures and small-order keys.
// Stateless and thread-safe.

#include <cstdint>
#include <string_view>

#include "support/mls/codec.hpp"

namespace mls {

using CipherSuite = uint16_t;
inline constexpr CipherSuite kSuite1 = 1;  // the only suite this library runs

namespace crypto {

inline constexpr size_t kHashBytes = 32;   // Nh
inline constexpr size_t kKeyBytes = 16;    // AEAD Nk
inline constexpr size_t kNonceBytes = 12;  // AEAD Nn
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kKemBytes = 32;  // X25519 public and private key length

// Overwrites a secret before its buffer goes away.
void wipe(Bytes& b);
Bytes random_bytes(size_t n);

Bytes hash(ByteView in);
Bytes mac(ByteView key, ByteView in);  // HMAC-SHA256
Bytes extract(ByteView salt, ByteView ikm);
Bytes expand(ByteView prk, ByteView info, size_t len);

Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, size_t len);
Bytes derive_secret(ByteView secret, std::string_view label);
Bytes derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation, size_t len);
// RefHash: the label is used as given ("MLS 1.0 KeyPackage Reference" and so on).
Bytes ref_hash(std::string_view label, ByteView value);

Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView pt);
Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ct);

// Ed25519. A private key is the 32-byte seed or the 64-byte seed-and-public form.
struct SignatureKeyPair {
  Bytes priv;  // 64 bytes: seed then public key
  Bytes pub;   // 32 bytes
};
SignatureKeyPair signature_key_generate();
Result<SignatureKeyPair> signature_key_from_priv(ByteView priv);

// A signing key expanded and checked once: deriving the key pair from the seed costs a
// scalar multiplication, which a signer that signs every message must not pay each time.
// The secret is wiped when the signer goes away.
class Signer {
 public:
  Signer() = default;
  // From a 32-byte seed or the 64-byte seed-and-public form (whose halves must agree).
  static Result<Signer> from_priv(ByteView priv);
  bool empty() const { return sk_.empty(); }
  const Bytes& public_key() const { return pub_; }
  Result<Bytes> sign(ByteView msg) const;

  Signer(const Signer&) = default;
  Signer& operator=(const Signer&) = default;
  Signer(Signer&&) = default;
  Signer& operator=(Signer&&) = default;
  ~Signer() { wipe(sk_); }

 private:
  Bytes sk_;  // seed then public key, as libsodium signs with it
  Bytes pub_;
};

// One-off signing: expands the key every call.
Result<Bytes> sign(ByteView priv, ByteView msg);
bool verify(ByteView pub, ByteView msg, ByteView sig);
Result<Bytes> sign_with_label(ByteView priv, std::string_view label, ByteView content);
Result<Bytes> sign_with_label(const Signer& signer, std::string_view label, ByteView content);
bool verify_with_label(ByteView pub, std::string_view label, ByteView content, ByteView sig);

// HPKE key pairs (X25519).
struct HpkeKeyPair {
  Bytes priv;
  Bytes pub;
};
HpkeKeyPair hpke_derive_key_pair(ByteView ikm);
Result<Bytes> hpke_public_from_private(ByteView priv);

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  bool operator==(const HpkeCiphertext&) const = default;
};
// SealBase / OpenBase with a single message (sequence number 0); the ephemeral key is
// random.
Result<HpkeCiphertext> hpke_seal(ByteView pub, ByteView info, ByteView aad, ByteView pt);
Result<Bytes> hpke_open(ByteView priv, ByteView info, ByteView aad, const HpkeCiphertext& ct);
// SetupBaseS then Export(exporter_context, len): {kem_output, exported secret}.
Result<std::pair<Bytes, Bytes>> hpke_setup_export(ByteView pub, ByteView info, ByteView exporter_context,
                                                  size_t len);
Result<Bytes> hpke_receive_export(ByteView priv, ByteView kem_output, ByteView info, ByteView exporter_context,
                                  size_t len);

Result<HpkeCiphertext> encrypt_with_label(ByteView pub, std::string_view label, ByteView context, ByteView pt);
Result<Bytes> decrypt_with_label(ByteView priv, std::string_view label, ByteView context,
                                 const HpkeCiphertext& ct);

}  // namespace crypto
}  // namespace mls
