#include "support/rs16/rs16.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "vector_files.hpp"

namespace {

using rs16::Bytes;
using rs16::ByteView;
using rs16::Coder;
using rs16::Error;
using rs16::IndexedShard;
using rs16::Isa;

std::vector<Isa> isas() {
  std::vector<Isa> out;
  for (Isa isa : {Isa::kPortable, Isa::kSsse3, Isa::kAvx2, Isa::kAvx512, Isa::kAvx2Gfni})
    if (rs16::isa_supported(isa)) out.push_back(isa);
  return out;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::kPortable: return "portable";
    case Isa::kSsse3: return "ssse3";
    case Isa::kAvx2: return "avx2";
    case Isa::kAvx512: return "avx512bw";
    case Isa::kAvx2Gfni: return "avx2+gfni";
  }
  return "?";
}

Bytes from_hex(const std::string& hex) {
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::vector<ByteView> views(const std::vector<Bytes>& shards) { return {shards.begin(), shards.end()}; }

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (uint8_t& x : b) x = uint8_t(rng());
  return b;
}

struct VectorCase {
  size_t k;
  size_t m;
  std::vector<Bytes> original;
  std::vector<Bytes> recovery;
  std::vector<size_t> lost;
};

std::vector<VectorCase> load_vectors() {
  std::vector<VectorCase> out;
  const auto doc = qv_testing::read_vector_json("rs16/reed-solomon-simd-3.1.0.json");
  if (doc.is_null()) return out;
  for (const auto& c : doc.at("cases")) {
    VectorCase v{c.at("original_count"), c.at("recovery_count"), {}, {}, {}};
    for (const auto& h : c.at("original")) v.original.push_back(from_hex(h));
    for (const auto& h : c.at("recovery")) v.recovery.push_back(from_hex(h));
    for (const auto& i : c.at("lost_original")) v.lost.push_back(i);
    out.push_back(std::move(v));
  }
  return out;
}

TEST(Rs16Vectors, EncodeMatchesByteForByteAndDecodeRebuilds) {
  const auto cases = load_vectors();
  ASSERT_GE(cases.size(), 10u);
  for (Isa isa : isas()) {
    Coder coder(isa);
    for (const VectorCase& c : cases) {
      SCOPED_TRACE(std::string(isa_name(isa)) + " " + std::to_string(c.k) + ":" + std::to_string(c.m) + " x " +
                   std::to_string(c.original[0].size()));
      auto rec = coder.encode(c.k, c.m, views(c.original));
      ASSERT_TRUE(rec);
      ASSERT_EQ(rec->size(), c.m);
      for (size_t j = 0; j < c.m; ++j) EXPECT_EQ((*rec)[j], c.recovery[j]) << "recovery " << j;

      // The lost originals come back from the rest plus the last recovery shards.
      std::vector<IndexedShard> originals;
      for (size_t i = 0; i < c.k; ++i)
        if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) originals.push_back({i, c.original[i]});
      std::vector<IndexedShard> recovery;
      for (size_t j = c.m - c.lost.size(); j < c.m; ++j) recovery.push_back({j, c.recovery[j]});
      auto got = coder.decode(c.k, c.m, originals, recovery);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), c.lost.size());
      for (const auto& r : *got) EXPECT_EQ(r.bytes, c.original[r.index]) << "original " << r.index;
    }
  }
}

TEST(Rs16, ChooseRateAndLimits) {
  struct Case {
    size_t k;
    size_t m;
    std::optional<rs16::Rate> rate;
  };
  const Case kCases[] = {
      {1, 1, rs16::Rate::kHigh},    {1, 2, rs16::Rate::kLow},     {2, 1, rs16::Rate::kHigh},
      {20, 7, rs16::Rate::kHigh},   {8, 8, rs16::Rate::kHigh},    {3, 5, rs16::Rate::kLow},
      {0, 1, std::nullopt},         {1, 0, std::nullopt},         {65535, 1, rs16::Rate::kHigh},
      {65536, 1, std::nullopt},     {1, 65535, rs16::Rate::kLow}, {32768, 32768, rs16::Rate::kHigh},
      {32769, 32768, std::nullopt}, {40000, 30000, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.k) + ":" + std::to_string(c.m));
    const auto got = rs16::choose_rate(c.k, c.m);
    if (c.rate) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.rate);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, Error::Code::kCounts);
    }
  }
}

