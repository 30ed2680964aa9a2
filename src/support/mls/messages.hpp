/*
 * Defines the value types that carry MLS messages and declares the codec functions that move them
 * to and from bytes. In Proposal, FramedContent and MlsMessage the kind is not stored: it is
 * computed from the position of the active variant alternative, so kind and payload cannot
 * disagree. Structures nest by value, so copying a message copies everything under it. encode runs
 * the matching write overload into a fresh Writer, while decode hands the matching read overload
 * to decode_all. The two TBS functions give the bytes that leaf and group info signatures cover.
 */
#pragma once
// mls messages: the structures RFC 9420 puts on the wire, with their encoders and
// bounded decoders. Each `read` consumes one value from a Reader (marking it failed on
// any malformed or unknown field); each `write` appends the canonical encoding. Values
// are plain data: semantic checks (signatures, tree rules) live in tree, framing and group.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "support/mls/codec.hpp"
#include "support/mls/crypto.hpp"

namespace mls {

// The default for new values, and the version verify_leaf requires in a leaf's capability list.
inline constexpr uint16_t kProtocolVersion = 1;  // mls10

// These numbers must stay in step with the order of MlsMessage::body, because wire_format() casts
// the variant index plus one to this type.
enum class WireFormat : uint16_t {
  kPublicMessage = 1,
  kPrivateMessage = 2,
  kWelcome = 3,
  kGroupInfo = 4,
  kKeyPackage = 5,
};
// Tied to the order of FramedContent::body in the same way, whereas PrivateMessage stores this
// value outright because its body is encrypted.
enum class ContentType : uint8_t { kApplication = 1, kProposal = 2, kCommit = 3 };
enum class SenderType : uint8_t { kMember = 1, kExternal = 2, kNewMemberProposal = 3, kNewMemberCommit = 4 };
// Says where a leaf came from, and so which of its lifetime and parent_hash fields carries
// meaning. Both are unused for kUpdate.
enum class LeafNodeSource : uint8_t { kKeyPackage = 1, kUpdate = 2, kCommit = 3 };
// Values run without gaps from 1, which Proposal::type() depends on. Adding a kind means extending
// this list and the variant together.
enum class ProposalType : uint16_t {
  kAdd = 1,
  kUpdate = 2,
  kRemove = 3,
  kPreSharedKey = 4,
  kReInit = 5,
  kExternalInit = 6,
  kGroupContextExtensions = 7,
};
inline constexpr uint16_t kCredentialBasic = 1;
inline constexpr uint16_t kCredentialX509 = 2;

// Extension types defined by RFC 9420.
inline constexpr uint16_t kExtApplicationId = 1;
inline constexpr uint16_t kExtRatchetTree = 2;
// supports_group looks this type up in the group's extensions and decodes its data as
// RequiredCapabilities.
inline constexpr uint16_t kExtRequiredCapabilities = 3;
inline constexpr uint16_t kExtExternalPub = 4;
inline constexpr uint16_t kExtExternalSenders = 5;
// Default types need no entry in a leaf's capabilities. The range is inclusive: 5 (external
// senders) is default, while 0 and 6 must be listed.
inline bool is_default_extension(uint16_t t) { return t >= 1 && t <= 5; }
// Proposal types 1 to 7 are default: every client supports them without listing them.
inline bool is_default_proposal(uint16_t t) { return t >= 1 && t <= 7; }

// The payload stays as raw bytes, so an extension can be stored, compared and passed on by type
// number without its contents being understood.
struct Extension {
  uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};
using Extensions = std::vector<Extension>;
// Returns null when the type is absent, which callers such as supports_group take as "nothing
// requested". The result points into the list, so it must not outlive it or a change to it.
const Extension* find_extension(const Extensions& exts, uint16_t type);

// type selects which payload field applies. Equality compares both, so the unused one should stay
// empty or equal credentials will compare as different.
struct Credential {
  uint16_t type = kCredentialBasic;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509
  bool operator==(const Credential&) const = default;
};

// What a client declares it can handle. Tree checks require a leaf to list its own version, suite
// and credential type here, while default extension and proposal types may be left out.
struct Capabilities {
  std::vector<uint16_t> versions, cipher_suites, extensions, proposals, credentials;
  bool operator==(const Capabilities&) const = default;
};

// The required_capabilities group-context extension (RFC 9420, 11.1).
struct RequiredCapabilities {
  std::vector<uint16_t> extension_types, proposal_types, credential_types;
  bool operator==(const RequiredCapabilities&) const = default;
};

// Meaningful for a leaf from a key package. apply_own_path resets it to zero when it turns a leaf
// into a commit leaf.
struct Lifetime {
  uint64_t not_before = 0, not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

// A member's public entry in the tree. The signature covers the other fields, so changing one of
// them means signing again, and for update and commit leaves it also ties the leaf to its group
// and position.
struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::kKeyPackage;
  Lifetime lifetime;  // kKeyPackage only
  Bytes parent_hash;  // kCommit only
  Extensions extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;
};

// Public state of an inner tree node. The matching private key is kept apart, in TreePrivate.
struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  // Leaf indexes, not node indexes, in strictly ascending order. These are members below the node
  // who do not hold its private key, so encrypting to the node means encrypting to them as well.
  std::vector<uint32_t> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};

