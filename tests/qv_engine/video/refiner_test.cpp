#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/bytes.hpp"
#include "qv_engine/video/refiner.hpp"

namespace qv_engine::refine {
namespace {

namespace fs = std::filesystem;

// A BGRA picture of w x h: flat grey, with a noisy (hard to compress) block when asked.
struct Bgra {
  size_t w = 0, h = 0;
  Bytes px;
  Bgra(size_t w_, size_t h_, uint8_t grey = 200) : w(w_), h(h_), px(w_ * h_ * 4, grey) {}
  size_t stride() const { return w * 4; }
  void set(size_t x, size_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &px[(y * w + x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
  }
  void noise(size_t x0, size_t y0, size_t bw, size_t bh, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t y = y0; y < y0 + bh; ++y)
      for (size_t x = x0; x < x0 + bw; ++x) set(x, y, uint8_t(rng()), uint8_t(rng()), uint8_t(rng()));
  }
};

Geometry full(size_t w, size_t h) { return {0, 0, uint32_t(w), uint32_t(h), uint32_t(w), uint32_t(h)}; }

// Decodes a PNG with libpng's reader: RGB bytes, or nothing.
std::optional<Bytes> decode_png(ByteView png, uint32_t& w, uint32_t& h) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Bytes out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return std::nullopt;
  w = image.width;
  h = image.height;
  return out;
}

struct ParsedPiece {
  uint16_t x, y;
  uint8_t w, h;
  Bytes png;
};
std::vector<ParsedPiece> pieces_of(const Bytes& record) {
  std::vector<ParsedPiece> out;
  qv_base::LeReader r(record);
  EXPECT_EQ(r.get<uint8_t>(), 1);
  r.get<uint8_t>();
  r.get<uint16_t>();
  r.get<uint32_t>();
  r.get<uint16_t>();
  r.get<uint16_t>();
  const uint8_t n = r.get<uint8_t>();
  for (int i = 0; i < n; ++i) {
    ParsedPiece p{r.get<uint16_t>(), r.get<uint16_t>(), r.get<uint8_t>(), r.get<uint8_t>(), {}};
    const uint16_t len = r.get<uint16_t>();
    const auto bytes = r.take(len);
    p.png.assign(bytes.begin(), bytes.end());
    out.push_back(std::move(p));
  }
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.remaining(), 0u);
  return out;
}

TEST(Refiner, TileGridOfA1080pPicture) {
  const Geometry g = full(1920, 1080);
  EXPECT_EQ(g.cols(), 30u);
  EXPECT_EQ(g.rows(), 17u);
  Bgra pic(1920, 1080);
  std::vector<uint64_t> hashes;
  tile_hashes(pic.px, pic.stride(), g, hashes);
  ASSERT_EQ(hashes.size(), 510u);
  // Flat picture: every full tile hashes alike; the 56-row bottom tiles differ from them.
  EXPECT_EQ(hashes[0], hashes[31]);
  EXPECT_NE(hashes[0], hashes[16 * 30]);
  // A pixel changes only its own tile's hash.
  std::vector<uint64_t> after;
  pic.set(64 * 5 + 3, 64 * 2 + 9, 1, 2, 3);
  tile_hashes(pic.px, pic.stride(), g, after);
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i] != hashes[i], i == 2 * 30 + 5) << i;
}

