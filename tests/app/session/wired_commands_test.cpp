// The page's session commands as the running program carries them: two application cores,
// each with the page commands the program installs, join one room that the local relay
// keeps as the service's relay does (Ann owns it and hosts; Bea joins as a musician, or as
// a co-host where the test says). Every
// command goes in as a page call; what is checked is the message the relay receives from
// that member and what the other member's page is then told.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/config.hpp"
#include "app/desktop/windows.hpp"
#include "app/record/recording.hpp"
#include "app/session/live/share.hpp"
#include "app/live_room.hpp"
#include "app/watched_share_platform.hpp"
#include "qv_engine/rec/rec_helper.hpp"
#include "qv_engine/session/session.hpp"
#include "testkit/relay.hpp"
#include "app/joined_slot.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "WiredCommandsSession01";  // 22 characters

using Member = testing::LiveMember;

// The pages of one core: the newest "state" event it pushed.
class StatePages final : public core::ShellHandle {
 public:
  bool emit(std::string_view event, std::string_view json) override {
    if (event != "state") return true;
    std::lock_guard lock(mu_);
    last_ = Json::parse(json, nullptr, false);
    return true;
  }
  bool set_zoom(std::string_view, double) override { return false; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}
  Json last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  Json last_;
};

// The desktop's windows as the shell would keep them: which are open.
class OpenWindows final : public desktop::windows::WindowShell {
 public:
  bool exists(std::string_view label) override {
    std::lock_guard lock(mu_);
    return open_.contains(std::string(label));
  }
  bool open(const shell::WindowSpec& window) override {
    std::lock_guard lock(mu_);
    return open_.insert(window.label).second;
  }
  void close(std::string_view label) override {
    std::lock_guard lock(mu_);
    open_.erase(std::string(label));
  }
  void show(std::string_view) override {}
  void place(std::string_view, const desktop::windows::Rect&) override {}
  void request_attention(std::string_view) override {}
  std::optional<desktop::windows::Rect> screen_of(std::string_view) override { return std::nullopt; }

 private:
  std::mutex mu_;
  std::set<std::string> open_;
};

// The shell's main loop: work runs at once on the caller's thread; timed work (the frame's
// following of a moving window) never comes due.
class MainAtOnce final : public desktop::windows::Scheduler {
 public:
  void on_main(std::function<void()> work) override { work(); }
  void after_ms(int64_t, std::function<void()>) override {}
};

// The machine's screen capture, with a note of whether each capture shows the pointer.
class PointerNotingPlatform final : public testing::WatchedSharePlatform {
 public:
  size_t captures() const {
    std::lock_guard lock(mu_);
    return pointers_.size();
  }
  // Whether the newest capture shows the pointer.
  bool newest_shows_pointer() const {
    std::lock_guard lock(mu_);
    return !pointers_.empty() && pointers_.back()->load();
  }

 private:
  class Noted final : public qv_platform::Capture {
   public:
    Noted(std::unique_ptr<qv_platform::Capture> c, std::shared_ptr<std::atomic<bool>> shown)
        : c_(std::move(c)), shown_(std::move(shown)) {}
    void stop() override { c_->stop(); }
    bool failed() const override { return c_->failed(); }
    void resize(double w, double h) override { c_->resize(w, h); }
    void set_cursor(bool show) override {
      shown_->store(show);
      c_->set_cursor(show);
    }
    void set_region(double x, double y, double w, double h) override { c_->set_region(x, y, w, h); }

   private:
    std::unique_ptr<qv_platform::Capture> c_;
    std::shared_ptr<std::atomic<bool>> shown_;
  };
  std::unique_ptr<qv_platform::Capture> started(std::unique_ptr<qv_platform::Capture> c) override {
    auto shown = std::make_shared<std::atomic<bool>>(true);  // a capture starts with the pointer
    {
      std::lock_guard lock(mu_);
      pointers_.push_back(shown);
    }
    return std::make_unique<Noted>(std::move(c), std::move(shown));
  }
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<std::atomic<bool>>> pointers_;
};

