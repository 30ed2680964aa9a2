/*
 * Carries one client's group state from epoch to epoch: founding a group, joining by external
 * commit, committing, and handling messages from others. Each change of epoch is built in a
 * separate State and ends in finish_epoch, which chains the transcript, derives the new secrets
 * and produces the confirmation tag. A local commit waits in pending_ until apply_pending_commit
 * installs it, while a received one replaces state_ once all checks pass. Application messages
 * stay within the epoch and advance its secret tree. The client's hooks in config_ can veto
 * identities and proposal lists along the way.
 */
#include "support/mls/group.hpp"

#include <algorithm>
#include <set>

#include "base/ct.hpp"
#include "base/try.hpp"
#include "support/mls/crypto.hpp"
#include "support/mls/tree_math.hpp"

namespace mls {
namespace {

constexpr std::string_view kExternalInitLabel = "MLS 1.0 external init secret";

Error invalid(const char* what) { return Error{Error::Code::kInvalid, what}; }
Error unsupported(const char* what) { return Error{Error::Code::kUnsupported, what}; }

Bytes encode_context(const GroupContext& gc) { return encode(gc); }

// Every member of the tree supports the group context extensions.
Result<void> all_support(const RatchetTree& tree, const Extensions& extensions) {
  for (uint32_t l : tree.member_leaves()) QV_TRY_VOID(supports_group(tree.leaf(l)->capabilities, extensions));
  return {};
}

// The extension holds the key with a length prefix; join_external reads it back the same way and
// refuses trailing bytes.
Bytes external_pub_data(ByteView pub) {
  Writer w;
  w.opaque(pub);
  return w.take();
}

}  // namespace

// Leaves the encryption key, source and signature for the caller to fill, because they depend on
// how the leaf enters the tree.
LeafNode Group::make_leaf(Extensions extensions) const {
  LeafNode leaf;
  leaf.signature_key = me_.signature_pub;
  leaf.credential = me_.credential;
  leaf.capabilities.versions = {kProtocolVersion};
  leaf.capabilities.cipher_suites = config_.cipher_suites;
  leaf.capabilities.extensions = config_.extension_types;
  leaf.capabilities.credentials = {kCredentialBasic};
  leaf.extensions = std::move(extensions);
  return leaf;
}

// Must succeed before anything is signed. Comparing the derived public key with the configured one
// stops a mismatched pair here, rather than letting it produce leaves whose signatures nobody can
// verify.
Result<void> Group::load_signer() {
  crypto::Signer s = QV_TRY(crypto::Signer::from_priv(me_.signature_priv));
  if (s.public_key() != me_.signature_pub) return std::unexpected(invalid("signature key pair"));
  signer_ = std::move(s);
  return {};
}

// old_leaf is the leaf being replaced, or null when there is no predecessor to compare with, as
// for a founder, a joiner or the members a joiner finds in the tree. Without a hook, any basic
// credential is accepted.
Result<void> Group::check_identity(const LeafNode* old_leaf, const LeafNode& leaf) const {
  if (leaf.credential.type != kCredentialBasic) return std::unexpected(unsupported("credential type"));
  if (config_.identity) return config_.identity(old_leaf, leaf);
  return {};
}

Result<Group> Group::create(ClientConfig config, SigningIdentity me, Bytes group_id, Extensions group_extensions,
                            Extensions leaf_extensions) {
  Group g(std::move(config), std::move(me));
  QV_TRY_VOID(g.load_signer());
  LeafNode leaf = g.make_leaf(std::move(leaf_extensions));
  // Our own leaf must meet what the group requires before anything is derived.
  QV_TRY_VOID(supports_group(leaf.capabilities, group_extensions));
  // The secret is needed just to derive the key pair, so it is wiped at once; the private half
  // moves into s.priv further down.
  Bytes leaf_secret = crypto::random_bytes(crypto::kHashBytes);
  crypto::HpkeKeyPair enc = crypto::hpke_derive_key_pair(leaf_secret);
  crypto::wipe(leaf_secret);
  leaf.encryption_key = enc.pub;
  leaf.source = LeafNodeSource::kKeyPackage;
  // The widest possible range, so the founder's leaf does not expire.
  leaf.lifetime = {0, UINT64_MAX};
  // Signed after the key, source and lifetime are set, because the signature covers them; changing
  // any of them later would invalidate the leaf.
  leaf.signature = QV_TRY(crypto::sign_with_label(g.signer_, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, 0)));
  State& s = g.state_;
  s.tree = RatchetTree(leaf);
  QV_TRY_VOID(s.tree.verify_leaf(leaf, group_id, 0, group_extensions));
  QV_TRY_VOID(g.check_identity(nullptr, leaf));
  s.priv.leaf = 0;
  s.priv.keys[0] = std::move(enc.priv);
  s.context.group_id = std::move(group_id);
  s.context.epoch = 0;
  s.context.tree_hash = s.tree.tree_hash();
  s.context.extensions = std::move(group_extensions);
  // The encoded context is kept beside the structure because signatures, tags and key derivation
  // all take the bytes. It has to be encoded again after any change to s.context.
  s.context_bytes = encode_context(s.context);
  Bytes init = crypto::random_bytes(crypto::kHashBytes);
  // Epoch 0 has no earlier epoch and no commit, so a random init secret takes the place of the
  // inherited one and the commit secret is empty.
  s.secrets = derive_epoch_secrets(init, {}, {}, s.context_bytes);
  crypto::wipe(init);
  s.secret_tree = SecretTree(s.secrets.encryption, s.tree.n_leaves());
  // No commit has happened yet, so the tag is computed over an empty transcript hash. The interim
  // hash below then gives the first commit something to chain from.
  s.confirmation_tag = crypto::mac(s.secrets.confirmation_key, {});
  s.interim_transcript_hash = interim_transcript_hash({}, s.confirmation_tag);
  return g;
}

