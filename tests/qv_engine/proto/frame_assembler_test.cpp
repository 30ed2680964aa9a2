/*
 * Checks how video fragments and parity shards become whole frames released in order, and what
 * follows a loss: waiting, asking again through nacks, giving up, and restarting at a key frame.
 * Most tests drive a Stream, which cuts synthetic frames, parses the messages and pushes them into
 * a FrameAssembler, then inspect the returned frames, partials and counters. Time is a plain
 * number, so a timeout is reached by advancing it before calling nacks or expire. Nothing is
 * released before a complete key frame, which is why many tests begin with whole(1, 1, true).
 */
#include "qv_engine/proto/frame_assembler.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qv_engine::proto {
namespace {

// Times handed to the assembler are in microseconds; this converts from milliseconds.
constexpr int64_t kMs = 1000;
constexpr size_t kChunk = 256;  // the smallest chunk fragment_geom cuts

// The bytes depend only on frame number and length, so a test can rebuild the expected content
// instead of keeping it. Values wrap at 256: byte 0 of frame 7 is 7 * 31 = 217.
Bytes picture(uint32_t frame, size_t len) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = uint8_t(frame * 31 + i * 7);
  return b;
}

// A sender's fragments and the assembler on the receiving side, with a time that the
// test moves.
struct Stream {
  FrameAssembler a;
  int64_t now = 5'000'000;
  // fragment_geom takes this by reference and advances it by one per message, so cutting the same
  // frame again gives the same chunks under new sequence numbers.
  uint32_t seq = 0;

  // The frame is 10 bytes short of full chunks, so its last chunk is 246 bytes and length handling
  // is exercised: 3 fragments make 758 bytes, cut as 256, 256 and 246. The send time is 1000 plus
  // the frame number, which lets a test recognise it after assembly.
  std::vector<Bytes> cut(uint32_t frame, size_t fragments, bool key) {
    return fragment_geom(2, picture(frame, fragments * kChunk - 10), frame, key ? kFlagKeyFrame : 0, 640, 360, 3,
                         seq, 1000 + frame, kChunk);
  }
  // Pass only messages that parse_fragment accepts: EXPECT_TRUE records a failure but does not
  // return, and the next line dereferences the result.
  std::vector<Frame> feed(const Bytes& msg) {
    auto f = parse_fragment(msg);
    EXPECT_TRUE(f);
    return a.push(f->header, f->sub, f->chunk, now);
  }
  // Feeds the listed fragment indices of a freshly cut frame; returns what came out.
  std::vector<Frame> feed(uint32_t frame, size_t fragments, bool key, std::vector<size_t> indices) {
    // Every call cuts the frame anew. Separate calls still add up to one frame as long as frame,
    // fragments and key are the same, because the content is deterministic.
    const auto msgs = cut(frame, fragments, key);
    std::vector<Frame> out;
    for (size_t i : indices) {
      for (Frame& f : feed(msgs[i])) out.push_back(std::move(f));
    }
    return out;
  }
  std::vector<Frame> whole(uint32_t frame, size_t fragments, bool key) {
    std::vector<size_t> all(fragments);
    for (size_t i = 0; i < fragments; ++i) all[i] = i;
    return feed(frame, fragments, key, all);
  }
  void advance_ms(int64_t ms) { now += ms * kMs; }
};

// Reduces frames to their numbers, so one comparison covers which frames came out and in what
// order.
std::vector<uint32_t> numbers(const std::vector<Frame>& frames) {
  std::vector<uint32_t> out;
  for (const Frame& f : frames) out.push_back(f.frame);
  return out;
}

TEST(FrameAssembler, OutOfOrderFragmentsOfAKeyFrame) {
  Stream s;
  EXPECT_TRUE(s.feed(7, 2, true, {1}).empty());
  // Fragment 0 arrives last and completes the frame, so this call is the one that returns it.
  const auto out = s.feed(7, 2, true, {0});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].frame, 7u);
  EXPECT_EQ(out[0].bytes, picture(7, 2 * kChunk - 10));
  EXPECT_TRUE(out[0].key);
  EXPECT_FALSE(out[0].repaired);
  EXPECT_EQ(out[0].send_us, 1007u);
  EXPECT_EQ(out[0].width, 640);
  EXPECT_EQ(out[0].geometry, 3);
  EXPECT_FALSE(out[0].crop);  // the receiving session fills these from the picture
  EXPECT_FALSE(out[0].damage);
  EXPECT_EQ(s.a.next(), 8u);
  EXPECT_FALSE(s.a.awaiting_key());
  EXPECT_EQ(s.a.counters().delivered, 1u);
  EXPECT_EQ(s.a.buffered_bytes(), 0u);
}

