/*
 * Tests the SFrame layer from the header bytes up: encoding and parsing, one cipher with a fixed
 * key, the receiving KeyRing and the sending Encryptor. A frame reaches the ring either from an
 * Encryptor or from make_frame, which seals at a chosen counter so that reordering, replay and
 * forgery can be staged. The ring finds the epoch through the low byte in the KID, so set_epoch
 * has to come before open. Per-stream state appears after a frame has passed its tag, and several
 * tests check that a refused frame leaves that state as it was.
 */
#include "base/ct.hpp"
#include "qv_e2e/sframe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sframe_vectors.hpp"

namespace qv_e2e::sframe {
namespace {

using schedule::EpochKeys;
using schedule::Kid;
using testing::unhex;

const E2eError kReplay{E2eError::Kind::Replayed, {}};
constexpr int64_t kSecond = 1'000'000;

EpochKeys epoch_keys(uint64_t epoch, uint8_t fill = 0x11) {
  std::array<uint8_t, 32> s;
  // The epoch goes into the bytes, so epochs 5 and 6 have different secrets, while two calls with
  // equal arguments give equal ones. A test can thus keep one copy and hand another to the ring.
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(fill + i + epoch);
  return EpochKeys{schedule::Secret32(s), epoch};
}

// A frame sealed directly with the key schedule (not through an Encryptor), at any
// counter: an independent road to what the ring must open.
Bytes make_frame(const EpochKeys& keys, uint32_t kid, uint64_t ctr, ByteView payload, ByteView meta = {}) {
  const Kid k{kid};
  const auto base = schedule::sender_base(keys.class_secret(k.cls()), k.leaf(), k.inst());
  SlotCipher cipher;
  // The cipher must be keyed for the slot the counter falls in: with a shift of 9, counter 1000
  // needs slot 1. EXPECT is used because ASSERT would return without a value, which a function
  // returning Bytes does not allow.
  EXPECT_TRUE(cipher.rekey(base, kid, uint32_t(ctr >> slot_shift(k.cls()))));
  Bytes out;
  EXPECT_TRUE(cipher.seal(kid, ctr, meta, payload, out));
  return out;
}

const Bytes kPayload = {'v', 'o', 'i', 'c', 'e'};
const Bytes kMeta = {0x4D, 1, 1, 2, 0, 0, 0, 0};

TEST(SframeHeader, PublishedEncodings) {
  const auto& cases = testing::sframe_vectors().at("header");
  // An empty or cut list would let the loop pass without checking much, so the count is asserted
  // first.
  ASSERT_GT(cases.size(), 200u);
  for (const auto& c : cases) {
    const uint64_t kid = c.at("kid");
    const uint64_t ctr = c.at("ctr");
    SCOPED_TRACE(c.dump());
    Bytes out;
    encode_header(kid, ctr, out);
    EXPECT_EQ(out, unhex(c.at("encoded")));
    const auto h = parse_header(out);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->kid, kid);
    EXPECT_EQ(h->ctr, ctr);
    EXPECT_EQ(h->len, out.size());
  }
}

TEST(SframeHeader, OwnExamplesAndRefusals) {
  Bytes out;
  encode_header(5, 3, out);
  // 0x53 is 0 101 0 011 in bits: both flags are clear, so KID 5 and counter 3 sit in the config
  // byte itself.
  EXPECT_EQ(out, Bytes{0x53});
  out.clear();
  encode_header(Kid::make(1, 2, 1, 3).value, 300, out);
  // 0xB9 is 1 011 1 001: with a flag set, its three bits hold the byte count less one, so four KID
  // bytes and two counter bytes follow. 300 is 0x012C.
  EXPECT_EQ(out, (Bytes{0xB9, 0x01, 0x02, 0x10, 0x03, 0x01, 0x2C}));

  struct Case {
    const char* name;
    Bytes frame;
    const char* error;
  };
  // A value has one accepted encoding. 0x80 0x07 spells KID 7 in an extra byte though it fits the
  // config byte, and 0x0A announces three counter bytes for 0x100, which needs two. The short
  // cases announce more than they carry: 0xB0 promises four KID bytes and three follow, 0x99
  // promises two of each and three follow in all.
  const Case kCases[] = {
      {"empty", {}, "sframe empty"},
      {"kid_7_long_form", {0x80, 0x07}, "sframe header not minimal"},
      {"kid_leading_zero", {0x90, 0x00, 0x09}, "sframe header not minimal"},
      {"ctr_0x100_in_three_bytes", {0x0A, 0x00, 0x01, 0x00}, "sframe header not minimal"},
      {"ctr_5_long_form", {0x08, 0x05}, "sframe header not minimal"},
      {"kid_bytes_missing", {0xB0, 1, 2, 3}, "sframe header short"},
      {"ctr_bytes_missing", {0x99, 0x01, 0x23, 0x45}, "sframe header short"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto h = parse_header(c.frame);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, E2eError::Kind::Malformed);
    EXPECT_EQ(h.error().text, c.error);
  }
}

TEST(SframeCipher, PublishedSuite4Frame) {
  const auto& v = testing::sframe_suite(4);
  ASSERT_FALSE(v.is_null());
  const uint64_t kid = v.at("kid");
  const uint64_t ctr = v.at("ctr");
  const Bytes meta = unhex(v.at("metadata"));
  const Bytes pt = unhex(v.at("pt"));
  const Bytes ct = unhex(v.at("ct"));
  const schedule::KeySalt ks = schedule::derive_key_salt(kid, unhex(v.at("base_key")));

  SlotCipher cipher;
  ASSERT_TRUE(cipher.set_key(ks.key, ks.salt, 0));
  Bytes out = {0xEE};  // earlier contents stay in front
  const auto hash = cipher.seal(kid, ctr, meta, pt, out);
  ASSERT_TRUE(hash);
  EXPECT_EQ(Bytes(out.begin() + 1, out.end()), ct);

  const auto header = parse_header(ct);
  ASSERT_TRUE(header);
  const ByteView sealed = ByteView(ct).subspan(header->len);
  EXPECT_EQ(*hash, frame_hash(uint32_t(kid), ctr, sealed));
  Bytes plain;
  ASSERT_TRUE(cipher.open(ByteView(ct).first(header->len), ctr, meta, sealed, plain));
  EXPECT_EQ(plain, pt);
  // The metadata is authenticated.
  EXPECT_FALSE(cipher.open(ByteView(ct).first(header->len), ctr, {}, sealed, plain));
  // plain still held the payload from the successful open, so this shows that a failed open
  // empties the buffer.
  EXPECT_TRUE(plain.empty());
}

TEST(SframeRing, SealsAndOpensWithHashCounterAndEpoch) {
  KeyRing ring;
  // The KID can carry just the low byte, 0x05, of epoch 0x305; the ring has to report the full
  // number.
  ring.set_epoch(epoch_keys(0x305), 0);
  const uint32_t kid = Kid::make(0x05, 7, 2, 1).value;
  auto enc = Encryptor::from_epoch(epoch_keys(0x305), kid);
  ASSERT_TRUE(enc);
  Bytes frame, plain;
  for (uint64_t i = 0; i < 3; ++i) {
    frame.clear();
    const auto sealed = enc->seal(kMeta, kPayload, frame);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->ctr, i);
    EXPECT_EQ(sealed->kid, kid);
    const auto opened = ring.open(frame, kMeta, plain);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(Bytes(opened->plaintext.begin(), opened->plaintext.end()), kPayload);
    EXPECT_EQ(opened->epoch, 0x305u);
    EXPECT_EQ(opened->ctr, i);
    EXPECT_EQ(opened->kid, kid);
    EXPECT_EQ(opened->hash, sealed->hash);
    // The frame hash covers what follows the header.
    const auto h = parse_header(frame);
    EXPECT_EQ(opened->hash, frame_hash(kid, i, ByteView(frame).subspan(h->len)));
  }
  EXPECT_EQ(enc->next_ctr(), 3u);
  // An empty payload is a frame of header and tag only.
  frame.clear();
  ASSERT_TRUE(enc->seal(kMeta, {}, frame));
  EXPECT_EQ(frame.size(), parse_header(frame)->len + kTagBytes);
  const auto opened = ring.open(frame, kMeta, plain);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->plaintext.empty());
}

