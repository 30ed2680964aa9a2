// The keychain against a real Secret Service: a gnome-keyring daemon on a private session
// bus that this test starts and stops. Skipped where the two programs are not installed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <libsecret/secret.h>

#include "app/core/e2e_key.hpp"
#include "app/core/keychain.hpp"
#include "app/home.hpp"

namespace qv_app {
namespace {

using core::keychain::KeychainError;
using qv_app::testing::PrivateHome;

constexpr const char* kDbus = "/usr/bin/dbus-daemon";
constexpr const char* kKeyring = "/usr/bin/gnome-keyring-daemon";

// Starts a program with its standard input and output on pipes.
struct Daemon {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;

  bool start(std::vector<std::string> args, std::vector<std::string> env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_fd = in[1];
    out_fd = out[0];
    return rc == 0;
  }
  // The first line of its output, waiting at most 20 s.
  std::string first_line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out_fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  void stop() {
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
    in_fd = out_fd = -1;
  }
};

// One test per keyring: libsecret keeps its bus connection for the life of the process.
class RealKeyring : public PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    if (::access(kDbus, X_OK) != 0 || ::access(kKeyring, X_OK) != 0)
      GTEST_SKIP() << "no dbus-daemon or gnome-keyring-daemon here";
    const std::vector<std::string> base_env = {"HOME=" + root(), "PATH=/usr/bin:/bin",
                                               "XDG_RUNTIME_DIR=" + root() + "/run"};
    // A bus that activates nothing: only the keyring started here may answer.
    const std::string config = root() + "/bus.conf";
    spit(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    ASSERT_TRUE(
        bus_.start({kDbus, "--config-file=" + config, "--nofork", "--nosyslog", "--print-address=1"}, base_env));
    const std::string address = bus_.first_line();
    ASSERT_FALSE(address.empty());
    std::vector<std::string> env = base_env;
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    // --unlock reads the login keyring's password from standard input and creates that
    // keyring, which becomes the default collection.
    ASSERT_TRUE(keyring_.start({kKeyring, "--foreground", "--unlock", "--components=secrets"}, env));
    ASSERT_EQ(::write(keyring_.in_fd, "qv-test", 7), 7);
    ::close(std::exchange(keyring_.in_fd, -1));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!core::keychain::secret_service_available() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(core::keychain::secret_service_available());
  }
  void TearDown() override {
    keyring_.stop();
    bus_.stop();
    PrivateHome::TearDown();
  }

 private:
  Daemon bus_;
  Daemon keyring_;
};

TEST_F(RealKeyring, ItemsRoundTripAndLocking) {
  auto kc = core::keychain::open_default();
  ASSERT_EQ(kc->kind(), "secret service");
  EXPECT_EQ(kc->read("device-token").error().code, KeychainError::Code::kNotFound);
  core::save_device_token(*kc, {"tok", "Ann", "ann"});
  EXPECT_EQ(kc->read("device-token").value(), R"({"h":"ann","n":"Ann","t":"tok"})");
  core::save_device_token(*kc, {"tok2", "", ""});
  EXPECT_EQ(core::read_device_token(*kc), (core::DeviceToken{"tok2", "", ""}));

  const auto key = core::e2e_key::load_or_create(*kc);
  ASSERT_TRUE(key);
  const auto again = core::e2e_key::load_or_create(*kc);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seed, key->seed);
  EXPECT_EQ(again->id, key->id);

  core::forget_device_token(*kc);
  EXPECT_EQ(kc->read("device-token").error().code, KeychainError::Code::kNotFound);
  EXPECT_EQ(kc->remove("device-token").error().code, KeychainError::Code::kNotFound);
  EXPECT_TRUE(kc->read("e2e-device-key"));
  EXPECT_FALSE(std::filesystem::exists(dir() + "/keychain.json"));  // nothing fell back

  // Lock every collection; reading now needs a prompt, which cannot be shown here.
  ::SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  SecretCollection* login = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                             SECRET_COLLECTION_NONE, nullptr, nullptr);
  ASSERT_NE(login, nullptr);
  GList* objects = g_list_append(nullptr, login);
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr), 1);
  g_list_free(objects);
  g_object_unref(login);
  g_object_unref(service);

  const auto read = kc->read("e2e-device-key");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, KeychainError::Code::kUnavailable);
  EXPECT_FALSE(core::e2e_key::load_or_create(*kc));  // none this time, and no new key stored
  EXPECT_FALSE(std::filesystem::exists(dir() + "/keychain.json"));
}

}  // namespace
}  // namespace qv_app
