/*
 * Pins the layout of the 20-byte message header and the 16-byte video part after it, and the way
 * fragment_geom cuts a frame into messages that parse_fragment takes apart. Expected bytes are
 * written out by hand, so a layout change that writer and parser share would still be caught.
 */
#include "qv_engine/proto/proto.hpp"

#include <gtest/gtest.h>

namespace qv_engine::proto {
namespace {

Bytes frame_of(size_t n) {
  Bytes f(n);
  for (size_t i = 0; i < n; ++i) f[i] = uint8_t(i * 7 + 3);
  return f;
}

TEST(Header, BytesOnTheWire) {
  Bytes out;
  // The initialisers follow the order in which the fields are declared, which is not the order on
  // the wire: there kind and flags come before peer, seq and send_us.
  Header{.send_us = 0x0102030405060708ull, .peer = 0, .seq = 0xAABBCCDD, .kind = 2, .flags = kFlagKeyFrame}.write(
      out);
  const Bytes want = {0x4D, 0x01, 0x02, 0x01, 0,    0,    0,    0,    0xDD, 0xCC,
                      0xBB, 0xAA, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(out, want);
  auto back = Header::parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq, 0xAABBCCDDu);
  EXPECT_EQ(back->send_us, 0x0102030405060708ull);
}

TEST(Header, ReceiverRefusals) {
  Bytes good;
  // Each refusal below changes one thing in this accepted header: the version, the first byte, or
  // the length, one byte short of 20.
  Header{.kind = 1}.write(good);
  EXPECT_TRUE(Header::parse(good));
  Bytes version2 = good;
  version2[1] = 2;
  Bytes bad_magic = good;
  bad_magic[0] = 0x4E;
  const Bytes short19(good.begin(), good.end() - 1);
  EXPECT_FALSE(Header::parse(version2));
  EXPECT_FALSE(Header::parse(bad_magic));
  EXPECT_FALSE(Header::parse(short19));
}

TEST(VideoSub, BytesOnTheWire) {
  Bytes out;
  Header{}.write(out);
  VideoSub{.frame = 0x11223344, .index = 2, .count = 5, .marker = 1, .width = 1920, .height = 1080, .geometry = 7}
      .write(out);
  ASSERT_EQ(out.size(), 36u);
  // Numbers are stored low byte first: width 1920 is 0x0780, sent as 80 07. A zero byte follows
  // the marker, which puts width at an even offset.
  const Bytes want = {0x44, 0x33, 0x22, 0x11, 2, 0, 5, 0, 1, 0, 0x80, 0x07, 0x38, 0x04, 7, 0};
  EXPECT_EQ(Bytes(out.begin() + 20, out.end()), want);
}

TEST(FragmentGeom, CuttingCases) {
  struct Case {
    const char* name;
    size_t frame_len;
    size_t limit;
    size_t count;
    size_t last_chunk;
  };
  // The limit is held between 256 and 8192: asked for 100, a 600-byte frame is cut as 256, 256 and
  // 88. An empty frame still gives one message, with no chunk bytes.
  const Case kCases[] = {
      {"empty_frame_one_message", 0, 1100, 1, 0},     {"exact_8192", 8192, 8192, 1, 8192},
      {"8193_two_fragments", 8193, 8192, 2, 1},       {"limit_100_is_256", 600, 100, 3, 88},
      {"limit_65536_is_8192", 20000, 65536, 3, 3616}, {"datagram_chunks", 5000, 1100, 5, 600},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = frame_of(c.frame_len);
    uint32_t seq = 10;
    auto msgs = fragment_geom(2, frame, 42, kFlagKeyFrame, 640, 360, 3, seq, 777, c.limit);
    ASSERT_EQ(msgs.size(), c.count);
    // The caller's counter ends one past the last number used, ready for the next frame.
    EXPECT_EQ(seq, 10 + c.count);
    EXPECT_EQ(msgs.back().size(), 36 + c.last_chunk);
    Bytes joined;
    for (size_t i = 0; i < msgs.size(); ++i) {
      auto h = Header::parse(msgs[i]);
      auto s = VideoSub::parse(msgs[i]);
      ASSERT_TRUE(h && s);
      EXPECT_EQ(h->seq, 10 + i);
      EXPECT_EQ(h->send_us, 777u);
      EXPECT_EQ(h->flags, kFlagKeyFrame);
      EXPECT_EQ(h->peer, 0u);
      EXPECT_EQ(s->index, i);
      EXPECT_EQ(s->count, c.count);
      EXPECT_EQ(s->frame, 42u);
      EXPECT_EQ(s->marker, 1);
      EXPECT_EQ(s->geometry, 3);
      joined.insert(joined.end(), msgs[i].begin() + 36, msgs[i].end());
    }
    EXPECT_EQ(joined, frame);
  }
}

TEST(FragmentGeom, CounterRunsAcrossFrames) {
  // Three frames of 600 bytes give three messages each, so the nine numbers run from 0xFFFFFFFE
  // through 0xFFFFFFFF and 0 up to 6.
  uint32_t seq = 0xFFFFFFFE;  // wraps
  std::vector<uint32_t> seqs;
  for (uint32_t f = 0; f < 3; ++f)
    for (const Bytes& m : fragment_geom(4, frame_of(600), f, 0, 1, 1, 0, seq, 0, 256))
      seqs.push_back(Header::parse(m)->seq);
  ASSERT_EQ(seqs.size(), 9u);
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], uint32_t(0xFFFFFFFE + i));
}

TEST(ParseFragment, ReceiverChecks) {
  uint32_t seq = 0;
  const Bytes one = fragment_geom(2, frame_of(10), 1, 0, 1, 1, 0, seq, 0, 1100)[0];
  EXPECT_TRUE(parse_fragment(one));
  const Bytes empty = fragment_geom(2, {}, 1, 0, 1, 1, 0, seq, 0, 1100)[0];
  EXPECT_EQ(empty.size(), 36u);
  EXPECT_FALSE(parse_fragment(empty));  // needs one chunk byte

  // Index and count sit at offsets 24 and 26, after the header and the 4-byte frame number. Each
  // call edits a fresh copy, so the cases do not affect one another.
  auto with = [&](uint16_t index, uint16_t count) {
    Bytes m = one;
    qv_base::store_le<uint16_t>(&m[24], index);
    qv_base::store_le<uint16_t>(&m[26], count);
    return m;
  };
  EXPECT_FALSE(parse_fragment(with(3, 3)));
  EXPECT_FALSE(parse_fragment(with(0, 513)));
  // The highest index at the highest count passes: a message is judged by itself, whatever the
  // other fragments are.
  EXPECT_TRUE(parse_fragment(with(511, 512)));
  Bytes v2 = one;
  v2[1] = 2;
  EXPECT_FALSE(parse_fragment(v2));
}

TEST(Proto, NewerWraps) {
  EXPECT_TRUE(newer(1, 0));
  EXPECT_TRUE(newer(0, 0xFFFFFFFF));
  EXPECT_FALSE(newer(5, 5));
  // A number exactly half the range ahead, 0x80000000, does not count as newer.
  EXPECT_FALSE(newer(0x80000000u + 5, 5));
}

}  // namespace
}  // namespace qv_engine::proto