// Any erasure pattern of up to m shards rebuilds exactly; m + 1 lost is refused.
TEST(Rs16, RandomErasuresRecoverExactly) {
  std::mt19937 rng(7);
  struct Shape {
    size_t k;
    size_t m;
    size_t len;
  };
  const Shape kShapes[] = {{1, 1, 2},      {1, 3, 6},     {2, 2, 64},   {3, 1, 66},    {5, 9, 130},
                           {7, 7, 12},     {20, 7, 1100}, {17, 40, 30}, {100, 25, 96}, {33, 33, 64},
                           {300, 100, 18}, {512, 256, 8}, {2, 300, 4},  {5000, 2, 4}};
  for (Isa isa : isas()) {
    Coder coder(isa);
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(std::string(isa_name(isa)) + " " + std::to_string(s.k) + ":" + std::to_string(s.m) + " x " +
                   std::to_string(s.len));
      std::vector<Bytes> orig;
      for (size_t i = 0; i < s.k; ++i) orig.push_back(random_bytes(rng, s.len));
      auto rec = coder.encode(s.k, s.m, views(orig));
      ASSERT_TRUE(rec);
      for (int trial = 0; trial < 6; ++trial) {
        std::vector<size_t> all(s.k + s.m);
        std::iota(all.begin(), all.end(), 0);
        std::shuffle(all.begin(), all.end(), rng);
        const size_t lost = trial == 0 ? s.m : 1 + rng() % s.m;
        std::vector<IndexedShard> o;
        std::vector<IndexedShard> r;
        for (size_t x = lost; x < all.size(); ++x) {
          if (all[x] < s.k) o.push_back({all[x], orig[all[x]]});
          else r.push_back({all[x] - s.k, (*rec)[all[x] - s.k]});
        }
        auto got = coder.decode(s.k, s.m, o, r);
        ASSERT_TRUE(got);
        for (const auto& g : *got) ASSERT_EQ(g.bytes, orig[g.index]);
        // m + 1 lost (k - 1 left) is not enough.
        while (o.size() + r.size() >= s.k) {
          if (!r.empty()) {
            r.pop_back();
          } else {
            o.pop_back();
          }
        }
        auto refused = coder.decode(s.k, s.m, o, r);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, Error::Code::kTooFewShards);
      }
    }
  }
}

// Every instruction set gives the portable kernels' bytes, on shapes beyond the vectors
// (low rate with several recovery chunks, odd tails, constants beyond the cached skews).
TEST(Rs16, InstructionSetsAgree) {
  std::mt19937 rng(9);
  struct Shape {
    size_t k;
    size_t m;
    size_t len;
  };
  const Shape kShapes[] = {{3, 17, 70}, {5, 100, 130}, {100, 3, 62}, {1000, 1000, 2}, {5000, 2, 4}};
  Coder portable(Isa::kPortable);
  for (const Shape& s : kShapes) {
    std::vector<Bytes> orig;
    for (size_t i = 0; i < s.k; ++i) orig.push_back(random_bytes(rng, s.len));
    auto want = portable.encode(s.k, s.m, views(orig));
    ASSERT_TRUE(want);
    for (Isa isa : isas()) {
      SCOPED_TRACE(std::string(isa_name(isa)) + " " + std::to_string(s.k) + ":" + std::to_string(s.m));
      Coder coder(isa);
      auto got = coder.encode(s.k, s.m, views(orig));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *want);
    }
  }
}