// Publishes what an outsider needs for join_external: context, tree, external public key and
// confirmation tag. It describes the current epoch, so the result goes stale once a commit is
// applied.
Result<Bytes> Group::group_info() const {
  const State& s = state_;
  GroupInfo gi;
  gi.group_context = s.context;
  // Derived from the epoch's external secret, so every member arrives at the same pair and
  // process_commit can derive the private half again when a joiner uses it.
  crypto::HpkeKeyPair external = crypto::hpke_derive_key_pair(s.secrets.external);
  crypto::wipe(external.priv);
  gi.extensions.push_back({kExtExternalPub, external_pub_data(external.pub)});
  gi.extensions.push_back({kExtRatchetTree, s.tree.encode()});
  gi.confirmation_tag = s.confirmation_tag;
  gi.signer = s.priv.leaf;
  // Signed last so that the signature covers the extensions, tag and signer index set above.
  gi.signature = QV_TRY(crypto::sign_with_label(signer_, "GroupInfoTBS", group_info_tbs(gi)));
  return encode(MlsMessage{kProtocolVersion, std::move(gi)});
}

// Expects next.tree and the rest of next.context to be final, and ac to be signed already. A
// sender passes verify_tag false and gets the tag through tag_out, which may point into ac itself:
// the hash that reads ac does not include the tag. A receiver passes true and compares.
Result<void> Group::finish_epoch(State& next, const State& prev, const AuthenticatedContent& ac,
                                 ByteView init_secret, ByteView commit_secret, bool verify_tag, Bytes* tag_out) {
  // The order is fixed: this hash is part of the context, the context feeds the secrets, the
  // secrets give the confirmation key, and that key authenticates this same hash.
  next.context.confirmed_transcript_hash = confirmed_transcript_hash(prev.interim_transcript_hash, ac);
  next.context_bytes = encode_context(next.context);
  next.secrets = derive_epoch_secrets(init_secret, commit_secret, {}, next.context_bytes);
  next.confirmation_tag = crypto::mac(next.secrets.confirmation_key, next.context.confirmed_transcript_hash);
  // A match shows that committer and receiver reached the same context and secrets. On failure
  // next is only partly filled and must be dropped.
  if (verify_tag && !qv_base::same_bytes_ct(next.confirmation_tag, ac.auth.confirmation_tag))
    return fail(Error::Code::kCrypto, "confirmation tag");
  if (tag_out != nullptr) *tag_out = next.confirmation_tag;
  next.interim_transcript_hash =
      interim_transcript_hash(next.context.confirmed_transcript_hash, next.confirmation_tag);
  // Starts all ratchets afresh from the new encryption secret, sized for the tree as it stands
  // after the commit.
  next.secret_tree = SecretTree(next.secrets.encryption, next.tree.n_leaves());
  return {};
}

