#pragma once
// mls framing: protection of FramedContent as PublicMessage (signature plus membership
// tag) and PrivateMessage (signature inside, content encrypted under the sender's
// ratchet, sender data encrypted under the epoch's sender-data secret, reuse guard and
// zero padding), and the confirmed and interim transcript hashes (RFC 9420, 6 and 8.2).
// Pure functions over the epoch's keys; the secret tree is advanced by the caller's copy.

#include "support/mls/key_schedule.hpp"
#include "support/mls/messages.hpp"

namespace mls {

struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::kPublicMessage;
  FramedContent content;
  FramedContentAuthData auth;
};

// FramedContentTBS; `group_context` is the encoded GroupContext, used for member and
// new-member-commit senders.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, ByteView group_context);
Result<Bytes> sign_content(ByteView signature_priv, WireFormat wire_format, const FramedContent& content,
                           ByteView group_context);
Result<Bytes> sign_content(const crypto::Signer& signer, WireFormat wire_format, const FramedContent& content,
                           ByteView group_context);
bool verify_content(ByteView signature_pub, const AuthenticatedContent& ac, ByteView group_context);

Bytes membership_tag(ByteView membership_key, const AuthenticatedContent& ac, ByteView group_context);

Bytes confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& ac);
Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);

// Public framing: fills the membership tag for member senders.
PublicMessage to_public(const AuthenticatedContent& ac, ByteView membership_key, ByteView group_context);
// Checks the membership tag (member senders); the signature is checked by the caller,
// who knows the sender's key.
Result<AuthenticatedContent> from_public(const PublicMessage& m, ByteView membership_key, ByteView group_context);

// Private framing. `padding_bytes` zero bytes are appended to the content before sealing.
Result<PrivateMessage> seal_private(const AuthenticatedContent& ac, SecretTree& secrets,
                                    ByteView sender_data_secret, size_t padding_bytes);
// The sender's leaf comes out of the sender data; the secret tree refuses leaves beyond
// its size and generations it has already handed out.
Result<AuthenticatedContent> open_private(const PrivateMessage& m, SecretTree& secrets,
                                          ByteView sender_data_secret);

}  // namespace mls
