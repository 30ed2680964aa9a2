// How fast the shared screen is sent, as the running program carries it: two application
// cores, each with the page commands the program installs, join one room on the local
// service and relay; Ann shares the screen of a virtual X server and Bea watches. The
// viewers' receive reports reach Ann through the relay, her session's tick steers the send
// rate with them, and her page's footer says what happened; a remote controller's click
// comes back to her inside the picture it caused.
//
// Bea's own reports come from her session as it watches. A third viewer whose reports go
// bad is played by the relay itself: it speaks for a connection that is not there, once
// per tick of Ann's session, as a far viewer's session would.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/desktop/app_commands.hpp"
#include "app/session/live/picture.hpp"
#include "app/session/live/share.hpp"
#include "app/live_room.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/session/session.hpp"
#include "testkit/relay.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "WiredScreenRateRoom001";  // 22 characters
constexpr uint32_t kFarViewer = 77;                // the peer id the relay speaks for

constexpr char kCongested[] = "Slow connection - fewer frames per second to keep text sharp";
constexpr char kPaused[] = "Very slow connection - screen paused for a moment so voice gets through";

// The page's end of the picture channel: counts the screen pictures it is given.
class PictureCount final : public session::PictureChannel {
 public:
  bool send(session::Bytes m) override {
    std::lock_guard lock(mutex_);
    if (!m.empty() && m[0] == 1) ++pictures_;
    return true;
  }
  size_t pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
  }

 private:
  mutable std::mutex mutex_;
  size_t pictures_ = 0;
};

using Member = testing::LiveMember;

class WiredScreen : public testing::LiveRoom {
 protected:
  void SetUp() override {
    open_room(kSid, "Wired screen", true);
    make(ann_, setup("tok-ann", "Ann"));
    make(bea_, setup("tok-bea", "Bea"));
    // The settings page's command, as the program installs it for every window.
    desktop::add_app_commands(*ann_.dispatcher, desktop::program_app_context(ann_.app));
  }

  testing::MemberSetup setup(const std::string& token, const std::string& name) {
    return page_sharer(token, name, share_platform_.get(), &share_runner_);
  }

  // Ann hosts and shares; Bea's page is shown the first picture.
  void ann_shares_to_bea() {
    session::video_channel(*bea_.ctx->pictures, bea_page_, false);
    join(ann_);
    ASSERT_TRUE(ann_.state().i_am_host);
    join(bea_);
    EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
    // A loaded machine may take long to capture and encode the first picture.
    ASSERT_TRUE(Relay::wait_until([&] { return bea_page_->pictures() >= 1; }, 90s)) << "no picture reached Bea";
    // The footer has its figures once a full tick has run with the share.
    ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().quality.video_kbps_target != 0; }));
  }

  // The far viewer's report, sent once for each full tick of Ann's session while `until`
  // does not hold; whether it came to hold within the cap.
  bool far_viewer_reports(const Json& report, const std::function<bool()>& until,
                          std::chrono::milliseconds cap = 30s) {
    Json m = report;
    m["t"] = "rx_stats";
    m["peer"] = kFarViewer;
    const std::string text = m.dump();
    uint64_t sent_at_tick = UINT64_MAX;
    return Relay::wait_until(
        [&] {
          if (until()) return true;
          const uint64_t tick = ann_.session()->full_ticks();
          if (tick != sent_at_tick) {
            sent_at_tick = tick;
            relay_.send_text_all(text);
          }
          return false;
        },
        cap);
  }

  // Bea's page asks for a key picture, as it does when it cannot decode what it was given.
  bool bea_page_ask_for_a_key_picture() const { return bea_.page().ok("request_keyframe").is_null(); }

  // Screen messages the relay has heard, from anyone (only Ann shares).
  size_t screen_messages_heard() const {
    size_t n = 0;
    for (const auto& m : relay_.binaries()) {
      const auto h = qv_engine::proto::Header::parse(m);
      if (h && h->kind == uint8_t(qv_engine::proto::Kind::kScreen)) ++n;
    }
    return n;
  }

  std::string ann_footer() const { return ann_.state().quality.words; }

  std::unique_ptr<session::SharePlatform> share_platform_ = session::make_x11_share_platform({});
  std::shared_ptr<PictureCount> bea_page_ = std::make_shared<PictureCount>();
  Member ann_, bea_;
  // Made after the members and gone before them: its share threads, which may hold a
  // member's session, are joined while the members' runtimes still exist.
  session::ThreadShareRunner share_runner_;
};

