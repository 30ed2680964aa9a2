// Caption records: sealing, the checks of opening in their order, the keyring's rules for
// keys, replays, and the hex helpers. Signatures are checked against RFC 8032.

#include "qv_engine/translate/wire.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace qv_engine::translate::wire {
namespace {

// `h` must be valid hex of at most 64 digits: the result of unhex is used unchecked and copied
// into 32 bytes.
std::array<uint8_t, 32> seed_of(std::string_view h) {
  std::array<uint8_t, 32> s{};
  const auto b = unhex(h);
  std::copy(b->begin(), b->end(), s.begin());
  return s;
}

// Turns the outcome of an opening into one word, so that tests can compare refusals and successes
// alike.
std::string reason(const Opening& o) {
  if (const auto* r = std::get_if<Refused>(&o)) return r->reason;
  return std::holds_alternative<Known>(o) ? "known" : "learned";
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Wire, KeysAndSignaturesFollowRfc8032) {
  struct Vector {
    const char* seed;
    const char* pk;
    const char* msg;
    const char* sig;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
       "5bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
       "302a"
       "eeb00d291612bb0c00"},
  };
  for (const Vector& v : vectors) {
    const auto seed = seed_of(v.seed);
    // A key from a seed is reproducible, which the fixed vectors need; ConnKey::create gives a
    // different key on each call, as the keyring tests rely on.
    const ConnKey k = ConnKey::from_seed(7, 1, seed);
    EXPECT_EQ(k.hello("1.0").pk, v.pk);
    // The record's signature is the standard one over the context-prefixed bytes: the
    // same library call on the vector's message gives the vector's signature.
    std::array<uint8_t, 64> sk{};
    std::array<uint8_t, 32> pk{};
    crypto_sign_ed25519_seed_keypair(pk.data(), sk.data(), seed.data());
    const auto msg = unhex(v.msg).value();
    std::array<uint8_t, 64> sig{};
    crypto_sign_ed25519_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
    EXPECT_EQ(hex(sig), v.sig);
  }
  // A sealed record verifies over the context, recipient, sender and JSON with the key.
  const ConnKey k = ConnKey::from_seed(7, 1, seed_of(vectors[0].seed));
  // In the record the signature takes bytes 8 to 71 and the JSON starts at 72. The signed bytes
  // are put together by hand: an 18-byte context, then recipient 0 and sender 7 as four bytes
  // each, lowest byte first. Changing any of these breaks verification between peers.
  const auto rec = k.seal(TrServer{true}, 0).value();
  std::vector<uint8_t> signed_part = {'e', 'n', 'f', 'h', 'r', 'a', 'e', '-', 'g', 'c', 'e', 'i', 'u',
                                      'a', 'e', '-', 'l', '3', 0,   0,   0,   0,   7,   0,   0,   0};
  signed_part.insert(signed_part.end(), rec.begin() + 72, rec.end());
  EXPECT_EQ(
      crypto_sign_ed25519_verify_detached(rec.data() + 8, signed_part.data(), signed_part.size(), k.pk.data()), 0);
}

TEST(Wire, JsonForms) {
  EXPECT_EQ(to_json(Caption{3, "en", "hi \"you\"", true, 12}),
            R"({"t":"cap","seq":3,"lang":"en","text":"hi \"you\"","fin":true,"ms":12})");
  EXPECT_EQ(to_json(Want{{"ru"}}), R"({"t":"want","langs":["ru"]})");
  EXPECT_EQ(to_json(CaptionTr{1, "ru", "да", "quorvel"}),
            R"({"t":"cap_tr","seq":1,"lang":"ru","text":"да","via":"quorvel"})");
  EXPECT_EQ(to_json(TrServer{false}), R"({"t":"tr_srv","on":false})");
  // Unknown members such as "extra" are ignored, so a sender may add fields without being refused.
  EXPECT_EQ(from_json(R"({"t":"cap","seq":3,"lang":"en","text":"x","fin":false,"ms":1,"extra":[1]})"),
            std::optional<Msg>(Caption{3, "en", "x", false, 1}));
  // In turn: "fin" is missing, "seq" is a string, "seq" is 2^32 and one too large for uint32_t, a
  // language is not a string, the type is unknown, the value is not an object, the text is cut
  // off.
  const char* bad[] = {R"({"t":"cap","seq":3,"lang":"en","text":"x","ms":1})",
                       R"({"t":"cap","seq":"3","lang":"en","text":"x","fin":false,"ms":1})",
                       R"({"t":"cap","seq":4294967296,"lang":"en","text":"x","fin":false,"ms":1})",
                       R"({"t":"want","langs":["en",1]})",
                       R"({"t":"nope"})",
                       "[1]",
                       "{"};
  for (const char* b : bad) EXPECT_FALSE(from_json(b).has_value()) << b;
}

TEST(Wire, SealLimits) {
  const ConnKey k = ConnKey::create(2, 1);
  // The JSON length with an empty text. Each 'a' adds one byte and needs no escape, so
  // kMaxJsonBytes - overhead of them fill the JSON exactly to its limit, and one more makes seal
  // return nothing.
  const size_t overhead = to_json(Caption{1, "en", "", false, 0}).size();
  const auto at_limit = k.seal(Caption{1, "en", std::string(kMaxJsonBytes - overhead, 'a'), false, 0}, 0);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), kMaxRecordBytes);
  EXPECT_FALSE(k.seal(Caption{1, "en", std::string(kMaxJsonBytes - overhead + 1, 'a'), false, 0}, 0).has_value());
}

