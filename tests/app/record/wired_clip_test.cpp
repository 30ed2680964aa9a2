// The door room's evidence clip and the viewer's guard against bad picture records, as the
// running program carries them: two application cores, each with the page commands the
// program installs, join one room on the local service and relay; Ann shares the screen of
// a virtual X server and Bea watches.
//
//  - In a door room Bea's room watch turns her memory buffer on; her picture path feeds it
//    Ann's screen, and a report from her page takes the last seconds to the service as an
//    MP4 whose picture track is the buffer's landscape composition.
//  - The relay spoils the tile records that ride inside Ann's pictures on their way to Bea;
//    her session drops them and her page goes on showing pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include "app/door/commands.hpp"
#include "app/record/clipbuf.hpp"
#include "app/session/live/picture.hpp"
#include "app/session/live/share.hpp"
#include "app/counting_page.hpp"
#include "app/freed_blocks.hpp"
#include "app/live_room.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/rec/rec_helper.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/video/refine.hpp"
#include "temp_dir.hpp"
#include "testkit/relay.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using qv_base::ByteView;
using testkit::Relay;

constexpr char kSid[] = "WiredClipSession000001";  // 22 characters
constexpr std::string_view kPictureTrack = "avc1";

using Member = testing::LiveMember;

using testing::CountingPage;

// Paints the virtual screen one grey after another, so that a sharer of it has a new
// picture to send each time.
class ScreenPainter {
 public:
  ScreenPainter() : conn_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(conn_) == 0) root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  }
  ~ScreenPainter() { xcb_disconnect(conn_); }
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;
  void next() {
    if (root_ == 0) return;
    level_ = uint8_t(level_ + 37);
    const uint32_t pixel = uint32_t(level_) << 16 | uint32_t(level_) << 8 | level_;
    xcb_change_window_attributes(conn_, root_, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(conn_, 0, root_, 0, 0, 0, 0);
    xcb_flush(conn_);
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  uint8_t level_ = 0;
};

bool holds(const session::Bytes& bytes, std::string_view what) {
  return std::search(bytes.begin(), bytes.end(), what.begin(), what.end()) != bytes.end();
}

class WiredClipRoom : public testing::LiveRoom {
 protected:
  void SetUp() override {
    record::clipbuf::wipe();
    open_room(kSid, "Wired door", true);
    make(ann_, setup("tok-ann", "Ann"));
    make(bea_, setup("tok-bea", "Bea"));
    door::add_door_commands(*bea_.dispatcher, bea_.app);
    bea_.app->services.add(door::door_services());
  }
  void TearDown() override {
    LiveRoom::TearDown();
    record::clipbuf::wipe();
  }

  testing::MemberSetup setup(const std::string& token, const std::string& name) {
    return page_sharer(token, name, share_platform_.get(), &share_runner_);
  }

  std::unique_ptr<session::SharePlatform> share_platform_ = session::make_x11_share_platform({});
  Member ann_, bea_;
  session::ThreadShareRunner share_runner_;  // made after the members and gone before them
};

using WiredClip = WiredClipRoom;

TEST_F(WiredClip, AReportCarriesTheSharedScreenAsALandscapeClip) {
  service_.set_token_extra(kSid, R"({"open_door":true})");
  join(ann_);
  join(bea_);
  // The room watch learns the room's rules and turns the buffer on; the page sees it.
  ASSERT_TRUE(Relay::wait_until([&] { return bea_.page().ok("door_room").value("buffering", false); }, 30s));
  EXPECT_TRUE(bea_.page().ok("door_room").value("open_door", false));

  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return bea_.state().screen_on; }));
  // Bea's picture path feeds Ann's screen to the buffer, which composes it into its ring.
  session::Bytes head;  // the clip file's first bytes: its file type box
  ASSERT_TRUE(Relay::wait_until(
      [&] {
        const auto clip = record::clipbuf::clip(5s);
        if (!clip || !holds(*clip, kPictureTrack)) return false;
        head.assign(clip->begin(), clip->begin() + std::min<size_t>(clip->size(), 32));
        return true;
      },
      60s))
      << "no composed picture reached the buffer";

  int64_t ann_uid = 0;
  const uint32_t ann = ann_.state().me;
  for (const auto& p : bea_.state().peers)
    if (p.peer == ann) ann_uid = p.uid;
  Json args = {{"sid", kSid}, {"category", "harassment"}, {"note", "rude"}};
  if (ann_uid > 0) args["uid"] = ann_uid;
  // The clip shows other people: no copy of it made on the way to the service may be
  // freed without being zeroed first.
  ASSERT_EQ(head.size(), 32u);
  qv_test::FreedBlockWatch::start(head);
  const Json reply = bea_.page().ok("door_report", args);
  const size_t left_unzeroed = qv_test::FreedBlockWatch::stop();
  EXPECT_EQ(reply.value("status", 0), 200) << reply.dump();
  EXPECT_EQ(reply.value("clip", ""), "sent") << reply.dump();
  if (qv_test::FreedBlockWatch::available()) {
    EXPECT_EQ(left_unzeroed, 0u) << "copies of the clip freed unzeroed";
  }

  // What the service kept: an MP4 whose picture is the buffer's 640 x 360 H.264 clip.
  const auto clips = service_.clips();
  ASSERT_EQ(clips.size(), 1u);
  const std::string& clip = clips.begin()->second;
  qv_test::TempDir dir;
  const std::string file = dir.path("clip.mp4");
  rec_test::write_file(file, session::ByteView(reinterpret_cast<const uint8_t*>(clip.data()), clip.size()));
  auto video = rec_test::probe_stream(file, 0);
  if (video["codec_type"] != "video") video = rec_test::probe_stream(file, 1);
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["width"], std::to_string(record::clipbuf::kWidth));
  EXPECT_EQ(video["height"], std::to_string(record::clipbuf::kHeight));

  // The report took the evidence: the buffer runs on, emptied, and fills again.
  EXPECT_TRUE(bea_.page().ok("door_room").value("buffering", false));
}