TEST(Refiner, CandidatesFollowStillness) {
  Bgra pic(256, 128);  // 4 x 2 tiles
  const Geometry g = full(256, 128);
  Refiner r;
  Damage d;
  std::vector<uint32_t> c;
  int64_t now = 1'000'000;
  uint32_t frame = 0;
  auto send = [&](bool key = false) {
    r.observe(pic.px, pic.stride(), g, false);
    EXPECT_TRUE(r.on_sent(frame++, key, now, d));
  };
  send();
  EXPECT_TRUE(d.full);
  EXPECT_EQ(d.cols, 4);
  EXPECT_EQ(d.rows, 2);
  // Tile 1 changes in every frame, 33 ms apart; the others are still.
  for (int i = 0; i < 10; ++i) {
    now += 33'000;
    pic.noise(64, 0, 8, 8, uint32_t(i));
    send();
    EXPECT_FALSE(d.full);
    EXPECT_EQ(d.bitmap[0], i == 0 ? 0xFF & 0x02 : 0x02) << i;
    r.candidates(now, c);
    for (uint32_t t : c) EXPECT_NE(t, 1u);
  }
  // Tile 1 stops: a candidate 150 ms after its last change, not before.
  const int64_t last_change = now;
  now = last_change + 149'000;
  r.candidates(now, c);
  EXPECT_EQ(std::count(c.begin(), c.end(), 1u), 0);
  now = last_change + 150'000;
  r.candidates(now, c);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0], 1u);  // the most recently changed goes first
  EXPECT_EQ(c.size(), 8u);
  // Refine all: level 1, candidates again after 2.5 s, then done.
  const auto records = r.build(now, 1e9, 16384, pic.px, pic.stride());
  EXPECT_FALSE(records.empty());
  EXPECT_EQ(r.refined_tiles(), 8u);
  r.candidates(now + 2'499'000, c);
  EXPECT_TRUE(c.empty());
  r.candidates(now + 2'500'000, c);
  EXPECT_EQ(c.size(), 8u);
  r.build(now + 2'500'000, 1e9, 16384, pic.px, pic.stride());
  for (uint8_t level : r.levels()) EXPECT_EQ(level, 2);
  r.candidates(now + 60'000'000, c);
  EXPECT_TRUE(c.empty());
  // A key frame without a size change: only the changed tile is damaged, but every tile
  // is refinable again.
  now += 5'000'000;
  pic.noise(0, 64, 4, 4, 99);
  send(true);
  EXPECT_FALSE(d.full);
  EXPECT_EQ(d.bitmap[0], 0x10);
  for (uint8_t level : r.levels()) EXPECT_EQ(level, 0);
  // A new geometry forgets the grid: new gen, a full record.
  const uint16_t gen = r.gen();
  r.observe(pic.px, pic.stride(), Geometry{0, 0, 256, 128, 128, 64}, false);
  EXPECT_TRUE(r.on_sent(frame++, false, now, d));
  EXPECT_TRUE(d.full);
  EXPECT_NE(d.gen, gen);
}

