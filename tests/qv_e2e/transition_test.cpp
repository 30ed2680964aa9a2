/*
 * Runs the group rules on hand-made rosters and checks which commits they accept, what they report
 * and which error text they give. The transition tests build an old and a new roster with leaf(),
 * pass them through check() to group::check_transition and compare the error text, where an empty
 * string stands for success. RemovedMe puts the question from the side of the member pushed out,
 * with a list of removed indices in place of a new roster. The remaining tests cover check_leaf,
 * the proposal filter, the two extensions and the roster hash.
 */
#include "qv_e2e/transition.hpp"

#include <gtest/gtest.h>

#include "member_fixture.hpp"
#include "qv_e2e/rules.hpp"

namespace qv_e2e {
namespace {

using group::Bytes;
using group::CommitAd;
using group::LeafInfo;
using group::Removal;
using group::Transition;

// A checked leaf as the tree check would make it; the ticket is a plain record here.
LeafInfo leaf(uint32_t index, uint64_t uid, uint64_t iat = 1000, uint64_t exp = 4600, uint32_t pr = 0) {
  // Equal arguments give an equal leaf, so a test can call leaf(1, 2) again to get b as it was and
  // then change one field. A different iat also changes the ticket text t, which makes the leaf a
  // renewed one under the same key.
  LeafInfo l;
  l.index = index;
  l.uid = uid;
  l.did.fill(uint8_t(uid));
  l.key.fill(uint8_t(uid * 3 + index));
  l.ticket.sid = "s-1";
  l.ticket.uid = uid;
  l.ticket.role = "musician";
  // This is the fingerprint of device(uid, uid), so a revocation made for device(2, 2) matches the
  // leaf of user 2.
  l.ticket.dev = testing::fingerprint(testing::device(uid, uint8_t(uid)).key.public_key());
  l.ticket.iat = iat;
  l.ticket.exp = exp;
  l.t = "ticket of " + std::to_string(uid) + " at " + std::to_string(iat);
  l.pr = pr;
  return l;
}

Bytes ad_of(const CommitAd& ad) { return ad.encode(); }

std::expected<Transition, E2eError> check(const std::vector<LeafInfo>& old_roster,
                                          const std::vector<LeafInfo>& new_roster, uint32_t committer,
                                          bool external = false, const Bytes& ad = {}) {
  // The default site keys are used here, so evidence inside ad must be signed with kSiteSeed to
  // verify.
  return group::check_transition(old_roster, new_roster, testing::site_keys(), committer, external, ad, 7);
}

// Gives "" on success, so comparing with "" asserts that the commit was accepted, and a failed
// comparison prints the actual error.
std::string_view error_of(const std::expected<Transition, E2eError>& r) { return r ? "" : r.error().text; }

TEST(Transition, ExpiryCountsInGroupTimeWithTwoMinutesGrace) {
  // b's ticket is one hour older than a's: with exp = iat + 3600 it is still live, and so
  // with exp = iat + 3480 (the grace ends exactly at the group time); with iat + 3479 it
  // is expired and needs no other evidence.
  for (auto [exp, want] :
       {std::pair{4600u, "removal without evidence"}, {4480u, "removal without evidence"}, {4479u, ""}}) {
    SCOPED_TRACE(exp);
    // The group time here is 4600, the iat of a's ticket. For b, 4480 + 120 = 4600 still counts as
    // live, while 4479 + 120 = 4599 does not.
    const std::vector<LeafInfo> old_roster{leaf(0, 1, 4600, 8200), leaf(1, 2, 1000, exp)};
    const auto r = check(old_roster, {old_roster[0]}, 0);
    EXPECT_EQ(error_of(r), want);
    if (r) {
      // A Removal lists the leaf index, the uid and the reason, so b is index 1, user 2.
      EXPECT_EQ(r->removed, (std::vector<Removal>{{1, 2, "expired"}}));
    }
  }
}

TEST(Transition, PresenceRemovals) {
  const std::vector<LeafInfo> old_roster{leaf(0, 1), leaf(1, 2), leaf(2, 3), leaf(3, 4)};
  CommitAd ad;
  ad.pres = {3};
  // Drops leaf 3, which ad names as absent, and moves the committer's own pr from pr_before to
  // pr_after. The other leaves are copied unchanged, so the outcome depends on who commits and on
  // how pr moves.
  const auto after = [&](uint32_t committer, uint32_t pr_before, uint32_t pr_after) {
    std::vector<LeafInfo> o = old_roster;
    o[committer].pr = pr_before;
    std::vector<LeafInfo> n(o.begin(), o.begin() + 3);
    n[committer].pr = pr_after;
    return check(o, n, committer, false, ad_of(ad));
  };
  EXPECT_EQ(error_of(after(1, 0, 1)), "removal without evidence");  // not the lowest survivor
  const auto ok = after(0, 0, 1);
  ASSERT_TRUE(ok) << error_of(ok);
  EXPECT_EQ(ok->removed, (std::vector<Removal>{{3, 4, "presence"}}));
  // The changed pr makes the committer's leaf count as updated, though its ticket stays the same.
  EXPECT_EQ(ok->updated, std::vector<uint32_t>{0});
  // One presence removal must raise pr by exactly one, and pr may not pass 4: 0 to 0, 0 to 2 and 4
  // to 5 fail, while 0 to 1 and 3 to 4 pass.
  EXPECT_EQ(error_of(after(0, 0, 0)), "presence removal cap");
  EXPECT_EQ(error_of(after(0, 0, 2)), "presence removal cap");
  EXPECT_EQ(error_of(after(0, 4, 5)), "presence removal cap");
  EXPECT_TRUE(after(0, 3, 4));
  // An external commit cannot remove by presence.
  std::vector<LeafInfo> n{old_roster[0], old_roster[1], old_roster[2], leaf(3, 9)};
  // User 9 takes over index 3 from user 4. The check asks for a refusal and leaves the error text
  // open.
  EXPECT_FALSE(check(old_roster, n, 3, true, ad_of(ad)));
}

TEST(Transition, ExternalCommits) {
  const std::vector<LeafInfo> old_roster{leaf(0, 1), leaf(1, 2), leaf(2, 3)};
  // b comes back with a new key at its old index: a resync.
  LeafInfo b2 = leaf(1, 2);
  // Same uid and device id with another key is what makes this a return of b and not a plain
  // update. The result then reports index 1 twice, once as removed and once as joined.
  b2.key.fill(0xEE);
  auto r = check(old_roster, {old_roster[0], b2, old_roster[2]}, 1, true);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->removed, (std::vector<Removal>{{1, 2, "resync"}}));
  EXPECT_EQ(r->joined, (std::vector<group::Joined>{{1, 2}}));
  EXPECT_TRUE(r->external);
  // A new user at a free index.
  r = check(old_roster, {old_roster[0], old_roster[1], old_roster[2], leaf(3, 4)}, 3, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->removed.empty());
  // Replacing its own leaf and dropping another one.
  EXPECT_EQ(error_of(check(old_roster, {old_roster[0], b2}, 1, true)),
            "external commit may only replace its own old leaf");
  // Adding more than itself, or changing another leaf.
  EXPECT_EQ(
      error_of(check(old_roster, {old_roster[0], old_roster[1], old_roster[2], leaf(3, 4), leaf(4, 5)}, 3, true)),
      "external commit must add exactly its committer");
  // The joiner at index 3 is fine by itself. Only the app text of leaf 0 differs, which shows that
  // the comparison of the other leaves goes beyond ticket and key.
  LeafInfo a_changed = old_roster[0];
  a_changed.app = "other";
  EXPECT_EQ(error_of(check(old_roster, {a_changed, old_roster[1], old_roster[2], leaf(3, 4)}, 3, true)),
            "external commit changed another leaf");
  // The joiner's exp of 200 plus the 120 seconds of grace gives 320, well before the iat of 1000
  // in the old roster.
  EXPECT_EQ(
      error_of(check(old_roster, {old_roster[0], old_roster[1], old_roster[2], leaf(3, 4, 100, 200)}, 3, true)),
      "joiner ticket expired in group time");
}

TEST(Transition, MemberCommitsAndUpdates) {
  const std::vector<LeafInfo> old_roster{leaf(0, 1), leaf(1, 2), leaf(2, 3)};
  // Same user, key and index with a later iat and exp: a plain ticket renewal, which a member may
  // commit for its own leaf.
  LeafInfo a_fresh = leaf(0, 1, 2000, 5600);
  auto r = check(old_roster, {a_fresh, old_roster[1], old_roster[2]}, 0);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->updated, std::vector<uint32_t>{0});
  EXPECT_TRUE(r->removed.empty());