TEST_F(WiredClip, OutsideADoorRoomNothingIsBuffered) {
  join(ann_);
  join(bea_);
  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return bea_.state().screen_on; }));
  const Json room = bea_.page().ok("door_room");
  EXPECT_FALSE(room.value("open_door", true));
  EXPECT_FALSE(room.value("buffering", true));
  EXPECT_FALSE(record::clipbuf::on());
  const Json reply = bea_.page().ok("door_report", {{"sid", kSid}, {"category", "harassment"}});
  EXPECT_EQ(reply.value("clip", ""), "none") << reply.dump();
  EXPECT_TRUE(service_.clips().empty());
}

// The relay spoils the tile records of Ann's pictures on their way to Bea, in turn: a
// record of an unknown version, and a message whose length runs past its unit.
using WiredSei = WiredClipRoom;

TEST_F(WiredSei, ABadTileRecordIsDroppedAndThePicturesGoOn) {
  std::atomic<uint32_t> bea_peer{0};
  std::atomic<size_t> spoiled{0};
  relay_.set_binary_hook(uint8_t(qv_engine::proto::Kind::kScreen), [&](uint32_t, const std::vector<uint8_t>& m) {
    std::vector<uint8_t> out = m;
    const auto& id = qv_engine::refine::kDamageId;
    const auto at = std::search(out.begin(), out.end(), id.begin(), id.end());
    // The payload size sits right before the identifier; the record's
    // version right after it. Neither value can form a start code.
    if (at != out.end() && at != out.begin() && at + 16 < out.end()) {
      if (spoiled.fetch_add(1) % 2 == 0) at[16] = 0x7F;
      else at[-1] = 0xFE;
    }
    return std::vector<std::pair<uint32_t, std::vector<uint8_t>>>{{bea_peer.load(), out}};
  });
  auto page = std::make_shared<CountingPage>();
  session::video_channel(*bea_.ctx->pictures, page, false);  // the page draws refinement tiles
  join(ann_);
  join(bea_);
  bea_peer = bea_.state().me;
  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  // The screen changes again each time a picture of it reached Bea's page.
  ScreenPainter painter;
  size_t seen = 0;
  auto change_on_arrival = [&] {
    if (const size_t now = page->of_kind(1); now != seen) {
      seen = now;
      painter.next();
    }
  };
  ASSERT_TRUE(Relay::wait_until(
      [&] {
        change_on_arrival();
        return spoiled.load() >= 4;
      },
      60s))
      << "no tile record rode in a picture";
  const size_t before = page->of_kind(1);
  // Pictures keep reaching Bea's page after the spoiled records.
  ASSERT_TRUE(Relay::wait_until(
      [&] {
        change_on_arrival();
        return page->of_kind(1) >= before + 3;
      },
      60s))
      << page->of_kind(1) << " pictures, " << spoiled.load() << " spoiled records";
  EXPECT_EQ(bea_.state().status, "live");
  EXPECT_TRUE(bea_.state().screen_on);
}