class WiredSessionCommands : public testing::LiveRoom {
 protected:
  void SetUp() override {
    open_room(kSid, "Wired commands", true);
    // The room names members "user <peer>"; their roles come from the plans of join_both.
    relay_.keep_room([](const std::string&) { return std::optional<testkit::RelayMember>(); });
    for (auto [m, token, name] : {std::tuple{&ann_, "tok-ann", "Ann"}, std::tuple{&bea_, "tok-bea", "Bea"}}) {
      auto pages = std::make_shared<StatePages>();
      (m == &ann_ ? ann_pages_ : bea_pages_) = pages;
      make(*m, {.token = token,
                .name = name,
                .share = share_platform_.get(),
                .runner = &share_runner_,
                .handle = pages,
                .voice = false,
                .pages = true});
    }
  }

  // Ann joins first, owns the room and hosts; Bea joins in `bea_role`; both see each other.
  void join_both(const std::string& bea_role = "musician") {
    plan(1, "owner");
    EXPECT_TRUE(ann_.page().ok("join", {{"sid", kSid}, {"title", "Wired commands"}}).is_null());
    ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().status == "live" && ann_.state().i_am_host; }));
    plan(1, bea_role);
    EXPECT_TRUE(bea_.page().ok("join", {{"sid", kSid}, {"title", "Wired commands"}}).is_null());
    ASSERT_TRUE(
        Relay::wait_until([&] { return ann_.state().peers.size() == 2 && bea_.state().peers.size() == 2; }));
    bea_uid_ = 0;
    for (const auto& p : ann_.state().peers)
      if (p.peer == bea_.state().me) bea_uid_ = p.uid;
    ASSERT_GT(bea_uid_, 0);
  }

  // Ann shares her screen from the page; Bea sees it with its size.
  void ann_shares() {
    EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
    ASSERT_TRUE(Relay::wait_until([&] { return bea_.state().screen_on && bea_.state().screen_w > 0; }));
  }

  // Whether the newest state a member's pages were given says `key` is `value`.
  static bool page_shows(const StatePages& pages, const char* key, const Json& value) {
    return Relay::wait_until([&] {
      const Json s = pages.last();
      return s.is_object() && s.value(key, Json()) == value;
    });
  }

  int64_t bea_uid_ = 0;  // Bea's account as the room names it
  std::shared_ptr<StatePages> ann_pages_, bea_pages_;

  std::unique_ptr<PointerNotingPlatform> share_platform_ = std::make_unique<PointerNotingPlatform>();
  Member ann_, bea_;
  session::ThreadShareRunner share_runner_;  // made after the members, gone before them
};

// A page's title of 8 MB is taken as its first 120 characters, counted as characters.
TEST_F(WiredSessionCommands, AJoinKeepsTheFirst120CharactersOfAHugeTitle) {
  std::string title;
  while (title.size() < (size_t(8) << 20)) title += "\xc3\xa9t\xc3\xa9 ";  // "été "
  EXPECT_TRUE(ann_.page().ok("join", {{"sid", kSid}, {"title", title}}).is_null());
  const auto slot = ann_.app->live_slot();
  ASSERT_TRUE(slot);
  std::string want;
  for (int i = 0; i < 30; ++i) want += "\xc3\xa9t\xc3\xa9 ";
  EXPECT_EQ(slot->joined.title, want);
}