// The frame record carries the damage record the receiving session takes out of a screen
// frame, and hands it on with the frame.
TEST(Frame, CarriesItsDamageRecord) {
  Frame f;
  // In the encoded form below, gen, cols and rows each take two bytes, low byte first, and the
  // bitmap follows. The 2 x 2 grid needs four bits, so one bitmap byte is enough.
  f.damage = Damage{.bitmap = {0x05}, .gen = 9, .cols = 2, .rows = 2, .full = false};
  const Frame copy = f;
  ASSERT_TRUE(copy.damage);
  EXPECT_EQ(copy.damage->encode(), (Bytes{1, 0, 9, 0, 2, 0, 2, 0, 0x05}));
}

TEST(FrameAssembler, DuplicatesAndContradictionsChangeNothing) {
  Stream s;
  const auto msgs = s.cut(3, 3, true);
  s.feed(msgs[0]);
  // One 256-byte chunk is held at this point. A repeat that was stored or counted twice would show
  // up in this figure or in received.
  const uint64_t held = s.a.buffered_bytes();
  EXPECT_TRUE(s.feed(msgs[0]).empty());
  EXPECT_EQ(s.a.buffered_bytes(), held);
  EXPECT_EQ(s.a.partial(3)->received, 1);

  // The same frame cut into a different number of fragments.
  auto other = s.cut(3, 4, true);
  EXPECT_TRUE(s.feed(other[1]).empty());
  EXPECT_EQ(s.a.partial(3)->received, 1);
  EXPECT_EQ(s.a.buffered_bytes(), held);

  s.feed(msgs[1]);
  EXPECT_EQ(numbers(s.feed(msgs[2])), std::vector<uint32_t>{3});
}

TEST(FrameAssembler, CompleteKeyFrameJumpsAStuckGap) {
  Stream s;
  EXPECT_EQ(numbers(s.whole(10, 2, true)), std::vector<uint32_t>{10});
  // Fragment 1 of frame 11 stays missing, so a delta frame 12 would have to wait. Being a complete
  // key frame, 12 needs nothing before it: 11 is dropped and counted as skipped.
  EXPECT_TRUE(s.feed(11, 3, false, {0, 2}).empty());
  const auto out = s.whole(12, 2, true);
  EXPECT_EQ(numbers(out), std::vector<uint32_t>{12});
  EXPECT_EQ(s.a.partial(11), nullptr);
  EXPECT_EQ(s.a.counters().skipped, 1u);
  EXPECT_EQ(s.a.next(), 13u);
}

