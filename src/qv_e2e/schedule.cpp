/*
 * Derives media keys from an epoch secret by a chain of HKDF steps, each with its own label and
 * numbers. Every derivation goes through hkdf_run, with Info laying out the input bytes that
 * separate one output from another. The length of the output buffer sets how many bytes are
 * derived. No derivation reports an error to its caller: a failure of the crypto library or an
 * overlong info ends the process.
 */
#include "qv_e2e/schedule.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qv_e2e::schedule {
namespace {

constexpr uint16_t kCipherSuite = 0x0004;  // AES_128_GCM_SHA256_128

// Expansion info: a label followed by big-endian numbers, built on the stack. The
// longest is the 23-byte salt label with 10 bytes of numbers.
class Info {
 public:
  explicit Info(std::string_view label) {
    for (char c : label) put(uint8_t(c));
  }
  template <class T>
  Info& be(T v) {
    // The argument's type sets the width, so changing a parameter's type changes the derived keys:
    // a uint16_t of 3 gives 00 03, a uint32_t gives 00 00 00 03.
    for (size_t i = sizeof(T); i-- > 0;) put(uint8_t(v >> (8 * i)));
    return *this;
  }
  std::span<const uint8_t> bytes() const { return {buf_.data(), len_}; }

 private:
  void put(uint8_t b) {
    // A cut-off info could give two different inputs the same key, so running out of room aborts.
    if (len_ == buf_.size()) fatal();
    buf_[len_++] = b;
  }
  [[noreturn]] static void fatal() {
    std::fputs("qv_e2e: key schedule info overflow\n", stderr);
    std::abort();
  }
  std::array<uint8_t, 48> buf_{};
  size_t len_ = 0;
};

[[noreturn]] void crypto_fault(const char* what) {
  std::fprintf(stderr, "qv_e2e: key schedule: %s failed\n", what);
  std::abort();
}

EVP_KDF* hkdf() {
  // Fetched once on first use and kept for the life of the process; static initialisation makes
  // this work from several threads.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) crypto_fault("HKDF fetch");
  return kdf;
}

// One HKDF call; mode is EXPAND_ONLY (key = PRK, info) or EXTRACT_ONLY (key = IKM).
void hkdf_run(int mode, std::span<const uint8_t> key, std::span<const uint8_t> info, std::span<uint8_t> out) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf());
  if (!ctx) crypto_fault("HKDF context");
  char digest[] = "SHA256";
  // Room for digest, mode, key and info plus the end marker. The entries point at the caller's
  // buffers and at locals, which must live until the derive call returns.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  // Extraction takes no info. Its output must be exactly one SHA-256 digest, 32 bytes, which is
  // why it is written to a Secret32.
  if (mode == EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);  // wipes its copy of the key
  if (ok != 1) crypto_fault("HKDF");
}

void expand(std::span<const uint8_t> prk, const Info& info, std::span<uint8_t> out) {
  hkdf_run(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, info.bytes(), out);
}

}  // namespace

void wipe(void* bytes, size_t len) { OPENSSL_cleanse(bytes, len); }

Secret32 EpochKeys::class_secret(uint8_t cls) const {
  Secret32 out;
  expand(secret.bytes(), Info("class").be(cls), out.writable());
  return out;
}

Secret32 sender_base(const Secret32& class_secret, uint16_t leaf, uint16_t inst) {
  Secret32 out;
  // Leaf 3 and inst 1 give the info "sender" 00 03 00 01. The leaf takes two bytes here although a
  // Kid holds it in one.
  expand(class_secret.bytes(), Info("sender").be(leaf).be(inst), out.writable());
  return out;
}

Key16 slot_key(const Secret32& sender_base, uint32_t slot) {
  Key16 out;
  expand(sender_base.bytes(), Info("slot").be(slot), out.writable());
  return out;
}

KeySalt derive_key_salt(uint64_t kid, std::span<const uint8_t> base_key) {
  Secret32 sframe_secret;
  // An absent salt is HMAC's all-zero key, as the extraction with an empty salt asks.
  hkdf_run(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, base_key, {}, sframe_secret.writable());
  KeySalt out;
  // Key and salt come from the same secret and differ only by label, and by length: 16 and 12
  // bytes.
  expand(sframe_secret.bytes(), Info("SFrame 1.0 Secret key ").be(kid).be(kCipherSuite), out.key.writable());
  expand(sframe_secret.bytes(), Info("SFrame 1.0 Secret salt ").be(kid).be(kCipherSuite), out.salt.writable());
  return out;
}

std::array<uint8_t, 16> key_commitment(std::span<const uint8_t, 16> slot_key) {
  static constexpr uint8_t kLabel[] = {'q', 'v', '-', 'k', 'c'};
  std::array<uint8_t, 32> tag{};
  unsigned tag_len = 0;
  // The full 32-byte tag is required before it is cut to 16 bytes, so a short result can never
  // pass as a commitment.
  if (!HMAC(EVP_sha256(), slot_key.data(), int(slot_key.size()), kLabel, sizeof kLabel, tag.data(), &tag_len) ||
      tag_len != tag.size()) {
    crypto_fault("HMAC");
  }
  std::array<uint8_t, 16> out;
  std::copy_n(tag.begin(), out.size(), out.begin());
  return out;
}

}  // namespace qv_e2e::schedule
