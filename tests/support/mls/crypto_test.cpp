/*
 * Checks the tree arithmetic, labelled crypto, secret tree, key schedule and length codec, partly
 * against JSON vectors and partly with hand-written cases. For the vectors, each case is loaded as
 * JSON, hex fields become bytes through hx, the function under test runs, and its result is
 * compared with the recorded output. Most of these functions are stateless, but SecretTree uses up
 * keys as they are requested, and a Reader moves through its input and remembers failure, so the
 * order of calls on those two matters. The key schedule test also carries a value from one epoch
 * to the next.
 */
#include "support/mls/crypto.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/mls/key_schedule.hpp"
#include "support/mls/tree_math.hpp"
#include "support/mls/vectors_helper.hpp"

namespace mls {
namespace {

using testing::hx;
using testing::suite1_cases;

// Labels go in as plain characters, while fields passed to hx are hex. A field that is not a JSON
// string throws, so a malformed vector cannot pass as an empty label.
std::string text(const nlohmann::json& v) { return v.get<std::string>(); }

TEST(MlsTreeMath, Vectors) {
  for (const auto& c : testing::load_vectors("tree-math.json")) {
    const uint32_t n = c["n_leaves"];
    SCOPED_TRACE(n);
    EXPECT_EQ(tree_math::node_width(n), c["n_nodes"].get<uint32_t>());
    EXPECT_EQ(tree_math::root(n), c["root"].get<uint32_t>());
    for (uint32_t x = 0; x < tree_math::node_width(n); ++x) {
      // The vector stores one array per relation, indexed by node, with null where the relative
      // does not exist. Mapping null to nullopt lets one comparison cover both the value and its
      // absence.
      const auto want = [&](const char* k) {
        const auto& v = c[k][x];
        return v.is_null() ? std::nullopt : std::optional<uint32_t>(v.get<uint32_t>());
      };
      EXPECT_EQ(tree_math::left(x, n), want("left"));
      EXPECT_EQ(tree_math::right(x, n), want("right"));
      EXPECT_EQ(tree_math::parent(x, n), want("parent"));
      EXPECT_EQ(tree_math::sibling(x, n), want("sibling"));
    }
  }
}

// Leaf counts that are not powers of two: relatives beyond the last node are none, as the
// working group's generator writes them for any leaf count.
TEST(MlsTreeMath, RelativesOutsideATreeOfAnyLeafCountAreNone) {
  namespace tm = tree_math;
  constexpr auto none = std::nullopt;
  struct Case {
    uint32_t n, x;
    std::optional<uint32_t> left, right, parent, sibling;
  };
  // Worked example for node 1279 with 777 leaves, which make 2 * 777 - 1 = 1553 nodes. 1279 ends
  // in eight one bits, so it is at level 8 and its children are 128 away, at 1151 and 1407. Its
  // parent 1535 is at level 9 with children 256 away, at 1279 and 1791; 1791 is past node 1552, so
  // 1279 has no sibling.
  const Case cases[] = {
      {777, 1279, 1151, 1407, 1535, none},  // its parent's right child lies beyond node 1552
      {777, 1535, 1279, none, 1023, 511},   // 1023 is the root
      {777, 1552, none, none, none, none},  // the last leaf: its parent would be node 1553
      {3, 4, none, none, none, none},       // node 5 does not exist in a 5-node tree
      {3, 3, 1, none, none, none},          // the root
      {3, 1, 0, 2, 3, none},
      {5, 7, 3, none, none, none},
      {5, 8, none, none, none, none},
      {1, 0, none, none, none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " leaves, node " + std::to_string(c.x));
    EXPECT_EQ(tm::left(c.x, c.n), c.left);
    EXPECT_EQ(tm::right(c.x, c.n), c.right);
    EXPECT_EQ(tm::parent(c.x, c.n), c.parent);
    EXPECT_EQ(tm::sibling(c.x, c.n), c.sibling);
  }
  // For every leaf count up to 300 and a few larger: whatever is reported lies inside the
  // tree, children and parents agree, and nodes beyond the tree have no relatives.
  std::vector<uint32_t> counts{777, 1000, 1025};
  // The range takes in complete trees and lopsided ones. With 256 leaves every leaf has a parent,
  // while with 257 the last leaf is node 512, whose parent would be node 513, just outside the
  // tree.
  for (uint32_t n = 1; n <= 300; ++n) counts.push_back(n);
  for (uint32_t n : counts) {
    const uint32_t w = tm::node_width(n);
    for (uint32_t x = 0; x < w; ++x) {
      // The message names the leaf count and node because no trace is set in this loop. ASSERT
      // ends the test at the first bad node instead of reporting each later one.
      for (auto r : {tm::left(x, n), tm::right(x, n), tm::parent(x, n), tm::sibling(x, n)})
        ASSERT_TRUE(!r || *r < w) << n << " " << x;
      if (auto p = tm::parent(x, n)) {
        ASSERT_TRUE(tm::left(*p, n) == x || tm::right(*p, n) == x);
      }
      // The relation must be mutual: if s is the sibling of x, then x is the sibling of s.
      if (auto s = tm::sibling(x, n)) {
        ASSERT_EQ(tm::sibling(*s, n), x);
      }
    }
    // w is the first index past the tree, for example 9 with 5 leaves, whose nodes are 0 to 8. The
    // loop above stops before it, so these calls cover indexes outside the tree.
    ASSERT_FALSE(tm::parent(w, n));
    ASSERT_FALSE(tm::left(w + 1, n));
  }
}

TEST(MlsCryptoBasics, Vectors) {
  for (const auto& c : suite1_cases("crypto-basics.json")) {
    const auto& rh = c["ref_hash"];
    EXPECT_EQ(crypto::ref_hash(text(rh["label"]), hx(rh["value"])), hx(rh["out"]));
    const auto& ewl = c["expand_with_label"];
    EXPECT_EQ(crypto::expand_with_label(hx(ewl["secret"]), text(ewl["label"]), hx(ewl["context"]), ewl["length"]),
              hx(ewl["out"]));
    const auto& ds = c["derive_secret"];
    EXPECT_EQ(crypto::derive_secret(hx(ds["secret"]), text(ds["label"])), hx(ds["out"]));
    const auto& dts = c["derive_tree_secret"];
    EXPECT_EQ(crypto::derive_tree_secret(hx(dts["secret"]), text(dts["label"]), dts["generation"], dts["length"]),
              hx(dts["out"]));

    const auto& swl = c["sign_with_label"];
    const auto kp = crypto::signature_key_from_priv(hx(swl["priv"]));
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->pub, hx(swl["pub"]));
    EXPECT_TRUE(
        crypto::verify_with_label(hx(swl["pub"]), text(swl["label"]), hx(swl["content"]), hx(swl["signature"])));
    // Our own signature is judged by verifying it, not by comparing its bytes with the vector. The
    // same signature must then fail under another label, which shows that the label is part of
    // what is signed.
    const auto sig = crypto::sign_with_label(hx(swl["priv"]), text(swl["label"]), hx(swl["content"]));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(crypto::verify_with_label(hx(swl["pub"]), text(swl["label"]), hx(swl["content"]), *sig));
    EXPECT_FALSE(crypto::verify_with_label(hx(swl["pub"]), "other", hx(swl["content"]), *sig));

    const auto& e = c["encrypt_with_label"];
    const crypto::HpkeCiphertext ct{hx(e["kem_output"]), hx(e["ciphertext"])};
    const auto pt = crypto::decrypt_with_label(hx(e["priv"]), text(e["label"]), hx(e["context"]), ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, hx(e["plaintext"]));
    EXPECT_EQ(*crypto::hpke_public_from_private(hx(e["priv"])), hx(e["pub"]));
    // HPKE uses a new ephemeral key for each encryption, so the output differs from the vector
    // every time. Decrypting it again with the matching private key is the way to check it.
    const auto ct2 =
        crypto::encrypt_with_label(hx(e["pub"]), text(e["label"]), hx(e["context"]), hx(e["plaintext"]));
    ASSERT_TRUE(ct2);
    EXPECT_EQ(*crypto::decrypt_with_label(hx(e["priv"]), text(e["label"]), hx(e["context"]), *ct2),
              hx(e["plaintext"]));
    // One flipped bit must make decryption fail as a whole, because the cipher authenticates its
    // output; it must not return altered plaintext.
    auto bad = *ct2;
    bad.ciphertext[0] ^= 1;
    EXPECT_FALSE(crypto::decrypt_with_label(hx(e["priv"]), text(e["label"]), hx(e["context"]), bad));
  }
}

TEST(MlsSecretTree, Vectors) {
  for (const auto& c : suite1_cases("secret-tree.json")) {
    const auto& sd = c["sender_data"];
    const KeyAndNonce k = sender_data_key(hx(sd["sender_data_secret"]), hx(sd["ciphertext"]));
    EXPECT_EQ(k.key, hx(sd["key"]));
    EXPECT_EQ(k.nonce, hx(sd["nonce"]));
    const uint32_t n = uint32_t(c["leaves"].size());
    // One tree serves all leaves of the case, so requests for one leaf must not disturb the
    // others. Within a leaf the generations are asked for in the order of the file, and the tree
    // steps over any that the file leaves out.
    SecretTree tree(hx(c["encryption_secret"]), n);
    for (uint32_t leaf = 0; leaf < n; ++leaf) {
      for (const auto& g : c["leaves"][leaf]) {
        SCOPED_TRACE(leaf);
        const auto hs = tree.get(leaf, RatchetType::kHandshake, g["generation"]);
        const auto app = tree.get(leaf, RatchetType::kApplication, g["generation"]);
        ASSERT_TRUE(hs && app);
        EXPECT_EQ(hs->key, hx(g["handshake_key"]));
        EXPECT_EQ(hs->nonce, hx(g["handshake_nonce"]));
        EXPECT_EQ(app->key, hx(g["application_key"]));
        EXPECT_EQ(app->nonce, hx(g["application_nonce"]));
        // A key is given out once.
        EXPECT_FALSE(tree.get(leaf, RatchetType::kApplication, g["generation"]));
      }
    }
  }
}

TEST(MlsKeySchedule, Vectors) {
  for (const auto& c : suite1_cases("key-schedule.json")) {
    // Only the first epoch takes its init secret from the file. Later epochs use the one derived
    // here, so the test covers the chain between epochs as well as each single step.
    Bytes init = hx(c["initial_init_secret"]);
    for (const auto& e : c["epochs"]) {
      const EpochSecrets s =
          derive_epoch_secrets(init, hx(e["commit_secret"]), hx(e["psk_secret"]), hx(e["group_context"]));
      EXPECT_EQ(s.joiner, hx(e["joiner_secret"]));
      EXPECT_EQ(s.welcome, hx(e["welcome_secret"]));
      EXPECT_EQ(s.init, hx(e["init_secret"]));
      EXPECT_EQ(s.sender_data, hx(e["sender_data_secret"]));
      EXPECT_EQ(s.encryption, hx(e["encryption_secret"]));
      EXPECT_EQ(s.exporter, hx(e["exporter_secret"]));
      EXPECT_EQ(s.epoch_authenticator, hx(e["epoch_authenticator"]));
      EXPECT_EQ(s.external, hx(e["external_secret"]));
      EXPECT_EQ(s.confirmation_key, hx(e["confirmation_key"]));
      EXPECT_EQ(s.membership_key, hx(e["membership_key"]));
      EXPECT_EQ(s.resumption_psk, hx(e["resumption_psk"]));
      EXPECT_EQ(crypto::hpke_derive_key_pair(s.external).pub, hx(e["external_pub"]));
      const auto& x = e["exporter"];
      // The generator passes the label as the bytes of its hex text.
      EXPECT_EQ(mls_exporter(s.exporter, qv_base::as_bytes(text(x["label"])), hx(x["context"]), x["length"]),
                hx(x["secret"]));
      init = s.init;
    }
  }
}

TEST(MlsCodec, VarintShortestFormOnly) {
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    size_t value;
  };
  // The top two bits of the first byte give the length: 00, 01 and 10 mean one, two and four
  // bytes, and 11 is refused. So 0x7b 0xbd has prefix 01 and leaves 0x3bbd. 0x40 0x25 is refused
  // because its value, 0x25, is below 64 and fits in one byte.
  const Case kCases[] = {
      {"one_byte", {0x25}, true, 0x25},
      {"two_bytes", {0x7b, 0xbd}, true, 0x3bbd},
      {"four_bytes", {0x9d, 0x7f, 0x3e, 0x7d}, true, 0x1d7f3e7d},
      {"two_bytes_for_small", {0x40, 0x25}, false, 0},
      {"four_bytes_for_small", {0x80, 0x00, 0x3b, 0xbd}, false, 0},
      {"prefix_11", {0xc0, 0, 0, 0, 0, 0, 0, 1}, false, 0},
      {"truncated", {0x7b}, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reader r(c.in);
    const size_t v = r.varint();
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  for (const auto& c : testing::load_vectors("deserialization.json")) {
    const Bytes enc = hx(c["vlbytes_header"]);
    Reader r(enc);
    EXPECT_EQ(r.varint(), c["length"].get<size_t>());
    EXPECT_TRUE(r.ok() && r.done());
    // Each value has a single accepted encoding, so writing the decoded length must give back
    // exactly the bytes that were read.
    Writer w;
    w.varint(c["length"]);
    EXPECT_EQ(w.bytes(), enc);
  }
}

TEST(MlsCodec, VectorLengthBeyondInputFailsWithoutAllocating) {
  const Bytes in{0xbf, 0xff, 0xff, 0xff, 0x01};  // claims ~1 GiB
  Reader r(in);
  // The header decodes to 0x3fffffff while one byte follows. An empty result alone could also be a
  // genuine zero-length vector, so ok() has to be checked to tell the two apart.
  EXPECT_TRUE(r.opaque().empty());
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace mls

namespace mls {
namespace {

TEST(MlsSecretTree, SkipsAreBounded) {
  SecretTree tree(Bytes(32, 9), 4);
  EXPECT_FALSE(tree.get(4, RatchetType::kApplication, 0));  // no such leaf
  // The limit counts from the ratchet's current position, here generation 0. The refusal must
  // leave the ratchet usable, since the next request on it has to succeed.
  EXPECT_FALSE(tree.get(1, RatchetType::kApplication, SecretTree::kMaxForward + 1));
  // Jumping straight to kMaxForward skips every generation before it. The one just before is still
  // available afterwards, but generation 0 has already been dropped.
  ASSERT_TRUE(tree.get(1, RatchetType::kApplication, SecretTree::kMaxForward));
  // Only the most recent skipped generations are kept for late messages.
  EXPECT_TRUE(tree.get(1, RatchetType::kApplication, SecretTree::kMaxForward - 1));
  EXPECT_FALSE(tree.get(1, RatchetType::kApplication, 0));
  // The other ratchet of the same leaf is independent.
  EXPECT_TRUE(tree.get(1, RatchetType::kHandshake, 0));
}

}  // namespace
}  // namespace mls
