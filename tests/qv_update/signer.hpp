#pragma once
// Test-only SSHSIG signer: throw-away Ed25519 keys (plain and security-key form) made at
// test time, and signatures in the exact format `ssh-keygen -Y sign` writes, with knobs
// to build the malformed and tampered variants the verifier must refuse. The product
// never signs; this lives only in the tests.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_update::testing {

using Bytes = std::vector<uint8_t>;

struct TestKey {
  bool security_key = false;
  std::string application = "ssh:";  // security keys only
  std::array<uint8_t, 64> secret{};  // libsodium secret key (seed | public)
  std::array<uint8_t, 32> pub{};

  static TestKey make(bool security_key, std::string application = "ssh:");
  std::string key_type() const;
  Bytes blob() const;
  // "<type> <base64> <comment>", as in a .pub file.
  std::string openssh(std::string_view comment = "test@quorvel") const;
};

struct SignOptions {
  std::string namespace_name = "quorvel-update";
  std::string hash_algorithm = "sha512";
  Bytes reserved;
  uint8_t flags = 0x01;  // user presence
  uint32_t counter = 42;
  // Tampering knobs.
  std::optional<std::string> sig_type;  // inner signature type instead of the key's
  Bytes after_raw_sig;                  // replaces flags|counter for sk keys (if set_tail)
  bool set_tail = false;
  Bytes blob_suffix;                            // bytes after the signature string
  bool flip_signature_bit = false;              // breaks the Ed25519 signature
  std::optional<std::string> hash_name_signed;  // hash name put into the signed data
};

// The SSHSIG blob and its armored text.
Bytes sign_blob(const TestKey& key, std::string_view message, const SignOptions& opts = {});
std::string armor(const Bytes& blob, size_t wrap = 70, std::string_view eol = "\n");
std::string sign(const TestKey& key, std::string_view message, const SignOptions& opts = {});

// SSH wire helpers for hand-built blobs.
void put_u32(Bytes& out, uint32_t v);
void put_string(Bytes& out, std::string_view s);
void put_string(Bytes& out, const Bytes& b);

// Runs a shell command; its exit status (-1 when it could not run).
int run(const std::string& command);
// The argument quoted for the shell.
std::string shell_quote(std::string_view s);

}  // namespace qv_update::testing
