/*
 * Sends desktop commands through a real dispatcher and checks both the reply and the effect. The
 * fixture's SetUp fills a command context with hooks that write into plain lists, so an opened
 * folder or a notification becomes a value to compare. call() then runs one command by name and
 * hands back success and text. Tests about the window first give the App a WindowShell, whose log
 * shows which requests were made and in what order, while its fields hold the state those requests
 * change. Recordings and settings are real files under a private home folder.
 */
#include "app/desktop/app_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/call_capture.hpp"
#include "app/home.hpp"
#include "app/core/notify.hpp"
#include "app/core/settings.hpp"
#include "qv_engine/signin/api.hpp"

namespace qv_app {
namespace {

using nlohmann::json;
using qv_test::make_call;
using qv_test::ManualRunner;
using qv_test::Replies;

// The reply is read straight after the dispatcher returns, with no waiting, so this fixture suits
// commands that answer before invoke_handler comes back. Commands that answer from another thread
// need a fixture that waits.
class AppCommands : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    ctx_->app = app_;
    ctx_->open_url = [this](const std::string& url) { opened_.push_back("url " + url); };
    ctx_->open_folder = [this](const std::string& dir) { opened_.push_back("dir " + dir); };
    ctx_->notify = [this](const std::string& t, const std::string& b) { notices_.emplace_back(t, b); };
    recordings_ = root() + "/Music/Quorvel Session";
    ctx_->recordings_dir = [this] { return recordings_; };
    // Compares text only and resolves neither ".." nor links, so the command has to do that before
    // it asks. The slash in the prefix keeps a neighbour such as "Quorvel Session 2" from passing
    // as a folder inside.
    ctx_->is_recording_dir = [this](const std::string& p) {
      return p == recordings_ || p.starts_with(recordings_ + "/");
    };
    ctx_->updates_configured = [] { return false; };
    desktop::add_app_commands(d_, ctx_);
  }
  // Window is the label the call claims to come from; a test passes another label to see a command
  // refuse it.
  std::pair<bool, std::string> call(const std::string& name, const std::string& args,
                                    const std::string& window = "main") {
    auto r = std::make_shared<Replies>();
    auto c = make_call(name, args, r, window);
    // EXPECT and not ASSERT: an ASSERT returns without a value, which a function with a result
    // cannot do.
    EXPECT_TRUE(d_.invoke_handler(c));
    auto reply = r->only();
    if (!reply.first) {  // a failure's text without its JSON quotes
      // With exceptions turned off, text that is not JSON parses to a discarded value. That is no
      // string, so the reply then stays as it came.
      const json v = json::parse(reply.second, nullptr, false);
      if (v.is_string()) reply.second = v.get<std::string>();
    }
    return reply;
  }

  // Must stay above d_, which is built from it: members are constructed in the order of
  // declaration and destroyed in reverse.
  ManualRunner runner_;
  core::dispatch::Dispatcher d_{runner_, nullptr};
  std::shared_ptr<core::App> app_ = std::make_shared<core::App>();
  std::shared_ptr<desktop::AppCommandContext> ctx_ = std::make_shared<desktop::AppCommandContext>();
  // Both open hooks share this list. The "url " or "dir " in front tells which one ran, and the
  // order of the calls is kept.
  std::vector<std::string> opened_;
  std::vector<std::pair<std::string, std::string>> notices_;
  std::string recordings_;
};

// What a command without a result answers on success: the JSON text null.
const std::pair<bool, std::string> kNull{true, "null"};

