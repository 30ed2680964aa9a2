/*
 * Test-only security-key middleware for OpenSSH: lets `ssh-keygen -t ed25519-sk` and
 * `ssh-keygen -Y sign` make "sk-ssh-ed25519@openssh.com" keys and signatures without
 * hardware, so the tests can check our verifier against signatures made by OpenSSH
 * itself. The "key handle" that OpenSSH stores in the private key file is simply the
 * Ed25519 seed; every signature reports user presence and a fixed counter. Never built
 * into the product.
 *
 * The structures below follow the middleware interface of OpenSSH 8.9 to 9.x (API
 * version 0x000a0000): ssh-sk-helper loads this file and calls these four functions.
 */
#include <sodium.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define QV_SK_API_VERSION 0x000a0000u
#define QV_SK_ALG_ED25519 0x01
#define QV_SK_FLAG_USER_PRESENCE 0x01
#define QV_SK_ERR_GENERAL (-1)
#define QV_SK_ERR_UNSUPPORTED (-2)
#define QV_SK_COUNTER 7u

struct sk_enroll_response {
  uint8_t flags;
  uint8_t* public_key;
  size_t public_key_len;
  uint8_t* key_handle;
  size_t key_handle_len;
  uint8_t* signature;
  size_t signature_len;
  uint8_t* attestation_cert;
  size_t attestation_cert_len;
  uint8_t* authdata;
  size_t authdata_len;
};

struct sk_sign_response {
  uint8_t flags;
  uint32_t counter;
  uint8_t* sig_r;
  size_t sig_r_len;
  uint8_t* sig_s;
  size_t sig_s_len;
};

struct sk_resident_key;
struct sk_option;

static uint8_t* dup_bytes(const uint8_t* src, size_t len) {
  uint8_t* out = calloc(1, len ? len : 1);
  if (out && len) memcpy(out, src, len);
  return out;
}

uint32_t sk_api_version(void) { return QV_SK_API_VERSION; }

int sk_enroll(uint32_t alg, const uint8_t* challenge, size_t challenge_len, const char* application, uint8_t flags,
              const char* pin, struct sk_option** options, struct sk_enroll_response** enroll_response) {
  (void)challenge, (void)challenge_len, (void)application, (void)flags, (void)pin, (void)options;
  if (alg != QV_SK_ALG_ED25519) return QV_SK_ERR_UNSUPPORTED;
  if (sodium_init() < 0) return QV_SK_ERR_GENERAL;
  uint8_t seed[crypto_sign_ed25519_SEEDBYTES], pk[crypto_sign_ed25519_PUBLICKEYBYTES],
      sk[crypto_sign_ed25519_SECRETKEYBYTES];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_ed25519_seed_keypair(pk, sk, seed);
  static const uint8_t kNoAttestation[64] = {0};

  struct sk_enroll_response* r = calloc(1, sizeof *r);
  if (!r) return QV_SK_ERR_GENERAL;
  r->flags = QV_SK_FLAG_USER_PRESENCE;
  r->public_key = dup_bytes(pk, sizeof pk);
  r->public_key_len = sizeof pk;
  r->key_handle = dup_bytes(seed, sizeof seed);
  r->key_handle_len = sizeof seed;
  r->signature = dup_bytes(kNoAttestation, sizeof kNoAttestation);
  r->signature_len = sizeof kNoAttestation;
  r->attestation_cert = dup_bytes(kNoAttestation, 0);
  r->attestation_cert_len = 0;
  r->authdata = dup_bytes(kNoAttestation, 0);
  r->authdata_len = 0;
  sodium_memzero(sk, sizeof sk);
  sodium_memzero(seed, sizeof seed);
  *enroll_response = r;
  return 0;
}

int sk_sign(uint32_t alg, const uint8_t* data, size_t data_len, const char* application, const uint8_t* key_handle,
            size_t key_handle_len, uint8_t flags, const char* pin, struct sk_option** options,
            struct sk_sign_response** sign_response) {
  (void)flags, (void)pin, (void)options;
  if (alg != QV_SK_ALG_ED25519 || key_handle_len != crypto_sign_ed25519_SEEDBYTES) return QV_SK_ERR_UNSUPPORTED;
  if (sodium_init() < 0) return QV_SK_ERR_GENERAL;
  uint8_t pk[crypto_sign_ed25519_PUBLICKEYBYTES], sk[crypto_sign_ed25519_SECRETKEYBYTES];
  crypto_sign_ed25519_seed_keypair(pk, sk, key_handle);

  /* What an authenticator signs: SHA-256(application) | flags | counter | SHA-256(data). */
  uint8_t msg[32 + 1 + 4 + 32];
  crypto_hash_sha256(msg, (const uint8_t*)application, strlen(application));
  msg[32] = QV_SK_FLAG_USER_PRESENCE;
  msg[33] = (uint8_t)(QV_SK_COUNTER >> 24);
  msg[34] = (uint8_t)(QV_SK_COUNTER >> 16);
  msg[35] = (uint8_t)(QV_SK_COUNTER >> 8);
  msg[36] = (uint8_t)QV_SK_COUNTER;
  crypto_hash_sha256(msg + 37, data, data_len);

  struct sk_sign_response* r = calloc(1, sizeof *r);
  if (!r) return QV_SK_ERR_GENERAL;
  r->flags = QV_SK_FLAG_USER_PRESENCE;
  r->counter = QV_SK_COUNTER;
  r->sig_r = calloc(1, crypto_sign_ed25519_BYTES);
  r->sig_r_len = crypto_sign_ed25519_BYTES;
  if (!r->sig_r) {
    free(r);
    return QV_SK_ERR_GENERAL;
  }
  crypto_sign_ed25519_detached(r->sig_r, NULL, msg, sizeof msg, sk);
  sodium_memzero(sk, sizeof sk);
  *sign_response = r;
  return 0;
}

int sk_load_resident_keys(const char* pin, struct sk_option** options, struct sk_resident_key*** rks,
                          size_t* nrks) {
  (void)pin, (void)options;
  *rks = NULL;
  *nrks = 0;
  return QV_SK_ERR_UNSUPPORTED;
}
