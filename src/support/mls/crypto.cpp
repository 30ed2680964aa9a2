#include "support/mls/crypto.hpp"

#include "base/cfree.hpp"
#include "base/try.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

namespace mls::crypto {
namespace {

using qv_base::CFree;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CFree<EVP_CIPHER_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, CFree<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, CFree<EVP_PKEY_CTX_free>>;

const bool kSodiumReady = sodium_init() >= 0;

void put_label(Writer& w, std::string_view prefix, std::string_view label) {
  w.varint(prefix.size() + label.size());
  w.raw(qv_base::as_bytes(prefix));
  w.raw(qv_base::as_bytes(label));
}

// HPKE suite identifiers for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM.
constexpr uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};

Bytes labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes in;
  qv_base::put_bytes(in, std::string_view("HPKE-v1"));
  qv_base::put_bytes(in, suite);
  qv_base::put_bytes(in, label);
  qv_base::put_bytes(in, ikm);
  Bytes out = extract(salt, in);
  wipe(in);
  return out;
}

Bytes labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info, size_t len) {
  Bytes in;
  qv_base::put_be(in, uint16_t(len));
  qv_base::put_bytes(in, std::string_view("HPKE-v1"));
  qv_base::put_bytes(in, suite);
  qv_base::put_bytes(in, label);
  qv_base::put_bytes(in, info);
  return expand(prk, in, len);
}

Result<Bytes> x25519(ByteView priv, ByteView pub) {
  if (priv.size() != kKemBytes || pub.size() != kKemBytes) return fail(Error::Code::kCrypto, "x25519 key length");
  PKey sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  PKey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!sk || !pk) return fail(Error::Code::kCrypto, "x25519 key");
  PKeyCtx ctx(EVP_PKEY_CTX_new(sk.get(), nullptr));
  Bytes out(kKemBytes);
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kKemBytes)
    return fail(Error::Code::kCrypto, "x25519");
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return fail(Error::Code::kCrypto, "x25519 small order");
  return out;
}

Bytes kem_shared_secret(ByteView dh, ByteView enc, ByteView pk_r) {
  Bytes kem_context(enc.begin(), enc.end());
  qv_base::put_bytes(kem_context, pk_r);
  Bytes prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  Bytes ss = labeled_expand(kKemSuite, prk, "shared_secret", kem_context, kHashBytes);
  wipe(prk);
  return ss;
}

struct HpkeContext {
  Bytes key, nonce, exporter;
  ~HpkeContext() {
    wipe(key);
    wipe(nonce);
    wipe(exporter);
  }
};

HpkeContext key_schedule_base(ByteView shared_secret, ByteView info) {
  const Bytes psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  const Bytes info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  Bytes ctx{0x00};  // mode_base
  qv_base::put_bytes(ctx, psk_id_hash);
  qv_base::put_bytes(ctx, info_hash);
  Bytes secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  HpkeContext c;
  c.key = labeled_expand(kHpkeSuite, secret, "key", ctx, kKeyBytes);
  c.nonce = labeled_expand(kHpkeSuite, secret, "base_nonce", ctx, kNonceBytes);
  c.exporter = labeled_expand(kHpkeSuite, secret, "exp", ctx, kHashBytes);
  wipe(secret);
  return c;
}

// Encap: {enc, shared_secret}.
Result<std::pair<Bytes, Bytes>> encap(ByteView pk_r) {
  Bytes seed = random_bytes(kKemBytes);
  HpkeKeyPair eph = hpke_derive_key_pair(seed);
  wipe(seed);
  Bytes dh = QV_TRY(x25519(eph.priv, pk_r));
  Bytes ss = kem_shared_secret(dh, eph.pub, pk_r);
  wipe(dh);
  wipe(eph.priv);
  return std::pair{eph.pub, std::move(ss)};
}

Result<Bytes> decap(ByteView sk_r, ByteView enc) {
  Bytes pk_r = QV_TRY(hpke_public_from_private(sk_r));
  Bytes dh = QV_TRY(x25519(sk_r, enc));
  Bytes ss = kem_shared_secret(dh, enc, pk_r);
  wipe(dh);
  return ss;
}

Bytes encrypt_context(std::string_view label, ByteView context) {
  Writer w;
  put_label(w, "MLS 1.0 ", label);
  w.opaque(context);
  return w.take();
}

}  // namespace