TEST(SframeRing, Refusals) {
  KeyRing ring;
  const EpochKeys keys = epoch_keys(9);
  ring.set_epoch(epoch_keys(9), 0);
  const uint32_t kid = Kid::make(9, 1, 2, 1).value;
  const Bytes good = make_frame(keys, kid, 20, kPayload, kMeta);
  Bytes tampered = good;
  tampered.back() ^= 1;
  Bytes wide_kid;  // a 5-byte KID
  encode_header(uint64_t(1) << 32 | kid, 0, wide_kid);
  // Sixteen filler bytes stand where the tag would be, so the frame is long enough and the refusal
  // comes from the KID. The next three frames are padded for the same reason; short_tag gets 15,
  // one less than a tag.
  wide_kid.resize(wide_kid.size() + 16);
  Bytes wide_ctr;
  encode_header(kid, uint64_t(1) << 32, wide_ctr);
  wide_ctr.resize(wide_ctr.size() + 16);
  Bytes class0;
  encode_header(Kid::make(9, 1, 0, 1).value, 0, class0);
  class0.resize(class0.size() + 16);
  Bytes class6;
  encode_header(Kid::make(9, 1, 6, 1).value, 0, class6);
  class6.resize(class6.size() + 16);
  Bytes short_tag;
  encode_header(kid, 0, short_tag);
  short_tag.resize(short_tag.size() + 15);
  // Sealed correctly under epoch 10 with empty metadata, and opened that way below, so the missing
  // epoch is the one reason to refuse it.
  const Bytes other_epoch = make_frame(epoch_keys(10), Kid::make(10, 1, 2, 1).value, 0, kPayload);

  struct Case {
    const char* name;
    Bytes frame;
    Bytes meta;
    E2eError error;
  };
  const Case kCases[] = {
      {"empty", {}, kMeta, E2eError::malformed("sframe empty")},
      {"kid_range", wide_kid, kMeta, E2eError::malformed("kid range")},
      {"class_0", class0, kMeta, E2eError::malformed("kid class")},
      {"class_6", class6, kMeta, E2eError::malformed("kid class")},
      {"ctr_range", wide_ctr, kMeta, E2eError::malformed("ctr range")},
      {"less_than_a_tag", short_tag, kMeta, E2eError::malformed("sframe short")},
      {"unknown_epoch", other_epoch, {}, E2eError::no_group()},
      {"tampered_tag", tampered, kMeta, E2eError::bad_signature("sframe tag")},
      {"other_metadata", good, {}, E2eError::bad_signature("sframe tag")},
  };
  Bytes plain;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = ring.open(c.frame, c.meta, plain);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(E2eError(c.error).room_code(), got.error().room_code());
  }
  // None of them made a stream or touched a window: the honest frame opens once.
  EXPECT_EQ(ring.stream_count(), 0u);
  ASSERT_TRUE(ring.open(good, kMeta, plain));
  EXPECT_EQ(ring.open(good, kMeta, plain).error(), kReplay);
  EXPECT_EQ(ring.open(good, kMeta, plain).error().room_code(), 4);
}

