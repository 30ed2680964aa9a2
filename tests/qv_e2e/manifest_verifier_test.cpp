#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.hpp"
#include "qv_e2e/manifest.hpp"

namespace qv_e2e::manifest {
namespace {

using schedule::Kid;

constexpr uint32_t kLeaf = 3;
constexpr uint64_t kEpoch = 7;
const uint32_t kKid = Kid::make(kEpoch, kLeaf, 2, 1).value;

Hash16 hash_of(uint64_t n, uint8_t salt = 0) {
  Hash16 h{};
  for (size_t i = 0; i < 8; ++i) h[i] = uint8_t(n >> (8 * i));
  h[15] = salt;
  return h;
}

// A manifest of one entry listing counters first..first+n-1 of kid.
Manifest listing(uint64_t seq, uint32_t kid, uint64_t first, size_t n, uint8_t salt = 0, uint64_t epoch = kEpoch) {
  Manifest m{"sid", {}, epoch, Kid{kid}.leaf(), seq, {}, {}};
  Entry e{kid, first, {}};
  for (size_t i = 0; i < n; ++i) e.hashes.push_back(hash_of(first + i, salt));
  m.entries.push_back(std::move(e));
  return m;
}

Manifest empty_manifest(uint64_t seq, uint32_t leaf = kLeaf, uint64_t epoch = kEpoch) {
  return Manifest{"sid", {}, epoch, leaf, seq, {}, {}};
}

const Event kMismatch{Event::kUnsignedFrame, kLeaf, kKid};

// The verifier's clock is the caller's: these tests drive a fake one.
class VerifierTest : public ::testing::Test {
 protected:
  int64_t now() const { return clock_.now_us(); }
  void advance_ms(int64_t ms) { clock_.advance_ms(ms); }

