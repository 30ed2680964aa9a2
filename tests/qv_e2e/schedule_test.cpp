/*
 * Checks the chain of key derivations from an epoch secret through class secret, sender base and
 * slot key to the frame key and salt, and with it the key commitment and the bit layout of a KID.
 * The expansion steps are recomputed with plain HMAC-SHA-256, taking the actual output of the step
 * before as the HMAC key, so a mismatch points at one step and not at its forerunners. The final
 * key and salt are held against published bytes instead.
 */
#include "qv_e2e/schedule.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "sframe_vectors.hpp"

namespace qv_e2e::schedule {
namespace {

using qv_base::Bytes;
using testing::unhex;

// HKDF-Expand for outputs of one hash block: T(1) = HMAC(prk, info | 0x01), written
// out from its definition as an independent oracle.
Bytes expand_one_block(std::span<const uint8_t> prk, Bytes info, size_t len) {
  info.push_back(0x01);
  uint8_t t[32];
  unsigned n = 0;
  HMAC(EVP_sha256(), prk.data(), int(prk.size()), info.data(), info.size(), t, &n);
  // One HMAC block has 32 bytes, so len must not exceed 32; a shorter output is a prefix of the
  // same block.
  return Bytes(t, t + len);
}

Bytes bytes_of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

EpochKeys epoch_keys(uint8_t fill, uint64_t epoch) {
  std::array<uint8_t, 32> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(fill + i);
  return EpochKeys{Secret32(s), epoch};
}

TEST(Schedule, ExpansionInfoIsLabelThenBigEndianNumbers) {
  const EpochKeys keys = epoch_keys(7, 42);
  const Secret32 cls = keys.class_secret(Class::Voice);
  EXPECT_EQ(bytes_of(cls.bytes()), expand_one_block(keys.secret.bytes(), {'c', 'l', 'a', 's', 's', 0x02}, 32));

  const Secret32 base = sender_base(cls, 3, 1);
  // Leaf 3 and instance 1 take two big-endian bytes each, while the slot number below takes four.
  EXPECT_EQ(bytes_of(base.bytes()), expand_one_block(cls.bytes(), {'s', 'e', 'n', 'd', 'e', 'r', 0, 3, 0, 1}, 32));

  const Key16 slot = slot_key(base, 0x01020304);
  EXPECT_EQ(bytes_of(slot.bytes()), expand_one_block(base.bytes(), {'s', 'l', 'o', 't', 1, 2, 3, 4}, 16));
}

TEST(Schedule, KeyAndSaltMatchPublishedSuite4Vector) {
  const auto& v = testing::sframe_suite(4);
  ASSERT_FALSE(v.is_null());
  const Bytes base = unhex(v.at("base_key"));
  const KeySalt ks = derive_key_salt(v.at("kid").get<uint64_t>(), base);
  EXPECT_EQ(bytes_of(ks.key.bytes()), unhex(v.at("sframe_key")));
  EXPECT_EQ(bytes_of(ks.salt.bytes()), unhex(v.at("sframe_salt")));
}

TEST(Schedule, KidEpochAndClassChangeTheFrameKey) {
  // One slot key serves the three KIDs, so a difference can come from the KID in the derivation
  // alone.
  const Key16 slot = slot_key(sender_base(epoch_keys(1, 5).class_secret(Class::Voice), 2, 3), 0);
  const Kid a = Kid::make(5, 2, 2, 3);
  const Kid other_epoch = Kid::make(6, 2, 2, 3);
  const Kid other_class = Kid::make(5, 2, 1, 3);
  const KeySalt ka = derive_key_salt(a.value, slot.bytes());
  for (const Kid k : {other_epoch, other_class}) {
    const KeySalt kb = derive_key_salt(k.value, slot.bytes());
    EXPECT_NE(bytes_of(ka.key.bytes()), bytes_of(kb.key.bytes()));
    EXPECT_NE(bytes_of(ka.salt.bytes()), bytes_of(kb.salt.bytes()));
  }
}

TEST(Schedule, KeyCommitmentIsTruncatedHmacOfLabel) {
  std::array<uint8_t, 16> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0xA0 + i);
  const auto c = key_commitment(key);
  uint8_t full[32];
  unsigned n = 0;
  const std::string label = "qv-kc";
  HMAC(EVP_sha256(), key.data(), 16, reinterpret_cast<const uint8_t*>(label.data()), label.size(), full, &n);
  EXPECT_EQ(Bytes(c.begin(), c.end()), Bytes(full, full + 16));
}

TEST(Schedule, KidFields) {
  const Kid k = Kid::make(0x01, 0x02, 1, 0x003);
  // From the top: epoch byte 01, leaf 02, then class 1 in four bits and instance 003 in twelve.
  EXPECT_EQ(k.value, 0x01021003u);
  EXPECT_EQ(k.epoch_byte(), 1);
  EXPECT_EQ(k.leaf(), 2);
  EXPECT_EQ(k.cls(), 1);
  EXPECT_EQ(k.inst(), 3);
  EXPECT_EQ(Kid{0xFFFFFFFF}.inst(), 0xFFF);
}

}  // namespace
}  // namespace qv_e2e::schedule