TEST(SframeRing, ReplayWindow) {
  struct Case {
    const char* name;
    uint8_t cls;
    std::vector<uint64_t> earlier;  // counters opened first, in order
    uint64_t ctr;
    bool opens;
  };
  // With 1100 as the highest counter the window reaches back 127: 1100 - 127 = 973 opens and 972
  // is refused, seen or not. After 5 then 500, 499 is unseen and near enough, while 5 is 495
  // behind. Class 8 has no room for late frames: 1099 is refused though it never came, and a gap
  // ahead to 1102 is fine.
  const Case kCases[] = {
      {"distance_100", 2, {1100}, 1000, true},
      {"distance_127", 2, {1100}, 973, true},
      {"distance_128", 2, {1100}, 972, false},
      {"distance_200", 2, {1100}, 900, false},
      {"second_copy", 2, {1100, 1000}, 1000, false},
      {"highest_again", 2, {1100}, 1100, false},
      {"ahead", 2, {1100}, 1101, true},
      {"far_ahead_clears_window", 2, {5, 500}, 499, true},
      {"after_big_jump_old_refused", 2, {5, 500}, 5, false},
      {"class_8_behind", 8, {1100}, 1099, false},
      {"class_8_ahead", 8, {1100}, 1102, true},
      {"class_3_distance_100", 3, {1100}, 1000, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KeyRing ring;
    const EpochKeys keys = epoch_keys(1);
    ring.set_epoch(epoch_keys(1), 0);
    const uint32_t kid = Kid::make(1, 4, c.cls, 2).value;
    Bytes plain;
    // For class 2, counter 1100 lies in slot 2 and 1000 in slot 1, so a late frame here can also
    // need an older slot key.
    for (uint64_t e : c.earlier) ASSERT_TRUE(ring.open(make_frame(keys, kid, e, kPayload), {}, plain));
    const auto got = ring.open(make_frame(keys, kid, c.ctr, kPayload), {}, plain);
    EXPECT_EQ(bool(got), c.opens);
    if (!c.opens) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kReplay);
    }
  }
}

