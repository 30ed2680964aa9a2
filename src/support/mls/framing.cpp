/*
 * Turns signed content into public or private messages and back, and computes the hashes that
 * chain commits together. Signing comes first, since the membership tag, the encrypted content and
 * the transcript hashes all take in the signature; for a commit, the confirmation tag must also be
 * filled in before framing. The private path derives two keys per message: one from the secret
 * tree for the content, and one from the finished ciphertext for the sender data. Opening
 * therefore runs in the reverse order, sender data first.
 */
#include "support/mls/framing.hpp"

#include "base/ct.hpp"
#include "base/try.hpp"
#include "support/mls/crypto.hpp"

namespace mls {
namespace {

bool has_context(const Sender& s) {
  return s.type == SenderType::kMember || s.type == SenderType::kNewMemberCommit;
}

// The tag is written for commits only, so a reader must know the content type before parsing;
// open_private takes it from the message header.
void write_auth(Writer& w, const FramedContent& c, const FramedContentAuthData& auth) {
  w.opaque(auth.signature);
  if (c.content_type() == ContentType::kCommit) w.opaque(auth.confirmation_tag);
}

void write_body(Writer& w, const FramedContent& c) {
  if (const auto* a = std::get_if<ApplicationData>(&c.body)) {
    w.opaque(a->data);
  } else if (const auto* p = std::get_if<Proposal>(&c.body)) {
    write(w, *p);
  } else {
    write(w, std::get<Commit>(c.body));
  }
}

// Binds the cleartext header to the content ciphertext, so a changed epoch or authenticated_data
// makes opening fail. sender_data_aad leaves authenticated_data out.
Bytes content_aad(const PrivateMessage& m) {
  Writer w;
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(uint8_t(m.content_type));
  w.opaque(m.authenticated_data);
  return w.take();
}

Bytes sender_data_aad(const PrivateMessage& m) {
  Writer w;
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(uint8_t(m.content_type));
  return w.take();
}

RatchetType ratchet_for(ContentType t) {
  return t == ContentType::kApplication ? RatchetType::kApplication : RatchetType::kHandshake;
}

// XOR is its own inverse, so sealing and opening share this: 0x5a with guard byte 0x0f gives 0x55,
// and 0x55 with 0x0f gives 0x5a again. Both buffers must hold at least 4 bytes.
void apply_guard(Bytes& nonce, ByteView guard) {
  for (size_t i = 0; i < 4; ++i) nonce[i] ^= guard[i];
}

}  // namespace

// Including the wire format means a signature made for a private message does not verify on the
// same content framed publicly. The context goes last and without a length prefix.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, ByteView group_context) {
  Writer w;
  w.u16(kProtocolVersion);
  w.u16(uint16_t(wire_format));
  write(w, content);
  if (has_context(content.sender)) w.raw(group_context);
  return w.take();
}

Result<Bytes> sign_content(ByteView signature_priv, WireFormat wire_format, const FramedContent& content,
                           ByteView group_context) {
  return crypto::sign_with_label(signature_priv, "FramedContentTBS",
                                 framed_content_tbs(wire_format, content, group_context));
}

Result<Bytes> sign_content(const crypto::Signer& signer, WireFormat wire_format, const FramedContent& content,
                           ByteView group_context) {
  return crypto::sign_with_label(signer, "FramedContentTBS",
                                 framed_content_tbs(wire_format, content, group_context));
}

bool verify_content(ByteView signature_pub, const AuthenticatedContent& ac, ByteView group_context) {
  return crypto::verify_with_label(signature_pub, "FramedContentTBS",
                                   framed_content_tbs(ac.wire_format, ac.content, group_context),
                                   ac.auth.signature);
}

Bytes membership_tag(ByteView membership_key, const AuthenticatedContent& ac, ByteView group_context) {
  Writer w;
  w.raw(framed_content_tbs(ac.wire_format, ac.content, group_context));
  write_auth(w, ac.content, ac.auth);
  return crypto::mac(membership_key, w.bytes());
}

// The confirmation tag is left out because it is computed from this hash; interim_transcript_hash
// folds it in afterwards, ready for the next commit.
Bytes confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& ac) {
  Writer w;
  w.raw(interim_before);
  w.u16(uint16_t(ac.wire_format));
  write(w, ac.content);
  w.opaque(ac.auth.signature);
  return crypto::hash(w.bytes());
}

Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return crypto::hash(w.bytes());
}

PublicMessage to_public(const AuthenticatedContent& ac, ByteView membership_key, ByteView group_context) {
  PublicMessage m{ac.content, ac.auth, {}};
  if (ac.content.sender.type == SenderType::kMember)
    m.membership_tag = membership_tag(membership_key, ac, group_context);
  return m;
}

