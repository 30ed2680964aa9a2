// Feedback packets byte for byte, their parser, the NACK memory, the send cache, and the
// routing of what arrives on the path.
#include "qv_engine/quic/feedback.hpp"
#include "qv_engine/quic/inbound.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "qv_engine/net/net.hpp"

namespace qv_engine::quic {
namespace {

// Checks the feedback wire format and how a sender handles what arrives. Expected packets are a
// body appended to the shared 20-byte header and compared with the encoders' output; the same
// encoders then supply input for the parser, the router and the repeat filter. A body starts at
// byte 20 with its type: 1 for a NACK, 2 for a key request, 3 for a loss report. The cache tests
// build screen fragments by hand and ask for them back by frame and index. Times are passed in as
// microseconds, so no test sleeps.
const Bytes kHeader = {0x4D, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Encode, NackAndKeyRequestByteForByte) {
  // The bytes of 0x0203 and of frame 0x01020304 all differ within each value, so a wrong byte
  // order would show: little-endian gives 03 02 and 04 03 02 01.
  const std::vector<uint16_t> two = {1, 0x0203};
  EXPECT_EQ(encode_nack(7, 0x01020304, two),
            cat(kHeader, {1, 7, 0, 0, 0, 2, 2, 0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x03, 0x02}));
  EXPECT_EQ(encode_key_request(7), cat(kHeader, {2, 7, 0, 0, 0, 2}));
  EXPECT_EQ(encode_key_request(7).size(), 26u);
  EXPECT_EQ(encode_nack(9, 5, {}), cat(kHeader, {1, 9, 0, 0, 0, 2, 0, 5, 0, 0, 0}));

  std::vector<uint16_t> seventy(70);
  std::iota(seventy.begin(), seventy.end(), 0);
  // The fixed part ends at byte 31 and each index takes 2 bytes. The list of 70 is cut to 64,
  // which gives 31 + 2 * 64 = 159.
  const Bytes nack = encode_nack(1, 2, seventy);
  EXPECT_EQ(nack.size(), 159u);
  EXPECT_EQ(nack[26], 64);
  EXPECT_EQ(nack[31 + 2 * 63], 63);  // the 64th index is the last written
}

TEST(Parse, NacksReportsAndWhatIsDropped) {
  const std::vector<uint16_t> idx = {4, 9};
  const Bytes packet = encode_nack(3, 77, idx);  // the parsed NACK views these bytes
  const auto nack = parse_feedback(packet);
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->type, Feedback::Type::kNack);
  EXPECT_EQ(nack->nack.frame, 77u);
  ASSERT_EQ(nack->nack.n, 2);
  EXPECT_EQ(nack->nack.index(1), 9);

