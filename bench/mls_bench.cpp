// MLS group costs: building a 64-member group by external joins, an external commit, the
// creation of a commit with a path and its processing (on a copy of the state, as the
// member does) at 8, 64 and 256 leaves, seal/open of a 160-byte private application
// message, and one Ed25519 signature.
// References: seal+open against AES-128-GCM plus one libsodium signature and one
// verification over the same bytes (the work every private message carries; the GCM-only
// row stays as a second line); signing against libsodium's own signing with a stored
// secret key. BM_SignDerivingKey is how every signature was made before the group kept
// its key expanded.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <map>
#include <string>

#include "support/mls/crypto.hpp"
#include "support/mls/group.hpp"

namespace {

using mls::Bytes;

mls::SigningIdentity identity(int i) {
  const auto kp = mls::crypto::signature_key_generate();
  const std::string name = "member-" + std::to_string(i);
  return {kp.priv, kp.pub, mls::Credential{mls::kCredentialBasic, Bytes(name.begin(), name.end()), {}}};
}

mls::ClientConfig config() {
  mls::ClientConfig c;
  c.cipher_suites = {2, 7, 1, 3};
  c.extension_types = {0xF0B0, 0xF0B1};
  return c;
}

mls::GroupInfo group_info_of(const mls::Group& g) {
  return std::get<mls::GroupInfo>(mls::decode<mls::MlsMessage>(*g.group_info())->body);
}

// A group of n members built by external joins. Only the creator and the last joiner
// keep state (every other member's copy would process the same commits).
struct Built {
  mls::Group creator;
  mls::Group last;
};
Built build(int n) {
  auto creator = *mls::Group::create(config(), identity(0), Bytes{'b'}, {}, {});
  std::optional<mls::Group> last;
  for (int i = 1; i < n; ++i) {
    auto j =
        *mls::Group::join_external(config(), identity(i), group_info_of(creator), nullptr, {}, std::nullopt, {});
    const auto msg = *mls::decode<mls::MlsMessage>(j.commit);
    if (last) (void)last->process(msg);
    (void)creator.process(msg);
    last = std::move(j.group);
  }
  return {std::move(creator), std::move(*last)};
}

void BM_GroupOf64ByExternalJoins(benchmark::State& state) {
  for (auto _ : state) {
    // Every member processes every later join.
    std::vector<mls::Group> members;
    members.push_back(*mls::Group::create(config(), identity(0), Bytes{'b'}, {}, {}));
    for (int i = 1; i < 64; ++i) {
      auto j = *mls::Group::join_external(config(), identity(i), group_info_of(members[0]), nullptr, {},
                                          std::nullopt, {});
      const auto msg = *mls::decode<mls::MlsMessage>(j.commit);
      for (auto& m : members) {
        mls::Group copy = m;
        if (copy.process(msg)) m = std::move(copy);
      }
      members.push_back(std::move(j.group));
    }
    benchmark::DoNotOptimize(members.back().epoch_authenticator());
  }
}
BENCHMARK(BM_GroupOf64ByExternalJoins)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExternalCommit(benchmark::State& state) {
  const Built b = build(int(state.range(0)));
  const mls::GroupInfo gi = group_info_of(b.creator);
  const auto me = identity(9999);
  for (auto _ : state) {
    auto j = mls::Group::join_external(config(), me, gi, nullptr, {}, std::nullopt, {});
    benchmark::DoNotOptimize(j->commit.data());
  }
}
BENCHMARK(BM_ExternalCommit)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_ProcessCommitWithPath(benchmark::State& state) {
  Built b = build(int(state.range(0)));
  const Bytes commit = *b.last.commit({{}, std::nullopt, {}});
  const auto msg = *mls::decode<mls::MlsMessage>(commit);
  for (auto _ : state) {
    mls::Group copy = b.creator;
    auto r = copy.process(msg);
    if (!r) state.SkipWithError(r.error().what);
    benchmark::DoNotOptimize(copy.epoch());
  }
}
BENCHMARK(BM_ProcessCommitWithPath)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_CreateCommitWithPath(benchmark::State& state) {
  Built b = build(int(state.range(0)));
  for (auto _ : state) {
    auto commit = b.last.commit({{}, std::nullopt, {}});
    if (!commit) state.SkipWithError(commit.error().what);
    benchmark::DoNotOptimize(commit->data());
  }
}
BENCHMARK(BM_CreateCommitWithPath)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_SealOpen160(benchmark::State& state) {
  Built b = build(2);
  const Bytes data(160, 0x42);
  for (auto _ : state) {
    const auto sealed = *b.creator.seal_app(data);
    auto r = b.last.process(*mls::decode<mls::MlsMessage>(sealed));
    if (!r) state.SkipWithError(r.error().what);
  }
}
BENCHMARK(BM_SealOpen160)->Unit(benchmark::kMicrosecond);

void BM_SealOpen160_ref(benchmark::State& state) {
  const Bytes key(16, 1), nonce(12, 2), data(160, 0x42);
  const auto kp = mls::crypto::signature_key_generate();
  Bytes sig(crypto_sign_BYTES);
  for (auto _ : state) {
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), kp.priv.data());
    const auto ct = *mls::crypto::aead_seal(key, nonce, {}, data);
    benchmark::DoNotOptimize(*mls::crypto::aead_open(key, nonce, {}, ct));
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig.data(), data.data(), data.size(), kp.pub.data()));
  }
}
BENCHMARK(BM_SealOpen160_ref)->Unit(benchmark::kMicrosecond);

void BM_SealOpen160GcmOnly(benchmark::State& state) {
  const Bytes key(16, 1), nonce(12, 2), data(160, 0x42);
  for (auto _ : state) {
    const auto ct = *mls::crypto::aead_seal(key, nonce, {}, data);
    benchmark::DoNotOptimize(*mls::crypto::aead_open(key, nonce, {}, ct));
  }
}
BENCHMARK(BM_SealOpen160GcmOnly)->Unit(benchmark::kMicrosecond);

const Bytes kToSign(200, 0x33);

void sign_ref(benchmark::State& state) {
  const auto kp = mls::crypto::signature_key_generate();
  Bytes sig(crypto_sign_BYTES);
  for (auto _ : state) {
    crypto_sign_detached(sig.data(), nullptr, kToSign.data(), kToSign.size(), kp.priv.data());
    benchmark::DoNotOptimize(sig.data());
  }
}

void BM_Sign(benchmark::State& state) {
  const auto signer = *mls::crypto::Signer::from_priv(mls::crypto::signature_key_generate().priv);
  for (auto _ : state) benchmark::DoNotOptimize(signer.sign(kToSign)->data());
}
void BM_Sign_ref(benchmark::State& state) { sign_ref(state); }
BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_ref)->Unit(benchmark::kMicrosecond);

void BM_SignDerivingKey(benchmark::State& state) {
  const Bytes priv = mls::crypto::signature_key_generate().priv;
  for (auto _ : state) benchmark::DoNotOptimize(mls::crypto::sign(priv, kToSign)->data());
}
void BM_SignDerivingKey_ref(benchmark::State& state) { sign_ref(state); }
BENCHMARK(BM_SignDerivingKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignDerivingKey_ref)->Unit(benchmark::kMicrosecond);

}  // namespace
