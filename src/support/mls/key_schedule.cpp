/*
 * Derives one epoch's secrets and hands out message keys. derive_epoch_secrets comes first; its
 * encryption secret seeds a SecretTree and its sender_data secret feeds sender_data_key. The tree
 * splits parent secrets into children on the way to a leaf, and a ratchet per leaf and type then
 * yields keys in generation order. Used secrets are wiped, so next and get change the tree.
 */
#include "support/mls/key_schedule.hpp"

#include "base/try.hpp"
#include "support/mls/crypto.hpp"
#include "support/mls/tree_math.hpp"

namespace mls {

namespace tm = tree_math;
using crypto::kHashBytes;

void EpochSecrets::wipe() {
  for (Bytes* b : {&joiner, &welcome, &epoch, &sender_data, &encryption, &exporter, &external, &confirmation_key,
                   &membership_key, &resumption_psk, &epoch_authenticator, &init})
    crypto::wipe(*b);
}

// An empty commit or PSK secret counts as kHashBytes zero bytes. The caller owns the result and
// has to wipe it.
EpochSecrets derive_epoch_secrets(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                  ByteView group_context) {
  EpochSecrets s;
  const Bytes zero(kHashBytes, 0);
  Bytes pre = crypto::extract(init_secret, commit_secret.empty() ? ByteView(zero) : commit_secret);
  s.joiner = crypto::expand_with_label(pre, "joiner", group_context, kHashBytes);
  crypto::wipe(pre);
  Bytes member = crypto::extract(s.joiner, psk_secret.empty() ? ByteView(zero) : psk_secret);
  // Taken from the member secret, not the epoch secret, so the joiner and PSK secrets are enough
  // to derive it without the group context.
  s.welcome = crypto::derive_secret(member, "welcome");
  s.epoch = crypto::expand_with_label(member, "epoch", group_context, kHashBytes);
  crypto::wipe(member);
  s.sender_data = crypto::derive_secret(s.epoch, "sender data");
  s.encryption = crypto::derive_secret(s.epoch, "encryption");
  s.exporter = crypto::derive_secret(s.epoch, "exporter");
  s.external = crypto::derive_secret(s.epoch, "external");
  s.confirmation_key = crypto::derive_secret(s.epoch, "confirm");
  s.membership_key = crypto::derive_secret(s.epoch, "membership");
  s.resumption_psk = crypto::derive_secret(s.epoch, "resumption");
  s.epoch_authenticator = crypto::derive_secret(s.epoch, "authentication");
  s.init = crypto::derive_secret(s.epoch, "init");
  return s;
}

Bytes mls_exporter(ByteView exporter_secret, ByteView label, ByteView context, size_t len) {
  Bytes secret = crypto::derive_secret(exporter_secret, qv_base::as_text(label));
  Bytes out = crypto::expand_with_label(secret, "exported", crypto::hash(context), len);
  crypto::wipe(secret);
  return out;
}

KeyAndNonce sender_data_key(ByteView sender_data_secret, ByteView ciphertext) {
  // A ciphertext shorter than kHashBytes is used whole.
  const ByteView sample = ciphertext.first(std::min(ciphertext.size(), kHashBytes));
  return {0, crypto::expand_with_label(sender_data_secret, "key", sample, crypto::kKeyBytes),
          crypto::expand_with_label(sender_data_secret, "nonce", sample, crypto::kNonceBytes)};
}

SecretTree::SecretTree(ByteView encryption_secret, uint32_t n_leaves) : n_leaves_(n_leaves) {
  nodes_[tm::root(n_leaves)] = Bytes(encryption_secret.begin(), encryption_secret.end());
}

SecretTree::~SecretTree() {
  for (auto& [_, s] : nodes_) crypto::wipe(s);
  for (auto& [_, r] : ratchets_) {
    crypto::wipe(r.secret);
    for (auto& [_, k] : r.skipped) crypto::wipe(k.key);
  }
}

// The pointer aims into ratchets_ and survives later insertions, since std::map does not move its
// elements. In a fresh tree of 4 leaves, leaf 2 is node 4: the search climbs 4, 5, 3, then node 3
// splits into 1 and 5, node 5 into 4 and 6, and node 4 becomes two ratchets. Nodes 1 and 6 stay in
// nodes_ for the other leaves.
Result<SecretTree::Ratchet*> SecretTree::ratchet(uint32_t leaf, RatchetType type) {
  if (leaf >= n_leaves_) return fail(Error::Code::kInvalid, "sender leaf out of range");
  const auto id = std::pair{leaf, int(type)};
  if (auto it = ratchets_.find(id); it != ratchets_.end()) return &it->second;
  // Find the nearest ancestor whose secret is still held and derive downwards, consuming
  // each secret as its children are made.
  const uint32_t target = tm::leaf_node(leaf);
  uint32_t at = target;
  const uint32_t root = tm::root(n_leaves_);
  while (!nodes_.contains(at)) {
    if (at == root) return fail(Error::Code::kState, "leaf secret already consumed");
    at = tm::parent(at);
  }
  while (at != target) {
    Bytes secret = std::move(nodes_[at]);
    nodes_.erase(at);
    nodes_[tm::left(at)] = crypto::expand_with_label(secret, "tree", qv_base::as_bytes("left"), kHashBytes);
    nodes_[tm::right(at)] = crypto::expand_with_label(secret, "tree", qv_base::as_bytes("right"), kHashBytes);
    crypto::wipe(secret);
    at = tm::in_subtree(target, tm::left(at)) ? tm::left(at) : tm::right(at);
  }
  Bytes leaf_secret = std::move(nodes_[target]);
  nodes_.erase(target);
  // Both ratchets are made at once because the leaf secret is wiped next; a later request for the
  // other type is met by the lookup at the top.
  ratchets_[{leaf, int(RatchetType::kHandshake)}].secret = crypto::derive_secret(leaf_secret, "handshake");
  ratchets_[{leaf, int(RatchetType::kApplication)}].secret = crypto::derive_secret(leaf_secret, "application");
  crypto::wipe(leaf_secret);
  return &ratchets_[id];
}

KeyAndNonce SecretTree::advance(Ratchet& r) {
  KeyAndNonce k{r.next_generation,
                crypto::derive_tree_secret(r.secret, "key", r.next_generation, crypto::kKeyBytes),
                crypto::derive_tree_secret(r.secret, "nonce", r.next_generation, crypto::kNonceBytes)};
  // Key, nonce and next secret all need the current secret, so it is replaced after the three
  // derivations and before the counter moves.
  Bytes next = crypto::derive_tree_secret(r.secret, "secret", r.next_generation, kHashBytes);
  crypto::wipe(r.secret);
  r.secret = std::move(next);
  ++r.next_generation;
  return k;
}

Result<KeyAndNonce> SecretTree::next(uint32_t leaf, RatchetType type) {
  Ratchet* r = QV_TRY(ratchet(leaf, type));
  // Stops before the increment in advance would wrap the counter to 0.
  if (r->next_generation == UINT32_MAX) return fail(Error::Code::kState, "ratchet exhausted");
  return advance(*r);
}

// With next_generation at 5, asking for 8 stores 5, 6 and 7 as skipped, returns 8 and leaves the
// counter at 9. Asking for 6 later takes it out of skipped, and a second request for 6 fails.
Result<KeyAndNonce> SecretTree::get(uint32_t leaf, RatchetType type, uint32_t generation) {
  Ratchet* r = QV_TRY(ratchet(leaf, type));
  if (generation < r->next_generation) {
    auto it = r->skipped.find(generation);
    if (it == r->skipped.end()) return fail(Error::Code::kState, "generation already used");
    KeyAndNonce k = std::move(it->second);
    r->skipped.erase(it);
    return k;
  }
  // Checked before the ratchet moves, so a refused generation costs no keys. The subtraction
  // cannot underflow, as smaller generations were handled above; a distance of exactly kMaxForward
  // passes.
  if (generation - r->next_generation > kMaxForward)
    return fail(Error::Code::kInvalid, "generation too far ahead");
  while (r->next_generation < generation) {
    KeyAndNonce k = advance(*r);
    r->skipped.emplace(k.generation, std::move(k));
    // The map is ordered by generation, so begin() is the oldest key. A jump from 0 to 100 keeps
    // 36 to 99, and later requests for 0 to 35 fail.
    if (r->skipped.size() > kMaxSkipped) {
      crypto::wipe(r->skipped.begin()->second.key);
      r->skipped.erase(r->skipped.begin());
    }
  }
  return advance(*r);
}

}  // namespace mls