// Each command a page sends leaves its member as the room's message with the page's
// arguments, cleaned where the command cleans them.
TEST_F(WiredSessionCommands, EachPageCommandReachesTheRoomAsItsMessage) {
  join_both();
  const uint32_t bea = bea_.state().me;
  struct Case {
    const char* name;
    Member* sender;
    std::string command;
    Json args;
    std::string type;
    Json fields;  // what the message must carry
  };
  const Case kCases[] = {
      {"hand up", &bea_, "raise_hand", {{"up", true}}, "hand", {{"up", true}}},
      {"mute all", &ann_, "mute_all", {{"on", true}}, "mute_all", {{"on", true}}},
      {"let talk",
       &ann_,
       "grant_speak",
       {{"uid", bea_uid_}, {"allow", true}},
       "speak_grant",
       {{"uid", bea_uid_}, {"allow", true}}},
      {"uid beyond 32 bits",
       &ann_,
       "voice_permit",
       {{"uid", 5'000'000'000LL}, {"allow", false}},
       "voice_permit",
       {{"uid", 5'000'000'000LL}, {"allow", false}}},
      {"all hands down", &ann_, "lower_all_hands", Json::object(), "hand_lower", Json::object()},
      {"unmute", &bea_, "set_muted", {{"muted", false}}, "voice_state", {{"muted", false}}},
      {"key picture", &bea_, "request_keyframe", Json::object(), "kf_request", Json::object()},
      {"control asked", &bea_, "request_control", Json::object(), "control_request", Json::object()},
      {"control cancelled",
       &bea_,
       "cancel_control_request",
       Json::object(),
       "control_cancel",
       {{"reason", "cancelled"}}},
      {"control refused", &ann_, "deny_control", {{"peer", bea}}, "control_deny", {{"peer", bea}}},
      {"control taken back",
       &ann_,
       "revoke_control",
       {{"reason", "user left!"}},
       "control_revoke",
       {{"reason", "userleft"}}},
      {"point",
       &bea_,
       "send_point",
       {{"x", 70000}, {"y", 5}, {"tag", "12:34.5 bar"}},
       "point",
       {{"x", 65535}, {"y", 5}, {"tag", "12:34.5"}}},
      {"sound stopped", &ann_, "sound_stop_peer", {{"peer", bea}}, "sound_stop", {{"peer", bea}}},
      {"sound policy", &ann_, "sound_policy", {{"who", "everyone"}}, "sound_policy", {{"who", "everyone"}}},
      {"back to back", &ann_, "b2b_start", {{"peer", bea}}, "b2b_start", {{"with", bea}}},
      {"back to back ends", &ann_, "b2b_stop", Json::object(), "b2b_stop", Json::object()},
      {"hand over", &ann_, "b2b_hand", {{"bars", 0}}, "b2b_hand", Json::object()},
      {"host asked for", &bea_, "host_request", Json::object(), "host_request", Json::object()},
      // Last: the relay may hand the role on.
      {"host given", &ann_, "give_host", {{"peer", bea}}, "host_give", {{"peer", bea}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = relay_got(c.type).size();
    const auto [ok, reply] = c.sender->page().call(c.command, c.args);
    EXPECT_TRUE(ok) << reply;
    ASSERT_TRUE(Relay::wait_until([&] { return relay_got(c.type).size() > before; })) << c.command;
    const Json got = relay_got(c.type).back();
    for (const auto& [key, value] : c.fields.items()) EXPECT_EQ(got.value(key, Json()), value) << key;
  }
}

// A raised hand crosses the room: the host's page lists it with the member's account, and
// the host's dismissal leaves the list and reaches the room with that account.
TEST_F(WiredSessionCommands, AHandIsRaisedSeenAndDismissedThroughThePages) {
  join_both();
  const uint32_t bea = bea_.state().me;
  EXPECT_TRUE(bea_.page().ok("raise_hand", {{"up", true}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] {
    const auto hands = ann_.state().hands;
    return hands.size() == 1 && hands[0].peer == bea && hands[0].uid == bea_uid_;
  }));

  EXPECT_TRUE(ann_.page().ok("dismiss_hand", {{"peer", bea}}).is_null());
  EXPECT_TRUE(Relay::wait_until([&] { return ann_.state().hands.empty(); }));
  ASSERT_TRUE(Relay::wait_until([&] { return !relay_got("hand_lower").empty(); }));
  EXPECT_EQ(relay_got("hand_lower").back().value("uid", int64_t{0}), bea_uid_);
}

// Remote control asked for and granted through the pages: the host sees the request with
// the asker's name as the room gives it, the grant for the session remembers the asker's
// account, the room hears the grant for that member and announces the new holder to both,
// and the holder's giving back leaves nobody holding it.
TEST_F(WiredSessionCommands, ControlIsAskedForAndGrantedForTheSessionThroughThePages) {
  join_both();
  const uint32_t bea = bea_.state().me;
  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return bea_.state().screen_on; }));

  EXPECT_TRUE(bea_.page().ok("request_control").is_null());
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.state().control_requested; })) << bea_.state().control_note;
  ASSERT_TRUE(Relay::wait_until([&] {
    const auto r = ann_.state().control_requests;
    return r.size() == 1 && r[0].first == bea && r[0].second == "user " + std::to_string(bea);
  }));

  EXPECT_TRUE(
      ann_.page().ok("allow_control", {{"peer", bea}, {"mouseOnly", true}, {"forSession", true}}).is_null());
  {
    std::lock_guard lock(ann_.app->auto_allow_mutex);
    ASSERT_EQ(ann_.app->auto_allow.count(bea_uid_), 1u);
    EXPECT_TRUE(ann_.app->auto_allow.at(bea_uid_));
  }
  ASSERT_TRUE(Relay::wait_until([&] { return !relay_got("control_grant").empty(); }));
  EXPECT_EQ(relay_got("control_grant").back().value("peer", 0u), bea);
  EXPECT_TRUE(Relay::wait_until([&] { return ann_.state().control_requests.empty(); }));
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.state().i_have_control && ann_.state().control_holder == bea; }))
      << bea_.state().control_note;
  EXPECT_TRUE(bea_.page().ok("revoke_control", {{"reason", "given_back"}}).is_null());
  EXPECT_TRUE(Relay::wait_until([&] { return !bea_.state().i_have_control && ann_.state().control_holder == 0; }));

  // Leaving the session forgets the allowance.
  EXPECT_TRUE(ann_.page().ok("leave").is_null());
  std::lock_guard lock(ann_.app->auto_allow_mutex);
  EXPECT_TRUE(ann_.app->auto_allow.empty());
}