  // An iat of 999 is one second below the 1000 of the leaf it replaces, enough to be refused.
  LeafInfo a_older = leaf(0, 1, 999, 4000);
  EXPECT_EQ(error_of(check(old_roster, {a_older, old_roster[1], old_roster[2]}, 0)), "leaf update went backwards");
  // The times move forward here, so the refusal comes from the role change alone, under the same
  // error text.
  LeafInfo a_owner = a_fresh;
  a_owner.ticket.role = "owner";
  EXPECT_EQ(error_of(check(old_roster, {a_owner, old_roster[1], old_roster[2]}, 0)), "leaf update went backwards");
  // This renewal of b's leaf has the same form as a_fresh, but a commits it, and a commit may
  // renew no leaf except the committer's.
  EXPECT_EQ(error_of(check(old_roster, {old_roster[0], leaf(1, 2, 2000, 5600), old_roster[2]}, 0)),
            "commit changed another member's leaf");
  EXPECT_EQ(error_of(check(old_roster, {old_roster[0], old_roster[1], old_roster[2], leaf(3, 4)}, 0)),
            "members can't add leaves (joins are external commits)");
  // The committer must survive its own commit: leaf 0 is absent from the new roster, so a member
  // cannot remove itself this way.
  EXPECT_EQ(error_of(check(old_roster, {old_roster[1], old_roster[2]}, 0)), "committer not in the new tree");

