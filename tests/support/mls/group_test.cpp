#include "support/mls/group.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "support/mls/crypto.hpp"

namespace mls {
namespace {

constexpr uint16_t kPolicyExt = 0xF0B0;
constexpr uint16_t kLeafExt = 0xF0B1;

SigningIdentity identity(const std::string& name) {
  const auto kp = crypto::signature_key_generate();
  return {kp.priv, kp.pub, Credential{kCredentialBasic, Bytes(name.begin(), name.end()), {}}};
}

ClientConfig config() {
  ClientConfig c;
  c.cipher_suites = {2, 7, 1, 3};
  c.extension_types = {kPolicyExt, kLeafExt};
  return c;
}

Extensions leaf_ext(const std::string& text) { return {{kLeafExt, Bytes(text.begin(), text.end())}}; }

GroupInfo parse_group_info(const Bytes& bytes) {
  const auto m = decode<MlsMessage>(bytes);
  EXPECT_TRUE(m);
  return std::get<GroupInfo>(m->body);
}

// In-process members and a delivery step that hands a commit to everyone.
class Room {
 public:
  Group& create(const std::string& name) {
    auto g = Group::create(config(), ids_[name] = identity(name), Bytes{'g', 'i', 'd'},
                           {{kPolicyExt, Bytes{'{', '}'}}}, leaf_ext(name));
    EXPECT_TRUE(g);
    return members_.emplace(name, std::move(*g)).first->second;
  }
  // `name` joins through `from`'s group info; `resync` removes its earlier leaf.
  Bytes join(const std::string& name, const std::string& from, bool resync = false) {
    const GroupInfo gi = parse_group_info(*members_.at(from).group_info());
    if (!ids_.contains(name)) ids_[name] = identity(name);
    std::optional<uint32_t> old;
    if (resync) old = members_.at(name).own_leaf();
    auto j = Group::join_external(config(), ids_[name], gi, nullptr, leaf_ext(name), old, {});
    EXPECT_TRUE(j) << (j ? "" : j.error().what);
    members_.erase(name);
    members_.emplace(name, std::move(j->group));
    deliver(j->commit, name);
    return j->commit;
  }
  void deliver(const Bytes& commit, const std::string& from) {
    const auto msg = decode<MlsMessage>(commit);
    ASSERT_TRUE(msg);
    std::vector<std::string> gone;
    for (auto& [name, g] : members_) {
      if (name == from) {
        if (g.has_pending_commit()) {
          ASSERT_TRUE(g.apply_pending_commit());
        }
        continue;
      }
      Group copy = g;
      auto r = copy.process(*msg);
      ASSERT_TRUE(r) << name << ": " << r.error().what;
      const auto& info = std::get<CommitInfo>(*r);
      if (info.removed_us) {
        gone.push_back(name);
        continue;
      }
      g = std::move(copy);
    }
    for (const auto& n : gone) members_.erase(n);
  }
  void expect_agreement() {
    const Group& first = members_.begin()->second;
    for (auto& [name, g] : members_) {
      SCOPED_TRACE(name);
      EXPECT_EQ(g.epoch(), first.epoch());
      EXPECT_EQ(g.epoch_authenticator(), first.epoch_authenticator());
      EXPECT_EQ(g.exporter(qv_base::as_bytes("Quorvel SFrame 2"), {}, 32),
                first.exporter(qv_base::as_bytes("Quorvel SFrame 2"), {}, 32));
      EXPECT_EQ(g.tree().tree_hash(), first.tree().tree_hash());
    }
    for (auto& [sender, g] : members_) {
      const std::string text = "hello from " + sender;
      const auto sealed = g.seal_app(qv_base::as_bytes(text));
      ASSERT_TRUE(sealed);
      const auto msg = decode<MlsMessage>(*sealed);
      ASSERT_TRUE(msg);
      for (auto& [name, other] : members_) {
        if (name == sender) continue;
        SCOPED_TRACE(sender + " -> " + name);
        auto r = other.process(*msg);
        ASSERT_TRUE(r) << r.error().what;
        const auto& app = std::get<ApplicationMessage>(*r);
        EXPECT_EQ(app.sender, g.own_leaf());
        EXPECT_EQ(app.data, Bytes(text.begin(), text.end()));
      }
    }
  }
  Group& at(const std::string& name) { return members_.at(name); }
  size_t size() const { return members_.size(); }
  bool has(const std::string& name) const { return members_.contains(name); }