// A member records the host's shared screen from the page: the room confirms the recording
// to everyone (the host's page lists who records), a recording the room stops showing
// pauses and is asked for again, the movie holds the host's screen, and stopping tells the
// room and reports the files.
TEST_F(WiredSessionCommands, AViewerRecordsTheHostsScreenAndTheRoomKnows) {
  join_both("cohost");
  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return bea_.state().screen_on && bea_.state().screen_w > 0; }));
  const uint32_t w = bea_.state().screen_w, h = bea_.state().screen_h;

  const Json started =
      bea_.page().ok("rec_start", {{"picture", true}, {"stems", false}, {"stamp", "2026-01-02 03-04"}});
  ASSERT_TRUE(started.is_object()) << started.dump();
  EXPECT_EQ(started.value("reels_dir", "?"), "");
  EXPECT_TRUE(started.value("dir", "").ends_with("2026-01-02 03-04 Wired commands")) << started.dump();
  EXPECT_TRUE(bea_.state().my_rec);
  ASSERT_TRUE(Relay::wait_until([&] {
    const auto r = ann_.state().recording;
    return r.size() == 1 && r[0].uid == bea_uid_;
  }));

  const auto pictures = [&] {
    const auto r = qv_app::testing::recording_of(*bea_.app);
    return r ? r->status().pictures : uint64_t{0};
  };
  // The virtual screen stands still: the key picture the start asked the sharer for is
  // what certainly comes.
  ASSERT_TRUE(Relay::wait_until([&] { return pictures() >= 1; }, 60s)) << pictures() << " pictures";

  // The room stops showing Bea as recording: her recording pauses and she asks the room
  // again, which confirms; the recording goes on.
  const auto asks = [&] {
    size_t n = 0;
    for (const Json& j : relay_got("rec")) n += j.value("on", false) ? 1 : 0;
    return n;
  };
  const size_t asked = asks();
  const auto status = [&] { return bea_.page().ok("rec_status"); };
  relay_.send_text_all(
      Json{{"t", "rec"}, {"peer", bea_.state().me}, {"on", false}, {"uid", bea_uid_}, {"name", "Bea"}}.dump());
  ASSERT_TRUE(Relay::wait_until([&] { return asks() > asked; })) << "Bea did not ask the room again";
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.state().my_rec && !status().value("paused", true); }))
      << status().dump();

  const Json stopped = bea_.page().ok("rec_stop");
  ASSERT_TRUE(stopped.is_object()) << stopped.dump();
  EXPECT_EQ(stopped.value("error", "?"), "");
  EXPECT_EQ(stopped.value("dir", ""), started.value("dir", "?"));
  std::string movie;
  for (const auto& f : stopped["files"])
    if (f.get<std::string>().ends_with(".mov")) movie = f.get<std::string>();
  ASSERT_FALSE(movie.empty()) << stopped.dump();
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().recording.empty(); }));
  EXPECT_EQ(relay_got("rec").back().value("on", true), false);
  EXPECT_EQ(bea_.page().ok("rec_status"), Json({{"on", false}}));

  std::map<std::string, std::string> v;
  for (int i = 0; i < 3 && v.empty(); ++i)
    if (auto st = rec_test::probe_stream(movie, i); st["codec_type"] == "video") v = st;
  ASSERT_FALSE(v.empty()) << "no picture in " << movie;
  EXPECT_EQ(v.at("width"), std::to_string(w));
  EXPECT_EQ(v.at("height"), std::to_string(h));
}

