/*
 * Converts the MLS structures to and from their wire bytes through paired write and read
 * overloads. Both halves of a pair must handle the same fields in the same order, since the
 * encoding carries no field names. Larger structures call the overloads of their parts, and lists
 * go through write_vec and read_vec. A read returns nothing: bad input marks the Reader as failed
 * while the code reads on, so a caller must check the Reader before using the struct.
 */
#include "support/mls/messages.hpp"

#include <algorithm>

namespace mls {
namespace {

template <class T, class F>
void write_vec(Writer& w, const std::vector<T>& v, F&& item) {
  w.vec([&] {
    for (const T& x : v) item(x);
  });
}
// write(w, x) depends on T, so argument-dependent lookup finds the overload when the template is
// used; that lets it reach overloads declared further down.
template <class T>
void write_vec(Writer& w, const std::vector<T>& v) {
  write_vec(w, v, [&](const T& x) { write(w, x); });
}
template <class T, class F>
void read_vec(Reader& r, std::vector<T>& v, F&& item) {
  Reader in = r.vec();
  v.clear();
  in.each([&](Reader& e) {
    T x{};
    item(e, x);
    // An element that failed half-way is dropped, not stored.
    if (e.ok()) v.push_back(std::move(x));
  });
}
template <class T>
void read_vec(Reader& r, std::vector<T>& v) {
  read_vec(r, v, [](Reader& e, T& x) { read(e, x); });
}
void write_u16s(Writer& w, const std::vector<uint16_t>& v) {
  write_vec(w, v, [&](uint16_t x) { w.u16(x); });
}
void read_u16s(Reader& r, std::vector<uint16_t>& v) {
  read_vec(r, v, [](Reader& e, uint16_t& x) { x = e.u16(); });
}
void write_bytes_vec(Writer& w, const std::vector<Bytes>& v) {
  write_vec(w, v, [&](const Bytes& x) { w.opaque(x); });
}
void read_bytes_vec(Reader& r, std::vector<Bytes>& v) {
  read_vec(r, v, [](Reader& e, Bytes& x) { x = e.opaque(); });
}

}  // namespace

// The pointer aims into exts and is valid while the list is not changed or destroyed; null means
// the type is absent. The first match is enough, since read_extensions refuses repeated types.
const Extension* find_extension(const Extensions& exts, uint16_t type) {
  for (const Extension& e : exts)
    if (e.type == type) return &e;
  return nullptr;
}

void write(Writer& w, const Extension& v) {
  w.u16(v.type);
  w.opaque(v.data);
}
void read(Reader& r, Extension& v) {
  v.type = r.u16();
  v.data = r.opaque();
}
void write_extensions(Writer& w, const Extensions& v) { write_vec(w, v); }
// Compares pairs once the list is read: types 5, 9, 5 fail at i = 0, j = 2, while an empty or
// one-element list passes. write_extensions makes no such check, so its caller must pass distinct
// types.
void read_extensions(Reader& r, Extensions& v) {
  read_vec(r, v);
  // A type may appear only once in a list.
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t j = i + 1; j < v.size(); ++j)
      if (v[i].type == v[j].type) r.fail();
}

// A type other than kCredentialBasic is written as a certificate list, so it has to be
// kCredentialX509 for read to accept it.
void write(Writer& w, const Credential& v) {
  w.u16(v.type);
  if (v.type == kCredentialBasic) w.opaque(v.identity);
  else write_bytes_vec(w, v.certificates);
}
void read(Reader& r, Credential& v) {
  v.type = r.u16();
  if (v.type == kCredentialBasic) v.identity = r.opaque();
  else if (v.type == kCredentialX509) read_bytes_vec(r, v.certificates);
  else r.fail();  // other credential types have no self-delimiting encoding we know
}

void write(Writer& w, const Capabilities& v) {
  write_u16s(w, v.versions);
  write_u16s(w, v.cipher_suites);
  write_u16s(w, v.extensions);
  write_u16s(w, v.proposals);
  write_u16s(w, v.credentials);
}
void read(Reader& r, Capabilities& v) {
  read_u16s(r, v.versions);
  read_u16s(r, v.cipher_suites);
  read_u16s(r, v.extensions);
  read_u16s(r, v.proposals);
  read_u16s(r, v.credentials);
}

