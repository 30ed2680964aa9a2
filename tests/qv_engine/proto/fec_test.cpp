/*
 * Tests the forward error correction of screen frames from the number of parity shards to the
 * rebuilt frame. cut splits a frame into fragments, parity_messages turns these into parity
 * messages, FecSub::parse reads their fields and shard, and recover rebuilds lost chunks from what
 * is left. The fields read from a parity message are the ones recover needs, so both sides must
 * agree on sizes and shard order. The last test takes the same path through proto::FrameAssembler.
 */
#include "qv_engine/proto/fec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <string>

namespace qv_engine::fec {
namespace {

using proto::Bytes;
using proto::ByteView;

// The generators are seeded with fixed numbers, so the same bytes come out on each run.
Bytes random_frame(std::mt19937& rng, size_t n) {
  Bytes f(n);
  for (uint8_t& b : f) b = uint8_t(rng());
  return f;
}

// The frame number 42, size 1920 by 1080, geometry 3 and send time 123456 set here are what the
// parity messages are later expected to repeat. Chunks are 1100 bytes, and the last one holds the
// remainder.
std::vector<Bytes> cut(ByteView frame, uint8_t flags = proto::kFlagKeyFrame) {
  uint32_t seq = 100;
  return proto::fragment_geom(uint8_t(proto::Kind::kScreen), frame, 42, flags, 1920, 1080, 3, seq, 123456, 1100);
}

// recover works on bare chunks, so the headers in front of the payload are taken off.
Bytes chunk_of(const Bytes& fragment) {
  return Bytes(fragment.begin() + proto::kFragmentPrefixBytes, fragment.end());
}

TEST(ParityCountScaled, Cases) {
  struct Case {
    const char* name;
    size_t fragments;
    double loss;
    double scale;
    uint16_t want;
  };
  // The 20-fragment rows at loss 0.05 show the effect of scale: 1.0 gives 7, 0.98 gives only 4,
  // and 7.0 is treated as 1.0. Half the fragments, rounded up, is the cap in larger frames, so 9
  // fragments get 5 and 512 get 256. A loss that is not a number gives 3, the same as the low loss
  // of 0.005.
  const Case kCases[] = {
      {"no_fragments", 0, 0.1, 1.0, 0},
      {"single_fragment_floor_and_cap_2", 1, 0.1, 1.0, 2},
      {"low_loss_binomial_keeps_3", 20, 0.005, 1.0, 3},
      {"binomial_raises_4_to_7", 20, 0.05, 1.0, 7},
      {"scale_0_loss_held_to_0.25", 20, 0.3, 0.0, 2},
      {"small_frame_cap_2", 4, 0.25, 1.0, 2},
      {"cap_256", 512, 0.25, 1.0, 256},
      {"cap_half", 9, 0.25, 1.0, 5},
      {"scale_below_full_no_binomial", 20, 0.05, 0.98, 4},
      {"nan_loss_is_lowest", 20, std::nan(""), 1.0, 3},
      {"scale_above_one_held", 20, 0.05, 7.0, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parity_count_scaled(c.fragments, c.loss, c.scale), c.want);
  }
  // Loss 0.5 lies above the 0.25 at which loss is held, and 512 is the largest fragment count, so
  // this sweep tries the upper bound of 256 at its tightest.
  for (double loss : {0.0, 0.01, 0.1, 0.5}) {
    for (double scale : {0.0, 0.5, 1.0}) EXPECT_LE(parity_count_scaled(512, loss, scale), 256);
  }
}

TEST(FecSub, WriteAndParse) {
  Bytes msg;
  proto::VideoSub{.frame = 9, .index = 1, .count = 4, .marker = 1, .width = 800, .height = 600, .geometry = 2}
      .write(msg);
  FecSub::write(3, 1100, 1100, 333, msg);
  // Version, scheme and then four little-endian 16-bit fields: 3 shards, 0x044C = 1100 twice for
  // the shard and fragment size, and 0x014D = 333 for the last chunk.
  const Bytes want_sub = {1, 1, 3, 0, 0x4C, 0x04, 0x4C, 0x04, 0x4D, 0x01};
  EXPECT_EQ(Bytes(msg.begin() + 16, msg.end()), want_sub);
  // The shard has to be exactly as long as the shard length written above, or parse refuses the
  // message.
  msg.resize(msg.size() + 1100, 0xAB);
  const auto p = FecSub::parse(msg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sub.frame, 9u);
  EXPECT_EQ(p->sub.index, 1);
  EXPECT_EQ(p->sub.count, 4);
  EXPECT_EQ(p->sub.width, 800);
  EXPECT_EQ(p->sub.geometry, 2);
  EXPECT_EQ(p->fec, (FecSub{3, 1100, 1100, 333}));
  EXPECT_EQ(p->shard.size(), 1100u);
  EXPECT_EQ(p->shard[0], 0xAB);
}

// A parity message body (after the header) with the given fields and a shard of
// `shard_bytes` bytes.
Bytes body(uint16_t count, uint16_t index, uint8_t version, uint8_t scheme, uint16_t n, uint16_t shard_len,
           uint16_t fragment_size, uint16_t last_size, size_t shard_bytes) {
  Bytes b;
  // Fields are laid down one by one because FecSub::write takes no version or scheme. The stated
  // shard_len and the real shard_bytes are separate, so a row can make them disagree.
  proto::VideoSub{.frame = 1, .index = index, .count = count}.write(b);
  b.push_back(version);
  b.push_back(scheme);
  qv_base::put_le(b, n);
  qv_base::put_le(b, shard_len);
  qv_base::put_le(b, fragment_size);
  qv_base::put_le(b, last_size);
  b.resize(b.size() + shard_bytes, 7);
  return b;
}

TEST(FecSub, ParseRefusals) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  };
  // The refused rows mostly change one thing in the good message. The size limit covers the whole
  // frame, (count - 1) * fragment_size + last_size: 511 * 8192 + 8192 = 4194304 passes, while a
  // last chunk of 8194 makes 4194306 and fails. A frame of one fragment may have fragment_size 0,
  // as only last_size describes it. The two sub-headers take 26 bytes, so 25 are too few.
  const Case kCases[] = {
      {"good", body(4, 0, 1, 1, 2, 1100, 1100, 333, 1100), true},
      {"good_single_fragment", body(1, 1, 1, 1, 2, 302, 0, 301, 302), true},
      {"largest_fields_over_frame_limit", body(512, 255, 1, 1, 256, 8194, 8192, 8194, 8194), false},
      {"total_at_limit", body(512, 0, 1, 1, 1, 8192, 8192, 8192, 8192), true},
      {"short_25", Bytes(25, 0), false},
      {"count_0", body(0, 0, 1, 1, 2, 1100, 1100, 333, 1100), false},
      {"count_513", body(513, 0, 1, 1, 2, 1100, 1100, 333, 1100), false},
      {"version_2", body(4, 0, 2, 1, 2, 1100, 1100, 333, 1100), false},
      {"scheme_2", body(4, 0, 1, 2, 2, 1100, 1100, 333, 1100), false},
      {"n_0", body(4, 0, 1, 1, 0, 1100, 1100, 333, 1100), false},
      {"n_257", body(4, 0, 1, 1, 257, 1100, 1100, 333, 1100), false},
      {"index_equals_n", body(4, 2, 1, 1, 2, 1100, 1100, 333, 1100), false},
      {"shard_len_odd", body(4, 0, 1, 1, 2, 1101, 1100, 333, 1101), false},
      {"shard_len_0", body(4, 0, 1, 1, 2, 0, 0, 0, 0), false},
      {"shard_len_8196", body(4, 0, 1, 1, 2, 8196, 8192, 333, 8196), false},
      {"last_size_0", body(4, 0, 1, 1, 2, 1100, 1100, 0, 1100), false},
      {"last_size_above_shard", body(4, 0, 1, 1, 2, 1100, 1100, 1101, 1100), false},
      {"fragment_above_shard", body(4, 0, 1, 1, 2, 1100, 1102, 333, 1100), false},
      {"fragment_0_with_many", body(4, 0, 1, 1, 2, 1100, 0, 333, 1100), false},
      {"shard_one_short", body(4, 0, 1, 1, 2, 1100, 1100, 333, 1099), false},
      {"shard_one_long", body(4, 0, 1, 1, 2, 1100, 1100, 333, 1101), false},
      {"frame_too_large", body(512, 0, 1, 1, 1, 8194, 8194, 8194, 8194), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FecSub::parse(c.bytes).has_value(), c.ok);
  }
}

