// An encrypted session as `scripts/run` and `scripts/run --second` give it: the local
// stand-ins run as their own process (qv-local-stack), the program takes their routes, test
// CA and site key from the environment as its start does, and two application cores sign
// in by pairing, create, set up their computers and join through the page commands. What
// is checked is what the pages are told: the encryption view of each member, its security
// code, and the recording flag that travels inside the room's encrypted messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/desktop/async_commands.hpp"
#include "app/session/joining.hpp"
#include "app/record/commands.hpp"
#include "app/core/dispatch.hpp"
#include "app/core/keychain.hpp"
#include "app/core/seam_env.hpp"
#include "app/session/live/e2e_join.hpp"
#include "base/seams.hpp"
#include "app/call_capture.hpp"
#include "app/home.hpp"
#include "app/quiet_handle.hpp"
#include "app/service_app.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"

extern char** environ;

namespace qv_app {
namespace {

using Json = nlohmann::json;
using testkit::Relay;
using namespace std::chrono_literals;

constexpr const char* kSeamNames[] = {"QV_SEAM_ROUTES", "QV_SEAM_CA", "QV_SEAM_SITE_KEYS"};

// qv-local-stack as `scripts/run` starts it: its standard input is a pipe held here
// (closing it ends the stand-ins), its standard output the environment lines and "ready".
class LocalStack {
 public:
  explicit LocalStack(const std::string& ca_dir = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string path = std::string(QV_BINARY_DIR) + "/qv-local-stack";
    std::string flag = "--ca-dir", dir = ca_dir;
    char* argv[] = {const_cast<char*>(path.c_str()), ca_dir.empty() ? nullptr : flag.data(), dir.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* lines = fdopen(out[0], "r");
    char buf[4096];
    while (lines && std::fgets(buf, sizeof buf, lines)) {
      std::string line(buf);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      if (line == "ready") break;
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        value = value.substr(1, value.size() - 2);
      env_[line.substr(0, eq)] = value;
    }
    if (lines) std::fclose(lines);
    else close(out[0]);
  }
  ~LocalStack() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  LocalStack(const LocalStack&) = delete;
  LocalStack& operator=(const LocalStack&) = delete;

  std::string env(const std::string& name) const {
    const auto it = env_.find(name);
    return it == env_.end() ? std::string() : it->second;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::map<std::string, std::string> env_;
};

struct Member {
  std::shared_ptr<core::App> app;
  std::shared_ptr<session::CommandContext> ctx;
  std::unique_ptr<core::dispatch::TaskRunner> pool;
  std::unique_ptr<core::dispatch::Dispatcher> dispatcher;

  qv_test::DispatchCaller page() const { return {dispatcher.get()}; }
  // The encryption view as the page gets it in each state ("e2e"); null when none.
  Json e2e() const {
    auto s = app->current_session();
    if (!s) return nullptr;
    const auto state = (*s)->state();
    if (!state.e2e) return nullptr;
    return Json::parse(qv_engine::session::state_json(state))["e2e"];
  }
  std::string e2e_state() const {
    const Json v = e2e();
    return v.is_object() ? v.value("state", "") : "";
  }
};

std::string file_text(const std::string& path) { return qv_test::read_text(path); }

// Restarted in the same run folder, the stand-ins keep their CA: a program started
// against the first ones trusts the second. Without the folder each start draws its own.
TEST(LocalStandIns, KeepTheirCaInTheRunFolder) {
  qv_test::TempDir dir;
  const std::string ca_dir = dir.path("ca").string();
  std::string first_path, first;
  {
    LocalStack stack(ca_dir);
    first_path = stack.env("QV_SEAM_CA");
    first = file_text(first_path);
  }
  ASSERT_NE(first.find("BEGIN CERTIFICATE"), std::string::npos) << first_path;
  EXPECT_EQ(first_path, ca_dir + "/ca.pem");
  {
    LocalStack again(ca_dir);
    EXPECT_EQ(again.env("QV_SEAM_CA"), first_path);
    EXPECT_EQ(file_text(again.env("QV_SEAM_CA")), first);
  }
  // A CA cut short by a crash is made anew rather than served broken.
  {
    FILE* f = std::fopen(first_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(first.substr(0, first.size() / 2).c_str(), f);
    std::fclose(f);
  }
  LocalStack fresh(ca_dir);
  const std::string remade = file_text(fresh.env("QV_SEAM_CA"));
  EXPECT_NE(remade.find("END CERTIFICATE"), std::string::npos);
  EXPECT_NE(remade, first);
}

class WiredE2eLocal : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    stack_ = std::make_unique<LocalStack>();
    // The program's start: the variables that scripts/run exports from the stand-ins.
    for (const char* name : kSeamNames) {
      ASSERT_FALSE(stack_->env(name).empty()) << "qv-local-stack gave no " << name;
      ::setenv(name, stack_->env(name).c_str(), 1);
    }
    // A fresh program has no keys but the setting's; no earlier test's may linger.
    session::e2e_join::reset_site_keys_for_test();
    std::string why;
    ASSERT_TRUE(core::apply_seam_environment(&why)) << why;
    make(ada_, "ada");
    make(bea_, "bea");
  }
  void TearDown() override {
    for (Member* m : {&ada_, &bea_}) {
      if (!m->app) continue;
      m->dispatcher.reset();
      m->pool.reset();
      session::leave_current(*m->ctx);
      m->app->runtime->stop();
    }
    ASSERT_TRUE(core::apply_seam_settings("", "", "", nullptr));
    for (const char* name : kSeamNames) ::unsetenv(name);
    qv_base::seams::reset();
    stack_.reset();  // the stand-ins end after the members left
    PrivateHome::TearDown();
  }

  // A signed-out core with the page commands the program installs; its keychain is a file
  // of its own, as each `scripts/run` profile has.
  void make(Member& m, const std::string& name) {
    m.app = qv_test::service_app(core::keychain::file_keychain(root() + "/keychain-" + name + ".json"));
    m.app->set_handle(std::make_shared<testing::QuietHandle>());
    m.ctx = desktop::program_context(m.app, nullptr, nullptr, nullptr);
    m.app->services.add(desktop::context_services(m.ctx));
    m.ctx->start_voice = nullptr;  // no sound devices here
    m.ctx->open_url = nullptr;     // the stand-ins approve pairings themselves
    m.ctx->computer_name = [name] { return name + "'s computer"; };
    m.pool = core::dispatch::make_pool_runner(2);
    m.dispatcher = std::make_unique<core::dispatch::Dispatcher>(*m.pool, nullptr);
    desktop::add_async_commands(*m.dispatcher, m.ctx);
    record::add_recording_commands(*m.dispatcher,
                                   record::program_rec_context(m.app, voice::audio::current_output_rate));
  }

  // Signing in: the stand-ins approve each pairing a moment after it starts.
  void sign_in(Member& m) {
    m.page().ok("signin_start");
    ASSERT_TRUE(
        Relay::wait_until([&] { return m.page().ok("signin_poll").value("status", "") == "approved"; }, 30s));
  }

  // Joins and waits until the encryption view settles on `state`.
  void join(Member& m, const std::string& sid, const std::string& state) {
    EXPECT_TRUE(m.page().ok("join", {{"sid", sid}, {"title", kTitle}}).is_null());
    ASSERT_TRUE(Relay::wait_until([&] { return m.e2e_state() == state; }, 30s)) << m.e2e().dump();
  }

  // A new session with the encryption mark, created by Ada.
  std::string create() {
    const Json created = ada_.page().ok("session_create", {{"title", kTitle}});
    const std::string sid = created.value("sid", "");
    EXPECT_EQ(sid.size(), 22u) << created.dump();
    return sid;
  }

  // Both in the room, agreed on its epoch, its two members and the code they read aloud.
  bool agreed() const {
    const Json a = ada_.e2e(), b = bea_.e2e();
    return a.is_object() && b.is_object() && a.value("state", "") == "encrypted" &&
           b.value("state", "") == "encrypted" && a["members"].size() == 2 && b["members"].size() == 2 &&
           a.value("epoch", 0) == b.value("epoch", 0) && !a.value("code", "").empty() &&
           a.value("code", "") == b.value("code", "");
  }

  static constexpr const char* kTitle = "e2e rehearsal";
  std::unique_ptr<LocalStack> stack_;
  Member ada_, bea_;
};

TEST_F(WiredE2eLocal, TwoLocalMembersMeetEncryptedWithOneSecurityCodeAndSealedMessages) {
  sign_in(ada_);
  sign_in(bea_);

  // A title with the local service's mark makes the session encrypted.
  const std::string sid = create();
  ASSERT_FALSE(sid.empty());

  // The first join finds the session encrypted but this computer not yet set up: nothing
  // is sent in the clear, and the page offers the set-up.
  join(ada_, sid, "refused");
  EXPECT_EQ(ada_.page().ok("e2e_device").value("status", ""), "active");
  join(ada_, sid, "encrypted");

  join(bea_, sid, "refused");
  EXPECT_EQ(bea_.page().ok("e2e_device").value("status", ""), "active");
  join(bea_, sid, "encrypted");

  ASSERT_TRUE(Relay::wait_until([&] { return agreed(); }, 30s)) << ada_.e2e().dump() << " / " << bea_.e2e().dump();
  EXPECT_TRUE(ada_.e2e().value("audio_only", false));

  // The owner records: the flag reaches the other member only inside the room's sealed
  // application messages, which her device opened.
  // Her uid as the other's page names her: from the roster.
  int64_t ada_uid = 0;
  for (const auto& p : (*bea_.app->current_session())->state().peers)
    if (p.name == "Ada Local") ada_uid = p.uid;
  ASSERT_GT(ada_uid, 0);
  ada_.page().ok("rec_start", {{"picture", false}, {"stems", false}});
  auto bea_sees_recording = [&](bool on) {
    const Json v = bea_.e2e();
    if (!v.is_object() || !v["recording"].is_array()) return false;
    bool found = false;
    for (const Json& uid : v["recording"])
      found = found || (uid.is_number_integer() && uid.get<int64_t>() == ada_uid);
    return found == on;
  };
  EXPECT_TRUE(Relay::wait_until([&] { return bea_sees_recording(true); }, 30s)) << bea_.e2e().dump();
  ada_.page().ok("rec_stop");
  EXPECT_TRUE(Relay::wait_until([&] { return bea_sees_recording(false); }, 30s)) << bea_.e2e().dump();
}

TEST_F(WiredE2eLocal, AnotherEncryptedSessionAfterTheRoomEmptiedFormsAGroupOfItsOwn) {
  sign_in(ada_);
  sign_in(bea_);
  const std::string first = create();
  ASSERT_FALSE(first.empty());
  join(ada_, first, "refused");
  EXPECT_EQ(ada_.page().ok("e2e_device").value("status", ""), "active");
  join(bea_, first, "refused");
  EXPECT_EQ(bea_.page().ok("e2e_device").value("status", ""), "active");
  join(ada_, first, "encrypted");
  join(bea_, first, "encrypted");
  ASSERT_TRUE(Relay::wait_until([&] { return agreed(); }, 30s)) << ada_.e2e().dump() << " / " << bea_.e2e().dump();
  const std::string first_code = ada_.e2e().value("code", "");
  for (Member* m : {&ada_, &bea_}) EXPECT_TRUE(m->page().ok("leave").is_null());

  // Set up once, the computers join the next encrypted session at once, in a new room.
  const std::string second = create();
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, first);
  join(ada_, second, "encrypted");
  join(bea_, second, "encrypted");
  ASSERT_TRUE(Relay::wait_until([&] { return agreed(); }, 30s)) << ada_.e2e().dump() << " / " << bea_.e2e().dump();
  EXPECT_EQ(ada_.e2e().value("epoch", 0), 1);  // the group began at this session's first join
  EXPECT_NE(ada_.e2e().value("code", ""), first_code);
}

}  // namespace
}  // namespace qv_app