  qv_base::FakeClock clock_;
  Verifier v_;
};

TEST_F(VerifierTest, FreshnessOfAnUnlistedStream) {
  EXPECT_EQ(v_.verdict(kKid, now()), Verdict::Ok);  // never seen
  EXPECT_EQ(v_.on_frame(kKid, 0, hash_of(0), now()).verdict, Verdict::Ok);
  advance_ms(2000);
  EXPECT_EQ(v_.verdict(kKid, now()), Verdict::Ok);
  advance_ms(1100);
  EXPECT_EQ(v_.verdict(kKid, now()), Verdict::Unverified);
  EXPECT_EQ(v_.on_frame(kKid, 1, hash_of(1), now()).verdict, Verdict::Unverified);
  // A manifest makes it fresh again for 3 s.
  EXPECT_TRUE(v_.on_manifest(listing(0, kKid, 0, 2), now()).empty());
  EXPECT_EQ(v_.verdict(kKid, now()), Verdict::Ok);
  advance_ms(3001);
  EXPECT_EQ(v_.verdict(kKid, now()), Verdict::Unverified);
}

TEST_F(VerifierTest, FrameAfterItsManifest) {
  EXPECT_TRUE(v_.on_manifest(listing(0, kKid, 10, 4), now()).empty());
  const auto match = v_.on_frame(kKid, 10, hash_of(10), now());
  EXPECT_EQ(match.verdict, Verdict::Ok);
  EXPECT_FALSE(match.event);

  advance_ms(100);
  const auto bad = v_.on_frame(kKid, 11, hash_of(11, 0xEE), now());
  EXPECT_EQ(bad.verdict, Verdict::Forged);
  EXPECT_EQ(bad.event, kMismatch);
  advance_ms(4999);
  EXPECT_EQ(v_.verdict(kKid, now()), Verdict::Forged);
  advance_ms(1);
  EXPECT_EQ(v_.verdict(kKid, now()), Verdict::Unverified);  // the manifest is 5.1 s old
  EXPECT_TRUE(v_.on_manifest(listing(1, kKid, 14, 1), now()).empty());
  EXPECT_EQ(v_.verdict(kKid, now()), Verdict::Ok);
}

TEST_F(VerifierTest, FrameBeforeItsManifest) {
  v_.on_frame(kKid, 5, hash_of(5), now());
  advance_ms(600);
  EXPECT_TRUE(v_.on_manifest(listing(0, kKid, 5, 1), now()).empty());
  advance_ms(2000);
  EXPECT_TRUE(v_.tick(now()).empty());  // it was listed: nothing left pending
  EXPECT_EQ(v_.signed_top(kKid), 5u);

  // Listed with another hash: forged at once.
  v_.on_frame(kKid, 6, hash_of(6, 0xEE), now());
  const auto events = v_.on_manifest(listing(1, kKid, 6, 1), now());
  EXPECT_EQ(events, std::vector<Event>{kMismatch});
  EXPECT_EQ(v_.verdict(kKid, now()), Verdict::Forged);
}

TEST_F(VerifierTest, UnlistedFrameIsForgedWhenALaterManifestSkipsIt) {
  const int64_t t = now();
  v_.on_frame(kKid, 5, hash_of(5), t);
  v_.on_manifest(listing(0, kKid, 100, 1), t + 600'000);
  EXPECT_TRUE(v_.tick(t + 1'500'000).empty());  // not yet more than 1.5 s old
  EXPECT_EQ(v_.tick(t + 1'500'001), std::vector<Event>{kMismatch});
  EXPECT_EQ(v_.verdict(kKid, t + 1'500'001), Verdict::Forged);
  EXPECT_TRUE(v_.tick(t + 1'600'000).empty());  // reported once
}

TEST_F(VerifierTest, UnlistedFrameWithAnEarlyManifestIsDroppedSilently) {
  const int64_t t = now();
  v_.on_frame(kKid, 5, hash_of(5), t);
  v_.on_manifest(listing(0, kKid, 100, 1), t + 400'000);
  for (int64_t at = t + 1'000'000; at <= t + 10'000'000; at += 500'000) {
    EXPECT_TRUE(v_.tick(at).empty()) << at;
  }
  // Gone: a manifest listing it now with another hash finds nothing to compare.
  EXPECT_TRUE(v_.on_manifest(listing(1, kKid, 5, 1, 0xEE), t + 10'000'000).empty());
}

TEST_F(VerifierTest, SequenceGaps) {
  const uint32_t kid2 = Kid::make(kEpoch, kLeaf, 1, 2).value;
  const uint32_t other_leaf = Kid::make(kEpoch, 9, 2, 1).value;
  v_.on_manifest(listing(0, kKid, 0, 1), now());
  v_.on_manifest(listing(1, kKid, 1, 1), now());
  v_.on_manifest(listing(3, kKid, 2, 1), now());  // gap 1
  v_.on_frame(kid2, 0, hash_of(0), now());
  v_.on_frame(other_leaf, 0, hash_of(0), now());
  EXPECT_EQ(v_.verdict(kKid, now()), Verdict::Ok);  // one gap is tolerated
  const int64_t first_gap = now();
  advance_ms(2000);
  v_.on_manifest(listing(5, kKid, 3, 1), now());  // gap 2
  EXPECT_EQ(v_.verdict(kKid, now()), Verdict::Unverified);
  EXPECT_EQ(v_.on_frame(kid2, 1, hash_of(1), now()).verdict, Verdict::Unverified);
  EXPECT_EQ(v_.verdict(other_leaf, now()), Verdict::Ok);
  // A repeated or older seq is ignored completely: this one would be a mismatch.
  EXPECT_TRUE(v_.on_manifest(listing(1, kKid, 0, 1, 0xEE), now()).empty());
  EXPECT_TRUE(v_.on_manifest(listing(5, kKid, 0, 1, 0xEE), now()).empty());
  // Unverified until the first gap is 10 s old.
  v_.on_manifest(listing(6, kKid, 4, 1), first_gap + 9'999'999);
  EXPECT_EQ(v_.verdict(kKid, first_gap + 9'999'999), Verdict::Unverified);
  EXPECT_EQ(v_.verdict(kKid, first_gap + 10'000'000), Verdict::Ok);
}

TEST_F(VerifierTest, GapDiscardsPendingFramesOfTheLeaf) {
  v_.on_manifest(empty_manifest(0), now());
  v_.on_frame(kKid, 5, hash_of(5, 0xEE), now());
  // After a gap the pending frame is gone, so a differing listing is no mismatch.
  EXPECT_TRUE(v_.on_manifest(listing(2, kKid, 5, 1), now()).empty());
}

TEST_F(VerifierTest, FirstSeqOfALeafAndEpochChange) {
  struct Case {
    const char* name;
    std::vector<Manifest> before;
    Manifest m;
    bool gap;
  };
  const Case kCases[] = {
      {"first_seen_seq_5", {}, empty_manifest(5), false},
      {"new_epoch_seq_0", {empty_manifest(4, kLeaf, 7)}, empty_manifest(0, kLeaf, 8), false},
      {"new_epoch_seq_5", {empty_manifest(4, kLeaf, 7)}, empty_manifest(5, kLeaf, 8), true},
      {"other_leaf_seq_5", {empty_manifest(4, 9, 7)}, empty_manifest(5, kLeaf, 8), false},
      {"next", {empty_manifest(4)}, empty_manifest(5), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Verifier v;
    const int64_t t = 1'000'000;
    for (const Manifest& b : c.before) v.on_manifest(b, t);
    v.on_frame(kKid, 0, hash_of(0), t);
    v.on_manifest(c.m, t);
    // One certain gap more: the leaf is unverified only if c.m was a gap too.
    v.on_manifest(empty_manifest(c.m.seq + 2, c.m.leaf, c.m.epoch), t);
    EXPECT_EQ(v.verdict(kKid, t), c.gap ? Verdict::Unverified : Verdict::Ok);
  }
}

TEST_F(VerifierTest, TwoHashesForOneCounterIsForgedForGood) {
  v_.on_manifest(listing(0, kKid, 0, 4), now());
  const auto events = v_.on_manifest(listing(1, kKid, 2, 4, 0xEE), now());
  // Counters 2 and 3 were signed twice; 4 and 5 are new.
  EXPECT_EQ(events, (std::vector<Event>{{Event::kTwoHashes, kLeaf, kKid}, {Event::kTwoHashes, kLeaf, kKid}}));
  v_.on_frame(kKid, 0, hash_of(0), now());
  advance_ms(60'000);
  v_.on_manifest(listing(2, kKid, 6, 1), now());
  v_.on_frame(kKid, 6, hash_of(6), now());
  EXPECT_EQ(v_.verdict(kKid, now()), Verdict::Forged);
  EXPECT_EQ(v_.signed_top(kKid), 6u);
}

TEST_F(VerifierTest, FlaggedStreamsOnlyWhileSending) {
  const uint32_t quiet = Kid::make(kEpoch, kLeaf, 2, 2).value;
  v_.on_manifest(listing(0, kKid, 0, 1), now());
  v_.on_frame(kKid, 0, hash_of(0, 0xEE), now());  // forged
  v_.on_frame(quiet, 0, hash_of(0), now());       // ok
  auto flagged = v_.flagged_streams(now());
  EXPECT_EQ(flagged, (std::vector<std::pair<uint32_t, Verdict>>{{kKid, Verdict::Forged}}));
  advance_ms(3000);
  EXPECT_TRUE(v_.flagged_streams(now()).empty());
  EXPECT_EQ(v_.verdict(kKid, now()), Verdict::Forged);
  EXPECT_EQ(v_.verdict(Kid::make(1, 1, 1, 1).value, now()), Verdict::Ok);
  EXPECT_FALSE(v_.signed_top(quiet));
  EXPECT_FALSE(v_.signed_top(Kid::make(1, 1, 1, 1).value));
}

TEST_F(VerifierTest, SignedHashesKeepTheNewest1024) {
  v_.on_manifest(listing(0, kKid, 2000, 100), now());
  for (uint64_t seq = 1; seq <= 10; ++seq) v_.on_manifest(listing(seq, kKid, (seq - 1) * 100, 100), now());
  // 1100 signed counters (0..999 and 2000..2099): the 76 smallest are gone.
  EXPECT_EQ(v_.signed_top(kKid), 2099u);
  EXPECT_FALSE(v_.on_frame(kKid, 75, hash_of(75, 0xEE), now()).event);  // pending, not compared
  EXPECT_TRUE(v_.on_frame(kKid, 76, hash_of(76, 0xEE), now()).event);
  EXPECT_FALSE(v_.on_frame(kKid, 2050, hash_of(2050), now()).event);
  EXPECT_FALSE(v_.on_frame(kKid, 500, hash_of(500), now()).event);
}

TEST_F(VerifierTest, FullTableEvictsTheLeastRecentStream) {
  // One stream per KID, each heard at its own instant.
  std::vector<uint32_t> kids;
  for (uint32_t i = 0; i < Verifier::kMaxStreams; ++i) {
    kids.push_back(Kid::make(kEpoch, uint8_t(i >> 4), 2, uint16_t(i)).value);
    v_.on_frame(kids.back(), 0, hash_of(0), now());
    advance_ms(1);
  }
  v_.on_frame(kids[0], 1, hash_of(1), now());  // the first is heard again
  advance_ms(1);
  const uint32_t newcomer = Kid::make(kEpoch, 200, 2, 1).value;
  const auto r = v_.on_frame(newcomer, 0, hash_of(0), now());
  EXPECT_EQ(r.verdict, Verdict::Ok);  // tracked, not muted
  EXPECT_EQ(v_.stream_count(), Verifier::kMaxStreams);
  // kids[1] was the least recent and made room; its state is gone.
  v_.on_manifest(listing(0, newcomer, 0, 1), now());
  EXPECT_TRUE(v_.on_manifest(listing(0, kids[1], 0, 1, 0xEE), now()).empty());
  EXPECT_EQ(v_.on_manifest(listing(1, kids[0], 0, 1, 0xEE), now()).size(), 1u);
  // Manifest entries for new KIDs are tracked too.
  const uint32_t listed = Kid::make(kEpoch, 201, 2, 1).value;
  v_.on_manifest(listing(0, listed, 0, 1), now());
  EXPECT_EQ(v_.signed_top(listed), 0u);
  EXPECT_EQ(v_.stream_count(), Verifier::kMaxStreams);
}

TEST_F(VerifierTest, ResetForANewGroup) {
  v_.on_manifest(listing(0, kKid, 0, 4), now());
  v_.on_manifest(listing(2, kKid, 10, 1), now());  // one gap
  v_.reset();
  EXPECT_EQ(v_.stream_count(), 0u);
  // The same KID in the next group signs other hashes: no conflict, no gap history.
  EXPECT_TRUE(v_.on_manifest(listing(5, kKid, 0, 4, 0xEE), now()).empty());
  v_.on_manifest(listing(7, kKid, 20, 1), now());
  EXPECT_EQ(v_.on_frame(kKid, 0, hash_of(0, 0xEE), now()).verdict, Verdict::Ok);
}

TEST_F(VerifierTest, RetainEpochsDropsStreamsOfLeftEpochs) {
  const uint32_t old_kid = Kid::make(6, kLeaf, 2, 1).value;
  const uint32_t cur_kid = Kid::make(7, kLeaf, 2, 1).value;
  const uint32_t wrapped = Kid::make(uint8_t(7 + 256), kLeaf, 2, 2).value;
  v_.on_frame(old_kid, 0, hash_of(0), now());
  v_.on_frame(cur_kid, 0, hash_of(0), now());
  v_.on_frame(wrapped, 0, hash_of(0), now());
  const uint64_t kept[] = {7 + 256};  // the byte is what KIDs carry
  v_.retain_epochs(kept);
  EXPECT_EQ(v_.stream_count(), 2u);
  EXPECT_FALSE(v_.signed_top(old_kid));
  v_.retain_epochs({});
  EXPECT_EQ(v_.stream_count(), 0u);
}

TEST_F(VerifierTest, PendingFramesAreCapped) {
  for (uint64_t ctr = 0; ctr < Verifier::kMaxPending + 10; ++ctr) {
    v_.on_frame(kKid, ctr, hash_of(ctr, 0xEE), now());
  }
  // Only the first 1024 were kept: listing the later ones finds nothing to compare.
  EXPECT_TRUE(v_.on_manifest(listing(0, kKid, Verifier::kMaxPending, 10), now()).empty());
  EXPECT_EQ(v_.on_manifest(listing(1, kKid, 1023, 1), now()).size(), 1u);
}

}  // namespace
}  // namespace qv_e2e::manifest