// Builds a group already in the epoch after gi, together with the commit that takes the others
// there. The returned group is of use only if the members accept that commit. With remove_leaf set
// this is a resync: the client's old leaf goes and a new one is added in the same commit.
Result<Group::ExternalJoin> Group::join_external(ClientConfig config, SigningIdentity me, const GroupInfo& gi,
                                                 const RatchetTree* tree_in, Extensions leaf_extensions,
                                                 std::optional<uint32_t> remove_leaf, Bytes authenticated_data) {
  Group g(std::move(config), std::move(me));
  QV_TRY_VOID(g.load_signer());
  const GroupContext& gc = gi.group_context;
  if (gc.version != kProtocolVersion) return std::unexpected(unsupported("protocol version"));
  if (gc.cipher_suite != kSuite1) return std::unexpected(unsupported("cipher suite"));
  // A group we could not serve is refused before any commit is built: the members would
  // refuse our leaf and we would sit alone in an epoch the group never reaches.
  LeafNode leaf = g.make_leaf(std::move(leaf_extensions));
  QV_TRY_VOID(supports_group(leaf.capabilities, gc.extensions));

  RatchetTree tree;
  // A tree carried in the group info wins over the one the caller supplies; with neither, joining
  // is impossible.
  if (const Extension* e = find_extension(gi.extensions, kExtRatchetTree)) {
    tree = QV_TRY(RatchetTree::decode(e->data));
  } else if (tree_in != nullptr) {
    tree = *tree_in;
  } else {
    return std::unexpected(invalid("group info without tree"));
  }
  // Ties the tree to the context before anything is read from it. Without this, a tree from
  // another epoch could supply the signer's key and the path would be encrypted to the wrong
  // members.
  if (tree.tree_hash() != gc.tree_hash) return std::unexpected(invalid("tree hash mismatch"));
  if (!tree.parent_hashes_valid()) return std::unexpected(invalid("parent hash"));
  QV_TRY_VOID(tree.verify_leaves(gc.group_id, gc.extensions));
  for (uint32_t l : tree.member_leaves()) QV_TRY_VOID(g.check_identity(nullptr, *tree.leaf(l)));
  // The signer's key comes from the tree just checked, so a blank or out-of-place signer index
  // ends the join here.
  const LeafNode* signer = tree.leaf(gi.signer);
  if (signer == nullptr) return std::unexpected(invalid("group info signer"));
  if (!crypto::verify_with_label(signer->signature_key, "GroupInfoTBS", group_info_tbs(gi), gi.signature))
    return fail(Error::Code::kCrypto, "group info signature");
  const Extension* ext_pub = find_extension(gi.extensions, kExtExternalPub);
  if (ext_pub == nullptr) return std::unexpected(invalid("group info without external_pub"));
  Reader pr(ext_pub->data);
  const Bytes external_pub = pr.opaque();
  if (!pr.ok() || !pr.done() || external_pub.size() != crypto::kKemBytes)
    return fail(Error::Code::kMalformed, "external_pub");

  // The joiner does not know the current init secret, so it agrees on a new one with the holders
  // of the external key. kem_output travels in the ExternalInit proposal, and init_secret stays
  // local and goes into finish_epoch.
  auto [kem_output, init_secret] = QV_TRY(
      crypto::hpke_setup_export(external_pub, {}, qv_base::as_bytes(kExternalInitLabel), crypto::kHashBytes));

  Commit commit;
  std::vector<Proposal> proposals{Proposal{ExternalInitProposal{kem_output}}};
  if (remove_leaf) {
    const LeafNode* old = tree.leaf(*remove_leaf);
    if (old == nullptr) return std::unexpected(invalid("remove of a blank leaf"));
    // A joiner may replace only itself, judged by equal credentials. Receivers apply the same test
    // in process_commit.
    if (old->credential != g.me_.credential) return std::unexpected(invalid("resync of another client"));
    proposals.push_back(Proposal{RemoveProposal{*remove_leaf}});
  }
  if (g.config_.proposals)
    QV_TRY_VOID(g.config_.proposals(CommitDirection::kSend, CommitSource::kNewMember, tree, gc, proposals));
  for (const Proposal& p : proposals) commit.proposals.push_back({p});

  // The state before the commit, as far as the joiner knows it.
  State prev;
  prev.context = gc;
  prev.context_bytes = encode_context(gc);
  // The single piece of earlier history finish_epoch needs. It can be computed from public data:
  // the confirmed hash in the context and the tag in the group info.
  prev.interim_transcript_hash = interim_transcript_hash(gc.confirmed_transcript_hash, gi.confirmation_tag);

  State& next = g.state_;
  next.tree = tree;
  // Removal comes before the add, as in process_commit, so that both sides work on the same tree
  // and place the new leaf at the same index.
  if (remove_leaf) next.tree.remove_leaf(*remove_leaf);
  leaf.encryption_key = crypto::random_bytes(crypto::kKemBytes);  // replaced by the path
  const uint32_t me_leaf = QV_TRY(next.tree.add_leaf(leaf));
  // Gives our leaf and its path fresh keys, with the private ones stored in next.priv. The leaf
  // index has to be known first, which is why the add comes before it.
  const OwnPath path = QV_TRY(next.tree.apply_own_path(me_leaf, leaf, gc.group_id, g.signer_, next.priv));
  QV_TRY_VOID(next.tree.verify_leaf(*next.tree.leaf(me_leaf), gc.group_id, me_leaf, gc.extensions));
  QV_TRY_VOID(g.check_identity(nullptr, *next.tree.leaf(me_leaf)));
  next.context = gc;
  next.context.epoch = gc.epoch + 1;
  next.context.tree_hash = next.tree.tree_hash();
  // Path secrets are encrypted under a provisional context: new epoch and tree hash, but still the
  // old confirmed transcript hash. That hash cannot be updated yet, since it will cover the commit
  // holding these ciphertexts.
  commit.path = QV_TRY(next.tree.encrypt_path(path, encode_context(next.context), {}));

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::kPublicMessage;
  ac.content.group_id = gc.group_id;
  ac.content.epoch = gc.epoch;
  ac.content.sender = {SenderType::kNewMemberCommit, 0};
  ac.content.authenticated_data = std::move(authenticated_data);
  ac.content.body = std::move(commit);
  // Signed under the context of the old epoch, which is the one the receivers still hold.
  ac.auth.signature = QV_TRY(sign_content(g.signer_, ac.wire_format, ac.content, prev.context_bytes));
  // Has to run between signing and framing: it hashes the signature and fills in the confirmation
  // tag that the encoded message carries.
  QV_TRY_VOID(finish_epoch(next, prev, ac, init_secret, path.commit_secret, false, &ac.auth.confirmation_tag));
  crypto::wipe(init_secret);
  // The membership key is left empty because to_public computes a membership tag only for member
  // senders.
  Bytes bytes = encode(MlsMessage{kProtocolVersion, to_public(ac, {}, prev.context_bytes)});
  return ExternalJoin{std::move(g), std::move(bytes)};
}

