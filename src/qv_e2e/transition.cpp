/*
 * Turns the leaves of a ratchet tree into a checked roster, then judges a commit by comparing the
 * rosters before and after it. Data flows one way: check_leaf yields one entry, check_tree
 * collects the entries and applies the room-wide limits, and check_transition sorts the
 * differences into gone, added and updated leaves before it asks for a reason for each gone one.
 * check_removed_me repeats the removal rules with only the old roster at hand. Both judges read
 * evidence through read_commit_ad and measure expiry with group_time. Nothing is kept between
 * calls, so the old roster passed in must itself have been checked.
 */
#include "qv_e2e/transition.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "base/ct.hpp"
#include "base/try.hpp"
#include "qv_e2e/b64.hpp"
#include "support/mls/tree.hpp"

namespace qv_e2e::group {
namespace {

using signed_::SiteKeys;
using signed_::Ticket;

bool same_device(const LeafInfo& a, const LeafInfo& b) { return a.uid == b.uid && a.did == b.did; }

// The identity of a leaf across two epochs: slot, device and signature key. Ticket text, pr and
// app are left out on purpose, so a change in those counts as an update of the same leaf, while a
// new key makes the old leaf gone and the new one added.
bool same_leaf(const LeafInfo& a, const LeafInfo& b) {
  return a.index == b.index && same_device(a, b) && qv_base::same_bytes_ct(a.key, b.key);
}

// The result points into the caller's roster, so it is valid only as long as that storage is. Null
// means that no leaf has this index.
const LeafInfo* at_index(std::span<const LeafInfo> roster, uint32_t index) {
  for (const LeafInfo& l : roster)
    if (l.index == index) return &l;
  return nullptr;
}

// Whether a checked entry was made from exactly this identity, key and qv_leaf.
bool checked_from(const LeafInfo& l, const Identity& id, std::span<const uint8_t> key,
                  std::span<const uint8_t> qv_leaf) {
  return l.uid == id.uid && l.did == id.did && std::ranges::equal(l.key, key) &&
         std::ranges::equal(l.qv_leaf, qv_leaf);
}

bool listed(std::span<const uint32_t> list, uint32_t x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

// The one committer rule for removals that rest on presence alone: the lowest-indexed
// leaf of the old roster that this commit does not remove.
std::optional<uint32_t> lowest_survivor(std::span<const LeafInfo> old_roster, std::span<const uint32_t> removed) {
  // With old indices 0, 2 and 5 and leaf 0 removed, the answer is 2. It stays empty when the
  // roster is empty or every leaf is removed.
  std::optional<uint32_t> low;
  for (const LeafInfo& l : old_roster)
    if (!listed(removed, l.index) && (!low || l.index < *low)) low = l.index;
  return low;
}

bool revoked_by(const signed_::Revoke& r, const Ticket& t) {
  return r.uid == t.uid && qv_base::same_text_ct(r.dev, t.dev);
}

// The evidence of a commit, verified: the statement and the key-log entries.
struct Evidence {
  CommitAd ad;
  std::optional<signed_::Statement> stmt;
  std::vector<signed_::Revoke> rev;
};

// Stops at the first text that fails, so one bad entry fails the whole commit, even when another
// entry would have justified the removal.
std::expected<void, E2eError> verify_evidence(Evidence& ev, const SiteKeys& keys) {
  if (ev.ad.stmt) ev.stmt = QV_TRY(signed_::Statement::verify(keys, *ev.ad.stmt));
  for (const std::string& text : ev.ad.rev) ev.rev.push_back(QV_TRY(signed_::Revoke::verify(keys, text)));
  return {};
}

}  // namespace

uint64_t group_time(std::span<const LeafInfo> leaves) {
  uint64_t t = 0;
  for (const LeafInfo& l : leaves) t = std::max(t, l.ticket.iat);
  return t;
}

bool expired(const Ticket& ticket, uint64_t group_time_s) {
  // The comparison comes first because exp plus the grace could wrap around to a small number and
  // make a far-off expiry look past; such a sum is held at the maximum instead. With exp 1000 the
  // limit is 1120: group time 1120 still passes and 1121 is expired.
  const uint64_t until = ticket.exp > std::numeric_limits<uint64_t>::max() - kExpiryGraceS
                             ? std::numeric_limits<uint64_t>::max()
                             : ticket.exp + kExpiryGraceS;
  return until < group_time_s;
}

std::expected<CommitAd, E2eError> read_commit_ad(std::span<const uint8_t> data) {
  if (data.empty()) return CommitAd{};
  // The size is tested before parsing, so the reader never has to work through an oversized input.
  if (data.size() > kMaxCommitAdBytes) return std::unexpected(E2eError::malformed("commit ad size"));
  auto ad = CommitAd::read(data);
  if (!ad) return std::unexpected(E2eError::malformed("commit ad"));
  // Bounds the signature checks that a commit can cause, since each rev entry is verified on its
  // own.
  if (ad->rev.size() > kMaxCommitAdList || ad->pres.size() > kMaxCommitAdList)
    return std::unexpected(E2eError::malformed("commit ad lists"));
  return std::move(*ad);
}

// Cheap shape checks come first, then the shortcut for an unchanged leaf, and only then parsing
// and ticket verification. The ticket is tied to this leaf by session, user, device id and
// signature key together, so a genuine ticket placed in somebody else's leaf is refused.
std::expected<LeafInfo, E2eError> check_leaf(uint32_t index, const mls::LeafNode& leaf, const QvPolicy& policy,
                                             const SiteKeys& site_keys, std::span<const LeafInfo> known) {
  if (leaf.credential.type != kBasicCredential) return std::unexpected(E2eError::malformed("credential"));
  const auto id = Identity::parse(leaf.credential.identity);
  if (!id) return std::unexpected(E2eError::malformed("credential"));
  // The key is copied into a fixed 32-byte array further down, so this exact length is a
  // precondition of that copy.
  if (leaf.signature_key.size() != 32) return std::unexpected(E2eError::malformed("signature key"));
  const mls::Extension* ext = mls::find_extension(leaf.extensions, kLeafExtType);
  if (ext == nullptr) return std::unexpected(E2eError::rejected("leaf without qv_leaf"));
  if (ext->data.size() > kMaxLeafExtBytes) return std::unexpected(E2eError::malformed("qv_leaf size"));
  // A leaf unchanged since `known` was checked gives the same entry: everything below
  // depends only on these inputs, the site keys and the policy's session.
  const LeafInfo* before = at_index(known, index);
  if (before != nullptr && checked_from(*before, *id, leaf.signature_key, ext->data)) {
    // The session belongs to the policy and not to the leaf, so identical leaf bytes say nothing
    // about it, and it has to be compared again even for a known entry.
    if (before->ticket.sid != policy.sid)
      return std::unexpected(E2eError::rejected("ticket does not match the leaf"));
    return *before;
  }
  auto qv = QvLeaf::read(ext->data);
  if (!qv) return std::unexpected(E2eError::malformed("qv_leaf"));

  LeafInfo info;
  info.index = index;
  info.uid = id->uid;
  info.did = id->did;
  std::copy(leaf.signature_key.begin(), leaf.signature_key.end(), info.key.begin());
  // The same ticket text can sit in a leaf whose other fields changed, for example when only pr
  // went up. Its earlier result is reused here, but the match against this leaf below still runs
  // in full.
  const auto seen = std::find_if(known.begin(), known.end(), [&](const LeafInfo& k) { return k.t == qv->t; });
  if (seen != known.end()) {
    info.ticket = seen->ticket;
  } else {
    info.ticket = QV_TRY(Ticket::verify(site_keys, qv->t));
  }
  const Ticket& t = info.ticket;
  // The length of the text is bounded before it is decoded, and the decoded id is compared only if
  // the decoding succeeded.
  bool matches = t.sid == policy.sid && t.uid == id->uid && t.did.size() <= 25;
  if (matches) {
    const auto did = b64::dec_array<16>(t.did);
    matches = did && *did == id->did && t.binds_key(info.key);
  }
  if (!matches) return std::unexpected(E2eError::rejected("ticket does not match the leaf"));
  if (qv->app.size() > kMaxAppBytes) return std::unexpected(E2eError::malformed("qv_leaf app"));
  // The text is moved out only now, because the search and the verification above still needed it.
  info.t = std::move(qv->t);
  // The raw bytes are kept so that checked_from can compare them when this entry is later passed
  // as known.
  info.qv_leaf = ext->data;
  info.app = std::move(qv->app);
  info.pr = qv->pr;
  return info;
}

std::expected<std::vector<LeafInfo>, E2eError> check_tree(const mls::RatchetTree& tree, const QvPolicy& policy,
                                                          const SiteKeys& site_keys,
                                                          std::span<const LeafInfo> known) {
  const std::vector<uint32_t> leaves = tree.member_leaves();
  if (leaves.size() > kMaxLeaves) return std::unexpected(E2eError::rejected("too many leaves"));
  std::vector<LeafInfo> out;
  out.reserve(leaves.size());
  // The first leaf that fails ends the whole check, so a roster is returned complete or not at
  // all.
  for (uint32_t i : leaves) out.push_back(QV_TRY(check_leaf(i, *tree.leaf(i), policy, site_keys, known)));

  // Duplicates and distinct users by sorting and comparing neighbours.
  std::vector<std::pair<uint64_t, std::array<uint8_t, 16>>> devices;
  std::vector<uint64_t> users;
  for (const LeafInfo& l : out) {
    devices.emplace_back(l.uid, l.did);
    users.push_back(l.uid);
  }
  // A device is the pair of user and device id. Sorting brings equal pairs together, so comparing
  // neighbours finds every duplicate; one user with two different devices passes.
  std::sort(devices.begin(), devices.end());
  if (std::adjacent_find(devices.begin(), devices.end()) != devices.end())
    return std::unexpected(E2eError::rejected("duplicate device"));
  std::sort(users.begin(), users.end());
  // The cap counts people, not devices: users 7, 7 and 9 give 2. The list must be sorted, since
  // unique only drops equal neighbours.
  const size_t distinct = size_t(std::unique(users.begin(), users.end()) - users.begin());
  if (policy.room_cap < distinct) return std::unexpected(E2eError::rejected("room cap"));
  // A door room needs a door ticket in every leaf. Without that policy the flag is not looked at
  // here.
  if (policy.door) {
    for (const LeafInfo& l : out)
      if (!l.ticket.door) return std::unexpected(E2eError::rejected("door ticket mismatch"));
  }
  return out;
}

std::expected<Transition, E2eError> check_transition(std::span<const LeafInfo> old_roster,
                                                     const mls::RatchetTree& new_tree, const QvPolicy& new_policy,
                                                     const SiteKeys& site_keys, uint32_t committer, bool external,
                                                     std::span<const uint8_t> authenticated_data, uint64_t epoch) {
  // The old roster serves as the known one, so leaves that the commit did not touch skip ticket
  // verification.
  const std::vector<LeafInfo> new_roster = QV_TRY(check_tree(new_tree, new_policy, site_keys, old_roster));
  return check_transition(old_roster, new_roster, site_keys, committer, external, authenticated_data, epoch);
}

std::expected<Transition, E2eError> check_transition(std::span<const LeafInfo> old_roster,
                                                     std::span<const LeafInfo> new_roster,
                                                     const SiteKeys& site_keys, uint32_t committer, bool external,
                                                     std::span<const uint8_t> authenticated_data, uint64_t epoch) {
  Evidence ev;
  ev.ad = QV_TRY(read_commit_ad(authenticated_data));
  // Taking both rosters lets a newly arrived ticket move the time forward, which can make an old
  // leaf expired within this very commit.
  const uint64_t now = std::max(group_time(old_roster), group_time(new_roster));

  const auto has_same = [](std::span<const LeafInfo> roster, const LeafInfo& l) {
    return std::any_of(roster.begin(), roster.end(), [&](const LeafInfo& o) { return same_leaf(o, l); });
  };
  // These lists hold pointers into the two rosters and not copies, which is what makes the address
  // comparison with committer_new below valid.
  std::vector<const LeafInfo*> gone, added;
  std::vector<std::pair<const LeafInfo*, const LeafInfo*>> updated_pairs;  // (old, new)
  // The slot of an external committer counts as gone even if its leaf looks the same, so a device
  // that rejoins in its own slot is treated as a replacement. The loop over the new roster applies
  // the same exception, which keeps both lists consistent.
  for (const LeafInfo& o : old_roster)
    if ((external && o.index == committer) || !has_same(new_roster, o)) gone.push_back(&o);
  for (const LeafInfo& n : new_roster) {
    if ((external && n.index == committer) || !has_same(old_roster, n)) {
      added.push_back(&n);
      continue;
    }
    for (const LeafInfo& o : old_roster)
      if (same_leaf(o, n) && (o.pr != n.pr || o.t != n.t || o.app != n.app)) updated_pairs.emplace_back(&o, &n);
  }

  const LeafInfo* committer_new = at_index(new_roster, committer);
  if (committer_new == nullptr) return std::unexpected(E2eError::rejected("committer not in the new tree"));

  Transition tr;
  tr.epoch = epoch;
  tr.committer = committer;
  tr.external = external;
  if (external) {
    if (added.size() != 1 || added[0] != committer_new)
      return std::unexpected(E2eError::rejected("external commit must add exactly its committer"));
    // The joiner may push out one leaf at most, and that leaf must be its own device. Removing
    // others is left to members, who need evidence.
    if (gone.size() > 1 || (gone.size() == 1 && !same_device(*gone[0], *committer_new)))
      return std::unexpected(E2eError::rejected("external commit may only replace its own old leaf"));
    if (!updated_pairs.empty()) return std::unexpected(E2eError::rejected("external commit changed another leaf"));
    if (expired(committer_new->ticket, now))
      return std::unexpected(E2eError::rejected("joiner ticket expired in group time"));
    tr.joined.push_back({committer_new->index, committer_new->uid});
  } else {
    // This also stops a member from changing its signature key in place, since same_leaf would
    // then list the new leaf as added.
    if (!added.empty())
      return std::unexpected(E2eError::rejected("members can't add leaves (joins are external commits)"));
    for (const auto& [o, n] : updated_pairs)
      if (n->index != committer)
        return std::unexpected(E2eError::rejected("commit changed another member's leaf"));
  }

  // Kept for the presence count below, which compares the committer's pr before and after the
  // commit.
  const LeafInfo* committer_old = nullptr;
  if (const LeafInfo* o = at_index(old_roster, committer); o != nullptr && same_leaf(*o, *committer_new))
    committer_old = o;

  for (const auto& [o, n] : updated_pairs) {
    // A leaf may renew its ticket but not return to an older one or change role or door with it.
    // The pr count may not fall, otherwise a member could reset its count of presence removals
    // with an update.
    if (n->ticket.iat < o->ticket.iat || n->ticket.role != o->ticket.role || n->ticket.door != o->ticket.door ||
        n->pr < o->pr)
      return std::unexpected(E2eError::rejected("leaf update went backwards"));
    if (expired(n->ticket, now)) return std::unexpected(E2eError::rejected("updated ticket expired"));
    tr.updated.push_back(n->index);
  }

  // Runs after the structural checks, so a commit of the wrong shape is refused before any
  // signature work. It runs without removals too, so evidence that fails to verify still rejects
  // the commit.
  QV_TRY_VOID(verify_evidence(ev, site_keys));

  std::vector<uint32_t> gone_indices;
  for (const LeafInfo* g : gone) gone_indices.push_back(g->index);
  const std::optional<uint32_t> low = lowest_survivor(old_roster, gone_indices);
  uint32_t presence = 0;
  // The first reason that fits wins, and presence comes last. A leaf that is listed in pres but
  // has also expired is recorded as expired and does not raise the presence count, so the
  // committer must not add it to pr.
  for (const LeafInfo* g : gone) {
    std::string_view reason;
    if (external && same_device(*g, *committer_new)) {
      reason = "resync";
    } else if (ev.stmt && ev.stmt->removes(g->ticket)) {
      reason = "statement";
      // A user with several removed devices appears here once for each of them.
      tr.stmt_uids.push_back(g->uid);
    } else if (std::any_of(ev.rev.begin(), ev.rev.end(),
                           [&](const auto& r) { return revoked_by(r, g->ticket); })) {
      reason = "revoked";
    } else if (expired(g->ticket, now)) {
      reason = "expired";
    } else if (!external && low && listed(ev.ad.pres, g->index) && *low == committer) {
      reason = "presence";
      ++presence;
    } else {
      return std::unexpected(E2eError::rejected("removal without evidence"));
    }
    tr.removed.push_back({g->index, g->uid, reason});
  }

  // Valid evidence does not help such a committer. External commits are exempt because they can
  // only replace the joiner's own leaf.
  if (!external && !gone.empty() && committer_new->ticket.door && !committer_new->ticket.lock.empty())
    return std::unexpected(E2eError::rejected("a Zozi Vovi stranger may not remove members"));
  if (presence != 0) {
    if (committer_old == nullptr)
      return std::unexpected(E2eError::rejected("presence remover not in the old tree"));
    // The new pr must account for exactly these removals and stay below the cap: from 2, two
    // removals require 4, which passes, while from 3 they require 5, which is refused. The sum is
    // taken in 64 bits so that it can't wrap.
    if (uint64_t(committer_new->pr) != uint64_t(committer_old->pr) + presence || committer_new->pr >= kPresenceCap)
      return std::unexpected(E2eError::rejected("presence removal cap"));
  }
  return tr;
}

std::expected<void, E2eError> check_removed_me(std::span<const LeafInfo> old_roster, uint32_t own_index,
                                               const SiteKeys& site_keys, uint32_t committer, bool external,
                                               std::span<const uint8_t> authenticated_data,
                                               std::span<const uint32_t> removed, const LeafInfo* joiner) {
  const LeafInfo* me = at_index(old_roster, own_index);
  if (me == nullptr) return std::unexpected(E2eError::rejected("not in the old tree"));
  Evidence ev;
  // Read before the resync exit below, so malformed data fails the commit even when our own device
  // is the joiner.
  ev.ad = QV_TRY(read_commit_ad(authenticated_data));
  // Our own device coming back (a resync after a restart) replaces our leaf; nobody else
  // may push us out by joining.
  if (external && joiner != nullptr && same_device(*joiner, *me)) return {};
  // A joiner has no leaf in the old roster, so it can never be the committer that the
  // evidence rules need.
  const LeafInfo* by = external ? nullptr : at_index(old_roster, committer);
  if (by == nullptr) return std::unexpected(E2eError::rejected("committer unknown"));
  if (by->ticket.door && !by->ticket.lock.empty())
    return std::unexpected(E2eError::rejected("a Zozi Vovi stranger may not remove members"));
  // No new roster is passed in, so the time comes from the old leaves alone.
  const uint64_t now = group_time(old_roster);
  // The evidence is tried in turn, and the first item that covers our ticket ends the check; later
  // entries are then not verified.
  if (ev.ad.stmt) {
    const auto stmt = QV_TRY(signed_::Statement::verify(site_keys, *ev.ad.stmt));
    if (stmt.removes(me->ticket)) return {};
  }
  for (const std::string& text : ev.ad.rev) {
    const auto r = QV_TRY(signed_::Revoke::verify(site_keys, text));
    if (revoked_by(r, me->ticket)) return {};
  }
  if (expired(me->ticket, now)) return {};
  const std::optional<uint32_t> low = lowest_survivor(old_roster, removed);
  // The committer's pr is still the old one here, so there must be room for one more removal: 3
  // becomes 4 and passes, 4 would become 5 and reach the cap.
  if (low && listed(ev.ad.pres, own_index) && *low == committer && by->pr < kPresenceCap - 1) return {};
  return std::unexpected(E2eError::rejected("removal without evidence"));
}

}  // namespace qv_e2e::group