void write(Writer& w, const RequiredCapabilities& v) {
  write_u16s(w, v.extension_types);
  write_u16s(w, v.proposal_types);
  write_u16s(w, v.credential_types);
}
void read(Reader& r, RequiredCapabilities& v) {
  read_u16s(r, v.extension_types);
  read_u16s(r, v.proposal_types);
  read_u16s(r, v.credential_types);
}

namespace {
// Shared by write and leaf_node_tbs so that the signature covers the same bytes that are sent. The
// source decides the middle part: a key package leaf has a lifetime, a commit leaf a parent hash,
// and the remaining source neither.
void write_leaf_content(Writer& w, const LeafNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.signature_key);
  write(w, v.credential);
  write(w, v.capabilities);
  w.u8(uint8_t(v.source));
  if (v.source == LeafNodeSource::kKeyPackage) {
    w.u64(v.lifetime.not_before);
    w.u64(v.lifetime.not_after);
  } else if (v.source == LeafNodeSource::kCommit) {
    w.opaque(v.parent_hash);
  }
  write_extensions(w, v.extensions);
}
}  // namespace

// Outside a key package the group id and leaf index follow the content, so the signature holds for
// one position in one group and does not fit if the leaf is moved. For a key package leaf both
// arguments are ignored, as it is signed before it has a place in a group.
Bytes leaf_node_tbs(const LeafNode& v, ByteView group_id, uint32_t leaf_index) {
  Writer w;
  write_leaf_content(w, v);
  if (v.source != LeafNodeSource::kKeyPackage) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

void write(Writer& w, const LeafNode& v) {
  write_leaf_content(w, v);
  w.opaque(v.signature);
}
// Meant for a fresh LeafNode: lifetime and parent_hash are set just for the source that carries
// them and otherwise keep what v held.
void read(Reader& r, LeafNode& v) {
  v.encryption_key = r.opaque();
  v.signature_key = r.opaque();
  read(r, v.credential);
  read(r, v.capabilities);
  const uint8_t source = r.u8();
  if (source < 1 || source > 3) r.fail();
  v.source = LeafNodeSource(source);
  if (v.source == LeafNodeSource::kKeyPackage) {
    v.lifetime.not_before = r.u64();
    v.lifetime.not_after = r.u64();
  } else if (v.source == LeafNodeSource::kCommit) {
    v.parent_hash = r.opaque();
  }
  read_extensions(r, v.extensions);
  v.signature = r.opaque();
}

void write(Writer& w, const ParentNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.parent_hash);
  write_vec(w, v.unmerged_leaves, [&](uint32_t x) { w.u32(x); });
}
void read(Reader& r, ParentNode& v) {
  v.encryption_key = r.opaque();
  v.parent_hash = r.opaque();
  read_vec(r, v.unmerged_leaves, [](Reader& e, uint32_t& x) { x = e.u32(); });
}

// The type byte comes from the position in the variant: LeafNode at index 0 gives 1, ParentNode at
// index 1 gives 2. Reordering the alternatives would change the wire format and break read.
void write(Writer& w, const Node& v) {
  w.u8(uint8_t(v.index() + 1));
  std::visit([&](const auto& n) { write(w, n); }, v);
}
void read(Reader& r, Node& v) {
  const uint8_t type = r.u8();
  if (type == 1) {
    read(r, v.emplace<LeafNode>());
  } else if (type == 2) {
    read(r, v.emplace<ParentNode>());
  } else {
    r.fail();
  }
}

// A blank node takes a single 0 byte and still counts as an element, because a node's place in the
// vector is its index in the tree. The list is written as passed; trailing blanks are not trimmed
// here.
void write_tree(Writer& w, const std::vector<OptNode>& nodes) {
  write_vec(w, nodes, [&](const OptNode& n) {
    w.u8(n ? 1 : 0);
    if (n) write(w, *n);
  });
}
void read_tree(Reader& r, std::vector<OptNode>& nodes) {
  read_vec(r, nodes, [](Reader& e, OptNode& n) {
    if (e.present()) read(e, n.emplace());
  });
}

