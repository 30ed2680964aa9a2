// Recording as the running program carries it: two application cores with the page
// commands the program installs join one room on the local service and relay. The owner
// records through the page's command; the other member's session shows who records until
// the recording stops, and the files come back in the stop's reply. A member who may not
// record is told so and the room hears nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/record/recording.hpp"
#include "base/clock.hpp"
#include "app/held_limits.hpp"
#include "app/live_room.hpp"
#include "app/pattern_camera.hpp"
#include "qv_engine/rec/rec_helper.hpp"
#include "testkit/relay.hpp"
#include "app/joined_slot.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "WiredRecording00000001";  // 22 characters

// The pages of one core: the "state" events it pushed, in order.
class StatePages final : public core::ShellHandle {
 public:
  bool emit(std::string_view event, std::string_view json) override {
    if (event != "state") return true;
    std::lock_guard lock(mu_);
    states_.push_back(Json::parse(json, nullptr, false));
    return true;
  }
  bool set_zoom(std::string_view, double) override { return false; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}
  // Whether the last state pushed shows this member recording.
  bool recording() const {
    std::lock_guard lock(mu_);
    return !states_.empty() && states_.back().is_object() && states_.back().value("my_rec", false);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Json> states_;
};

using testing::HeldLimits;

// The process clock, except that the first reading after arm() first runs a hook: the
// recording's start reads it once it has told the room, so the hook runs inside a start
// that is under way.
class ArmedClock final : public qv_base::Clock {
 public:
  int64_t now_us() const override {
    if (armed_.exchange(false)) hook_();
    return qv_base::SystemClock::instance().now_us();
  }
  int64_t wall_ms() const override { return qv_base::SystemClock::instance().wall_ms(); }
  void arm(std::function<void()> hook) {
    hook_ = std::move(hook);
    armed_.store(true);
  }

 private:
  mutable std::atomic<bool> armed_{false};
  std::function<void()> hook_;
};
// Outlives every recording that reads it.
ArmedClock g_armed_clock;

// A member, with the peers its session shows as recording.
struct Member : testing::LiveMember {
  std::vector<uint32_t> recording() const {
    std::vector<uint32_t> out;
    for (const auto& m : state().recording) out.push_back(m.peer);
    return out;
  }
};

class WiredRecording : public testing::LiveRoom {
 protected:
  void SetUp() override {
    open_room(kSid, "Wired recording");
    // No host named by the welcome: the kept room decides.
    plan(0, "musician");
    // The relay keeps the room as the service's does and announces who records. The first
    // member to connect (Ann) owns the session, the next is a musician.
    relay_.keep_room([seen = std::make_shared<std::atomic<int>>(0)](const std::string&) {
      const bool first = seen->fetch_add(1) == 0;
      return std::optional<testkit::RelayMember>(testkit::RelayMember{
          .uid = first ? 101 : 102, .name = first ? "Ann" : "Bea", .role = first ? "owner" : "musician"});
    });
    // Ann's pages keep the states pushed to them.
    make(ann_, {.token = "tok-ann", .name = "Ann", .handle = ann_pages_, .voice = false, .pages = true});
    make(bea_, setup("tok-bea", "Bea"));
  }
  void TearDown() override {
    // A recording still running is finished before its session goes.
    for (Member* m : {&ann_, &bea_}) {
      if (const auto r = qv_app::testing::recording_of(*m->app)) record::recorder::stop(*r);
    }
    LiveRoom::TearDown();
  }

  // A member with the page commands the program installs, and no sound devices.
  static testing::MemberSetup setup(const std::string& token, const std::string& name) {
    return {.token = token, .name = name, .voice = false, .pages = true};
  }