 private:
  std::map<std::string, SigningIdentity> ids_;
  std::map<std::string, Group> members_;
};

TEST(MlsGroup, FiveMembersJoinRemoveResyncAgreeEveryEpoch) {
  Room room;
  room.create("a");
  room.expect_agreement();
  for (const char* name : {"b", "c", "d", "e"}) {
    room.join(name, "a");
    room.expect_agreement();
  }
  ASSERT_EQ(room.size(), 5u);
  EXPECT_EQ(room.at("e").epoch(), 4u);

  // c removes d with a path and authenticated data.
  const uint32_t d = room.at("d").own_leaf();
  auto commit = room.at("c").commit({{d}, leaf_ext("c2"), Bytes{1, 2, 3}});
  ASSERT_TRUE(commit);
  {
    Group copy = room.at("b");
    auto r = copy.process(*decode<MlsMessage>(*commit));
    ASSERT_TRUE(r);
    const auto& info = std::get<CommitInfo>(*r);
    EXPECT_EQ(info.removed, std::vector<uint32_t>{d});
    EXPECT_EQ(info.authenticated_data, (Bytes{1, 2, 3}));
    EXPECT_EQ(info.committer, room.at("c").own_leaf());
    EXPECT_FALSE(info.external);
  }
  {
    Group copy = room.at("d");
    auto r = copy.process(*decode<MlsMessage>(*commit));
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::get<CommitInfo>(*r).removed_us);
  }
  room.deliver(*commit, "c");
  EXPECT_FALSE(room.has("d"));
  room.expect_agreement();

  // b resyncs: an external commit that also removes its old leaf.
  room.join("b", "e", /*resync=*/true);
  room.expect_agreement();
  EXPECT_EQ(room.at("b").tree().member_leaves().size(), 4u);

