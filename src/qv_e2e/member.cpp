/*
 * Runs one device's part in an MLS group as a small state machine over group_, joining_, pending_
 * and roster_. The calls that create, join or commit return bytes to send; a join or commit takes
 * effect when handle() gets the same bytes back, while a message from another member is processed
 * on a copy and adopted after its checks. roster_ holds the checked leaves that later commits are
 * judged against, so it moves together with the group. Application messages take a separate path,
 * sealed and opened on the current group without touching the roster. The ticket text is verified
 * again wherever its fields are needed.
 */
#include "qv_e2e/member.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <limits>

#include "base/bytes.hpp"
#include "base/ct.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "qv_e2e/b64.hpp"
#include "qv_e2e/rules.hpp"

namespace qv_e2e::group {
namespace {

// At most max_bytes of valid UTF-8, cut at a character boundary.
std::string cut_utf8(std::string_view text, size_t max_bytes) {
  // Invalid input is repaired first, so the walk below steps over whole characters. end trails pos
  // by one character: with a limit of 32 and 3-byte characters, pos reaches 33 and stops the loop
  // while end stays at 30.
  const std::string valid = qv_base::to_valid_utf8(text);
  size_t end = 0;
  for (size_t pos = 0; pos < valid.size();) {
    qv_base::next_char(valid, pos);
    if (pos > max_bytes) break;
    end = pos;
  }
  return valid.substr(0, end);
}

// The pointer leads into m and must not outlive it. Body kinds without a case here give nullptr,
// which join() reports as malformed.
const std::vector<uint8_t>* group_id_of(const mls::MlsMessage& m) {
  if (const auto* p = std::get_if<mls::PublicMessage>(&m.body)) return &p->content.group_id;
  if (const auto* p = std::get_if<mls::PrivateMessage>(&m.body)) return &p->group_id;
  if (const auto* g = std::get_if<mls::GroupInfo>(&m.body)) return &g->group_context.group_id;
  return nullptr;
}

// Longer input keeps its first 32 bytes and shorter input leaves zeros at the end, so a caller
// that needs exactly 32 bytes must check the size itself, as exporter() does.
std::array<uint8_t, 32> to_array(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out{};
  std::copy_n(b.begin(), std::min(b.size(), out.size()), out.begin());
  return out;
}

// Decides whether one ticket may stand in for another. Issue times are left out, because a renewed
// ticket differs there; commit_refresh() compares them itself.
bool same_ticket_holder(const signed_::Ticket& a, const signed_::Ticket& b) {
  return a.sid == b.sid && a.uid == b.uid && a.did == b.did && qv_base::same_text_ct(a.dev, b.dev);
}

}  // namespace

std::expected<Member, E2eError> Member::make(const DeviceKey& key, Identity me, std::string_view ticket,
                                             signed_::SiteKeys site_keys, std::string_view app) {
  const signed_::Ticket t = QV_TRY(signed_::Ticket::verify(site_keys, ticket));
  // The ticket must name our user and be bound to our key. The length test comes first so that an
  // overlong device id is never decoded.
  bool ours = t.uid == me.uid && t.did.size() <= 25 && t.binds_key(key.public_key());
  if (ours) {
    const auto did = b64::dec_array<16>(t.did);
    // A device id that does not decode to 16 bytes counts as a mismatch, with the same error as a
    // foreign ticket.
    ours = did && *did == me.did;
  }
  if (!ours) return std::unexpected(E2eError::rejected("ticket is not for this device"));

  mls::ClientConfig config;
  config.cipher_suites = {2, 7, 1, 3};
  // MLS lets a member use an extension only if its capabilities list the type, so both the group
  // context's policy type and our leaf's type are declared.
  config.extension_types = {kPolicyExtType, kLeafExtType};
  config.identity = identity_hook();
  config.proposals = proposal_hook();
  mls::SigningIdentity id;
  // The private key is the seed followed by the public key, so these two steps must keep their
  // order.
  id.signature_priv.assign(key.seed().begin(), key.seed().end());
  id.signature_priv.insert(id.signature_priv.end(), key.public_key().begin(), key.public_key().end());
  id.signature_pub.assign(key.public_key().begin(), key.public_key().end());
  // join() parses this same credential form out of other leaves to find an earlier leaf of this
  // device.
  const std::string credential = me.credential();
  id.credential = mls::Credential{mls::kCredentialBasic, Bytes(credential.begin(), credential.end()), {}};
  // The session id comes from the verified ticket, not from the caller, and stays fixed for the
  // life of the object.
  return Member(std::move(config), std::move(id), std::move(site_keys), t.sid, std::string(ticket),
                cut_utf8(app, kMaxAppBytes), me);
}

std::optional<uint32_t> Member::own_leaf() const {
  if (!group_) return std::nullopt;
  return group_->own_leaf();
}

// This is a view, not a copy: copy the bytes before any call that replaces or resets group_.
std::span<const uint8_t> Member::group_id() const {
  if (!group_) return {};
  return group_->context().group_id;
}

std::optional<uint64_t> Member::epoch() const {
  if (!group_) return std::nullopt;
  return group_->epoch();
}

std::expected<mls::Extensions, E2eError> Member::leaf_exts() const {
  return put_leaf_ext(QvLeaf{ticket_, app_, pr_});
}

std::expected<Bytes, E2eError> Member::create(std::span<const uint8_t, 16> random, uint32_t room_cap) {
  // set_ticket() stores text without checking it, so the ticket is verified here before its door
  // goes into the policy.
  const signed_::Ticket t = QV_TRY(signed_::Ticket::verify(site_keys_, ticket_));
  // The clamp corrects the cap instead of refusing it: 0 becomes 2 and 500 becomes 32. Joiners
  // later compare sid and door with their own ticket.
  const QvPolicy policy{2, sid_, std::clamp<uint32_t>(room_cap, 2, 32), "required", t.door};
  auto policy_bytes = policy.write();
  if (!policy_bytes) return std::unexpected(E2eError::malformed("policy"));
  mls::Extensions context_exts{{kPolicyExtType, std::move(*policy_bytes)}};
  Bytes group_id;
  qv_base::put_bytes(group_id, kGroupIdPrefix);
  qv_base::put_bytes(group_id, sid_);
  group_id.push_back('/');
  group_id.insert(group_id.end(), random.begin(), random.end());
  mls::Extensions leaf = QV_TRY(leaf_exts());
  auto g = mls::Group::create(config_, id_, std::move(group_id), std::move(context_exts), std::move(leaf));
  if (!g) return std::unexpected(E2eError::refused());
  // Our own new tree goes through the check that peers' trees get. Until it passes, no member
  // field has changed, so a failure leaves any earlier group in place.
  std::vector<LeafInfo> roster = QV_TRY(check_tree(g->tree(), policy, site_keys_));
  roster_ = std::move(roster);
  group_ = std::move(*g);
  // A join or commit still waiting belongs to the state just replaced, and its bytes must no
  // longer be recognised by handle().
  joining_.reset();
  pending_.reset();
  return group_info();
}

std::expected<Bytes, E2eError> Member::join(std::span<const uint8_t> group_info) {
  if (group_info.size() > kMaxGroupInfoBytes) return std::unexpected(E2eError::malformed("group info size"));
  const auto msg = mls::decode<mls::MlsMessage>(group_info);
  if (!msg) return std::unexpected(E2eError::malformed("group info"));
  // The id is examined before the body kind, so any message carrying another session's group id is
  // rejected as such, even if it is not a group info.
  const std::vector<uint8_t>* gid = group_id_of(*msg);
  if (gid == nullptr) return std::unexpected(E2eError::malformed("group info id"));
  Bytes prefix;
  qv_base::put_bytes(prefix, kGroupIdPrefix);
  qv_base::put_bytes(prefix, sid_);
  prefix.push_back('/');
  // The id must be the prefix create() writes plus exactly 16 random bytes: a 10-byte sid gives 9
  // + 10 + 1 + 16 = 36. Testing the size first also keeps std::equal inside gid.
  if (gid->size() != prefix.size() + 16 || !std::equal(prefix.begin(), prefix.end(), gid->begin()))
    return std::unexpected(E2eError::rejected("group of another session"));
  const auto* gi = std::get_if<mls::GroupInfo>(&msg->body);
  if (gi == nullptr) return std::unexpected(E2eError::malformed("not a group info"));
  const mls::Extension* tree_ext = mls::find_extension(gi->extensions, mls::kExtRatchetTree);
  if (tree_ext == nullptr) return std::unexpected(E2eError::malformed("group info without tree"));
  const auto tree = mls::RatchetTree::decode(tree_ext->data);
  if (!tree) return std::unexpected(E2eError::malformed("tree"));

  // An earlier leaf of this very device (we restarted): the join replaces it.
  std::optional<uint32_t> resync;
  // The search stops at the first match because an MLS external commit may carry at most one
  // Remove. Leaves whose credential is not basic or does not parse are passed over.
  for (uint32_t i : tree->member_leaves()) {
    const mls::Credential& c = tree->leaf(i)->credential;
    if (c.type != mls::kCredentialBasic) continue;
    const auto id = Identity::parse(c.identity);
    if (id && *id == me_) {
      resync = i;
      break;
    }
  }
  mls::Extensions leaf = QV_TRY(leaf_exts());
  auto j = mls::Group::join_external(config_, id_, *gi, &*tree, std::move(leaf), resync, {});
  if (!j) return std::unexpected(E2eError::refused());
  // Policy and tree are read from the group as it stands after our join, so our own leaf is
  // checked too before any bytes are handed out.
  const QvPolicy policy = QV_TRY(read_policy(j->group.context().extensions));
  const signed_::Ticket t = QV_TRY(signed_::Ticket::verify(site_keys_, ticket_));
  if (policy.sid != sid_ || policy.door != t.door)
    return std::unexpected(E2eError::rejected("group policy does not match our ticket"));
  (void)QV_TRY(check_tree(j->group.tree(), policy, site_keys_));
  // One copy is returned for sending and the original is kept for comparison in handle(). group_
  // and roster_ stay as they are until confirm_join(), and a second join() replaces the first.
  Bytes commit = j->commit;
  joining_.emplace(Joining{std::move(j->group), std::move(j->commit)});
  return commit;
}

std::expected<Bytes, E2eError> Member::group_info() const {
  if (!group_) return std::unexpected(E2eError::no_group());
  auto gi = group_->group_info();
  if (!gi) return std::unexpected(E2eError::refused());
  return std::move(*gi);
}

// Ticket, application text, keys and sid survive, so create() or join() can follow at once. pr_
// restarts at 0 because the leaf it was counted in is left behind.
void Member::reset() {
  group_.reset();
  joining_.reset();
  pending_.reset();
  roster_.clear();
  pr_ = 0;
}

// Gives up a commit or join without leaving the group: roster_ and pr_ stay. The library holds its
// own pending commit, which has to be cleared along with our bytes.
void Member::drop_pending() {
  joining_.reset();
  pending_.reset();
  if (group_) group_->clear_pending_commit();
}

// handle() has already emptied joining_, so a failed check here drops the join and leaves group_
// as it was. The tree is checked again because join() did not keep the roster it produced.
std::expected<Applied, E2eError> Member::confirm_join(Joining joined) {
  const QvPolicy policy = QV_TRY(read_policy(joined.group.context().extensions));
  std::vector<LeafInfo> roster = QV_TRY(check_tree(joined.group.tree(), policy, site_keys_));
  roster_ = std::move(roster);
  group_ = std::move(joined.group);
  pending_.reset();
  Applied out;
  out.kind = Applied::Kind::Own;
  out.transition.joined.push_back({group_->own_leaf(), me_.uid});
  out.transition.epoch = group_->epoch();
  out.transition.committer = group_->own_leaf();
  out.transition.external = true;
  return out;
}

std::expected<Applied, E2eError> Member::confirm_commit() {
  pending_.reset();
  // Unlike a peer's commit, ours is applied to group_ itself, with no copy to fall back on.
  const auto info = group_->apply_pending_commit();
  if (!info) return std::unexpected(E2eError::refused());
  // From here on the group is in the new epoch whatever the checks say: the service has
  // made our commit the epoch's, and the room decides what to do about a failure.
  const QvPolicy policy = QV_TRY(read_policy(group_->context().extensions));
  std::vector<LeafInfo> roster = QV_TRY(check_tree(group_->tree(), policy, site_keys_, roster_));
  // The result is held back rather than returned on error, so that roster_ and pr_ follow the
  // group into the new epoch first. roster_ must still be the old one during this call.
  const auto tr = check_transition(roster_, roster, site_keys_, info->committer, false, info->authenticated_data,
                                   group_->epoch());
  roster_ = std::move(roster);
  // pr_ is taken from the confirmed leaf, not raised when the commit is built. With pr_ at 3 and
  // two presence removals, the commit carries 5, and pr_ becomes 5 only here; a commit that loses
  // the epoch changes nothing.
  for (const LeafInfo& l : roster_)
    if (l.index == group_->own_leaf()) pr_ = l.pr;
  if (!tr) return std::unexpected(tr.error());
  return Applied{Applied::Kind::Own, std::move(*tr)};
}

std::expected<Applied, E2eError> Member::handle(std::span<const uint8_t> message) {
  if (message.size() > kMaxHandshakeBytes) return std::unexpected(E2eError::malformed("handshake size"));
  if (joining_) {
    // The pending join is moved out because confirm_join() consumes it. Any other message puts it
    // back, so the join keeps waiting.
    Joining joined = std::move(*joining_);
    joining_.reset();
    if (qv_base::same_bytes_ct(message, joined.commit)) return confirm_join(std::move(joined));
    joining_.emplace(std::move(joined));
    return std::unexpected(E2eError::not_joined());
  }
  if (!group_) return std::unexpected(E2eError::no_group());
  // Our commit is dropped before the other message is decoded, so it has to be built anew even if
  // that message is refused below.
  if (pending_) {
    if (qv_base::same_bytes_ct(message, *pending_)) return confirm_commit();
    pending_.reset();  // another commit won the epoch
    group_->clear_pending_commit();
  }

  const auto msg = mls::decode<mls::MlsMessage>(message);
  if (!msg) return std::unexpected(E2eError::malformed("handshake"));
  const QvPolicy policy = QV_TRY(read_policy(group_->context().extensions));
  // All work up to the final assignments happens on this copy, so each early return leaves group_
  // and roster_ untouched.
  mls::Group copy = *group_;
  auto processed = copy.process(*msg);
  if (!processed) return std::unexpected(E2eError::refused());
  const auto* info = std::get_if<mls::CommitInfo>(&*processed);
  if (info == nullptr) return std::unexpected(E2eError::rejected("only commits on the handshake path"));

  if (info->removed_us) {
    // An external committer has no leaf in our roster, so its new leaf is checked here. If that
    // fails, joiner stays empty and check_removed_me() receives a null pointer.
    std::optional<LeafInfo> joiner;
    if (info->external) {
      auto checked = check_leaf(info->committer, info->committer_leaf, policy, site_keys_, roster_);
      if (checked) joiner = std::move(*checked);
    }
    QV_TRY_VOID(check_removed_me(roster_, group_->own_leaf(), site_keys_, info->committer, info->external,
                                 info->authenticated_data, info->removed, joiner ? &*joiner : nullptr));
    // The members who stay judge the same commit with the transition check (every removal
    // justified, all evidence valid, the presence count raised exactly): we leave only if
    // they accept it too, so that a commit they refuse never splits us off.
    if (info->tree_after) {
      const std::vector<LeafInfo> next_roster = QV_TRY(check_tree(*info->tree_after, policy, site_keys_, roster_));
      (void)QV_TRY(check_transition(roster_, next_roster, site_keys_, info->committer, info->external,
                                    info->authenticated_data, info->epoch));
    }
    reset();
    return Applied{Applied::Kind::Removed, {}};
  }

  const QvPolicy next_policy = QV_TRY(read_policy(copy.context().extensions));
  // The policy is fixed when the group is created: a commit that alters it is refused even if the
  // new policy would be valid by itself.
  if (!(next_policy == policy)) return std::unexpected(E2eError::rejected("qv_policy changed"));
  std::vector<LeafInfo> roster = QV_TRY(check_tree(copy.tree(), next_policy, site_keys_, roster_));
  Transition tr = QV_TRY(check_transition(roster_, roster, site_keys_, info->committer, info->external,
                                          info->authenticated_data, copy.epoch()));
  roster_ = std::move(roster);
  group_ = std::move(copy);
  return Applied{Applied::Kind::Peer, std::move(tr)};
}

// Callers must have checked group_ first. The copy in pending_ is what handle() compares with, so
// the returned bytes have to be sent unchanged.
std::expected<Bytes, E2eError> Member::commit(std::vector<uint32_t> removes, mls::Extensions leaf, Bytes ad) {
  auto bytes = group_->commit({std::move(removes), std::move(leaf), std::move(ad)});
  if (!bytes) return std::unexpected(E2eError::refused());
  pending_ = *bytes;
  return std::move(*bytes);
}

std::expected<Bytes, E2eError> Member::commit_remove(std::span<const uint32_t> leaves, const CommitAd& ad) {
  if (!group_) return std::unexpected(E2eError::no_group());
  // MLS does not allow a committer to remove itself, so our own leaf is refused in either list
  // before anything is built.
  const uint32_t me = group_->own_leaf();
  const auto lists_me = [&](std::span<const uint32_t> v) { return std::find(v.begin(), v.end(), me) != v.end(); };
  if (lists_me(leaves) || lists_me(ad.pres))
    return std::unexpected(E2eError::rejected("can't remove ourselves by commit"));
  // A leaf listed twice for presence is one removal: the count we add to our "pr" must be
  // the number the other members find, or they refuse our commit.
  CommitAd evidence = ad;
  std::sort(evidence.pres.begin(), evidence.pres.end());
  evidence.pres.erase(std::unique(evidence.pres.begin(), evidence.pres.end()), evidence.pres.end());
  // Builds the union of both lists. Leaves {5, 7} with presence {7, 7, 9} give three removals {5,
  // 7, 9}, while the count grows by 2, for 7 and 9.
  std::vector<uint32_t> all(leaves.begin(), leaves.end());
  all.insert(all.end(), evidence.pres.begin(), evidence.pres.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.empty() || all.size() > 4) return std::unexpected(E2eError::rejected("remove count"));
  // The sum is made in 64 bits so that it cannot wrap: 4294967295 + 1 is seen as over the limit
  // and refused, not written to the leaf as 0.
  const uint64_t pr = uint64_t(pr_) + evidence.pres.size();
  if (pr > std::numeric_limits<uint32_t>::max())
    return std::unexpected(E2eError::rejected("presence removal cap"));
  mls::Extensions leaf = QV_TRY(put_leaf_ext(QvLeaf{ticket_, app_, uint32_t(pr)}));
  return commit(std::move(all), std::move(leaf), evidence.encode());
}

std::expected<Bytes, E2eError> Member::commit_refresh(std::string_view new_ticket) {
  const signed_::Ticket fresh = QV_TRY(signed_::Ticket::verify(site_keys_, new_ticket));
  const signed_::Ticket current = QV_TRY(signed_::Ticket::verify(site_keys_, ticket_));
  // An equal issue time passes, but an older ticket is refused. ticket_ is not changed here; the
  // caller sets it once the commit is confirmed.
  if (!same_ticket_holder(fresh, current) || fresh.iat < current.iat)
    return std::unexpected(E2eError::rejected("refresh ticket mismatch"));
  if (!group_) return std::unexpected(E2eError::no_group());
  mls::Extensions leaf = QV_TRY(put_leaf_ext(QvLeaf{std::string(new_ticket), app_, pr_}));
  return commit({}, std::move(leaf), CommitAd{}.encode());
}

Removable Member::removable(std::optional<StatementRef> statement) const {
  Removable out;
  // Expiry is measured against a time derived from the roster, not this device's clock.
  const uint64_t now = group_time(roster_);
  for (const LeafInfo& l : roster_) {
    // Our own leaf is skipped even when its ticket has expired, since commit_remove() would refuse
    // the whole list.
    if (group_ && l.index == group_->own_leaf()) continue;
    bool listed = false;
    // A statement match takes precedence over expiry, and the statement is attached as evidence
    // only if it covers at least one leaf in the roster.
    if (statement && statement->statement.removes(l.ticket)) {
      listed = true;
      out.ad.stmt = std::string(statement->text);
    } else {
      listed = expired(l.ticket, now);
    }
    if (listed) out.leaves.push_back(l.index);
    // commit_remove() accepts four removals at most. With six expired leaves this returns the
    // first four in roster order; the other two can follow once those are gone.
    if (out.leaves.size() == 4) break;
  }
  return out;
}

std::expected<std::array<uint8_t, 32>, E2eError> Member::epoch_authenticator() const {
  if (!group_) return std::unexpected(E2eError::no_group());
  return to_array(group_->epoch_authenticator());
}

std::expected<std::array<uint8_t, 32>, E2eError> Member::exporter() const {
  if (!group_) return std::unexpected(E2eError::no_group());
  Bytes secret = group_->exporter(qv_base::as_bytes(kExporterLabel), {}, 32);
  // Checked before to_array(), which would otherwise pad a short secret with zeros and hide the
  // failure.
  if (secret.size() != 32) return std::unexpected(E2eError::refused());
  const auto out = to_array(secret);
  // Clears the heap copy of the secret; the returned array is the caller's to wipe.
  mls::crypto::wipe(secret);
  return out;
}

std::expected<Bytes, E2eError> Member::seal_app(std::span<const uint8_t> data) {
  if (!group_) return std::unexpected(E2eError::no_group());
  // Nobody opens a message over the limit, so none is made: checked before the work on
  // the data alone, then on the framed message.
  if (data.size() > kMaxAppMessageBytes) return std::unexpected(E2eError::malformed("app message size"));
  auto sealed = group_->seal_app(data);
  if (!sealed) return std::unexpected(E2eError::refused());
  // Framing adds bytes, so data of exactly 65536 bytes passes the first test and is refused here.
  if (sealed->size() > kMaxAppMessageBytes) return std::unexpected(E2eError::malformed("app message size"));
  return std::move(*sealed);
}

std::expected<OpenedApp, E2eError> Member::open_app(std::span<const uint8_t> message) {
  if (message.size() > kMaxAppMessageBytes) return std::unexpected(E2eError::malformed("app message size"));
  const auto msg = mls::decode<mls::MlsMessage>(message);
  if (!msg) return std::unexpected(E2eError::malformed("app message"));
  const auto* priv = std::get_if<mls::PrivateMessage>(&msg->body);
  if (priv == nullptr) return std::unexpected(E2eError::rejected("app messages must be private"));
  if (!group_) return std::unexpected(E2eError::no_group());
  // A private commit must never reach the group on this path, where the room's checks do
  // not run: its content type is in the clear, so it is refused before anything opens.
  if (priv->content_type != mls::ContentType::kApplication)
    return std::unexpected(E2eError::rejected("not an application message"));
  // Runs on group_ itself, not on a copy as in handle(): opening a message uses up its MLS key,
  // and that change must be kept.
  auto processed = group_->process(*msg);
  if (!processed) return std::unexpected(E2eError::refused());
  auto* app = std::get_if<mls::ApplicationMessage>(&*processed);
  if (app == nullptr) return std::unexpected(E2eError::rejected("not an application message"));
  return OpenedApp{app->sender, app->data};  // the library's copy is wiped when it goes
}

std::array<uint8_t, 32> roster_hash(std::span<const LeafInfo> roster) {
  // Pointers avoid copying the keys and stay valid because roster outlives the call. The sort
  // compares indexes alone, so the hash does not depend on the order of the input.
  std::vector<std::pair<uint32_t, const std::array<uint8_t, 32>*>> pairs;
  for (const LeafInfo& l : roster) pairs.emplace_back(l.index, &l.key);
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Bytes in;
  for (const auto& [index, key] : pairs) {
    // Each member adds 36 bytes, 4 of index and 32 of key, so three members hash 108 bytes.
    // Fixed-width entries need no separators, and an empty roster gives the hash of empty input.
    qv_base::put_be(in, index);
    in.insert(in.end(), key->begin(), key->end());
  }
  std::array<uint8_t, 32> out;
  SHA256(in.data(), in.size(), out.data());
  return out;
}

}  // namespace qv_e2e::group
