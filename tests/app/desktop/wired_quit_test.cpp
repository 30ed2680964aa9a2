// Quitting while the service does not answer: the program runs (start-up, its page
// commands, the quit of its main window) on the test's main thread against the local service, which holds one
// request for a minute. The quit still sends what it must and the run ends well before the
// service would have answered.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/async_commands.hpp"
#include "app/session/context.hpp"
#include "app/door/commands.hpp"
#include "app/core/applog.hpp"
#include "app/core/dispatch.hpp"
#include "app/desktop/startup.hpp"
#include "app/door/door.hpp"
#include "base/seams.hpp"
#include "app/call_capture.hpp"
#include "app/home.hpp"
#include "testkit/service.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kToken[] = "tok-quitting";

using testkit::Stall;

// The program's window shell without a window: the page commands the program installs,
// with the services they bring; when run, the setup hook, the commands called by `pages`,
// then the main window's close and the loop's end.
class PageShell final : public desktop::Shell {
 public:
  struct Handle final : core::ShellHandle {
    int status = -1;
    bool emit(std::string_view, std::string_view) override { return true; }
    bool set_zoom(std::string_view, double) override { return false; }
    bool apply_window_glass(bool) override { return false; }
    void exit(int s) override { status = s; }
  };

  PageShell(std::shared_ptr<core::App> app, std::function<void(const qv_test::DispatchCaller&)> pages)
      : app_(std::move(app)), pages_(std::move(pages)) {
    auto ctx = desktop::program_context(app_, nullptr, nullptr, nullptr);
    // The page's sign-out waits this long for the service before it answers.
    ctx->signout_wait = 200ms;
    pool_ = core::dispatch::make_pool_runner(2);
    dispatcher_ = std::make_unique<core::dispatch::Dispatcher>(*pool_, nullptr);
    services_.push_back(desktop::context_services(ctx));
    desktop::add_async_commands(*dispatcher_, ctx);
    door::add_door_commands(*dispatcher_, app_);
    services_.push_back(door::door_services());
  }

  std::vector<core::Services> command_services() override { return std::move(services_); }

  int run(Hooks hooks) override {
    auto handle = std::make_shared<Handle>();
    if (!hooks.setup(handle)) return 1;
    pages_(qv_test::DispatchCaller{dispatcher_.get()});
    hooks.window_event(handle, desktop::WindowEvent{"main", desktop::WindowEvent::Kind::kCloseRequested});
    hooks.run_event(handle, desktop::RunEvent{desktop::RunEvent::Kind::kExit, {}});
    return handle->status;
  }

 private:
  std::shared_ptr<core::App> app_;
  std::function<void(const qv_test::DispatchCaller&)> pages_;
  std::unique_ptr<core::dispatch::TaskRunner> pool_;
  std::unique_ptr<core::dispatch::Dispatcher> dispatcher_;
  std::vector<core::Services> services_;
};

class WiredQuit : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    service_.route_here();
    service_.add_token(kToken);
  }
  void TearDown() override {
    door::DOOR_OPEN = false;
    qv_base::seams::reset();
    core::applog::shutdown();
    PrivateHome::TearDown();
  }

  // Runs the program on this thread, signed in, with `pages` as what the user does before
  // closing the main window; whether the run ended within `cap`. Past the cap `stall` is
  // released, so that a quit that waits for the service ends the test instead of hanging it.
  bool run_program(std::function<void(const qv_test::DispatchCaller&)> pages, std::chrono::seconds cap,
                   Stall& stall, int& status) {
    desktop::ShellParts parts;
    parts.make_shell =
        [pages = std::move(pages)](
            std::shared_ptr<core::App> app) -> std::expected<std::unique_ptr<desktop::Shell>, std::string> {
      {
        std::lock_guard lock(app->token_mutex);
        app->token = core::DeviceToken{kToken, "Quinn", "quinn"};
      }
      return std::make_unique<PageShell>(app, pages);
    };
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    bool capped = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (cv.wait_for(lock, cap, [&] { return finished; })) return;
      capped = true;
      stall.release();
    });
    status = desktop::run_application({"prog"}, std::move(parts), {});
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    cv.notify_all();
    watchdog.join();
    return !capped;
  }

  bool service_saw(const std::string& method, const std::string& path) const {
    for (const auto& r : service_.requests())
      if (r.method == method && r.path == path) return true;
    return false;
  }

  testkit::Service service_;
};

TEST_F(WiredQuit, AQuitDoesNotWaitForAServiceThatHoldsTheLastRequests) {
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    // The user's steps before closing the main window.
    std::function<void(const qv_test::DispatchCaller&, Stall&)> pages;
  };
  const Case kCases[] = {
      {"a sign-out just before the quit", "POST", "/session/api/signout",
       [](const qv_test::DispatchCaller& page, Stall& stall) {
         EXPECT_TRUE(page.ok("signout").is_null());
         EXPECT_TRUE(stall.wait_arrived());
       }},
      {"the lobby door, closed by the quit", "DELETE", "/session/api/door",
       [](const qv_test::DispatchCaller& page, Stall&) {
         const Json opened = page.ok(
             "door_api", {{"op", "door_open"}, {"args", {{"my_role", "producer"}, {"seeking", {"vocalist"}}}}});
         EXPECT_EQ(opened["status"], 200);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    service_.clear_scripts();
    auto stall = std::make_shared<Stall>();
    service_.set(c.method, c.path, testkit::Reply{200, "{}", "application/json", {}, {}, Stall::hook(stall)});
    int status = -1;
    // The service would answer after a minute; the cap only keeps a hung quit from
    // hanging the test.
    EXPECT_TRUE(
        run_program([&](const qv_test::DispatchCaller& page) { c.pages(page, *stall); }, 10s, *stall, status));
    stall->release();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(service_saw(c.method, c.path));  // the request was sent all the same
  }
}

TEST_F(WiredQuit, AQuitRightAfterTheStartEndsTheRun) {
  // Signed in, nothing done: the main window is closed as soon as the program is up.
  Stall stall;
  int status = -1;
  EXPECT_TRUE(run_program([](const qv_test::DispatchCaller&) {}, 10s, stall, status));
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qv_app
