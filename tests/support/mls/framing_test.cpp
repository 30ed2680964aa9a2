/*
 * Checks message framing against JSON vectors: protecting and unprotecting public and private
 * messages, and the two transcript hashes. Recorded messages are decoded, opened and compared with
 * content rebuilt from the vector's fields; then the same content is signed, protected, encoded
 * and opened again. Opening and signature checking are separate steps, so a message counts as good
 * here only after both from_public or open_private and verify_content succeed. Private messages
 * draw keys from a SecretTree that uses them up, which is why the tests create new trees so often.
 */
#include "support/mls/framing.hpp"

#include <gtest/gtest.h>

#include "support/mls/crypto.hpp"
#include "support/mls/vectors_helper.hpp"

namespace mls {
namespace {

using testing::hx;
using testing::suite1_cases;

constexpr uint32_t kVectorLeaves = 2;  // the vectors' group: two members, sender leaf 1

// Only these four fields are set, and the others keep their defaults. The encoded context goes
// into signing and verification, so a changed default could make the recorded signatures fail.
GroupContext vector_context(const nlohmann::json& c) {
  GroupContext gc;
  gc.group_id = hx(c["group_id"]);
  gc.epoch = c["epoch"];
  gc.tree_hash = hx(c["tree_hash"]);
  gc.confirmed_transcript_hash = hx(c["confirmed_transcript_hash"]);
  return gc;
}

// Serves both as the expected result of opening a recorded message and as the input for protecting
// one. Application data stays raw bytes, while proposals and commits are decoded because the body
// holds them as typed values.
FramedContent content_for(const nlohmann::json& c, const char* kind, const Bytes& body) {
  FramedContent fc;
  fc.group_id = hx(c["group_id"]);
  fc.epoch = c["epoch"];
  fc.sender = {SenderType::kMember, 1};
  if (std::string(kind) == "application") fc.body = ApplicationData{body};
  else if (std::string(kind) == "proposal") fc.body = *decode<Proposal>(body);
  else fc.body = *decode<Commit>(body);
  return fc;
}

TEST(MlsMessageProtection, Vectors) {
  size_t n = 0;
  for (const auto& c : suite1_cases("message-protection.json")) {
    SCOPED_TRACE(n++);
    const Bytes ctx = encode(vector_context(c));
    const Bytes pub = hx(c["signature_pub"]);
    for (const char* kind : {"application", "proposal", "commit"}) {
      SCOPED_TRACE(kind);
      const Bytes body = hx(c[kind]);
      const std::string k(kind);
      // Unprotect the given messages.
      if (k != "application") {
        const auto msg = decode<MlsMessage>(hx(c[k + "_pub"]));
        ASSERT_TRUE(msg);
        const auto ac = from_public(std::get<PublicMessage>(msg->body), hx(c["membership_key"]), ctx);
        ASSERT_TRUE(ac);
        EXPECT_TRUE(verify_content(pub, *ac, ctx));
        EXPECT_EQ(ac->content, content_for(c, kind, body));
      }
      {
        const auto msg = decode<MlsMessage>(hx(c[k + "_priv"]));
        ASSERT_TRUE(msg);
        // Opening a message spends its key, so each kind gets a new tree and does not depend on
        // what was opened before it.
        SecretTree secrets(hx(c["encryption_secret"]), kVectorLeaves);
        const auto ac = open_private(std::get<PrivateMessage>(msg->body), secrets, hx(c["sender_data_secret"]));
        ASSERT_TRUE(ac) << ac.error().what;
        EXPECT_TRUE(verify_content(pub, *ac, ctx));
        EXPECT_EQ(ac->content, content_for(c, kind, body));
      }
      // Protect ourselves and unprotect again.
      AuthenticatedContent ac;
      ac.content = content_for(c, kind, body);
      // A commit is framed with a confirmation tag. Its value is arbitrary here because this test
      // does not check it against a confirmation key.
      if (k == "commit") ac.auth.confirmation_tag = Bytes(32, 7);
      for (WireFormat wf : {WireFormat::kPublicMessage, WireFormat::kPrivateMessage}) {
        if (wf == WireFormat::kPublicMessage && k == "application") continue;
        ac.wire_format = wf;
        // The wire format is part of what is signed, so a signature made for the public form
        // cannot be reused for the private one.
        ac.auth.signature = *sign_content(hx(c["signature_priv"]), wf, ac.content, ctx);
        if (wf == WireFormat::kPublicMessage) {
          const Bytes wire = encode(MlsMessage{kProtocolVersion, to_public(ac, hx(c["membership_key"]), ctx)});
          const auto back =
              from_public(std::get<PublicMessage>(decode<MlsMessage>(wire)->body), hx(c["membership_key"]), ctx);
          ASSERT_TRUE(back);
          EXPECT_TRUE(verify_content(pub, *back, ctx));
          // The message is intact and only the membership key is wrong, so this refusal comes from
          // the membership tag.
          EXPECT_FALSE(from_public(std::get<PublicMessage>(decode<MlsMessage>(wire)->body), Bytes(32, 1), ctx));
        } else {
          // Sender and receiver each need their own tree from the same secret. With a shared one,
          // sealing would already have spent the key that opening needs.
          SecretTree send(hx(c["encryption_secret"]), kVectorLeaves);
          SecretTree recv(hx(c["encryption_secret"]), kVectorLeaves);
          const auto pm = seal_private(ac, send, hx(c["sender_data_secret"]), 13);
          ASSERT_TRUE(pm);
          const auto back = open_private(*decode<PrivateMessage>(encode(*pm)), recv, hx(c["sender_data_secret"]));
          ASSERT_TRUE(back);
          EXPECT_EQ(back->content, ac.content);
          EXPECT_TRUE(verify_content(pub, *back, ctx));
          // Replaying the same message finds its key used up.
          EXPECT_FALSE(open_private(*pm, recv, hx(c["sender_data_secret"])));
          // A flipped ciphertext bit fails without using up the key of a fresh tree.
          PrivateMessage bad = *pm;
          bad.ciphertext.back() ^= 1;
          // recv has already spent this key, so a new tree makes sure the refusal is due to the
          // damaged ciphertext.
          SecretTree fresh(hx(c["encryption_secret"]), kVectorLeaves);
          EXPECT_FALSE(open_private(bad, fresh, hx(c["sender_data_secret"])));
        }
      }
    }
  }
}

TEST(MlsTranscriptHashes, Vectors) {
  for (const auto& c : suite1_cases("transcript-hashes.json")) {
    const Bytes bytes = hx(c["authenticated_content"]);
    Reader r(bytes);
    AuthenticatedContent ac;
    // The structure is read field by field in wire order. The content must come before the tag,
    // because its type decides whether a tag follows at all.
    const uint16_t wf = r.u16();
    ac.wire_format = WireFormat(wf);
    read(r, ac.content);
    ac.auth.signature = r.opaque();
    if (ac.content.content_type() == ContentType::kCommit) ac.auth.confirmation_tag = r.opaque();
    ASSERT_TRUE(r.ok() && r.done());
    const Bytes confirmed = confirmed_transcript_hash(hx(c["interim_transcript_hash_before"]), ac);
    EXPECT_EQ(confirmed, hx(c["confirmed_transcript_hash_after"]));
    // The tag is a MAC over the confirmed hash, so that hash cannot include it. The interim hash
    // then adds the tag, and it is the starting value for the next commit.
    EXPECT_EQ(crypto::mac(hx(c["confirmation_key"]), confirmed), ac.auth.confirmation_tag);
    EXPECT_EQ(interim_transcript_hash(confirmed, ac.auth.confirmation_tag),
              hx(c["interim_transcript_hash_after"]));
  }
}

}  // namespace
}  // namespace mls