// Leaves state_ untouched, so the group goes on in the old epoch until apply_pending_commit is
// called. With empty options the commit still carries a path and so refreshes our keys.
Result<Bytes> Group::commit(const CommitOptions& options) {
  const State& prev = state_;
  const uint32_t me = prev.priv.leaf;
  std::vector<Proposal> proposals;
  std::set<uint32_t> seen;
  for (uint32_t r : options.removes) {
    if (r == me) return std::unexpected(invalid("cannot remove ourselves"));
    if (prev.tree.leaf(r) == nullptr) return std::unexpected(invalid("remove of a blank leaf"));
    // insert reports false for a leaf already listed, so removes of {3, 5, 3} fail at the second
    // 3.
    if (!seen.insert(r).second) return std::unexpected(invalid("duplicate remove"));
    proposals.push_back(Proposal{RemoveProposal{r}});
  }
  if (options.group_context_extensions)
    proposals.push_back(Proposal{GroupContextExtensionsProposal{*options.group_context_extensions}});
  if (config_.proposals)
    QV_TRY_VOID(
        config_.proposals(CommitDirection::kSend, CommitSource::kMember, prev.tree, prev.context, proposals));
  const Extensions& extensions =
      options.group_context_extensions ? *options.group_context_extensions : prev.context.extensions;

  Pending p;
  State& next = p.state;
  // Works on copies of the tree and private keys, so an error at any later step leaves the current
  // epoch usable.
  next.tree = prev.tree;
  next.priv = prev.priv;
  // Done before the path is built, so the new path secrets are not encrypted to the members being
  // removed.
  for (uint32_t r : options.removes) next.tree.remove_leaf(r);
  LeafNode leaf = *prev.tree.leaf(me);
  if (options.leaf_extensions) leaf.extensions = *options.leaf_extensions;
  const OwnPath path = QV_TRY(next.tree.apply_own_path(me, leaf, prev.context.group_id, signer_, next.priv));
  QV_TRY_VOID(next.tree.verify_leaf(*next.tree.leaf(me), prev.context.group_id, me, extensions));
  // Runs on the tree after the removals, so a member lacking support for a new extension does not
  // block the commit that removes it.
  if (options.group_context_extensions) QV_TRY_VOID(all_support(next.tree, extensions));
  next.context = prev.context;
  next.context.extensions = extensions;
  next.context.epoch = prev.context.epoch + 1;
  next.context.tree_hash = next.tree.tree_hash();
  Commit commit;
  for (const Proposal& pr : proposals) commit.proposals.push_back({pr});
  // The context here already has the new extensions, epoch and tree hash, as process_commit will
  // have when it decrypts.
  commit.path = QV_TRY(next.tree.encrypt_path(path, encode_context(next.context), {}));

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::kPublicMessage;
  ac.content.group_id = prev.context.group_id;
  ac.content.epoch = prev.context.epoch;
  ac.content.sender = {SenderType::kMember, me};
  ac.content.authenticated_data = options.authenticated_data;
  ac.content.body = std::move(commit);
  ac.auth.signature = QV_TRY(sign_content(signer_, ac.wire_format, ac.content, prev.context_bytes));
  // Mixes the old init secret with the fresh path secret, so knowing just one of them does not
  // give the new epoch's secrets.
  QV_TRY_VOID(
      finish_epoch(next, prev, ac, prev.secrets.init, path.commit_secret, false, &ac.auth.confirmation_tag));
  Bytes bytes =
      encode(MlsMessage{kProtocolVersion, to_public(ac, prev.secrets.membership_key, prev.context_bytes)});

  p.info.committer = me;
  p.info.committer_leaf = *next.tree.leaf(me);
  p.info.removed = options.removes;
  p.info.proposals = std::move(proposals);
  p.info.authenticated_data = options.authenticated_data;
  p.info.epoch = next.context.epoch;
  // An earlier commit still waiting is replaced, so just the latest one can be applied.
  pending_ = std::move(p);
  return bytes;
}

