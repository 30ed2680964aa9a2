/*
 * Sends the app's page commands through a dispatcher and checks both the JSON reply and what
 * reaches the desktop. The fixture fills a command context with hooks that record into vectors in
 * place of opening an address, a folder or a notification, then registers the commands on that
 * context. A test sends a command by name with JSON arguments through call() and reads opened_ or
 * notices_ to see its effect. The pending pairing and the avatars sit in the shared App, which the
 * tests change directly between calls.
 */
#include "app/commands/control_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/call_capture.hpp"
#include "app/home.hpp"
#include "app/notify.hpp"
#include "qv_engine/signin/api.hpp"

namespace qv_app {
namespace {

using nlohmann::json;
using qv_test::make_call;
using qv_test::ManualRunner;
using qv_test::Replies;

class AppCommands : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    ctx_->app = app_;
    // Addresses and folders go into one list under the prefixes "url " and "dir ", so a single
    // comparison checks kind, target and order.
    ctx_->open_url = [this](const std::string& url) { opened_.push_back("url " + url); };
    ctx_->open_folder = [this](const std::string& dir) { opened_.push_back("dir " + dir); };
    ctx_->notify = [this](const std::string& t, const std::string& b) { notices_.emplace_back(t, b); };
    recordings_ = root() + "/Music/Quorvel Session";
    ctx_->recordings_dir = [this] { return recordings_; };
    // This compares text and follows no links. The slash keeps out a sibling such as "Quorvel
    // Session 2", yet the link "out" inside the folder would pass as written, so its refusal
    // further down rests on the command working out the real path.
    ctx_->is_recording_dir = [this](const std::string& p) {
      return p == recordings_ || p.starts_with(recordings_ + "/");
    };
    ctx_->updates_configured = [] { return false; };
    commands::add_app_commands(d_, ctx_);
  }
  // The reply is read straight after the handler returns, with no turn given to runner_, so a
  // command tested here has to answer synchronously.
  std::pair<bool, std::string> call(const std::string& name, const std::string& args) {
    auto r = std::make_shared<Replies>();
    auto c = make_call(name, args, r);
    EXPECT_TRUE(d_.invoke_handler(c));
    auto reply = r->only();
    if (!reply.first) {  // a failure's text without its JSON quotes
      // With exceptions off, text that is not JSON parses to a discarded value, fails is_string
      // and stays as it came.
      const json v = json::parse(reply.second, nullptr, false);
      if (v.is_string()) reply.second = v.get<std::string>();
    }
    return reply;
  }

  ManualRunner runner_;
  dispatch::Dispatcher d_{runner_, nullptr};
  std::shared_ptr<App> app_ = std::make_shared<App>();
  std::shared_ptr<commands::AppCommandContext> ctx_ = std::make_shared<commands::AppCommandContext>();
  std::vector<std::string> opened_;
  std::vector<std::pair<std::string, std::string>> notices_;
  std::string recordings_;
};

const std::pair<bool, std::string> kNull{true, "null"};