  // e removes two members at once; the tree shrinks and the rest still agree.
  auto two = room.at("e").commit({{room.at("a").own_leaf(), room.at("c").own_leaf()}, {}, {}});
  ASSERT_TRUE(two);
  room.deliver(*two, "e");
  EXPECT_EQ(room.size(), 2u);
  room.expect_agreement();
  // A fresh member joins the smaller group.
  room.join("f", "b");
  room.expect_agreement();
}

TEST(MlsGroup, BlankLeavesAreReusedAndPathsSkipEmptySubtrees) {
  Room room;
  room.create("a");
  for (const char* name : {"b", "c", "d", "e", "f"}) room.join(name, "a");
  // Blank leaves 1 and 2 (b and c), then commit from leaves next to the holes.
  auto commit = room.at("d").commit({{room.at("b").own_leaf(), room.at("c").own_leaf()}, {}, {}});
  ASSERT_TRUE(commit);
  room.deliver(*commit, "d");
  room.expect_agreement();
  EXPECT_EQ(room.at("a").tree().n_leaves(), 8u);
  auto empty = room.at("a").commit({{}, std::nullopt, {}});
  ASSERT_TRUE(empty);
  room.deliver(*empty, "a");
  room.expect_agreement();
  // The next joiner takes the leftmost hole.
  room.join("g", "e");
  EXPECT_EQ(room.at("g").own_leaf(), 1u);
  room.expect_agreement();
  // Removing the right half shrinks the tree.
  auto shrink = room.at("a").commit({{room.at("e").own_leaf(), room.at("f").own_leaf()}, {}, {}});
  ASSERT_TRUE(shrink);
  room.deliver(*shrink, "a");
  EXPECT_EQ(room.at("a").tree().n_leaves(), 4u);
  room.expect_agreement();
}

TEST(MlsGroup, CommitsMustComeFromMembersOfThisEpoch) {
  Room room;
  room.create("a");
  room.join("b", "a");
  room.join("c", "a");
  const auto commit = room.at("c").commit({{}, std::nullopt, {}});
  ASSERT_TRUE(commit);
  // Re-framed as if sent by a leaf that does not exist, or by b: the signature or the
  // membership tag no longer fits.
  auto msg = *decode<MlsMessage>(*commit);
  for (uint32_t sender : {7u, room.at("b").own_leaf()}) {
    MlsMessage forged = msg;
    std::get<PublicMessage>(forged.body).content.sender.index = sender;
    Group copy = room.at("a");
    EXPECT_FALSE(copy.process(forged));
  }
  // Our own commit coming back is not processed as someone else's.
  Group self = room.at("c");
  EXPECT_FALSE(self.process(msg));
  // A commit for another group id.
  MlsMessage other = msg;
  std::get<PublicMessage>(other.body).content.group_id = Bytes{'x'};
  Group copy = room.at("a");
  EXPECT_FALSE(copy.process(other));
}

TEST(MlsGroup, RacingCommitsOneWinsOtherIsCleared) {
  Room room;
  room.create("a");
  room.join("b", "a");
  room.join("c", "a");
  auto from_a = room.at("a").commit({{}, leaf_ext("a2"), {}});
  auto from_b = room.at("b").commit({{}, leaf_ext("b2"), {}});
  ASSERT_TRUE(from_a && from_b);
  // The service orders b's commit first: a drops its own and processes b's.
  room.at("a").clear_pending_commit();
  room.deliver(*from_b, "b");
  room.expect_agreement();
  // a's stale commit is of the old epoch now.
  Group copy = room.at("c");
  EXPECT_FALSE(copy.process(*decode<MlsMessage>(*from_a)));
}

TEST(MlsGroup, TamperedCommitsAreRefusedAndLeaveTheGroupUnchanged) {
  Room room;
  room.create("a");
  room.join("b", "a");
  room.join("c", "a");
  const auto commit = room.at("a").commit({{room.at("c").own_leaf()}, {}, Bytes{9}});
  ASSERT_TRUE(commit);
  Group& b = room.at("b");
  const Bytes auth_before = b.epoch_authenticator();
  const Bytes tree_before = b.tree().encode();
  size_t refused = 0;
  for (size_t i = 0; i < commit->size(); i += 7) {
    Bytes bad = *commit;
    bad[i] ^= 0x10;
    const auto msg = decode<MlsMessage>(bad);
    if (!msg) continue;
    auto r = b.process(*msg);
    EXPECT_FALSE(r) << "byte " << i;
    ++refused;
    EXPECT_EQ(b.epoch_authenticator(), auth_before);
    EXPECT_EQ(b.tree().encode(), tree_before);
  }
  EXPECT_GT(refused, 10u);
  // The genuine commit still applies afterwards.
  EXPECT_TRUE(b.process(*decode<MlsMessage>(*commit)));
}

TEST(MlsGroup, ApplicationMessagesOpenOnceAndOnlyInTheirEpoch) {
  Room room;
  room.create("a");
  room.join("b", "a");
  const auto sealed = room.at("a").seal_app(Bytes(160, 0x5a));
  ASSERT_TRUE(sealed);
  const auto msg = decode<MlsMessage>(*sealed);
  Group& b = room.at("b");
  ASSERT_TRUE(b.process(*msg));
  EXPECT_FALSE(b.process(*msg));  // replay: key already used
  // A flipped ciphertext byte is refused and does not use up the key of the next message.
  const auto next = room.at("a").seal_app(Bytes{1, 2, 3});
  Bytes bad = *next;
  bad[bad.size() - 5] ^= 1;
  EXPECT_FALSE(b.process(*decode<MlsMessage>(bad)));
  EXPECT_TRUE(b.process(*decode<MlsMessage>(*next)));
  // After an epoch change, old-epoch messages are refused.
  const auto old = room.at("a").seal_app(Bytes{4});
  room.join("c", "a");
  EXPECT_FALSE(room.at("b").process(*decode<MlsMessage>(*old)));
}

TEST(MlsGroup, HooksSeeAndMayRefuseCommits) {
  // A member whose filter refuses every Remove.
  int seen = 0;
  ProposalHook refuse_removes = [&](CommitDirection, CommitSource, const RatchetTree&, const GroupContext&,
                                    const std::vector<Proposal>& ps) -> Result<void> {
    ++seen;
    for (const Proposal& p : ps)
      if (p.type() == ProposalType::kRemove) return fail(Error::Code::kRefused, "no removals");
    return {};
  };
  ClientConfig with_hook = config();
  with_hook.proposals = refuse_removes;
  auto g = Group::create(with_hook, identity("x"), Bytes{1}, {}, {});
  ASSERT_TRUE(g);
  auto j = Group::join_external(config(), identity("y"), parse_group_info(*g->group_info()), nullptr, {},
                                std::nullopt, {});
  ASSERT_TRUE(j);
  ASSERT_TRUE(g->process(*decode<MlsMessage>(j->commit)));
  EXPECT_EQ(seen, 1);
  const auto refused = g->commit({{j->group.own_leaf()}, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Error::Code::kRefused);
  EXPECT_FALSE(g->has_pending_commit());

  // An identity hook that refuses a credential stops the join on the receiving side.
  ClientConfig picky = config();
  picky.identity = [](const LeafNode*, const LeafNode& leaf) -> Result<void> {
    if (leaf.credential.identity == Bytes{'z'}) return fail(Error::Code::kRefused, "unknown");
    return {};
  };
  auto h = Group::create(picky, identity("w"), Bytes{2}, {}, {});
  ASSERT_TRUE(h);
  auto z = Group::join_external(config(), identity("z"), parse_group_info(*h->group_info()), nullptr, {},
                                std::nullopt, {});
  ASSERT_TRUE(z);
  const uint64_t epoch = h->epoch();
  EXPECT_FALSE(h->process(*decode<MlsMessage>(z->commit)));
  EXPECT_EQ(h->epoch(), epoch);
}

TEST(MlsGroup, GroupInfoChecks) {
  Room room;
  room.create("a");
  GroupInfo gi = parse_group_info(*room.at("a").group_info());
  // A bad signature, a missing tree and a foreign suite are refused.
  GroupInfo bad_sig = gi;
  bad_sig.signature[3] ^= 1;
  EXPECT_FALSE(Group::join_external(config(), identity("b"), bad_sig, nullptr, {}, std::nullopt, {}));
  GroupInfo no_tree = gi;
  std::erase_if(no_tree.extensions, [](const Extension& e) { return e.type == kExtRatchetTree; });
  const auto r = Group::join_external(config(), identity("b"), no_tree, nullptr, {}, std::nullopt, {});
  ASSERT_FALSE(r);
  GroupInfo other_suite = gi;
  other_suite.group_context.cipher_suite = 2;
  EXPECT_EQ(Group::join_external(config(), identity("b"), other_suite, nullptr, {}, std::nullopt, {}).error().code,
            Error::Code::kUnsupported);
  // A resync may only remove a leaf with our own credential.
  EXPECT_FALSE(Group::join_external(config(), identity("b"), gi, nullptr, {}, 0u, {}));
}

// required_capabilities (RFC 9420, 11.1): a group that requires an extension type is
// created, joined and grown only by leaves that list it.
TEST(MlsGroup, RequiredCapabilitiesAreEnforced) {
  constexpr uint16_t kExtra = 0xF0B2;
  const RequiredCapabilities needs{{kExtra}, {}, {kCredentialBasic}};
  const Extensions group_exts{{kExtRequiredCapabilities, encode(needs)}, {kPolicyExt, Bytes{'{', '}'}}};
  ClientConfig capable = config();
  capable.extension_types.push_back(kExtra);

  // The RFC layout: three vectors of 16-bit types.
  EXPECT_EQ(encode(needs), (Bytes{0x02, 0xF0, 0xB2, 0x00, 0x02, 0x00, 0x01}));
  EXPECT_EQ(*decode<RequiredCapabilities>(encode(needs)), needs);

  // Create: our own leaf must meet the requirement; a garbled requirement refuses.
  const auto lacking = Group::create(config(), identity("a"), Bytes{7}, group_exts, {});
  ASSERT_FALSE(lacking);
  EXPECT_STREQ(lacking.error().what, "leaf lacks a required extension");
  const Extensions garbled{{kExtRequiredCapabilities, Bytes{0x05, 0x01}}, {kPolicyExt, {}}};
  EXPECT_FALSE(Group::create(capable, identity("a"), Bytes{7}, garbled, {}));
  const Extensions needs_x509{{kExtRequiredCapabilities, encode(RequiredCapabilities{{}, {}, {kCredentialX509}})}};
  EXPECT_FALSE(Group::create(capable, identity("a"), Bytes{7}, needs_x509, {}));
  const Extensions needs_default_only{
      {kExtRequiredCapabilities, encode(RequiredCapabilities{{kExtRatchetTree}, {3, 6}, {}})}};
  EXPECT_TRUE(Group::create(config(), identity("a"), Bytes{7}, needs_default_only, {}));
  auto g = Group::create(capable, identity("a"), Bytes{7}, group_exts, {});
  ASSERT_TRUE(g) << g.error().what;

  // External join: refused before a commit exists.
  const GroupInfo gi = parse_group_info(*g->group_info());
  const auto refused = Group::join_external(config(), identity("b"), gi, nullptr, {}, std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().what, "leaf lacks a required extension");
  auto ok = Group::join_external(capable, identity("b"), gi, nullptr, {}, std::nullopt, {});
  ASSERT_TRUE(ok);
  ASSERT_TRUE(g->process(*decode<MlsMessage>(ok->commit)));

  // Every leaf a commit brings is checked against the group's requirement (the check
  // that the receiver's path merge runs on the committer's leaf).
  LeafNode leaf = *g->tree().leaf(1);
  leaf.capabilities.extensions = {kPolicyExt, kLeafExt};
  EXPECT_FALSE(supports_group(leaf.capabilities, group_exts));
  EXPECT_FALSE(g->tree().verify_leaf(leaf, g->context().group_id, 1, group_exts));
  EXPECT_TRUE(supports_group(g->tree().leaf(1)->capabilities, group_exts));
}

// A member's commit may change the group context's extensions, if every leaf supports them.
TEST(MlsGroup, GroupContextExtensionsByCommit) {
  Room room;
  room.create("a");
  room.join("b", "a");
  room.join("c", "a");
  const Extensions next{{kPolicyExt, Bytes{'{', '1', '}'}}};
  auto commit = room.at("b").commit({{}, std::nullopt, {}, next});
  ASSERT_TRUE(commit) << commit.error().what;
  room.deliver(*commit, "b");
  EXPECT_EQ(room.at("a").context().extensions, next);
  room.expect_agreement();
  // An extension type some leaf does not list is refused before anything is built.
  const Extensions unknown{{0xF0B7, Bytes{1}}};
  EXPECT_FALSE(room.at("a").commit({{}, std::nullopt, {}, unknown}));
  EXPECT_FALSE(room.at("a").has_pending_commit());
}

// An external commit is authenticated before the proposal filter sees anything of it.
TEST(MlsGroup, ExternalCommitSignatureIsCheckedBeforeTheProposalHook) {
  int seen = 0;
  ClientConfig counting = config();
  counting.proposals = [&](CommitDirection dir, CommitSource, const RatchetTree&, const GroupContext&,
                           const std::vector<Proposal>&) -> Result<void> {
    if (dir == CommitDirection::kReceive) ++seen;
    return {};
  };
  auto g = Group::create(counting, identity("a"), Bytes{3}, {}, {});
  ASSERT_TRUE(g);
  auto j = Group::join_external(config(), identity("b"), parse_group_info(*g->group_info()), nullptr, {},
                                std::nullopt, {});
  ASSERT_TRUE(j);
  MlsMessage forged = *decode<MlsMessage>(j->commit);
  std::get<PublicMessage>(forged.body).auth.signature[10] ^= 1;
  const auto r = g->process(forged);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().what, "commit signature");
  EXPECT_EQ(seen, 0);
  ASSERT_TRUE(g->process(*decode<MlsMessage>(j->commit)));
  EXPECT_EQ(seen, 1);
}

// The expanded signer signs exactly as the one-off form and checks its halves once.
TEST(MlsCrypto, SignerKeepsTheExpandedKey) {
  const auto kp = crypto::signature_key_generate();
  const auto signer = crypto::Signer::from_priv(kp.priv);
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->public_key(), kp.pub);
  const Bytes msg{1, 2, 3};
  EXPECT_EQ(*signer->sign(msg), *crypto::sign(kp.priv, msg));
  EXPECT_TRUE(crypto::verify(kp.pub, msg, *signer->sign(msg)));
  const auto from_seed = crypto::Signer::from_priv(ByteView(kp.priv).first(32));
  ASSERT_TRUE(from_seed);
  EXPECT_EQ(*from_seed->sign(msg), *signer->sign(msg));
  Bytes mismatched = kp.priv;
  mismatched[40] ^= 1;
  EXPECT_FALSE(crypto::Signer::from_priv(mismatched));
  EXPECT_FALSE(crypto::Signer().sign(msg));
}

}  // namespace
}  // namespace mls