// For use once our commit has been accepted as the group's next one. Our own commit cannot come
// back through process, which refuses messages from our leaf.
Result<CommitInfo> Group::apply_pending_commit() {
  if (!pending_) return fail(Error::Code::kState, "no pending commit");
  CommitInfo info = std::move(pending_->info);
  state_ = std::move(pending_->state);
  pending_.reset();
  return info;
}

// Fills next without touching state_, so the caller can drop it on any error. A member's signature
// must have been verified already, while a joiner's is checked here because its key is in the
// commit itself.
Result<CommitInfo> Group::process_commit(State& next, const AuthenticatedContent& ac) const {
  const State& prev = state_;
  const Commit& commit = std::get<Commit>(ac.content.body);
  const bool external = ac.content.sender.type == SenderType::kNewMemberCommit;
  CommitInfo info;
  info.external = external;
  info.authenticated_data = ac.content.authenticated_data;

  // Proposals: by value only; Remove from members; ExternalInit and at most one Remove
  // from a joiner.
  const ExternalInitProposal* ext_init = nullptr;
  const GroupContextExtensionsProposal* gce = nullptr;
  std::set<uint32_t> seen;
  for (const ProposalOrRef& por : commit.proposals) {
    const Proposal* p = std::get_if<Proposal>(&por.value);
    if (p == nullptr) return std::unexpected(unsupported("proposal by reference"));
    if (const auto* r = std::get_if<RemoveProposal>(&p->body)) {
      // Indexes refer to the tree before the commit. Refusing blanks here also lets the resync
      // check below dereference the removed leaf.
      if (prev.tree.leaf(r->removed) == nullptr) return std::unexpected(invalid("remove of a blank leaf"));
      if (!seen.insert(r->removed).second) return std::unexpected(invalid("duplicate remove"));
      if (!external && r->removed == ac.content.sender.index)
        return std::unexpected(invalid("committer removes itself"));
      info.removed.push_back(r->removed);
      if (r->removed == prev.priv.leaf) info.removed_us = true;
    } else if (const auto* e = std::get_if<ExternalInitProposal>(&p->body)) {
      if (!external || ext_init != nullptr) return std::unexpected(invalid("external init misplaced"));
      ext_init = e;
    } else if (const auto* g = std::get_if<GroupContextExtensionsProposal>(&p->body)) {
      if (external || gce != nullptr) return std::unexpected(invalid("group context extensions misplaced"));
      gce = g;
    } else {
      return std::unexpected(unsupported("proposal type"));
    }
    info.proposals.push_back(*p);
  }
  // An external commit with one ExternalInit and one Remove passes; one with no ExternalInit, or
  // with two Removes, does not.
  if (external && (ext_init == nullptr || info.removed.size() > 1))
    return std::unexpected(invalid("external commit proposals"));
  if (!commit.path) return std::unexpected(invalid("commit without path"));
  const UpdatePath& path = *commit.path;
  // The joiner signs with the key of its new leaf. Nothing of an external commit reaches
  // the hooks before that signature holds (a member's was checked before we got here).
  if (external && !verify_content(path.leaf_node.signature_key, ac, prev.context_bytes))
    return fail(Error::Code::kCrypto, "commit signature");
  if (config_.proposals)
    QV_TRY_VOID(config_.proposals(CommitDirection::kReceive,
                                  external ? CommitSource::kNewMember : CommitSource::kMember, prev.tree,
                                  prev.context, info.proposals));

  next.tree = prev.tree;
  next.priv = prev.priv;
  if (external) {
    // A resync removes only the joiner's own leaf.
    if (!info.removed.empty() && prev.tree.leaf(info.removed[0])->credential != path.leaf_node.credential)
      return std::unexpected(invalid("resync of another client"));
    QV_TRY_VOID(check_identity(nullptr, path.leaf_node));
  } else {
    // Not null: process has already looked this leaf up to verify the signature. The committer
    // must bring a new encryption key, otherwise its leaf would gain nothing from the update.
    const LeafNode* old = prev.tree.leaf(ac.content.sender.index);
    if (old->encryption_key == path.leaf_node.encryption_key)
      return std::unexpected(invalid("path leaf keeps its old key"));
    QV_TRY_VOID(check_identity(old, path.leaf_node));
  }
  for (uint32_t r : info.removed) next.tree.remove_leaf(r);
  if (external) {
    info.committer = QV_TRY(next.tree.add_leaf(path.leaf_node));
  } else {
    info.committer = ac.content.sender.index;
  }
  // The path is checked even when it removes us, so that its leaf (and so the committer
  // it names) is one the rest of the group accepts.
  const Extensions& extensions = gce != nullptr ? gce->extensions : prev.context.extensions;
  // The path is checked against the extensions as they will be after this commit, not as they
  // were.
  QV_TRY_VOID(next.tree.merge_path(info.committer, path, prev.context.group_id, extensions));
  if (gce != nullptr) QV_TRY_VOID(all_support(next.tree, extensions));
  info.committer_leaf = path.leaf_node;
  // A removed member cannot decrypt the path, so the work stops here with next incomplete.
  // tree_after still lets the caller see the group it was removed from.
  if (info.removed_us) {
    info.epoch = prev.context.epoch + 1;
    info.tree_after = next.tree;
    return info;
  }
  next.context = prev.context;
  next.context.extensions = extensions;
  next.context.epoch = prev.context.epoch + 1;
  next.context.tree_hash = next.tree.tree_hash();
  next.tree.prune(next.priv);
  // Uses the same provisional context as the committer, with the old confirmed transcript hash;
  // finish_epoch updates it afterwards.
  const Bytes commit_secret =
      QV_TRY(next.tree.decrypt_path(info.committer, path, encode_context(next.context), {}, next.priv));
  Bytes init_secret;
  if (external) {
    // The receiving side of the joiner's export: the same label, length and empty info, with the
    // private key derived from the old epoch's external secret, give the same init secret.
    crypto::HpkeKeyPair ext = crypto::hpke_derive_key_pair(prev.secrets.external);
    auto exported = crypto::hpke_receive_export(ext.priv, ext_init->kem_output, {},
                                                qv_base::as_bytes(kExternalInitLabel), crypto::kHashBytes);
    crypto::wipe(ext.priv);
    if (!exported) return std::unexpected(exported.error());
    init_secret = std::move(*exported);
  } else {
    init_secret = prev.secrets.init;
  }
  // Checking the tag is the last test, and it covers the decrypted path, the init secret and the
  // new context together.
  const auto done = finish_epoch(next, prev, ac, init_secret, commit_secret, true, nullptr);
  crypto::wipe(init_secret);
  if (!done) return std::unexpected(done.error());
  info.epoch = next.context.epoch;
  return info;
}

