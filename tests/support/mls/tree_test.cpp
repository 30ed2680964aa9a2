#include "support/mls/tree.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/mls/tree_math.hpp"
#include "support/mls/vectors_helper.hpp"

namespace mls {
namespace {

using testing::hx;
using testing::suite1_cases;

GroupContext context_of(const nlohmann::json& c, const RatchetTree& tree) {
  GroupContext gc;
  gc.group_id = hx(c["group_id"]);
  gc.epoch = c["epoch"];
  gc.tree_hash = tree.tree_hash();
  gc.confirmed_transcript_hash = hx(c["confirmed_transcript_hash"]);
  return gc;
}

TEST(MlsTreeValidation, Vectors) {
  size_t n = 0;
  for (const auto& c : suite1_cases("tree-validation.json")) {
    SCOPED_TRACE(n++);
    const auto tree = RatchetTree::decode(hx(c["tree"]));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->encode(), hx(c["tree"]));
    ASSERT_EQ(tree->width(), c["tree_hashes"].size());
    for (uint32_t x = 0; x < tree->width(); ++x) {
      EXPECT_EQ(tree->tree_hash(x), hx(c["tree_hashes"][x])) << x;
      EXPECT_EQ(tree->resolution(x), c["resolutions"][x].get<std::vector<uint32_t>>()) << x;
    }
    EXPECT_TRUE(tree->parent_hashes_valid());
    const auto leaves = tree->verify_leaves(hx(c["group_id"]), {});
    EXPECT_TRUE(leaves) << (leaves ? "" : leaves.error().what);
    // A changed group id breaks the signatures of update and commit leaves.
    bool has_bound_leaf = false;
    for (uint32_t l : tree->member_leaves())
      has_bound_leaf |= tree->leaf(l)->source != LeafNodeSource::kKeyPackage;
    if (has_bound_leaf) {
      EXPECT_FALSE(tree->verify_leaves(Bytes{1, 2, 3}, {}));
    }
  }
}

TEST(MlsTreeOperations, Vectors) {
  size_t n = 0;
  for (const auto& c : suite1_cases("tree-operations.json")) {
    SCOPED_TRACE(n++);
    auto tree = RatchetTree::decode(hx(c["tree_before"]));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->tree_hash(), hx(c["tree_hash_before"]));
    const auto proposal = decode<Proposal>(hx(c["proposal"]));
    ASSERT_TRUE(proposal);
    const uint32_t sender = c["proposal_sender"];
    if (const auto* add = std::get_if<AddProposal>(&proposal->body)) {
      ASSERT_TRUE(tree->add_leaf(add->key_package.leaf_node));
    } else if (const auto* up = std::get_if<UpdateProposal>(&proposal->body)) {
      tree->update_leaf(sender, up->leaf_node);
    } else if (const auto* rm = std::get_if<RemoveProposal>(&proposal->body)) {
      tree->remove_leaf(rm->removed);
    } else {
      FAIL() << "unexpected proposal type";
    }
    EXPECT_EQ(tree->encode(), hx(c["tree_after"]));
    EXPECT_EQ(tree->tree_hash(), hx(c["tree_hash_after"]));
  }
}

TreePrivate private_of(const nlohmann::json& lp) {
  TreePrivate p;
  p.leaf = lp["index"];
  p.keys[tree_math::leaf_node(p.leaf)] = hx(lp["encryption_priv"]);
  for (const auto& ps : lp["path_secrets"])
    p.keys[ps["node"]] = crypto::hpke_derive_key_pair(crypto::derive_secret(hx(ps["path_secret"]), "node")).priv;
  return p;
}