TEST(ParityMessages, BuildsParsableMessages) {
  std::mt19937 rng(3);
  const Bytes frame = random_frame(rng, 3 * 1100 + 333);
  const auto frags = cut(frame);
  ASSERT_EQ(frags.size(), 4u);
  uint32_t seq = 7;
  // The parity messages number themselves from their own seq, one step each, so 7 becomes 10; the
  // 100 that cut starts from plays no part.
  const auto msgs = parity_messages(frags, 3, seq);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(seq, 10u);
  for (size_t j = 0; j < msgs.size(); ++j) {
    SCOPED_TRACE(j);
    // 20 bytes of header, 16 of frame fields, 10 of parity fields and the 1100-byte shard.
    ASSERT_EQ(msgs[j].size(), 1146u);
    const auto h = proto::Header::parse(msgs[j]);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, uint8_t(proto::Kind::kParity));
    // Flags and send time are carried over from the fragments, so a receiver learns them even if
    // it gets only parity.
    EXPECT_EQ(h->flags, proto::kFlagKeyFrame);
    EXPECT_EQ(h->peer, 0u);
    EXPECT_EQ(h->seq, 7 + j);
    EXPECT_EQ(h->send_us, 123456u);
    const auto p = FecSub::parse(ByteView(msgs[j]).subspan(proto::kHeaderBytes));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sub.frame, 42u);
    EXPECT_EQ(p->sub.index, j);
    EXPECT_EQ(p->sub.count, 4);
    EXPECT_EQ(p->sub.marker, 1);
    EXPECT_EQ(p->sub.width, 1920);
    EXPECT_EQ(p->sub.height, 1080);
    EXPECT_EQ(p->sub.geometry, 3);
    EXPECT_EQ(p->fec, (FecSub{3, 1100, 1100, 333}));
  }
}

