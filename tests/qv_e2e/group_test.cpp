#include "qv_e2e/group.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/b64.hpp"
#include "qv_e2e/signed.hpp"
#include "qv_e2e/signing.hpp"

namespace qv_e2e {
namespace {

using group::CredentialView;
using group::DeviceKey;
using group::Identity;
using group::IdError;
using group::QvIdentity;
using testing::bytes;
using testing::kDid;

const std::string kDidText = b64::enc(kDid);  // 22 characters

TEST(IdentityParse, Cases) {
  // Only literals are passed, so the texts outlive the table.
  const auto err = [](std::string_view t) { return std::optional(E2eError{E2eError::Kind::Malformed, t}); };
  struct Case {
    const char* name;
    std::string credential;
    std::optional<E2eError> error;
    uint64_t uid;
  };
  const Case kCases[] = {
      {"canonical", "qv1:42:" + kDidText, std::nullopt, 42},
      {"leading_zeros", "qv1:0042:" + kDidText, std::nullopt, 42},
      {"plus_sign", "qv1:+42:" + kDidText, std::nullopt, 42},
      {"u64_max", "qv1:18446744073709551615:" + kDidText, std::nullopt, UINT64_MAX},
      {"u64_overflow", "qv1:18446744073709551616:" + kDidText, err("credential uid"), 0},
      {"no_did", "qv1:42", err("credential did"), 0},
      {"empty_uid", "qv1::" + kDidText, err("credential uid"), 0},
      {"negative_uid", "qv1:-1:" + kDidText, err("credential uid"), 0},
      {"plus_only", "qv1:+:" + kDidText, err("credential uid"), 0},
      {"uid_blank", "qv1: 42:" + kDidText, err("credential uid"), 0},
      {"prefix_qv2", "qv2:42:" + kDidText, err("credential prefix"), 0},
      {"prefix_only", "qv1", err("credential uid"), 0},
      {"no_colon", "hello", err("credential prefix"), 0},
      {"empty", "", err("credential prefix"), 0},
      {"did_one_more_char", "qv1:42:" + kDidText + "A", err("base64 too long"), 0},
      {"did_padded", "qv1:42:" + kDidText + "==", err("base64"), 0},
      {"did_then_colon", "qv1:42:" + kDidText + ":x", err("base64"), 0},
      {"did_too_long", "qv1:42:" + std::string(26, 'A'), err("base64 too long"), 0},
      {"did_18_bytes", "qv1:42:" + std::string(24, 'A'), err("base64 too long"), 0},
      {"did_15_bytes", "qv1:42:" + std::string(20, 'A'), err("base64 length"), 0},
      {"not_utf8", "qv1:42:\xFF", err("credential utf8"), 0},
      {"size_257", "qv1:" + std::string(257 - 28, '0') + "1:" + kDidText, err("credential size"), 0},
      {"size_256", "qv1:" + std::string(256 - 28, '0') + "1:" + kDidText, std::nullopt, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = Identity::parse(bytes(c.credential));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->uid, c.uid);
      EXPECT_EQ(got->did, kDid);
    }
  }
}

TEST(Identity, CredentialText) {
  const Identity id{42, kDid};
  EXPECT_EQ(id.credential(), "qv1:42:" + kDidText);
  EXPECT_EQ((Identity{0, kDid}.credential()), "qv1:0:" + kDidText);
  EXPECT_EQ(Identity::parse(bytes(id.credential())), id);
}

CredentialView basic(const std::string& s) { return {group::kBasicCredential, bytes(s)}; }

TEST(QvIdentityRules, ValidateAndIdentity) {
  const QvIdentity provider;
  const std::string canonical = "qv1:42:" + kDidText;
  const std::string zeros = "qv1:0042:" + kDidText;
  const std::string plus = "qv1:+42:" + kDidText;
  const std::string broken = "qv1:x:" + kDidText;

  EXPECT_TRUE(provider.validate(basic(canonical)));
  EXPECT_FALSE(provider.validate(basic(broken)));
  EXPECT_FALSE(provider.validate({2, bytes(canonical)}));  // not a basic credential

  for (const std::string& s : {canonical, zeros, plus}) {
    SCOPED_TRACE(s);
    const auto id = provider.identity(basic(s));
    ASSERT_TRUE(id);
    EXPECT_EQ(std::string(id->begin(), id->end()), canonical);
  }
  EXPECT_EQ(provider.identity(basic(broken)).error(), IdError{});
  EXPECT_EQ(provider.identity({2, bytes(canonical)}).error(), IdError{});
}

TEST(QvIdentityRules, Successor) {
  const QvIdentity provider;
  const std::string me = "qv1:42:" + kDidText;
  auto other_did = kDid;
  other_did[0] ^= 1;
  const std::string same_user_other_device = "qv1:42:" + b64::enc(other_did);
  const std::string other_user = "qv1:43:" + kDidText;

  // The signature key is no part of the credential: the same device with a new key is
  // still a valid successor.
  EXPECT_EQ(provider.valid_successor(basic(me), basic("qv1:0042:" + kDidText)), true);
  EXPECT_EQ(provider.valid_successor(basic(me), basic(same_user_other_device)), false);
  EXPECT_EQ(provider.valid_successor(basic(me), basic(other_user)), false);
  EXPECT_FALSE(provider.valid_successor(basic(me), basic("qv1:")));
  EXPECT_FALSE(provider.valid_successor({2, bytes(me)}, basic(me)));
}

TEST(DeviceKeyTest, GenerateAndRebuild) {
  const DeviceKey a = DeviceKey::generate();
  const DeviceKey b = DeviceKey::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_NE(a.seed(), b.seed());
  const DeviceKey again = DeviceKey::from_seed(a.seed());
  EXPECT_EQ(again.public_key(), a.public_key());

  const std::vector<uint8_t> msg = {1, 2, 3};
  const auto sig = a.sign(msg);
  EXPECT_EQ(again.sign(msg), sig);  // deterministic
  EXPECT_TRUE(ed25519::verify(a.public_key(), msg, sig));
  EXPECT_FALSE(ed25519::verify(b.public_key(), msg, sig));
}

TEST(DeviceKeyTest, Rfc8032SeedForm) {
  // RFC 8032 TEST 2 through the key type.
  const auto seed = qv_base::unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  std::array<uint8_t, 32> s;
  std::copy(seed->begin(), seed->end(), s.begin());
  const DeviceKey key = DeviceKey::from_seed(s);
  EXPECT_EQ(qv_base::hex(key.public_key()), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::vector<uint8_t> msg = {0x72};
  EXPECT_EQ(qv_base::hex(key.sign(msg)),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f"
            "3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
}

TEST(DeviceKeyTest, MoveWipesTheSource) {
  DeviceKey a = DeviceKey::from_seed(testing::kDeviceSeed);
  DeviceKey b = std::move(a);
  EXPECT_EQ(b.seed(), testing::kDeviceSeed);
  EXPECT_EQ(a.seed(), (std::array<uint8_t, 32>{}));  // NOLINT(bugprone-use-after-move)
}

TEST(DeviceKeyTest, TicketBindsTheDeviceKey) {
  // The fingerprint the service puts into "dev" is that of the device's public key.
  const DeviceKey key = DeviceKey::from_seed(testing::kDeviceSeed);
  const auto ticket = signed_::Ticket::verify(testing::site_keys(),
                                              testing::sign_json(signed_::kTicketLabel, testing::ticket_json()));
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_TRUE(ticket->binds_key(key.public_key()));
  EXPECT_FALSE(ticket->binds_key(DeviceKey::generate().public_key()));
}

}  // namespace
}  // namespace qv_e2e
