// The asynchronous commands' own failure texts, through the real dispatcher, against the
// local service where a command talks to it; the fixes around sign-out, the pairing page
// and the sound share.
#include "app/desktop/async_commands.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/core/applog.hpp"
#include "app/account/account.hpp"
#include "app/session/joining.hpp"
#include "app/session/share_picker.hpp"
#include "app/core/keychain.hpp"
#include "base/seams.hpp"
#include "app/call_capture.hpp"
#include "app/home.hpp"
#include "app/service_app.hpp"
#include "temp_dir.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"

namespace qv_app::session {
namespace {

using qv_test::Replies;

// Has nothing to do: the one frame a test may need is delivered by FakePlatform while the capture
// is being started.
struct FakeCapture final : session::Capture {
  void stop() override {}
  bool failed() const override { return false; }
  void resize(double, double) override {}
  void set_cursor(bool) override {}
  void set_region(double, double, double, double) override {}
};

// By default the display can be reached but has no targets, so a test that wants something to
// share must fill targets first.
struct FakePlatform final : session::SharePlatform {
  bool screen_access() override { return access; }
  std::vector<session::Monitor> capture_targets() override { return targets; }
  std::vector<session::Monitor> windows() override { return {}; }
  std::optional<qv_platform::Bounds> window_bounds(std::string_view) override { return std::nullopt; }
  std::expected<std::unique_ptr<session::Capture>, std::string> start_capture(const session::Monitor&, uint32_t,
                                                                              session::FrameCallback cb) override {
    // The error wins over the frame: a start that fails never calls back.
    if (!start_error.empty()) return std::unexpected(start_error);
    if (give_frame) {
      // Two rows of two pixels at four bytes each give a stride of 8 and 16 bytes in all. The
      // buffer dies at the end of this block, so a callback that wants the picture later has to
      // copy it.
      const qv_base::Bytes frame(16, 0x40);
      // Called before the capture is returned and on the caller's own thread, so the receiver must
      // be ready for a frame while start_capture is still running.
      cb(qv_base::ByteView(frame), 2, 2, 8);
    }
    return std::make_unique<FakeCapture>();
  }
  std::optional<std::pair<double, double>> pointer() override { return std::nullopt; }

  bool access = true;
  bool give_frame = true;
  std::vector<session::Monitor> targets;
  std::string start_error;
};

// Drops the task it is given, so no share loop runs beside the test.
struct NoRunner final : session::ShareRunner {
  void run(std::string, std::shared_ptr<session::ShareTask>) override {}
};

// Adds one to a shared count while it exists. Tests hold the same count and can tell from it
// whether a capture was really destroyed, not merely told to stop.
struct CountedCapture final : voice::SoundCapture {
  explicit CountedCapture(std::shared_ptr<int> alive) : alive_(std::move(alive)) { ++*alive_; }
  ~CountedCapture() override { --*alive_; }
  std::shared_ptr<int> alive_;
};

// Lists a single application and notes what each start asked for. With allowed, list_error and
// start_error a test picks the step that fails.
struct FakeSound final : voice::SoundPlatform {
  bool access() override { return allowed; }
  std::expected<std::vector<voice::AudioApp>, std::string> apps() override {
    if (!list_error.empty()) return std::unexpected(list_error);
    return std::vector<voice::AudioApp>{{"org.synth", "Synth", 42}};
  }
  std::expected<std::unique_ptr<voice::SoundCapture>, std::string> start(
      const voice::SoundTarget& t, std::shared_ptr<voice::SoundRing> ring) override {
    // Noted before the error is looked at, so failed starts are in the lists as well. The gain is
    // read from the ring at this moment, which means the command must have set it before starting
    // the capture.
    targets.push_back(t);
    gains.push_back(ring->gain());
    if (!start_error.empty()) return std::unexpected(start_error);
    return std::make_unique<CountedCapture>(alive);
  }
  bool allowed = true;
  std::string list_error;
  std::string start_error;
  std::vector<voice::SoundTarget> targets;
  std::vector<float> gains;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

// One object plays both the share side and the sound side of a session, so one pointer fills both
// ports. The sound side keeps its state in sounding; starting a share succeeds without doing
// anything.
struct FakeLive final : session::ShareSession, voice::SoundSession {
  bool screen_locked() override { return locked; }
  bool sharing() override { return false; }
  std::expected<void, std::string> start_share_with(const std::string&, uint32_t, uint32_t,
                                                    const std::optional<std::string>&) override {
    return {};
  }
  void send_cursor(std::optional<std::pair<uint16_t, uint16_t>>) override {}
  void set_screen_paused(std::string_view) override {}
  void set_share_note(std::string_view) override {}
  void stop_share() override { ++share_stops; }
  void push_screen_frame(qv_base::ByteView, size_t, size_t, size_t) override {}
  std::expected<void, std::string> start_sound(std::vector<std::shared_ptr<voice::SoundRing>>,
                                               const std::string& label) override {
    // The label is kept even when the session then refuses, so labels lists attempts, not running
    // shares.
    labels.push_back(label);
    if (!refusal.empty()) return std::unexpected(refusal);
    sounding = true;
    return {};
  }
  void stop_sound() override { sounding = false, ++sound_stops; }

