#include "qv_e2e/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/cfree.hpp"

namespace qv_e2e::ed25519 {
namespace {

using qv_base::CFree;
using EvpPkey = std::unique_ptr<EVP_PKEY, CFree<EVP_PKEY_free>>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, CFree<EVP_MD_CTX_free>>;
using BnCtx = std::unique_ptr<BN_CTX, CFree<BN_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, CFree<BN_free>>;

// libsodium must be initialised once before use; it is safe to call from many threads.
void ensure_sodium() {
  static const bool ok = [] {
    if (sodium_init() < 0) {
      std::fputs("qv_e2e: libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ok;
}

}  // namespace

PublicKey public_from_seed(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  PublicKey pk{};
  unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
  crypto_sign_ed25519_seed_keypair(pk.data(), sk, seed.data());
  OPENSSL_cleanse(sk, sizeof sk);
  return pk;
}

Signature sign(std::span<const uint8_t, 32> seed, std::span<const uint8_t, 32> public_key,
               std::span<const uint8_t> msg) {
  ensure_sodium();
  // libsodium's secret key form is the seed followed by the public key.
  unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
  std::copy(seed.begin(), seed.end(), sk);
  std::copy(public_key.begin(), public_key.end(), sk + 32);
  Signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, msg.data(), msg.size(), sk);
  OPENSSL_cleanse(sk, sizeof sk);
  return sig;
}

bool verify_strict(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> msg,
                   std::span<const uint8_t, 64> sig) {
  ensure_sodium();
  // libsodium 1.0.18 verifies without the cofactor and refuses small-order and
  // non-canonical keys and R, and S >= L.
  return crypto_sign_ed25519_verify_detached(sig.data(), msg.data(), msg.size(), public_key.data()) == 0;
}

bool verify_rfc8032(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> msg,
                    std::span<const uint8_t, 64> sig) {
  EvpPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
  if (!key) return false;
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

bool verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> msg,
            std::span<const uint8_t, 64> sig) {
  return verify_strict(public_key, msg, sig) && verify_rfc8032(public_key, msg, sig);
}

bool decompresses(std::span<const uint8_t, 32> public_key) {
  std::array<uint8_t, 32> y_le;
  std::copy(public_key.begin(), public_key.end(), y_le.begin());
  const bool x_odd = (y_le[31] & 0x80) != 0;
  y_le[31] &= 0x7F;

  BnCtx ctx(BN_CTX_new());
  Bn p(BN_new()), y(BN_lebin2bn(y_le.data(), int(y_le.size()), nullptr)), one(BN_new()), d(BN_new()), t(BN_new()),
      u(BN_new()), v(BN_new()), e(BN_new());
  if (!ctx || !p || !y || !one || !d || !t || !u || !v || !e) return false;
  // p = 2^255 - 19
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19) || !BN_one(one.get())) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  if (!BN_set_word(t.get(), 121666) || !BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) ||
      !BN_set_word(d.get(), 121665) || !BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) ||
      !BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get())) {
    return false;
  }
  // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1 (v is never 0: d is not a square).
  if (!BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) ||
      !BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) ||
      !BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get())) {
    return false;
  }
  if (BN_is_zero(u.get())) return !x_odd;  // x = 0 has no negative form
  // A root exists exactly when u / v is a quadratic residue (Euler's criterion).
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get()) || !BN_copy(e.get(), p.get()) ||
      !BN_sub_word(e.get(), 1) || !BN_rshift1(e.get(), e.get()) ||
      !BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get())) {
    return false;
  }
  return BN_is_one(t.get());
}

void random_bytes(std::span<uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace qv_e2e::ed25519