// Content from non-member senders passes through without a tag check. The tag is recomputed and
// compared in constant time.
Result<AuthenticatedContent> from_public(const PublicMessage& m, ByteView membership_key, ByteView group_context) {
  AuthenticatedContent ac{WireFormat::kPublicMessage, m.content, m.auth};
  if (m.content.sender.type == SenderType::kMember &&
      !qv_base::same_bytes_ct(membership_tag(membership_key, ac, group_context), m.membership_tag))
    return fail(Error::Code::kCrypto, "membership tag");
  return ac;
}

Result<PrivateMessage> seal_private(const AuthenticatedContent& ac, SecretTree& secrets,
                                    ByteView sender_data_secret, size_t padding_bytes) {
  const FramedContent& c = ac.content;
  if (c.sender.type != SenderType::kMember)
    return fail(Error::Code::kInvalid, "private messages come from members");
  PrivateMessage m;
  m.group_id = c.group_id;
  m.epoch = c.epoch;
  m.content_type = c.content_type();
  m.authenticated_data = c.authenticated_data;

  Writer pt;
  write_body(pt, c);
  write_auth(pt, c, ac.auth);
  Bytes plain = pt.take();
  plain.resize(plain.size() + padding_bytes, 0);

  // Application messages and handshake messages draw from separate ratchets of the same leaf.
  KeyAndNonce k = QV_TRY(secrets.next(c.sender.index, ratchet_for(m.content_type)));
  // The random guard changes the first 4 nonce bytes, so a generation used twice by mistake is
  // unlikely to repeat a nonce under the same key.
  const Bytes guard = crypto::random_bytes(4);
  apply_guard(k.nonce, guard);
  auto ct = crypto::aead_seal(k.key, k.nonce, content_aad(m), plain);
  crypto::wipe(k.key);
  crypto::wipe(plain);
  if (!ct) return std::unexpected(ct.error());
  m.ciphertext = std::move(*ct);

  Writer sd;
  sd.u32(c.sender.index);
  sd.u32(k.generation);
  sd.raw(guard);
  // The ciphertext feeds this key derivation, so it must be final by now.
  const KeyAndNonce sk = sender_data_key(sender_data_secret, m.ciphertext);
  m.encrypted_sender_data = QV_TRY(crypto::aead_seal(sk.key, sk.nonce, sender_data_aad(m), sd.bytes()));
  return m;
}

// Success shows that the message was sealed with the group's keys, not which member wrote it; the
// caller still has to verify the signature against the leaf.
Result<AuthenticatedContent> open_private(const PrivateMessage& m, SecretTree& secrets,
                                          ByteView sender_data_secret) {
  const KeyAndNonce sk = sender_data_key(sender_data_secret, m.ciphertext);
  const Bytes sd = QV_TRY(crypto::aead_open(sk.key, sk.nonce, sender_data_aad(m), m.encrypted_sender_data));
  Reader sr(sd);
  const uint32_t leaf = sr.u32();
  const uint32_t generation = sr.u32();
  const ByteView guard = sr.raw(4);
  // Sender data is exactly 12 bytes: leaf, generation and guard, 4 each. Shorter or longer input
  // is refused before the values select a key.
  if (!sr.ok() || !sr.done()) return fail(Error::Code::kMalformed, "sender data");

  KeyAndNonce k = QV_TRY(secrets.get(leaf, ratchet_for(m.content_type), generation));
  apply_guard(k.nonce, guard);
  auto plain = crypto::aead_open(k.key, k.nonce, content_aad(m), m.ciphertext);
  crypto::wipe(k.key);
  if (!plain) return std::unexpected(plain.error());

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::kPrivateMessage;
  FramedContent& c = ac.content;
  c.group_id = m.group_id;
  c.epoch = m.epoch;
  c.sender = {SenderType::kMember, leaf};
  c.authenticated_data = m.authenticated_data;
  Reader r(*plain);
  switch (m.content_type) {
    case ContentType::kApplication: c.body.emplace<ApplicationData>().data = r.opaque(); break;
    case ContentType::kProposal: read(r, c.body.emplace<Proposal>()); break;
    case ContentType::kCommit: read(r, c.body.emplace<Commit>()); break;
  }
  ac.auth.signature = r.opaque();
  if (m.content_type == ContentType::kCommit) ac.auth.confirmation_tag = r.opaque();
  // What follows the auth fields must be zero padding. The loop looks at each byte rather than
  // stopping at the first nonzero one.
  bool zero = true;
  for (uint8_t b : r.raw(r.remaining())) zero &= b == 0;
  // Settled before the wipe, since the reader works on the buffer being cleared.
  const bool ok = r.ok() && zero;
  crypto::wipe(*plain);
  if (!ok) return fail(Error::Code::kMalformed, "private message content");
  return ac;
}

}  // namespace mls
