// Sealing and opening voice-sized (160-byte) and large (2000-byte) frames. Every seal
// and open also hashes the sealed frame with SHA-256 for the manifests, so the reference
// does the same: a bare AES-128-GCM encryption or decryption of the same bytes with a
// prepared context, plus SHA-256 over the counter and the sealed bytes. A second
// reference (_ref_gcm) is the bare GCM alone. Also: signing and verifying a typical
// frame manifest.
// The low-level SHA-256 calls, as sframe.cpp uses them: no context allocation per hash.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

#include "qv_e2e/manifest.hpp"
#include "qv_e2e/sframe.hpp"

namespace {

using qv_base::Bytes;
using namespace qv_e2e;

constexpr size_t kMetaBytes = 20;  // the relay header a voice frame carries as metadata
constexpr size_t kBatch = 1024;    // frames sealed ahead for the open benchmarks

schedule::EpochKeys keys() {
  std::array<uint8_t, 32> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(3 * i + 1);
  return schedule::EpochKeys{schedule::Secret32(s), 9};
}

const uint32_t kKid = schedule::Kid::make(9, 2, 2, 1).value;

// A prepared AES-128-GCM context, as a bare user of the library would keep one.
struct BareGcm {
  BareGcm() {
    const std::array<uint8_t, 16> key{1, 2, 3};
    EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nullptr, 1);
  }
  ~BareGcm() { EVP_CIPHER_CTX_free(ctx); }
  // Encrypts (enc) or decrypts in into out; tag is written or checked.
  bool run(bool enc, uint64_t ctr, const Bytes& aad, const Bytes& in, uint8_t* out, uint8_t* tag) {
    std::array<uint8_t, 12> iv{};
    for (size_t i = 0; i < 4; ++i) iv[8 + i] = uint8_t(ctr >> (8 * (3 - i)));
    int n = 0, tail = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), enc);
    EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), int(aad.size()));
    EVP_CipherUpdate(ctx, out, &n, in.data(), int(in.size()));
    if (enc) {
      EVP_CipherFinal_ex(ctx, out + n, &tail);
      return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
    }
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    return EVP_CipherFinal_ex(ctx, out + n, &tail) == 1;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
};

// What a bare user would hash for a manifest: the key id, the counter, the sealed bytes.
void bare_hash(uint64_t ctr, const uint8_t* sealed, size_t n, uint8_t (&digest)[SHA256_DIGEST_LENGTH]) {
  uint8_t prefix[12] = {};
  for (size_t i = 0; i < 8; ++i) prefix[4 + i] = uint8_t(ctr >> (8 * (7 - i)));
  SHA256_CTX sha;
  SHA256_Init(&sha);
  SHA256_Update(&sha, prefix, sizeof prefix);
  SHA256_Update(&sha, sealed, n);
  SHA256_Final(digest, &sha);
}

void BM_Seal(benchmark::State& state) {
  const Bytes payload(size_t(state.range(0)), 0x5A);
  const Bytes meta(kMetaBytes, 0x4D);
  auto enc = sframe::Encryptor::from_epoch(keys(), kKid);
  Bytes out;
  out.reserve(payload.size() + 64);
  for (auto _ : state) {
    out.clear();
    auto sealed = enc->seal(meta, payload, out);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(160)->Arg(2000);

template <bool kHash>
void seal_ref(benchmark::State& state) {
  const Bytes payload(size_t(state.range(0)), 0x5A);
  const Bytes meta(kMetaBytes, 0x4D);
  BareGcm gcm;
  Bytes out(payload.size() + 16);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  uint64_t ctr = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gcm.run(true, ctr, meta, payload, out.data(), out.data() + payload.size()));
    if constexpr (kHash) {
      bare_hash(ctr, out.data(), out.size(), digest);
      benchmark::DoNotOptimize(digest);
    }
    ++ctr;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
void BM_Seal_ref(benchmark::State& state) { seal_ref<true>(state); }
void BM_Seal_ref_gcm(benchmark::State& state) { seal_ref<false>(state); }
BENCHMARK(BM_Seal_ref)->Arg(160)->Arg(2000);
BENCHMARK(BM_Seal_ref_gcm)->Arg(160)->Arg(2000);

void BM_Open(benchmark::State& state) {
  const Bytes payload(size_t(state.range(0)), 0x5A);
  const Bytes meta(kMetaBytes, 0x4D);
  auto enc = sframe::Encryptor::from_epoch(keys(), kKid);
  std::vector<Bytes> frames(kBatch);
  for (Bytes& f : frames) (void)enc->seal(meta, payload, f);
  sframe::KeyRing ring;
  ring.set_epoch(keys(), 0);
  Bytes plain;
  plain.reserve(payload.size());
  size_t i = 0;
  for (auto _ : state) {
    auto opened = ring.open(frames[i], meta, plain);
    benchmark::DoNotOptimize(opened);
    if (++i == kBatch) {
      i = 0;
      ring.cap_stream(kKid, std::nullopt);  // the batch again, past the replay window
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Open)->Arg(160)->Arg(2000);

template <bool kHash>
void open_ref(benchmark::State& state) {
  const Bytes payload(size_t(state.range(0)), 0x5A);
  const Bytes meta(kMetaBytes, 0x4D);
  BareGcm gcm;
  Bytes sealed(payload.size() + 16);
  gcm.run(true, 7, meta, payload, sealed.data(), sealed.data() + payload.size());
  const Bytes ct(sealed.begin(), sealed.begin() + ptrdiff_t(payload.size()));
  Bytes plain(payload.size());
  uint8_t digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    benchmark::DoNotOptimize(gcm.run(false, 7, meta, ct, plain.data(), sealed.data() + payload.size()));
    if constexpr (kHash) {
      bare_hash(7, sealed.data(), sealed.size(), digest);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
void BM_Open_ref(benchmark::State& state) { open_ref<true>(state); }
void BM_Open_ref_gcm(benchmark::State& state) { open_ref<false>(state); }
BENCHMARK(BM_Open_ref)->Arg(160)->Arg(2000);
BENCHMARK(BM_Open_ref_gcm)->Arg(160)->Arg(2000);

// The share of a seal or open that goes to the frame hash manifests need.
void BM_FrameHash(benchmark::State& state) {
  const Bytes sealed(size_t(state.range(0)) + 16, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(sframe::frame_hash(kKid, 1, sealed));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameHash)->Arg(160)->Arg(2000);

// A manifest as the room sends about once a second for one voice stream: 50 hashes and
// one key commitment.
manifest::Manifest typical_manifest() {
  manifest::Manifest m{"abcdefghijklmnopqrstuv", {}, 9, 2, 0, {}, {}};
  m.entries.push_back({kKid, 100, std::vector<manifest::Hash16>(50)});
  m.commitments.push_back({kKid, 0, {}});
  return m;
}

group::DeviceKey device() {
  std::array<uint8_t, 32> seed{};
  seed[0] = 7;
  return group::DeviceKey::from_seed(seed);
}

void BM_ManifestSign(benchmark::State& state) {
  const auto m = typical_manifest();
  const auto key = device();
  for (auto _ : state) benchmark::DoNotOptimize(m.sign(key));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ManifestSign);

void BM_ManifestVerify(benchmark::State& state) {
  const auto key = device();
  const Bytes signed_bytes = typical_manifest().sign(key);
  for (auto _ : state) benchmark::DoNotOptimize(manifest::Manifest::verify(signed_bytes, key.public_key()));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ManifestVerify);

}  // namespace
