#include "qv_e2e/ds.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "qv_e2e/codes.hpp"

namespace qv_e2e {
namespace {

using qv_base::Bytes;

Bytes message(uint8_t kind, uint32_t length_field, size_t payload_bytes) {
  Bytes b{kind, 0, 0, 0, 0, 0, 0, 0, 7};
  qv_base::put_be<uint32_t>(b, length_field);
  b.resize(b.size() + payload_bytes, 0xAB);
  return b;
}

TEST(Ds, EncodeAndDecodeRoundTrip) {
  const auto empty = ds::encode(2, 0, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  const Bytes payload{1, 2, 3};
  const auto enc = ds::encode(131, 0x0102030405060708ull, payload);
  ASSERT_TRUE(enc);
  const auto m = ds::decode(*enc);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, 131);
  EXPECT_EQ(m->epoch, 0x0102030405060708ull);
  EXPECT_EQ(Bytes(m->payload.begin(), m->payload.end()), payload);
  EXPECT_EQ(m->payload.data(), enc->data() + 13);  // borrows, does not copy
}

TEST(Ds, DecodeFailuresInOrder) {
  struct Case {
    Bytes bytes;
    std::string_view text;  // empty: decodes
  };
  const Case cases[] = {
      {message(3, 0, 0), ""},
      {Bytes(12, 3), "ds short"},
      {message(0, 0, 0), "ds op"},
      {message(8, 0, 0), "ds op"},
      {message(128, 0, 0), "ds op"},
      {message(138, 0, 0), "ds op"},
      {message(7, 0, 0), ""},
      {message(137, 0, 0), ""},
      {message(1, 5, 4), "ds length"},
      {message(1, 5, 6), "ds length"},
      {message(200, 5, 6), "ds op"},  // the kind is checked before the length
      {message(1, 65536, 65536), ""},
      // A group info as large as the membership layer accepts still travels.
      {message(2, uint32_t(group::kMaxGroupInfoBytes), group::kMaxGroupInfoBytes), ""},
      {message(2, uint32_t(group::kMaxGroupInfoBytes + 1), group::kMaxGroupInfoBytes + 1), "ds length"},
      {message(2, 0xFFFFFFFF, 3), "ds length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << int(c.bytes[0]) << " size " << c.bytes.size());
    const auto m = ds::decode(c.bytes);
    if (c.text.empty()) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->payload.size(), c.bytes.size() - 13);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), (E2eError{E2eError::Kind::Malformed, c.text}));
    }
  }
}

TEST(Ds, EncodeRefusesWhatNoReceiverAccepts) {
  const Bytes big(ds::kMaxPayloadBytes + 1, 0);
  const auto enc = ds::encode(2, 1, big);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().text, "ds length");
  EXPECT_TRUE(ds::encode(2, 1, qv_base::ByteView(big).first(ds::kMaxPayloadBytes)));
}

TEST(Ds, Log) {
  const Bytes a{1, 2}, b{};
  const auto log = ds::encode_log({{5, a}, {6, b}});
  ASSERT_TRUE(log);
  const auto entries = ds::decode_log(*log);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].epoch, 5u);
  EXPECT_EQ(Bytes((*entries)[0].message.begin(), (*entries)[0].message.end()), a);
  EXPECT_EQ((*entries)[1].epoch, 6u);
  EXPECT_TRUE((*entries)[1].message.empty());

  struct Case {
    Bytes bytes;
    std::string_view text;
  };
  Bytes last_short = *ds::encode_log({{5, a}});
  last_short.pop_back();
  Bytes trailing = *log;
  trailing.push_back(0);
  const Case cases[] = {
      {{0, 0}, ""},
      {{0}, "log short"},
      {{0, 0, 9}, "log trailing"},
      {{0, 33}, "log count"},
      {{0, 1, 0, 0, 0}, "log entry"},
      {last_short, "log entry"},
      {trailing, "log trailing"},
  };
  for (const auto& c : cases) {
    const auto r = ds::decode_log(c.bytes);
    if (c.text.empty()) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.text);
      EXPECT_EQ(r.error().kind, E2eError::Kind::Malformed);
    }
  }
}

TEST(Codes, SecurityCodeAgainstIndependentComputation) {
  Bytes auth(32);
  for (size_t i = 0; i < auth.size(); ++i) auth[i] = uint8_t(i);
  // Python: hmac.new(bytes(range(32)), b"quorvel security code v1\x01", sha256), first 6 bytes.
  EXPECT_EQ(codes::security_code(auth), "239 505 032 511 443");
  EXPECT_EQ(codes::security_code(auth), codes::security_code(Bytes(auth)));
}

TEST(Codes, SecurityCodeShape) {
  for (int n = 0; n < 200; ++n) {
    const Bytes auth{uint8_t(n), uint8_t(n * 7), 3};
    const std::string code = codes::security_code(auth);
    ASSERT_EQ(code.size(), 19u);
    for (size_t i = 0; i < code.size(); ++i) {
      if (i % 4 == 3) EXPECT_EQ(code[i], ' ') << code;
      else EXPECT_TRUE(code[i] >= '0' && code[i] <= '9') << code;
    }
    EXPECT_TRUE(code[0] >= '0' && code[0] <= '2') << code;
  }
}

TEST(Codes, EpochAuthHash) {
  const auto empty = codes::epoch_auth_hash({});
  const std::array<uint8_t, 16> label_only = {0x42, 0xf1, 0xc3, 0x7d, 0x48, 0xf3, 0x3b, 0x68,
                                              0x9a, 0x23, 0xf9, 0x29, 0xa5, 0xbe, 0xa1, 0x59};
  EXPECT_EQ(empty, label_only);
  Bytes auth(32);
  for (size_t i = 0; i < auth.size(); ++i) auth[i] = uint8_t(i);
  const std::array<uint8_t, 16> expected = {0x28, 0x71, 0xd7, 0xc0, 0x5d, 0x99, 0xcf, 0x31,
                                            0x23, 0xdd, 0x23, 0x53, 0xbd, 0x38, 0xe5, 0xa7};
  EXPECT_EQ(codes::epoch_auth_hash(auth), expected);
  auth[31] ^= 1;
  EXPECT_NE(codes::epoch_auth_hash(auth), expected);
}

}  // namespace
}  // namespace qv_e2e