TEST(SframeRing, SlotBoundaries) {
  struct Case {
    uint8_t cls;
    uint64_t last_of_slot0;
  };
  for (const Case c : {Case{2, 511}, Case{3, 255}}) {
    SCOPED_TRACE(int(c.cls));
    const EpochKeys keys = epoch_keys(3);
    const uint32_t kid = Kid::make(3, 1, c.cls, 1).value;
    EXPECT_EQ(evidence_slot_key(keys, kid, c.last_of_slot0)->slot, 0u);
    EXPECT_EQ(evidence_slot_key(keys, kid, c.last_of_slot0 + 1)->slot, 1u);
    // Frames around the boundary, in mixed order, open with both slot ciphers.
    KeyRing ring;
    ring.set_epoch(epoch_keys(3), 0);
    Bytes plain;
    // For class 2 these are 510, 512, 511, 513 and 1024; for class 3, 254, 256, 255, 257 and 512.
    // The third goes back to slot 0 after slot 1 has been used, and the last is the first counter
    // of slot 2.
    for (uint64_t ctr : {c.last_of_slot0 - 1, c.last_of_slot0 + 1, c.last_of_slot0, c.last_of_slot0 + 2,
                         c.last_of_slot0 + 1 + (c.last_of_slot0 + 1)}) {
      SCOPED_TRACE(ctr);
      EXPECT_TRUE(ring.open(make_frame(keys, kid, ctr, kPayload), {}, plain));
    }
  }
  EXPECT_FALSE(evidence_slot_key(epoch_keys(3), Kid::make(3, 1, 6, 1).value, 0));
}

TEST(SframeRing, EvidenceSlotKeyIsTheKeyFramesUse) {
  const EpochKeys keys = epoch_keys(4);
  const uint32_t kid = Kid::make(4, 2, 2, 9).value;
  const auto sk = evidence_slot_key(keys, kid, 1000);
  ASSERT_TRUE(sk);
  EXPECT_EQ(sk->slot, 1000u >> 9);
  // Whoever holds the slot key alone can open the frame.
  const schedule::KeySalt ks = schedule::derive_key_salt(kid, sk->key.bytes());
  SlotCipher cipher;
  ASSERT_TRUE(cipher.set_key(ks.key, ks.salt, sk->slot));
  const Bytes frame = make_frame(keys, kid, 1000, kPayload, kMeta);
  const auto h = parse_header(frame);
  Bytes plain;
  EXPECT_TRUE(cipher.open(ByteView(frame).first(h->len), 1000, kMeta, ByteView(frame).subspan(h->len), plain));
  EXPECT_EQ(plain, kPayload);
}

TEST(SframeRing, EpochGraceAndExpiry) {
  KeyRing ring;
  const int64_t t = 100 * kSecond;
  // Epoch 5 is a second old when epoch 6 replaces it at t. Its five seconds of grace run from t:
  // counted from its own arrival they would end at t + 4 s, and the open just before t + 5 s would
  // fail.
  ring.set_epoch(epoch_keys(5), t - kSecond);
  const uint32_t kid5 = Kid::make(5, 1, 2, 1).value;
  Bytes plain;
  ASSERT_TRUE(ring.open(make_frame(epoch_keys(5), kid5, 0, kPayload), {}, plain));
  ring.set_epoch(epoch_keys(6), t);
  EXPECT_EQ(ring.epochs(), (std::vector<uint64_t>{5, 6}));
  ring.expire(t + 5 * kSecond - 1);
  ASSERT_TRUE(ring.open(make_frame(epoch_keys(5), kid5, 1, kPayload), {}, plain));
  // At exactly five seconds the epoch goes, and its stream goes with it. The next frame is
  // properly sealed but finds no epoch, which gives room code 3 where a replay gives 4.
  ring.expire(t + 5 * kSecond);
  EXPECT_EQ(ring.epochs(), (std::vector<uint64_t>{6}));
  EXPECT_FALSE(ring.has_stream(kid5));
  const auto got = ring.open(make_frame(epoch_keys(5), kid5, 2, kPayload), {}, plain);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().room_code(), 3);
  EXPECT_EQ(ring.stream_count(), 0u);

  // A third epoch pushes out the oldest at once.
  ring.set_epoch(epoch_keys(7), t + 6 * kSecond);
  // The ring holds two epochs. Before this call it has 6 and 7, so 8 drives out 6 with no time
  // passed and no call to expire.
  ring.set_epoch(epoch_keys(8), t + 6 * kSecond);
  EXPECT_EQ(ring.epochs(), (std::vector<uint64_t>{7, 8}));

  // class_secrets: the current epoch first.
  const auto secrets = ring.class_secrets(1);
  // The newest comes first here, whereas epochs() lists the older one first.
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_EQ(secrets[0].first, 8u);
  EXPECT_EQ(secrets[1].first, 7u);
  EXPECT_TRUE(qv_base::same_bytes_ct(secrets[0].second.bytes(), epoch_keys(8).class_secret(1).bytes()));

  ring.clear();
  EXPECT_TRUE(ring.epochs().empty());
  EXPECT_TRUE(ring.class_secrets(1).empty());
}