  std::shared_ptr<StatePages> ann_pages_ = std::make_shared<StatePages>();
  Member ann_, bea_;
};

TEST_F(WiredRecording, TheRoomSeesWhoRecordsUntilTheRecordingStops) {
  join(ann_);
  join(bea_);
  ASSERT_TRUE(
      Relay::wait_until([&] { return ann_.state().my_role == "owner" && bea_.state().peers.size() == 2; }));
  const uint32_t ann_id = ann_.state().me;

  // A member who is neither owner, co-host nor host may not record.
  ASSERT_EQ(bea_.state().my_role, "musician");
  const auto [refused_ok, refused] = bea_.page().call("rec_start", {{"picture", false}, {"stems", false}});
  EXPECT_FALSE(refused_ok);
  EXPECT_NE(refused.find("Only the owner, co-hosts and the host can record."), std::string::npos) << refused;

  const Json started = ann_.page().ok("rec_start", {{"picture", false}, {"stems", false}, {"stamp", "wired"}});
  ASSERT_TRUE(started.is_object()) << started.dump();
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.recording() == std::vector<uint32_t>{ann_id}; }));
  EXPECT_TRUE(ann_.state().my_rec);

  const Json stopped = ann_.page().ok("rec_stop");
  ASSERT_TRUE(stopped.is_object()) << stopped.dump();
  EXPECT_EQ(stopped.value("error", "?"), "");
  ASSERT_FALSE(stopped["files"].empty()) << stopped.dump();
  for (const Json& f : stopped["files"]) EXPECT_TRUE(std::filesystem::exists(f.get<std::string>())) << f;
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.recording().empty(); }));
  EXPECT_FALSE(ann_.state().my_rec);
}