// Accepts messages for the current epoch only. Errors leave state_ as it was, because the secret
// tree copy and the next state are stored after the checks they depend on.
Result<Processed> Group::process(const MlsMessage& message) {
  const State& s = state_;
  AuthenticatedContent ac;
  SecretTree secrets = s.secret_tree;  // advanced only if the message is accepted
  if (const auto* pub = std::get_if<PublicMessage>(&message.body)) {
    if (pub->content.group_id != s.context.group_id) return std::unexpected(invalid("group id"));
    if (pub->content.epoch != s.context.epoch) return std::unexpected(invalid("epoch"));
    const Sender& sender = pub->content.sender;
    if (sender.type != SenderType::kMember && sender.type != SenderType::kNewMemberCommit)
      return std::unexpected(unsupported("sender type"));
    // Member messages must carry a valid membership tag before their type or signature is looked
    // at.
    ac = QV_TRY(from_public(*pub, s.secrets.membership_key, s.context_bytes));
    if (ac.content.content_type() == ContentType::kApplication)
      return std::unexpected(invalid("application data in a public message"));
    if (sender.type == SenderType::kNewMemberCommit && ac.content.content_type() != ContentType::kCommit)
      return std::unexpected(invalid("new member sender without commit"));
  } else if (const auto* priv = std::get_if<PrivateMessage>(&message.body)) {
    if (priv->group_id != s.context.group_id) return std::unexpected(invalid("group id"));
    if (priv->epoch != s.context.epoch) return std::unexpected(invalid("epoch"));
    ac = QV_TRY(open_private(*priv, secrets, s.secrets.sender_data));
  } else {
    return std::unexpected(invalid("not a group message"));
  }

  const Sender& sender = ac.content.sender;
  // Joiners are skipped here because they have no leaf yet; process_commit verifies them with the
  // key in their path.
  if (sender.type == SenderType::kMember) {
    const LeafNode* leaf = s.tree.leaf(sender.index);
    if (leaf == nullptr) return std::unexpected(invalid("sender is not a member"));
    if (sender.index == s.priv.leaf) return std::unexpected(invalid("message from ourselves"));
    if (!verify_content(leaf->signature_key, ac, s.context_bytes))
      return fail(Error::Code::kCrypto, "content signature");
  }

  switch (ac.content.content_type()) {
    case ContentType::kApplication: {
      ApplicationMessage app;
      app.sender = sender.index;
      app.data = std::move(std::get<ApplicationData>(ac.content.body).data);
      app.authenticated_data = ac.content.authenticated_data;
      // Stored once the signature holds, so a message that fails it does not use up the sender's
      // generation.
      state_.secret_tree = std::move(secrets);
      return Processed{std::move(app)};
    }
    case ContentType::kProposal: return std::unexpected(unsupported("standalone proposals"));
    case ContentType::kCommit: break;
  }
  State next;
  CommitInfo info = QV_TRY(process_commit(next, ac));
  // When the commit removes us, the old epoch stays in place, since there are no new secrets to
  // move to.
  if (!info.removed_us) {
    state_ = std::move(next);
    // A commit of ours still waiting was built on the epoch just left, and applying it would put
    // us on a branch the group did not take.
    pending_.reset();
  }
  return Processed{std::move(info)};
}