TEST(SframeRing, ClassSecretsAreCachedPerWholeClass) {
  // Class 17 shares its low four bits with class 1; asking for it first must not give
  // class 1 its secret, nor stop class-1 frames of the epoch from opening.
  KeyRing ring;
  ring.set_epoch(epoch_keys(5), 0);
  const auto c17 = ring.class_secrets(17);
  // 17 is 0x11 and a KID has four bits for the class, so 17 can be asked for here but cannot come
  // in a frame. A cache indexed by the low four bits would file it as class 1.
  ASSERT_EQ(c17.size(), 1u);
  EXPECT_TRUE(qv_base::same_bytes_ct(c17[0].second.bytes(), epoch_keys(5).class_secret(17).bytes()));
  const auto c1 = ring.class_secrets(1);
  ASSERT_EQ(c1.size(), 1u);
  EXPECT_TRUE(qv_base::same_bytes_ct(c1[0].second.bytes(), epoch_keys(5).class_secret(1).bytes()));
  Bytes plain;
  EXPECT_TRUE(ring.open(make_frame(epoch_keys(5), Kid::make(5, 1, 1, 1).value, 0, kPayload), {}, plain));

  ring.clear();
  EXPECT_TRUE(ring.epochs().empty());
  EXPECT_TRUE(ring.class_secrets(1).empty());
}

TEST(SframeRing, EpochByteReusedByAnotherEpochReplacesIt) {
  KeyRing ring;
  Bytes plain;
  const uint32_t kid = Kid::make(5, 1, 2, 1).value;
  ring.set_epoch(epoch_keys(5), 0);
  ASSERT_TRUE(ring.open(make_frame(epoch_keys(5), kid, 0, kPayload), {}, plain));
  // The same epoch and secret again keeps the replay window.
  ring.set_epoch(epoch_keys(5), 1);
  EXPECT_TRUE(ring.has_stream(kid));
  EXPECT_EQ(ring.open(make_frame(epoch_keys(5), kid, 0, kPayload), {}, plain).error(), kReplay);
  // Epoch 261 has the same low byte: its frames must open with its own keys.
  ring.set_epoch(epoch_keys(261), 2);
  // 261 is 256 + 5, so the KID cannot tell the two epochs apart and they cannot stand side by
  // side. Epoch 5 leaves at once, without grace, and counter 0 opens again because its replay
  // window left with it.
  EXPECT_EQ(ring.epochs(), (std::vector<uint64_t>{261}));
  const auto got = ring.open(make_frame(epoch_keys(261), kid, 0, kPayload), {}, plain);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->epoch, 261u);
}

TEST(SframeRing, ForgedFramesMakeNoStreams) {
  KeyRing ring;
  const EpochKeys keys = epoch_keys(2);
  ring.set_epoch(epoch_keys(2), 0);
  Bytes plain;
  // Far more forged KIDs than the table holds: valid headers, wrong keys.
  const EpochKeys wrong = epoch_keys(2, 0x77);
  for (uint16_t inst = 0; inst < 4096 + 200; ++inst) {
    const uint32_t kid = Kid::make(2, uint8_t(inst >> 4), 2, uint16_t(inst)).value;
    const auto got = ring.open(make_frame(wrong, kid, 0, kPayload), {}, plain);
    ASSERT_FALSE(got);
    ASSERT_EQ(got.error(), E2eError::bad_signature("sframe tag"));
  }
  EXPECT_EQ(ring.stream_count(), 0u);
  // An honest sender still gets in, and a forged frame on its stream leaves its window.
  const uint32_t honest = Kid::make(2, 9, 2, 1).value;
  // The forged frame uses the very counter the honest one needs. If the counter were recorded
  // before the tag was checked, the honest frame would be refused as a replay; counter 5 repeats
  // this with the stream already in the table.
  EXPECT_FALSE(ring.open(make_frame(wrong, honest, 4, kPayload), {}, plain));
  EXPECT_TRUE(ring.open(make_frame(keys, honest, 4, kPayload), {}, plain));
  EXPECT_FALSE(ring.open(make_frame(wrong, honest, 5, kPayload), {}, plain));
  EXPECT_TRUE(ring.open(make_frame(keys, honest, 5, kPayload), {}, plain));
  EXPECT_EQ(ring.stream_count(), 1u);
}