// The page's camera chunks turn the member's own camera on in its page's state; the page's
// camera_off takes it out again. A refused control request leaves a note on the asker's
// page, which the page's dismiss_note clears.
TEST_F(WiredSessionCommands, ThePageTurnsItsCameraOffAndDismissesItsNote) {
  join_both();
  const auto chunk = [&](bool key) {
    auto replies = std::make_shared<qv_test::Replies>();
    auto call = qv_test::make_raw_call("send_camera", std::vector<uint8_t>(600, 0x5a), replies);
    call.headers = {{"x-key", key ? "1" : "0"}, {"x-w", "320"}, {"x-h", "180"}};
    EXPECT_TRUE(bea_.dispatcher->invoke_handler(call));
    EXPECT_TRUE(replies->wait_count(1));
    return replies->only();
  };
  EXPECT_EQ(chunk(true), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_TRUE(page_shows(*bea_pages_, "my_camera", true)) << bea_pages_->last().dump();
  EXPECT_EQ(chunk(false), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_TRUE(bea_.page().ok("camera_off").is_null());
  EXPECT_TRUE(page_shows(*bea_pages_, "my_camera", false)) << bea_pages_->last().dump();
  EXPECT_FALSE(bea_.state().my_camera);

  ann_shares();
  EXPECT_TRUE(bea_.page().ok("request_control").is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().control_requests.size() == 1; }));
  EXPECT_TRUE(ann_.page().ok("deny_control", {{"peer", bea_.state().me}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] {
    const Json s = bea_pages_->last();
    return s.is_object() && s.value("control_note", "").ends_with("said no to your control request");
  })) << bea_pages_->last().dump();
  EXPECT_TRUE(bea_.page().ok("dismiss_note").is_null());
  EXPECT_TRUE(page_shows(*bea_pages_, "control_note", "")) << bea_pages_->last().dump();
}

// A viewer's page says how much of the host's screen it needs and how its pictures render:
// the need leaves the viewer in its reports to the room, the host sizes and crops its
// pictures by it, and the render figures are in the viewer's diagnostics.
TEST_F(WiredSessionCommands, AViewersNeedReachesTheHostAndItsFiguresTheDiagnostics) {
  join_both();
  ann_shares();
  ASSERT_GT(ann_.state().screen_w, 1280u) << "the virtual screen is wider than the need";

  EXPECT_TRUE(bea_.page().ok("set_view_need", {{"w", 640}, {"h", 360}, {"view", {0.0, 0.0, 0.5, 0.5}}}).is_null());
  const auto needs = [&] {
    std::vector<Json> out;
    for (const Json& r : relay_got("rx_stats"))
      if (r.value("needW", 0) == 640) out.push_back(r);
    return out;
  };
  ASSERT_TRUE(Relay::wait_until([&] { return !needs().empty(); })) << relay_got("rx_stats").size() << " reports";
  const Json report = needs().front();  // only the viewer reports
  EXPECT_EQ(report.value("needH", 0), 360) << report.dump();
  EXPECT_EQ(report.value("vx", -1), 0);
  EXPECT_EQ(report.value("vy", -1), 0);
  EXPECT_EQ(report.value("vw", -1), 5000);
  EXPECT_EQ(report.value("vh", -1), 5000);
  // The host's encoder is planned for the width the viewer needs, over the part it sees.
  EXPECT_TRUE(Relay::wait_until([&] { return ann_.session()->media_counts().target_width == 640; }))
      << ann_.session()->media_counts().target_width;
  EXPECT_TRUE(Relay::wait_until([&] {
    const auto crop = ann_.session()->media_counts().crop;
    return crop && crop->width < ann_.state().screen_w && crop->height < ann_.state().screen_h;
  }));

  // The page sends its figures every two seconds while it shows the picture.
  const Json stats = {{"w", 640}, {"h", 360}, {"fps_decoded", 29}, {"decode_ms", 4.5}, {"fps_rendered", 28}};
  std::string recent;
  EXPECT_TRUE(Relay::wait_until(
      [&] {
        EXPECT_TRUE(bea_.page().ok("diag_view", {{"stats", stats}}).is_null());
        recent = bea_.page().ok("diag_recent").get<std::string>();
        return recent.find("rx 640x360") != std::string::npos &&
               recent.find("29 decoded (4.5 ms), 28 drawn") != std::string::npos;
      },
      30s))
      << recent;
}