// A shell with one window: it writes down every request and keeps the state they change.
class WindowShell final : public core::ShellHandle {
 public:
  bool emit(std::string_view, std::string_view) override { return true; }
  // Logs before it answers, so a zoom that is refused through zoom_ok still leaves its line.
  bool set_zoom(std::string_view label, double factor) override {
    log.push_back(fmt::format("zoom {} {}", label, factor));
    return zoom_ok;
  }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}
  std::expected<core::WindowAnswer, std::string> window(std::string_view label,
                                                        const core::WindowOp& op) override {
    // Indexed by op.kind, so the names must stand in the order of the WindowOp kinds; a kind added
    // there needs its name at the same position here.
    static constexpr const char* kNames[] = {"close",  "min",      "max",  "unmax", "is_max",    "read",
                                             "bounds", "min_size", "size", "above", "not_above", "attention"};
    const auto& r = op.rect;
    // The rectangle is logged for every kind, which is why requests that carry none end in
    // 0,0,0,0. Logging comes before the failure below, so a refused read is visible too.
    log.push_back(fmt::format("{} {} {},{},{},{}", label, kNames[op.kind], r[0], r[1], r[2], r[3]));
    if (!read_ok && op.kind == core::WindowOp::kReadBounds) return std::unexpected(std::string("no bounds"));
    // Filled before the state changes: the answer to a maximise request still says how the window
    // was before it.
    core::WindowAnswer a{.maximized = maximized, .bounds = bounds};
    if (op.kind == core::WindowOp::kMaximize) maximized = true;
    if (op.kind == core::WindowOp::kUnmaximize) maximized = false;
    if (op.kind == core::WindowOp::kSetBounds) bounds = r;
    return a;
  }
  std::vector<std::string> log;
  bool maximized = false, read_ok = true, zoom_ok = true;
  // The negative left edge is deliberate test data: a window partly off the display must come back
  // to exactly that place.
  std::array<int, 4> bounds{-20, 40, 1200, 800};
};

