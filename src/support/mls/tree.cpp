/*
 * Maintains the MLS ratchet tree as one array, with leaf i at even index 2i and parents at odd
 * indexes, and applies and checks the changes commits make to it. A committer calls apply_own_path
 * and then encrypt_path; a receiver calls merge_path and then decrypt_path. Both sides rely on
 * computing the same filtered direct path and copath resolutions. Private keys live outside the
 * tree in TreePrivate, keyed by node index, and prune drops those whose node is blank or gone.
 * from_nodes checks only structure: verify_leaves and parent_hashes_valid are separate steps for
 * an imported tree.
 */
#include "support/mls/tree.hpp"

#include <algorithm>
#include <set>

#include "base/try.hpp"
#include "support/mls/tree_math.hpp"

namespace mls {

namespace tm = tree_math;

// Overwrites the private keys before the map releases their memory.
TreePrivate::~TreePrivate() {
  for (auto& [_, k] : keys) crypto::wipe(k);
}
// Path secrets yield the private keys of the path nodes, so they are wiped along with the commit
// secret.
OwnPath::~OwnPath() {
  for (Bytes& s : path_secrets) crypto::wipe(s);
  crypto::wipe(commit_secret);
}

namespace {

Error invalid(const char* what) { return Error{Error::Code::kInvalid, what}; }

// Keeps the list strictly ascending, the form from_nodes demands of unmerged leaves. Inserting 3
// into {1, 5} gives {1, 3, 5}; inserting 5 changes nothing.
void insert_sorted(std::vector<uint32_t>& v, uint32_t x) {
  auto it = std::lower_bound(v.begin(), v.end(), x);
  if (it == v.end() || *it != x) v.insert(it, x);
}

bool contains(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The child of parent p on the side of node x.
uint32_t child_towards(uint32_t p, uint32_t x) {
  return tm::in_subtree(x, tm::left(p)) ? tm::left(p) : tm::right(p);
}

}  // namespace

RatchetTree::RatchetTree(LeafNode leaf) : n_leaves_(1), nodes_{OptNode(Node(std::move(leaf)))} {}

Result<RatchetTree> RatchetTree::from_nodes(std::vector<OptNode> nodes) {
  // A tree with n leaves in use has 2n - 1 nodes, so a valid count is odd.
  if (nodes.empty() || nodes.size() % 2 == 0) return std::unexpected(invalid("tree node count"));
  // Exports drop trailing blanks, so a blank at the end is not the canonical form.
  if (!nodes.back().has_value()) return std::unexpected(invalid("tree ends with a blank"));
  const uint32_t leaves_used = uint32_t((nodes.size() + 1) / 2);
  if (leaves_used > kMaxLeaves) return std::unexpected(invalid("tree too large"));
  RatchetTree t;
  // The sender omits trailing blanks, so the full size has to be restored. Five nodes mean 3
  // leaves in use, rounded up to 4, and the array is then padded with blanks to 7.
  t.n_leaves_ = std::bit_ceil(leaves_used);
  for (uint32_t x = 0; x < nodes.size(); ++x) {
    if (!nodes[x]) continue;
    // Even positions must hold leaves and odd ones parents. The accessors return null on the wrong
    // type, and later code dereferences their result after checking only that the node is not
    // blank.
    const bool is_leaf_node = std::holds_alternative<LeafNode>(*nodes[x]);
    if (is_leaf_node != tm::is_leaf(x)) return std::unexpected(invalid("tree node type at index"));
  }
  nodes.resize(tm::node_width(t.n_leaves_));
  t.nodes_ = std::move(nodes);
  // Unmerged leaves must be real leaves below the parent, listed once, in order.
  for (uint32_t x = 1; x < t.width(); x += 2) {
    const ParentNode* p = t.parent(x);
    if (p == nullptr) continue;
    for (size_t i = 0; i < p->unmerged_leaves.size(); ++i) {
      const uint32_t u = p->unmerged_leaves[i];
      // The order of these tests matters: the range check comes first so that the node lookups
      // after it stay inside the array. The >= comparison rejects both duplicates and descending
      // order.
      if (u >= t.n_leaves_ || !tm::in_subtree(tm::leaf_node(u), x) || t.blank(tm::leaf_node(u)) ||
          (i > 0 && p->unmerged_leaves[i - 1] >= u))
        return std::unexpected(invalid("unmerged leaf"));
      // Every non-blank parent between the leaf and this one lists it too.
      for (uint32_t y = tm::parent(tm::leaf_node(u)); y != x; y = tm::parent(y)) {
        const ParentNode* q = t.parent(y);
        if (q != nullptr && !contains(q->unmerged_leaves, u))
          return std::unexpected(invalid("unmerged leaf missing below"));
      }
    }
  }
  return t;
}

// Rejects leftover bytes after the node list as well as a failed read, then leaves the structural
// checks to from_nodes.
Result<RatchetTree> RatchetTree::decode(ByteView ratchet_tree) {
  Reader r(ratchet_tree);
  std::vector<OptNode> nodes;
  read_tree(r, nodes);
  if (!r.ok() || !r.done()) return fail(Error::Code::kMalformed, "ratchet tree");
  return from_nodes(std::move(nodes));
}

// A four-leaf tree with nodes 5 and 6 blank exports 5 of its 7 entries, and from_nodes pads it
// back to 7.
std::vector<OptNode> RatchetTree::nodes_for_export() const {
  std::vector<OptNode> out = nodes_;
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

Bytes RatchetTree::encode() const {
  Writer w;
  write_tree(w, nodes_for_export());
  return w.take();
}

// Takes a leaf index and returns null when it is out of range or blank. The pointer refers into
// nodes_, so it must not be kept across a call that resizes the array or replaces the node.
const LeafNode* RatchetTree::leaf(uint32_t leaf) const {
  if (leaf >= n_leaves_) return nullptr;
  const OptNode& n = nodes_[tm::leaf_node(leaf)];
  return n ? std::get_if<LeafNode>(&*n) : nullptr;
}

// Unlike leaf(), takes a node index. Null means out of range, a leaf position or a blank node.
const ParentNode* RatchetTree::parent(uint32_t x) const {
  if (x >= nodes_.size() || tm::is_leaf(x)) return nullptr;
  const OptNode& n = nodes_[x];
  return n ? std::get_if<ParentNode>(&*n) : nullptr;
}

std::vector<uint32_t> RatchetTree::member_leaves() const {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n_leaves_; ++i)
    if (leaf(i) != nullptr) out.push_back(i);
  return out;
}

// Hashes the subtree as if the excluded leaves had not been added: they are hashed as blank and
// removed from the parents' unmerged lists. Parent hashes need this, because they were computed
// before those leaves joined. The leading byte separates leaves (1) from parents (2), and a 1 or 0
// before the node marks present or blank.
Bytes RatchetTree::tree_hash_excluding(uint32_t x, const std::vector<uint32_t>& excluded) const {
  Writer w;
  if (tm::is_leaf(x)) {
    w.u8(1);
    w.u32(tm::node_leaf(x));
    const LeafNode* l = leaf(tm::node_leaf(x));
    if (l != nullptr && !contains(excluded, tm::node_leaf(x))) {
      w.u8(1);
      write(w, *l);
    } else {
      w.u8(0);
    }
  } else {
    w.u8(2);
    const ParentNode* p = parent(x);
    if (p != nullptr) {
      w.u8(1);
      if (excluded.empty()) {
        write(w, *p);
      } else {
        // Works on a copy, so the stored list is untouched.
        ParentNode q = *p;
        std::erase_if(q.unmerged_leaves, [&](uint32_t u) { return contains(excluded, u); });
        write(w, q);
      }
    } else {
      w.u8(0);
    }
    w.opaque(tree_hash_excluding(tm::left(x), excluded));
    w.opaque(tree_hash_excluding(tm::right(x), excluded));
  }
  return crypto::hash(w.bytes());
}

Bytes RatchetTree::tree_hash(uint32_t x) const { return tree_hash_excluding(x, {}); }
Bytes RatchetTree::tree_hash() const { return tree_hash(tm::root(n_leaves_)); }

// Lists the nodes whose keys together reach the members below x. A non-blank node gives itself and
// then its unmerged leaves; a blank parent gives its left side and then its right. If node 3 is
// blank, node 1 has unmerged leaf 1, and of nodes 4 to 6 only 6 is filled, the result is {1, 2,
// 6}. This order fixes the order of ciphertexts in an update path.
std::vector<uint32_t> RatchetTree::resolution(uint32_t x) const {
  if (!blank(x)) {
    std::vector<uint32_t> out{x};
    if (const ParentNode* p = parent(x))
      for (uint32_t u : p->unmerged_leaves) out.push_back(tm::leaf_node(u));
    return out;
  }
  // A blank leaf has nobody to encrypt to.
  if (tm::is_leaf(x)) return {};
  std::vector<uint32_t> out = resolution(tm::left(x));
  const std::vector<uint32_t> r = resolution(tm::right(x));
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Leaves out ancestors whose other child has an empty resolution, since a key there would have no
// one new to reach. For leaf 0 of four with leaf 1 blank, node 1 is dropped and the path is {3},
// provided leaf 2 or 3 is in use. The result depends on the copath alone, so blanking the direct
// path does not alter it.
std::vector<uint32_t> RatchetTree::filtered_direct_path(uint32_t leaf) const {
  std::vector<uint32_t> out;
  const uint32_t x = tm::leaf_node(leaf);
  for (uint32_t p : tm::direct_path(x, n_leaves_)) {
    const uint32_t copath_child = tm::in_subtree(x, tm::left(p)) ? tm::right(p) : tm::left(p);
    if (!resolution(copath_child).empty()) out.push_back(p);
  }
  return out;
}

// p must be a non-blank parent, as it is dereferenced unchecked. The node's own parent_hash is an
// input, which links the hashes in a chain up to the root.
Bytes RatchetTree::parent_hash_of(uint32_t p, uint32_t sibling, const std::vector<uint32_t>& excluded) const {
  const ParentNode* node = parent(p);
  Writer w;
  w.opaque(node->encryption_key);
  w.opaque(node->parent_hash);
  w.opaque(tree_hash_excluding(sibling, excluded));
  return crypto::hash(w.bytes());
}

// Requires each non-blank parent to be vouched for by a node below it: some node in a child's
// resolution must store the parent hash computed from this parent and the opposite child. This
// shows that the key was set by a path running through that child.
bool RatchetTree::parent_hashes_valid() const {
  // Hashes of untouched subtrees are shared by many checks: cache them.
  std::map<uint32_t, Bytes> plain_hash;
  auto sibling_hash = [&](uint32_t s, const std::vector<uint32_t>& excluded) {
    // Hashes with exclusions depend on the particular parent's list, so they bypass the cache.
    if (!excluded.empty()) return tree_hash_excluding(s, excluded);
    auto it = plain_hash.find(s);
    if (it == plain_hash.end()) it = plain_hash.emplace(s, tree_hash(s)).first;
    return it->second;
  };
  for (uint32_t p = 1; p < width(); p += 2) {
    const ParentNode* node = parent(p);
    if (node == nullptr) continue;
    bool valid = false;
    for (uint32_t c : {tm::left(p), tm::right(p)}) {
      // Whichever child the path came through, the hash covers the opposite one, so both
      // directions are tried.
      const uint32_t s = c == tm::left(p) ? tm::right(p) : tm::left(p);
      Writer w;
      w.opaque(node->encryption_key);
      w.opaque(node->parent_hash);
      w.opaque(sibling_hash(s, node->unmerged_leaves));
      const Bytes want = crypto::hash(w.bytes());
      const std::vector<uint32_t> res = resolution(c);
      std::set<uint32_t> unmerged_below;
      for (uint32_t u : node->unmerged_leaves)
        if (tm::in_subtree(tm::leaf_node(u), c)) unmerged_below.insert(tm::leaf_node(u));
      for (uint32_t d : res) {
        const Bytes* ph = nullptr;
        if (tm::is_leaf(d)) {
          const LeafNode* l = leaf(tm::node_leaf(d));
          // Leaves from key packages and updates carry no parent hash and cannot vouch for a
          // parent.
          if (l->source == LeafNodeSource::kCommit) ph = &l->parent_hash;
        } else {
          ph = &parent(d)->parent_hash;
        }
        if (ph == nullptr || *ph != want) continue;
        std::set<uint32_t> rest(res.begin(), res.end());
        rest.erase(d);
        // Apart from d, the resolution may hold only leaves added since the parent was set. If
        // node 3 and node 1 both list leaf 1 as unmerged, node 1 resolves to {1, 2}; taking out d
        // = 1 leaves {2}, which matches. A further node there would be one that this parent's key
        // does not account for.
        if (rest == unmerged_below) {
          valid = true;
          break;
        }
      }
      if (valid) break;
    }
    if (!valid) return false;
  }
  return true;
}

// Checks one leaf by itself and against the group's extensions. Uniqueness of keys needs the whole
// tree and is checked in verify_leaves and merge_path.
Result<void> RatchetTree::verify_leaf(const LeafNode& l, ByteView group_id, uint32_t leaf_index,
                                      const Extensions& group_extensions) const {
  // Lengths come first, so the signature check gets a key of the expected size.
  if (l.encryption_key.size() != crypto::kKemBytes || l.signature_key.size() != 32)
    return std::unexpected(invalid("leaf key length"));
  // leaf_index goes into the signed bytes for update and commit leaves, so such a leaf fails here
  // if it is placed at another position.
  if (!crypto::verify_with_label(l.signature_key, "LeafNodeTBS", leaf_node_tbs(l, group_id, leaf_index),
                                 l.signature))
    return fail(Error::Code::kCrypto, "leaf signature");
  const Capabilities& caps = l.capabilities;
  const auto lists = [](const std::vector<uint16_t>& v, uint16_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  if (!lists(caps.versions, kProtocolVersion)) return std::unexpected(invalid("leaf version"));
  if (!lists(caps.cipher_suites, kSuite1)) return std::unexpected(invalid("leaf cipher suite"));
  if (!lists(caps.credentials, l.credential.type))
    return std::unexpected(invalid("leaf credential type not in capabilities"));
  for (const Extension& e : l.extensions)
    if (!is_default_extension(e.type) && !lists(caps.extensions, e.type))
      return std::unexpected(invalid("leaf extension not in capabilities"));
  return supports_group(caps, group_extensions);
}

// Tests one client's capabilities against the group, without needing a tree. Extensions in use
// must be supported even when required_capabilities does not name them.
Result<void> supports_group(const Capabilities& caps, const Extensions& group_extensions) {
  const auto lists = [](const std::vector<uint16_t>& v, uint16_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  for (const Extension& e : group_extensions)
    if (!is_default_extension(e.type) && !lists(caps.extensions, e.type))
      return std::unexpected(invalid("group extension not supported by leaf"));
  const Extension* rc = find_extension(group_extensions, kExtRequiredCapabilities);
  // Without a required_capabilities extension there is nothing more to demand.
  if (rc == nullptr) return {};
  const auto required = decode<RequiredCapabilities>(rc->data);
  if (!required) return fail(Error::Code::kMalformed, "required_capabilities");
  for (uint16_t t : required->extension_types)
    if (!is_default_extension(t) && !lists(caps.extensions, t))
      return std::unexpected(invalid("leaf lacks a required extension"));
  for (uint16_t t : required->proposal_types)
    if (!is_default_proposal(t) && !lists(caps.proposals, t))
      return std::unexpected(invalid("leaf lacks a required proposal type"));
  // Credential types have no default range, so even the basic type must be listed.
  for (uint16_t t : required->credential_types)
    if (!lists(caps.credentials, t)) return std::unexpected(invalid("leaf lacks a required credential type"));
  return {};
}

// Verifies the leaves and the uniqueness of keys over the whole tree. Encryption keys share one
// set across leaves and parents, so a leaf may not reuse a parent's key either; signature keys
// exist on leaves alone.
Result<void> RatchetTree::verify_leaves(ByteView group_id, const Extensions& group_extensions) const {
  std::set<Bytes> enc_keys, sig_keys;
  for (uint32_t x = 0; x < width(); ++x) {
    if (blank(x)) continue;
    if (const LeafNode* l = leaf(tm::node_leaf(x)); tm::is_leaf(x)) {
      QV_TRY_VOID(verify_leaf(*l, group_id, tm::node_leaf(x), group_extensions));
      if (!sig_keys.insert(l->signature_key).second) return std::unexpected(invalid("duplicate signature key"));
      if (!enc_keys.insert(l->encryption_key).second) return std::unexpected(invalid("duplicate encryption key"));
    } else if (!enc_keys.insert(parent(x)->encryption_key).second) {
      return std::unexpected(invalid("duplicate encryption key"));
    }
  }
  return {};
}

// Doubling keeps existing node indexes valid: 4 leaves in 7 nodes become the left half of 8 leaves
// in 15, with a blank root at index 7.
void RatchetTree::grow() {
  n_leaves_ = n_leaves_ == 0 ? 1 : n_leaves_ * 2;
  nodes_.resize(tm::node_width(n_leaves_));
}

// Uses the leftmost blank leaf, so that members applying the same adds in the same order arrive at
// the same tree. Returns the new leaf index.
Result<uint32_t> RatchetTree::add_leaf(LeafNode node) {
  uint32_t at = 0;
  while (at < n_leaves_ && !blank(tm::leaf_node(at))) ++at;
  if (at == n_leaves_) {
    if (n_leaves_ >= kMaxLeaves) return std::unexpected(invalid("tree full"));
    grow();
  }
  nodes_[tm::leaf_node(at)] = Node(std::move(node));
  // The newcomer does not know the private keys above it, so each filled ancestor records it as
  // unmerged. Blank ancestors have no key and need no entry.
  for (uint32_t p : tm::direct_path(tm::leaf_node(at), n_leaves_))
    if (nodes_[p]) insert_sorted(std::get<ParentNode>(*nodes_[p]).unmerged_leaves, at);
  return at;
}

// The leaf must be inside the tree. Its ancestors are blanked because their keys could be known
// through the leaf key being replaced.
void RatchetTree::update_leaf(uint32_t leaf, LeafNode node) {
  nodes_[tm::leaf_node(leaf)] = Node(std::move(node));
  for (uint32_t p : tm::direct_path(tm::leaf_node(leaf), n_leaves_)) nodes_[p].reset();
}

void RatchetTree::remove_leaf(uint32_t leaf) {
  nodes_[tm::leaf_node(leaf)].reset();
  // The removed member may hold these private keys, so the nodes must not be encrypted to again.
  for (uint32_t p : tm::direct_path(tm::leaf_node(leaf), n_leaves_)) nodes_[p].reset();
  // Halves the tree while its right half has no members. With 8 leaves and the last one in use at
  // index 1, it shrinks to 4 and then to 2, leaving 3 nodes.
  while (n_leaves_ > 1) {
    bool right_empty = true;
    for (uint32_t i = n_leaves_ / 2; i < n_leaves_ && right_empty; ++i) right_empty = blank(tm::leaf_node(i));
    if (!right_empty) break;
    n_leaves_ /= 2;
    nodes_.resize(tm::node_width(n_leaves_));
  }
}

// Fills in the parent hashes along a path and returns the one its leaf must carry. The path nodes
// must already hold their new keys. The leaf itself is not an input, since the hashes cover only
// siblings off the path, so it can be finished afterwards.
Bytes RatchetTree::chain_parent_hashes(uint32_t leaf, const std::vector<uint32_t>& fdp) {
  const uint32_t x = tm::leaf_node(leaf);
  Bytes below;  // the parent hash for the node under the current one
  // Runs from the root end downwards, because each hash includes the parent_hash of the node
  // above. The topmost node gets an empty one, and an empty path returns an empty hash.
  for (size_t i = fdp.size(); i-- > 0;) {
    ParentNode& p = std::get<ParentNode>(*nodes_[fdp[i]]);
    p.parent_hash = below;
    const uint32_t towards = child_towards(fdp[i], x);
    const uint32_t s = towards == tm::left(fdp[i]) ? tm::right(fdp[i]) : tm::left(fdp[i]);
    below = parent_hash_of(fdp[i], s, p.unmerged_leaves);
  }
  return below;
}

// Replaces the caller's path with fresh keys and signs a new commit leaf. Starting from a random
// secret s0, each node's key pair comes from derive_secret(s, "node") and the next secret from
// derive_secret(s, "path"). With two path nodes, s0 and s1 are stored for them and s2 becomes the
// commit secret. The public half goes into the tree, the private half into priv.
Result<OwnPath> RatchetTree::apply_own_path(uint32_t leaf, LeafNode leaf_node, ByteView group_id,
                                            const crypto::Signer& signer, TreePrivate& priv) {
  if (leaf >= n_leaves_ || blank(tm::leaf_node(leaf))) return std::unexpected(invalid("path for a blank leaf"));
  OwnPath out;
  out.leaf = leaf;
  out.filtered_path = filtered_direct_path(leaf);
  const uint32_t x = tm::leaf_node(leaf);
  // The whole direct path is cleared, not just the filtered part, so ancestors left out of the
  // path end up blank.
  for (uint32_t p : tm::direct_path(x, n_leaves_)) nodes_[p].reset();
  Bytes secret = crypto::random_bytes(crypto::kHashBytes);
  for (uint32_t p : out.filtered_path) {
    // Stored before derivation moves on, so path_secrets[i] belongs to filtered_path[i], the
    // pairing encrypt_path uses.
    out.path_secrets.push_back(secret);
    Bytes node_secret = crypto::derive_secret(secret, "node");
    crypto::HpkeKeyPair kp = crypto::hpke_derive_key_pair(node_secret);
    crypto::wipe(node_secret);
    nodes_[p] = Node(ParentNode{kp.pub, {}, {}});
    priv.keys[p] = std::move(kp.priv);
    Bytes next = crypto::derive_secret(secret, "path");
    crypto::wipe(secret);
    secret = std::move(next);
  }
  // The secret one step past the last path node. With an empty path it is the random starting
  // value itself.
  out.commit_secret = std::move(secret);

  // The leaf key has its own random secret, unrelated to the path secrets sent to other members.
  Bytes leaf_secret = crypto::random_bytes(crypto::kHashBytes);
  crypto::HpkeKeyPair leaf_kp = crypto::hpke_derive_key_pair(leaf_secret);
  crypto::wipe(leaf_secret);
  leaf_node.encryption_key = leaf_kp.pub;
  leaf_node.source = LeafNodeSource::kCommit;
  leaf_node.lifetime = {};
  leaf_node.parent_hash = chain_parent_hashes(leaf, out.filtered_path);
  // Signing comes last because the signature covers the new key, source and parent hash set above.
  leaf_node.signature =
      QV_TRY(crypto::sign_with_label(signer, "LeafNodeTBS", leaf_node_tbs(leaf_node, group_id, leaf)));
  nodes_[x] = Node(std::move(leaf_node));
  priv.leaf = leaf;
  priv.keys[x] = std::move(leaf_kp.priv);
  // Drops old private keys for ancestors that were blanked and not refilled.
  prune(priv);
  return out;
}

// Must follow apply_own_path for the same path, since it reads the new leaf and node keys back
// from the tree. Each path secret is encrypted to the copath side, whose members cannot derive it
// otherwise.
Result<UpdatePath> RatchetTree::encrypt_path(const OwnPath& path, ByteView group_context,
                                             const std::vector<uint32_t>& excluded) const {
  UpdatePath out;
  out.leaf_node = *leaf(path.leaf);
  const uint32_t x = tm::leaf_node(path.leaf);
  for (size_t i = 0; i < path.filtered_path.size(); ++i) {
    const uint32_t p = path.filtered_path[i];
    const uint32_t towards = child_towards(p, x);
    const uint32_t copath_child = towards == tm::left(p) ? tm::right(p) : tm::left(p);
    UpdatePathNode n;
    n.encryption_key = parent(p)->encryption_key;
    for (uint32_t r : resolution(copath_child)) {
      // Excluded leaves get no ciphertext here. decrypt_path must be given the same list, or its
      // positions will not line up.
      if (tm::is_leaf(r) && contains(excluded, tm::node_leaf(r))) continue;
      const Bytes& pub = tm::is_leaf(r) ? leaf(tm::node_leaf(r))->encryption_key : parent(r)->encryption_key;
      n.encrypted_path_secret.push_back(
          QV_TRY(crypto::encrypt_with_label(pub, "UpdatePathNode", group_context, path.path_secrets[i])));
    }
    out.nodes.push_back(std::move(n));
  }
  return out;
}

// Applies another member's path to the public tree. The checks on keys and on the leaf run before
// the first write; the parent hash can be compared only once the new nodes are in place.
Result<void> RatchetTree::merge_path(uint32_t sender, const UpdatePath& path, ByteView group_id,
                                     const Extensions& group_extensions) {
  if (sender >= n_leaves_ || blank(tm::leaf_node(sender)))
    return std::unexpected(invalid("path from a blank leaf"));
  const std::vector<uint32_t> fdp = filtered_direct_path(sender);
  // Path nodes carry no index and are matched to the filtered path by position, so the counts must
  // agree.
  if (path.nodes.size() != fdp.size()) return std::unexpected(invalid("update path length"));
  const LeafNode& l = path.leaf_node;
  if (l.source != LeafNodeSource::kCommit) return std::unexpected(invalid("path leaf source"));
  // Path keys must be new to the tree.
  std::set<Bytes> keys;
  for (const UpdatePathNode& n : path.nodes) {
    if (n.encryption_key.size() != crypto::kKemBytes || !keys.insert(n.encryption_key).second)
      return std::unexpected(invalid("update path key"));
  }
  // Adding the leaf key to the same set also rules out a leaf that repeats one of its own path
  // keys.
  if (!keys.insert(l.encryption_key).second) return std::unexpected(invalid("update path key"));
  const uint32_t x = tm::leaf_node(sender);
  const std::vector<uint32_t> dp = tm::direct_path(x, n_leaves_);
  for (uint32_t y = 0; y < width(); ++y) {
    // The sender's leaf and ancestors are skipped, as this path replaces them.
    if (blank(y) || y == x || contains(dp, y)) continue;
    const Bytes& k = tm::is_leaf(y) ? leaf(tm::node_leaf(y))->encryption_key : parent(y)->encryption_key;
    if (keys.contains(k)) return std::unexpected(invalid("update path key reused"));
    if (tm::is_leaf(y) && leaf(tm::node_leaf(y))->signature_key == l.signature_key)
      return std::unexpected(invalid("signature key reused"));
  }
  QV_TRY_VOID(verify_leaf(l, group_id, sender, group_extensions));
  for (uint32_t p : dp) nodes_[p].reset();
  for (size_t i = 0; i < fdp.size(); ++i) nodes_[fdp[i]] = Node(ParentNode{path.nodes[i].encryption_key, {}, {}});
  const Bytes want = chain_parent_hashes(sender, fdp);
  // The recomputed chain must end in the hash the sender signed in its leaf, which ties the path
  // keys and sibling subtrees to that signature.
  if (want != l.parent_hash) return std::unexpected(invalid("update path parent hash"));
  nodes_[x] = Node(l);
  return {};
}

// Recovers the path secret addressed to this member and derives the rest up to the root, returning
// the commit secret. Run it after merge_path: the final prune would discard the new keys if their
// nodes were still blank. On success, path_secret_out, if given, holds the secret of the lowest
// path node shared with the sender.
Result<Bytes> RatchetTree::decrypt_path(uint32_t sender, const UpdatePath& path, ByteView group_context,
                                        const std::vector<uint32_t>& excluded, TreePrivate& priv,
                                        Bytes* path_secret_out) const {
  const std::vector<uint32_t> fdp = filtered_direct_path(sender);
  if (path.nodes.size() != fdp.size()) return std::unexpected(invalid("update path length"));
  const uint32_t me = tm::leaf_node(priv.leaf);
  const uint32_t them = tm::leaf_node(sender);
  // The path runs upwards, so the first node that covers this member is the lowest shared one.
  size_t i = 0;
  while (i < fdp.size() && !tm::in_subtree(me, fdp[i])) ++i;
  if (i == fdp.size()) return std::unexpected(invalid("no common ancestor with the committer"));
  const uint32_t towards_me = child_towards(fdp[i], me);
  // At the shared node the two must be on opposite sides. If they are not, for instance when
  // sender is this member, no ciphertext here is meant for it.
  if (towards_me == child_towards(fdp[i], them)) return std::unexpected(invalid("path shape"));
  std::vector<uint32_t> res = resolution(towards_me);
  // Repeats the sender's filtering so that res and cts share positions. If the resolution is {8,
  // 10, 12} and leaf 5 is excluded, node 10 goes and the second ciphertext belongs to node 12.
  std::erase_if(res, [&](uint32_t r) { return tm::is_leaf(r) && contains(excluded, tm::node_leaf(r)); });
  const auto& cts = path.nodes[i].encrypted_path_secret;
  if (cts.size() != res.size()) return std::unexpected(invalid("update path ciphertext count"));
  size_t j = 0;
  while (j < res.size() && !priv.keys.contains(res[j])) ++j;
  // Holding the key of one resolution node is enough, whether it is this member's leaf or a parent
  // above it.
  if (j == res.size()) return fail(Error::Code::kState, "no key for the update path");
  Bytes secret = QV_TRY(crypto::decrypt_with_label(priv.keys.at(res[j]), "UpdatePathNode", group_context, cts[j]));
  if (secret.size() != crypto::kHashBytes) return fail(Error::Code::kCrypto, "path secret length");
  if (path_secret_out != nullptr) *path_secret_out = secret;
  // New keys are collected here first, so a mismatch further up the path leaves priv.keys
  // unchanged.
  std::map<uint32_t, Bytes> fresh;
  for (size_t k = i; k < fdp.size(); ++k) {
    Bytes node_secret = crypto::derive_secret(secret, "node");
    crypto::HpkeKeyPair kp = crypto::hpke_derive_key_pair(node_secret);
    crypto::wipe(node_secret);
    // The derived public key must equal the one published in the path. Otherwise the sender gave
    // this member a secret that does not belong to the tree the others see.
    if (kp.pub != path.nodes[k].encryption_key) {
      crypto::wipe(secret);
      return fail(Error::Code::kCrypto, "path key does not match its secret");
    }
    fresh[fdp[k]] = std::move(kp.priv);
    Bytes next = crypto::derive_secret(secret, "path");
    crypto::wipe(secret);
    secret = std::move(next);
  }
  for (auto& [node, key] : fresh) priv.keys[node] = std::move(key);
  prune(priv);
  return secret;
}

// Also covers keys beyond the array's end after remove_leaf has shrunk the tree. The width test
// comes first, so blank() is not asked about an index outside it.
void RatchetTree::prune(TreePrivate& priv) const {
  std::erase_if(priv.keys, [&](const auto& kv) { return kv.first >= width() || blank(kv.first); });
}

}  // namespace mls
