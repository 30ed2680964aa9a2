// The end-to-end member's commit costs with the room's rules: creating a ticket refresh
// (two ticket verifications and an MLS commit with a path) and handling another member's
// commit (a copy of the group state, the MLS processing, the tree check of every leaf
// against the roster and the transition check) at 8 and 64 members (32 users with two devices each, the
// most a room admits); 256 is
// refused by the rules ("too many leaves"), so the MLS layer's own cost at 256 leaves is
// in bench_mls (BM_CreateCommitWithPath, BM_ProcessCommitWithPath).
// The reference of each is the bare MLS group operation on the same group.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qv_e2e/b64.hpp"
#include "qv_e2e/ed25519.hpp"
#include "qv_e2e/member.hpp"

namespace {

using namespace qv_e2e;
using group::Bytes;
using group::Member;

std::array<uint8_t, 32> seed(uint32_t n) {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(n * 31 + i);
  return s;
}
const auto kSite = seed(100000);

signed_::SiteKeys site_keys() {
  const std::array<std::array<uint8_t, 32>, 1> keys{ed25519::public_from_seed(kSite)};
  return signed_::SiteKeys::from_keys(keys);
}

std::string ticket(uint64_t uid, const group::DeviceKey& key, const std::array<uint8_t, 16>& did, uint64_t iat) {
  std::array<uint8_t, 32> fp;
  SHA256(key.public_key().data(), key.public_key().size(), fp.data());
  const nlohmann::ordered_json j = {{"v", 2},
                                    {"sid", "bench"},
                                    {"uid", uid},
                                    {"role", "musician"},
                                    {"dev", b64::enc(fp)},
                                    {"did", b64::enc(did)},
                                    {"kl", 1},
                                    {"head", 1},
                                    {"inst", "i"},
                                    {"e2e", "required"},
                                    {"door", false},
                                    {"lock", nlohmann::ordered_json::array()},
                                    {"iat", iat},
                                    {"exp", iat + 3600}};
  const std::string dumped = j.dump();
  const std::string p = b64::enc(std::span(reinterpret_cast<const uint8_t*>(dumped.data()), dumped.size()));
  std::string data(signed_::kTicketLabel);
  data += p;
  const auto sig = ed25519::sign(kSite, ed25519::public_from_seed(kSite),
                                 std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return p + "." + b64::enc(sig);
}

struct Seat {
  group::DeviceKey key;
  group::Identity id;
  Member member;
};

Seat seat(uint32_t n) {
  auto key = group::DeviceKey::from_seed(seed(n));
  std::array<uint8_t, 16> did{};
  did.fill(uint8_t(n));
  // Two devices a user: a room admits 32 users and 64 leaves.
  group::Identity id{1000 + n / 2, did};
  auto m = *Member::make(key, id, ticket(id.uid, key, did, 1000), site_keys(), "bench");
  return Seat{std::move(key), id, std::move(m)};
}

// A room of n: the creator handles every join; the last joiner keeps its state too.
struct Room {
  Seat creator;
  Seat last;
};
Room build(uint32_t n) {
  Seat creator = seat(0);
  std::array<uint8_t, 16> random{};
  auto gi = *creator.member.create(random, 32);
  std::optional<Seat> last;
  for (uint32_t i = 1; i < n; ++i) {
    Seat s = seat(i);
    const auto joined = s.member.join(gi);
    if (!joined) {
      std::fprintf(stderr, "join %u: %.*s\n", i, int(joined.error().text.size()), joined.error().text.data());
      std::abort();
    }
    const Bytes commit = *joined;
    if (last) (void)last->member.handle(commit);
    (void)creator.member.handle(commit);
    (void)s.member.handle(commit);
    gi = *creator.member.group_info();
    last = std::move(s);
  }
  return {std::move(creator), std::move(*last)};
}

void BM_MemberRefreshCommit(benchmark::State& state) {
  Room r = build(uint32_t(state.range(0)));
  const std::string fresh = ticket(r.last.id.uid, r.last.key, r.last.id.did, 1500);
  for (auto _ : state) {
    auto c = r.last.member.commit_refresh(fresh);
    if (!c) state.SkipWithError(std::string(c.error().text).c_str());
    benchmark::DoNotOptimize(c->data());
  }
}
BENCHMARK(BM_MemberRefreshCommit)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_MemberHandleCommit(benchmark::State& state) {
  Room r = build(uint32_t(state.range(0)));
  const Bytes c = *r.last.member.commit_refresh(ticket(r.last.id.uid, r.last.key, r.last.id.did, 1500));
  for (auto _ : state) {
    Member copy = r.creator.member;
    auto a = copy.handle(c);
    if (!a) state.SkipWithError(std::string(a.error().text).c_str());
    benchmark::DoNotOptimize(copy.epoch());
  }
}
BENCHMARK(BM_MemberHandleCommit)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

// The bare MLS operations on a group of the same size, with leaves of the same size.
struct Bare {
  mls::Group creator;
  mls::Group last;
};
Bare build_bare(uint32_t n) {
  mls::ClientConfig cfg;
  cfg.cipher_suites = {2, 7, 1, 3};
  cfg.extension_types = {group::kPolicyExtType, group::kLeafExtType};
  const auto id = [](uint32_t i) {
    const auto kp = mls::crypto::signature_key_generate();
    const std::string c = "member-" + std::to_string(i);
    return mls::SigningIdentity{kp.priv, kp.pub, {mls::kCredentialBasic, Bytes(c.begin(), c.end()), {}}};
  };
  const mls::Extensions leaf{{group::kLeafExtType, Bytes(700, 'x')}};
  auto creator = *mls::Group::create(cfg, id(0), Bytes{'b'}, {{group::kPolicyExtType, Bytes{'{', '}'}}}, leaf);
  std::optional<mls::Group> last;
  for (uint32_t i = 1; i < n; ++i) {
    const auto gi = mls::decode<mls::MlsMessage>(*creator.group_info());
    auto j = *mls::Group::join_external(cfg, id(i), std::get<mls::GroupInfo>(gi->body), nullptr, leaf,
                                        std::nullopt, {});
    const auto msg = *mls::decode<mls::MlsMessage>(j.commit);
    if (last) (void)last->process(msg);
    (void)creator.process(msg);
    last = std::move(j.group);
  }
  return {std::move(creator), std::move(*last)};
}

void BM_MemberRefreshCommit_ref(benchmark::State& state) {
  Bare b = build_bare(uint32_t(state.range(0)));
  const mls::Extensions leaf{{group::kLeafExtType, Bytes(700, 'y')}};
  for (auto _ : state) benchmark::DoNotOptimize(b.last.commit({{}, leaf, {}})->data());
}
BENCHMARK(BM_MemberRefreshCommit_ref)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_MemberHandleCommit_ref(benchmark::State& state) {
  Bare b = build_bare(uint32_t(state.range(0)));
  const mls::Extensions leaf{{group::kLeafExtType, Bytes(700, 'y')}};
  const auto msg = *mls::decode<mls::MlsMessage>(*b.last.commit({{}, leaf, {}}));
  for (auto _ : state) {
    mls::Group copy = b.creator;
    benchmark::DoNotOptimize(copy.process(msg).has_value());
  }
}
BENCHMARK(BM_MemberHandleCommit_ref)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

// The same bare operations plus the work the room's rules cannot skip, so that the ratio
// shows what the member costs beyond it. A refresh verifies the new ticket and the one it
// replaces (signature and claims) before committing. Handling a commit processes a copy
// of the group, so that a commit the rules refuse leaves the state untouched (the bare
// reference changes its group in place: the harness's copy is the only one), and
// verifies the one ticket that changed; the other leaves' tickets are known already.
// What these still leave out: the leaf extension's encoding (refresh); for a commit, the
// copy of the roster, per leaf reading the credential back and comparing it, the key and
// the qv_leaf bytes with the roster's entry (only a leaf that changed has its qv_leaf
// read and matched with its ticket), and the transition check.
void BM_MemberRefreshCommit_ref_checked(benchmark::State& state) {
  Bare b = build_bare(uint32_t(state.range(0)));
  const mls::Extensions leaf{{group::kLeafExtType, Bytes(700, 'y')}};
  const auto keys = site_keys();
  const auto key = group::DeviceKey::from_seed(seed(1));
  const std::array<uint8_t, 16> did{};
  const std::string old_ticket = ticket(1000, key, did, 1000), new_ticket = ticket(1000, key, did, 1500);
  for (auto _ : state) {
    benchmark::DoNotOptimize(signed_::Ticket::verify(keys, new_ticket).has_value());
    benchmark::DoNotOptimize(signed_::Ticket::verify(keys, old_ticket).has_value());
    benchmark::DoNotOptimize(b.last.commit({{}, leaf, {}})->data());
  }
}
BENCHMARK(BM_MemberRefreshCommit_ref_checked)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_MemberHandleCommit_ref_checked(benchmark::State& state) {
  Bare b = build_bare(uint32_t(state.range(0)));
  const mls::Extensions leaf{{group::kLeafExtType, Bytes(700, 'y')}};
  const auto msg = *mls::decode<mls::MlsMessage>(*b.last.commit({{}, leaf, {}}));
  const auto keys = site_keys();
  const auto key = group::DeviceKey::from_seed(seed(1));
  const std::string changed = ticket(1000, key, std::array<uint8_t, 16>{}, 1500);
  for (auto _ : state) {
    mls::Group harness = b.creator;
    mls::Group copy = harness;
    benchmark::DoNotOptimize(copy.process(msg).has_value());
    benchmark::DoNotOptimize(signed_::Ticket::verify(keys, changed).has_value());
    harness = std::move(copy);
    benchmark::DoNotOptimize(harness.epoch());
  }
}
BENCHMARK(BM_MemberHandleCommit_ref_checked)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