void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

Bytes random_bytes(size_t n) {
  Bytes out(n);
  if (n != 0 && RAND_bytes(out.data(), int(n)) != 1) randombytes_buf(out.data(), n);
  return out;
}

// SHA-256 and HMAC-SHA256 come from libsodium: on the short inputs of the key schedule
// and the secret tree (a dozen HMACs per message sealed or opened) its HMAC takes about a
// fifth fewer instructions than OpenSSL 3's one-shot HMAC() (16.7k against 21k, callgrind).
Bytes hash(ByteView in) {
  Bytes out(kHashBytes);
  crypto_hash_sha256(out.data(), in.data(), in.size());
  return out;
}

Bytes mac(ByteView key, ByteView in) {
  Bytes out(kHashBytes);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, in.data(), in.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

Bytes extract(ByteView salt, ByteView ikm) {
  const Bytes zero(kHashBytes, 0);
  return mac(salt.empty() ? ByteView(zero) : salt, ikm);
}

Bytes expand(ByteView prk, ByteView info, size_t len) {
  Bytes out;
  Bytes t;
  for (uint8_t i = 1; out.size() < len; ++i) {
    Bytes in = t;
    qv_base::put_bytes(in, info);
    in.push_back(i);
    t = mac(prk, in);
    qv_base::put_bytes(out, t);
  }
  wipe(t);
  out.resize(len);
  return out;
}

Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, size_t len) {
  Writer w;
  w.u16(uint16_t(len));
  put_label(w, "MLS 1.0 ", label);
  w.opaque(context);
  return expand(secret, w.bytes(), len);
}

Bytes derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, kHashBytes);
}

Bytes derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation, size_t len) {
  Bytes ctx;
  qv_base::put_be(ctx, generation);
  return expand_with_label(secret, label, ctx, len);
}

Bytes ref_hash(std::string_view label, ByteView value) {
  Writer w;
  put_label(w, "", label);
  w.opaque(value);
  return hash(w.bytes());
}

Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView pt) {
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes)
    return fail(Error::Code::kCrypto, "aead key or nonce length");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(pt.size() + kTagBytes);
  int len = 0;
  int total = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) != 1) ||
      (!pt.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, pt.data(), int(pt.size())) != 1))
    return fail(Error::Code::kCrypto, "aead seal");
  total = pt.empty() ? 0 : len;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), out.data() + pt.size()) != 1)
    return fail(Error::Code::kCrypto, "aead seal");
  return out;
}

Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ct) {
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes)
    return fail(Error::Code::kCrypto, "aead key or nonce length");
  if (ct.size() < kTagBytes) return fail(Error::Code::kCrypto, "aead ciphertext short");
  const size_t pt_len = ct.size() - kTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(pt_len);
  int len = 0;
  Bytes tag(ct.end() - kTagBytes, ct.end());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) != 1) ||
      (pt_len != 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct.data(), int(pt_len)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag.data()) != 1)
    return fail(Error::Code::kCrypto, "aead open");
  const int at = pt_len == 0 ? 0 : len;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + at, &len) != 1) {
    wipe(out);
    return fail(Error::Code::kCrypto, "aead tag");
  }
  return out;
}

SignatureKeyPair signature_key_generate() {
  SignatureKeyPair kp{Bytes(crypto_sign_SECRETKEYBYTES), Bytes(crypto_sign_PUBLICKEYBYTES)};
  crypto_sign_keypair(kp.pub.data(), kp.priv.data());
  return kp;
}

Result<SignatureKeyPair> signature_key_from_priv(ByteView priv) {
  if (priv.size() != crypto_sign_SEEDBYTES && priv.size() != crypto_sign_SECRETKEYBYTES)
    return fail(Error::Code::kCrypto, "signature key length");
  SignatureKeyPair kp{Bytes(crypto_sign_SECRETKEYBYTES), Bytes(crypto_sign_PUBLICKEYBYTES)};
  crypto_sign_seed_keypair(kp.pub.data(), kp.priv.data(), priv.data());
  if (priv.size() == crypto_sign_SECRETKEYBYTES &&
      !std::equal(kp.pub.begin(), kp.pub.end(), priv.begin() + crypto_sign_SEEDBYTES))
    return fail(Error::Code::kCrypto, "signature key halves disagree");
  return kp;
}