// A viewer that loses pictures and receives slowly makes the sharer back off: the target
// rate on Ann's footer drops and the footer says why.
TEST_F(WiredScreen, AViewerLosingPicturesLowersTheSharersRate) {
  ann_shares_to_bea();
  const bool backed_off = far_viewer_reports({{"lateMs", 0}, {"lost", 3}, {"kbps", 2000}}, [&] {
    const auto q = ann_.state().quality;
    return q.video_kbps_target <= 1400 && q.words.starts_with(kCongested);
  });
  EXPECT_TRUE(backed_off) << "target " << ann_.state().quality.video_kbps_target << " kbit/s, footer \""
                          << ann_footer() << "\"";
  // However slow the viewers, the rate keeps its floor of 100 kbit/s.
  EXPECT_GE(ann_.state().quality.video_kbps_target, 100u);
}

// A viewer far behind pauses the screen: Ann's footer says so and she sends no more of
// her screen to the room, not even the key picture Bea's page asks for; once no viewer
// lags any more the share goes on and the key picture reaches Bea's page.
TEST_F(WiredScreen, AViewerFarBehindPausesTheScreenUntilItCatchesUp) {
  ann_shares_to_bea();
  const Json far = {{"lateMs", 1600}, {"lost", 0}, {"kbps", 0}};
  ASSERT_TRUE(far_viewer_reports(
      far, [&] { return ann_footer().starts_with(kPaused); }, 60s))
      << "footer \"" << ann_footer() << "\", status " << ann_.state().status << ", sharing "
      << ann_.state().sharing;
  EXPECT_TRUE(bea_page_ask_for_a_key_picture());
  // Two ticks for what was on its way when the pause began, then four more with the far
  // viewer still behind: the relay hears no screen message from Ann in those four.
  uint64_t tick = ann_.session()->full_ticks();
  ASSERT_TRUE(far_viewer_reports(far, [&] { return ann_.session()->full_ticks() >= tick + 2; }));
  const size_t sent = screen_messages_heard();
  const size_t shown = bea_page_->pictures();
  tick = ann_.session()->full_ticks();
  ASSERT_TRUE(far_viewer_reports(far, [&] { return ann_.session()->full_ticks() >= tick + 4; }));
  EXPECT_EQ(screen_messages_heard(), sent) << "the screen was sent while it was paused";
  // The far viewer is gone; Bea, who lags by far less, is the only one reporting.
  EXPECT_TRUE(Relay::wait_until([&] { return bea_page_->pictures() > shown; }, 60s)) << "the share did not resume";
}

// Reports that do not read as a viewer's (no peer, a peer that is not a count, a text that
// is not an object) change nothing: each says its viewer is far behind, and yet Ann's
// screen is never paused and the share goes on.
TEST_F(WiredScreen, ReportsThatDoNotReadChangeNothing) {
  ann_shares_to_bea();
  for (const std::string& bad : {std::string(R"({"t":"rx_stats","lateMs":5000,"lost":9})"),
                                 std::string(R"({"t":"rx_stats","peer":-4,"lateMs":5000,"lost":9})"),
                                 std::string(R"({"t":"rx_stats","peer":"77","lateMs":5000})"),
                                 std::string(R"({"t":"rx_stats","peer":77.5,"lateMs":5000})"),
                                 std::string(R"({"t":"rx_stats","peer":77,"lateMs":5000)"),
                                 std::string(R"(["rx_stats",{"peer":77,"lateMs":5000}])")}) {
    relay_.send_text_all(bad);
  }
  // A pointer mark from Bea, sent after the reports, tells when Ann has read them all;
  // the footer of each of the next three full ticks is looked at.
  bea_.session()->send_point(4321, 7, "");
  ASSERT_TRUE(Relay::wait_until([&] {
    for (const auto& p : ann_.state().points)
      if (p.x == 4321) return true;
    return false;
  }));
  const uint64_t tick = ann_.session()->full_ticks();
  bool ever_paused = false;
  ASSERT_TRUE(Relay::wait_until([&] {
    ever_paused = ever_paused || ann_footer().starts_with(kPaused);
    return ann_.session()->full_ticks() >= tick + 3;
  }));
  EXPECT_FALSE(ever_paused);
  EXPECT_EQ(ann_.state().status, "live");
  // The share goes on: the key picture Bea's page asks for comes.
  const size_t shown = bea_page_->pictures();
  EXPECT_TRUE(bea_page_ask_for_a_key_picture());
  EXPECT_TRUE(Relay::wait_until([&] { return bea_page_->pictures() > shown; }, 60s)) << "the share stopped";
}