TEST(ParityMessages, SingleFragmentFrame) {
  std::mt19937 rng(4);
  const Bytes frame = random_frame(rng, 301);
  const auto frags = cut(frame, 0);
  ASSERT_EQ(frags.size(), 1u);
  uint32_t seq = 0;
  const auto msgs = parity_messages(frags, parity_count_scaled(1, 0.1, 1.0), seq);
  ASSERT_EQ(msgs.size(), 2u);
  const auto p = FecSub::parse(ByteView(msgs[1]).subspan(proto::kHeaderBytes));
  ASSERT_TRUE(p);
  // Shard lengths must be even, so the 301-byte chunk is covered by a 302-byte shard.
  // fragment_size is 0 because there is no chunk before the last, and last_size lets recover drop
  // the extra byte.
  EXPECT_EQ(p->fec, (FecSub{2, 302, 0, 301}));
  // Either parity shard alone gives the chunk back.
  const std::vector<std::optional<Bytes>> chunks = {std::nullopt};
  // A shard's place in the list is its index, so the one from msgs[1] goes second and the lost
  // first one stays as an empty slot.
  const std::vector<std::optional<Bytes>> parity = {std::nullopt, Bytes(p->shard.begin(), p->shard.end())};
  const auto got = recover(chunks, parity, 2, 302, 0, 301);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], frame);
}

