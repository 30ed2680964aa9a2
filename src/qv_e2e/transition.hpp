#pragma once
// transition: the room's membership rules, checked by every member on its own before it
// accepts a group state or a commit.
//
// check_tree checks a whole ratchet tree against the tickets in its leaves and the room's
// policy and returns the checked roster. check_transition compares the roster of the old
// epoch with the new one after a commit and classifies every removal by its evidence.
// check_removed_me decides whether a commit that removes this device is justified; it
// applies the same committer rule as check_transition, so that the member being removed
// never refuses a removal that every other member accepts (and splits off on its own).
//
// Ticket and statement times are the service's and are compared only with each other
// (the "group time" is the newest ticket issue time among the leaves considered); the
// device's clock is never read. Pure functions of their arguments; no state, no locks.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_e2e/error.hpp"
#include "qv_e2e/group.hpp"
#include "qv_e2e/signed.hpp"

namespace mls {
class RatchetTree;
struct LeafNode;
}  // namespace mls

namespace qv_e2e::group {

inline constexpr uint16_t kPolicyExtType = 0xF0B0;  // "qv_policy", group context
inline constexpr uint16_t kLeafExtType = 0xF0B1;    // "qv_leaf", leaf node

inline constexpr size_t kMaxLeaves = 64;
inline constexpr size_t kMaxLeafExtBytes = 2048;
inline constexpr size_t kMaxAppBytes = 32;
inline constexpr size_t kMaxCommitAdBytes = 6144;
inline constexpr size_t kMaxCommitAdList = 4;  // entries of "rev" and of "pres"
inline constexpr uint32_t kPresenceCap = 5;    // "pr" must stay below this
inline constexpr uint64_t kExpiryGraceS = 120;

// One checked leaf of the roster.
struct LeafInfo {
  signed_::Ticket ticket;        // verified
  std::string t;                 // the ticket text exactly as the leaf carries it
  std::vector<uint8_t> qv_leaf;  // the leaf's qv_leaf extension exactly as it was checked
  std::string app;               // at most 32 bytes
  uint32_t pr = 0;               // presence removals this leaf has committed
  std::array<uint8_t, 16> did{};
  uint64_t uid = 0;
  std::array<uint8_t, 32> key{};  // the leaf's signature key
  uint32_t index = 0;
};

struct Joined {
  uint32_t index = 0;
  uint64_t uid = 0;
  friend bool operator==(const Joined&, const Joined&) = default;
};

struct Removal {
  uint32_t index = 0;
  uint64_t uid = 0;
  std::string_view reason;  // "resync", "statement", "revoked", "expired" or "presence"
  friend bool operator==(const Removal&, const Removal&) = default;
};

// What one commit changed.
struct Transition {
  std::vector<Joined> joined;     // the joiner of an external commit
  std::vector<Removal> removed;   // in old-roster order
  std::vector<uint32_t> updated;  // leaves updated in place (the committer's own)
  std::vector<uint64_t> stmt_uids;
  uint64_t epoch = 0;
  uint32_t committer = 0;
  bool external = false;
};

// One leaf checked against the policy's session and the site keys (the per-leaf steps
// of check_tree). Failures: Malformed "credential", "signature key", "qv_leaf size",
// "qv_leaf", "qv_leaf app"; Rejected "leaf without qv_leaf", "ticket does not match
// the leaf"; and the ticket's own failures. `known` is a roster already checked against
// the same site keys: a ticket text equal to one of its tickets is not verified again,
// and a leaf with the known entry's index, credential, signature key and qv_leaf bytes
// is that entry (its qv_leaf is not read again; only its session is compared with the
// policy's). That is the case of every leaf a commit leaves as it was.
[[nodiscard]] std::expected<LeafInfo, E2eError> check_leaf(uint32_t index, const mls::LeafNode& leaf,
                                                           const QvPolicy& policy,
                                                           const signed_::SiteKeys& site_keys,
                                                           std::span<const LeafInfo> known = {});

// The roster of a whole tree in leaf-index order. Adds Rejected "too many leaves",
// "duplicate device", "room cap", "door ticket mismatch".
[[nodiscard]] std::expected<std::vector<LeafInfo>, E2eError> check_tree(const mls::RatchetTree& tree,
                                                                        const QvPolicy& policy,
                                                                        const signed_::SiteKeys& site_keys,
                                                                        std::span<const LeafInfo> known = {});

// One commit, given the new epoch's checked roster (check_tree of the new tree).
[[nodiscard]] std::expected<Transition, E2eError> check_transition(
    std::span<const LeafInfo> old_roster, std::span<const LeafInfo> new_roster, const signed_::SiteKeys& site_keys,
    uint32_t committer, bool external, std::span<const uint8_t> authenticated_data, uint64_t epoch);

// The same from the new tree: check_tree first, its failure returned as it is.
[[nodiscard]] std::expected<Transition, E2eError> check_transition(
    std::span<const LeafInfo> old_roster, const mls::RatchetTree& new_tree, const QvPolicy& new_policy,
    const signed_::SiteKeys& site_keys, uint32_t committer, bool external,
    std::span<const uint8_t> authenticated_data, uint64_t epoch);

// A commit that removes this device. `removed` lists every leaf the commit removes (us
// among them). For an external commit, `joiner` is the joiner's new leaf, already
// checked with check_leaf: the removal is ours to accept only when that leaf is this
// very device coming back (same user and device id); any other external commit is held
// to the evidence rules, which need a committer from the old roster. Failures: Rejected
// "not in the old tree", "committer unknown", "a Zozi Vovi stranger may not remove
// members", "removal without evidence"; the evidence's own failures.
[[nodiscard]] std::expected<void, E2eError> check_removed_me(
    std::span<const LeafInfo> old_roster, uint32_t own_index, const signed_::SiteKeys& site_keys,
    uint32_t committer, bool external, std::span<const uint8_t> authenticated_data,
    std::span<const uint32_t> removed, const LeafInfo* joiner);

// Reads a commit's authenticated data with its limits: empty is no evidence; Malformed
// "commit ad size", "commit ad", "commit ad lists".
[[nodiscard]] std::expected<CommitAd, E2eError> read_commit_ad(std::span<const uint8_t> data);

// The newest ticket issue time among the leaves (0 for none).
uint64_t group_time(std::span<const LeafInfo> leaves);
// Whether a ticket's "exp" plus the grace lies before the group time.
bool expired(const signed_::Ticket& ticket, uint64_t group_time_s);

}  // namespace qv_e2e::group