TEST_F(AppCommands, RecordingFolderMustBeARealRecordingDirectory) {
  // Absent: the recordings folder, made on the way.
  EXPECT_EQ(call("rec_open_folder", "{}"), kNull);
  EXPECT_TRUE(std::filesystem::is_directory(recordings_));
  spit(recordings_ + "/take 1/take.wav", "RIFF");
  // The path takes a detour through "..", yet the folder is opened under its plain name: the
  // command resolves the path first and opens the resolved one.
  EXPECT_EQ(call("rec_open_folder", json{{"path", recordings_ + "/take 1/../take 1"}}.dump()), kNull);
  EXPECT_EQ(opened_, (std::vector<std::string>{"dir " + recordings_, "dir " + recordings_ + "/take 1"}));

  // A file inside, a folder outside, a link out of the folder and a missing path are refused.
  std::filesystem::create_directories(root() + "/elsewhere");
  // As text this link lies inside the recordings folder and the hook would accept it. The refusal
  // below shows that the link's target is judged, not its name.
  std::filesystem::create_directory_symlink(root() + "/elsewhere", recordings_ + "/out");
  opened_.clear();
  const std::pair<bool, std::string> refused{false, "Not a recording folder"};
  // take.wav also passes the prefix test of the hook; it is refused for not being a directory. The
  // remaining paths fail for their place, for not existing or for being relative, with one text
  // for all.
  for (const std::string& p : {recordings_ + "/take 1/take.wav", root() + "/elsewhere", recordings_ + "/out",
                               recordings_ + "/missing", std::string("relative")}) {
    EXPECT_EQ(call("rec_open_folder", json{{"path", p}}.dump()), refused) << p;
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(AppCommands, NotificationsAreCleanedAndCut) {
  auto shell = std::make_shared<WindowShell>();
  app_->set_handle(shell);
  const std::string title = std::string(100, 'T');
  // Control characters are dropped, not turned into spaces: newline, tab, DEL and U+0085, which
  // takes two bytes in UTF-8. The accented letter in the next call also takes two bytes and must
  // survive, so the filter has to look at characters rather than bytes.
  EXPECT_EQ(call("notify_user", json{{"title", title}, {"body", "line\none\ttab\x7f\xc2\x85 end"}}.dump()), kNull);
  EXPECT_EQ(call("notify_user", json{{"title", "caf\xc3\xa9"}, {"body", std::string(250, 'b')}}.dump()), kNull);
  ASSERT_EQ(notices_.size(), 2u);
  // The limits are 80 for the title and 200 for the body: 100 letters T become 80, and 250 letters
  // b become 200.
  EXPECT_EQ(notices_[0], (std::pair<std::string, std::string>{std::string(80, 'T'), "lineonetab end"}));
  EXPECT_EQ(notices_[1], (std::pair<std::string, std::string>{"caf\xc3\xa9", std::string(200, 'b')}));
  // Each notification also asks for the user's attention on the main window.
  EXPECT_EQ(shell->log, (std::vector<std::string>{"main attention 0,0,0,0", "main attention 0,0,0,0"}));
}

TEST_F(AppCommands, NotificationIdentifiersDifferInTheSameMillisecond) {
  // The time alone would give both calls the same identifier, so part of it has to change from
  // call to call.
  EXPECT_NE(core::notify::next_id(1234), core::notify::next_id(1234));
  // A time before the epoch counts as 0, which keeps a second minus sign out of the identifier.
  EXPECT_TRUE(core::notify::next_id(-5).starts_with("qv-0-"));
  // Without a session bus the notification is only logged.
  EXPECT_TRUE(core::notify::post("Hello", "there").starts_with("qv-"));
}

TEST_F(AppCommands, WebAddressesPassTheServiceCheck) {
  auto [ok, text] = call("open_quorvel_url", R"({"url":"ftp://quorvel.example/x"})");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(text.empty());
  // Here the scheme is fine and the host is not; the ftp address above fails already by its
  // scheme. Neither reaches the opener.
  EXPECT_EQ(call("open_quorvel_url", R"({"url":"https://evil.example/x"})").first, false);
  EXPECT_TRUE(opened_.empty());

  EXPECT_EQ(call("open_verify_url", "{}"), kNull);  // no pairing pending
  EXPECT_TRUE(opened_.empty());
  auto code = std::make_shared<qv_engine::signin::PairCode>();
  // The command takes no address from the page: it opens the one stored in the pending pairing,
  // and signin_cancel below drops that pairing.
  code->verify_url = "https://verify.example/abc";
  app_->pairing = code;
  EXPECT_EQ(call("open_verify_url", "{}"), kNull);
  EXPECT_EQ(opened_, std::vector<std::string>{"url https://verify.example/abc"});
  EXPECT_EQ(call("signin_cancel", "{}"), kNull);
  EXPECT_FALSE(app_->pairing);
}

TEST_F(AppCommands, FactsAndAvatars) {
  // No plug-in anywhere and no version remembered: "plugin" is null.
  auto [ok, info] = call("app_info", "{}");
  ASSERT_TRUE(ok);
  // Compared as text, which works because the JSON library writes object keys in alphabetical
  // order. updates_configured comes from the hook set in SetUp.
  EXPECT_EQ(info, R"({"bundled_plugin":"","highest":"","installed_by_setup":false,"plugin":null,)"
                  R"("updates_configured":false,"version":"0.4.12"})");
  // The version of the last installed update's plug-in, until a copy is found in the
  // plug-in folders; then the copy's.
  spit(dir() + "/plugin-version.txt", "1.1.0\n");
  // The file ends in a newline, which must not show up in the version.
  EXPECT_EQ(json::parse(call("app_info", "{}").second)["plugin"], "1.1.0");
  spit(root() + "/.vst3/QuorvelSession.vst3/Contents/Info.plist",
       "<?xml version=\"1.0\"?><plist><dict><key>CFBundleShortVersionString</key><string>1.2.3</string>"
       "</dict></plist>");
  EXPECT_EQ(json::parse(call("app_info", "{}").second)["plugin"], "1.2.3");
  // An unknown uid is a success with an empty string, not a failure.
  EXPECT_EQ(call("avatar_of", R"({"uid":5})"), (std::pair<bool, std::string>{true, "\"\""}));
  app_->avatars_by_uid[5] = "data:image/png;base64,AA==";
  EXPECT_EQ(call("avatar_of", R"({"uid":5})"),
            (std::pair<bool, std::string>{true, "\"data:image/png;base64,AA==\""}));
  EXPECT_EQ(call("set_unread", R"({"count":5000})"), kNull);
  // This test never gives the App a window handle, so set_unread and glass_state must cope without
  // one.
  EXPECT_EQ(json::parse(call("glass_state", "{}").second)["native_glass"], false);
  auto [logs_ok, logs] = call("open_logs", "{}");
  ASSERT_TRUE(logs_ok);
  // The reply names the log file itself, while the opener is given the folder around it.
  EXPECT_TRUE(json::parse(logs).get<std::string>().ends_with("/logs/quorvel-session.log")) << logs;
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(opened_[0].ends_with("/logs")) << opened_[0];
}

}  // namespace
}  // namespace qv_app

namespace qv_app {
namespace {

TEST_F(AppCommands, MainWindowButtons) {
  auto shell = std::make_shared<WindowShell>();
  app_->set_handle(shell);
  // "max" is a toggle that first asks the window for its state. WindowShell remembers the change,
  // so the same action maximises the first time and restores the second.
  EXPECT_EQ(call("win_ctl", R"({"action":"max"})"), kNull);
  EXPECT_EQ(call("win_ctl", R"({"action":"max"})"), kNull);  // maximised: back
  EXPECT_EQ(call("win_ctl", R"({"action":"min"})"), kNull);
  EXPECT_EQ(call("win_ctl", R"({"action":"close"})"), kNull);
  EXPECT_EQ(shell->log,
            (std::vector<std::string>{"main is_max 0,0,0,0", "main max 0,0,0,0", "main is_max 0,0,0,0",
                                      "main unmax 0,0,0,0", "main min 0,0,0,0", "main close 0,0,0,0"}));
  shell->log.clear();
  EXPECT_EQ(call("win_ctl", R"({"action":"Max"})"), (std::pair<bool, std::string>{false, "unknown action"}));
  // A valid action from another window is refused. The empty log shows that neither refusal sent
  // the shell a request.
  EXPECT_EQ(call("win_ctl", R"({"action":"max"})", "control-banner"),
            (std::pair<bool, std::string>{false, "main window only"}));
  EXPECT_TRUE(shell->log.empty());
}

TEST_F(AppCommands, SmallModeRestoresTheBoundsOfItsFirstEntry) {
  auto shell = std::make_shared<WindowShell>();
  app_->set_handle(shell);
  // Off with nothing saved changes only the minimum size and the keep-above state.
  EXPECT_EQ(call("set_mini", R"({"on":false})"), kNull);
  EXPECT_EQ(shell->log, (std::vector<std::string>{"main not_above 0,0,0,0", "main min_size 0,0,880,520"}));

  shell->log.clear();
  EXPECT_EQ(call("set_mini", R"({"on":true})"), kNull);
  shell->bounds = {5, 5, 480, 300};  // the small window's own bounds must not replace the saved ones
  EXPECT_EQ(call("set_mini", R"({"on":true})"), kNull);
  EXPECT_EQ(call("set_mini", R"({"on":false})"), kNull);
  EXPECT_EQ(shell->bounds, (std::array<int, 4>{-20, 40, 1200, 800}));
  // The read comes first because the steps after it change the window. The second entry finds
  // saved bounds and does not read again, hence the count of one.
  EXPECT_EQ(shell->log.front(), "main read 0,0,0,0");
  EXPECT_EQ(std::count(shell->log.begin(), shell->log.end(), "main read 0,0,0,0"), 1);
  // The bounds are put back as the last step, after the keep-above state and the minimum size.
  EXPECT_EQ(shell->log.back(), "main bounds -20,40,1200,800");

  // A failed read fails the command and changes nothing.
  shell->log.clear();
  shell->read_ok = false;
  EXPECT_EQ(call("set_mini", R"({"on":true})"), (std::pair<bool, std::string>{false, "no bounds"}));
  // Since only the read was logged, a failure leaves the window as it was and mini stays unset, so
  // a later try starts afresh.
  EXPECT_EQ(shell->log, (std::vector<std::string>{"main read 0,0,0,0"}));
  EXPECT_FALSE(app_->mini);
}

TEST_F(AppCommands, TextSizeSnapsZoomsThenSaves) {
  // The steps are 100, 115, 130 and 150, and the nearest one wins. Between 100 and 115 the middle
  // is 107.5, so 107 goes down and 108 goes up; 122 and 123 part the same way around 122.5. 140 is
  // as far from 130 as from 150 and takes the smaller. Values outside the range go to the nearest
  // end.
  for (auto [in, out] : std::initializer_list<std::pair<uint32_t, uint32_t>>{
           {140, 130}, {0, 100}, {1000, 150}, {122, 115}, {123, 130}, {107, 100}, {108, 115}, {115, 115}})
    EXPECT_EQ(desktop::snap_text_size(in), out) << in;

  auto shell = std::make_shared<WindowShell>();
  app_->set_handle(shell);
  // The reply carries the size in effect, 130, not the 140 asked for; the zoom factor is that size
  // divided by 100.
  EXPECT_EQ(call("set_text_size", R"({"size":140})"), (std::pair<bool, std::string>{true, "130"}));
  EXPECT_EQ(shell->log, (std::vector<std::string>{"zoom main 1.3"}));
  EXPECT_EQ(app_->settings_copy().text_size, 130u);
  EXPECT_EQ(core::load_settings().text_size, 130u);

  shell->zoom_ok = false;
  // 150 is a valid step, so the failure comes from the zoom. The old size is still in the settings
  // because saving waits for the zoom to succeed.
  EXPECT_FALSE(call("set_text_size", R"({"size":150})").first);
  EXPECT_EQ(app_->settings_copy().text_size, 130u);
}

}  // namespace
}  // namespace qv_app
