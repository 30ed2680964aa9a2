#include "qv_update/sshsig.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/b64.hpp"
#include "base/bytes.hpp"
#include "qv_update/signer.hpp"

namespace qv_update::sshsig {
namespace {

using testing::put_string;
using testing::put_u32;
using testing::SignOptions;
using testing::TestKey;
using Kind = SigError::Kind;

SigError fmt(const char* reason) { return {Kind::kFormat, reason}; }
SigError err(Kind k) { return {k, {}}; }

const std::string kMsg = "the update list bytes\n";

PublicKey trusted(const TestKey& k) { return *PublicKey::from_blob(k.blob()); }

std::optional<SigError> verify_err(const std::string& armored, std::string_view msg, std::string_view ns,
                                   const PublicKey& key) {
  const auto r = verify(armored, qv_base::as_bytes(msg), ns, key);
  if (r) return std::nullopt;
  return r.error();
}

// An SSHSIG blob built field by field, for the malformed shapes no signer makes.
Bytes sig_blob(const Bytes& key_blob, std::string_view ns, std::string_view hash, const Bytes& inner,
               uint32_t version = 1) {
  Bytes b;
  qv_base::put_bytes(b, std::string_view("SSHSIG"));
  put_u32(b, version);
  put_string(b, key_blob);
  put_string(b, ns);
  put_string(b, std::string_view{});
  put_string(b, hash);
  put_string(b, inner);
  return b;
}

TEST(SigErrorText, NamesTheVariantAndFormatReason) {
  EXPECT_EQ(fmt("short u32").text(), "Format(\"short u32\")");
  EXPECT_EQ(err(Kind::kArmor).text(), "Armor");
  EXPECT_EQ(err(Kind::kWrongKey).text(), "WrongKey");
  EXPECT_EQ(err(Kind::kNoTouch).text(), "NoTouch");
  EXPECT_EQ(err(Kind::kBadSignature).text(), "BadSignature");
  EXPECT_EQ(err(Kind::kUnknownKeyType).text(), "UnknownKeyType");
  EXPECT_EQ(err(Kind::kNamespace).text(), "Namespace");
}

TEST(PublicKeyFromOpenssh, ReadsBothKeyTypes) {
  const TestKey plain = TestKey::make(false);
  const TestKey sk = TestKey::make(true, "ssh:quorvel");
  const auto p = PublicKey::from_openssh(plain.openssh());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->key_type, "ssh-ed25519");
  EXPECT_TRUE(p->application.empty());
  EXPECT_EQ(p->blob, plain.blob());
  EXPECT_EQ(p->key, plain.pub);

  // Unicode white space separates words too, and the comment may be missing.
  const auto s =
      PublicKey::from_openssh("\u3000" + sk.key_type() + "\u2003" + qv_base::b64_encode(sk.blob()) + "\n");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->key_type, "sk-ssh-ed25519@openssh.com");
  EXPECT_EQ(std::string(s->application.begin(), s->application.end()), "ssh:quorvel");
  EXPECT_EQ(s->blob, sk.blob());
}

