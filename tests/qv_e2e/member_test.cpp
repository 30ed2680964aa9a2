#include "qv_e2e/member.hpp"

#include <gtest/gtest.h>

#include "member_fixture.hpp"
#include "qv_e2e/rules.hpp"
#include "base/text.hpp"
#include "support/mls/group.hpp"

namespace qv_e2e {
namespace {

using group::Applied;
using group::Bytes;
using group::CommitAd;
using group::Member;
using group::Removal;
using testing::device;
using testing::Ds;
using testing::ticket_for;
using testing::TicketOptions;

using Kind = Applied::Kind;

void expect_error(const std::expected<Applied, E2eError>& r, std::string_view text) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, text);
}

// A room of five: create, external joins, a resync, removals with every kind of evidence,
// a ticket refresh; after each epoch all members agree on the epoch, its authenticator,
// the exporter and the roster, and every member's app messages open at every other.
TEST(Member, RoomOfFiveThroughEveryKindOfCommit) {
  Ds ds;
  ds.add("a", device(1, 1));
  ds.create("a");
  for (auto [name, uid] : {std::pair{"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}}) {
    ds.add(name, device(uid, uint8_t(uid)));
    auto r = ds.join(name);
    ASSERT_TRUE(r.at(name)) << r.at(name).error().text;
    EXPECT_EQ(r.at(name)->kind, Kind::Own);
    EXPECT_TRUE(r.at(name)->transition.external);
    ASSERT_EQ(r.at(name)->transition.joined.size(), 1u);
    EXPECT_EQ(r.at(name)->transition.joined[0].uid, uint64_t(uid));
    for (auto& [other, res] : r) {
      if (other == name) continue;
      ASSERT_TRUE(res) << other << ": " << res.error().text;
      EXPECT_EQ(res->kind, Kind::Peer);
      EXPECT_EQ(res->transition.joined, r.at(name)->transition.joined);
    }
    ds.expect_agreement();
  }
  ASSERT_EQ(ds.size(), 5u);

  // c restarts and joins again with the same device: its old leaf goes as "resync".
  const uint32_t c_old = ds.leaf("c");
  {
    Member old_c = std::move(ds.at("c"));
    ds.add("c", device(3, 3));
    auto commit = ds.at("c").join(ds.group_info());
    ASSERT_TRUE(commit);
    EXPECT_EQ(old_c.handle(*commit)->kind, Kind::Removed);
    auto r = ds.deliver(*commit, "c");
    ASSERT_TRUE(r.at("a"));
    EXPECT_EQ(r.at("a")->transition.removed, (std::vector<Removal>{{c_old, 3, "resync"}}));
    ds.expect_agreement();
  }

  // The service's statement no longer lists d: a removes it.
  {
    const std::string stmt_text = testing::statement_text({1, 2, 3, 5});
    const auto stmt = signed_::Statement::verify(testing::site_keys(), stmt_text);
    ASSERT_TRUE(stmt);
    const auto found = ds.at("a").removable(group::StatementRef{stmt_text, *stmt});
    EXPECT_EQ(found.leaves, std::vector<uint32_t>{ds.leaf("d")});
    ASSERT_TRUE(found.ad.stmt);
    auto commit = ds.at("a").commit_remove(found.leaves, found.ad);
    ASSERT_TRUE(commit) << commit.error().text;
    const uint32_t d = ds.leaf("d");
    auto r = ds.deliver(*commit, "a");
    EXPECT_EQ(r.at("d")->kind, Kind::Removed);
    EXPECT_EQ(r.at("a")->kind, Kind::Own);
    ASSERT_TRUE(r.at("b"));
    EXPECT_EQ(r.at("b")->transition.removed, (std::vector<Removal>{{d, 4, "statement"}}));
    EXPECT_EQ(r.at("b")->transition.stmt_uids, std::vector<uint64_t>{4});
    ds.expect_agreement();
  }

  // The key log revokes e's device key: b removes it.
  {
    CommitAd ad;
    ad.rev.push_back(testing::revoke_text(ds.dev("e")));
    const uint32_t e = ds.leaf("e");
    auto commit = ds.at("b").commit_remove(std::vector<uint32_t>{e}, ad);
    ASSERT_TRUE(commit);
    auto r = ds.deliver(*commit, "b");
    EXPECT_EQ(r.at("e")->kind, Kind::Removed);
    ASSERT_TRUE(r.at("a"));
    EXPECT_EQ(r.at("a")->transition.removed, (std::vector<Removal>{{e, 5, "revoked"}}));
    ds.expect_agreement();
  }

  // f joins with a ticket that runs out at 1300; a refreshes its own ticket (issued at
  // 2000), which makes f's expired in group time; then c removes f on that ground alone.
  ds.add("f", device(6, 6), {.iat = 1000, .exp = 1300});
  ASSERT_TRUE(ds.join("f").at("f"));
  ds.expect_agreement();
  {
    const std::string fresh = ticket_for(ds.dev("a"), {.iat = 2000, .exp = 5600});
    auto commit = ds.at("a").commit_refresh(fresh);
    ASSERT_TRUE(commit) << commit.error().text;
    auto r = ds.deliver(*commit, "a");
    ASSERT_TRUE(r.at("a"));
    EXPECT_EQ(r.at("a")->kind, Kind::Own);
    ds.at("a").set_ticket(fresh);
    ASSERT_TRUE(r.at("b"));
    EXPECT_EQ(r.at("b")->transition.updated, std::vector<uint32_t>{ds.leaf("a")});
    EXPECT_TRUE(r.at("b")->transition.removed.empty());
    ds.expect_agreement();
  }
  {
    const auto found = ds.at("c").removable(std::nullopt);
    EXPECT_EQ(found.leaves, std::vector<uint32_t>{ds.leaf("f")});
    auto commit = ds.at("c").commit_remove(found.leaves, found.ad);
    ASSERT_TRUE(commit);
    const uint32_t f = ds.leaf("f");
    auto r = ds.deliver(*commit, "c");
    EXPECT_EQ(r.at("f")->kind, Kind::Removed);
    EXPECT_EQ(r.at("b")->transition.removed, (std::vector<Removal>{{f, 6, "expired"}}));
    ds.expect_agreement();
  }

  // g joins; its presence lapses; the lowest-indexed member removes it for presence and
  // raises its own count.
  ds.add("g", device(7, 7));
  ASSERT_TRUE(ds.join("g").at("g"));
  {
    std::string lowest = "a";
    for (const char* n : {"a", "b", "c"})
      if (ds.leaf(n) < ds.leaf(lowest)) lowest = n;
    CommitAd ad;
    ad.pres.push_back(ds.leaf("g"));
    const uint32_t g = ds.leaf("g");
    // Somebody else than the lowest member may not do it.
    const std::string other = lowest == "b" ? "c" : "b";
    auto wrong = ds.at(other).commit_remove({}, ad);
    ASSERT_TRUE(wrong);
    Member a_copy = ds.at(lowest);
    expect_error(a_copy.handle(*wrong), "removal without evidence");
    ds.at(other).drop_pending();

    auto commit = ds.at(lowest).commit_remove({}, ad);
    ASSERT_TRUE(commit);
    auto r = ds.deliver(*commit, lowest);
    EXPECT_EQ(r.at("g")->kind, Kind::Removed);
    EXPECT_EQ(r.at(other)->transition.removed, (std::vector<Removal>{{g, 7, "presence"}}));
    EXPECT_EQ(ds.at(lowest).pr(), 1u);
    ds.expect_agreement();
  }
}

// While our join is pending, other commits are refused without losing it; our own commit
// bytes then install the group.
TEST(Member, PendingJoinWaitsForItsOwnCommit) {
  Ds ds;
  ds.add("a", device(1, 1));
  ds.create("a");
  ds.add("b", device(2, 2));
  ASSERT_TRUE(ds.join("b").at("b"));
  ds.add("c", device(3, 3));
  auto join = ds.at("c").join(ds.group_info());
  ASSERT_TRUE(join);
  auto refresh = ds.at("a").commit_refresh(ticket_for(ds.dev("a"), {.iat = 1500, .exp = 5000}));
  ASSERT_TRUE(refresh);
  // A commit while the own join waits is its own case, told by its kind (the room passes
  // it over without a complaint), not by its words.
  const auto early = ds.at("c").handle(*refresh);
  expect_error(early, "not in the group yet");
  EXPECT_EQ(early.error().kind, E2eError::Kind::NotJoined);
  EXPECT_EQ(early.error().room_code(), 2);
  EXPECT_TRUE(ds.at("c").joining());
  auto own = ds.at("c").handle(*join);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->kind, Kind::Own);
  EXPECT_TRUE(own->transition.external);
  EXPECT_EQ(own->transition.joined, (std::vector<group::Joined>{{*ds.at("c").own_leaf(), 3}}));
  EXPECT_FALSE(ds.at("c").joining());
}

// Our pending commit loses the epoch to another: the other is applied, ours is gone.
TEST(Member, RacingCommitsTheServiceOrders) {
  Ds ds;
  ds.add("a", device(1, 1));
  ds.create("a");
  for (auto [n, uid] : {std::pair{"b", 2}, {"c", 3}}) {
    ds.add(n, device(uid, uint8_t(uid)));
    ASSERT_TRUE(ds.join(n).at(n));
  }
  auto mine = ds.at("a").commit_refresh(ticket_for(ds.dev("a"), {.iat = 1200, .exp = 4000}));
  auto theirs = ds.at("b").commit_refresh(ticket_for(ds.dev("b"), {.iat = 1200, .exp = 4000}));
  ASSERT_TRUE(mine && theirs);
  auto r = ds.deliver(*theirs, "b");
  ASSERT_TRUE(r.at("a"));
  EXPECT_EQ(r.at("a")->kind, Kind::Peer);
  EXPECT_FALSE(ds.at("a").has_pending());
  ds.expect_agreement();
  // Our stale commit is of an older epoch now.
  EXPECT_FALSE(ds.at("c").handle(*mine));
}

// Handshake-path refusals that leave the group as it was.
TEST(Member, RefusedMessagesLeaveTheGroupAlone) {
  Ds ds;
  ds.add("a", device(1, 1));
  ds.create("a");
  ds.add("b", device(2, 2));
  ASSERT_TRUE(ds.join("b").at("b"));
  Member& b = ds.at("b");
  const auto auth = *b.epoch_authenticator();

  const auto app = ds.at("a").seal_app(Bytes{1, 2, 3});
  ASSERT_TRUE(app);
  expect_error(b.handle(*app), "only commits on the handshake path");
  expect_error(b.handle(Bytes(65537, 0)), "handshake size");
  expect_error(b.handle(Bytes{1, 2, 3}), "handshake");
  EXPECT_EQ(*b.epoch_authenticator(), auth);
  // The app message was only looked at on a copy: it still opens.
  EXPECT_TRUE(b.open_app(*app));

  // open_app refusals.
  EXPECT_EQ(b.open_app(Bytes(65537, 0)).error().text, "app message size");
  EXPECT_EQ(b.open_app(Bytes{0, 1}).error().text, "app message");
  EXPECT_EQ(b.open_app(ds.group_info()).error().text, "app messages must be private");

  // Removal commits: not ourselves, one to four leaves.
  CommitAd self;
  self.pres = {ds.leaf("b")};
  EXPECT_EQ(b.commit_remove({}, self).error().text, "can't remove ourselves by commit");
  EXPECT_EQ(b.commit_remove({}, {}).error().text, "remove count");
  const std::vector<uint32_t> five{0, 2, 3, 4, 5};
  EXPECT_EQ(ds.at("b").commit_remove(five, {}).error().text, "remove count");
  // A refresh with an older ticket or another device's.
  EXPECT_EQ(b.commit_refresh(ticket_for(ds.dev("b"), {.iat = 999, .exp = 4000})).error().text,
            "refresh ticket mismatch");
  EXPECT_EQ(b.commit_refresh(ticket_for(ds.dev("a"))).error().text, "refresh ticket mismatch");
}

// What a removal commit carries: each leaf once, in ascending order, and our "pr" raised
// by the presence removals.
TEST(Member, RemovalCommitContents) {
  Ds ds;
  ds.add("a", device(1, 1));
  ds.create("a");
  for (uint64_t uid = 2; uid <= 6; ++uid) {
    const std::string n = "m" + std::to_string(uid);
    ds.add(n, device(uid, uint8_t(uid)));
    ASSERT_TRUE(ds.join(n).at(n));
  }
  const auto contents = [](const Bytes& commit) {
    const auto msg = mls::decode<mls::MlsMessage>(commit);
    const auto& c = std::get<mls::Commit>(std::get<mls::PublicMessage>(msg->body).content.body);
    std::vector<uint32_t> removed;
    for (const auto& p : c.proposals)
      removed.push_back(std::get<mls::RemoveProposal>(std::get<mls::Proposal>(p.value).body).removed);
    const auto* ext = mls::find_extension(c.path->leaf_node.extensions, group::kLeafExtType);
    return std::pair{removed, group::QvLeaf::read(ext->data)->pr};
  };
  auto three_three_five = ds.at("a").commit_remove(std::vector<uint32_t>{5, 3, 3}, {});
  ASSERT_TRUE(three_three_five);
  EXPECT_EQ(contents(*three_three_five), (std::pair{std::vector<uint32_t>{3, 5}, 0u}));
  CommitAd two;
  two.pres = {4, 2, 4};  // listed twice: one removal
  auto presence = ds.at("a").commit_remove({}, two);
  ASSERT_TRUE(presence);
  EXPECT_EQ(contents(*presence), (std::pair{std::vector<uint32_t>{2, 4}, 2u}));
  auto r = ds.deliver(*presence, "a");
  ASSERT_TRUE(r.at("m4")) << r.at("m4").error().text;
  EXPECT_EQ(ds.at("a").pr(), 2u);
  ds.expect_agreement();
}

TEST(Member, MakeCreateAndJoinChecks) {
  const auto dev = device(1, 1);
  const auto other = device(1, 2);  // same user, another device
  EXPECT_EQ(Member::make(dev.key, dev.id, ticket_for(other), testing::site_keys(), "x").error().text,
            "ticket is not for this device");

  // The member cap is kept within 2 to 32; the group id names the session.
  for (auto [cap, want] : {std::pair{0u, 2u}, {1u, 2u}, {40u, 32u}, {7u, 7u}}) {
    auto m = Member::make(dev.key, dev.id, ticket_for(dev), testing::site_keys(), "x");
    ASSERT_TRUE(m);
    const auto gi = m->create(testing::random16(3), cap);
    ASSERT_TRUE(gi);
    const auto msg = mls::decode<mls::MlsMessage>(*gi);
    const auto& ctx = std::get<mls::GroupInfo>(msg->body).group_context;
    EXPECT_EQ(group::read_policy(ctx.extensions)->room_cap, want);
    Bytes want_id(group::kGroupIdPrefix.begin(), group::kGroupIdPrefix.end());
    qv_base::put_bytes(want_id, std::string_view("s-1/"));
    want_id.insert(want_id.end(), 16, 3);
    EXPECT_EQ(ctx.group_id, want_id);
  }

  // Joins: another session, a short group id, a policy for another door state.
  Ds ds;
  ds.add("a", device(1, 1), {.door = true});
  ds.create("a");
  auto other_session = Member::make(device(2, 2).key, device(2, 2).id, ticket_for(device(2, 2), {.sid = "s-2"}),
                                    testing::site_keys(), "x");
  ASSERT_TRUE(other_session);
  EXPECT_EQ(other_session->join(ds.group_info()).error().text, "group of another session");
  auto closed =
      Member::make(device(2, 2).key, device(2, 2).id, ticket_for(device(2, 2)), testing::site_keys(), "x");
  EXPECT_EQ(closed->join(ds.group_info()).error().text, "group policy does not match our ticket");
  EXPECT_EQ(closed->join(Bytes(group::kMaxGroupInfoBytes + 1, 0)).error().text, "group info size");
  EXPECT_EQ(closed->join(Bytes{0, 1, 0, 4}).error().text, "group info");
  EXPECT_FALSE(closed->joining());
  EXPECT_EQ(closed->group_info().error().kind, E2eError::Kind::NoGroup);
  closed->reset();
  closed->drop_pending();

  // A group info without its tree, and a public message of the group.
  auto gi = mls::decode<mls::MlsMessage>(ds.group_info());
  auto& info = std::get<mls::GroupInfo>(gi->body);
  std::erase_if(info.extensions, [](const mls::Extension& e) { return e.type == mls::kExtRatchetTree; });
  auto door = Member::make(device(2, 2).key, device(2, 2).id, ticket_for(device(2, 2), {.door = true}),
                           testing::site_keys(), "x");
  EXPECT_EQ(door->join(mls::encode(*gi)).error().text, "group info without tree");
  ds.add("b", device(2, 2), {.door = true});
  auto commit = ds.at("b").join(ds.group_info());
  ASSERT_TRUE(commit);
  EXPECT_EQ(door->join(*commit).error().text, "not a group info");
}

// The application label is cut to at most 32 bytes on a character boundary, so a label of
// many-byte characters still makes a leaf every member accepts.
TEST(Member, AppTextIsCutToThirtyTwoBytes) {
  const std::string eleven_ya = [] {
    std::string s;
    for (int i = 0; i < 11; ++i) s += "\xE2\x82\xAC";  // the euro sign, three bytes
    return s;
  }();
  Ds ds;
  ds.add("a", device(1, 1), {}, eleven_ya);
  EXPECT_EQ(ds.at("a").app(), eleven_ya.substr(0, 30));
  ds.create("a");
  ds.add("b", device(2, 2), {}, std::string(40, 'q'));
  EXPECT_EQ(ds.at("b").app(), std::string(32, 'q'));
  ASSERT_TRUE(ds.join("b").at("a"));
  EXPECT_EQ(ds.at("a").roster()[0].app, eleven_ya.substr(0, 30));
  ds.add("c", device(3, 3), {}, "\xFF\xFE");  // not UTF-8: made valid, then cut
  EXPECT_TRUE(qv_base::valid_utf8(ds.at("c").app()));
}

// A sender never makes an app message that no member would open.
TEST(Member, SealAppRefusesWhatNobodyOpens) {
  Ds ds;
  ds.add("a", device(1, 1));
  ds.create("a");
  ds.add("b", device(2, 2));
  ASSERT_TRUE(ds.join("b").at("b"));
  EXPECT_EQ(ds.at("a").seal_app(Bytes(group::kMaxAppMessageBytes + 1, 1)).error().text, "app message size");
  EXPECT_EQ(ds.at("a").seal_app(Bytes(group::kMaxAppMessageBytes, 1)).error().text, "app message size");
  // The largest that is made opens.
  size_t lo = 0, hi = group::kMaxAppMessageBytes;
  while (lo + 1 < hi) {
    const size_t mid = (lo + hi) / 2;
    (ds.at("a").seal_app(Bytes(mid, 1)) ? lo : hi) = mid;
  }
  const auto sealed = ds.at("a").seal_app(Bytes(lo, 1));
  ASSERT_TRUE(sealed);
  EXPECT_LE(sealed->size(), group::kMaxAppMessageBytes);
  EXPECT_GT(lo, 65000u);
  const auto opened = ds.at("b").open_app(*sealed);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->data.size(), lo);
}

