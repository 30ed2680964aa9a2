#pragma once
// mls tree_math: node index arithmetic of the left-balanced binary tree that holds the
// ratchet tree in an array (RFC 9420, 4.1 and appendix C). Leaves sit at even indices,
// leaf i at node 2i; a parent's level is the count of trailing one bits of its index.
// The ratchet tree keeps its leaf count a power of two and calls the unchecked forms
// with in-range indices. The checked forms (with a leaf count) serve any leaf count and
// report none for a relative that falls outside the tree, as the published tree-math
// vectors expect. Pure constexpr functions.

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

namespace mls::tree_math {

constexpr uint32_t level(uint32_t x) { return uint32_t(std::countr_one(x)); }
constexpr uint32_t node_width(uint32_t n_leaves) { return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1; }
constexpr uint32_t root(uint32_t n_leaves) {
  if (n_leaves == 0) return 0;
  const uint32_t w = node_width(n_leaves);
  return (1u << (std::bit_width(w) - 1)) - 1;
}
constexpr bool is_leaf(uint32_t x) { return (x & 1) == 0; }
constexpr uint32_t leaf_node(uint32_t leaf) { return 2 * leaf; }
constexpr uint32_t node_leaf(uint32_t x) { return x / 2; }
// Only for parents (level > 0).
constexpr uint32_t left(uint32_t x) { return x ^ (1u << (level(x) - 1)); }
constexpr uint32_t right(uint32_t x) { return x ^ (3u << (level(x) - 1)); }
// Not for the root.
constexpr uint32_t parent(uint32_t x) {
  const uint32_t k = level(x);
  const uint32_t b = (x >> (k + 1)) & 1;
  return (x | (1u << k)) ^ (b << (k + 1));
}
constexpr uint32_t sibling(uint32_t x) {
  const uint32_t p = parent(x);
  return x < p ? right(p) : left(p);
}
// Checked relatives in a tree of n_leaves leaves: none for a leaf's children, the root's
// parent and sibling, and any index at or beyond the tree's width.
constexpr std::optional<uint32_t> within(uint32_t y, uint32_t n_leaves) {
  if (y >= node_width(n_leaves)) return std::nullopt;
  return y;
}
constexpr std::optional<uint32_t> left(uint32_t x, uint32_t n_leaves) {
  if (x >= node_width(n_leaves) || is_leaf(x)) return std::nullopt;
  return within(left(x), n_leaves);
}
constexpr std::optional<uint32_t> right(uint32_t x, uint32_t n_leaves) {
  if (x >= node_width(n_leaves) || is_leaf(x)) return std::nullopt;
  return within(right(x), n_leaves);
}
constexpr std::optional<uint32_t> parent(uint32_t x, uint32_t n_leaves) {
  if (x >= node_width(n_leaves) || x == root(n_leaves)) return std::nullopt;
  return within(parent(x), n_leaves);
}
constexpr std::optional<uint32_t> sibling(uint32_t x, uint32_t n_leaves) {
  if (x >= node_width(n_leaves) || x == root(n_leaves)) return std::nullopt;
  return within(sibling(x), n_leaves);
}

// Whether node x lies in the subtree under node a.
constexpr bool in_subtree(uint32_t x, uint32_t a) {
  const uint32_t k = level(a);
  return (x >> (k + 1)) == (a >> (k + 1));
}

// The parents from the leaf's parent up to the root.
inline std::vector<uint32_t> direct_path(uint32_t x, uint32_t n_leaves) {
  std::vector<uint32_t> out;
  const uint32_t r = root(n_leaves);
  while (x != r) {
    x = parent(x);
    out.push_back(x);
  }
  return out;
}
// The siblings of x and of each node on its direct path below the root.
inline std::vector<uint32_t> copath(uint32_t x, uint32_t n_leaves) {
  std::vector<uint32_t> out;
  const uint32_t r = root(n_leaves);
  while (x != r) {
    out.push_back(sibling(x));
    x = parent(x);
  }
  return out;
}

}  // namespace mls::tree_math