void write(Writer& w, const crypto::HpkeCiphertext& v) {
  w.opaque(v.kem_output);
  w.opaque(v.ciphertext);
}
void read(Reader& r, crypto::HpkeCiphertext& v) {
  v.kem_output = r.opaque();
  v.ciphertext = r.opaque();
}

void write(Writer& w, const UpdatePathNode& v) {
  w.opaque(v.encryption_key);
  write_vec(w, v.encrypted_path_secret);
}
void read(Reader& r, UpdatePathNode& v) {
  v.encryption_key = r.opaque();
  read_vec(r, v.encrypted_path_secret);
}

void write(Writer& w, const UpdatePath& v) {
  write(w, v.leaf_node);
  write_vec(w, v.nodes);
}
void read(Reader& r, UpdatePath& v) {
  read(r, v.leaf_node);
  read_vec(r, v.nodes);
}

void write(Writer& w, const KeyPackage& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.init_key);
  write(w, v.leaf_node);
  write_extensions(w, v.extensions);
  w.opaque(v.signature);
}
void read(Reader& r, KeyPackage& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.opaque();
  read(r, v.leaf_node);
  read_extensions(r, v.extensions);
  v.signature = r.opaque();
}

// psktype 1 carries an id; other values take the second layout, which read accepts for type 2
// alone. So psktype has to be 1 or 2, and the usage of type 2 has to be 1 to 3, for the bytes to
// be readable.
void write(Writer& w, const PreSharedKeyId& v) {
  w.u8(v.psktype);
  if (v.psktype == 1) {
    w.opaque(v.psk_id);
  } else {
    w.u8(v.usage);
    w.opaque(v.psk_group_id);
    w.u64(v.psk_epoch);
  }
  w.opaque(v.psk_nonce);
}
void read(Reader& r, PreSharedKeyId& v) {
  v.psktype = r.u8();
  if (v.psktype == 1) {
    v.psk_id = r.opaque();
  } else if (v.psktype == 2) {
    v.usage = r.u8();
    if (v.usage < 1 || v.usage > 3) r.fail();
    v.psk_group_id = r.opaque();
    v.psk_epoch = r.u64();
  } else {
    r.fail();
  }
  v.psk_nonce = r.opaque();
}

void write(Writer& w, const AddProposal& v) { write(w, v.key_package); }
void read(Reader& r, AddProposal& v) { read(r, v.key_package); }
void write(Writer& w, const UpdateProposal& v) { write(w, v.leaf_node); }
void read(Reader& r, UpdateProposal& v) { read(r, v.leaf_node); }
void write(Writer& w, const RemoveProposal& v) { w.u32(v.removed); }
void read(Reader& r, RemoveProposal& v) { v.removed = r.u32(); }
void write(Writer& w, const PreSharedKeyProposal& v) { write(w, v.psk); }
void read(Reader& r, PreSharedKeyProposal& v) { read(r, v.psk); }
void write(Writer& w, const ReInitProposal& v) {
  w.opaque(v.group_id);
  w.u16(v.version);
  w.u16(v.cipher_suite);
  write_extensions(w, v.extensions);
}
void read(Reader& r, ReInitProposal& v) {
  v.group_id = r.opaque();
  v.version = r.u16();
  v.cipher_suite = r.u16();
  read_extensions(r, v.extensions);
}
void write(Writer& w, const ExternalInitProposal& v) { w.opaque(v.kem_output); }
void read(Reader& r, ExternalInitProposal& v) { v.kem_output = r.opaque(); }
void write(Writer& w, const GroupContextExtensionsProposal& v) { write_extensions(w, v.extensions); }
void read(Reader& r, GroupContextExtensionsProposal& v) { read_extensions(r, v.extensions); }