TEST(SframeRing, TableHoldsAtMost4096AuthenticStreams) {
  KeyRing ring;
  const EpochKeys keys = epoch_keys(2);
  ring.set_epoch(epoch_keys(2), 0);
  Bytes plain;
  for (uint32_t i = 0; i < kMaxStreams; ++i) {
    // The instance runs through its twelve-bit values without repeating, so the KIDs all differ.
    // The class alternates between 1 and 2, which shows that the two share one limit.
    const uint32_t kid = Kid::make(2, uint8_t(i >> 4), uint8_t(1 + (i & 1)), uint16_t(i)).value;
    ASSERT_TRUE(ring.open(make_frame(keys, kid, 0, {}), {}, plain)) << i;
  }
  EXPECT_EQ(ring.stream_count(), kMaxStreams);
  // Properly sealed for a KID not yet in the table (class 5 was not used above), so lack of room
  // is the one reason to refuse it.
  const auto got = ring.open(make_frame(keys, Kid::make(2, 255, 5, 1).value, 0, {}), {}, plain);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), E2eError::rejected("too many streams"));
}

TEST(SframeRing, CapStream) {
  KeyRing ring;
  const EpochKeys keys = epoch_keys(1);
  ring.set_epoch(epoch_keys(1), 0);
  const uint32_t kid = Kid::make(1, 1, 2, 1).value;
  Bytes plain;
  ASSERT_TRUE(ring.open(make_frame(keys, kid, 10, kPayload), {}, plain));
  // The cap moves the window past what was received: 10 was the highest, yet 11, 200 and 300 now
  // count as replays and 301 is the first to open.
  ring.cap_stream(kid, 300);
  for (uint64_t ctr : {11, 200, 300}) {
    EXPECT_EQ(ring.open(make_frame(keys, kid, ctr, kPayload), {}, plain).error(), kReplay) << ctr;
  }
  EXPECT_TRUE(ring.open(make_frame(keys, kid, 301, kPayload), {}, plain));
  ring.cap_stream(kid, std::nullopt);  // nothing signed: the window starts over
  // 12 is below the old cap and 289 behind 301, so it opens because both the cap and the window
  // were dropped.
  EXPECT_TRUE(ring.open(make_frame(keys, kid, 12, kPayload), {}, plain));
}

TEST(SframeEncryptor, ClassAndCounterLimits) {
  EXPECT_EQ(Encryptor::from_epoch(epoch_keys(1), Kid::make(1, 1, 0, 1).value).error(),
            E2eError::malformed("kid class"));
  EXPECT_EQ(Encryptor::from_epoch(epoch_keys(1), Kid::make(1, 1, 9, 1).value).error(),
            E2eError::malformed("kid class"));

  const uint32_t kid = Kid::make(1, 1, 2, 1).value;
  auto enc = Encryptor::from_epoch(epoch_keys(1), kid);
  ASSERT_TRUE(enc);
  enc->set_next_ctr_for_test(kCtrLimit - 1);
  Bytes out;
  const auto last = enc->seal({}, kPayload, out);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ctr, kCtrLimit - 1);
  KeyRing ring;
  ring.set_epoch(epoch_keys(1), 0);
  Bytes plain;
  EXPECT_TRUE(ring.open(out, {}, plain));

  const size_t size = out.size();
  const auto refused = enc->seal({}, kPayload, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E2eError::rejected("ctr exhausted"));
  // An exhausted Encryptor keeps refusing and appends nothing. Starting again at 0 would repeat a
  // counter under the same slot key, and with it the nonce.
  EXPECT_EQ(out.size(), size);
  EXPECT_FALSE(enc->seal({}, kPayload, out));
}

}  // namespace
}  // namespace qv_e2e::sframe
