/*
 * Checks the conversion of length-prefixed NAL units, each behind a four-byte big-endian size,
 * into an Annex B stream with start codes. The first test feeds hand-written bytes to
 * append_annexb and access_unit_annexb. The second encodes a real key frame, takes it apart and
 * expects access_unit_annexb to restore the same units.
 */
#include "qv_engine/video/annexb.hpp"

#include <gtest/gtest.h>

#include "qv_engine/video/refine.hpp"
#include "qv_engine/video/screen_content_helper.hpp"
#include "qv_engine/video/video.hpp"

namespace qv_engine::video {
namespace {

using qv_base::Bytes;

TEST(AnnexB, LengthPrefixedUnitsGetStartCodes) {
  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"one unit", {0, 0, 0, 2, 0x65, 0xAA}, {0, 0, 0, 1, 0x65, 0xAA}},
      {"two units", {0, 0, 0, 1, 0x41, 0, 0, 0, 2, 0x41, 0x7F}, {0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x41, 0x7F}},
      {"an empty unit", {0, 0, 0, 0, 0, 0, 0, 1, 0x41}, {0, 0, 0, 1, 0, 0, 0, 1, 0x41}},
      {"a cut unit ends the walk", {0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41, 0x42}, {0, 0, 0, 1, 0x41}},
      {"trailing bytes are dropped", {0, 0, 0, 1, 0x41, 0, 0, 0}, {0, 0, 0, 1, 0x41}},
      {"a huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x41}, {}},
  };
  // Starting from an empty buffer, a cut or huge length must leave just the units completed before
  // it.
  for (const Case& c : cases) {
    Bytes out;
    append_annexb(c.in, out);
    EXPECT_EQ(out, c.out) << c.what;
  }
  const Bytes sps = {0x67, 1, 2}, pps = {0x68, 3};
  // A length of 1 has the same bytes as a start code, so this unit looks alike before and after
  // conversion.
  const Bytes unit = {0, 0, 0, 1, 0x65};
  EXPECT_EQ(access_unit_annexb(true, sps, pps, unit),
            (Bytes{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65}));
  EXPECT_EQ(access_unit_annexb(true, std::nullopt, pps, unit), (Bytes{0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65}));
  EXPECT_EQ(access_unit_annexb(false, sps, pps, unit), (Bytes{0, 0, 0, 1, 0x65}));
}

// A real key frame taken apart as a hardware encoder hands it over (parameter sets apart,
// the rest length-prefixed) comes back unit for unit.
TEST(AnnexB, RebuildsARealKeyFrame) {
  auto enc = OpenH264Encoder::create(2'000'000, 30, 31);
  ASSERT_TRUE(enc) << enc.error();
  const Bytes px = qv_test::screen_frame(320, 240, 0);
  Picture pic;
  ASSERT_TRUE(bgra_to_i420_sized(px, 320, 240, 320 * 4, 320, 240, pic));
  EncodedFrame frame;
  auto made = (*enc)->encode(pic, true, 0, frame);
  ASSERT_TRUE(made && *made);
  ASSERT_TRUE(frame.key);

  // Copies each unit from its header byte on, so start codes of differing length do not affect the
  // comparison.
  const auto payload = [](const Bytes& au) {
    std::vector<Bytes> units;
    for (const auto& n : refine::split_nals(au))
      units.emplace_back(au.begin() + ptrdiff_t(n.header), au.begin() + ptrdiff_t(n.end));
    return units;
  };
  const std::vector<Bytes> units = payload(frame.data);
  ASSERT_GE(units.size(), 3u);
  std::optional<Bytes> sps, pps;
  Bytes prefixed;
  for (const Bytes& u : units) {
    // The low five bits hold the NAL type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS).
    const int type = u[0] & 0x1F;
    if (type == 7) sps = u;
    else if (type == 8) pps = u;
    else {
      // The cast keeps the low byte of each shift, so 300 becomes 0, 0, 1, 44.
      for (int shift : {24, 16, 8, 0}) prefixed.push_back(uint8_t(u.size() >> shift));
      prefixed.insert(prefixed.end(), u.begin(), u.end());
    }
  }
  ASSERT_TRUE(sps && pps);
  const Bytes rebuilt = access_unit_annexb(true, *sps, *pps, prefixed);
  // Order counts too: the rebuilt unit puts SPS and PPS first, as the encoder must have done.
  EXPECT_EQ(payload(rebuilt), units);
}

}  // namespace
}  // namespace qv_engine::video