// One committer rule: a removal for presence is made by the lowest leaf that this commit
// does not remove, in the eyes of the removed member as of everybody else. Here b (leaf 1)
// removes a (leaf 0) by statement and c (leaf 2) for presence: c accepts, as the others do.
TEST(Member, RemovedMemberUsesTheSameCommitterRule) {
  Ds ds;
  ds.add("a", device(1, 1));
  ds.create("a");
  for (auto [n, uid] : {std::pair{"b", 2}, {"c", 3}, {"d", 4}}) {
    ds.add(n, device(uid, uint8_t(uid)));
    ASSERT_TRUE(ds.join(n).at(n));
  }
  ASSERT_EQ(ds.leaf("a"), 0u);
  ASSERT_EQ(ds.leaf("b"), 1u);
  ASSERT_EQ(ds.leaf("c"), 2u);
  CommitAd ad;
  ad.stmt = testing::statement_text({2, 3, 4});
  ad.pres = {2};
  auto commit = ds.at("b").commit_remove(std::vector<uint32_t>{0}, ad);
  ASSERT_TRUE(commit);
  auto r = ds.deliver(*commit, "b");
  ASSERT_TRUE(r.at("c")) << r.at("c").error().text;
  EXPECT_EQ(r.at("c")->kind, Kind::Removed);
  EXPECT_EQ(r.at("a")->kind, Kind::Removed);
  ASSERT_TRUE(r.at("d"));
  EXPECT_EQ(r.at("d")->transition.removed, (std::vector<Removal>{{0, 1, "statement"}, {2, 3, "presence"}}));
  ds.expect_agreement();
}