// The settings page's quality choice reaches the running share: the footer names it and
// the target rate comes down to what that quality allows.
TEST_F(WiredScreen, AQualityChosenWhileSharingCapsTheRate) {
  ann_shares_to_bea();
  ASSERT_EQ(ann_.state().quality.mode, "auto");
  EXPECT_TRUE(ann_.page().ok("settings_set", {{"settings", {{"quality", "saver"}}}}).is_null());
  EXPECT_TRUE(Relay::wait_until([&] {
    const auto q = ann_.state().quality;
    return q.mode == "saver" && q.video_kbps_target != 0 && q.video_kbps_target <= 1500;
  })) << ann_.state().quality.mode
      << " at " << ann_.state().quality.video_kbps_target << " kbit/s";
  // A name the settings do not know changes nothing.
  (void)ann_.page().call("settings_set", {{"settings", {{"quality", "ultra"}}}});
  const uint64_t tick = ann_.session()->full_ticks();
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.session()->full_ticks() >= tick + 1; }));
  EXPECT_EQ(ann_.state().quality.mode, "saver");
}

// Bea holds control and clicks: Ann's next picture carries the click back to her, and
// Bea's session measures how long the click took to show.
TEST_F(WiredScreen, AControllersClickComesBackInsideThePicture) {
  ann_shares_to_bea();
  const uint32_t bea = bea_.state().me;
  EXPECT_TRUE(bea_.page().ok("request_control").is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().control_requests.size() == 1; }));
  EXPECT_TRUE(
      ann_.page().ok("allow_control", {{"peer", bea}, {"mouseOnly", true}, {"forSession", false}}).is_null());
  ASSERT_TRUE(relay_heard("control_grant"));
  // The relay names the holder, as the service's relay does on a grant.
  relay_.send_text_all(Json{{"t", "control"}, {"peer", bea}, {"name", "Bea"}}.dump());
  ASSERT_TRUE(
      Relay::wait_until([&] { return bea_.state().i_have_control && ann_.state().control_holder == bea; }));
  ASSERT_EQ(bea_.session()->media_counts().c2p_count, 0u);

  const Json click = Json::array({{{"k", "move"}, {"x", 0x3000}, {"y", 0x3000}},
                                  {{"k", "btn"}, {"x", 0x3000}, {"y", 0x3000}, {"b", 0}, {"d", true}},
                                  {{"k", "btn"}, {"x", 0x3000}, {"y", 0x3000}, {"b", 0}, {"d", false}}});
  uint64_t clicked_at_tick = UINT64_MAX;
  EXPECT_TRUE(Relay::wait_until(
      [&] {
        if (bea_.session()->media_counts().c2p_count >= 1) return true;
        // A click is echoed by the next picture Ann encodes; one more goes each tick
        // until one has come back.
        if (const uint64_t tick = ann_.session()->full_ticks(); tick != clicked_at_tick) {
          clicked_at_tick = tick;
          EXPECT_TRUE(bea_.page().ok("send_input", {{"events", click}}).is_null());
        }
        return false;
      },
      30s))
      << "no click came back inside a picture";
}

}  // namespace
}  // namespace qv_app
