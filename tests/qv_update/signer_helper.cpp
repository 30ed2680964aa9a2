/*
 * Builds Ed25519 keys and SSHSIG signatures for the tests, plus the shell helpers used to run
 * ssh-keygen. A key from make goes to sign_blob, which assembles the signed data, signs it and
 * packs the result with the public key; armor then wraps that blob as text, and sign chains the
 * two.
 */
#include "qv_update/signer.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/b64.hpp"
#include "base/bytes.hpp"

namespace qv_update::testing {
namespace {

Bytes digest(const EVP_MD* md, std::string_view data) {
  Bytes out(EVP_MD_size(md));
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

std::string_view text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

void put_u32(Bytes& out, uint32_t v) { qv_base::put_be<uint32_t>(out, v); }
// The length goes first as four big-endian bytes: "ssh-ed25519" becomes 00 00 00 0b and then its
// 11 characters.
void put_string(Bytes& out, std::string_view s) {
  put_u32(out, uint32_t(s.size()));
  qv_base::put_bytes(out, s);
}
void put_string(Bytes& out, const Bytes& b) { put_string(out, text(b)); }

TestKey TestKey::make(bool security_key, std::string application) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and make can be called repeatedly.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  TestKey k;
  k.security_key = security_key;
  k.application = std::move(application);
  crypto_sign_ed25519_keypair(k.pub.data(), k.secret.data());
  return k;
}

std::string TestKey::key_type() const { return security_key ? "sk-ssh-ed25519@openssh.com" : "ssh-ed25519"; }

Bytes TestKey::blob() const {
  Bytes b;
  put_string(b, key_type());
  put_string(b, std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  if (security_key) put_string(b, application);
  return b;
}

std::string TestKey::openssh(std::string_view comment) const {
  return key_type() + " " + qv_base::b64_encode(blob()) + " " + std::string(comment);
}

Bytes sign_blob(const TestKey& key, std::string_view message, const SignOptions& o) {
  // The name inside the signed data can differ from the one in the outer blob, which breaks their
  // agreement. The digest follows the signed name, and any name but sha256 is hashed with SHA-512.
  const std::string& signed_hash_name = o.hash_name_signed ? *o.hash_name_signed : o.hash_algorithm;
  const EVP_MD* md = signed_hash_name == "sha256" ? EVP_sha256() : EVP_sha512();
  Bytes data;
  qv_base::put_bytes(data, std::string_view("SSHSIG"));
  put_string(data, o.namespace_name);
  put_string(data, o.reserved);
  put_string(data, signed_hash_name);
  put_string(data, digest(md, message));

  Bytes to_sign = data;
  // A security key signs 69 bytes instead of the data itself: 32 of application hash, 1 of flags,
  // 4 of counter and 32 of data hash.
  if (key.security_key) {
    to_sign.clear();
    qv_base::put_bytes(to_sign, digest(EVP_sha256(), key.application));
    to_sign.push_back(o.flags);
    put_u32(to_sign, o.counter);
    qv_base::put_bytes(to_sign, digest(EVP_sha256(), text(data)));
  }
  Bytes raw(crypto_sign_ed25519_BYTES);
  crypto_sign_ed25519_detached(raw.data(), nullptr, to_sign.data(), to_sign.size(), key.secret.data());
  // Flipped after signing, so the length and layout stay valid and only the signature check can
  // fail.
  if (o.flip_signature_bit) raw[10] ^= 0x01;

  Bytes inner;
  put_string(inner, o.sig_type ? *o.sig_type : key.key_type());
  put_string(inner, raw);
  // With set_tail and no bytes given, the tail is missing altogether. The signed flags and counter
  // are unaffected.
  if (o.set_tail) {
    qv_base::put_bytes(inner, o.after_raw_sig);
  } else if (key.security_key) {
    inner.push_back(o.flags);
    put_u32(inner, o.counter);
  }

  Bytes blob;
  qv_base::put_bytes(blob, std::string_view("SSHSIG"));
  put_u32(blob, 1);
  put_string(blob, key.blob());
  put_string(blob, o.namespace_name);
  put_string(blob, o.reserved);
  put_string(blob, o.hash_algorithm);
  put_string(blob, inner);
  qv_base::put_bytes(blob, o.blob_suffix);
  return blob;
}

std::string armor(const Bytes& blob, size_t wrap, std::string_view eol) {
  const std::string b64 = qv_base::b64_encode(blob);
  std::string out = "-----BEGIN SSH SIGNATURE-----";
  out += eol;
  // wrap must be above zero, because the loop advances by it. At 70, 100 characters give lines of
  // 70 and 30.
  for (size_t i = 0; i < b64.size(); i += wrap) {
    out += b64.substr(i, wrap);
    out += eol;
  }
  out += "-----END SSH SIGNATURE-----";
  out += eol;
  return out;
}

std::string sign(const TestKey& key, std::string_view message, const SignOptions& opts) {
  return armor(sign_blob(key, message, opts));
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: a'b becomes 'a'\''b'.
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace qv_update::testing