  bool locked = false;
  std::string refusal;
  bool sounding = false;
  int sound_stops = 0;
  int share_stops = 0;
  std::vector<std::string> labels;
};

// A primary 640 by 480 target. For a window, a test changes the fields of a copy.
session::Monitor display(std::string id) {
  session::Monitor m;
  m.id = std::move(id);
  m.name = "Display 1";
  m.width = 640, m.height = 480, m.w = 640, m.h = 480;
  m.primary = true;
  return m;
}

// Everything is public because the rows of FailureTexts hold functions that work on the fixture
// through a reference to this class; protected members could not be reached that way from a test's
// derived class.
class AsyncCommands : public testing::PrivateHome {
 public:
  void SetUp() override {
    PrivateHome::SetUp();
    core::applog::init(core::kVersion);
    // FailureTexts runs SetUp again for each row on the same object, and member initialisers run
    // just once. A fake changed by one row therefore has to be put back here, or the next row
    // would inherit its errors.
    platform_ = FakePlatform{};
    sound_ = FakeSound{};
    live_ = std::make_shared<FakeLive>();
    joined_ = false;
    opened_.clear();
    // Has to happen in every SetUp, because TearDown resets the seams and takes the route with it.
    service_.route_here();
    app_ = qv_test::service_app(core::keychain::file_keychain(keys() + "/keychain.json"));
    ctx_ = std::make_shared<CommandContext>();
    ctx_->app = app_;
    ctx_->open_url = [this](const std::string& url) { opened_.push_back(url); };
    ctx_->computer_name = [] { return std::string("Studio PC"); };
    ctx_->share_platform = &platform_;
    ctx_->share_runner = &runner_;
    ctx_->sound_platform = &sound_;
    // Asked at the time of a command, so a test can set joined_ after SetUp. Without it the
    // commands get the error "not in a session".
    ctx_->live = [this]() -> std::expected<LivePorts, std::string> {
      if (!joined_) return std::unexpected(std::string("not in a session"));
      return LivePorts{.share = live_, .sound = live_, .host_release = [this] { ++host_releases_; }};
    };
    // Commands run on these two threads, not on the test's, which is why call() has to wait for
    // the reply.
    pool_ = core::dispatch::make_pool_runner(2);
    dispatcher_ = std::make_unique<core::dispatch::Dispatcher>(*pool_, nullptr);
    desktop::add_async_commands(*dispatcher_, ctx_);
  }
  void TearDown() override {
    // The dispatcher was built on the pool and goes first. The App's runtime stops after both, and
    // the base class, which owns the home folder, comes last.
    dispatcher_.reset();
    pool_.reset();
    app_->runtime->stop();
    qv_base::seams::reset();
    core::applog::shutdown();
    PrivateHome::TearDown();
  }
  // Waits for the first reply and returns it as raw JSON. Failure texts keep their quotes here, so
  // expected ones are wrapped with text().
  std::pair<bool, std::string> call(const std::string& name, const std::string& json) {
    auto r = std::make_shared<Replies>();
    auto c = qv_test::make_call(name, json, r);
    EXPECT_TRUE(dispatcher_->invoke_handler(c));
    EXPECT_TRUE(r->wait_count(1));
    return r->only();
  }
  // Sets the token in memory only: nothing is written to the keychain and the service is not told.
  // A test that needs either must add it, with save_device_token or add_token.
  void sign_in() { app_->token = core::DeviceToken{"dev-token-1", "Ada Test", "ada"}; }
  // The folder of the App's keychain file.
  std::string keys() const { return root() + "/keys"; }

