#include "qv_e2e/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/b64.hpp"

namespace qv_e2e {
namespace {

template <size_t N>
std::array<uint8_t, N> arr(std::string_view hex) {
  const auto v = qv_base::unhex(hex);
  std::array<uint8_t, N> out{};
  EXPECT_TRUE(v && v->size() == N) << hex;
  if (v && v->size() == N) std::copy(v->begin(), v->end(), out.begin());
  return out;
}

// RFC 8032 section 7.1, TEST 1 to 3.
struct Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* msg;
  const char* sig;
};
const Vector kVectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const auto seed = arr<32>(v.seed);
    const auto pk = arr<32>(v.public_key);
    const auto sig = arr<64>(v.sig);
    const auto msg = qv_base::unhex(v.msg).value();
    EXPECT_EQ(ed25519::public_from_seed(seed), pk);
    EXPECT_EQ(ed25519::sign(seed, pk, msg), sig);
    EXPECT_TRUE(ed25519::verify_strict(pk, msg, sig));
    EXPECT_TRUE(ed25519::verify_rfc8032(pk, msg, sig));
    EXPECT_TRUE(ed25519::verify(pk, msg, sig));
    EXPECT_TRUE(ed25519::decompresses(pk));

    auto other = msg;
    other.push_back(0);
    EXPECT_FALSE(ed25519::verify(pk, other, sig));
    auto flipped = sig;
    flipped[5] ^= 1;
    EXPECT_FALSE(ed25519::verify(pk, msg, flipped));
  }
}

// S + L: the same signature in a non-canonical form.
std::array<uint8_t, 64> add_order(std::array<uint8_t, 64> sig) {
  const auto l = arr<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + l[i] + carry;
    sig[32 + i] = uint8_t(sum);
    carry = sum >> 8;
  }
  return sig;
}

TEST(Ed25519, StrictRefusesWhatPlainEquationsAccept) {
  // The neutral point as key and as R with S = 0 satisfies the plain equation for every
  // message: a forgery that only the small-order check stops.
  std::array<uint8_t, 32> identity{};
  identity[0] = 1;
  std::array<uint8_t, 64> sig{};
  sig[0] = 1;
  const std::vector<uint8_t> msg = {'h', 'i'};
  EXPECT_TRUE(ed25519::verify_rfc8032(identity, msg, sig));
  EXPECT_FALSE(ed25519::verify_strict(identity, msg, sig));
  EXPECT_FALSE(ed25519::verify(identity, msg, sig));

  const Vector& v = kVectors[1];
  const auto pk = arr<32>(v.public_key);
  const auto msg2 = qv_base::unhex(v.msg).value();
  const auto malleated = add_order(arr<64>(v.sig));
  EXPECT_FALSE(ed25519::verify_strict(pk, msg2, malleated));
  EXPECT_FALSE(ed25519::verify(pk, msg2, malleated));
}

TEST(Ed25519, Decompression) {
  struct Case {
    const char* name;
    const char* key;
    bool valid;
  };
  const Case kCases[] = {
      {"neutral_point", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"neutral_with_sign_bit", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"order_two_point", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y_equals_p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y_above_p", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y_2_not_on_curve", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y_3_on_curve", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"y_7_not_on_curve", "0700000000000000000000000000000000000000000000000000000000000000", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ed25519::decompresses(arr<32>(c.key)), c.valid);
  }
}

TEST(Ed25519, RandomBytesDiffer) {
  std::array<uint8_t, 32> a{}, b{};
  ed25519::random_bytes(a);
  ed25519::random_bytes(b);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qv_e2e
