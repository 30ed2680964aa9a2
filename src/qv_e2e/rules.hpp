#pragma once
// rules: the room's own data in its MLS group and the narrow set of proposals its rules
// allow.
//
// The group context carries "qv_policy" (0xF0B0, the room's QvPolicy, written once by the
// creator and never changed) and every leaf carries "qv_leaf" (0xF0B1, the member's
// ticket, application label and presence-removal count). QvRules is the proposal filter
// the MLS library runs on every commit it builds or receives: members commit only
// removals (at most five proposals), joiners only their ExternalInit and the removal of
// their own old leaf, so nobody is added but by joining, and the group context can never
// change. QvIdentity (in group.hpp) is the identity provider; identity_hook and
// proposal_hook adapt both to the library's hooks.
//
// Stateless; pure functions callable from any thread.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string_view>
#include <vector>

#include "qv_e2e/error.hpp"
#include "qv_e2e/group.hpp"
#include "qv_e2e/transition.hpp"
#include "support/mls/group.hpp"

namespace qv_e2e::group {

inline constexpr size_t kMaxPolicyBytes = 512;
inline constexpr size_t kMaxProposals = 5;

// Failure of the proposal filter: one static text.
struct RulesError {
  std::string_view text;
  friend bool operator==(const RulesError&, const RulesError&) = default;
};
std::ostream& operator<<(std::ostream& os, const RulesError& e);  // RulesError("...")

// An extension list holding the one qv_leaf extension. Malformed "qv_leaf", "qv_leaf size".
[[nodiscard]] std::expected<mls::Extensions, E2eError> put_leaf_ext(const QvLeaf& leaf);

// The policy of a group context, checked. Rejected "no qv_policy", "qv_policy fields";
// Malformed "qv_policy size", "qv_policy".
[[nodiscard]] std::expected<QvPolicy, E2eError> read_policy(const mls::Extensions& extensions);

class QvRules {
 public:
  // The proposals pass unchanged, or the commit is refused ("too many proposals",
  // "proposal type not allowed"). The direction does not matter: a commit that breaks
  // the rules is refused whether we build it or receive it.
  [[nodiscard]] std::expected<void, RulesError> filter_proposals(
      mls::CommitDirection direction, mls::CommitSource source, const mls::RatchetTree& roster,
      const mls::GroupContext& context, const std::vector<mls::Proposal>& proposals) const;
};

// The hooks of the member's MLS client configuration. The library turns a hook failure
// into its own refusal; the texts never leave it.
mls::ProposalHook proposal_hook();
mls::IdentityHook identity_hook();

}  // namespace qv_e2e::group