// Signs first and encrypts after, so the signature is hidden inside the ciphertext. Unlike
// process, this advances the live secret tree directly, so each call uses a new generation.
Result<Bytes> Group::seal_app(ByteView data, ByteView authenticated_data) {
  State& s = state_;
  AuthenticatedContent ac;
  ac.wire_format = WireFormat::kPrivateMessage;
  ac.content.group_id = s.context.group_id;
  ac.content.epoch = s.context.epoch;
  ac.content.sender = {SenderType::kMember, s.priv.leaf};
  ac.content.authenticated_data = Bytes(authenticated_data.begin(), authenticated_data.end());
  ac.content.body = ApplicationData{Bytes(data.begin(), data.end())};
  ac.auth.signature = QV_TRY(sign_content(signer_, ac.wire_format, ac.content, s.context_bytes));
  // Pad the content to a multiple of 32 bytes to blur lengths a little.
  const size_t body = data.size() + ac.auth.signature.size() + 8;
  // For 100 bytes of data and a 64-byte signature, body is 172, the remainder is 12 and 20 zero
  // bytes are added. The outer modulo turns 32 into 0 when body is already a multiple.
  const PrivateMessage pm = QV_TRY(seal_private(ac, s.secret_tree, s.secrets.sender_data, (32 - body % 32) % 32));
  crypto::wipe(std::get<ApplicationData>(ac.content.body).data);
  return encode(MlsMessage{kProtocolVersion, pm});
}

// Bound to the current epoch: the same label and context give a different value once a commit is
// applied, so members must be in the same epoch to agree on it.
Bytes Group::exporter(ByteView label, ByteView context, size_t len) const {
  return mls_exporter(state_.secrets.exporter, label, context, len);
}

}  // namespace mls