using Node = std::variant<LeafNode, ParentNode>;
using OptNode = std::optional<Node>;

// One step of a commit path. The ciphertexts carry the same path secret for different recipients,
// in the order of the copath child's resolution, and no recipient index is sent, so both sides
// must compute the same order.
struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<crypto::HpkeCiphertext> encrypted_path_secret;
  bool operator==(const UpdatePathNode&) const = default;
};
// nodes runs from the committer's leaf towards the root, with one entry for each node of the
// filtered direct path.
struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  bool operator==(const UpdatePath&) const = default;
};

// init_key is distinct from the leaf's encryption key: the first protects the Welcome sent to a
// new member, the second is used inside the tree.
struct KeyPackage {
  uint16_t version = kProtocolVersion;
  uint16_t cipher_suite = kSuite1;
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
  Bytes signature;
  bool operator==(const KeyPackage&) const = default;
};

// psktype decides which fields apply: psk_id for external keys, or usage, psk_group_id and
// psk_epoch for resumption. psk_nonce belongs to both.
struct PreSharedKeyId {
  uint8_t psktype = 1;  // 1 external, 2 resumption
  Bytes psk_id;         // external
  uint8_t usage = 1;    // resumption: application, reinit, branch
  Bytes psk_group_id;
  uint64_t psk_epoch = 0;
  Bytes psk_nonce;
  bool operator==(const PreSharedKeyId&) const = default;
};

struct AddProposal {
  KeyPackage key_package;
  bool operator==(const AddProposal&) const = default;
};
struct UpdateProposal {
  LeafNode leaf_node;
  bool operator==(const UpdateProposal&) const = default;
};
struct RemoveProposal {
  // A leaf index, so member 3 is 3 here although its node sits at index 6 of the tree array.
  uint32_t removed = 0;
  bool operator==(const RemoveProposal&) const = default;
};
struct PreSharedKeyProposal {
  PreSharedKeyId psk;
  bool operator==(const PreSharedKeyProposal&) const = default;
};
struct ReInitProposal {
  Bytes group_id;
  uint16_t version = kProtocolVersion;
  uint16_t cipher_suite = kSuite1;
  Extensions extensions;
  bool operator==(const ReInitProposal&) const = default;
};
struct ExternalInitProposal {
  Bytes kem_output;
  bool operator==(const ExternalInitProposal&) const = default;
};
struct GroupContextExtensionsProposal {
  Extensions extensions;
  bool operator==(const GroupContextExtensionsProposal&) const = default;
};
// Variant order follows ProposalType - 1.
struct Proposal {
  std::variant<AddProposal, UpdateProposal, RemoveProposal, PreSharedKeyProposal, ReInitProposal,
               ExternalInitProposal, GroupContextExtensionsProposal>
      body;
  // With a RemoveProposal active the index is 2, which gives ProposalType 3, kRemove.
  ProposalType type() const { return ProposalType(body.index() + 1); }
  bool operator==(const Proposal&) const = default;
};

struct ProposalOrRef {
  std::variant<Proposal, Bytes> value;  // a proposal by value, or a ProposalRef
  bool operator==(const ProposalOrRef&) const = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  // Absent when the commit brings no new path keys, which is different from a path whose node list
  // is empty.
  std::optional<UpdatePath> path;
  bool operator==(const Commit&) const = default;
};

struct Sender {
  SenderType type = SenderType::kMember;
  uint32_t index = 0;  // leaf index (member) or external sender index
  bool operator==(const Sender&) const = default;
};

struct ApplicationData {
  Bytes data;
  bool operator==(const ApplicationData&) const = default;
};

struct FramedContent {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::variant<ApplicationData, Proposal, Commit> body;  // ContentType - 1
  // Index 0 is application data and gives ContentType 1; a Commit is index 2 and gives 3.
  ContentType content_type() const { return ContentType(body.index() + 1); }
  bool operator==(const FramedContent&) const = default;
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  bool operator==(const FramedContentAuthData&) const = default;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  bool operator==(const PublicMessage&) const = default;
};

// group_id, epoch, content_type and authenticated_data travel in the clear, so a receiver can
// choose the right keys before decrypting anything.
struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::kApplication;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  bool operator==(const PrivateMessage&) const = default;
};