  // The encoder writes a count of 0 for an empty list, but the parser refuses it, as it does a
  // count of 65.
  Bytes n0 = encode_nack(3, 77, idx);
  n0[26] = 0;
  Bytes n65 = encode_nack(3, 77, idx);
  n65[26] = 65;
  Bytes short_one = encode_nack(3, 77, idx);
  short_one.pop_back();  // 31 + 2n - 1 bytes
  const Bytes key = encode_key_request(3);
  const Bytes not_feedback = {0x4D, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (const Bytes* b : std::initializer_list<const Bytes*>{&n0, &n65, &short_one, &key, &not_feedback})
    EXPECT_FALSE(parse_feedback(*b));

  // Three little-endian 16-bit figures start at byte 23, so 12, 0 reads as 12. The whole packet is
  // 29 bytes, and one byte less is refused.
  const Bytes report = cat(kHeader, {3, 0, 0, 0xFF, 0xFF, 12, 0, 0xFF, 0xFF});
  const auto r = parse_feedback(report);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->report.loss_to_you, 0xFFFF);  // stored as 65535; only "your uplink" means unknown
  EXPECT_EQ(r->report.worst_listener, 12);
  EXPECT_EQ(r->report.your_uplink, 0xFFFF);
  EXPECT_FALSE(parse_feedback(Bytes(report.begin(), report.end() - 1)));
}

TEST(Inbound, FeedbackStaysMediaGoesOnByItsClass) {
  using Route = Inbound::Route;
  const Bytes report = cat(kHeader, {3, 0, 0, 10, 0, 20, 0, 0xFF, 0xFF});
  struct Case {
    const char* what;
    Bytes datagram;
    Route route;
    uint8_t traffic_class;
  };
  const std::vector<uint16_t> one = {1};
  const Case cases[] = {
      {"nack", encode_nack(1, 2, one), Route::kFeedback, 0},
      {"key request (dropped later, still feedback)", encode_key_request(1), Route::kFeedback, 0},
      {"report", report, Route::kFeedback, 0},
      {"kind 6 shorter than a feedback packet", Bytes(kHeader.begin(), kHeader.end()), Route::kMedia,
       net::kClassOther},
      {"voice", {0x4D, 1, 1, 0}, Route::kMedia, net::kClassVoice},
      {"screen", {0x4D, 1, 2, 0}, Route::kMedia, net::kClassVideo},
      {"camera", {0x4D, 1, 4, 0}, Route::kMedia, net::kClassVideo},
      {"sound", {0x4D, 1, 5, 0}, Route::kMedia, net::kClassSound},
      {"remote input", {0x4D, 1, 3, 0}, Route::kMedia, net::kClassOther},
      {"two bytes", {0x4D, 1}, Route::kMedia, net::kClassOther},
      {"empty", {}, Route::kMedia, net::kClassOther},
  };
  // The kind sits in byte 2, so a four-byte datagram can already be classed, while one of two
  // bytes falls back to kClassOther.
  for (const Case& c : cases) {
    const Inbound in = classify_inbound(c.datagram);
    EXPECT_EQ(in.route, c.route) << c.what;
    // The 0 in the feedback rows is only a filler; the class is compared for media alone.
    if (c.route == Route::kMedia) {
      EXPECT_EQ(in.traffic_class, c.traffic_class) << c.what;
    }
  }
}

TEST(NackMemo, RepeatWithin50msIsAnsweredOnce) {
  const std::vector<uint16_t> idx = {4};
  const Bytes b = encode_nack(3, 77, idx);
  // The Nack views the packet's bytes, so b must stay a named variable that outlives n; a
  // temporary would leave the view dangling.
  const Nack n = parse_feedback(b)->nack;
  NackMemo memo;
  EXPECT_TRUE(memo.admit(n, 1'000'000));
  EXPECT_FALSE(memo.admit(n, 1'010'000));
  // This is 60 ms after the admitted NACK and 50 ms after the refused copy.
  EXPECT_TRUE(memo.admit(n, 1'060'000));
}

// A screen fragment as the sender's lanes carry it.
Bytes fragment(uint32_t frame, uint16_t index, uint16_t count, size_t len = 100) {
  // Bytes up to m[27] are written below, so len must be at least 28.
  Bytes m(len, 0xAB);
  m[0] = 0x4D;
  m[1] = 1;
  m[2] = 2;
  for (int i = 0; i < 4; ++i) m[20 + i] = uint8_t(frame >> (8 * i));
  m[24] = uint8_t(index);
  m[25] = uint8_t(index >> 8);
  m[26] = uint8_t(count);
  m[27] = uint8_t(count >> 8);
  return m;
}

TEST(SendCache, StoresScreenFragmentsAndAnswersNacks) {
  SendCache cache;
  int64_t now = 10'000'000;
  for (uint16_t i = 0; i < 5; ++i) cache.put(fragment(1, i, 5), now);
  cache.put(fragment(2, 5, 5), now);    // index not below count
  cache.put(fragment(2, 0, 513), now);  // more than 512 fragments
  Bytes camera = fragment(2, 0, 1);
  camera[2] = 4;
  cache.put(camera, now);
  cache.put(Bytes(36, 0x4D), now);  // too short
  EXPECT_EQ(cache.size(), 5u);

  const std::vector<uint16_t> whole = {0xFFFF};
  EXPECT_EQ(cache.get(1, whole).size(), 5u);
  // Each requested index is looked up on its own: the repeated 3 is returned twice, 9 is not
  // stored and is skipped, and the order of the request is kept, giving 3, 3, 0.
  const std::vector<uint16_t> some = {3, 3, 9, 0};
  const auto got = cache.get(1, some);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], fragment(1, 3, 5));
  EXPECT_EQ(got[2], fragment(1, 0, 5));

  // The same key again: one entry, the newer length.
  cache.put(fragment(1, 2, 5, 300), now);
  EXPECT_EQ(cache.size(), 5u);
  EXPECT_EQ(cache.bytes(), 4u * 100 + 300);

  // 1.5 s later, storing evicts the old frame: its NACK is answered with nothing.
  cache.put(fragment(3, 0, 1), now + 1'500'000);
  EXPECT_TRUE(cache.get(1, whole).empty());
  EXPECT_EQ(cache.size(), 1u);
}

TEST(SendCache, KeepsABurstAndBoundsTheBytes) {
  SendCache cache;
  const int64_t now = 5'000'000;
  // 2 MB within a second stays.
  for (uint32_t i = 0; i < 2000; ++i) cache.put(fragment(i, 0, 1, 1000), now);
  EXPECT_EQ(cache.bytes(), 2'000'000u);
  // Past 16 MiB the oldest go until the sum fits.
  for (uint32_t i = 2000; i < 18000; ++i) cache.put(fragment(i, 0, 1, 1100), now);
  // Every put uses the same time, so only the byte limit can evict here. The 16000 newer fragments
  // alone come to 17,600,000 bytes, so all the 1000-byte ones go. What is left is a multiple of
  // 1100, and the largest that fits in 16 MiB is 15252 * 1100 = 16,777,200.
  EXPECT_LE(cache.bytes(), SendCache::kMaxBytes);
  EXPECT_GT(cache.bytes(), SendCache::kMaxBytes - 1100);
  const std::vector<uint16_t> zero = {0};
  EXPECT_TRUE(cache.get(0, zero).empty());
  EXPECT_EQ(cache.get(17999, zero).size(), 1u);
}

}  // namespace
}  // namespace qv_engine::quic