// A commit that removes us with good evidence but another member without any is refused
// by everyone who stays; we refuse it too instead of leaving alone.
TEST(Member, RemovedMemberRefusesWhatTheOthersRefuse) {
  Ds ds;
  ds.add("a", device(1, 1));
  ds.create("a");
  for (auto [n, uid] : {std::pair{"b", 2}, {"c", 3}, {"d", 4}}) {
    ds.add(n, device(uid, uint8_t(uid)));
    ASSERT_TRUE(ds.join(n).at(n));
  }
  CommitAd ad;
  ad.pres = {ds.leaf("c")};  // c for presence, by the lowest member: justified
  auto commit = ds.at("a").commit_remove(std::vector<uint32_t>{ds.leaf("d")}, ad);  // d: no evidence
  ASSERT_TRUE(commit);
  const auto epoch = ds.at("c").epoch();
  expect_error(ds.at("b").handle(*commit), "removal without evidence");
  expect_error(ds.at("c").handle(*commit), "removal without evidence");
  EXPECT_TRUE(ds.at("c").has_group());
  EXPECT_EQ(ds.at("c").epoch(), epoch);
}

// An external commit removes us only when it is our own device coming back; a ticket
// holder that puts our credential on its own key is refused by us as by the others.
TEST(Member, ExternalCommitCannotPushAnotherDeviceOut) {
  Ds ds;
  ds.add("a", device(1, 1));
  ds.create("a");
  ds.add("b", device(2, 2));
  ASSERT_TRUE(ds.join("b").at("b"));
  ds.add("c", device(3, 3));
  ASSERT_TRUE(ds.join("c").at("c"));

  // The intruder holds a genuine ticket for itself (uid 9) and claims b's credential.
  const auto intruder = device(9, 9);
  const std::string its_ticket = ticket_for(intruder);
  mls::ClientConfig cfg;
  cfg.cipher_suites = {2, 7, 1, 3};
  cfg.extension_types = {group::kPolicyExtType, group::kLeafExtType};
  mls::SigningIdentity id;
  id.signature_priv.assign(intruder.key.seed().begin(), intruder.key.seed().end());
  id.signature_pub.assign(intruder.key.public_key().begin(), intruder.key.public_key().end());
  const std::string cred = ds.dev("b").id.credential();
  id.credential = mls::Credential{mls::kCredentialBasic, Bytes(cred.begin(), cred.end()), {}};
  const auto gi = mls::decode<mls::MlsMessage>(ds.group_info());
  auto forged = mls::Group::join_external(cfg, id, std::get<mls::GroupInfo>(gi->body), nullptr,
                                          *group::put_leaf_ext({its_ticket, "x", 0}), ds.leaf("b"), {});
  ASSERT_TRUE(forged) << forged.error().what;
  const auto auth = *ds.at("b").epoch_authenticator();
  expect_error(ds.at("b").handle(forged->commit), "committer unknown");
  EXPECT_TRUE(ds.at("b").has_group());
  EXPECT_EQ(*ds.at("b").epoch_authenticator(), auth);
  expect_error(ds.at("a").handle(forged->commit), "ticket does not match the leaf");
}