TEST(MlsTreeKem, Vectors) {
  size_t n = 0;
  for (const auto& c : suite1_cases("treekem.json")) {
    SCOPED_TRACE(n++);
    const auto before = RatchetTree::decode(hx(c["ratchet_tree"]));
    ASSERT_TRUE(before);
    ASSERT_TRUE(before->parent_hashes_valid());
    for (const auto& up : c["update_paths"]) {
      const uint32_t sender = up["sender"];
      SCOPED_TRACE(sender);
      const auto path = decode<UpdatePath>(hx(up["update_path"]));
      ASSERT_TRUE(path);
      RatchetTree tree = *before;
      const auto merged = tree.merge_path(sender, *path, hx(c["group_id"]), {});
      ASSERT_TRUE(merged) << merged.error().what;
      EXPECT_EQ(tree.tree_hash(), hx(up["tree_hash_after"]));
      EXPECT_TRUE(tree.parent_hashes_valid());
      const Bytes ctx = encode(context_of(c, tree));
      for (const auto& lp : c["leaves_private"]) {
        const uint32_t me = lp["index"];
        if (me == sender) continue;
        TreePrivate priv = private_of(lp);
        Bytes path_secret;
        const auto commit_secret = tree.decrypt_path(sender, *path, ctx, {}, priv, &path_secret);
        ASSERT_TRUE(commit_secret) << me << " " << commit_secret.error().what;
        EXPECT_EQ(path_secret, hx(up["path_secrets"][me]));
        EXPECT_EQ(*commit_secret, hx(up["commit_secret"]));
      }
    }
    // Our own paths: every other member with keys recovers the same commit secret.
    for (const auto& lp : c["leaves_private"]) {
      const uint32_t sender = lp["index"];
      RatchetTree tree = *before;
      TreePrivate sender_priv = private_of(lp);
      const auto sig = crypto::signature_key_from_priv(hx(lp["signature_priv"]));
      ASSERT_TRUE(sig);
      LeafNode leaf = *tree.leaf(sender);
      const auto signer = crypto::Signer::from_priv(sig->priv);
      ASSERT_TRUE(signer);
      const auto own = tree.apply_own_path(sender, leaf, hx(c["group_id"]), *signer, sender_priv);
      ASSERT_TRUE(own) << own.error().what;
      EXPECT_TRUE(tree.parent_hashes_valid());
      const Bytes ctx = encode(context_of(c, tree));
      const auto path = tree.encrypt_path(*own, ctx, {});
      ASSERT_TRUE(path);
      RatchetTree public_tree = *before;
      ASSERT_TRUE(public_tree.merge_path(sender, *path, hx(c["group_id"]), {}));
      EXPECT_EQ(public_tree, tree);
      for (const auto& other : c["leaves_private"]) {
        if (other["index"] == sender) continue;
        TreePrivate priv = private_of(other);
        const auto cs = public_tree.decrypt_path(sender, *path, ctx, {}, priv);
        ASSERT_TRUE(cs);
        EXPECT_EQ(*cs, own->commit_secret);
      }
    }
  }
}

TEST(MlsTree, RejectsMalformedTrees) {
  struct Case {
    const char* name;
    std::vector<OptNode> nodes;
  };
  LeafNode leaf;
  const Case kCases[] = {
      {"empty", {}},
      {"even_count", {OptNode(Node(leaf)), std::nullopt}},
      {"trailing_blank", {OptNode(Node(leaf)), std::nullopt, std::nullopt}},
      {"parent_at_leaf_slot", {OptNode(Node(ParentNode{})), std::nullopt, OptNode(Node(leaf))}},
      {"unmerged_leaf_out_of_range",
       {OptNode(Node(leaf)), OptNode(Node(ParentNode{{}, {}, {7}})), OptNode(Node(leaf))}},
      {"unmerged_leaves_unsorted",
       {OptNode(Node(leaf)), OptNode(Node(ParentNode{{}, {}, {1, 0}})), OptNode(Node(leaf))}},
      {"unmerged_leaf_missing_below",
       {OptNode(Node(leaf)), OptNode(Node(ParentNode{})), OptNode(Node(leaf)),
        OptNode(Node(ParentNode{{}, {}, {0}})), OptNode(Node(leaf))}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(RatchetTree::from_nodes(c.nodes));
  }
}

}  // namespace
}  // namespace mls

namespace mls {
namespace {

// Mutated trees either fail to decode or can be hashed and checked without crashing.
TEST(MlsTree, MutatedTreesNeverCrash) {
  const auto cases = testing::suite1_cases("tree-validation.json");
  std::mt19937 rng(12345);
  const auto next = [&] { return uint32_t(rng()); };
  size_t decoded = 0;
  for (size_t k = 0; k < 4; ++k) {
    const Bytes good = testing::hx(cases[k]["tree"]);
    for (int i = 0; i < 200; ++i) {
      Bytes bad = good;
      for (int flips = 0; flips < 3; ++flips) bad[next() % bad.size()] ^= uint8_t(1u << (next() % 8));
      if (next() % 4 == 0) bad.resize(next() % bad.size());
      const auto t = RatchetTree::decode(bad);
      if (!t) continue;
      ++decoded;
      (void)t->tree_hash();
      (void)t->parent_hashes_valid();
      (void)t->verify_leaves(testing::hx(cases[k]["group_id"]), {});
      for (uint32_t l = 0; l < t->n_leaves(); ++l) (void)t->filtered_direct_path(l);
    }
  }
  EXPECT_GT(decoded, 100u);
}

}  // namespace
}  // namespace mls
