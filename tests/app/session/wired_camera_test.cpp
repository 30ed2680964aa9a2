// The own camera captured by the core, as the running program carries it: two application
// cores with the page commands the program installs join one room on the local service and
// relay. Ann's camera is a pattern source standing in for the device; her page starts it
// with `camera_start`. The checks are what Bea's page channel receives (the pictures, on
// their pixels), what Ann's page is shown of her own camera, and what the states say.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/session/live/picture.hpp"
#include "base/bytes.hpp"
#include "app/call_capture.hpp"
#include "app/held_limits.hpp"
#include "app/live_room.hpp"
#include "app/pattern_camera.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/video/video.hpp"
#include "qv_platform/camera.hpp"
#include "testkit/relay.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "WiredCameraSession0001";  // 22 characters

using testing::PatternCamera;

// The page's end of its picture channel: keeps every message.
class PageEnd final : public shell::ChannelSink,
                      public shell::PageLink,
                      public std::enable_shared_from_this<PageEnd> {
 public:
  bool send(std::span<const uint8_t> m) override {
    std::lock_guard lock(mutex_);
    got_.emplace_back(m.begin(), m.end());
    return true;
  }
  shell::PageChannel channel(uint32_t id) override { return shell::PageChannel(id, shared_from_this()); }
  std::vector<qv_base::Bytes> of_type(uint8_t type) const {
    std::lock_guard lock(mutex_);
    std::vector<qv_base::Bytes> out;
    for (const auto& m : got_) {
      if (!m.empty() && m[0] == type) out.push_back(m);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<qv_base::Bytes> got_;
};

uint32_t u32_at(const qv_base::Bytes& m, size_t at) { return qv_base::load_le<uint32_t>(m.data() + at); }
uint16_t u16_at(const qv_base::Bytes& m, size_t at) { return qv_base::load_le<uint16_t>(m.data() + at); }

// The RGBA pixel at (x, y) of a picture `width` pixels wide.
std::array<int, 3> rgb_at(const uint8_t* rgba, size_t width, size_t x, size_t y) {
  const uint8_t* p = rgba + (y * width + x) * 4;
  return {p[0], p[1], p[2]};
}
void expect_near(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 40) << "channel " << i;
}

// A member, with the page's end of its picture channel. (`page` here is that end; the
// page's commands are `commands()`.)
struct Member : testing::LiveMember {
  std::shared_ptr<PageEnd> page = std::make_shared<PageEnd>();

  qv_test::DispatchCaller commands() const { return LiveMember::page(); }
  // The page opens its picture channel, saying whether it decodes H.264 itself.
  void open_channel(bool software_decode) {
    auto r = std::make_shared<qv_test::Replies>();
    auto c = qv_test::make_call("video_channel",
                                Json{{"channel", "__CHANNEL__:3"}, {"softwareDecode", software_decode}}.dump(), r);
    c.caller.page = page;
    ASSERT_TRUE(dispatcher->invoke_handler(c));
    ASSERT_TRUE(r->wait_count(1));
    EXPECT_TRUE(r->only().first) << r->only().second;
  }
};

class WiredCamera : public testing::LiveRoom {
 protected:
  void SetUp() override {
    open_room(kSid, "Wired camera");
    make(ann_, setup("tok-ann", "Ann"));
    make(bea_, setup("tok-bea", "Bea"));
    ann_.ctx->open_camera =
        [](const std::string&) -> std::expected<std::unique_ptr<qv_platform::Camera>, qv_platform::CameraError> {
      return std::make_unique<PatternCamera>();
    };
  }
  // A member with the page commands the program installs, and no sound devices.
  static testing::MemberSetup setup(const std::string& token, const std::string& name) {
    return {.token = token, .name = name, .voice = false, .pages = true};
  }

  Member ann_, bea_;
};

// Bea's web view cannot decode: her page is given Ann's pictures decoded, red left and blue
// right as the camera saw them; Ann's page is shown her own picture.
TEST_F(WiredCamera, AMembersCameraReachesAPageThatCannotDecodeAsPictures) {
  join(ann_);
  join(bea_);
  ann_.open_channel(true);
  bea_.open_channel(true);
  const uint32_t ann_peer = ann_.state().me;
  ASSERT_NE(ann_peer, 0u);

  EXPECT_TRUE(ann_.commands().ok("camera_start", {{"camera", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return !bea_.page->of_type(5).empty(); }, 30s));
  const qv_base::Bytes m = bea_.page->of_type(5).front();
  ASSERT_GE(m.size(), session::kCameraHeaderBytes);
  EXPECT_EQ(m[1], 1) << "the first picture shown is a key frame";
  EXPECT_EQ(u32_at(m, 8), ann_peer);
  const uint16_t w = u16_at(m, 2), h = u16_at(m, 4);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 180);
  ASSERT_EQ(m.size(), session::kCameraHeaderBytes + size_t(w) * h * 4);
  const uint8_t* rgba = m.data() + session::kCameraHeaderBytes;
  expect_near(rgb_at(rgba, w, w / 4, h / 2), {255, 0, 0});
  expect_near(rgb_at(rgba, w, 3 * w / 4, h / 2), {0, 0, 255});
  EXPECT_TRUE(bea_.page->of_type(3).empty()) << "no undecoded chunk reaches a page that cannot decode";
  EXPECT_TRUE(Relay::wait_until([&] {
    const auto cams = bea_.state().cameras;
    return std::find(cams.begin(), cams.end(), ann_peer) != cams.end();
  }));

  // Ann's own page shows her picture under peer 0.
  ASSERT_TRUE(Relay::wait_until([&] { return !ann_.page->of_type(5).empty(); }));
  const qv_base::Bytes own = ann_.page->of_type(5).front();
  EXPECT_EQ(u32_at(own, 8), session::kOwnCameraPeer);
  ASSERT_EQ(own.size(), session::kCameraHeaderBytes + 320u * 180u * 4u);
  expect_near(rgb_at(own.data() + session::kCameraHeaderBytes, 320, 80, 90), {255, 0, 0});
  EXPECT_TRUE(ann_.state().my_camera);

  EXPECT_TRUE(ann_.commands().ok("camera_stop").is_null());
  // The session's state takes the news on its own task.
  EXPECT_TRUE(Relay::wait_until([&] { return !ann_.state().my_camera; }));
  {
    std::lock_guard lock(ann_.ctx->camera->mutex);
    EXPECT_EQ(ann_.ctx->camera->sender, nullptr);
  }
}

// Bea's web view decodes: her page gets Ann's H.264 chunks, starting with a key frame, and
// they decode to Ann's picture.
TEST_F(WiredCamera, AMembersCameraReachesADecodingPageAsChunks) {
  join(ann_);
  join(bea_);
  bea_.open_channel(false);
  const uint32_t ann_peer = ann_.state().me;
  EXPECT_TRUE(ann_.commands().ok("camera_start", {{"camera", "/dev/video7"}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return bea_.page->of_type(3).size() >= 3; }, 30s));
  EXPECT_TRUE(bea_.page->of_type(5).empty());
  auto decoder = qv_engine::video::Decoder::create().value();
  qv_base::Bytes rgba;
  bool pictured = false;
  const auto chunks = bea_.page->of_type(3);
  EXPECT_EQ(chunks.front()[1], 1) << "the first chunk is a key frame";
  for (const auto& c : chunks) {
    EXPECT_EQ(u32_at(c, 8), ann_peer);
    auto got = decoder->decode(
        qv_base::ByteView(c.data() + session::kCameraHeaderBytes, c.size() - session::kCameraHeaderBytes), &rgba,
        nullptr);
    ASSERT_TRUE(got) << got.error();
    pictured = pictured || *got;
  }
  ASSERT_TRUE(pictured);
  ASSERT_EQ(decoder->width(), 320u);
  ASSERT_EQ(decoder->height(), 180u);
  expect_near(rgb_at(rgba.data(), 320, 240, 90), {0, 0, 255});
  EXPECT_TRUE(ann_.commands().ok("camera_stop").is_null());
}

// Leaving closes the own camera even when the page never said stop: the device is not
// held open by a session that is gone, and the next session starts without it.
TEST_F(WiredCamera, LeavingTheSessionClosesTheCamera) {
  join(ann_);
  join(bea_);
  bea_.open_channel(true);
  EXPECT_TRUE(ann_.commands().ok("camera_start", {{"camera", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return !bea_.page->of_type(5).empty(); }, 30s));
  EXPECT_TRUE(ann_.commands().ok("leave").is_null());
  std::lock_guard lock(ann_.ctx->camera->mutex);
  EXPECT_EQ(ann_.ctx->camera->sender, nullptr);
}

// The start's refusals, as the page's toasts read them.
TEST_F(WiredCamera, AStartThatCannotRunSaysWhy) {
  EXPECT_EQ(ann_.commands().err("camera_start", {{"camera", ""}}), "not in a session");
  join(ann_);
  bea_.ctx->open_camera =
      [](const std::string&) -> std::expected<std::unique_ptr<qv_platform::Camera>, qv_platform::CameraError> {
    return std::unexpected(qv_platform::CameraError{qv_platform::CameraError::Code::kNotFound, "no camera"});
  };
  join(bea_);
  EXPECT_EQ(bea_.commands().err("camera_start", {{"camera", ""}}), "NotFoundError: no camera");
  EXPECT_FALSE(bea_.state().my_camera);
  // Stopping a camera that never ran is quiet.
  EXPECT_TRUE(bea_.commands().ok("camera_stop").is_null());
}

using testing::HeldLimits;

// The camera took so long to open that the page was told the start is not answering, and
// shows the camera off: the camera that opened after all is turned off again.
TEST_F(WiredCamera, ACameraThatOpensAfterThePageGaveUpIsTurnedOff) {
  join(ann_);
  join(bea_);
  {
    HeldLimits limits;
    core::dispatch::Dispatcher late(limits, nullptr);
    desktop::add_async_commands(late, ann_.ctx);
    ann_.ctx->open_camera =
        [&limits](
            const std::string&) -> std::expected<std::unique_ptr<qv_platform::Camera>, qv_platform::CameraError> {
      limits.fire_all();  // the device answers only after the start's limit
      return std::make_unique<PatternCamera>();
    };
    EXPECT_EQ(qv_test::DispatchCaller{&late}.err("camera_start", {{"camera", ""}}),
              "Starting the camera is not answering - please try again");
    limits.finish();  // the start went on after the answer; it has ended now
  }
  {
    std::lock_guard lock(ann_.ctx->camera->mutex);
    EXPECT_EQ(ann_.ctx->camera->sender, nullptr);
  }
  EXPECT_TRUE(Relay::wait_until([&] { return !ann_.state().my_camera; }));
}

}  // namespace
}  // namespace qv_app