TEST(PublicKeyFromOpenssh, Refusals) {
  const TestKey plain = TestKey::make(false);
  const TestKey sk = TestKey::make(true);
  const std::string b64 = qv_base::b64_encode(plain.blob());
  const std::string sk_b64 = qv_base::b64_encode(sk.blob());  // 74 bytes: one "=" of padding
  Bytes rsa;
  put_string(rsa, std::string_view("ssh-rsa"));
  put_string(rsa, std::string(32, 'k'));
  Bytes plain_trailing = plain.blob();
  plain_trailing.push_back(0);
  Bytes sk_trailing = sk.blob();
  sk_trailing.push_back(0);
  Bytes short_key;
  put_string(short_key, std::string_view("ssh-ed25519"));
  put_string(short_key, std::string(31, 'k'));
  Bytes bad_type;
  put_string(bad_type, std::string_view("ssh-\xFF"));
  put_string(bad_type, std::string(32, 'k'));
  Bytes sk_no_app;
  put_string(sk_no_app, sk.key_type());
  put_string(sk_no_app, std::string(32, 'k'));
  Bytes cut = plain.blob();
  cut.resize(2);
  Bytes huge;
  put_u32(huge, 65537);

  struct Case {
    const char* name;
    std::string text;
    SigError want;
  };
  const auto key_text = [](std::string_view type, const Bytes& blob) {
    return std::string(type) + " " + qv_base::b64_encode(blob);
  };
  const Case kCases[] = {
      {"empty", "", fmt("empty key")},
      {"only_space", " \u00A0\t", fmt("empty key")},
      {"one_word", "ssh-ed25519", fmt("no key data")},
      {"not_base64", "ssh-ed25519 AAAA!", fmt("key base64")},
      {"padding_missing", sk.key_type() + " " + sk_b64.substr(0, sk_b64.size() - 1), fmt("key base64")},
      {"type_mismatch", "sk-ssh-ed25519@openssh.com " + b64, fmt("key type mismatch")},
      {"unknown_type", key_text("ssh-rsa", rsa), err(Kind::kUnknownKeyType)},
      {"key_31_bytes", key_text("ssh-ed25519", short_key), fmt("ed25519 key length")},
      {"type_not_utf8", key_text("ssh-x", bad_type), fmt("key type")},
      {"plain_trailing", key_text("ssh-ed25519", plain_trailing), fmt("trailing key bytes")},
      {"sk_trailing", key_text(sk.key_type(), sk_trailing), fmt("trailing key bytes")},
      {"sk_without_application", key_text(sk.key_type(), sk_no_app), fmt("short u32")},
      {"cut_length", key_text("ssh-ed25519", cut), fmt("short u32")},
      {"length_above_cap", key_text("ssh-ed25519", huge), fmt("string too long")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = PublicKey::from_openssh(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error().text();
  }
}

TEST(ParseArmored, Refusals) {
  const TestKey k = TestKey::make(false);
  const Bytes good = testing::sign_blob(k, kMsg);
  const auto with_body = [](std::string_view body) {
    return "-----BEGIN SSH SIGNATURE-----\n" + std::string(body) + "\n-----END SSH SIGNATURE-----\n";
  };
  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  Bytes bad_version = good;
  bad_version[9] = 2;
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes five(good.begin(), good.begin() + 5);
  Bytes no_version(good.begin(), good.begin() + 8);
  Bytes cut = good;
  cut.resize(good.size() - 3);
  Bytes over_cap;
  qv_base::put_bytes(over_cap, std::string_view("SSHSIG"));
  put_u32(over_cap, 1);
  put_u32(over_cap, 65537);
  Bytes bad_ns = sig_blob(k.blob(), "quorvel-\xC0", "sha512", {});
  Bytes bad_hash = sig_blob(k.blob(), "quorvel-update", "sha\xFF", {});

  struct Case {
    const char* name;
    std::string text;
    SigError want;
  };
  const Case kCases[] = {
      {"empty", "", err(Kind::kArmor)},
      {"begin_only", "-----BEGIN SSH SIGNATURE-----", err(Kind::kArmor)},
      {"no_end", "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n", err(Kind::kArmor)},
      {"end_then_text", with_body("U1NIU0lH") + "x", err(Kind::kArmor)},
      {"not_base64", with_body("U1NI*0lH"), err(Kind::kArmor)},
      {"bad_padding", with_body("U1NIU0lH="), err(Kind::kArmor)},
      {"empty_body", with_body(""), fmt("short bytes")},
      {"white_space_body", with_body(" \r\n\t "), fmt("short bytes")},
      {"markers_touching", "-----BEGIN SSH SIGNATURE----------END SSH SIGNATURE-----", fmt("short bytes")},
      {"body_over_64k", with_body(std::string(65540, 'A')), err(Kind::kArmor)},
      {"five_bytes", testing::armor(five), fmt("short bytes")},
      {"magic", testing::armor(bad_magic), fmt("magic")},
      {"no_version", testing::armor(no_version), fmt("short u32")},
      {"version_2", testing::armor(bad_version), fmt("version")},
      {"trailing", testing::armor(trailing), fmt("trailing bytes")},
      {"cut_short", testing::armor(cut), fmt("short bytes")},
      {"string_over_cap", testing::armor(over_cap), fmt("string too long")},
      {"namespace_not_utf8", testing::armor(bad_ns), fmt("namespace")},
      {"hash_not_utf8", testing::armor(bad_hash), fmt("hash")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_armored(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error().text();
  }
}

TEST(ParseArmored, ReadsTheFields) {
  const TestKey k = TestKey::make(true);
  SignOptions o;
  o.namespace_name = "quorvel-pack";
  o.reserved = {1, 2, 3};
  o.hash_algorithm = "sha256";
  const auto a = parse_armored(testing::sign(k, kMsg, o));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->key.blob, k.blob());
  EXPECT_EQ(a->namespace_name, "quorvel-pack");
  EXPECT_EQ(a->reserved, (Bytes{1, 2, 3}));
  EXPECT_EQ(a->hash_algorithm, "sha256");
  EXPECT_EQ(a->signature.size(), 4 + 26 + 4 + 64 + 1 + 4);
}

TEST(SignedData, LayoutAndHashes) {
  const auto d = signed_data("ns", Bytes{9}, "sha256", qv_base::as_bytes("abc"));
  ASSERT_TRUE(d);
  Bytes want;
  qv_base::put_bytes(want, std::string_view("SSHSIG"));
  put_string(want, std::string_view("ns"));
  put_string(want, Bytes{9});
  put_string(want, std::string_view("sha256"));
  // SHA-256("abc"), FIPS 180-2 appendix B.1.
  put_string(want, *qv_base::unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(*d, want);
  const auto d512 = signed_data("ns", {}, "sha512", qv_base::as_bytes("abc"));
  ASSERT_TRUE(d512);
  EXPECT_EQ(d512->size(), 6 + 6 + 4 + 10 + 4 + 64);
  for (const char* name : {"sha1", "SHA256", "sha384", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(signed_data("ns", {}, name, {}).error(), fmt("hash algorithm"));
  }
}

TEST(SkMessage, Layout) {
  const Bytes m = sk_message(qv_base::as_bytes("ssh:"), 0x05, 0x01020304, qv_base::as_bytes("x"));
  ASSERT_EQ(m.size(), 69u);
  EXPECT_EQ(m[32], 0x05);
  EXPECT_EQ((Bytes(m.begin() + 33, m.begin() + 37)), (Bytes{1, 2, 3, 4}));
  // SHA-256("x") at the end.
  EXPECT_EQ(qv_base::hex(std::span(m).subspan(37)),
            "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
}

TEST(Verify, AcceptsPlainAndSecurityKeySignatures) {
  for (const bool sk : {false, true}) {
    SCOPED_TRACE(sk ? "security key" : "plain");
    const TestKey k = TestKey::make(sk);
    for (const char* hash : {"sha512", "sha256"}) {
      SCOPED_TRACE(hash);
      SignOptions o;
      o.hash_algorithm = hash;
      o.reserved = {0xAA};
      EXPECT_EQ(verify_err(testing::sign(k, kMsg, o), kMsg, "quorvel-update", trusted(k)), std::nullopt);
    }
  }
}

TEST(Verify, BodyWrappingAndLineEndsDoNotMatter) {
  const TestKey k = TestKey::make(true);
  const Bytes blob = testing::sign_blob(k, kMsg);
  for (const size_t wrap : {size_t(1), size_t(7), size_t(64), size_t(70), size_t(100000)}) {
    for (const char* eol : {"\n", "\r\n", "\u2028"}) {
      SCOPED_TRACE(wrap);
      EXPECT_EQ(verify_err("  \n" + testing::armor(blob, wrap, eol) + "\n\n", kMsg, "quorvel-update", trusted(k)),
                std::nullopt);
    }
  }
  // Text right after the BEGIN marker is part of the body.
  const std::string b64 = qv_base::b64_encode(blob);
  EXPECT_EQ(verify_err("-----BEGIN SSH SIGNATURE-----" + b64 + "-----END SSH SIGNATURE-----", kMsg,
                       "quorvel-update", trusted(k)),
            std::nullopt);
}

TEST(Verify, Refusals) {
  const TestKey plain = TestKey::make(false);
  const TestKey sk = TestKey::make(true);
  const TestKey other_sk = TestKey::make(true);
  TestKey same_key_other_app = sk;
  same_key_other_app.application = "ssh:other";
  const auto opts = [](auto tweak) {
    SignOptions o;
    tweak(o);
    return o;
  };

  struct Case {
    const char* name;
    const TestKey* signer;
    SignOptions opts;
    const TestKey* trusted_key;
    std::string message;
    std::string ns;
    SigError want;
  };
  const Case kCases[] = {
      {"other_key", &sk, {}, &other_sk, kMsg, "quorvel-update", err(Kind::kWrongKey)},
      {"other_key_beats_namespace", &sk, opts([](auto& o) { o.namespace_name = "x"; }), &other_sk, kMsg,
       "quorvel-update", err(Kind::kWrongKey)},
      {"same_key_other_application", &same_key_other_app, {}, &sk, kMsg, "quorvel-update", err(Kind::kWrongKey)},
      {"plain_key_for_sk_trusted", &plain, {}, &sk, kMsg, "quorvel-update", err(Kind::kWrongKey)},
      {"pack_signature_as_update", &sk, opts([](auto& o) { o.namespace_name = "quorvel-pack"; }), &sk, kMsg,
       "quorvel-update", err(Kind::kNamespace)},
      {"tampered_message", &sk, {}, &sk, kMsg + " ", "quorvel-update", err(Kind::kBadSignature)},
      {"tampered_message_plain", &plain, {}, &plain, "x" + kMsg, "quorvel-update", err(Kind::kBadSignature)},
      {"broken_signature", &sk, opts([](auto& o) { o.flip_signature_bit = true; }), &sk, kMsg, "quorvel-update",
       err(Kind::kBadSignature)},
      {"hash_name_md5", &sk, opts([](auto& o) { o.hash_algorithm = "md5"; }), &sk, kMsg, "quorvel-update",
       fmt("hash algorithm")},
      {"hash_swapped_after_signing", &sk, opts([](auto& o) {
         o.hash_algorithm = "sha256";
         o.hash_name_signed = "sha512";
       }),
       &sk, kMsg, "quorvel-update", err(Kind::kBadSignature)},
      {"no_touch_valid", &sk, opts([](auto& o) { o.flags = 0; }), &sk, kMsg, "quorvel-update",
       err(Kind::kNoTouch)},
      {"no_touch_user_verified_only", &sk, opts([](auto& o) { o.flags = 0x04; }), &sk, kMsg, "quorvel-update",
       err(Kind::kNoTouch)},
      {"no_touch_but_bad_signature", &sk, opts([](auto& o) {
         o.flags = 0;
         o.flip_signature_bit = true;
       }),
       &sk, kMsg, "quorvel-update", err(Kind::kBadSignature)},
      {"flags_changed_after_signing", &sk, opts([](auto& o) {
         o.set_tail = true;
         o.after_raw_sig = {0x05, 0, 0, 0, 42};
       }),
       &sk, kMsg, "quorvel-update", err(Kind::kBadSignature)},
      {"sk_extra_byte", &sk, opts([](auto& o) {
         o.set_tail = true;
         o.after_raw_sig = {0x01, 0, 0, 0, 42, 0};
       }),
       &sk, kMsg, "quorvel-update", fmt("trailing sig bytes")},
      {"sk_no_flags", &sk, opts([](auto& o) { o.set_tail = true; }), &sk, kMsg, "quorvel-update", fmt("short u8")},
      {"sk_short_counter", &sk, opts([](auto& o) {
         o.set_tail = true;
         o.after_raw_sig = {0x01, 0, 0, 0};
       }),
       &sk, kMsg, "quorvel-update", fmt("short u32")},
      {"plain_extra_byte", &plain, opts([](auto& o) {
         o.set_tail = true;
         o.after_raw_sig = {0};
       }),
       &plain, kMsg, "quorvel-update", fmt("trailing sig bytes")},
      {"sig_type_mismatch", &sk, opts([](auto& o) { o.sig_type = "ssh-ed25519"; }), &sk, kMsg, "quorvel-update",
       fmt("sig/key type mismatch")},
      {"sig_type_not_utf8", &sk, opts([](auto& o) { o.sig_type = "\xFE"; }), &sk, kMsg, "quorvel-update",
       fmt("sig type")},
      {"blob_trailing", &sk, opts([](auto& o) { o.blob_suffix = {0}; }), &sk, kMsg, "quorvel-update",
       fmt("trailing bytes")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_err(testing::sign(*c.signer, kMsg, c.opts), c.message, c.ns, trusted(*c.trusted_key)),
              c.want);
  }
}

TEST(Verify, RawSignatureLengthAndKeyPoint) {
  const TestKey k = TestKey::make(false);
  Bytes inner;
  put_string(inner, std::string_view("ssh-ed25519"));
  put_string(inner, Bytes(63, 1));
  EXPECT_EQ(verify_err(testing::armor(sig_blob(k.blob(), "ns", "sha512", inner)), kMsg, "ns", trusted(k)),
            fmt("sig length"));

  // y = 2 is not on the curve; y = 1 (the neutral point, small order) is, but a strict
  // verifier refuses it as a key.
  for (const auto& [y, want] :
       {std::pair{uint8_t(2), fmt("ed25519 key")}, std::pair{uint8_t(1), err(Kind::kBadSignature)},
        std::pair{uint8_t(3), err(Kind::kBadSignature)}}) {
    SCOPED_TRACE(int(y));
    Bytes key_blob;
    put_string(key_blob, std::string_view("ssh-ed25519"));
    Bytes point(32, 0);
    point[0] = y;
    put_string(key_blob, point);
    Bytes sig;
    put_string(sig, std::string_view("ssh-ed25519"));
    put_string(sig, Bytes(64, 0));
    const PublicKey key = *PublicKey::from_blob(key_blob);
    EXPECT_EQ(verify_err(testing::armor(sig_blob(key_blob, "ns", "sha512", sig)), kMsg, "ns", key), want);
  }
}

// S + L has the same value modulo the group order: a lax verifier accepts it, which
// would make signatures malleable.
TEST(Verify, NonCanonicalScalarRefused) {
  const TestKey k = TestKey::make(false);
  Bytes blob = testing::sign_blob(k, kMsg);
  const auto sig_at = blob.size() - 32;  // S is the last 32 bytes of the raw signature
  static constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = blob[sig_at + i] + kL[i] + carry;
    blob[sig_at + i] = uint8_t(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(verify_err(testing::armor(blob), kMsg, "quorvel-update", trusted(k)), err(Kind::kBadSignature));
}

}  // namespace
}  // namespace qv_update::sshsig