  // A Zozi Vovi stranger (door ticket with a lock) may not remove anybody.
  std::vector<LeafInfo> door = old_roster;
  for (auto& l : door) l.ticket.door = true;
  // The door flag is set on the whole roster, but the lock sits on the committer's ticket, and it
  // stops the removal even though the evidence for it is good.
  door[0].ticket.lock = {"x"};
  door[2].ticket.exp = 1;  // its removal is justified otherwise: expired
  EXPECT_EQ(error_of(check(door, {door[0], door[1]}, 0)), "a Zozi Vovi stranger may not remove members");
}

TEST(Transition, EvidenceAndItsLimits) {
  const auto b_dev = testing::device(2, 2);
  const std::vector<LeafInfo> old_roster{leaf(0, 1), leaf(1, 2), leaf(2, 3)};
  const std::vector<LeafInfo> without_b{old_roster[0], old_roster[2]};

  CommitAd stmt;
  // The statement lists users 1 and 3 and leaves out 2, which justifies removing b. The uid 2 also
  // comes back in stmt_uids, so the caller can see which removal rested on the statement.
  stmt.stmt = testing::statement_text({1, 3});
  auto r = check(old_roster, without_b, 0, false, ad_of(stmt));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->removed, (std::vector<Removal>{{1, 2, "statement"}}));
  EXPECT_EQ(r->stmt_uids, std::vector<uint64_t>{2});

  CommitAd rev;
  // The revocation is tied to a device, not to a uid: b_dev has the fingerprint that leaf(1, 2)
  // carries in its ticket.
  rev.rev = {testing::revoke_text(b_dev)};
  r = check(old_roster, without_b, 0, false, ad_of(rev));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->removed, (std::vector<Removal>{{1, 2, "revoked"}}));

  // A statement that does not verify fails the commit even when the removal is
  // justified otherwise.
  CommitAd forged = rev;
  forged.stmt = testing::sign_json(signed_::kStatementLabel, testing::statement_json(), testing::kOtherSeed);
  EXPECT_EQ(error_of(check(old_roster, without_b, 0, false, ad_of(forged))), "site signature");

  // Sizes: 6144 bytes are read, 6145 are not; five presence entries are too many.
  const auto padded = [](size_t total) {
    const std::string head = "{\"pad\":\"", tail = "\"}";
    const std::string s = head + std::string(total - head.size() - tail.size(), 'p') + tail;
    return Bytes(s.begin(), s.end());
  };
  EXPECT_TRUE(check(old_roster, old_roster, 0, false, padded(6144)));
  EXPECT_EQ(error_of(check(old_roster, old_roster, 0, false, padded(6145))), "commit ad size");
  CommitAd five;
  five.pres = {1, 2, 3, 4, 5};
  EXPECT_EQ(error_of(check(old_roster, old_roster, 0, false, ad_of(five))), "commit ad lists");
  // Cut off in the middle of a list, so parsing fails before sizes of lists or evidence matter.
  const std::string junk = "{\"pres\":[1,";
  EXPECT_EQ(error_of(check(old_roster, old_roster, 0, false, Bytes(junk.begin(), junk.end()))), "commit ad");
}

