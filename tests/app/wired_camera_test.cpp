// The own camera captured by the core, as the running program carries it: two application
// cores with the page commands the program installs join one room on the local service and
// relay. Ann's camera is a pattern source standing in for the device; her page starts it
// with `camera_start`. The checks are what Bea's page channel receives (the pictures, on
// their pixels), what Ann's page is shown of her own camera, and what the states say.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/async_commands.hpp"
#include "app/commands/control.hpp"
#include "app/commands/joining.hpp"
#include "app/commands/session_commands.hpp"
#include "app/core/applog.hpp"
#include "app/core/dispatch.hpp"
#include "app/live/picture.hpp"
#include "base/bytes.hpp"
#include "base/seams.hpp"
#include "call_capture.hpp"
#include "home.hpp"
#include "quiet_handle.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/video/video.hpp"
#include "qv_platform/camera.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "WiredCameraSession0001";  // 22 characters

// Stands in for the camera device: 640 x 360 pictures, the left half red and the right
// half blue, given as soon as they are asked for.
class PatternCamera final : public qv_platform::Camera {
 public:
  std::expected<bool, qv_platform::CameraError> next(qv_platform::CameraPicture& out, int) override {
    out.width = 640;
    out.height = 360;
    out.bgra.resize(size_t(out.width) * out.height * 4);
    for (uint32_t y = 0; y < out.height; ++y) {
      for (uint32_t x = 0; x < out.width; ++x) {
        uint8_t* p = &out.bgra[(size_t(y) * out.width + x) * 4];
        const bool left = x < out.width / 2;
        p[0] = left ? 0 : 255;  // blue
        p[1] = 0;
        p[2] = left ? 255 : 0;  // red
        p[3] = 255;
      }
    }
    return true;
  }
};

// The page's end of its picture channel: keeps every message.
class PageEnd final : public shell::ChannelSink, public shell::PageLink,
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

struct Member {
  std::shared_ptr<App> app;
  std::shared_ptr<commands::CommandContext> ctx;
  std::unique_ptr<dispatch::TaskRunner> pool;
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
  std::shared_ptr<PageEnd> page = std::make_shared<PageEnd>();

  qv_test::DispatchCaller commands() const { return {dispatcher.get()}; }
  qv_engine::session::UiState state() const {
    auto s = app->current_session();
    return s ? (*s)->state() : qv_engine::session::UiState{};
  }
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

class WiredCamera : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    applog::init(kVersion);
    service_.route_here();
    relay_.route_here();
    testkit::RelayPlan p;
    p.host = 1;
    p.role = "musician";
    relay_.set_default_plan(p);
    service_.add_session(Json{{"sid", kSid}, {"title", "Wired camera"}}.dump());
    make(ann_, "tok-ann", "Ann");
    make(bea_, "tok-bea", "Bea");
    ann_.ctx->open_camera = [](const std::string&) -> std::expected<std::unique_ptr<qv_platform::Camera>,
                                                                       qv_platform::CameraError> {
      return std::make_unique<PatternCamera>();
    };
  }
  void TearDown() override {
    for (Member* m : {&ann_, &bea_}) {
      m->dispatcher.reset();
      m->pool.reset();
      m->ctx->camera->sender.reset();
      commands::leave_current(*m->ctx);
      m->app->runtime->stop();
    }
    qv_base::seams::reset();
    applog::shutdown();
    PrivateHome::TearDown();
  }

  void make(Member& m, const std::string& token, const std::string& name) {
    service_.add_token(token);
    m.app = std::make_shared<App>();
    m.app->runtime = std::make_shared<qv_engine::runtime::Runtime>("qv-rt", 2);
    m.app->api = qv_engine::signin::Api::with_base(testkit::Service::base_url()).value();
    m.app->token = DeviceToken{token, name, name};
    m.app->set_handle(std::make_shared<testing::QuietHandle>());
    m.ctx = commands::program_context(m.app, nullptr, nullptr, nullptr);
    m.ctx->start_voice = nullptr;  // no sound devices here
    m.pool = dispatch::make_pool_runner(2);
    m.dispatcher = std::make_unique<dispatch::Dispatcher>(*m.pool, nullptr);
    commands::add_async_commands(*m.dispatcher, m.ctx);
    commands::add_session_commands(*m.dispatcher, commands::app_session_source(m.app));
    commands::add_control_commands(*m.dispatcher, commands::program_control_context(m.app));
  }

  void join(Member& m) {
    EXPECT_TRUE(m.commands().ok("join", {{"sid", kSid}, {"title", "Wired camera"}}).is_null());
    ASSERT_TRUE(Relay::wait_until([&] { return m.state().status == "live"; }));
  }

  testkit::Service service_;
  Relay relay_;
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
  ASSERT_GE(m.size(), kCameraHeaderBytes);
  EXPECT_EQ(m[1], 1) << "the first picture shown is a key frame";
  EXPECT_EQ(u32_at(m, 8), ann_peer);
  const uint16_t w = u16_at(m, 2), h = u16_at(m, 4);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 180);
  ASSERT_EQ(m.size(), kCameraHeaderBytes + size_t(w) * h * 4);
  const uint8_t* rgba = m.data() + kCameraHeaderBytes;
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
  EXPECT_EQ(u32_at(own, 8), kOwnCameraPeer);
  ASSERT_EQ(own.size(), kCameraHeaderBytes + 320u * 180u * 4u);
  expect_near(rgb_at(own.data() + kCameraHeaderBytes, 320, 80, 90), {255, 0, 0});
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
    auto got = decoder->decode(qv_base::ByteView(c.data() + kCameraHeaderBytes, c.size() - kCameraHeaderBytes),
                               &rgba, nullptr);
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
  bea_.ctx->open_camera = [](const std::string&) -> std::expected<std::unique_ptr<qv_platform::Camera>,
                                                                     qv_platform::CameraError> {
    return std::unexpected(qv_platform::CameraError{qv_platform::CameraError::Code::kNotFound, "no camera"});
  };
  join(bea_);
  EXPECT_EQ(bea_.commands().err("camera_start", {{"camera", ""}}), "NotFoundError: no camera");
  EXPECT_FALSE(bea_.state().my_camera);
  // Stopping a camera that never ran is quiet.
  EXPECT_TRUE(bea_.commands().ok("camera_stop").is_null());
}

}  // namespace
}  // namespace qv_app
