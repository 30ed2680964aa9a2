/*
 * Builds and checks the room's data in the MLS group and refuses commits and leaves that break its
 * rules. put_leaf_ext serialises a member's leaf data and read_policy parses and checks the policy
 * of a group context. The two hook functions wrap stateless checkers in lambdas, so a hook can
 * outlive the call that made it. Every failure comes back as a value, and none is repaired or
 * skipped.
 */
#include "qv_e2e/rules.hpp"

#include <ostream>

namespace qv_e2e::group {

std::ostream& operator<<(std::ostream& os, const RulesError& e) {
  return os << "RulesError(\"" << e.text << "\")";
}

std::expected<mls::Extensions, E2eError> put_leaf_ext(const QvLeaf& leaf) {
  auto bytes = leaf.write();
  if (!bytes) return std::unexpected(E2eError::malformed("qv_leaf"));
  if (bytes->size() > kMaxLeafExtBytes) return std::unexpected(E2eError::malformed("qv_leaf size"));
  return mls::Extensions{{kLeafExtType, std::move(*bytes)}};
}

std::expected<QvPolicy, E2eError> read_policy(const mls::Extensions& extensions) {
  const mls::Extension* ext = mls::find_extension(extensions, kPolicyExtType);
  if (ext == nullptr) return std::unexpected(E2eError::rejected("no qv_policy"));
  // The size is checked before parsing, so QvPolicy::read sees at most kMaxPolicyBytes.
  if (ext->data.size() > kMaxPolicyBytes) return std::unexpected(E2eError::malformed("qv_policy size"));
  auto policy = QvPolicy::read(ext->data);
  if (!policy) return std::unexpected(E2eError::malformed("qv_policy"));
  // A policy that parses is still refused unless each field holds a supported value: a room_cap of
  // 1 or 32 passes, 0 or 33 does not.
  if (policy->v != 2 || policy->e2e != "required" || policy->room_cap < 1 || policy->room_cap > 32)
    return std::unexpected(E2eError::rejected("qv_policy fields"));
  return std::move(*policy);
}

std::expected<void, RulesError> QvRules::filter_proposals(mls::CommitDirection, mls::CommitSource source,
                                                          const mls::RatchetTree&, const mls::GroupContext&,
                                                          const std::vector<mls::Proposal>& proposals) const {
  if (proposals.size() > kMaxProposals) return std::unexpected(RulesError{"too many proposals"});
  // Only the number and types of proposals are judged. An empty list passes, and ExternalInit
  // passes only when the source is a new member.
  for (const mls::Proposal& p : proposals) {
    const mls::ProposalType t = p.type();
    const bool allowed = t == mls::ProposalType::kRemove ||
                         (source == mls::CommitSource::kNewMember && t == mls::ProposalType::kExternalInit);
    if (!allowed) return std::unexpected(RulesError{"proposal type not allowed"});
  }
  return {};
}

mls::ProposalHook proposal_hook() {
  return [](mls::CommitDirection dir, mls::CommitSource source, const mls::RatchetTree& tree,
            const mls::GroupContext& context, const std::vector<mls::Proposal>& proposals) -> mls::Result<void> {
    const auto r = QvRules{}.filter_proposals(dir, source, tree, context, proposals);
    // data() drops the length, so RulesError texts must stay null-terminated literals.
    if (!r) return mls::fail(mls::Error::Code::kRefused, r.error().text.data());
    return {};
  };
}

mls::IdentityHook identity_hook() {
  return [](const mls::LeafNode* old_leaf, const mls::LeafNode& leaf) -> mls::Result<void> {
    const QvIdentity id;
    const CredentialView cred{leaf.credential.type, leaf.credential.identity};
    if (!id.validate(cred)) return mls::fail(mls::Error::Code::kRefused, "IdError");
    // Without an old leaf there is nothing to succeed, so the credential check alone decides.
    if (old_leaf != nullptr) {
      const auto ok = id.valid_successor({old_leaf->credential.type, old_leaf->credential.identity}, cred);
      // An error from the check and a plain "no" both refuse the leaf.
      if (!ok || !*ok) return mls::fail(mls::Error::Code::kRefused, "IdError");
    }
    return {};
  };
}

}  // namespace qv_e2e::group