TEST_F(AppCommands, RecordingFolderMustBeARealRecordingDirectory) {
  // Absent: the recordings folder, made on the way.
  EXPECT_EQ(call("rec_open_folder", "{}"), kNull);
  EXPECT_TRUE(std::filesystem::is_directory(recordings_));
  spit(recordings_ + "/take 1/take.wav", "RIFF");
  // The path is resolved before it is opened: "take 1/../take 1" reaches the hook as plain "take
  // 1".
  EXPECT_EQ(call("rec_open_folder", json{{"path", recordings_ + "/take 1/../take 1"}}.dump()), kNull);
  EXPECT_EQ(opened_, (std::vector<std::string>{"dir " + recordings_, "dir " + recordings_ + "/take 1"}));

  // A file inside, a folder outside, a link out of the folder and a missing path are refused.
  std::filesystem::create_directories(root() + "/elsewhere");
  std::filesystem::create_directory_symlink(root() + "/elsewhere", recordings_ + "/out");
  opened_.clear();
  const std::pair<bool, std::string> refused{false, "Not a recording folder"};
  for (const std::string& p : {recordings_ + "/take 1/take.wav", root() + "/elsewhere", recordings_ + "/out",
                               recordings_ + "/missing", std::string("relative")}) {
    EXPECT_EQ(call("rec_open_folder", json{{"path", p}}.dump()), refused) << p;
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(AppCommands, NotificationsAreCleanedAndCut) {
  const std::string title = std::string(100, 'T');
  // Control characters vanish and leave no space behind: newline, tab, 0x7f and the two-byte
  // U+0085 go, while the two-byte é of the next call stays, so the filter works on characters and
  // not on bytes. Titles are cut to 80 and bodies to 200.
  EXPECT_EQ(call("notify_user", json{{"title", title}, {"body", "line\none\ttab\x7f\xc2\x85 end"}}.dump()), kNull);
  EXPECT_EQ(call("notify_user", json{{"title", "caf\xc3\xa9"}, {"body", std::string(250, 'b')}}.dump()), kNull);
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[0], (std::pair<std::string, std::string>{std::string(80, 'T'), "lineonetab end"}));
  EXPECT_EQ(notices_[1], (std::pair<std::string, std::string>{"caf\xc3\xa9", std::string(200, 'b')}));
}

TEST_F(AppCommands, NotificationIdentifiersDifferInTheSameMillisecond) {
  EXPECT_NE(notify::next_id(1234), notify::next_id(1234));
  EXPECT_TRUE(notify::next_id(-5).starts_with("qv-0-"));
  // Without a session bus the notification is only logged.
  EXPECT_TRUE(notify::post("Hello", "there").starts_with("qv-"));
}

TEST_F(AppCommands, WebAddressesPassTheServiceCheck) {
  auto [ok, text] = call("open_quorvel_url", R"({"url":"ftp://quorvel.example/x"})");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(call("open_quorvel_url", R"({"url":"https://evil.example/x"})").first, false);
  EXPECT_TRUE(opened_.empty());

  EXPECT_EQ(call("open_verify_url", "{}"), kNull);  // no pairing pending
  EXPECT_TRUE(opened_.empty());
  auto code = std::make_shared<qv_engine::signin::PairCode>();
  code->verify_url = "https://verify.example/abc";
  // The address comes from the pairing held in the App, since the command is given no arguments;
  // signin_cancel then drops that pairing.
  app_->pairing = code;
  EXPECT_EQ(call("open_verify_url", "{}"), kNull);
  EXPECT_EQ(opened_, std::vector<std::string>{"url https://verify.example/abc"});
  EXPECT_EQ(call("signin_cancel", "{}"), kNull);
  EXPECT_FALSE(app_->pairing);
}

TEST_F(AppCommands, FactsAndAvatars) {
  auto [ok, info] = call("app_info", "{}");
  ASSERT_TRUE(ok);
  // The whole text is compared, so a new field or a version change has to be made here too. The
  // JSON library writes object keys in sorted order.
  EXPECT_EQ(info, R"({"bundled_plugin":"","highest":"","installed_by_setup":false,"plugin":null,)"
                  R"("updates_configured":false,"version":"0.4.12"})");
  EXPECT_EQ(call("avatar_of", R"({"uid":5})"), (std::pair<bool, std::string>{true, "\"\""}));
  app_->avatars_by_uid[5] = "data:image/png;base64,AA==";
  EXPECT_EQ(call("avatar_of", R"({"uid":5})"), (std::pair<bool, std::string>{true, "\"data:image/png;base64,AA==\""}));
  EXPECT_EQ(call("set_unread", R"({"count":5000})"), kNull);
  EXPECT_EQ(json::parse(call("glass_state", "{}").second)["native_glass"], false);
  auto [logs_ok, logs] = call("open_logs", "{}");
  ASSERT_TRUE(logs_ok);
  // The reply names the log file, whereas the folder around it is what gets opened.
  EXPECT_TRUE(json::parse(logs).get<std::string>().ends_with("/logs/quorvel-session.log")) << logs;
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(opened_[0].ends_with("/logs")) << opened_[0];
}

}  // namespace
}  // namespace qv_app