// A member whose client skips the room's rules joins genuinely, then commits a change of
// the room's policy: everyone refuses it and stays in the epoch.
TEST(Member, PolicyChangeIsRefused) {
  Ds ds;
  ds.add("a", device(1, 1));
  ds.create("a", 4);
  ds.add("b", device(2, 2));
  ASSERT_TRUE(ds.join("b").at("b"));

  const auto rogue = device(3, 3);
  mls::ClientConfig cfg;
  cfg.cipher_suites = {2, 7, 1, 3};
  cfg.extension_types = {group::kPolicyExtType, group::kLeafExtType};
  mls::SigningIdentity id;
  id.signature_priv.assign(rogue.key.seed().begin(), rogue.key.seed().end());
  id.signature_pub.assign(rogue.key.public_key().begin(), rogue.key.public_key().end());
  const std::string cred = rogue.id.credential();
  id.credential = mls::Credential{mls::kCredentialBasic, Bytes(cred.begin(), cred.end()), {}};
  const auto gi = mls::decode<mls::MlsMessage>(ds.group_info());
  auto joined = mls::Group::join_external(cfg, id, std::get<mls::GroupInfo>(gi->body), nullptr,
                                          *group::put_leaf_ext({ticket_for(rogue), "x", 0}), std::nullopt, {});
  ASSERT_TRUE(joined);
  auto r = ds.deliver(joined->commit, "a");
  ASSERT_TRUE(r.at("a") && r.at("b"));
  mls::Group& g = joined->group;

  group::QvPolicy wider = *group::read_policy(g.context().extensions);
  wider.room_cap = 32;
  auto change = g.commit({{}, std::nullopt, {}, mls::Extensions{{group::kPolicyExtType, *wider.write()}}});
  ASSERT_TRUE(change) << change.error().what;
  for (const char* n : {"a", "b"}) {
    const auto epoch = ds.at(n).epoch();
    const auto auth = *ds.at(n).epoch_authenticator();
    const auto refused = ds.at(n).handle(*change);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, E2eError::Kind::Refused);
    EXPECT_EQ(ds.at(n).epoch(), epoch);
    EXPECT_EQ(*ds.at(n).epoch_authenticator(), auth);
  }
  EXPECT_EQ(*ds.at("a").epoch_authenticator(), *ds.at("b").epoch_authenticator());
}