TEST(Rs16, RefusesBadInput) {
  const std::vector<Bytes> four(4, Bytes(10, 1));
  const std::vector<Bytes> parity(2, Bytes(10, 2));
  Coder coder;
  struct EncodeCase {
    const char* name;
    size_t k;
    size_t m;
    std::vector<Bytes> shards;
    Error::Code code;
  };
  const EncodeCase kEncode[] = {
      {"no_recovery", 4, 0, four, Error::Code::kCounts},
      {"no_originals", 0, 2, {}, Error::Code::kCounts},
      {"count_mismatch", 5, 2, four, Error::Code::kShardList},
      {"odd_length", 2, 2, {Bytes(9), Bytes(9)}, Error::Code::kShardBytes},
      {"empty_shards", 2, 2, {Bytes(), Bytes()}, Error::Code::kShardBytes},
      {"unequal", 2, 2, {Bytes(10), Bytes(12)}, Error::Code::kShardBytes},
  };
  for (const EncodeCase& c : kEncode) {
    SCOPED_TRACE(c.name);
    auto got = coder.encode(c.k, c.m, views(c.shards));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
  }

  struct DecodeCase {
    const char* name;
    std::vector<IndexedShard> originals;
    std::vector<IndexedShard> recovery;
    Error::Code code;
  };
  const Bytes odd(9);
  const Bytes longer(12);
  const DecodeCase kDecode[] = {
      {"too_few", {{0, four[0]}, {1, four[1]}}, {{0, parity[0]}}, Error::Code::kTooFewShards},
      {"original_index", {{0, four[0]}, {4, four[1]}, {2, four[2]}}, {{0, parity[0]}}, Error::Code::kShardList},
      {"recovery_index", {{0, four[0]}, {1, four[1]}, {2, four[2]}}, {{2, parity[0]}}, Error::Code::kShardList},
      {"duplicate", {{0, four[0]}, {0, four[1]}, {2, four[2]}}, {{0, parity[0]}}, Error::Code::kShardList},
      {"odd", {{0, odd}, {1, odd}, {2, odd}}, {{0, odd}}, Error::Code::kShardBytes},
      {"unequal", {{0, four[0]}, {1, longer}, {2, four[2]}}, {{0, parity[0]}}, Error::Code::kShardBytes},
  };
  for (const DecodeCase& c : kDecode) {
    SCOPED_TRACE(c.name);
    auto got = coder.decode(4, 2, c.originals, c.recovery);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
  }

  // A target must be a missing original of the shard length.
  Bytes out(10);
  const std::vector<IndexedShard> three = {{0, four[0]}, {1, four[1]}, {2, four[2]}};
  const std::vector<IndexedShard> rec = {{0, parity[0]}};
  const rs16::RestoreTarget present_target[] = {{1, out}};
  EXPECT_FALSE(coder.decode(4, 2, three, rec, present_target));
  Bytes short_out(8);
  const rs16::RestoreTarget short_target[] = {{3, short_out}};
  EXPECT_FALSE(coder.decode(4, 2, three, rec, short_target));
}

// The encoder's butterfly count against the transform's own arithmetic. A transform over
// N = 2^n points has n layers of N/2 butterflies; at point 0 the constant of the first
// block of every layer is zero, N - 1 butterflies of XORs alone. High rate: one IFFT a
// chunk of M originals (points M.., no zero constant) and one FFT at point 0. Low rate:
// one IFFT at point 0 and one FFT a chunk of K recovery shards (points K..).
TEST(Rs16, EncodeWorkIsTheTransformsButterflies) {
  struct Case {
    size_t k;
    size_t m;
    size_t transforms;  // over `points` points each, one of them at point 0
    size_t points;
  };
  const Case kCases[] = {
      {4, 4, 2, 4},        // high rate: one chunk, then the FFT
      {32, 32, 2, 32},     //
      {256, 256, 2, 256},  //
      {96, 32, 4, 32},     // high rate: three chunks
      {4, 16, 5, 4},       // low rate: four chunks of recovery shards
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.k) + ":" + std::to_string(c.m));
    size_t log_n = 0;
    while ((size_t(1) << log_n) < c.points) ++log_n;
    const size_t per_transform = c.points / 2 * log_n;
    const auto work = Coder::encode_work(c.k, c.m);
    ASSERT_TRUE(work);
    EXPECT_EQ(work->xor_butterflies, c.points - 1);
    EXPECT_EQ(work->multiply_butterflies, c.transforms * per_transform - (c.points - 1));
  }
  EXPECT_FALSE(Coder::encode_work(0, 3));
}

TEST(Rs16, NothingMissingGivesNothing) {
  const std::vector<Bytes> shards(3, Bytes(6, 9));
  const std::vector<IndexedShard> all = {{0, shards[0]}, {1, shards[1]}, {2, shards[2]}};
  Coder coder;
  auto got = coder.decode(3, 2, all, {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