TEST(FrameAssembler, InOrderReleaseWaitsForTheGap) {
  Stream s;
  s.whole(1, 1, true);
  EXPECT_TRUE(s.feed(2, 2, false, {0}).empty());
  EXPECT_TRUE(s.whole(3, 2, false).empty());  // complete, but 2 is not
  // The missing fragment completes 2, and the same call also releases 3, which was complete and
  // waiting. Callers must therefore expect several frames from one push.
  EXPECT_EQ(numbers(s.feed(2, 2, false, {1})), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(s.a.counters().skipped, 0u);
}

TEST(FrameAssembler, PlaceholdersForSmallGapsOnly) {
  Stream s;
  s.whole(16, 1, true);
  s.feed(17, 2, false, {0});
  // The jump from 17 to 20 leaves two numbers unseen. Each gets a placeholder, making four
  // partials: 17, 18, 19 and 20.
  s.feed(20, 2, false, {0});
  ASSERT_NE(s.a.partial(18), nullptr);
  EXPECT_TRUE(s.a.partial(18)->placeholder);
  ASSERT_NE(s.a.partial(19), nullptr);
  EXPECT_EQ(s.a.partial_count(), 4u);

  Stream t;
  t.whole(16, 1, true);
  t.feed(17, 2, false, {0});
  // Here 42 numbers are missing between 17 and 60, too many for placeholders, so only the two
  // frames with real fragments are held. newest still moves to 60.
  t.feed(60, 2, false, {0});
  EXPECT_EQ(t.a.partial_count(), 2u);
  EXPECT_EQ(t.a.newest(), 60u);
}

TEST(FrameAssembler, OlderThanNextIsRefused) {
  Stream s;
  s.whole(100, 1, true);
  // After 100 is released, next is 101. Even a complete key frame below that is refused, so output
  // cannot step backwards, and newest is left alone.
  EXPECT_TRUE(s.whole(99, 1, true).empty());
  EXPECT_EQ(s.a.partial(99), nullptr);
  EXPECT_EQ(s.a.newest(), 100u);
}

TEST(FrameAssembler, FrameNumbersWrap) {
  Stream s;
  // Starting two below the wrap point makes the stream pass 0xFFFFFFFF to 0. A plain less-than
  // comparison would treat frame 0 as old and refuse it.
  s.whole(0xFFFFFFFE, 1, true);
  EXPECT_EQ(numbers(s.whole(0xFFFFFFFF, 2, false)), std::vector<uint32_t>{0xFFFFFFFF});
  EXPECT_EQ(numbers(s.whole(0, 2, false)), std::vector<uint32_t>{0});
  EXPECT_EQ(s.a.next(), 1u);
}

TEST(FrameAssembler, HoldTimes) {
  struct Case {
    const char* name;
    int64_t rtt_ms;
    bool parity;
    int64_t hold_ms;
  };
  // The round trip time sets the hold, and recent parity shortens it: at 40 ms it falls from 180
  // to 85 ms. Round trips of 300 ms without parity and 900 ms with it both give 700 ms.
  const Case kCases[] = {
      {"rtt40_no_parity", 40, false, 180}, {"rtt40_parity", 40, true, 85},
      {"rtt10_parity", 10, true, 60},      {"rtt300_no_parity", 300, false, 700},
      {"rtt20_no_parity", 20, false, 150}, {"rtt900_parity", 900, true, 700},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Stream s;
    if (c.parity) {
      const Bytes shard(2, 0);
      s.a.push_parity(Header{.kind = 13}, VideoSub{.frame = 1, .index = 0, .count = 1}, ParityParams{1, 2, 0, 2},
                      shard, s.now);
      // Parity seen one second ago still counts as in use. The stale case below waits three
      // seconds, and the hold returns to the value without parity.
      s.advance_ms(1000);
    }
    EXPECT_EQ(s.a.hold_for(c.rtt_ms * kMs, s.now), c.hold_ms * kMs);
  }
  Stream stale;
  stale.a.push_parity(Header{}, VideoSub{.frame = 1, .count = 1}, ParityParams{1, 2, 0, 2}, Bytes(2), stale.now);
  stale.advance_ms(3000);
  EXPECT_EQ(stale.a.hold_for(40 * kMs, stale.now), 180 * kMs);  // parity no longer in use
}

TEST(FrameAssembler, StaleNextIsGivenUpNotNacked) {
  Stream s;
  s.whole(1, 1, true);
  s.feed(2, 3, false, {0});
  s.advance_ms(150);
  // Frame 3 is complete but not a key frame, so it cannot be released once 2 is given up. That is
  // why expire returns no frames and asks for a key frame instead.
  s.whole(3, 1, false);
  s.advance_ms(50);  // frame 2 silent for 200 ms
  const int64_t hold = s.a.hold_for(40 * kMs, s.now);
  ASSERT_EQ(hold, 180 * kMs);
  // Silence of 200 ms is past the 180 ms hold. Asking again for a frame that is about to be
  // dropped would be wasted, so nacks leaves it out even before expire runs.
  EXPECT_TRUE(s.a.nacks(s.now, 80 * kMs, hold).empty());
  const auto e = s.a.expire(s.now, hold);
  EXPECT_TRUE(e.key_frame_needed);
  EXPECT_TRUE(e.frames.empty());
  EXPECT_TRUE(s.a.awaiting_key());
  EXPECT_EQ(s.a.counters().skipped, 1u);
  EXPECT_EQ(s.a.partial(2), nullptr);
}

TEST(FrameAssembler, GiveUpHeldWhileAKeyFrameArrives) {
  Stream s;
  s.whole(1, 1, true);
  s.feed(2, 3, false, {0});
  s.advance_ms(200);
  s.feed(3, 2, true, {0});  // a key frame on its way
  // Frame 2 is past its hold, yet no key frame is requested because fragments of one are already
  // coming in. The key_wait_held counter records that the give-up was put off.
  const auto e = s.a.expire(s.now, 180 * kMs);
  EXPECT_FALSE(e.key_frame_needed);
  EXPECT_EQ(s.a.counters().key_wait_held, 1u);
  // Its last fragment completes it and it is handed out at once.
  EXPECT_EQ(numbers(s.feed(3, 2, true, {1})), std::vector<uint32_t>{3});
  EXPECT_FALSE(s.a.awaiting_key());
}

TEST(FrameAssembler, MissingNextGivenUpAfterHold) {
  Stream s;
  s.whole(1, 1, true);
  s.feed(3, 2, false, {0});  // frame 2 never seen: it gets a placeholder
  ASSERT_NE(s.a.partial(2), nullptr);
  s.advance_ms(100);
  EXPECT_FALSE(s.a.expire(s.now, 180 * kMs).key_frame_needed);

  Stream t;  // no partial of next at all: judged by the oldest frame's first message
  t.whole(1, 1, true);
  t.feed(40, 2, false, {0});
  // Exactly the hold is not enough: at 180 ms the frame is kept, at 181 ms it is given up.
  t.advance_ms(180);
  EXPECT_FALSE(t.a.expire(t.now, 180 * kMs).key_frame_needed);
  t.advance_ms(1);
  EXPECT_TRUE(t.a.expire(t.now, 180 * kMs).key_frame_needed);
}

TEST(FrameAssembler, FreshAssemblerNeverGivesUpAndHoldsAtMost64) {
  Stream s;
  // None of these is a key frame, so no next number is set and expire has nothing to give up, even
  // a minute later. The cap pushes out the oldest: of 0 to 99, the 64 kept are 36 to 99.
  for (uint32_t f = 0; f < 100; ++f) s.feed(f, 2, false, {0});
  EXPECT_EQ(s.a.partial_count(), 64u);
  EXPECT_EQ(s.a.partial(35), nullptr);
  EXPECT_NE(s.a.partial(36), nullptr);
  s.advance_ms(60'000);
  const auto e = s.a.expire(s.now, 180 * kMs);
  EXPECT_FALSE(e.key_frame_needed);
  EXPECT_EQ(s.a.partial_count(), 64u);
}

TEST(FrameAssembler, AwaitingKeyRequestsAfterKeepTime) {
  Stream s;
  s.whole(1, 1, true);
  s.feed(2, 2, false, {0});
  s.whole(3, 1, false);
  s.advance_ms(400);
  ASSERT_TRUE(s.a.expire(s.now, 100 * kMs).key_frame_needed);  // gives 2 up
  // keep = max(3 x 100 ms, 1.2 s)
  s.advance_ms(1200);
  // The keep time must be exceeded, so 1200 ms gives no request and one more millisecond does.
  // Frame 3 was last heard from 1600 ms ago by now, past the same limit.
  EXPECT_FALSE(s.a.expire(s.now, 100 * kMs).key_frame_needed);
  EXPECT_EQ(s.a.partial(3), nullptr);  // a stale non-key frame is dropped while waiting
  s.advance_ms(1);
  EXPECT_TRUE(s.a.expire(s.now, 100 * kMs).key_frame_needed);
  s.advance_ms(1000);
  EXPECT_FALSE(s.a.expire(s.now, 100 * kMs).key_frame_needed);  // the wait started again
}

// Frames of many fragments: the list is what a plain walk over the stored fragments
// gives, across every 64-fragment word, up to the last stored one while the frame may
// still be arriving and up to 64 indices once a newer frame came.
TEST(FrameAssembler, NackListsOfLargeFramesMatchAPlainWalk) {
  std::mt19937 rng(5);
  for (const size_t fragments : {63, 64, 65, 200, 512}) {
    for (const bool behind : {false, true}) {
      SCOPED_TRACE(std::to_string(fragments) + (behind ? " behind" : " newest"));
      Stream s;
      s.whole(1, 1, true);
      std::vector<size_t> sent;
      for (size_t i = 0; i < fragments; ++i)
        if (rng() % 3 != 0 && i + 1 != fragments) sent.push_back(i);
      s.feed(2, fragments, false, sent);
      if (behind) s.whole(3, 1, false);
      // Long enough to pass the 15 ms quiet time after the last fragment, yet too short for the
      // newest frame to count as late. Otherwise its tail would be asked for too and the stop at
      // the last stored index would not be tested.
      s.advance_ms(20);
      const Partial* p = s.a.partial(2);
      ASSERT_NE(p, nullptr);
      FrameAssembler::Nack want{.frame = 2, .indices = {}};
      for (uint16_t k = 0; k < fragments && want.indices.size() < 64; ++k) {
        if (!behind && k > sent.back()) break;
        if (!p->fragment(k)) want.indices.push_back(k);
      }
      EXPECT_EQ(s.a.nacks(s.now, 80 * kMs, 400 * kMs), std::vector<FrameAssembler::Nack>{want});
    }
  }
}

TEST(FrameAssembler, NackLimitsAndSpacing) {
  Stream s;
  s.whole(1, 1, true);
  s.feed(2, 4, false, {0, 3});
  s.whole(3, 1, false);
  // Nacks are tried at 15, 95, 175 and 255 ms. All lie below the 400 ms hold, so the final empty
  // answer comes from the limit of three and not from the frame being stale.
  const int64_t hold = 400 * kMs, retry = 80 * kMs;
  s.advance_ms(14);
  EXPECT_TRUE(s.a.nacks(s.now, retry, hold).empty());  // within 15 ms of its last fragment
  s.advance_ms(1);
  const std::vector<FrameAssembler::Nack> want = {{2, {1, 2}}};
  EXPECT_EQ(s.a.nacks(s.now, retry, hold), want);
  s.advance_ms(79);
  EXPECT_TRUE(s.a.nacks(s.now, retry, hold).empty());
  s.advance_ms(1);
  EXPECT_EQ(s.a.nacks(s.now, retry, hold), want);
  s.advance_ms(80);
  EXPECT_EQ(s.a.nacks(s.now, retry, hold), want);
  s.advance_ms(80);
  EXPECT_TRUE(s.a.nacks(s.now, retry, hold).empty());  // three is the limit
  EXPECT_EQ(s.a.partial(2)->nack_count, 3);

  // A resent fragment completes it; the frame is marked repaired.
  const auto msgs = s.cut(2, 4, false);
  s.feed(msgs[1]);
  const auto out = s.feed(msgs[2]);
  ASSERT_EQ(numbers(out), (std::vector<uint32_t>{2, 3}));
  EXPECT_TRUE(out[0].repaired);
  EXPECT_TRUE(out[1].repaired);  // follows a repaired frame in the same call
  // Only frame 2 was itself asked for. Frame 3 carries the repaired mark but does not add to this
  // counter.
  EXPECT_EQ(s.a.counters().delivered_after_nack, 1u);
}

TEST(FrameAssembler, NackTailOnlyWhenBehindOrLate) {
  Stream s;
  s.whole(1, 1, true);
  s.feed(2, 5, false, {0, 2});
  s.advance_ms(20);
  const int64_t hold = 400 * kMs, retry = 80 * kMs;
  // Newest frame, heard from 20 ms ago: only the hole below the highest fragment.
  EXPECT_EQ(s.a.nacks(s.now, retry, hold), (std::vector<FrameAssembler::Nack>{{2, {1}}}));
  // This also reaches the 80 ms retry spacing exactly, so frame 2 may be asked for a second time.
  s.advance_ms(80);  // now late as well
  EXPECT_EQ(s.a.nacks(s.now, retry, hold), (std::vector<FrameAssembler::Nack>{{2, {1, 3, 4}}}));
}

TEST(FrameAssembler, PlaceholdersAskForTheWholeFrameSorted) {
  Stream s;
  s.whole(1, 1, true);
  s.feed(2, 3, false, {0});
  s.feed(5, 2, false, {0});  // placeholders 3 and 4
  s.advance_ms(50);
  const auto got = s.a.nacks(s.now, 80 * kMs, 400 * kMs);
  // A placeholder has received no fragment, so its count is unknown and kWholeFrame stands in for
  // a list of indices. Frame 5 is the newest, but after 50 ms of silence it counts as late, so its
  // tail is requested as well.
  const std::vector<FrameAssembler::Nack> want = {
      {2, {1, 2}}, {3, {FrameAssembler::kWholeFrame}}, {4, {FrameAssembler::kWholeFrame}}, {5, {1}}};
  EXPECT_EQ(got, want);
}

// A single-parity code for the tests: the parity shard is the XOR of the zero-padded
// chunks, so any one lost chunk can be rebuilt.
struct XorParity {
  int calls = 0;
  bool fail = false;
  // Shorter chunks are padded simply by leaving the rest of the shard untouched, since XOR with
  // zero changes nothing. No chunk may be longer than shard_len.
  static Bytes shard(const std::vector<Bytes>& chunks, size_t shard_len) {
    Bytes p(shard_len, 0);
    for (const Bytes& c : chunks) {
      for (size_t i = 0; i < c.size(); ++i) p[i] ^= c[i];
    }
    return p;
  }
  // The returned function keeps a pointer to this object, which must stay in place for as long as
  // the assembler may call it. It reads only the first parity shard and can rebuild one chunk at
  // most.
  RecoverFn fn() {
    return [this](std::span<const std::optional<ByteView>> chunks, std::span<const std::optional<ByteView>> parity,
                  const ParityParams& params) -> std::optional<std::vector<Bytes>> {
      ++calls;
      if (fail || !parity[0]) return std::nullopt;
      std::vector<Bytes> out;
      // Starts as the parity and has every present chunk XORed out. With chunk 1 of 3 lost, c0 ^
      // c1 ^ c2 ^ c0 ^ c2 leaves c1.
      Bytes missing(parity[0]->begin(), parity[0]->end());
      int lost = -1;
      for (size_t i = 0; i < chunks.size(); ++i) {
        if (!chunks[i]) {
          lost = int(i);
          // An empty entry holds the lost chunk's place, so positions in out keep matching chunk
          // indices.
          out.emplace_back();
          continue;
        }
        out.emplace_back(chunks[i]->begin(), chunks[i]->end());
        for (size_t k = 0; k < chunks[i]->size(); ++k) missing[k] ^= (*chunks[i])[k];
      }
      if (lost >= 0) {
        // The rebuilt chunk still has the shard's length and padding. Of three chunks, a lost
        // index 2 is cut to last_size, 246 here, and any other to fragment_size.
        missing.resize(size_t(lost) + 1 == chunks.size() ? params.last_size : params.fragment_size);
        out[size_t(lost)] = std::move(missing);
      }
      return out;
    };
  }
};

// Sets up a three-fragment frame 2 as the next one due, with its matching parity shard, and leaves
// it to each test which messages arrive and in what order.
struct ParityCase {
  Stream s;
  XorParity x;
  std::vector<Bytes> msgs;
  Bytes shard;
  ParityParams params;
  uint32_t frame = 2;

  ParityCase() {
    s.a.set_recover(x.fn());
    s.whole(1, 1, true);
    msgs = s.cut(frame, 3, false);
    std::vector<Bytes> chunks;
    // The chunk starts after 36 bytes: the 20-byte header and the 16-byte video part. The parity
    // covers chunks alone.
    for (const Bytes& m : msgs) chunks.emplace_back(m.begin() + 36, m.end());
    params = {1, uint16_t(kChunk), uint16_t(kChunk), uint16_t(chunks.back().size())};
    shard = XorParity::shard(chunks, kChunk);
  }
  // A default-constructed p means the case's own parameters. Passing others lets a test send
  // parity that does not match.
  std::vector<Frame> parity(uint16_t index = 0, ParityParams p = {}) {
    const VideoSub sub{.frame = frame, .index = index, .count = 3, .width = 640, .height = 360, .geometry = 3};
    return s.a.push_parity(Header{.kind = 13}, sub, p == ParityParams{} ? params : p, shard, s.now);
  }
};

TEST(FrameAssemblerParity, OneLostChunkRebuilt) {
  ParityCase c;
  c.s.feed(c.msgs[0]);
  c.s.feed(c.msgs[2]);
  // Two fragments and one shard make three, the number of fragments in the frame, so recovery runs
  // within this call. No nack was sent, hence the frame is not marked repaired.
  const auto out = c.parity();
  ASSERT_EQ(numbers(out), std::vector<uint32_t>{2});
  EXPECT_EQ(out[0].bytes, picture(2, 3 * kChunk - 10));
  EXPECT_FALSE(out[0].repaired);
  EXPECT_EQ(c.s.a.counters().delivered_after_parity, 1u);
  EXPECT_EQ(c.s.a.buffered_bytes(), 0u);
  EXPECT_EQ(c.x.calls, 1);
}

TEST(FrameAssemblerParity, ParityFirstThenFragments) {
  ParityCase c;
  c.parity();
  c.s.feed(c.msgs[1]);
  EXPECT_EQ(c.x.calls, 0);  // not enough yet
  EXPECT_EQ(numbers(c.s.feed(c.msgs[2])), std::vector<uint32_t>{2});
  EXPECT_TRUE(c.s.a.partial(2) == nullptr);
}

TEST(FrameAssemblerParity, FailedRecoveryIsNotRetried) {
  ParityCase c;
  c.x.fail = true;
  c.s.feed(c.msgs[0]);
  c.s.feed(c.msgs[1]);
  EXPECT_TRUE(c.parity().empty());
  EXPECT_TRUE(c.s.a.partial(2)->recovery_failed);
  // The last fragment completes the frame by the ordinary path. The recovery_failed mark keeps the
  // coder from being called again, so calls stays at 1.
  EXPECT_EQ(numbers(c.s.feed(c.msgs[2])), std::vector<uint32_t>{2});
  EXPECT_EQ(c.x.calls, 1);
}

TEST(FrameAssemblerParity, ChangedParametersAndBadIndicesIgnored) {
  ParityCase c;
  c.parity(0, ParityParams{2, uint16_t(kChunk), uint16_t(kChunk), c.params.last_size});
  EXPECT_EQ(c.s.a.partial(2)->parity_received, 1);
  c.parity(1);  // parameters differ from the first message's
  c.parity(5, ParityParams{2, uint16_t(kChunk), uint16_t(kChunk), c.params.last_size});  // index beyond n
  EXPECT_EQ(c.s.a.partial(2)->parity_received, 1);
  EXPECT_TRUE(c.s.a.parity_seen_us());
}

TEST(FrameAssemblerParity, WithoutACoderTheFrameIsAskedForPlainly) {
  Stream s;
  s.whole(1, 1, true);
  s.feed(2, 3, false, {0, 1});
  // Two fragments and one shard would suffice to rebuild the frame, but no recover function is
  // set. The frame is marked as failed at once, and later nacks name the missing fragment as if
  // there were no parity.
  s.a.push_parity(Header{}, VideoSub{.frame = 2, .index = 0, .count = 3}, ParityParams{1, 256, 256, 246},
                  Bytes(256), s.now);
  EXPECT_TRUE(s.a.partial(2)->recovery_failed);
  s.whole(3, 1, false);
  s.advance_ms(20);
  const int64_t hold = s.a.hold_for(40 * kMs, s.now);
  EXPECT_EQ(s.a.nacks(s.now, 80 * kMs, hold), (std::vector<FrameAssembler::Nack>{{2, {2}}}));
}

TEST(FrameAssemblerParity, NackAsksOneMoreThanNeeded) {
  Stream s;
  XorParity x;
  s.a.set_recover(x.fn());
  s.whole(1, 1, true);
  // Fragments 3, 7 and 9 are missing. Seven fragments and two shards make nine of the ten pieces
  // needed, so one more would do; the nack asks for two, 3 and 7, and leaves 9 out.
  s.feed(2, 10, false, {0, 1, 2, 4, 5, 6, 8});
  for (uint16_t j = 0; j < 2; ++j) {
    s.a.push_parity(Header{}, VideoSub{.frame = 2, .index = j, .count = 10}, ParityParams{3, 256, 256, 246},
                    Bytes(256), s.now);
  }
  s.advance_ms(20);
  const int64_t hold = s.a.hold_for(40 * kMs, s.now);
  EXPECT_TRUE(s.a.nacks(s.now, 80 * kMs, hold).empty());  // neither behind nor late
  s.whole(3, 1, false);
  // The empty answer just before did not count as a nack, so no retry time has to pass before this
  // one.
  EXPECT_EQ(s.a.nacks(s.now, 80 * kMs, hold), (std::vector<FrameAssembler::Nack>{{2, {3, 7}}}));
}

TEST(FrameAssembler, ResetWaitsForAKeyFrame) {
  Stream s;
  s.whole(1, 1, true);
  s.a.reset();
  // The next number is forgotten, so the stream can resume at whatever number the next key frame
  // has.
  EXPECT_FALSE(s.a.next());
  EXPECT_TRUE(s.whole(2, 1, false).empty());
  EXPECT_EQ(numbers(s.whole(3, 1, true)), std::vector<uint32_t>{3});
  EXPECT_EQ(s.a.counters().delivered, 2u);  // counters survive a reset
}

TEST(FrameAssemblerLimits, FrameAndTotalByteBudgets) {
  Stream s;
  // 512 chunks of 8193 bytes would pass 4 MiB: the last one is refused.
  const Bytes big(8193, 1);
  // 511 chunks come to 4,186,623 bytes; the 512th would bring 4,194,816, just over the limit of
  // 4,194,304.
  for (uint16_t i = 0; i < 512; ++i)
    s.a.push(Header{}, VideoSub{.frame = 1, .index = i, .count = 512}, big, s.now);
  EXPECT_EQ(s.a.partial(1)->received, 511);
  EXPECT_EQ(s.a.partial(1)->fragment_bytes, 511u * 8193u);

  const Bytes chunk(8192, 1);
  Stream t;
  // Each frame stays at 400 x 8192 bytes, below the limit for one frame, and short of its 512
  // fragments, so none completes. Five frames fill 2000 chunks, and only 48 more fit into the
  // total.
  for (uint32_t f = 0; f < 10; ++f) {
    for (uint16_t i = 0; i < 400; ++i)
      t.a.push(Header{}, VideoSub{.frame = f, .index = i, .count = 512}, chunk, t.now);
  }
  EXPECT_LE(t.a.buffered_bytes(), FrameAssembler::kMaxBufferedBytes);
  EXPECT_EQ(t.a.buffered_bytes(), 2048u * 8192u);  // 16 MiB exactly, the rest refused
}

TEST(FrameAssemblerLimits, GapFloodStaysBounded) {
  Stream s;
  s.whole(0, 1, true);
  uint32_t f = 0;
  for (int i = 0; i < 1000; ++i) {
    // Each step leaves 30 numbers unseen, so a thousand steps skip far more frames than the cap
    // could hold, while frame 1 stays the one being waited for.
    f += 31;
    s.feed(f, 2, false, {0});
    ASSERT_LE(s.a.partial_count(), FrameAssembler::kMaxPartials);
  }
  // The stuck next frame is given up, and the next key frame starts the stream again.
  s.advance_ms(1000);
  EXPECT_TRUE(s.a.expire(s.now, 180 * kMs).key_frame_needed);
  EXPECT_EQ(numbers(s.whole(f + 1, 2, true)), std::vector<uint32_t>{f + 1});
}

// Whatever a peer sends: no crash, bounded memory, and a stream that still recovers.
TEST(FrameAssemblerLimits, RandomInputKeepsInvariants) {
  Stream s;
  std::mt19937 rng(7);
  // n must not be zero. The calls below keep to that: count + 2 is at least 2 even when count is
  // 0.
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  for (int i = 0; i < 50'000; ++i) {
    // Three in four messages fall on 80 neighbouring frame numbers, so that fragments meet in the
    // same partials; the rest land anywhere in the 32-bit range. Counts include 0 and values above
    // 512, and an index may equal or pass its count.
    const uint32_t frame = pick(4) == 0 ? rng() : 1000 + pick(80);
    const uint16_t count = uint16_t(pick(3) == 0 ? pick(600) : 1 + pick(8));
    const VideoSub sub{.frame = frame, .index = uint16_t(pick(count + 2)), .count = count};
    const Header h{.flags = uint8_t(pick(4))};
    if (pick(5) == 0) {
      const ParityParams p{uint16_t(pick(300)), uint16_t(2 * pick(10)), uint16_t(pick(20)), uint16_t(pick(20))};
      s.a.push_parity(h, sub, p, Bytes(pick(40)), s.now);
    } else {
      s.a.push(h, sub, Bytes(pick(3000)), s.now);
    }
    if (i % 50 == 0) {
      s.advance_ms(5);
      const int64_t hold = s.a.hold_for(pick(400) * kMs, s.now);
      s.a.expire(s.now, hold);
      s.a.nacks(s.now, 60 * kMs, hold);
    }
    ASSERT_LE(s.a.partial_count(), FrameAssembler::kMaxPartials);
    ASSERT_LE(s.a.buffered_bytes(), FrameAssembler::kMaxBufferedBytes);
  }
  s.a.reset();
  EXPECT_EQ(s.a.buffered_bytes(), 0u);
  // Frame 5 lies below most numbers used above. It is accepted because reset dropped the old
  // position.
  EXPECT_EQ(numbers(s.whole(5, 3, true)), std::vector<uint32_t>{5});
}

}  // namespace
}  // namespace qv_engine::proto