TEST(ParityMessages, Refusals) {
  std::mt19937 rng(5);
  const auto good = cut(random_frame(rng, 3 * 1100 + 333));
  // Each edit works on a fresh copy of good, so a row differs from a valid set only by its own
  // change.
  auto with = [&](auto edit) {
    auto f = good;
    edit(f);
    return f;
  };
  // Overwrites a little-endian field in place. At offset 26, behind the 20-byte header, the frame
  // number and the index, lies the fragment count.
  auto set_u16 = [](Bytes& b, size_t at, uint16_t v) { qv_base::store_le(b.data() + at, v); };
  struct Case {
    const char* name;
    std::vector<Bytes> frags;
    size_t count;
  };
  // A longer last chunk: 1100-byte chunks, then 1101.
  auto long_last = cut(random_frame(rng, 4 * 1100));
  // Only the last chunk may differ in length, and only by being shorter; one byte more than the
  // others is already refused.
  long_last[3].resize(proto::kFragmentPrefixBytes + 1101, 1);
  const Case kCases[] = {
      {"no_parity_wanted", good, 0},
      {"no_fragments", {}, 2},
      {"last_chunk_longer", long_last, 2},
      {"middle_chunk_shorter", with([](auto& f) { f[1].pop_back(); }), 2},
      {"out_of_order", with([](auto& f) { std::swap(f[0], f[1]); }), 2},
      {"missing_fragment", with([](auto& f) { f.pop_back(); }), 2},
      {"other_frame", with([&](auto& f) { f[2][20] = 43; }), 2},
      {"other_flags", with([](auto& f) { f[2][3] = 0; }), 2},
      {"camera_kind", with([](auto& f) {
         for (auto& m : f) m[2] = 4;
       }),
       2},
      {"bad_version", with([](auto& f) { f[1][1] = 2; }), 2},
      {"count_says_five", with([&](auto& f) {
         for (auto& m : f) set_u16(m, 26, 5);
       }),
       2},
      {"empty_last_chunk", with([](auto& f) { f[3].resize(proto::kFragmentPrefixBytes); }), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    uint32_t seq = 5;
    EXPECT_TRUE(parity_messages(c.frags, c.count, seq).empty());
    // A refusal must leave the sequence number alone, or the messages sent next would show a gap.
    EXPECT_EQ(seq, 5u);
  }
  // Chunks longer than any receiver takes (here beyond the 16-bit fields too).
  uint32_t big_seq = 0;
  const auto huge = proto::fragment_geom(uint8_t(proto::Kind::kScreen), random_frame(rng, 16384), 1, 0, 1, 1, 0,
                                         big_seq, 0, 8192);
  auto oversized = huge;
  // 70000 cut to 16 bits would be 4464, an even and allowed size, so the length has to be checked
  // before it is narrowed.
  for (auto& m : oversized) m.resize(proto::kFragmentPrefixBytes + 70000, 1);
  uint32_t s = 0;
  // 8192-byte chunks are still accepted, so the refusal of the oversized copy comes from its
  // length alone.
  EXPECT_EQ(parity_messages(huge, 2, s).size(), 2u);
  EXPECT_TRUE(parity_messages(oversized, 2, s).empty());
  // 513 fragments are more than a frame may have.
  uint32_t seq = 0;
  const auto many = cut(random_frame(rng, 513 * 1100));
  EXPECT_TRUE(parity_messages(many, 2, seq).empty());
  // A wish above 256 is lowered to 256.
  const auto big = cut(random_frame(rng, 512 * 1100));
  EXPECT_EQ(parity_messages(big, 300, seq).size(), 256u);
  // Ends at 256 only because the refused 513-fragment call before left seq at 0.
  EXPECT_EQ(seq, 256u);
}

// Cuts a frame, builds parity, loses pieces and rebuilds.
struct Sent {
  Bytes frame;
  std::vector<Bytes> chunks;
  std::vector<Bytes> shards;
  FecSub fec;
};

// Goes through the real message format, so fec holds what a receiver would read and not what the
// sender meant. The shards of one frame share the same fields, so it does not matter that the loop
// overwrites fec each time.
Sent send(std::mt19937& rng, size_t frame_bytes, size_t parity) {
  Sent s;
  s.frame = random_frame(rng, frame_bytes);
  const auto frags = cut(s.frame);
  for (const auto& f : frags) s.chunks.push_back(chunk_of(f));
  uint32_t seq = 0;
  for (const auto& m : parity_messages(frags, parity, seq)) {
    const auto p = FecSub::parse(ByteView(m).subspan(proto::kHeaderBytes));
    EXPECT_TRUE(p);
    s.fec = p->fec;
    s.shards.emplace_back(p->shard.begin(), p->shard.end());
  }
  return s;
}

TEST(Recover, RandomLossesUpToParityCount) {
  std::mt19937 rng(11);
  const size_t kSizes[] = {1, 301, 1100, 2201, 4 * 1100 + 333, 20 * 1100 - 7, 100 * 1100 + 1, 512 * 1100};
  for (size_t size : kSizes) {
    // Division rounded up: 2201 bytes give (2201 + 1099) / 1100 = 3 chunks.
    const size_t c = (size + 1099) / 1100;
    const size_t n = parity_count_scaled(c, 0.1, 1.0);
    const Sent s = send(rng, size, n);
    ASSERT_EQ(s.shards.size(), n);
    for (int trial = 0; trial < 4; ++trial) {
      SCOPED_TRACE(std::to_string(size) + " bytes, trial " + std::to_string(trial));
      // One numbering for both kinds of piece: below c is a chunk, from c on is parity shard x -
      // c. After the shuffle the first lost entries are the pieces that never arrive.
      std::vector<size_t> order(c + n);
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), rng);
      // The first trial loses as many pieces as there are shards, the most that can be rebuilt;
      // the others lose between 1 and n. The modulo needs n above 0.
      const size_t lost = trial == 0 ? n : 1 + rng() % n;
      std::vector<std::optional<Bytes>> chunks(c);
      std::vector<std::optional<Bytes>> parity(n);
      for (size_t x = lost; x < order.size(); ++x) {
        if (order[x] < c) chunks[order[x]] = s.chunks[order[x]];
        else parity[order[x] - c] = s.shards[order[x] - c];
      }
      const auto got =
          recover(chunks, parity, s.fec.parity_count, s.fec.shard_len, s.fec.fragment_size, s.fec.last_size);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, s.chunks);
      // With fewer pieces than chunks nothing comes back.
      size_t pieces = c + n - lost;
      for (size_t x = lost; x < order.size() && pieces >= c; ++x, --pieces) {
        if (order[x] < c) chunks[order[x]].reset();
        else parity[order[x] - c].reset();
      }
      EXPECT_FALSE(
          recover(chunks, parity, s.fec.parity_count, s.fec.shard_len, s.fec.fragment_size, s.fec.last_size));
    }
  }
}

