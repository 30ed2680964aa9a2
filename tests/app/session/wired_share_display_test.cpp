// The sharer's X display goes away and comes back, as the running program meets it: Ann
// and Bea join one room on the local service and relay with the page commands the
// program installs, Ann shares the screen of a virtual X server of this test's own, and
// the server is killed and started again on the same display. Ann's state (her page's)
// says the share stopped and why while the watchdog keeps trying, a share started while
// no display can be reached is refused in words for this system, and once the display is
// back the share resumes by itself: Bea's page gets pictures again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/live_room.hpp"
#include "app/counting_page.hpp"
#include "app/session/live/picture.hpp"
#include "app/session/live/share.hpp"
#include "qv_platform/xvfb.hpp"
#include "testkit/relay.hpp"

extern char** environ;

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using testkit::Relay;

constexpr char kSid[] = "WiredShareDisplay00001";  // 22 characters

// A virtual X server that can die and be started again on the same display number.
class XServer {
 public:
  ~XServer() { stop(); }
  // Starts on a free display (the first time) or on the one used before; true once it
  // accepts clients.
  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb"};
    if (!number_.empty()) args.push_back(":" + number_);
    args.insert(args.end(), {"-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x720x24", "-nolisten",
                             "tcp", "-noreset"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string number;
    if (rc == 0) {
      // The server writes its display number once it accepts clients.
      pollfd p{fds[0], POLLIN, 0};
      char ch = 0;
      while (::poll(&p, 1, 20'000) > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    } else {
      pid_ = 0;
    }
    ::close(fds[0]);
    if (number.empty()) return false;
    number_ = number;
    ::setenv("DISPLAY", (":" + number_).c_str(), 1);
    // Something to see: a black screen would be paused as dark.
    qv_test::XClient x;
    x.fill_root(0, 0, 1280, 720, 0x6080a0);
    x.fill_root(100, 100, 400, 200, 0xf0e0c0);
    return true;
  }
  // The server dies; its display can no longer be reached.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::string number_;
};

class WiredShareDisplay : public testing::LiveRoom {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.start()) << "Xvfb did not start";
    open_room(kSid, "Display loss");
    make(ann_, page_sharer("tok-ann", "Ann", share_platform_.get(), &share_runner_));
    make(bea_, page_sharer("tok-bea", "Bea", share_platform_.get(), &share_runner_));
  }

  XServer x_;  // outlives everything that talks to it
  std::unique_ptr<session::SharePlatform> share_platform_ = session::make_x11_share_platform({});
  std::shared_ptr<testing::CountingPage> bea_page_ = std::make_shared<testing::CountingPage>();
  testing::LiveMember ann_, bea_;
  // Made after the members and gone before them: its share threads hold Ann's session.
  session::ThreadShareRunner share_runner_;
};

TEST_F(WiredShareDisplay, ALostDisplayIsSaidAndTheShareComesBackWithIt) {
  session::video_channel(*bea_.ctx->pictures, bea_page_, false);
  join(ann_);
  ASSERT_TRUE(ann_.state().i_am_host);
  join(bea_);
  EXPECT_TRUE(ann_.page().ok("start_share", {{"monitor", ""}}).is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return bea_page_->of_kind(1) >= 1; }, 90s)) << "no picture reached Bea";

  x_.stop();
  // The capture ends, and each try to start it again says why it failed, in this
  // system's words; the share is still on while the tries go on.
  const std::string unreachable(session::kNoDisplayText);
  ASSERT_TRUE(
      Relay::wait_until([&] { return ann_.state().share_note.find(unreachable) != std::string::npos; }, 30s))
      << ann_.state().share_note;
  EXPECT_TRUE(ann_.state().sharing);
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.state().screen_paused == "stopped"; }));
  // Asking to share now gets the same words.
  EXPECT_EQ(ann_.page().err("start_share", {{"monitor", ""}}), unreachable);

  ASSERT_TRUE(x_.start());
  const size_t before = bea_page_->of_kind(1);
  ASSERT_TRUE(Relay::wait_until([&] { return bea_page_->of_kind(1) > before; }, 60s))
      << "the share did not come back: " << ann_.state().share_note;
  const auto ann = ann_.state();
  EXPECT_TRUE(ann.sharing);
  EXPECT_EQ(ann.share_note, "");
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.state().screen_paused.empty(); }));
}

}  // namespace
}  // namespace qv_app
