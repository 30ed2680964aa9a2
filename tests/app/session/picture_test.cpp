/*
 * Checks the byte layout of the picture messages sent to a page, and the thumbnails made for the
 * share preview. A sink hands a unit to the taps whether or not a channel is present, and sends a
 * message once the shared slot holds a channel. The flag given with the channel chooses between
 * passing encoded screen units on and decoding them to RGBA first. Byte 0 tells the messages
 * apart: 1 is an encoded screen unit, 2 a decoded picture, 3 a camera chunk and 4 a refinement.
 */
#include "app/session/live/picture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "qv_engine/video/video.hpp"
#include "qv_engine/video/screen_content_helper.hpp"

namespace qv_app {
namespace {

namespace video = qv_engine::video;

// Stores the message before reporting whether it is open, so a refused send still counts as an
// attempt.
class RecordingChannel final : public session::PictureChannel {
 public:
  bool send(session::Bytes message) override {
    sent.push_back(std::move(message));
    return open;
  }
  std::vector<session::Bytes> sent;
  bool open = true;
};

struct CountingTaps final : session::PictureTaps {
  void screen(const session::ScreenUnit& unit) override { screen_bytes += unit.bytes.size(); }
  void camera(uint32_t, const session::CameraChunk& chunk) override { camera_bytes += chunk.bytes.size(); }
  size_t screen_bytes = 0, camera_bytes = 0;
};

// Little-endian reads at a byte offset, with no range check of their own.
uint16_t u16_at(const session::Bytes& b, size_t at) { return qv_base::load_le<uint16_t>(&b[at]); }
uint32_t u32_at(const session::Bytes& b, size_t at) { return qv_base::load_le<uint32_t>(&b[at]); }

// The sink is built from the slot and the taps, so they come before it. The channel is not
// attached here; a test does that through the slot, to cover the time before it exists.
struct Fixture {
  std::shared_ptr<session::PictureSlot> slot = std::make_shared<session::PictureSlot>();
  std::shared_ptr<CountingTaps> taps = std::make_shared<CountingTaps>();
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  session::PictureSink sink{slot, taps};
};

TEST(PictureSink, ScreenMessagesAreByteExact) {
  Fixture f;
  session::ScreenUnit unit;
  unit.bytes = session::Bytes(100, 0xab);
  // Four different bytes, so a wrong byte order would show.
  unit.frame_id = 0x01020304;
  unit.width = 1280;
  unit.height = 720;
  unit.key = true;

  f.sink.on_screen(unit);  // no channel yet: the taps still run
  EXPECT_EQ(f.taps->screen_bytes, 100u);
  session::video_channel(*f.slot, f.channel, false);

  f.sink.on_screen(unit);
  ASSERT_EQ(f.channel->sent.size(), 1u);
  const session::Bytes& m = f.channel->sent[0];
  // A 24-byte header, then the unit. The header holds the kind, the key flag, width at 2, height
  // at 4, damage length at 6, frame id at 8 and six crop values from 12.
  ASSERT_EQ(m.size(), 24u + 100u);
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[1], 1);
  EXPECT_EQ(u16_at(m, 2), 1280);
  EXPECT_EQ(u16_at(m, 4), 720);
  // Without damage or crop, bytes 6-7 and 12-23 must be zero; 8-11 are skipped because they hold
  // the frame id.
  for (size_t i = 6; i < 24; ++i) {
    if (i < 8 || i >= 12) {
      EXPECT_EQ(m[i], 0) << i;
    }
  }
  EXPECT_EQ(u32_at(m, 8), 0x01020304u);
  EXPECT_EQ(m[24], 0xab);

