/*
 * Checks how damage and click-echo records become bytes, travel as H.264 SEI NAL units and come
 * back out of a frame. The helpers concatenate hand-written NAL units into access units, so each
 * expected result can be written byte by byte. Records are encoded, wrapped under an identifier,
 * inserted ahead of the first slice, then taken out by that same identifier, which must leave the
 * remaining frame bytes exactly as they were.
 */
#include "qv_engine/video/refine.hpp"

#include <gtest/gtest.h>

namespace qv_engine::refine {
namespace {

// The low five bits of the byte after the start code give the NAL type: 7, 8, 5 and 1 here. kIdr
// alone has a 3-byte start code, so both lengths get parsed.
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x33};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
const Bytes kSlice = {0, 0, 0, 1, 0x41, 0x9A, 0x02};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One SEI NAL unit built with fresh scratch space.
Bytes sei_nal(const SeiId& id, ByteView payload) {
  Bytes rbsp, out;
  sei_nal_into(id, payload, rbsp, out);
  return out;
}

TEST(Records, Encodings) {
  const ClickEcho echo{.send_us = 0x0102030405060708ull, .peer = 0xA1B2C3D4, .delay_us = 0x11223344};
  // The wire order is not the initializer order: version, peer, send_us, delay_us, low byte first,
  // 1 + 4 + 8 + 4 = 17 bytes.
  EXPECT_EQ(echo.encode(), (Bytes{1, 0xD4, 0xC3, 0xB2, 0xA1, 8, 7, 6, 5, 4, 3, 2, 1, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(ClickEcho::parse(echo.encode()), echo);

  Damage d;
  d.gen = 0x0102;
  d.cols = 30;
  d.rows = 17;
  d.full = true;
  // 510 tiles at one bit each need 63.75 bytes, rounded up to 64.
  d.bitmap.assign(64, 0xFF);
  const Bytes rec = d.encode();
  ASSERT_EQ(rec.size(), 8u + 64u);  // 30 x 17 tiles
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 8), (Bytes{1, 1, 0x02, 0x01, 30, 0, 17, 0}));
}

TEST(SeiNal, SizeFieldAndEscaping) {
  struct Case {
    const char* name;
    size_t payload_len;
    Bytes size_field;
  };
  // The SEI size counts the 16-byte identifier plus the payload. Each 0xFF adds 255 and a smaller
  // byte ends the field, so 239 + 16 = 255 needs a closing 0x00.
  const Case kCases[] = {
      {"click_echo", 17, {33}},
      {"size_254", 238, {254}},
      {"size_255", 239, {0xFF, 0x00}},
      {"size_256", 240, {0xFF, 0x01}},
      {"size_510", 494, {0xFF, 0xFF, 0x00}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes payload(c.payload_len, 0x5A);
    const Bytes nal = sei_nal(kClickEchoId, payload);
    const Bytes head = cat({{0, 0, 0, 1, 6, 5}, c.size_field});
    ASSERT_GE(nal.size(), head.size());
    EXPECT_EQ(Bytes(nal.begin(), nal.begin() + ptrdiff_t(head.size())), head);
    // The 1 is the trailing 0x80. The sum holds because a 0x5A fill never needs escape bytes.
    EXPECT_EQ(nal.size(), head.size() + 16 + c.payload_len + 1);
    EXPECT_EQ(nal.back(), 0x80);
  }

  // 0x00 0x00 0x01 inside the payload is escaped, and restored on the way out.
  const Bytes payload = {0xAA, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0xBB};
  const Bytes nal = sei_nal(kDamageId, payload);
  // After two zeros, any byte up to 3 gets a 0x03 in front and the zero count restarts, so this
  // payload gains three bytes.
  const Bytes escaped = {0xAA, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x03, 0xBB};
  EXPECT_TRUE(std::search(nal.begin(), nal.end(), escaped.begin(), escaped.end()) != nal.end());
  Bytes au = cat({nal, kIdr});
  EXPECT_EQ(take_sei(au, kDamageId), payload);
  EXPECT_EQ(au, kIdr);
}

TEST(SplitNals, StartCodes) {
  const Bytes stream = cat({kSps, kPps, kIdr, {0, 0, 0, 1}, kSlice});
  const auto nals = split_nals(stream);
  ASSERT_EQ(nals.size(), 4u);  // the empty NAL between two start codes is left out
  EXPECT_EQ(nals[0].start, 0u);
  EXPECT_EQ(nals[0].header, 4u);
  EXPECT_EQ(nals[0].end, 8u);
  // Two 8-byte units come first, so the header sits at 16 + 3 = 19.
  EXPECT_EQ(nals[2].start, 16u);  // a 3-byte start code
  EXPECT_EQ(nals[2].header, 19u);
  EXPECT_EQ(stream[nals[3].header], 0x41);
  EXPECT_EQ(nals[3].end, stream.size());
  EXPECT_TRUE(split_nals(Bytes{0, 0}).empty());
  EXPECT_TRUE(split_nals(Bytes{0, 0, 1}).empty());
}

TEST(InsertSei, Placement) {
  const Bytes sei = sei_nal(kClickEchoId, ClickEcho{}.encode());
  struct Case {
    const char* name;
    Bytes au;
    Bytes want;
  };
  const Case kCases[] = {
      {"after_parameter_sets", cat({kSps, kPps, kIdr}), cat({kSps, kPps, sei, kIdr})},
      {"before_a_non_idr_slice", kSlice, cat({sei, kSlice})},
      {"no_slice_appends", cat({kSps, kPps}), cat({kSps, kPps, sei})},
      {"empty", {}, sei},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes au = c.au;
    insert_sei(au, sei);
    EXPECT_EQ(au, c.want);
  }
}

TEST(TakeSei, MatchesOnlyItsIdentifier) {
  const Bytes echo_nal = sei_nal(kClickEchoId, ClickEcho{.peer = 3}.encode());
  Bytes au = cat({kSps, kPps, echo_nal, kIdr});
  const Bytes original = au;
  EXPECT_FALSE(take_sei(au, kDamageId));
  EXPECT_EQ(au, original);  // another identifier stays in the frame
  const auto got = take_sei(au, kClickEchoId);
  ASSERT_TRUE(got);
  EXPECT_EQ(ClickEcho::parse(*got)->peer, 3u);
  EXPECT_EQ(au, cat({kSps, kPps, kIdr}));
}

TEST(TakeSei, MalformedSeiIsSkipped) {
  struct Case {
    const char* name;
    Bytes nal;
  };
  // Each case breaks one step of the parse: 40 bytes declared with 3 left, a type summing to 5000
  // x 255 + 1, another payload type, 3 bytes where an identifier needs 16, and a type that never
  // ends. The IDR appended below must not be read as part of the SEI.
  const Case kCases[] = {
      {"size_past_end", {0, 0, 0, 1, 6, 5, 40, 'q', 'u', 'o'}},
      {"huge_type", cat({{0, 0, 0, 1, 6}, Bytes(5000, 0xFF), {1, 20}})},
      {"not_user_data", {0,   0,   0,   1,   6,   4,   16,  'q', 'u', 'o', 'r', 'v',
                         'e', 'l', '-', 'd', 'a', 'm', 'a', 'g', 'e', '-', '1', 0x80}},
      {"too_short_for_an_id", {0, 0, 0, 1, 6, 5, 3, 1, 2, 3, 0x80}},
      {"truncated_fields", {0, 0, 0, 1, 6, 0xFF}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes au = cat({c.nal, kIdr});
    const Bytes before = au;
    EXPECT_FALSE(take_sei(au, kDamageId));
    EXPECT_EQ(au, before);
  }
}

TEST(TakeDamage, Checks) {
  const auto record = [](uint8_t version, uint16_t cols, uint16_t rows, size_t bitmap_len) {
    Bytes r = {version, 0, 1, 0, uint8_t(cols), uint8_t(cols >> 8), uint8_t(rows), uint8_t(rows >> 8)};
    r.resize(8 + bitmap_len, 0x01);
    return r;
  };
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
  };
  // The bitmap must hold exactly one bit per tile, rounded up to bytes. 2000 columns come with the
  // matching 250 bytes, so only the column count can cause that refusal.
  const Case kCases[] = {
      {"30_by_17", record(1, 30, 17, 64), true},        {"one_tile", record(1, 1, 1, 1), true},
      {"2000_columns", record(1, 2000, 1, 250), false}, {"zero_rows", record(1, 4, 0, 0), false},
      {"bitmap_short", record(1, 30, 17, 63), false},   {"bitmap_long", record(1, 30, 17, 65), false},
      {"version_2", record(2, 30, 17, 64), false},      {"seven_bytes", Bytes{1, 0, 1, 0, 1, 0, 1}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes au = cat({kSps, kPps, sei_nal(kDamageId, c.payload), kIdr});
    const auto d = take_damage(au);
    EXPECT_EQ(d.has_value(), c.ok);
    EXPECT_EQ(au, cat({kSps, kPps, kIdr}));  // removed either way
    if (d) {
      EXPECT_EQ(d->encode(), c.payload);
    }
  }
}

}  // namespace
}  // namespace qv_engine::refine