// The rules of the room hold against a joiner that skips its own checks.
TEST(Member, MembersEnforceTheRoomRulesOnJoiners) {
  Ds ds;
  ds.add("a", device(1, 1));
  ds.create("a", /*room_cap=*/2);
  ds.add("b", device(2, 2));
  ASSERT_TRUE(ds.join("b").at("b"));
  // A third user: its own join refuses ("room cap"), and so would every member.
  ds.add("c", device(3, 3));
  EXPECT_EQ(ds.at("c").join(ds.group_info()).error().text, "room cap");
  ds.erase("c");
  // A second device of a user already inside counts once against the cap.
  ds.add("b2", device(2, 12));
  auto r = ds.join("b2");
  ASSERT_TRUE(r.at("a")) << r.at("a").error().text;
  ds.expect_agreement();

  // An expired joiner (in group time) is refused by the members.
  Ds late;
  late.add("a", device(1, 1), {.iat = 5000, .exp = 8000});
  late.create("a");
  late.add("b", device(2, 2), {.iat = 1000, .exp = 2000});
  auto commit = late.at("b").join(late.group_info());
  ASSERT_TRUE(commit);  // the joiner's own tree check has no view of group time
  expect_error(late.at("a").handle(*commit), "joiner ticket expired in group time");
}

