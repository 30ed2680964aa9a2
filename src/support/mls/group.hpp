#pragma once
// mls group: one member's view of an MLS group (RFC 9420) with cipher suite 1 — the
// subset of the protocol used here: creating a group with a chosen id, joining by
// external commit (optionally removing our own earlier leaf), commits with Remove
// proposals, a path and authenticated data, pending commits applied or cleared, private
// application messages, GroupInfo with the external_pub and ratchet_tree extensions, the
// exporter and the epoch authenticator, GroupContextExtensions by a member's commit.
// Welcome, KeyPackage joins, Add, Update, PSK, ReInit and standalone proposals are
// refused as unsupported.
//
// A Group is a value: copying it copies the whole state (tree, keys, secrets), which is
// how a caller processes a message on a copy. Every operation that fails leaves the group
// exactly as it was. Not thread-safe: one owner, one thread at a time. All state is in
// memory; nothing is stored.

#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "support/mls/framing.hpp"
#include "support/mls/key_schedule.hpp"
#include "support/mls/messages.hpp"
#include "support/mls/tree.hpp"

namespace mls {

enum class CommitDirection { kSend, kReceive };
enum class CommitSource { kMember, kNewMember };

// Identity-provider hook: accepts or refuses a leaf's credential and signature key.
// `old_leaf` is the leaf being replaced by a commit path (same member), else null.
using IdentityHook = std::function<Result<void>(const LeafNode* old_leaf, const LeafNode& leaf)>;
// Proposal-filter hook: sees the proposals of every commit built or received, with the
// tree and context of the epoch the commit is made in; an error refuses the commit.
using ProposalHook =
    std::function<Result<void>(CommitDirection, CommitSource, const RatchetTree& tree, const GroupContext& context,
                               const std::vector<Proposal>& proposals)>;

struct ClientConfig {
  // Announced in the leaf's capabilities, in this order; the group itself runs suite 1.
  std::vector<CipherSuite> cipher_suites{kSuite1};
  // Custom (non-default) extension types announced in the leaf's capabilities.
  std::vector<uint16_t> extension_types;
  IdentityHook identity;   // optional
  ProposalHook proposals;  // optional
};

struct SigningIdentity {
  Bytes signature_priv;  // Ed25519: 32-byte seed or 64 bytes seed then public key
  Bytes signature_pub;
  Credential credential;
  ~SigningIdentity() { crypto::wipe(signature_priv); }
};

struct CommitOptions {
  std::vector<uint32_t> removes;              // leaf indices, applied in this order
  std::optional<Extensions> leaf_extensions;  // our leaf's new extensions (else unchanged)
  Bytes authenticated_data;
  // A GroupContextExtensions proposal: the group context's new extensions, which every
  // remaining leaf must support. Whether a group allows it is its proposal filter's call.
  std::optional<Extensions> group_context_extensions;
};

struct CommitInfo {
  uint32_t committer = 0;   // leaf index (for an external commit, the joiner's new leaf)
  LeafNode committer_leaf;  // the committer's leaf as the commit's path sets it
  bool external = false;
  std::vector<uint32_t> removed;  // leaf indices removed, in proposal order
  std::vector<Proposal> proposals;
  Bytes authenticated_data;
  bool removed_us = false;  // the group is not advanced; its owner should drop it
  uint64_t epoch = 0;       // the epoch after the commit
  // Only when the commit removed us: the public tree after it (path merged and checked),
  // so that the owner can judge the commit as the members who stay will.
  std::optional<RatchetTree> tree_after;
};
struct ApplicationMessage {
  uint32_t sender = 0;
  Bytes data;
  Bytes authenticated_data;
  ~ApplicationMessage() { crypto::wipe(data); }
  ApplicationMessage() = default;
  ApplicationMessage(const ApplicationMessage&) = default;
  ApplicationMessage(ApplicationMessage&&) = default;
  ApplicationMessage& operator=(const ApplicationMessage&) = default;
  ApplicationMessage& operator=(ApplicationMessage&&) = default;
};
using Processed = std::variant<CommitInfo, ApplicationMessage>;

class Group {
 public:
  struct ExternalJoin;

  // A one-member group at epoch 0.
  static Result<Group> create(ClientConfig config, SigningIdentity me, Bytes group_id, Extensions group_extensions,
                              Extensions leaf_extensions);
  // Builds an external commit from a GroupInfo (its ratchet_tree extension, or `tree`).
  // The returned group is the state the commit produces; it becomes real once the
  // delivery service confirms the commit bytes.
  static Result<ExternalJoin> join_external(ClientConfig config, SigningIdentity me, const GroupInfo& group_info,
                                            const RatchetTree* tree, Extensions leaf_extensions,
                                            std::optional<uint32_t> remove_leaf, Bytes authenticated_data);

  // The current epoch's GroupInfo (external_pub and ratchet_tree extensions), signed by us
  // and encoded as an MLSMessage.
  Result<Bytes> group_info() const;

  // Builds a commit (PublicMessage) with the removals, a path and the authenticated data,
  // keeps the resulting state as the pending commit and returns the message bytes.
  Result<Bytes> commit(const CommitOptions& options);
  bool has_pending_commit() const { return pending_.has_value(); }
  Result<CommitInfo> apply_pending_commit();
  void clear_pending_commit() { pending_.reset(); }

  // Processes a message of the current epoch: a commit by another member or a joiner, or
  // a private application message. On error nothing changes.
  Result<Processed> process(const MlsMessage& message);
  // Seals application data as a PrivateMessage, encoded as an MLSMessage.
  Result<Bytes> seal_app(ByteView data, ByteView authenticated_data = {});

  Bytes exporter(ByteView label, ByteView context, size_t len) const;
  const Bytes& epoch_authenticator() const { return state_.secrets.epoch_authenticator; }
  uint64_t epoch() const { return state_.context.epoch; }
  uint32_t own_leaf() const { return state_.priv.leaf; }
  const GroupContext& context() const { return state_.context; }
  const RatchetTree& tree() const { return state_.tree; }
  const ClientConfig& config() const { return config_; }

 private:
  struct State {
    GroupContext context;
    Bytes context_bytes;
    RatchetTree tree;
    TreePrivate priv;
    EpochSecrets secrets;
    SecretTree secret_tree;
    Bytes confirmation_tag;
    Bytes interim_transcript_hash;
    ~State() { secrets.wipe(); }
    State() = default;
    State(const State&) = default;
    State(State&&) = default;
    State& operator=(const State&) = default;
    State& operator=(State&&) = default;
  };
  struct Pending {
    State state;
    CommitInfo info;
  };

  Group(ClientConfig config, SigningIdentity me) : config_(std::move(config)), me_(std::move(me)) {}
  LeafNode make_leaf(Extensions extensions) const;
  // Checks that the secret and public halves of our key agree and keeps the expanded key.
  Result<void> load_signer();
  Result<void> check_identity(const LeafNode* old_leaf, const LeafNode& leaf) const;
  // Key schedule and transcript for the epoch a commit creates.
  static Result<void> finish_epoch(State& next, const State& prev, const AuthenticatedContent& ac,
                                   ByteView init_secret, ByteView commit_secret, bool verify_tag, Bytes* tag_out);
  Result<CommitInfo> process_commit(State& next, const AuthenticatedContent& ac) const;

  ClientConfig config_;
  SigningIdentity me_;
  crypto::Signer signer_;
  State state_;
  std::optional<Pending> pending_;
};

struct Group::ExternalJoin {
  Group group;
  Bytes commit;
};

}  // namespace mls