Result<Signer> Signer::from_priv(ByteView priv) {
  SignatureKeyPair kp = QV_TRY(signature_key_from_priv(priv));
  Signer s;
  s.sk_ = std::move(kp.priv);
  s.pub_ = std::move(kp.pub);
  return s;
}

Result<Bytes> Signer::sign(ByteView msg) const {
  if (sk_.size() != crypto_sign_SECRETKEYBYTES) return fail(Error::Code::kCrypto, "no signing key");
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk_.data());
  return sig;
}

Result<Bytes> sign(ByteView priv, ByteView msg) {
  const Signer s = QV_TRY(Signer::from_priv(priv));
  return s.sign(msg);
}

bool verify(ByteView pub, ByteView msg, ByteView sig) {
  if (!kSodiumReady || pub.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0;
}

Result<Bytes> sign_with_label(ByteView priv, std::string_view label, ByteView content) {
  return sign(priv, encrypt_context(label, content));
}

Result<Bytes> sign_with_label(const Signer& signer, std::string_view label, ByteView content) {
  return signer.sign(encrypt_context(label, content));
}

bool verify_with_label(ByteView pub, std::string_view label, ByteView content, ByteView sig) {
  return verify(pub, encrypt_context(label, content), sig);
}

HpkeKeyPair hpke_derive_key_pair(ByteView ikm) {
  Bytes prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  HpkeKeyPair kp;
  kp.priv = labeled_expand(kKemSuite, prk, "sk", {}, kKemBytes);
  wipe(prk);
  kp.pub = *hpke_public_from_private(kp.priv);
  return kp;
}

Result<Bytes> hpke_public_from_private(ByteView priv) {
  if (priv.size() != kKemBytes) return fail(Error::Code::kCrypto, "x25519 key length");
  PKey sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Bytes pub(kKemBytes);
  size_t len = pub.size();
  if (!sk || EVP_PKEY_get_raw_public_key(sk.get(), pub.data(), &len) != 1)
    return fail(Error::Code::kCrypto, "x25519 key");
  return pub;
}

Result<HpkeCiphertext> hpke_seal(ByteView pub, ByteView info, ByteView aad, ByteView pt) {
  auto [enc, ss] = QV_TRY(encap(pub));
  HpkeContext c = key_schedule_base(ss, info);
  wipe(ss);
  Bytes ct = QV_TRY(aead_seal(c.key, c.nonce, aad, pt));
  return HpkeCiphertext{std::move(enc), std::move(ct)};
}

Result<Bytes> hpke_open(ByteView priv, ByteView info, ByteView aad, const HpkeCiphertext& ct) {
  Bytes ss = QV_TRY(decap(priv, ct.kem_output));
  HpkeContext c = key_schedule_base(ss, info);
  wipe(ss);
  return aead_open(c.key, c.nonce, aad, ct.ciphertext);
}

Result<std::pair<Bytes, Bytes>> hpke_setup_export(ByteView pub, ByteView info, ByteView exporter_context,
                                                  size_t len) {
  auto [enc, ss] = QV_TRY(encap(pub));
  HpkeContext c = key_schedule_base(ss, info);
  wipe(ss);
  return std::pair{std::move(enc), labeled_expand(kHpkeSuite, c.exporter, "sec", exporter_context, len)};
}

Result<Bytes> hpke_receive_export(ByteView priv, ByteView kem_output, ByteView info, ByteView exporter_context,
                                  size_t len) {
  Bytes ss = QV_TRY(decap(priv, kem_output));
  HpkeContext c = key_schedule_base(ss, info);
  wipe(ss);
  return labeled_expand(kHpkeSuite, c.exporter, "sec", exporter_context, len);
}

Result<HpkeCiphertext> encrypt_with_label(ByteView pub, std::string_view label, ByteView context, ByteView pt) {
  return hpke_seal(pub, encrypt_context(label, context), {}, pt);
}

Result<Bytes> decrypt_with_label(ByteView priv, std::string_view label, ByteView context,
                                 const HpkeCiphertext& ct) {
  return hpke_open(priv, encrypt_context(label, context), {}, ct);
}

}  // namespace mls::crypto