TEST(Keyring, ChecksInOrder) {
  const ConnKey alice = ConnKey::create(2, 1);
  Keyring ring;
  // The hello must come first, since a caption can only be checked with a key the ring has learned
  // for that sender.
  ASSERT_EQ(reason(ring.open(2, 9, *alice.seal(alice.hello("v"), 0))), "learned");
  const auto cap = *alice.seal(Caption{1, "en", "hi", false, 5}, 9);

  std::vector<uint8_t> r = cap;
  // 73 bytes leave one for the JSON, and even "{}" needs two.
  r.resize(73);
  EXPECT_EQ(reason(ring.open(2, 9, r)), "short");
  EXPECT_EQ(reason(ring.open(2, 8, cap)), "not for me");
  // Recipient 0 in a record means everyone, but a receiver whose own id is 0 does not match a
  // record sealed for 9.
  EXPECT_EQ(reason(ring.open(2, 0, cap)), "not for me");
  for (size_t at : {4u, 5u, 6u, 7u}) {
    r = cap;
    r[at] ^= 3;
    EXPECT_EQ(reason(ring.open(2, 9, r)), "format") << at;
  }
  r = cap;
  r.resize(kMaxRecordBytes + 1, ' ');
  EXPECT_EQ(reason(ring.open(2, 9, r)), "size");
  r = cap;
  // The signature no longer fits either, so the answer "body" shows that this check comes before
  // it. The same holds for "size" above.
  r.back() = '!';
  EXPECT_EQ(reason(ring.open(2, 9, r)), "body");
  r = cap;
  // Byte 20 lies inside the signature, so the JSON is still intact and only the signature check
  // can refuse.
  r[20] ^= 1;
  EXPECT_EQ(reason(ring.open(2, 9, r)), "signature");
  EXPECT_EQ(reason(ring.open(5, 9, cap)), "unknown sender");
  // The untouched record still opens after all these refusals: a refused attempt does not count as
  // having seen it.
  EXPECT_EQ(reason(ring.open(2, 9, cap)), "known");
  // The same record again is refused; a new caption on the same key opens.
  EXPECT_EQ(reason(ring.open(2, 9, cap)), "replay");
  // Only "ms" differs, 6 instead of 5. Replays are told by the record and not by "seq", as a
  // caption is sent again with the same number while it grows.
  EXPECT_EQ(reason(ring.open(2, 9, *alice.seal(Caption{1, "en", "hi", false, 6}, 0))), "known");

  // Delivered under another known member's id, the signature does not verify.
  const ConnKey bob = ConnKey::create(3, 1);
  ASSERT_EQ(reason(ring.open(3, 9, *bob.seal(bob.hello("v"), 0))), "learned");
  EXPECT_EQ(reason(ring.open(3, 9, *alice.seal(Caption{2, "en", "x", true, 1}, 0))), "signature");
}

TEST(Keyring, HelloKeysAndConnections) {
  const ConnKey a1 = ConnKey::create(2, 1);
  Keyring ring;
  EXPECT_EQ(reason(ring.open(2, 0, *a1.seal(a1.hello("v"), 0))), "learned");
  // Repeating a hello with the same key is not a replay, unlike a repeated caption.
  EXPECT_EQ(reason(ring.open(2, 0, *a1.seal(a1.hello("v"), 0))), "known");
  const ConnKey a1b = ConnKey::create(2, 1);
  // Within one connection the key is fixed: another key for peer 2, connection 1 is refused. A new
  // connection number, as in a2, may bring a new key, which replaces the old one.
  EXPECT_EQ(reason(ring.open(2, 0, *a1b.seal(a1b.hello("v"), 0))), "key change");
  const ConnKey a2 = ConnKey::create(2, 2);
  EXPECT_EQ(reason(ring.open(2, 0, *a2.seal(a2.hello("v"), 0))), "learned");
  // The old connection's key no longer opens captions.
  EXPECT_EQ(reason(ring.open(2, 0, *a1.seal(Caption{1, "en", "x", true, 1}, 0))), "signature");

  // A hello whose "pk" is not 32 bytes of a valid point.
  const std::string pk = a2.hello("v").pk;
  // 31 bytes, 33 bytes, digits that are not hex, and a right length with a value that is no valid
  // point. The records are signed with a2's real key, so only the "pk" field can be the cause, and
  // it is judged before any comparison with the known key.
  for (std::string bad : {pk.substr(2), pk + "00", "zz" + pk.substr(2), std::string(64, '0')}) {
    Hello h = a2.hello("v");
    h.pk = bad;
    EXPECT_EQ(reason(ring.open(2, 0, *a2.seal(h, 0))), "key") << bad;
  }
}

TEST(Wire, Hex) {
  const std::vector<uint8_t> b = {0x00, 0xAB};
  EXPECT_EQ(hex(b), "00ab");
  EXPECT_EQ(unhex("00AB"), b);
  EXPECT_EQ(unhex("00ab"), b);
  // An odd length, a digit outside hex, a sign that a number parser might accept, and bytes
  // outside ASCII.
  for (const char* bad : {"0", "0g", "+1", "0\xC3\xA9"}) EXPECT_FALSE(unhex(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qv_engine::translate::wire