// The shared state that members must agree on byte for byte, since its encoding is bound into path
// encryption.
struct GroupContext {
  uint16_t version = kProtocolVersion;
  uint16_t cipher_suite = kSuite1;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;
  bool operator==(const GroupContext&) const = default;
};

struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  // Leaf index of the member whose signature key made the signature.
  uint32_t signer = 0;
  Bytes signature;
  bool operator==(const GroupInfo&) const = default;
};

struct EncryptedGroupSecrets {
  Bytes new_member;
  crypto::HpkeCiphertext encrypted_group_secrets;
  bool operator==(const EncryptedGroupSecrets&) const = default;
};
struct Welcome {
  uint16_t cipher_suite = kSuite1;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  bool operator==(const Welcome&) const = default;
};
struct GroupSecrets {
  Bytes joiner_secret;
  // An empty optional means no path secret was sent, which is not the same as an empty byte
  // string.
  std::optional<Bytes> path_secret;
  std::vector<PreSharedKeyId> psks;
  bool operator==(const GroupSecrets&) const = default;
};

struct MlsMessage {
  uint16_t version = kProtocolVersion;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;  // WireFormat - 1
  // A Welcome is at index 2 and gives WireFormat 3, kWelcome.
  WireFormat wire_format() const { return WireFormat(body.index() + 1); }
  bool operator==(const MlsMessage&) const = default;
};

// Wire functions. The `read`s mark the reader failed on any malformed or unknown value.
#define MLS_WIRE(T)                  \
  void write(Writer& w, const T& v); \
  void read(Reader& r, T& v);
// Each use declares one write and read pair. They are plain overloads, so encode and decode pick
// the right one from the argument type.
MLS_WIRE(Extension)
MLS_WIRE(Credential)
MLS_WIRE(Capabilities)
MLS_WIRE(RequiredCapabilities)
MLS_WIRE(LeafNode)
MLS_WIRE(ParentNode)
MLS_WIRE(Node)
MLS_WIRE(crypto::HpkeCiphertext)
MLS_WIRE(UpdatePathNode)
MLS_WIRE(UpdatePath)
MLS_WIRE(KeyPackage)
MLS_WIRE(PreSharedKeyId)
MLS_WIRE(Proposal)
MLS_WIRE(ProposalOrRef)
MLS_WIRE(Commit)
MLS_WIRE(Sender)
MLS_WIRE(FramedContent)
MLS_WIRE(PublicMessage)
MLS_WIRE(PrivateMessage)
MLS_WIRE(GroupContext)
MLS_WIRE(GroupInfo)
MLS_WIRE(EncryptedGroupSecrets)
MLS_WIRE(Welcome)
MLS_WIRE(GroupSecrets)
MLS_WIRE(MlsMessage)
#undef MLS_WIRE
// The proposal bodies by themselves (as the messages vectors give them).
void write(Writer& w, const AddProposal& v);
void read(Reader& r, AddProposal& v);
void write(Writer& w, const UpdateProposal& v);
void read(Reader& r, UpdateProposal& v);
void write(Writer& w, const RemoveProposal& v);
void read(Reader& r, RemoveProposal& v);
void write(Writer& w, const PreSharedKeyProposal& v);
void read(Reader& r, PreSharedKeyProposal& v);
void write(Writer& w, const ReInitProposal& v);
void read(Reader& r, ReInitProposal& v);
void write(Writer& w, const ExternalInitProposal& v);
void read(Reader& r, ExternalInitProposal& v);
void write(Writer& w, const GroupContextExtensionsProposal& v);
void read(Reader& r, GroupContextExtensionsProposal& v);

// Extension lists.
void write_extensions(Writer& w, const Extensions& v);
void read_extensions(Reader& r, Extensions& v);

// optional<Node> ratchet_tree<V>, as in the ratchet_tree extension.
void write_tree(Writer& w, const std::vector<OptNode>& nodes);
// Fills the list as sent. Shape rules such as an odd node count and a non-blank last entry are
// checked afterwards by RatchetTree::from_nodes.
void read_tree(Reader& r, std::vector<OptNode>& nodes);

template <class T>
Bytes encode(const T& v) {
  Writer w;
  write(w, v);
  return w.take();
}
// The lambda is needed because read is an overload set and cannot be passed by name as a template
// argument.
template <class T>
Result<T> decode(ByteView in) {
  return decode_all<T>(in, [](Reader& r, T& v) { read(r, v); });
}

}  // namespace mls

namespace mls {
// The signed parts: LeafNodeTBS (group id and leaf index only for update and commit
// sources) and GroupInfoTBS.
Bytes leaf_node_tbs(const LeafNode& v, ByteView group_id, uint32_t leaf_index);
Bytes group_info_tbs(const GroupInfo& v);
}  // namespace mls