// While someone controls the sharer's screen its picture shows no local pointer, also in a
// capture started then: the screen picked again under control starts without the pointer,
// and it comes back when control ends. The desktop's control windows follow Ann's session
// states, as the program wires them.
TEST_F(WiredSessionCommands, ACaptureStartedUnderRemoteControlHidesTheSharersPointer) {
  auto controller = std::make_shared<desktop::windows::Controller>(desktop::windows::Deps{
      .app = ann_.app,
      .shell = std::make_shared<OpenWindows>(),
      .scheduler = std::make_shared<MainAtOnce>(),
      .target = ann_.ctx->share->share_target,
      .set_cursor = [share = ann_.ctx->share](bool visible) { session::set_share_cursor(*share, visible); }});
  ann_.ctx->sync_windows = [controller](const qv_engine::session::UiState& s) { controller->on_state(s); };
  join_both();
  ann_shares();
  ASSERT_EQ(share_platform_->captures(), 1u);
  EXPECT_TRUE(share_platform_->newest_shows_pointer());

  const uint32_t bea = bea_.state().me;
  EXPECT_TRUE(bea_.page().ok("request_control").is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().control_requests.size() == 1; }));
  EXPECT_TRUE(ann_.page().ok("allow_control", {{"peer", bea}, {"mouseOnly", false}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return !relay_got("control_grant").empty(); }));
  // The relay names the new holder to the room, as the service's relay does on a grant.
  relay_.send_text_all(Json{{"t", "control"}, {"peer", bea}, {"name", "Bea"}}.dump());
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().control_holder == bea; }));
  EXPECT_TRUE(Relay::wait_until([&] { return !share_platform_->newest_shows_pointer(); }));

  // The screen picked again while Bea controls it.
  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  ASSERT_EQ(share_platform_->captures(), 2u);
  EXPECT_FALSE(share_platform_->newest_shows_pointer());

  EXPECT_TRUE(ann_.page().ok("revoke_control", {{"reason", "done"}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return !relay_got("control_revoke").empty(); }));
  relay_.send_text_all(Json{{"t", "control"}, {"peer", 0}}.dump());
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().control_holder == 0; }));
  EXPECT_TRUE(Relay::wait_until([&] { return share_platform_->newest_shows_pointer(); }));
}

// A control request the sharer is shown is what the request window asks about: who asks,
// on which screen and how long is left; once refused there is none, and the window closes.
TEST_F(WiredSessionCommands, TheRequestWindowAsksAboutTheRequestItShows) {
  // The desktop's control windows follow Ann's session states, as the program wires them.
  auto shell = std::make_shared<OpenWindows>();
  auto controller = std::make_shared<desktop::windows::Controller>(
      desktop::windows::Deps{.app = ann_.app,
                             .shell = shell,
                             .scheduler = std::make_shared<MainAtOnce>(),
                             .target = ann_.ctx->share->share_target});
  ann_.ctx->sync_windows = [controller](const qv_engine::session::UiState& s) { controller->on_state(s); };
  join_both();
  EXPECT_TRUE(ann_.page().ok("control_request_info").is_null());
  ann_shares();
  const uint32_t bea = bea_.state().me;

  EXPECT_TRUE(bea_.page().ok("request_control").is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return shell->exists(core::config::kControlRequest); }));
  const Json info = ann_.page().ok("control_request_info");
  ASSERT_TRUE(info.is_object()) << info.dump();
  EXPECT_EQ(info.value("peer", 0u), bea);
  EXPECT_EQ(info.value("name", ""), "user " + std::to_string(bea));
  EXPECT_EQ(info.value("display", "?"), ann_.state().screen_label);
  EXPECT_EQ(info.value("avatar", "?"), "");
  const int left = info.value("left", -1);
  EXPECT_TRUE(left > 0 && left <= 60) << left;

  EXPECT_TRUE(ann_.page().ok("deny_control", {{"peer", bea}}).is_null());
  EXPECT_TRUE(Relay::wait_until([&] { return !shell->exists(core::config::kControlRequest); }));
  EXPECT_TRUE(ann_.page().ok("control_request_info").is_null());
}

}  // namespace
}  // namespace qv_app