TEST(Transition, RemovedMe) {
  const std::vector<LeafInfo> old_roster{leaf(0, 1), leaf(1, 2), leaf(2, 3)};
  const auto keys = testing::site_keys();
  const auto removed_me = [&](uint32_t me, uint32_t committer, bool external, const CommitAd& ad,
                              std::vector<uint32_t> removed, const LeafInfo* joiner = nullptr) {
    // The removed member has no new roster to compare, so the check works from the old roster, the
    // removed indices and, for an external commit, the leaf of the joiner.
    const auto r =
        group::check_removed_me(old_roster, me, keys, committer, external, ad.encode(), removed, joiner);
    return r ? std::string_view() : r.error().text;
  };
  // The old roster has indices 0 to 2, so 5 names nobody.
  EXPECT_EQ(removed_me(5, 0, false, {}, {5}), "not in the old tree");
  EXPECT_EQ(removed_me(2, 0, false, {}, {2}), "removal without evidence");
  // Our own device returning by external commit; anyone else joining cannot push us out.
  LeafInfo me_again = leaf(3, 3);
  // User 3 returns with the same device id at a new index and with a new key, so the old leaf 2
  // may go without further evidence.
  me_again.key.fill(0x55);
  EXPECT_EQ(removed_me(2, 3, true, {}, {2}, &me_again), "");
  // It takes index 3 like me_again but belongs to user 9, so it cannot justify removing leaf 2. A
  // missing joiner gives the same error.
  const LeafInfo stranger = leaf(3, 9);
  EXPECT_EQ(removed_me(2, 3, true, {}, {2}, &stranger), "committer unknown");
  EXPECT_EQ(removed_me(2, 3, true, {}, {2}, nullptr), "committer unknown");
  // Evidence: a statement, a key-log entry, presence by the lowest survivor.
  CommitAd stmt;
  // Users 1 and 2 are listed and 3, the owner of leaf 2, is not.
  stmt.stmt = testing::statement_text({1, 2});
  EXPECT_EQ(removed_me(2, 1, false, stmt, {2}), "");
  CommitAd rev;
  rev.rev = {testing::revoke_text(testing::device(3, 3))};
  EXPECT_EQ(removed_me(2, 1, false, rev, {2}), "");
  CommitAd pres;
  pres.pres = {2};
  // With leaf 2 gone the survivors are 0 and 1, so presence evidence counts from committer 0 and
  // not from committer 1.
  EXPECT_EQ(removed_me(2, 0, false, pres, {2}), "");
  EXPECT_EQ(removed_me(2, 1, false, pres, {2}), "removal without evidence");
  // The lowest survivor is the lowest leaf the commit does not remove, whatever the
  // evidence for the others: b (1) removing a (0) and us (2) for presence is the rule.
  EXPECT_EQ(removed_me(2, 1, false, pres, {0, 2}), "");
}

// A leaf node as a member's tree holds it, with what check_leaf reads: the credential,
// the signature key and the qv_leaf extension (the MLS layer has checked the rest).
mls::LeafNode leaf_node(const testing::Device& d, const std::string& ticket, std::string app = "qv-test") {
  mls::LeafNode n;
  const std::string credential = d.id.credential();
  n.credential.identity.assign(credential.begin(), credential.end());
  n.signature_key.assign(d.key.public_key().begin(), d.key.public_key().end());
  // The encoding is taken as a success, so callers must pass a ticket and app text that fit a
  // qv_leaf. The last field is pr.
  n.extensions = *group::put_leaf_ext({ticket, std::move(app), 0});
  return n;
}