TEST(Recover, OneChunkFromOneShardCutToItsLength) {
  std::mt19937 rng(12);
  const Sent s = send(rng, 3 * 1100 + 333, 1);
  std::vector<std::optional<Bytes>> chunks(s.chunks.begin(), s.chunks.end());
  chunks[3].reset();
  const std::vector<std::optional<Bytes>> parity = {s.shards[0]};
  const auto got = recover(chunks, parity, 1, 1100, 1100, 333);
  ASSERT_TRUE(got);
  // The shard is 1100 bytes long, so the rebuilt last chunk has to be shortened to the 333 given
  // as last_size.
  ASSERT_EQ((*got)[3].size(), 333u);
  EXPECT_EQ(*got, s.chunks);
}

TEST(Recover, Refusals) {
  std::mt19937 rng(13);
  const Sent s = send(rng, 3 * 1100 + 333, 2);
  const std::vector<std::optional<Bytes>> all(s.chunks.begin(), s.chunks.end());
  std::vector<std::optional<Bytes>> missing = all;
  missing[1].reset();
  const std::vector<std::optional<Bytes>> parity = {s.shards[0], s.shards[1]};
  // Proves that the starting point of the table can be rebuilt, so a refused row fails because of
  // its own change.
  ASSERT_TRUE(recover(missing, parity, 2, 1100, 1100, 333));

  // Everything present comes back as it is, parity or not.
  const std::vector<std::optional<Bytes>> none(2);
  // With no chunk missing there is nothing to work out, so two empty parity slots are no obstacle.
  // That is why the refusal rows start from a set with a gap.
  const auto same = recover(all, none, 2, 1100, 1100, 333);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, s.chunks);

  auto short_chunk = missing;
  short_chunk[0]->pop_back();
  auto long_last = missing;
  long_last[3]->push_back(0);
  // Two chunks and the one shard in its row make three pieces for four chunks.
  auto two_missing = missing;
  two_missing[2].reset();
  // Only one chunk is missing and shard 0 is intact, so there would be enough pieces without shard
  // 1. The refusal shows that a shard of the wrong length spoils the call instead of being
  // skipped.
  auto short_shard = parity;
  short_shard[1]->pop_back();
  struct Case {
    const char* name;
    std::vector<std::optional<Bytes>> chunks;
    std::vector<std::optional<Bytes>> parity;
    uint16_t n, shard_len, fragment_size, last_size;
  };
  const Case kCases[] = {
      {"n_0", missing, {}, 0, 1100, 1100, 333},
      {"n_257", missing, std::vector<std::optional<Bytes>>(257), 257, 1100, 1100, 333},
      {"parity_list_not_n", missing, {parity[0]}, 2, 1100, 1100, 333},
      {"no_chunks", {}, parity, 2, 1100, 1100, 333},
      {"too_many_chunks", std::vector<std::optional<Bytes>>(513), parity, 2, 1100, 1100, 333},
      {"too_few_pieces", two_missing, {parity[0], std::nullopt}, 2, 1100, 1100, 333},
      {"chunk_not_fragment_size", short_chunk, parity, 2, 1100, 1100, 333},
      {"last_not_last_size", long_last, parity, 2, 1100, 1100, 333},
      {"shard_not_shard_len", missing, short_shard, 2, 1100, 1100, 333},
      {"fragment_above_shard", missing, parity, 2, 1100, 1102, 333},
      {"shard_len_odd", missing, parity, 2, 1101, 1100, 333},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(recover(c.chunks, c.parity, c.n, c.shard_len, c.fragment_size, c.last_size));
  }
}

