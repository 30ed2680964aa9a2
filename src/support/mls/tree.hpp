#pragma once
// mls tree: the ratchet tree of a group (RFC 9420, 7): nodes in array order, tree hashes,
// resolutions, parent hashes and their verification, leaf additions and removals, and
// TreeKEM path updates (encrypting a fresh path to the rest of the group and decrypting
// another member's path). A tree is a value owned by one group state and copied with it.
// The private keys a member holds for its leaf and the parents above it are kept apart
// in TreePrivate so that a public tree can be checked without them.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "support/mls/messages.hpp"

namespace mls {

// Private HPKE keys of one member: its leaf and the parents on its direct path it knows.
struct TreePrivate {
  uint32_t leaf = 0;
  std::map<uint32_t, Bytes> keys;  // node index -> HPKE private key
  ~TreePrivate();
  TreePrivate() = default;
  TreePrivate(const TreePrivate&) = default;
  TreePrivate& operator=(const TreePrivate&) = default;
  TreePrivate(TreePrivate&&) = default;
  TreePrivate& operator=(TreePrivate&&) = default;
};

// Our side of a path we created: the secrets the commit secret comes from.
struct OwnPath {
  uint32_t leaf = 0;
  std::vector<uint32_t> filtered_path;  // node indices, leaf side first
  std::vector<Bytes> path_secrets;      // one per node of filtered_path
  Bytes commit_secret;
  ~OwnPath();
  OwnPath() = default;
  OwnPath(const OwnPath&) = default;
  OwnPath& operator=(const OwnPath&) = default;
  OwnPath(OwnPath&&) = default;
  OwnPath& operator=(OwnPath&&) = default;
};

// Whether a leaf with these capabilities may sit in a group with these context
// extensions: every non-default extension type of the group is listed, and so is every
// type its required_capabilities extension names (default extension and proposal types
// count as supported). A required_capabilities extension that does not parse refuses.
Result<void> supports_group(const Capabilities& caps, const Extensions& group_extensions);

class RatchetTree {
 public:
  // The largest tree this library accepts: beyond this a group of our size is hostile.
  static constexpr uint32_t kMaxLeaves = 1u << 16;

  RatchetTree() = default;
  // A one-leaf tree.
  explicit RatchetTree(LeafNode leaf);
  // From the nodes of a ratchet_tree extension: pads to full width and checks that leaves
  // and parents sit where they must and that the last node is a leaf.
  static Result<RatchetTree> from_nodes(std::vector<OptNode> nodes);
  static Result<RatchetTree> decode(ByteView ratchet_tree);
  // The nodes without trailing blanks, as the ratchet_tree extension carries them.
  std::vector<OptNode> nodes_for_export() const;
  Bytes encode() const;

  uint32_t n_leaves() const { return n_leaves_; }
  uint32_t width() const { return uint32_t(nodes_.size()); }
  const OptNode& node(uint32_t x) const { return nodes_[x]; }
  const LeafNode* leaf(uint32_t leaf) const;
  const ParentNode* parent(uint32_t x) const;
  bool blank(uint32_t x) const { return !nodes_[x].has_value(); }
  // Leaves holding a member, in index order.
  std::vector<uint32_t> member_leaves() const;

  Bytes tree_hash() const;
  Bytes tree_hash(uint32_t x) const;
  std::vector<uint32_t> resolution(uint32_t x) const;
  // The direct path without the parents whose copath child has an empty resolution.
  std::vector<uint32_t> filtered_direct_path(uint32_t leaf) const;

  // Every parent node is parent-hash valid (RFC 9420, 7.9.2).
  bool parent_hashes_valid() const;
  // Every leaf's signature verifies, keys are unique and the unmerged lists are sane.
  Result<void> verify_leaves(ByteView group_id, const Extensions& group_extensions) const;
  // Checks one leaf node for use at `leaf_index`: signature, credential and extensions
  // listed in its own capabilities, and the group's extension types supported.
  Result<void> verify_leaf(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index,
                           const Extensions& group_extensions) const;

  // Puts a new leaf at the leftmost blank slot (doubling the tree if there is none) and
  // marks it unmerged in the parents above it. Returns its leaf index.
  Result<uint32_t> add_leaf(LeafNode leaf);
  // Replaces a leaf and blanks its direct path (an Update proposal).
  void update_leaf(uint32_t leaf, LeafNode node);
  // Blanks a leaf and its direct path, then halves the tree while its right half is empty.
  void remove_leaf(uint32_t leaf);

  // Committer side: generate fresh path secrets for `leaf`, set its filtered direct path
  // and the given leaf node (source commit, parent hash and signature filled here), and
  // return the secrets. `priv` receives the new private keys.
  Result<OwnPath> apply_own_path(uint32_t leaf, LeafNode leaf_node, ByteView group_id,
                                 const crypto::Signer& signer, TreePrivate& priv);
  // Encrypts our path secrets to the resolution of each copath node, leaving out
  // `excluded` leaves (members added by this commit), under the new group context.
  Result<UpdatePath> encrypt_path(const OwnPath& path, ByteView group_context,
                                  const std::vector<uint32_t>& excluded) const;

  // Receiver side, public part: merge another member's path into the tree after checking
  // its shape, parent hash chain and leaf signature.
  Result<void> merge_path(uint32_t sender, const UpdatePath& path, ByteView group_id,
                          const Extensions& group_extensions);
  // Receiver side, private part (after merge_path, with the new group context): decrypt
  // our path secret, check the derived keys against the merged ones, update `priv` and
  // return the commit secret.
  Result<Bytes> decrypt_path(uint32_t sender, const UpdatePath& path, ByteView group_context,
                             const std::vector<uint32_t>& excluded, TreePrivate& priv,
                             Bytes* path_secret_out = nullptr) const;

  // Drops private keys of nodes that are blank now.
  void prune(TreePrivate& priv) const;

  bool operator==(const RatchetTree&) const = default;

 private:
  Bytes tree_hash_excluding(uint32_t x, const std::vector<uint32_t>& excluded) const;
  Bytes parent_hash_of(uint32_t p, uint32_t sibling, const std::vector<uint32_t>& excluded) const;
  // Sets parent hashes along a freshly set filtered path; returns the leaf's parent hash.
  Bytes chain_parent_hashes(uint32_t leaf, const std::vector<uint32_t>& fdp);
  void grow();

  uint32_t n_leaves_ = 0;
  std::vector<OptNode> nodes_;
};

}  // namespace mls