// A roster checked earlier only spares work: with or without it, every leaf gets the same
// verdict and the same entry, whether it is the known leaf unchanged, renewed, or another
// leaf that copies the known leaf's qv_leaf.
TEST(Transition, KnownRosterNeverChangesTheVerdict) {
  const testing::Device a = testing::device(1, 1), b = testing::device(2, 2);
  group::QvPolicy policy{.v = 2, .sid = "s-1", .room_cap = 8, .e2e = "required", .door = false};
  const std::string t = testing::ticket_for(a), fresh = testing::ticket_for(a, {.iat = 1500, .exp = 5000});
  const auto checked = group::check_leaf(3, leaf_node(a, t), policy, testing::site_keys());
  ASSERT_TRUE(checked) << checked.error().text;
  // The known entry comes from check_leaf itself, for a's leaf at index 3 in session s-1. The
  // cases below vary one thing at a time against it.
  const std::vector<LeafInfo> known{*checked};

  // Same signature key as a, but the credential now names another device id, which the ticket does
  // not cover.
  testing::Device same_key_other_did = testing::device(1, 1);
  same_key_other_did.id.did.fill(9);
  // Keeps a's credential and qv_leaf and swaps in b's signature key, so the fingerprint in the
  // ticket no longer fits the key.
  mls::LeafNode other_key = leaf_node(a, t);
  other_key.signature_key.assign(b.key.public_key().begin(), b.key.public_key().end());
  struct Case {
    const char* name;
    uint32_t index;
    mls::LeafNode node;
    std::string sid;
    std::string_view error;
  };
  // The cases that fail all reuse the known leaf's qv_leaf at index 3. A match on qv_leaf alone
  // would wrongly accept them, so key, device id and session must be compared as well.
  const Case cases[] = {
      {"unchanged", 3, leaf_node(a, t), "s-1", ""},
      {"unchanged, other session", 3, leaf_node(a, t), "s-2", "ticket does not match the leaf"},
      {"renewed ticket", 3, leaf_node(a, fresh), "s-1", ""},
      {"new app text", 3, leaf_node(a, t, "other"), "s-1", ""},
      {"moved to another index", 5, leaf_node(a, t), "s-1", ""},
      {"another key, same qv_leaf", 3, other_key, "s-1", "ticket does not match the leaf"},
      {"another device id, same qv_leaf", 3, leaf_node(same_key_other_did, t), "s-1",
       "ticket does not match the leaf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The policy is shared by the cases, so sid is set anew for each one. With s-2 even the
    // unchanged known leaf must be refused.
    policy.sid = c.sid;
    const auto alone = group::check_leaf(c.index, c.node, policy, testing::site_keys());
    const auto with_known = group::check_leaf(c.index, c.node, policy, testing::site_keys(), known);
    EXPECT_EQ(alone ? std::string_view() : alone.error().text, c.error);
    // Must be an ASSERT: the lines below read the error or the value of both results, which is
    // valid only when the two agree.
    ASSERT_EQ(with_known.has_value(), alone.has_value());
    if (!alone) {
      EXPECT_EQ(with_known.error().text, alone.error().text);
      continue;
    }
    // Compared with the case's index, not the known one: the leaf moved to 5 must not come back
    // with index 3.
    EXPECT_EQ(with_known->index, c.index);
    EXPECT_EQ(with_known->t, alone->t);
    EXPECT_EQ(with_known->app, alone->app);
    EXPECT_EQ(with_known->pr, alone->pr);
    EXPECT_EQ(with_known->qv_leaf, alone->qv_leaf);
    EXPECT_EQ(with_known->ticket.iat, alone->ticket.iat);
    EXPECT_EQ(with_known->key, alone->key);
    EXPECT_EQ(with_known->uid, alone->uid);
    EXPECT_EQ(with_known->did, alone->did);
  }
}

TEST(Rules, ProposalFilter) {
  using mls::CommitSource;
  const mls::Proposal remove{mls::RemoveProposal{1}};
  const mls::Proposal ext_init{mls::ExternalInitProposal{Bytes(32, 1)}};
  const mls::Proposal add{mls::AddProposal{}};
  const mls::Proposal gce{mls::GroupContextExtensionsProposal{}};
  const mls::Proposal update{mls::UpdateProposal{}};
  struct Case {
    CommitSource source;
    std::vector<mls::Proposal> proposals;
    std::string_view error;
  };
  // A member's commit may hold up to five proposals, and removes are the one type accepted from it
  // here; an empty list passes. The five removes name the same leaf, so the filter does not reject
  // duplicates. A new member may combine its external init with a remove, but not with an add or a
  // change of group extensions.
  const Case cases[] = {
      {CommitSource::kMember, {remove, remove, remove, remove, remove}, ""},
      {CommitSource::kMember, {remove, remove, remove, remove, remove, remove}, "too many proposals"},
      {CommitSource::kMember, {remove, add}, "proposal type not allowed"},
      {CommitSource::kMember, {ext_init}, "proposal type not allowed"},
      {CommitSource::kMember, {gce}, "proposal type not allowed"},
      {CommitSource::kMember, {update}, "proposal type not allowed"},
      {CommitSource::kMember, {}, ""},
      {CommitSource::kNewMember, {ext_init, remove}, ""},
      {CommitSource::kNewMember, {ext_init, add}, "proposal type not allowed"},
      {CommitSource::kNewMember, {ext_init, gce}, "proposal type not allowed"},
  };
  // Both stay at their defaults, so the verdict rests on the source and the proposals alone.
  const mls::RatchetTree tree;
  const mls::GroupContext ctx;
  for (const Case& c : cases) {
    // The sender and the receivers must reach the same verdict, or a member could send a commit
    // that others refuse.
    for (auto dir : {mls::CommitDirection::kSend, mls::CommitDirection::kReceive}) {
      const auto r = group::QvRules{}.filter_proposals(dir, c.source, tree, ctx, c.proposals);
      EXPECT_EQ(r ? std::string_view() : r.error().text, c.error) << c.proposals.size();
    }
  }
}

TEST(Rules, PolicyAndLeafExtensions) {
  const auto policy_ext = [](std::string json) {
    return mls::Extensions{{group::kPolicyExtType, Bytes(json.begin(), json.end())}};
  };
  // Gives "" when the policy is accepted, otherwise the error text.
  const auto read = [&](std::string json) {
    const auto r = group::read_policy(policy_ext(std::move(json)));
    return r ? std::string_view() : r.error().text;
  };
  EXPECT_EQ(read(R"({"v":2,"sid":"s-1","room_cap":8,"e2e":"required","door":false})"), "");
  // The same policy as a plain array is accepted too, with the values in the order v, sid,
  // room_cap, e2e, door.
  EXPECT_EQ(read(R"([2,"s-1",8,"required",false])"), "");
  EXPECT_EQ(read(R"({"v":2,"sid":"s-1","room_cap":1,"e2e":"required","door":false})"), "");
  // Text that parses but holds a wrong value gives "qv_policy fields". For room_cap, 1 is accepted
  // while 0 and 33 are out of range. A missing member, such as door in the last case, fails
  // earlier with plain "qv_policy".
  EXPECT_EQ(read(R"({"v":1,"sid":"s-1","room_cap":8,"e2e":"required","door":false})"), "qv_policy fields");
  EXPECT_EQ(read(R"({"v":2,"sid":"s-1","room_cap":8,"e2e":"optional","door":false})"), "qv_policy fields");
  EXPECT_EQ(read(R"({"v":2,"sid":"s-1","room_cap":0,"e2e":"required","door":false})"), "qv_policy fields");
  EXPECT_EQ(read(R"({"v":2,"sid":"s-1","room_cap":33,"e2e":"required","door":false})"), "qv_policy fields");
  EXPECT_EQ(read(R"({"v":2,"sid":"s-1","room_cap":8,"e2e":"required"})"), "qv_policy");
  // The frame takes 8 bytes, so 505 letters bring the text to 513. It has no policy field either,
  // yet the error names the size, so the size is checked before the content.
  const std::string pad = R"({"x":")" + std::string(513 - 8, 'x') + "\"}";
  ASSERT_EQ(pad.size(), 513u);
  EXPECT_EQ(read(pad), "qv_policy size");
  EXPECT_EQ(group::read_policy({}).error().text, "no qv_policy");

  // A leaf extension over 2048 bytes cannot be written.
  EXPECT_TRUE(group::put_leaf_ext({std::string(2000, 't'), "app", 0}));
  // The ticket's 2040 bytes are below 2048 by themselves; the app text and the encoding around
  // them push the whole extension over the limit.
  EXPECT_EQ(group::put_leaf_ext({std::string(2040, 't'), "app", 0}).error().text, "qv_leaf size");
  // The byte 0xFF never occurs in valid UTF-8, so this short ticket fails on its text and not on
  // its size.
  EXPECT_EQ(group::put_leaf_ext({"\xFF", "app", 0}).error().text, "qv_leaf");
}

TEST(Rules, RosterHashIgnoresOrder) {
  const std::vector<LeafInfo> a{leaf(0, 1), leaf(3, 2), leaf(5, 3)};
  // The same three leaves, rotated. Members may hold the roster in different orders and must still
  // get one hash, while leaving out leaf 5 has to change it.
  const std::vector<LeafInfo> b{a[2], a[0], a[1]};
  EXPECT_EQ(group::roster_hash(a), group::roster_hash(b));
  EXPECT_NE(group::roster_hash(a), group::roster_hash(std::vector<LeafInfo>{a[0], a[1]}));
}

}  // namespace
}  // namespace qv_e2e