TEST(ParityAllowed, OnlyZeroTurnsItOff) {
  struct Case {
    std::optional<std::string_view> value;
    bool allowed;
  };
  // The value must be exactly "0" to turn parity off. "false", "00" and " 0" leave it on, as do an
  // unset value and bytes that are not text.
  const Case kCases[] = {{std::nullopt, true}, {"", true},   {"0", false},   {"false", true},
                         {"00", true},         {" 0", true}, {"\xff", true}, {"1", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "unset");
    EXPECT_EQ(parity_allowed_by(c.value), c.allowed);
  }
}

}  // namespace
}  // namespace qv_engine::fec

namespace qv_engine::fec {
namespace {

// The road of a screen frame: fragments and parity as a sender cuts them, some
// fragments lost on the way, and the receiver's assembler rebuilding the frame.
TEST(FecWithAssembler, LostFragmentsAreRebuilt) {
  // 21679 bytes, so 19 chunks of 1100 and a last one of 779.
  Bytes frame(20 * 1100 - 321);
  // The pattern repeats after 256 bytes, and 1100 leaves a remainder of 76, so the 20 chunks start
  // at different points in it. A chunk put in the wrong place would therefore change the result.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 31 + 7);
  uint32_t seq = 0, parity_seq = 0;
  const auto fragments = proto::fragment_geom(2, frame, 5, proto::kFlagKeyFrame, 1920, 1080, 1, seq, 0, 1100);
  ASSERT_EQ(fragments.size(), 20u);
  const auto parity = parity_messages(fragments, 7, parity_seq);
  ASSERT_EQ(parity.size(), 7u);

  proto::FrameAssembler asm_;
  // Gives the assembler its way to rebuild; it is set before the first push.
  asm_.set_recover(recoverer());
  std::vector<proto::Frame> got;
  for (size_t i = 0; i < fragments.size(); ++i) {
    // Drops 1, 4, 7, 10, 13, 16 and 19, so the shorter last chunk is among those to be rebuilt.
    if (i % 3 == 1) continue;  // 7 of 20 lost, as many as the parity covers
    const auto f = proto::parse_fragment(fragments[i]);
    ASSERT_TRUE(f);
    for (auto& out : asm_.push(f->header, f->sub, f->chunk, 1000)) got.push_back(std::move(out));
  }
  for (const Bytes& p : parity) {
    const auto h = proto::Header::parse(p);
    const auto pp = FecSub::parse(ByteView(p).subspan(proto::kHeaderBytes));
    ASSERT_TRUE(h && pp);
    // The assembler takes the parity fields in its own type, so they are copied over in this
    // order: shard count, shard length, fragment size, last size.
    const proto::ParityParams params{pp->fec.parity_count, pp->fec.shard_len, pp->fec.fragment_size,
                                     pp->fec.last_size};
    for (auto& out : asm_.push_parity(*h, pp->sub, params, pp->shard, 2000)) got.push_back(std::move(out));
  }
  // 13 fragments and 7 shards make exactly the 20 pieces needed, so the frame can be completed
  // only by the last parity message, and it must come out once.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, frame);
}

}  // namespace
}  // namespace qv_engine::fec