  // Damage and crop.
  qv_engine::refine::Damage dmg;
  // 16 x 16 cells at one bit each take 256 / 8 = 32 bytes of bitmap; the encoded form adds 8 more,
  // giving 40.
  dmg.cols = 16;
  dmg.rows = 16;
  dmg.gen = 3;
  dmg.bitmap = session::Bytes(32, 0x5a);
  const session::Bytes dmg_bytes = dmg.encode();
  ASSERT_EQ(dmg_bytes.size(), 40u);
  unit.damage = dmg;
  // Six distinct values, so swapped fields would show when read back at offsets 12, 14 and on to
  // 22.
  unit.crop = session::ScreenCrop{1, 2, 3, 4, 5, 6};
  unit.key = false;
  f.sink.on_screen(unit);
  ASSERT_EQ(f.channel->sent.size(), 2u);
  const session::Bytes& d = f.channel->sent[1];
  ASSERT_EQ(d.size(), 24u + 40u + 100u);
  EXPECT_EQ(d[1], 0);
  EXPECT_EQ(u16_at(d, 6), 40);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(u16_at(d, 12 + 2 * i), i + 1);
  EXPECT_TRUE(std::equal(dmg_bytes.begin(), dmg_bytes.end(), d.begin() + 24));
  // The damage sits between header and unit, so the unit now starts at 24 + 40 = 64.
  EXPECT_EQ(d[64], 0xab);
  // Three units of 100 bytes, counting the one that came before there was a channel.
  EXPECT_EQ(f.taps->screen_bytes, 300u);