// type() must give the number that the switch in read maps back to the same alternative. Removing
// leaf 5 is written as the u16 3 and then the u32 5.
void write(Writer& w, const Proposal& v) {
  w.u16(uint16_t(v.type()));
  std::visit([&](const auto& b) { write(w, b); }, v.body);
}
void read(Reader& r, Proposal& v) {
  switch (r.u16()) {
    case 1: read(r, v.body.emplace<AddProposal>()); break;
    case 2: read(r, v.body.emplace<UpdateProposal>()); break;
    case 3: read(r, v.body.emplace<RemoveProposal>()); break;
    case 4: read(r, v.body.emplace<PreSharedKeyProposal>()); break;
    case 5: read(r, v.body.emplace<ReInitProposal>()); break;
    case 6: read(r, v.body.emplace<ExternalInitProposal>()); break;
    case 7: read(r, v.body.emplace<GroupContextExtensionsProposal>()); break;
    default: r.fail();  // custom proposal types are not supported
  }
}

// Tag 1 puts the whole proposal in line, tag 2 an opaque reference to one; nothing here resolves
// the reference.
void write(Writer& w, const ProposalOrRef& v) {
  if (const auto* p = std::get_if<Proposal>(&v.value)) {
    w.u8(1);
    write(w, *p);
  } else {
    w.u8(2);
    w.opaque(std::get<Bytes>(v.value));
  }
}
void read(Reader& r, ProposalOrRef& v) {
  const uint8_t type = r.u8();
  if (type == 1) read(r, v.value.emplace<Proposal>());
  else if (type == 2) v.value = r.opaque();
  else r.fail();
}

void write(Writer& w, const Commit& v) {
  write_vec(w, v.proposals);
  w.u8(v.path ? 1 : 0);
  if (v.path) write(w, *v.path);
}
// A missing path leaves v.path as it was, so v should be a fresh Commit.
void read(Reader& r, Commit& v) {
  read_vec(r, v.proposals);
  if (r.present()) read(r, v.path.emplace());
}

// A sender of another type has no index, so the field is left out, and read then leaves v.index as
// it was.
void write(Writer& w, const Sender& v) {
  w.u8(uint8_t(v.type));
  if (v.type == SenderType::kMember || v.type == SenderType::kExternal) w.u32(v.index);
}
void read(Reader& r, Sender& v) {
  const uint8_t type = r.u8();
  if (type < 1 || type > 4) r.fail();
  v.type = SenderType(type);
  if (v.type == SenderType::kMember || v.type == SenderType::kExternal) v.index = r.u32();
}

// The type byte must match the alternative in body, since read picks the parser from it: 1 for
// application data, 2 for a proposal, 3 for a commit.
void write(Writer& w, const FramedContent& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  write(w, v.sender);
  w.opaque(v.authenticated_data);
  w.u8(uint8_t(v.content_type()));
  if (const auto* a = std::get_if<ApplicationData>(&v.body)) {
    w.opaque(a->data);
  } else if (const auto* p = std::get_if<Proposal>(&v.body)) {
    write(w, *p);
  } else {
    write(w, std::get<Commit>(v.body));
  }
}
void read(Reader& r, FramedContent& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  read(r, v.sender);
  v.authenticated_data = r.opaque();
  switch (r.u8()) {
    case 1: v.body.emplace<ApplicationData>().data = r.opaque(); break;
    case 2: read(r, v.body.emplace<Proposal>()); break;
    case 3: read(r, v.body.emplace<Commit>()); break;
    default: r.fail();
  }
}

// The content decides which tags follow. A member's commit ends in signature, confirmation tag and
// membership tag; a joiner's commit has no membership tag, and a member's proposal has no
// confirmation tag.
void write(Writer& w, const PublicMessage& v) {
  write(w, v.content);
  w.opaque(v.auth.signature);
  if (v.content.content_type() == ContentType::kCommit) w.opaque(v.auth.confirmation_tag);
  if (v.content.sender.type == SenderType::kMember) w.opaque(v.membership_tag);
}
void read(Reader& r, PublicMessage& v) {
  // The content must be read first, because its type and sender say which tags to expect.
  read(r, v.content);
  v.auth.signature = r.opaque();
  if (v.content.content_type() == ContentType::kCommit) v.auth.confirmation_tag = r.opaque();
  if (v.content.sender.type == SenderType::kMember) v.membership_tag = r.opaque();
}