// The last picture of a movie as RGB, through ffmpeg; empty when it cannot be read.
struct Still {
  size_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  std::array<int, 3> at(size_t x, size_t y) const {
    const uint8_t* p = &rgb[(y * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};
Still last_picture(const std::string& movie, const std::string& ppm) {
  if (!rec_test::run("ffmpeg -nostdin -v error -y -i '" + movie + "' -update 1 -pix_fmt rgb24 '" + ppm + "'"))
    return {};
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  Still s;
  int depth = 0;
  in >> magic >> s.width >> s.height >> depth;
  in.get();
  if (magic != "P6" || depth != 255) return {};
  s.rgb.resize(s.width * s.height * 3);
  in.read(reinterpret_cast<char*>(s.rgb.data()), std::streamsize(s.rgb.size()));
  if (!in) return {};
  return s;
}
void expect_near(std::array<int, 3> got, std::array<int, 3> want, const char* where) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 48) << where << ", channel " << i;
}

// The owner records reels from her page while Bea's camera runs: the reels movie is a
// portrait picture, and with no screen shared Bea's camera fills it, cut to its middle
// (red on the left, blue on the right, as her camera sees it).
TEST_F(WiredRecording, TheReelsMovieShowsAMembersCamera) {
  bea_.ctx->open_camera = testing::open_pattern_camera;
  join(ann_);
  join(bea_);
  ASSERT_TRUE(
      Relay::wait_until([&] { return ann_.state().my_role == "owner" && ann_.state().peers.size() == 2; }));
  const uint32_t bea_id = bea_.state().me;

  const Json started =
      ann_.page().ok("rec_start", {{"picture", false}, {"stems", false}, {"stamp", "reels"}, {"reels", true}});
  ASSERT_TRUE(started.is_object()) << started.dump();
  ASSERT_FALSE(started.value("reels_dir", "").empty()) << started.dump();
  EXPECT_TRUE(bea_.page().ok("camera_start", {{"camera", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until(
      [&] {
        const auto cams = ann_.state().cameras;
        return std::find(cams.begin(), cams.end(), bea_id) != cams.end();
      },
      30s));
  // Two more full ticks of Ann's session with Bea's camera coming in.
  const uint64_t tick = ann_.session()->full_ticks();
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.session()->full_ticks() >= tick + 2; }));

  const Json stopped = ann_.page().ok("rec_stop");
  ASSERT_TRUE(stopped.is_object()) << stopped.dump();
  EXPECT_EQ(stopped.value("error", "?"), "");
  std::string reels;
  for (const Json& f : stopped["files"])
    if (f.get<std::string>().ends_with(" - reels.mov")) reels = f.get<std::string>();
  ASSERT_FALSE(reels.empty()) << stopped.dump();
  EXPECT_TRUE(reels.starts_with(started.value("reels_dir", "?"))) << reels;

  std::map<std::string, std::string> v;
  for (int i = 0; i < 3 && v.empty(); ++i)
    if (auto st = rec_test::probe_stream(reels, i); st["codec_type"] == "video") v = st;
  ASSERT_FALSE(v.empty()) << "no picture in " << reels;
  EXPECT_EQ(v.at("width"), "720");
  EXPECT_EQ(v.at("height"), "1280");

  const Still still = last_picture(reels, (std::filesystem::path(reels).parent_path() / "last.ppm").string());
  ASSERT_EQ(still.width, 720u);
  ASSERT_EQ(still.height, 1280u);
  expect_near(still.at(180, 640), {255, 0, 0}, "left middle");
  expect_near(still.at(540, 640), {0, 0, 255}, "right middle");
  expect_near(still.at(180, 100), {255, 0, 0}, "left top");
  expect_near(still.at(540, 1180), {0, 0, 255}, "right bottom");
  EXPECT_TRUE(bea_.page().ok("camera_stop").is_null());
}

// A start the page was told is not answering, because its limit passed while the room's
// confirmation was awaited, records nothing afterwards: the room hears that nothing is
// recorded, no recording runs, and the page's state shows none.
TEST_F(WiredRecording, AStartAnsweredAsNotAnsweringRecordsNothing) {
  const auto& pages = ann_pages_;
  join(ann_);
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().my_role == "owner"; }));

  HeldLimits limits;
  core::dispatch::Dispatcher late(limits, nullptr);
  record::add_recording_commands(late, ann_.rec);
  ann_.rec->clock = &g_armed_clock;
  ASSERT_FALSE(pages->recording());
  g_armed_clock.arm([&] { limits.fire_all(); });
  const auto [ok, reply] =
      qv_test::DispatchCaller{&late}.call("rec_start", {{"picture", false}, {"stems", false}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply, Json("Starting the recording is not answering - please try again").dump());
  limits.finish();  // the start's end, before its dispatcher goes
  ann_.rec->clock = &qv_base::SystemClock::instance();
  EXPECT_EQ(qv_app::testing::recording_of(*ann_.app), nullptr);
  EXPECT_FALSE(record::recorder::is_recording());
  ASSERT_TRUE(Relay::wait_until([&] { return !relay_got("rec").empty(); }));
  EXPECT_TRUE(Relay::wait_until([&] { return !relay_got("rec").back().value("on", true); }))
      << "the room is not told that nothing records";
  EXPECT_TRUE(Relay::wait_until([&] { return !ann_.state().my_rec && !pages->recording(); }));
  // The page starts one afresh, as any other.
  EXPECT_TRUE(ann_.page().ok("rec_start", {{"picture", false}, {"stems", false}}).is_object());
  EXPECT_TRUE(ann_.page().ok("rec_stop").is_object());
}

// A leave that comes while a start awaits the room's confirmation takes the session's
// recording place with it: the start, confirmed, finds its session gone, ends the files
// it made and says so, and nothing goes on recording after the leave.
TEST_F(WiredRecording, AStartOutlivedByALeaveRecordsNothing) {
  join(ann_);
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().my_role == "owner"; }));
  ann_.rec->clock = &g_armed_clock;
  bool left = false;
  // Runs inside the start once it has asked the room: the room confirms, then the page
  // leaves through another of the core's threads.
  g_armed_clock.arm([&] {
    EXPECT_TRUE(Relay::wait_until([&] { return ann_.state().my_rec; }));
    left = ann_.page().ok("leave").is_null();
  });
  const auto [ok, reply] = ann_.page().call("rec_start", {{"picture", false}, {"stems", false}});
  ann_.rec->clock = &qv_base::SystemClock::instance();
  EXPECT_TRUE(left);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply, Json("not in a session").dump());
  EXPECT_FALSE(ann_.app->live_slot());
  EXPECT_FALSE(record::recorder::is_recording());
}

}  // namespace
}  // namespace qv_app