// The largest group info the rules allow (64 leaves, each with a qv_leaf of 2048 bytes)
// fits the limits of join and of the handshake path it travels with.
TEST(Member, LargestGroupInfoFitsTheLimits) {
  mls::ClientConfig cfg;
  cfg.cipher_suites = {2, 7, 1, 3};
  cfg.extension_types = {group::kPolicyExtType, group::kLeafExtType};
  const auto id = [](int i) {
    const auto kp = mls::crypto::signature_key_generate();
    const std::string cred = group::Identity{uint64_t(1000 + i), testing::random16(uint8_t(i))}.credential();
    return mls::SigningIdentity{kp.priv, kp.pub, {mls::kCredentialBasic, Bytes(cred.begin(), cred.end()), {}}};
  };
  const mls::Extensions big_leaf{{group::kLeafExtType, Bytes(group::kMaxLeafExtBytes, 'x')}};
  const group::QvPolicy policy{2, std::string(32, 's'), 32, "required", true};
  auto g = mls::Group::create(cfg, id(0), Bytes(9 + 32 + 1 + 16, 'g'), {{group::kPolicyExtType, *policy.write()}},
                              big_leaf);
  ASSERT_TRUE(g);
  for (int i = 1; i < 64; ++i) {
    const auto gi = mls::decode<mls::MlsMessage>(*g->group_info());
    auto j = mls::Group::join_external(cfg, id(i), std::get<mls::GroupInfo>(gi->body), nullptr, big_leaf,
                                       std::nullopt, {});
    ASSERT_TRUE(j);
    EXPECT_LE(j->commit.size(), group::kMaxHandshakeBytes);
    ASSERT_TRUE(g->process(*mls::decode<mls::MlsMessage>(j->commit)));
  }
  const size_t size = g->group_info()->size();
  std::printf("largest group info: %zu bytes\n", size);
  EXPECT_GT(size, 65536u);  // why the limit is not 64 KiB
  EXPECT_LE(size, group::kMaxGroupInfoBytes);
}

}  // namespace
}  // namespace qv_e2e