// Group id, epoch, content type and authenticated data stay readable while sender and content
// travel encrypted, which is why the type has a field of its own here.
void write(Writer& w, const PrivateMessage& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.u8(uint8_t(v.content_type));
  w.opaque(v.authenticated_data);
  w.opaque(v.encrypted_sender_data);
  w.opaque(v.ciphertext);
}
void read(Reader& r, PrivateMessage& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  const uint8_t type = r.u8();
  if (type < 1 || type > 3) r.fail();
  v.content_type = ContentType(type);
  v.authenticated_data = r.opaque();
  v.encrypted_sender_data = r.opaque();
  v.ciphertext = r.opaque();
}

// These bytes also go into the key schedule as the group context, so members must produce them
// identically. Extensions keep their list order; another order would give other epoch secrets.
void write(Writer& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.opaque(v.tree_hash);
  w.opaque(v.confirmed_transcript_hash);
  write_extensions(w, v.extensions);
}
void read(Reader& r, GroupContext& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.tree_hash = r.opaque();
  v.confirmed_transcript_hash = r.opaque();
  read_extensions(r, v.extensions);
}

// The signature covers the whole GroupInfo except itself. write sends these same bytes and then
// the signature, so a field added here changes both, and read must follow.
Bytes group_info_tbs(const GroupInfo& v) {
  Writer w;
  write(w, v.group_context);
  write_extensions(w, v.extensions);
  w.opaque(v.confirmation_tag);
  w.u32(v.signer);
  return w.take();
}
void write(Writer& w, const GroupInfo& v) {
  w.raw(group_info_tbs(v));
  w.opaque(v.signature);
}
void read(Reader& r, GroupInfo& v) {
  read(r, v.group_context);
  read_extensions(r, v.extensions);
  v.confirmation_tag = r.opaque();
  v.signer = r.u32();
  v.signature = r.opaque();
}

void write(Writer& w, const EncryptedGroupSecrets& v) {
  w.opaque(v.new_member);
  write(w, v.encrypted_group_secrets);
}
void read(Reader& r, EncryptedGroupSecrets& v) {
  v.new_member = r.opaque();
  read(r, v.encrypted_group_secrets);
}

void write(Writer& w, const Welcome& v) {
  w.u16(v.cipher_suite);
  write_vec(w, v.secrets);
  w.opaque(v.encrypted_group_info);
}
void read(Reader& r, Welcome& v) {
  v.cipher_suite = r.u16();
  read_vec(r, v.secrets);
  v.encrypted_group_info = r.opaque();
}

void write(Writer& w, const GroupSecrets& v) {
  w.opaque(v.joiner_secret);
  w.u8(v.path_secret ? 1 : 0);
  if (v.path_secret) w.opaque(*v.path_secret);
  write_vec(w, v.psks);
}
void read(Reader& r, GroupSecrets& v) {
  v.joiner_secret = r.opaque();
  if (r.present()) v.path_secret = r.opaque();
  read_vec(r, v.psks);
}

// wire_format() must yield the number that read maps to the same alternative. The version goes out
// as the struct holds it, and read accepts kProtocolVersion alone.
void write(Writer& w, const MlsMessage& v) {
  w.u16(v.version);
  w.u16(uint16_t(v.wire_format()));
  std::visit([&](const auto& b) { write(w, b); }, v.body);
}
void read(Reader& r, MlsMessage& v) {
  v.version = r.u16();
  if (v.version != kProtocolVersion) r.fail();
  switch (r.u16()) {
    case 1: read(r, v.body.emplace<PublicMessage>()); break;
    case 2: read(r, v.body.emplace<PrivateMessage>()); break;
    case 3: read(r, v.body.emplace<Welcome>()); break;
    case 4: read(r, v.body.emplace<GroupInfo>()); break;
    case 5: read(r, v.body.emplace<KeyPackage>()); break;
    default: r.fail();
  }
}

}  // namespace mls