  testkit::Service service_;
  std::shared_ptr<core::App> app_;
  std::shared_ptr<CommandContext> ctx_;
  FakePlatform platform_;
  NoRunner runner_;
  FakeSound sound_;
  std::shared_ptr<FakeLive> live_ = std::make_shared<FakeLive>();
  bool joined_ = false;
  int host_releases_ = 0;
  std::vector<std::string> opened_;
  // Declared before dispatcher_ so that the dispatcher is also destroyed first when the fixture
  // itself goes away.
  std::unique_ptr<core::dispatch::TaskRunner> pool_;
  std::unique_ptr<core::dispatch::Dispatcher> dispatcher_;
};

// The JSON form of a string, quotes and escapes included, as a reply carries it.
std::string text(std::string_view t) { return nlohmann::json(t).dump(); }

// Each row is one command on a fresh fixture with its expected reply. Most rows set up just enough
// to get past the earlier checks of a command, so the text also shows which check comes first:
// start_share, for instance, asks for a session before it looks at the display.
TEST_F(AsyncCommands, FailureTexts) {
  struct Case {
    // Shown when a row fails, and also used below to pick out the rows that have an extra check.
    // Renaming such a row would silently switch its check off.
    const char* name;
    // May be empty; the loop tests it before calling.
    std::function<void(AsyncCommands&)> setup;
    std::string command;
    std::string args;
    bool ok;
    // Empty means that only the beginning of the reply is compared, for a message whose end is the
    // JSON reader's own wording.
    std::string reply;
  };
  // 22 characters, the length a session id must have. The first row is one short; the second has
  // the right length but contains a dot, which is refused as well.
  const std::string sid = "AAAAAAAAAAAAAAAAAAAAAA";
  const std::string app_spec = R"({"spec":{"mode":"app","app":"org.synth","app_name":"Synth"}})";
  auto in_session = [](AsyncCommands& t) { t.joined_ = true; };
  const Case kCases[] = {
      {"join_short_id", {}, "join", R"({"sid":"AAAAAAAAAAAAAAAAAAAAA"})", false, text("bad session")},
      {"join_id_with_dot", {}, "join", R"({"sid":"AAAAAAAAAAAAAAAAAAAA.A"})", false, text("bad session")},
      {"join_no_sid",
       {},
       "join",
       "{}",
       false,
       text("invalid args `sid` for command `join`: command join missing required key sid")},
      {"join_signed_out", {}, "join", R"({"sid":")" + sid + R"("})", false, text("signed_out")},
      {"join_before_the_shell",
       [](AsyncCommands& t) {
         // Signed in, so the join gets past the signed_out answer of the row above, and then
         // make_tokens has no token source to give.
         t.sign_in();
         t.ctx_->make_tokens = [](auto, const std::string&, const std::string&) {
           return std::shared_ptr<qv_engine::net::TokenSource>(nullptr);
         };
       },
       "join", R"({"sid":")" + sid + R"("})", false, text("join is not available in this build")},
      {"leave_without_session", {}, "leave", "{}", true, "null"},
      {"start_share_no_monitor",
       {},
       "start_share",
       "{}",
       false,
       text("invalid args `monitor` for command `start_share`: command start_share missing required key monitor")},
      {"start_share_not_joined", {}, "start_share", R"({"monitor":""})", false, text("not in a session")},
      {"start_share_locked", [](AsyncCommands& t) { t.joined_ = true, t.live_->locked = true; }, "start_share",
       R"({"monitor":""})", false, text("Screen sharing opens once you both add each other as contacts.")},
      {"start_share_no_display", [](AsyncCommands& t) { t.joined_ = true, t.platform_.access = false; },
       "start_share", R"({"monitor":""})", false,
       text("The X display can't be reached, so the screen can't be shared")},
      {"start_share_gone", in_session, "start_share", R"({"monitor":"w:77"})", false,
       text("That screen or window is gone - pick it again")},
      {"start_share_no_display", in_session, "start_share", R"({"monitor":""})", false, text("No display found")},
      {"start_share_capture_fails",
       [](AsyncCommands& t) {
         // The target exists, so the command gets as far as starting the capture, and the
         // platform's own text reaches the page unchanged.
         t.joined_ = true;
         t.platform_.targets = {display("0")};
         t.platform_.start_error = "display not found";
       },
       "start_share", R"({"monitor":"0"})", false, text("display not found")},
      {"stop_share_not_joined", {}, "stop_share", "{}", false, text("not in a session")},
      {"host_release_not_joined", {}, "host_release", "{}", false, text("not in a session")},
      {"sound_start_not_joined", {}, "sound_start", app_spec, false, text("not in a session")},
      {"sound_start_no_mode", in_session, "sound_start", R"({"spec":{"app":"x"}})", false, ""},
      {"sound_start_no_access", [](AsyncCommands& t) { t.joined_ = true, t.sound_.allowed = false; },
       "sound_start", app_spec, false,
       text("Sharing sound needs the Screen Recording permission (System Settings > Privacy & Security)")},
      {"sound_start_empty_app", in_session, "sound_start", R"({"spec":{"mode":"app","app":""}})", false,
       text("Pick an app or the whole computer")},
      {"sound_start_capture_fails",
       [](AsyncCommands& t) { t.joined_ = true, t.sound_.start_error = "the app has no sound"; }, "sound_start",
       app_spec, false, text("the app has no sound")},
      {"sound_start_refused",
       [](AsyncCommands& t) {
         // Access and capture both succeed here; it is the session that says no, and its text is
         // the reply.
         t.joined_ = true;
         t.live_->refusal = "Sharing sound isn't allowed for you in this session";
       },
       "sound_start", app_spec, false, text("Sharing sound isn't allowed for you in this session")},
      {"sound_stop_idle", {}, "sound_stop", "{}", true, "null"},
      {"share_thumb_gone", {}, "share_thumb", R"({"id":"5"})", false, text("gone")},
      {"share_thumb_capture_fails",
       [](AsyncCommands& t) {
         t.platform_.targets = {display("0")};
         t.platform_.start_error = "screen list timed out";
       },
       "share_thumb", R"({"id":"0"})", false, text("screen list timed out")},
      {"sound_apps_fails", [](AsyncCommands& t) { t.sound_.list_error = "app list timed out"; }, "sound_apps",
       "{}", false, text("app list timed out")},
      {"signin_poll_before_start", {}, "signin_poll", "{}", true, R"({"status":"expired"})"},
      {"signin_start_service_error",
       [](AsyncCommands& t) { t.service_.push("POST", "/session/api/pair/start", {.status = 500, .body = "{}"}); },
       "signin_start", "{}", false, text("quorvel.net answered 500")},
      {"signin_start_plain_page",
       [](AsyncCommands& t) {
         // The service answers normally and names its own host, but the page address is plain
         // http. The start fails instead of sending the user there.
         t.service_.push(
             "POST", "/session/api/pair/start",
             {.body = R"({"verify_url":"http://quorvel.net/pair","user_code":"AB-12","device_code":"d"})"});
       },
       "signin_start", "{}", false, text("unexpected answer: verify_url host")},
      {"signout_signed_out", {}, "signout", "{}", true, "null"},
      {"list_sessions_signed_out", {}, "list_sessions", "{}", false, text("signed_out")},
      {"list_sessions_service_signs_out",
       [](AsyncCommands& t) {
         // Without a token the command would stop before the request and give the same text, so
         // the row must sign in to test the 401 itself.
         t.sign_in();
         t.service_.push("GET", "/session/api/sessions", {.status = 401});
       },
       "list_sessions", "{}", false, text("signed_out")},
      {"list_sessions_service_error",
       [](AsyncCommands& t) {
         // A status other than 401 is reported by its number.
         t.sign_in();
         t.service_.push("GET", "/session/api/sessions", {.status = 502});
       },
       "list_sessions", "{}", false, text("quorvel.net answered 502")},
      {"session_create_blank", [](AsyncCommands& t) { t.sign_in(); }, "session_create", R"({"title":" \u0007 "})",
       false, text("Give the session a name")},
      {"session_create_too_short", [](AsyncCommands& t) { t.sign_in(); }, "session_create",
       R"({"title":"Jam","startsAt":"2026-12-18T19:00:00Z","durationMin":14})", false,
       text("The length must be between 15 minutes and 12 hours")},
      {"session_create_no_zone", [](AsyncCommands& t) { t.sign_in(); }, "session_create",
       R"({"title":"Jam","startsAt":"2026-12-18T19:00:00"})", false, text("Pick a start date and time")},
      {"end_session_signed_out_keeps_account",
       [](AsyncCommands& t) {
         // The same 401 and the same text as for the session list, but the token must outlive this
         // one; the loop checks both outcomes.
         t.sign_in();
         t.service_.push("POST", "/session/api/sessions/" + std::string(22, 'A') + "/end", {.status = 401});
       },
       "end_session", R"({"sid":")" + sid + R"("})", false, text("signed_out")},
      {"end_session_elsewhere",
       [](AsyncCommands& t) {
         // A 405 is not a failure: the command opens the session's page on the dashboard and
         // answers ended false, opened true.
         t.sign_in();
         t.service_.push("POST", "/session/api/sessions/" + std::string(22, 'A') + "/end", {.status = 405});
       },
       "end_session", R"({"sid":")" + sid + R"("})", true, R"({"ended":false,"opened":true})"},
      {"set_member_role_host", [](AsyncCommands& t) { t.sign_in(); }, "set_member_role",
       R"({"sid":")" + sid + R"(","uid":5,"role":"host"})", false, text("unexpected answer: bad role change")},
      {"members_bad_id", [](AsyncCommands& t) { t.sign_in(); }, "members", R"({"sid":"abc"})", false,
       text("bad session id")},
      {"members_not_joined", [](AsyncCommands& t) { t.sign_in(); }, "members", R"({"sid":null})", false,
       text("not in a session")},
      {"e2e_device_signed_out", {}, "e2e_device", "{}", false, text("signed_out")},
      {"e2e_device_token_refused", [](AsyncCommands& t) { t.sign_in(); }, "e2e_device", "{}", false,
       text("signed_out")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The test framework has already run SetUp once, so each row first tears down what is there
    // and then builds anew. The calls stay paired, and the last row is torn down by the framework.
    TearDown();
    SetUp();
    if (c.setup) c.setup(*this);
    const auto [ok, reply] = call(c.command, c.args);
    EXPECT_EQ(ok, c.ok);
    // Wrapped in a string_view because comparing two character pointers would compare addresses,
    // not text.
    if (std::string_view(c.name) == "list_sessions_service_signs_out") {
      EXPECT_EQ(app_->current_token().error(), core::CommandError::signed_out());  // forgotten here too
    }
    if (std::string_view(c.name) == "end_session_signed_out_keeps_account") {
      EXPECT_TRUE(app_->current_token());
    }
    if (std::string_view(c.name) == "end_session_elsewhere") {
      EXPECT_EQ(opened_, std::vector<std::string>{"https://quorvel.net/dashboard/sessions/" + sid + "/"});
    }
    // rfind from position 0 can match only at the very start, which makes this a test for a
    // prefix. The prefix includes the opening quote of the JSON string.
    if (c.reply.empty())
      EXPECT_EQ(reply.rfind(R"("invalid args `spec` for command `sound_start`: )", 0), 0u) << reply;
    else EXPECT_EQ(reply, c.reply);
  }
}

TEST_F(AsyncCommands, PairingThenSignOut) {
  // An interval of 5 and a lifetime of 600, which must come back unchanged in the reply to
  // signin_start.
  service_.set_pair_timing(5, 600);
  auto [ok, reply] = call("signin_start", "{}");
  ASSERT_TRUE(ok) << reply;
  const auto started = nlohmann::json::parse(reply);
  EXPECT_EQ(started["device_name"], "Studio PC");
  EXPECT_EQ(started["interval"], 5);
  EXPECT_EQ(started["expires_in"], 600);
  ASSERT_EQ(opened_.size(), 1u);  // the pairing page goes to the opener
  // The address comes from the service's answer, so it is put through the same policy check that
  // guards other addresses.
  EXPECT_TRUE(qv_engine::policy::check_url(opened_[0], "https", ""));
  const std::string first_code = service_.last_device_code();
  EXPECT_EQ(call("signin_poll", "{}"), std::make_pair(true, std::string(R"({"status":"pending"})")));
  service_.deny_pairing();
  EXPECT_EQ(call("signin_poll", "{}"), std::make_pair(true, std::string(R"({"status":"denied"})")));
  // A denial keeps the code: the next poll asks about it again.
  EXPECT_EQ(call("signin_poll", "{}"), std::make_pair(true, std::string(R"({"status":"denied"})")));
  // The repeated "denied" came from the service, not from memory: the last request it received
  // still carried the first code.
  EXPECT_EQ(nlohmann::json::parse(service_.requests().back().body)["device_code"], first_code);

  ASSERT_TRUE(call("signin_start", "{}").first);
  // Starting again while a code is pending replaces it, and the approval that follows belongs to
  // the new one.
  EXPECT_NE(service_.last_device_code(), first_code);
  service_.approve_pairing({.device_token = "tok-2", .name = "Bea", .handle = ""});
  // The approved account has no handle, so the tag is made from the name "Bea".
  EXPECT_EQ(call("signin_poll", "{}"),
            std::make_pair(true, R"({"acct":")" + account::account_hash("Bea", "") + R"(","status":"approved"})"));
  // An approval must land in both places, the running App and the keychain, and the finished
  // pairing is dropped.
  EXPECT_EQ(app_->current_token().value(), "tok-2");
  EXPECT_EQ(core::read_device_token(*app_->keychain), (core::DeviceToken{"tok-2", "Bea", ""}));
  EXPECT_FALSE(app_->pairing);

  EXPECT_EQ(call("auth_status", "{}"),
            std::make_pair(true, R"({"acct":")" + account::account_hash("Bea", "") +
                                     R"(","joined":null,"signed_in":true,"title":null})"));
  EXPECT_EQ(call("signout", "{}"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("auth_status", "{}"),
            std::make_pair(true, std::string(R"({"acct":"","joined":null,"signed_in":false,"title":null})")));
  EXPECT_EQ(app_->current_token().error(), core::CommandError::signed_out());
  EXPECT_EQ(core::read_device_token(*app_->keychain), std::nullopt);
  // The service is told with the token that was just forgotten, so the command has to take a copy
  // before it clears the App and the keychain.
  const auto told = service_.last_request();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->path, "/session/api/signout");
  EXPECT_EQ(told->header("Authorization"), "Bearer tok-2");
}

TEST_F(AsyncCommands, E2eDeviceRegistersTheKeyOrSaysItIsUnavailable) {
  EXPECT_FALSE(call("e2e_device", "{}").first);  // signed out
  sign_in();
  // Makes the service accept the token that sign_in() put in memory; without this the answer is
  // signed_out, as in the last row of FailureTexts.
  service_.add_token("dev-token-1");
  const auto [ok, text] = call("e2e_device", "{}");
  ASSERT_TRUE(ok) << text;
  const nlohmann::json answer = nlohmann::json::parse(text);
  EXPECT_EQ(answer["status"], "pending");
  EXPECT_EQ(answer["code"], "QV-1234");
  EXPECT_EQ(answer["fingerprint"], "ab12 cd34 ef56 7890");
  // The confirmation page lies on the host the service is reached at.
  EXPECT_EQ(answer["confirm_url"], testkit::Service::base_url() + "/session/e2e/confirm/");
  // A keychain that cannot hold a device key (its folder is a plain file): "unavailable",
  // as an answer, without a call.
  std::filesystem::create_directories(keys());
  // The folder is moved aside, not deleted, so that the same keychain can come back further down.
  std::filesystem::rename(keys(), keys() + "-away");
  spit(keys(), "x");
  // A trap: a command that called the service in this state would get the 500 and fail, so the
  // "unavailable" answer shows that no call was made.
  service_.set("POST", "/session/api/e2e/device-key", testkit::Reply{.status = 500, .body = "{}"});
  EXPECT_EQ(call("e2e_device", "{}"), std::make_pair(true, std::string(R"({"status":"unavailable"})")));
  // The service's failure reaches the page as its text.
  std::filesystem::remove(keys());
  // With the keychain back and the 500 still set, the command now does reach the service and has
  // to fail instead of answering "unavailable".
  std::filesystem::rename(keys() + "-away", keys());
  const auto failed = call("e2e_device", "{}");
  EXPECT_FALSE(failed.first);
  EXPECT_NE(failed.second, R"({"status":"unavailable"})");
}

TEST(AccountTexts, Hash) {
  // The tag is the first 8 bytes of SHA-256 over "quorvel-acct|" and the lower-cased
  // handle (the name without one), as sha256sum gives them.
  EXPECT_EQ(account::account_hash("someone else", "Ada_X"), "02a18df3e93fa0e2");
  EXPECT_EQ(account::account_hash("Анна", ""), "ad4636c2894dbb0e");
  // Names that differ only in case are one account, in any script.
  const std::pair<const char*, const char*> kSame[] = {
      {"Bea", "bea"}, {"Анна", "АННА"}, {"Ärger", "äRGER"}, {"ΟΔΥΣΣΕΥΣ", "Οδυσσευς"}};
  // The Greek pair is the hard one. Its second spelling ends in the final form of sigma, which
  // shares its capital with the ordinary form, so lowering letter by letter would leave two
  // different endings.
  for (const auto& [a, b] : kSame) EXPECT_EQ(account::account_hash(a, ""), account::account_hash(b, "")) << a;
  // One letter differs, so letters outside ASCII must count towards the tag and not be skipped.
  EXPECT_NE(account::account_hash("Анна", ""), account::account_hash("Анка", ""));
}

// open_url hands only https pages of the service to the system's opener: a stand-in
// opener first on PATH records every address it is given.
TEST(AccountTexts, OnlySecurePagesOpen) {
  const qv_test::TempDir dir("qv-opener");
  const std::filesystem::path record = dir / "opened";
  {
    // The inner block closes the file, so the script is completely written before anything tries
    // to run it.
    std::ofstream script(dir / "xdg-open");
    // Appends one line for each call, so several openers can share the record. The quoted argument
    // and the %s keep characters such as ? and = as they are.
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  }
  // A new file has no execute permission, and without it the search along PATH would pass over the
  // script.
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  const char* path_env = std::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer from getenv. The copy is put
  // back at the end, so later tests find the old PATH.
  const std::string path = path_env ? path_env : "";
  ::setenv("PATH", (dir.str() + ":" + path).c_str(), 1);
  qv_base::seams::reset();  // the service's real hosts, not routed to a local stand-in

  // Refused addresses are dropped before anything starts, so the record can only ever
  // hold the two accepted ones.
  for (const char* refused : {"http://quorvel.net/session/pair", "https://quorvel.net.evil.example/pair",
                              "file:///etc/passwd", "https://quorvel.net:8443/pair"})
    account::open_url(refused);
  // The bare host and the www host both pass, and the query is handed on whole. The refused list
  // shows how narrow the rule is: the right host fails over http or on port 8443, and so does a
  // longer name that merely begins with it.
  account::open_url("https://quorvel.net/session/pair?code=AB-12");
  account::open_url("https://www.quorvel.net/pair");
  // The two openers run side by side: their lines may come in either order.
  const std::multiset<std::string> want = {"https://quorvel.net/session/pair?code=AB-12",
                                           "https://www.quorvel.net/pair"};
  // A multiset, so that an address opened twice shows up as a difference.
  std::multiset<std::string> got;
  EXPECT_TRUE(testkit::Relay::wait_until([&] {
    // The whole file is read again at each try, so lines from the try before must go first.
    got.clear();
    std::istringstream lines(qv_test::read_text(record));
    for (std::string line; std::getline(lines, line);) got.insert(line);
    // "At least" lets a surplus line end the wait too; the comparison after it then fails with the
    // contents instead of a timeout.
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);
  ::setenv("PATH", path.c_str(), 1);
}

TEST_F(AsyncCommands, SignOutForgetsTheAccountBeforeTheServiceAnswers) {
  // A service that takes the connection and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the system choose a free one; getsockname reads back which it
  // was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening is enough for the connection to succeed, since the system completes it in the queue.
  // Nobody reads from it, so the request stays unanswered.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Replaces the route to the test service made in SetUp. The port has to be turned from network
  // to host byte order.
  qv_base::seams::set_route("quorvel.net", 443, {"127.0.0.1", ntohs(addr.sin_port)});
  sign_in();
  // sign_in() fills the memory only; the keychain gets the token as well, so that forgetting can
  // be checked in both places.
  core::save_device_token(*app_->keychain, *app_->token);
  // Bounds the time the command waits for the service, so the reply comes although no answer ever
  // does.
  ctx_->signout_wait = std::chrono::milliseconds(50);

  EXPECT_EQ(call("signout", "{}"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(app_->current_token().error(), core::CommandError::signed_out());
  EXPECT_EQ(core::read_device_token(*app_->keychain), std::nullopt);
  // The request is still waiting for its answer.
  const int conn = ::accept(listener, nullptr, nullptr);
  // The connection was already in the queue, which proves that the sign-out did contact the
  // service.
  EXPECT_GE(conn, 0);
  ::close(conn);
  ::close(listener);
}

TEST_F(AsyncCommands, SoundShare) {
  joined_ = true;
  // Forty left out: the first 32 count; gains are clamped to 0..2.
  nlohmann::json spec = {{"mode", "computer"}, {"exclude", nlohmann::json::array()}, {"level1", 5.0}};
  // Names app0 to app39; with a limit of 32 the last one kept is app31, so the list is cut at the
  // end.
  for (int i = 0; i < 40; ++i) spec["exclude"].push_back("app" + std::to_string(i));
  EXPECT_EQ(call("sound_start", nlohmann::json{{"spec", spec}}.dump()), std::make_pair(true, std::string("null")));
  ASSERT_EQ(sound_.targets.size(), 1u);
  EXPECT_TRUE(sound_.targets[0].computer);
  EXPECT_EQ(sound_.targets[0].exclude.size(), 32u);
  EXPECT_EQ(sound_.targets[0].exclude.back(), "app31");
  // level1 was 5.0 and is clamped to 2. A single gain also shows that the whole computer is one
  // capture.
  EXPECT_EQ(sound_.gains, std::vector<float>{2.0f});
  EXPECT_EQ(live_->labels.back(), "Computer sound");

  // The same application twice: one capture; the label still names both.
  sound_.targets.clear(), sound_.gains.clear();
  EXPECT_EQ(
      call("sound_start",
           R"({"spec":{"mode":"app","app":"a","app_name":"Synth","app2":"a","app2_name":"Keys","level1":-0.5}})"),
      std::make_pair(true, std::string("null")));
  // app and app2 are both "a". The names still differ and are joined as "Synth + Keys", while
  // level1 rises from -0.5 to 0.
  EXPECT_EQ(sound_.targets.size(), 1u);
  EXPECT_EQ(sound_.gains, std::vector<float>{0.0f});
  EXPECT_EQ(live_->labels.back(), "Synth + Keys");
  EXPECT_EQ(*sound_.alive, 1);  // the earlier capture was stopped
  // The context's record of the running share: present while sound is shared, empty after a stop
  // or a failed start.
  EXPECT_TRUE(ctx_->sound->spec);

  // A start that fails after the running share's captures were stopped ends that share too.
  sound_.start_error = "no sound from that app";
  EXPECT_EQ(call("sound_start", R"({"spec":{"mode":"app","app":"b","app_name":"Drums"}})"),
            std::make_pair(false, text("no sound from that app")));
  // The old capture was destroyed before the new one was tried, so there is nothing to fall back
  // to. The session and the stored spec have to agree that no sound is running.
  EXPECT_EQ(*sound_.alive, 0);
  EXPECT_FALSE(live_->sounding);
  EXPECT_FALSE(ctx_->sound->spec);

  sound_.start_error.clear();
  ASSERT_TRUE(call("sound_start", R"({"spec":{"mode":"app","app":"b","app_name":"Drums"}})").first);
  EXPECT_EQ(call("sound_stop", "{}"), std::make_pair(true, std::string("null")));
  // Already settled when sound_stop replies, so it is checked without waiting; the captures
  // themselves may go a little later.
  EXPECT_FALSE(live_->sounding);
  EXPECT_FALSE(ctx_->sound->spec);
  EXPECT_TRUE(testkit::Relay::wait_until([&] { return *sound_.alive == 0; }));  // torn down on its own thread
}

TEST_F(AsyncCommands, AJoinEndsTheSoundShareOfTheSessionItLeaves) {
  joined_ = true;
  ASSERT_TRUE(call("sound_start", R"({"spec":{"mode":"app","app":"b","app_name":"Drums"}})").first);
  // Makes sure that there is a capture to lose, or the wait for 0 at the end would prove nothing.
  ASSERT_EQ(*sound_.alive, 1);
  // Signed out: the join fails after it has left the current session.
  EXPECT_EQ(call("join", R"({"sid":"AAAAAAAAAAAAAAAAAAAAAA"})"), std::make_pair(false, text("signed_out")));
  // The session's sound and the stored spec must be finished by the time the join replies, even
  // though that reply is a failure.
  EXPECT_FALSE(live_->sounding);
  EXPECT_FALSE(ctx_->sound->spec);
  EXPECT_TRUE(testkit::Relay::wait_until([&] { return *sound_.alive == 0; }));
}

TEST_F(AsyncCommands, SharePickerLists) {
  platform_.targets = {display("0")};
  session::Monitor w = display("w:9");
  // The copy came from display(), so the primary mark has to be cleared when it becomes a window.
  w.window = true, w.primary = false, w.app = "Synth", w.name = "Synth - Song";
  platform_.targets.push_back(w);
  const auto [ok, list] = call("list_monitors", "{}");
  ASSERT_TRUE(ok);
  const auto j = nlohmann::json::parse(list);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["id"], "0");
  // Displays and windows travel in one list; this flag tells the page which is which.
  EXPECT_FALSE(j[0]["window"]);
  EXPECT_EQ(j[1]["app"], "Synth");
  // The fake's 2 by 2 frame goes out at its own size, so w and h are both 2.
  EXPECT_EQ(call("share_thumb", R"({"id":"w:9"})"),
            std::make_pair(true, std::string(R"({"h":2,"rgba":"QEBA/0BAQP9AQED/QEBA/w==","w":2})")));
  platform_.give_frame = false;
  // Called directly, not through a command, so the wait can be set to zero. The capture starts
  // without an error but delivers no frame, which has a failure text of its own.
  EXPECT_EQ(share_thumb(platform_, "0", std::chrono::milliseconds(0)), std::unexpected(std::string("no picture")));
  EXPECT_EQ(call("sound_apps", "{}"),
            std::make_pair(true, std::string(R"([{"id":"org.synth","name":"Synth","pid":42}])")));
}

}  // namespace
}  // namespace qv_app::session