// A display whose capture hands its still picture on a few times at once, as the start of
// a capture does, and then nothing more: the picture is still.
class StillDisplay final : public session::SharePlatform {
 public:
  static constexpr uint32_t kW = 320, kH = 180;
  bool screen_access() override { return true; }
  std::vector<qv_platform::Monitor> capture_targets() override {
    return {qv_platform::Monitor{
        .id = "1", .name = "Still display", .width = kW, .height = kH, .w = kW, .h = kH, .primary = true}};
  }
  std::vector<qv_platform::Monitor> windows() override { return {}; }
  std::optional<qv_platform::Bounds> window_bounds(std::string_view) override { return std::nullopt; }
  std::expected<std::unique_ptr<session::Capture>, std::string> start_capture(
      const qv_platform::Monitor&, uint32_t, qv_platform::FrameCallback cb) override {
    session::Bytes pixels(size_t(kW) * kH * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 / 5);
    for (int i = 0; i < 3; ++i) cb(pixels, kW, kH, kW * 4);
    return std::make_unique<Still>();
  }
  std::optional<std::pair<double, double>> pointer() override { return std::nullopt; }

 private:
  struct Still final : session::Capture {
    void stop() override {}
    bool failed() const override { return false; }
    void resize(double, double) override {}
    void set_cursor(bool) override {}
    void set_region(double, double, double, double) override {}
  };
};

class WiredStillShare : public testing::LiveRoom {
 protected:
  void SetUp() override {
    open_room(kSid, "Wired still share");
    for (auto* m : {&ann_, &bea_})
      make(*m, {.token = m == &ann_ ? "tok-ann" : "tok-bea",
                .name = m == &ann_ ? "Ann" : "Bea",
                .share = &display_,
                .runner = &share_runner_,
                .voice = false,
                .pages = true});
  }
  StillDisplay display_;
  Member ann_, bea_;
  session::ThreadShareRunner share_runner_;  // made after the members and gone before them
};

// The capture hands its pictures on before Ann's session has taken the share on; the
// picture still reaches the viewer's page, although the screen never changes again.
TEST_F(WiredStillShare, APictureCapturedBeforeTheShareIsOnReachesTheViewer) {
  auto page = std::make_shared<CountingPage>();
  session::video_channel(*bea_.ctx->pictures, page, false);
  join(ann_);
  join(bea_);
  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return bea_.state().screen_on; }));
  EXPECT_EQ(bea_.state().screen_w, StillDisplay::kW);
  EXPECT_TRUE(Relay::wait_until([&] { return page->of_kind(1) >= 1; }, 60s)) << "no picture reached the page";
}

}  // namespace
}  // namespace qv_app