  // A closed channel is dropped silently; the next message is tried again.
  f.channel->open = false;
  f.sink.on_screen(unit);
  EXPECT_EQ(f.channel->sent.size(), 3u);
}

TEST(PictureSink, CameraAndRefinementMessages) {
  Fixture f;
  session::CameraChunk chunk{session::Bytes(1000, 0x11), 640, 480, true};
  f.sink.on_camera(7, chunk);  // before the channel: recorded, not sent
  EXPECT_EQ(f.taps->camera_bytes, 1000u);
  session::video_channel(*f.slot, f.channel, false);
  f.sink.on_camera(7, chunk);
  f.sink.on_refine(session::Bytes(10, 0x22));
  ASSERT_EQ(f.channel->sent.size(), 2u);

  const session::Bytes& c = f.channel->sent[0];
  // The camera header is 12 bytes, ending with the number 7 passed to on_camera, so the chunk
  // begins at 12.
  ASSERT_EQ(c.size(), 1012u);
  EXPECT_EQ(c[0], 3);
  EXPECT_EQ(c[1], 1);
  EXPECT_EQ(u16_at(c, 2), 640);
  EXPECT_EQ(u16_at(c, 4), 480);
  EXPECT_EQ(c[6], 0);
  EXPECT_EQ(c[7], 0);
  EXPECT_EQ(u32_at(c, 8), 7u);
  EXPECT_EQ(c[12], 0x11);

  const session::Bytes& r = f.channel->sent[1];
  // A refinement has a header of just 8 bytes, zero after the kind, before its 10 bytes.
  ASSERT_EQ(r.size(), 18u);
  EXPECT_EQ(r,
            (session::Bytes{4, 0, 0, 0, 0, 0, 0, 0, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22}));
}

TEST(PictureSink, SoftwareDecodingSendsPicturesFromTheFirstKeyFrame) {
  constexpr size_t kW = 320, kH = 240;
  auto enc = video::OpenH264Encoder::create(800'000, 30, 31);
  ASSERT_TRUE(enc);
  std::vector<session::ScreenUnit> units;
  for (int i = 0; i < 2; ++i) {
    video::Picture pic(kW, kH);
    const session::Bytes bgra = qv_test::screen_frame(kW, kH, i);
    video::bgra_to_i420(bgra, kW, kH, kW * 4, 1, pic);
    video::EncodedFrame out;
    ASSERT_TRUE((*enc)->encode(pic, i == 0, uint64_t(i) * 33, out));
    units.push_back(session::ScreenUnit{out.data, std::nullopt, uint32_t(i + 1), std::nullopt, kW, kH, out.key});
  }
  // The rest of the test depends on this pair: a unit that decodes alone and one that needs it.
  ASSERT_TRUE(units[0].key);
  ASSERT_FALSE(units[1].key);

  Fixture f;
  session::video_channel(*f.slot, f.channel, true);
  f.sink.on_screen(units[1]);  // no key frame yet: nothing to show
  EXPECT_TRUE(f.channel->sent.empty());
  f.sink.on_screen(units[0]);
  ASSERT_EQ(f.channel->sent.size(), 1u);
  const session::Bytes& m = f.channel->sent[0];
  // Decoded pixels at four bytes each: 24 + 320 * 240 * 4 = 307'224 bytes.
  EXPECT_EQ(m.size(), 24u + kW * kH * 4);
  EXPECT_EQ(m[0], 2);
  EXPECT_EQ(u16_at(m, 2), kW);
  EXPECT_EQ(u16_at(m, 4), kH);
  EXPECT_EQ(u32_at(m, 8), 1u);
  EXPECT_EQ(m[24 + 3], 255);  // opaque RGBA

  // Back to page decoding: the access unit goes as it is.
  session::video_channel(*f.slot, f.channel, false);
  // The same unit that was held back while decoding is sent at once here, as passing it on needs
  // no earlier key frame.
  f.sink.on_screen(units[1]);
  ASSERT_EQ(f.channel->sent.size(), 2u);
  EXPECT_EQ(f.channel->sent[1][0], 1);
}

TEST(MakeThumbnail, SizesAndShortInput) {
  struct Case {
    size_t w, h;
    uint32_t tw, th;
  };
  // Width is capped at 320 and the height follows: 1080 * 320 / 1920 = 180. Smaller pictures are
  // not enlarged, and a side that would round down to 0, such as 1 * 320 / 1000, becomes 1.
  const Case kCases[] = {
      {1920, 1080, 320, 180}, {200, 100, 200, 100}, {1000, 1, 320, 1}, {3000, 5, 320, 1}, {0, 10, 1, 10}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // For width 0 the buffer still gets one column, 40 bytes, while the width and stride passed on
    // are 0.
    const session::Bytes px(std::max<size_t>(c.w, 1) * c.h * 4, 0x40);
    const session::Thumbnail t = session::make_thumbnail(px, c.w, c.h, c.w * 4);
    EXPECT_EQ(t.width, c.tw);
    EXPECT_EQ(t.height, c.th);
    EXPECT_EQ(t.rgba.size(), size_t(c.tw) * c.th * 4);
  }
  // BGRA to RGBA, and rows beyond the given bytes stay transparent black.
  session::Bytes px(4 * 4 * 4);
  // The source alpha is 0, so the 255 expected below shows that alpha is set and not copied.
  for (size_t i = 0; i < px.size(); i += 4) px[i] = 10, px[i + 1] = 20, px[i + 2] = 30, px[i + 3] = 0;
  // The view ends after 40 bytes: two full rows of 16 and two pixels of row 2. The buffer behind
  // it goes on with coloured pixels, so ignoring the view's length would show as colour where
  // zeros are expected.
  const session::Thumbnail t = session::make_thumbnail(session::ByteView(px.data(), 4 * 4 * 2 + 8), 4, 4, 16);
  EXPECT_EQ((session::Bytes(t.rgba.begin(), t.rgba.begin() + 4)), (session::Bytes{30, 20, 10, 255}));
  EXPECT_EQ((session::Bytes(t.rgba.begin() + 36, t.rgba.begin() + 40)),
            (session::Bytes{30, 20, 10, 255}));  // row 2, column 1
  EXPECT_EQ((session::Bytes(t.rgba.begin() + 40, t.rgba.begin() + 44)),
            (session::Bytes{0, 0, 0, 0}));  // row 2, column 2
  EXPECT_EQ((session::Bytes(t.rgba.end() - 4, t.rgba.end())), (session::Bytes{0, 0, 0, 0}));
}

TEST(SharePreview, NullThenThumbnail) {
  session::PreviewCell cell;
  EXPECT_EQ(session::share_preview(cell).dump(), "null");
  cell.set(session::Thumbnail{session::Bytes{1, 2, 3, 4}, 1, 1});
  // The four pixel bytes 1, 2, 3, 4 travel as base64 text.
  EXPECT_EQ(session::share_preview(cell).dump(), R"({"h":1,"rgba":"AQIDBA==","w":1})");
}

}  // namespace
}  // namespace qv_app
