#include "qv_e2e/evidence.hpp"

#include <gtest/gtest.h>

#include "qv_e2e/b64.hpp"
#include "qv_e2e/sframe.hpp"

namespace qv_e2e::evidence {
namespace {

using qv_base::Bytes;

constexpr int64_t kT0 = 1'000'000'000;

schedule::EpochKeys keys() {
  std::array<uint8_t, 32> s{};
  s.fill(0x42);
  return schedule::EpochKeys{schedule::Secret32(std::span<const uint8_t, 32>(s)), 5};
}

uint32_t kid(uint8_t leaf, uint8_t cls, uint16_t inst = 1) {
  return schedule::Kid::make(5, leaf, cls, inst).value;
}

const Subject kSubject{"ticket-text",
                       [] {
                         std::array<uint8_t, 32> k{};
                         k.fill(9);
                         return k;
                       }(),
                       3};

TEST(EvidenceRing, NewRingBundleIsEmpty) {
  Ring ring("sid-1", std::array<uint8_t, 16>{1});
  const Bundle b = ring.bundle(kSubject);
  EXPECT_EQ(b.sid, "sid-1");
  EXPECT_EQ(b.gen.size(), 22u);
  EXPECT_EQ(b.key.size(), 43u);
  EXPECT_EQ(b.ticket, "ticket-text");
  EXPECT_TRUE(b.frames.empty());
  EXPECT_TRUE(b.manifests.empty());
  EXPECT_TRUE(b.slots.empty());
}

TEST(EvidenceRing, SlotKeysPerSlotAndClass) {
  Ring ring("s", {});
  const auto k = keys();
  const Bytes aad{1, 2}, frame{3, 4, 5};
  for (uint64_t ctr = 0; ctr < 256; ++ctr) ring.hold(kid(3, 3), ctr, aad, frame, k, kT0);
  EXPECT_EQ(ring.slot_count(), 1u);
  ring.hold(kid(3, 3), 256, aad, frame, k, kT0);
  EXPECT_EQ(ring.slot_count(), 2u);
  ring.hold(kid(3, 1), 511, aad, frame, k, kT0);
  EXPECT_EQ(ring.slot_count(), 3u);
  ring.hold(kid(3, 1), 512, aad, frame, k, kT0);
  EXPECT_EQ(ring.slot_count(), 4u);
  ring.hold(kid(3, 6), 0, aad, frame, k, kT0);  // held, no slot key
  ring.hold(kid(3, 0), 0, aad, frame, k, kT0);
  EXPECT_EQ(ring.slot_count(), 4u);
  EXPECT_EQ(ring.frame_count(), 261u);

  const Bundle b = ring.bundle(kSubject);
  ASSERT_EQ(b.slots.size(), 4u);
  // By kid, then slot; each the key the frame layer derives.
  EXPECT_EQ(b.slots[0].kid, kid(3, 1));
  EXPECT_EQ(b.slots[0].slot, 0u);
  EXPECT_EQ(b.slots[1].slot, 1u);
  EXPECT_EQ(b.slots[2].kid, kid(3, 3));
  EXPECT_EQ(b.slots[3].slot, 1u);
  for (const auto& s : b.slots) {
    const auto want =
        sframe::evidence_slot_key(k, s.kid, uint64_t(s.slot) << sframe::slot_shift(schedule::Kid{s.kid}.cls()));
    ASSERT_TRUE(want);
    EXPECT_TRUE(std::equal(s.key.begin(), s.key.end(), want->key.bytes().begin()));
  }
  ASSERT_EQ(b.frames.size(), 261u);
  EXPECT_EQ(b.frames[0].ctr, 0u);  // oldest first
  EXPECT_EQ(b.frames[0].meta, b64::enc(aad));
  EXPECT_EQ(b.frames[0].f, b64::enc(frame));
}

TEST(EvidenceRing, Limits) {
  Ring ring("s", {});
  const auto k = keys();
  for (uint64_t i = 0; i <= kMaxFrames; ++i) ring.hold(kid(3, 6), i, {}, {}, k, kT0 + int64_t(i));
  EXPECT_EQ(ring.frame_count(), kMaxFrames);
  EXPECT_EQ(ring.bundle(kSubject).frames.front().ctr, 1u);
  for (uint32_t i = 0; i <= kMaxManifests; ++i) ring.manifest(3, Bytes{uint8_t(i)}, kT0);
  EXPECT_EQ(ring.manifest_count(), kMaxManifests);
  EXPECT_EQ(ring.bundle(kSubject).manifests.front().m, b64::enc(Bytes{1}));
}

TEST(EvidenceRing, ExpiryAt30_32_42Seconds) {
  const auto k = keys();
  struct Case {
    const char* name;
    int64_t after_us;
    size_t frames, manifests, slots;
  };
  const Case kCases[] = {
      {"30s", 30'000'000, 1, 1, 1},     {"30s+1us", 30'000'001, 0, 1, 1}, {"32s", 32'000'000, 0, 1, 1},
      {"32s+1us", 32'000'001, 0, 0, 1}, {"42s", 42'000'000, 0, 0, 1},     {"42s+1us", 42'000'001, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Ring ring("s", {});
    ring.hold(kid(3, 2), 0, {}, {}, k, kT0);
    ring.manifest(3, Bytes{1}, kT0);
    ring.expire(kT0 + c.after_us);
    EXPECT_EQ(ring.frame_count(), c.frames);
    EXPECT_EQ(ring.manifest_count(), c.manifests);
    EXPECT_EQ(ring.slot_count(), c.slots);
  }
  // An instant from the future counts as age 0.
  Ring ring("s", {});
  ring.hold(kid(3, 2), 0, {}, {}, k, kT0);
  ring.expire(kT0 - 100'000'000);
  EXPECT_EQ(ring.frame_count(), 1u);
}

// The reporter names the subject: only that member's frames, manifests and keys go.
TEST(EvidenceRing, BundleHoldsOnlyTheSubjectsEvidence) {
  Ring ring("s", {});
  const auto k = keys();
  ring.hold(kid(3, 2), 0, {}, {}, k, kT0);
  ring.hold(kid(4, 2), 0, {}, {}, k, kT0);
  ring.manifest(4, Bytes{4}, kT0);
  ring.manifest(3, Bytes{3}, kT0);
  const Bundle b = ring.bundle(kSubject);
  ASSERT_EQ(b.frames.size(), 1u);
  EXPECT_EQ(b.frames[0].kid, kid(3, 2));
  ASSERT_EQ(b.manifests.size(), 1u);
  EXPECT_EQ(b.manifests[0].leaf, 3u);
  ASSERT_EQ(b.slots.size(), 1u);
  EXPECT_EQ(b.slots[0].kid, kid(3, 2));
}

}  // namespace
}  // namespace qv_e2e::evidence
