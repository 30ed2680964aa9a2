/*
 * Checks how signed manifests of frame hashes and key commitments are encoded, verified and built.
 * The first tests sign a Manifest and read it back, then feed Manifest::verify damaged bytes, many
 * of them signed again so that they get past the signature and reach the parser. The Builder tests
 * push hashes by KID and counter, flush, and inspect the result through flush_all, which verifies
 * what comes out. Exact byte counts matter throughout, since the size limit decides where the
 * builder splits.
 */
#include "qv_e2e/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qv_e2e/ed25519.hpp"

namespace qv_e2e::manifest {
namespace {

using schedule::Kid;

const std::string kSid22 = "abcdefghijklmnopqrstuv";
const Hash16 kTag = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

group::DeviceKey device(uint8_t first = 201) {
  std::array<uint8_t, 32> seed;
  // The default seed is the bytes 201 to 232, so repeated calls yield the same key and a test can
  // call device() again instead of passing the key around.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(first + i);
  return group::DeviceKey::from_seed(seed);
}

Hash16 hash_of(uint64_t n) {
  Hash16 h{};
  // The low byte of n comes first: 500 is 0x01F4, so h starts F4 01. Different n therefore give
  // different hashes, and the constant last byte keeps hash_of(0) from being all zeros.
  for (size_t i = 0; i < 8; ++i) h[i] = uint8_t(n >> (8 * i));
  h[15] = 0xA5;
  return h;
}

// Signs arbitrary body bytes the way a manifest is signed.
Bytes resign(Bytes body, const group::DeviceKey& key) {
  Bytes msg;
  qv_base::put_bytes(msg, std::string_view("quorvel-e2e-manifest-v1"));
  // The message must be complete before the signature is appended to the body. The label is signed
  // but not sent, so verification has to put it in front again.
  qv_base::put_bytes(msg, body);
  const auto sig = key.sign(msg);
  qv_base::put_bytes(body, sig);
  return body;
}

Manifest verified(const Bytes& signed_bytes, const group::DeviceKey& key) {
  auto m = Manifest::verify(signed_bytes, key.public_key());
  EXPECT_TRUE(m) << m.error();
  // A refused manifest becomes an empty one, so the caller carries on and its comparison fails
  // instead of reading a value that is not there.
  return m ? *m : Manifest{};
}

TEST(Manifest, EmptyManifestIs130BytesAndRoundTrips) {
  const auto key = device();
  const Manifest m{kSid22, kTag, 7, 3, 0, {}, {}};
  const Bytes s = m.sign(key);
  // The 108 bytes besides the sid are 6 before it, 37 after it up to the first entry, one
  // commitment count and the 64-byte signature; with 22 characters of sid that makes 130.
  EXPECT_EQ(s.size(), 130u);
  EXPECT_EQ(verified(s, key), m);
}

TEST(Manifest, FullRoundTrip) {
  const auto key = device();
  const uint32_t kid = Kid::make(7, 3, 2, 1).value;
  // The epoch does not fit the KID's one epoch byte. 0x0107 has low byte 7, which is what the
  // entry KIDs below carry, so they are accepted.
  Manifest m{kSid22, kTag, 0x0107, 3, 12, {}, {}};
  m.entries.push_back({kid, 1000, {hash_of(1), hash_of(2)}});
  m.entries.push_back({Kid::make(7, 3, 1, 4).value, 5, {hash_of(3)}});
  m.commitments.push_back({kid, 1, hash_of(9)});
  m.commitments.push_back({Kid::make(6, 3, 2, 1).value, 0, hash_of(10)});  // any epoch byte
  const Bytes s = m.sign(key);
  // An entry takes 14 bytes plus 16 per hash, and a commitment takes 24, so this comes to 254.
  EXPECT_EQ(s.size(), 108u + 22 + 2 * 14 + 3 * 16 + 2 * 24);
  EXPECT_EQ(verified(s, key), m);
}

TEST(ManifestVerify, Refusals) {
  const auto key = device();
  const uint32_t kid = Kid::make(7, 3, 2, 1).value;
  Manifest m{kSid22, kTag, 7, 3, 0, {{kid, 0, {hash_of(1)}}}, {{kid, 0, hash_of(2)}}};
  const Bytes good = m.sign(key);
  const Bytes body = m.body();

  // The signature is read from the end, so a byte added after signing shifts it and fails there.
  // The trailing case below adds its byte before signing and so reaches the parser's own check.
  Bytes appended = good;
  appended.push_back(0);
  Bytes flipped = good;
  flipped[10] ^= 1;
  Bytes bad_magic = body;
  bad_magic[0] = 'X';
  Bytes bad_version = body;
  bad_version[4] = 2;
  Bytes bad_sid = body;
  // Byte 6 is the first of the sid, and 0xFF cannot occur in UTF-8.
  bad_sid[6] = 0xFF;
  Bytes trailing = body;
  trailing.push_back(0);
  const size_t entry_at = 6 + 22 + 37;  // first entry header
  // No entry of more than 128 hashes fits 2048 bytes: the count is refused before the
  // hashes are read, while 128 passes that test and then runs short.
  Bytes too_many = body;
  // The body now ends right after the entry header, whose last two bytes are the hash count, high
  // byte first. 129 hashes would need 2064 bytes, 128 exactly 2048.
  too_many.resize(entry_at + 14);
  too_many[entry_at + 12] = 0;
  too_many[entry_at + 13] = 129;
  Bytes many_ok = too_many;
  many_ok[entry_at + 13] = 128;

  const auto other_leaf = Manifest{kSid22, kTag, 7, 3, 0, {{Kid::make(7, 4, 2, 1).value, 0, {hash_of(1)}}}, {}};
  const auto other_epoch = Manifest{kSid22, kTag, 7, 3, 0, {{Kid::make(8, 3, 2, 1).value, 0, {hash_of(1)}}}, {}};
  const auto commit_other_leaf =
      Manifest{kSid22, kTag, 7, 3, 0, {}, {{Kid::make(7, 4, 2, 1).value, 0, hash_of(1)}}};
  // 300 cut to one byte is 44, so the entry below would pass if only low bytes were compared. With
  // no entries or commitments there is no KID to disagree with the leaf.
  const auto big_leaf_empty = Manifest{kSid22, kTag, 7, 300, 0, {}, {}};
  const auto big_leaf_entry =
      Manifest{kSid22, kTag, 7, 300, 0, {{Kid::make(7, 44, 2, 1).value, 0, {hash_of(1)}}}, {}};

  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<E2eError> error;
  };
  const Case kCases[] = {
      {"good", good, std::nullopt},
      {"68_bytes", Bytes(68, 0), E2eError::malformed("manifest size")},
      {"2049_bytes", Bytes(2049, 0), E2eError::malformed("manifest size")},
      {"appended_byte_fails_signature_first", appended, E2eError::bad_signature("manifest signature")},
      {"flipped_byte", flipped, E2eError::bad_signature("manifest signature")},
      {"bad_magic", resign(bad_magic, key), E2eError::malformed("manifest magic")},
      {"bad_version", resign(bad_version, key), E2eError::malformed("manifest magic")},
      {"body_of_5_bytes", resign(Bytes(body.begin(), body.begin() + 5), key),
       E2eError::malformed("manifest short")},
      {"sid_cut", resign(Bytes(body.begin(), body.begin() + 20), key), E2eError::malformed("manifest short")},
      {"fixed_cut", resign(Bytes(body.begin(), body.begin() + 60), key), E2eError::malformed("manifest short")},
      {"entry_head_cut", resign(Bytes(body.begin(), body.begin() + entry_at + 13), key),
       E2eError::malformed("manifest short")},
      {"hash_cut", resign(Bytes(body.begin(), body.begin() + entry_at + 14 + 15), key),
       E2eError::malformed("manifest short")},
      {"no_commit_count", resign(Bytes(body.begin(), body.begin() + entry_at + 30), key),
       E2eError::malformed("manifest short")},
      {"commit_cut", resign(Bytes(body.begin(), body.end() - 1), key), E2eError::malformed("manifest short")},
      {"sid_not_utf8", resign(bad_sid, key), E2eError::malformed("sid")},
      {"129_hashes", resign(too_many, key), E2eError::malformed("manifest entry")},
      {"128_hashes", resign(many_ok, key), E2eError::malformed("manifest short")},
      {"trailing", resign(trailing, key), E2eError::malformed("manifest trailing")},
      {"entry_other_leaf", other_leaf.sign(key), E2eError::rejected("manifest names another sender")},
      {"entry_other_epoch", other_epoch.sign(key), E2eError::rejected("manifest names another sender")},
      {"commit_other_leaf", commit_other_leaf.sign(key), E2eError::rejected("manifest names another sender")},
      {"leaf_300_empty", big_leaf_empty.sign(key), std::nullopt},
      {"leaf_300_entry", big_leaf_entry.sign(key), E2eError::rejected("manifest names another sender")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = Manifest::verify(c.bytes, key.public_key());
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error();
    }
  }
  // Intact bytes still fail under the public key of another device.
  EXPECT_EQ(Manifest::verify(good, device(1).public_key()).error(), E2eError::bad_signature("manifest signature"));
}

struct Flushed {
  std::vector<Manifest> manifests;
  std::vector<size_t> sizes;
};

Flushed flush_all(Builder& b, uint64_t epoch = 7, uint32_t leaf = 3) {
  const auto key = device();
  Flushed out;
  // The epoch and leaf passed here must match the pushed KIDs, or verification rejects the
  // manifest as naming another sender.
  for (const Bytes& s : b.flush(epoch, leaf, key)) {
    EXPECT_LE(s.size(), kMaxSignedBytes);
    out.sizes.push_back(s.size());
    out.manifests.push_back(verified(s, key));
  }
  return out;
}

TEST(ManifestBuilder, TwoHundredFramesMakeThreeManifests) {
  Builder b(kSid22, kTag);
  const uint32_t kid = Kid::make(7, 3, 2, 1).value;
  for (uint64_t ctr = 0; ctr < 200; ++ctr) b.push(kid, ctr, hash_of(ctr));
  const Flushed f = flush_all(b);
  ASSERT_EQ(f.manifests.size(), 3u);
  struct Want {
    uint64_t first;
    size_t n;
  };
  // The run is cut every 64 hashes. A full piece takes 14 + 1024 = 1038 bytes, so two with the 130
  // fixed bytes make 2206 and exceed 2048. The last piece of 8 takes 142, and 130 + 1038 + 142 =
  // 1310 fits.
  const std::vector<std::vector<Want>> want = {{{0, 64}}, {{64, 64}}, {{128, 64}, {192, 8}}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Manifest& m = f.manifests[i];
    EXPECT_EQ(m.seq, i);
    EXPECT_EQ(m.sid, kSid22);
    EXPECT_EQ(m.group_tag, kTag);
    EXPECT_EQ(m.epoch, 7u);
    EXPECT_EQ(m.leaf, 3u);
    ASSERT_EQ(m.entries.size(), want[i].size());
    for (size_t e = 0; e < want[i].size(); ++e) {
      EXPECT_EQ(m.entries[e].first_ctr, want[i][e].first);
      ASSERT_EQ(m.entries[e].hashes.size(), want[i][e].n);
      EXPECT_EQ(m.entries[e].hashes.front(), hash_of(want[i][e].first));
    }
  }
  EXPECT_EQ(b.next_seq(), 3u);
  // An empty flush uses no sequence number, so the next manifest below still gets 3.
  EXPECT_TRUE(b.flush(7, 3, device()).empty());  // nothing pending
  // The sequence goes on across flushes.
  b.push(kid, 500, hash_of(500));
  EXPECT_EQ(flush_all(b).manifests.at(0).seq, 3u);
}

TEST(ManifestBuilder, CounterGapRestartsTheRun) {
  Builder b(kSid22, kTag);
  const uint32_t kid = Kid::make(7, 3, 2, 1).value;
  // An entry stores only its first counter and takes the rest as consecutive, so it cannot express
  // the missing 12. The push of 13 drops 10 and 11 and starts the run anew.
  for (uint64_t ctr : {10, 11, 13}) b.push(kid, ctr, hash_of(ctr));
  const Flushed f = flush_all(b);
  ASSERT_EQ(f.manifests.size(), 1u);
  ASSERT_EQ(f.manifests[0].entries.size(), 1u);
  EXPECT_EQ(f.manifests[0].entries[0].first_ctr, 13u);
  EXPECT_EQ(f.manifests[0].entries[0].hashes, std::vector<Hash16>{hash_of(13)});
}

TEST(ManifestBuilder, AtMost32Entries) {
  Builder b(kSid22, kTag);
  b.add_commitment({Kid::make(7, 3, 2, 1).value, 0, hash_of(99)});
  // Here the entry count forces the split, not the size: 32 entries of 30 bytes, one commitment
  // and the 130 fixed bytes come to 1114.
  for (uint16_t inst = 1; inst <= 33; ++inst) b.push(Kid::make(7, 3, 2, inst).value, 0, hash_of(inst));
  const Flushed f = flush_all(b);
  ASSERT_EQ(f.manifests.size(), 2u);
  EXPECT_EQ(f.manifests[0].entries.size(), 32u);
  EXPECT_EQ(f.manifests[0].commitments.size(), 1u);
  EXPECT_EQ(f.manifests[1].entries.size(), 1u);
  EXPECT_EQ(f.manifests[1].entries[0].kid, Kid::make(7, 3, 2, 33).value);  // ascending KID
  EXPECT_TRUE(f.manifests[1].commitments.empty());
  EXPECT_EQ(f.manifests[1].seq, f.manifests[0].seq + 1);
}

TEST(ManifestBuilder, SizeLimitIsExact) {
  // A 25-byte sid, a run of 64 and a run of h: 108 + 25 + (14 + 1024) + (14 + 16 h) bytes,
  // which is 2033 for h = 53 and 2049 for h = 54.
  const std::string sid25(25, 's');
  for (const size_t h : {size_t(53), size_t(54)}) {
    SCOPED_TRACE(h);
    Builder b(sid25, kTag);
    for (uint64_t c = 0; c < 64; ++c) b.push(Kid::make(7, 3, 2, 1).value, c, hash_of(c));
    for (uint64_t c = 0; c < h; ++c) b.push(Kid::make(7, 3, 2, 2).value, c, hash_of(c));
    const Flushed f = flush_all(b);
    if (h == 53) {
      ASSERT_EQ(f.manifests.size(), 1u);
      EXPECT_EQ(f.sizes[0], 2033u);
    } else {
      ASSERT_EQ(f.manifests.size(), 2u);
      // The run that does not fit moves whole to the next manifest instead of being cut to fill
      // the first.
      EXPECT_EQ(f.manifests[1].entries.at(0).hashes.size(), 54u);
    }
  }
}

TEST(ManifestBuilder, CommitmentBacklogIsSplitNotOversized) {
  Builder b(kSid22, kTag);
  std::vector<KeyCommit> commits;
  for (uint32_t i = 0; i < 200; ++i) {
    commits.push_back({Kid::make(7, 3, 2, 1).value, i, hash_of(i)});
    b.add_commitment(commits.back());
  }
  b.push(Kid::make(7, 3, 2, 1).value, 0, hash_of(0));
  const Flushed f = flush_all(b);
  // 2048 - 130 leaves 1918 bytes, room for 79 commitments of 24, so 200 split into 79, 79 and 42.
  // A full batch reaches 2026 bytes and has no room for the 30-byte entry, which therefore goes
  // into the last manifest.
  ASSERT_EQ(f.manifests.size(), 3u);  // 79 commitments fit one manifest with this sid
  std::vector<KeyCommit> got;
  for (const Manifest& m : f.manifests) got.insert(got.end(), m.commitments.begin(), m.commitments.end());
  // Equality of the joined lists shows that no commitment was lost, repeated or reordered by the
  // split.
  EXPECT_EQ(got, commits);
  EXPECT_EQ(f.manifests.back().entries.size(), 1u);
}

}  // namespace
}  // namespace qv_e2e::manifest