TEST(Refiner, PeekedHashesAreReusedAndFutureInstantsNeverQualify) {
  Bgra pic(128, 64);
  const Geometry g = full(128, 64);
  Refiner r;
  Damage d;
  r.peek(pic.px, pic.stride(), 128, 64);  // no geometry yet: nothing
  r.observe(pic.px, pic.stride(), g, false);
  r.on_sent(0, true, 1'000'000, d);
  std::vector<uint32_t> c;
  r.candidates(500'000, c);  // before the change
  EXPECT_TRUE(c.empty());
  // A waiting picture whose tile 0 differs holds tile 0 back.
  Bgra next = pic;
  next.noise(0, 0, 4, 4, 1);
  r.peek(next.px, next.stride(), 128, 64);
  r.candidates(2'000'000, c);
  EXPECT_EQ(c, std::vector<uint32_t>{1});
  // A short buffer is not peeked.
  r.peek(ByteView(next.px).first(100), next.stride(), 128, 64);
  r.candidates(2'000'000, c);
  EXPECT_EQ(c.size(), 2u);
}

TEST(Refiner, RefinementTilesRoundTripThroughPngAndPassPngcheck) {
  Bgra pic(200, 100);
  pic.noise(70, 10, 40, 30, 7);
  for (size_t x = 0; x < 200; ++x) pic.set(x, 80, 0, 0, 0);
  const Geometry g = full(200, 100);
  Refiner r;
  Damage d;
  r.observe(pic.px, pic.stride(), g, false);
  r.on_sent(5, true, 0, d);
  const auto records = r.build(1'000'000, 1e9, 16384, pic.px, pic.stride());
  ASSERT_FALSE(records.empty());
  size_t covered = 0;
  const fs::path png_path = fs::path(testing::TempDir()) / (std::to_string(getpid()) + "_refine.png");
  bool checked = false;
  for (const Bytes& rec : records) {
    EXPECT_LE(rec.size(), 16384u - 20);
    EXPECT_EQ(qv_base::load_le<uint32_t>(rec.data() + 4), 5u);
    for (const ParsedPiece& p : pieces_of(rec)) {
      uint32_t w = 0, h = 0;
      const auto rgb = decode_png(p.png, w, h);
      ASSERT_TRUE(rgb);
      ASSERT_EQ(w, p.w);
      ASSERT_EQ(h, p.h);
      EXPECT_EQ(*rgb, tile_rgb(pic.px, pic.stride(), g, p.x, p.y, p.w, p.h));
      // The pixels are the picture's, R G B.
      const uint8_t* src = &pic.px[(size_t(p.y) * pic.w + p.x) * 4];
      EXPECT_EQ((*rgb)[0], src[2]);
      EXPECT_EQ((*rgb)[2], src[0]);
      covered += size_t(w) * h;
      if (!checked) {
        std::ofstream(png_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(p.png.data()), std::streamsize(p.png.size()));
        FILE* out = popen(("pngcheck -q '" + png_path.string() + "' 2>&1; echo rc=$?").c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string text;
        char buf[256];
        while (fgets(buf, sizeof buf, out)) text += buf;
        pclose(out);
        EXPECT_NE(text.find("rc=0"), std::string::npos) << text;
        checked = true;
      }
    }
  }
  fs::remove(png_path);
  EXPECT_EQ(covered, 200u * 100u);  // every pixel once
}

TEST(Refiner, SmallRecordsSplitBusyPiecesAndDropWhatNeverFits) {
  Bgra pic(64, 64);
  pic.noise(0, 0, 64, 64, 3);
  const Geometry g = full(64, 64);
  Refiner r;
  Damage d;
  r.observe(pic.px, pic.stride(), g, false);
  r.on_sent(0, true, 0, d);
  // 1150-byte messages: 32 x 32 noise pieces (over 1109 bytes as PNG) split into 16 x 16.
  auto records = r.build(1'000'000, 1e9, 1150, pic.px, pic.stride());
  ASSERT_FALSE(records.empty());
  size_t pieces = 0;
  for (const Bytes& rec : records) {
    EXPECT_LE(rec.size(), 1150u - 20);
    for (const ParsedPiece& p : pieces_of(rec)) {
      EXPECT_EQ(p.w, 16);
      EXPECT_EQ(p.h, 16);
      ++pieces;
    }
  }
  EXPECT_EQ(pieces, 16u);
  // 400-byte messages: even 16 x 16 noise does not fit; the tile counts as refined.
  Refiner small;
  small.observe(pic.px, pic.stride(), g, false);
  small.on_sent(0, true, 0, d);
  EXPECT_TRUE(small.build(1'000'000, 1e9, 400, pic.px, pic.stride()).empty());
  EXPECT_EQ(small.refined_tiles(), 1u);
  EXPECT_EQ(small.levels()[0], 1);
}

TEST(Refiner, DownscaledTilesAreAreaAverages) {
  Bgra pic(4, 2);
  // Columns alternate black and white; a 2:1 reduction gives mid grey.
  for (size_t y = 0; y < 2; ++y)
    for (size_t x = 0; x < 4; ++x) pic.set(x, y, x % 2 ? 255 : 0, x % 2 ? 255 : 0, x % 2 ? 255 : 0);
  const Geometry g{0, 0, 4, 2, 2, 1};
  const Bytes rgb = tile_rgb(pic.px, pic.stride(), g, 0, 0, 2, 1);
  EXPECT_EQ(rgb, (Bytes{128, 128, 128, 128, 128, 128}));  // 127.5 rounds away from zero
  // Rows beyond the buffer stay black on the copy path.
  const Bytes cut = tile_rgb(ByteView(pic.px).first(16), pic.stride(), full(4, 2), 0, 0, 4, 2);
  EXPECT_EQ(cut[3 * 4], 0);
  EXPECT_EQ(cut[3], 255);
}

}  // namespace
}  // namespace qv_engine::refine
