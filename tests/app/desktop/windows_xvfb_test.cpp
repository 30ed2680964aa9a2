// The remote-control and share windows in the desktop shell under a virtual X server: the
// state machine opens the edge, banner, share frame and request windows with their pages,
// the request page shows the request the core keeps, and leaving closes them all; a main
// window opens beside one that another start of the application already shows.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/session/control.hpp"
#include "app/core/config.hpp"
#include "app/core/dispatch.hpp"
#include "app/desktop/windows.hpp"
#include "qv_platform/x11.hpp"
#include "support/shell/shell.hpp"
#include "app/xvfb_display.hpp"

namespace {

using qv_engine::session::UiState;

TEST(WindowsOnScreen, OpenAndCloseWithTheSessionState) {
  ASSERT_TRUE(qv_test::open_display()) << "Xvfb did not start";
  auto ctx = qv_app::core::config::app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  auto runner = qv_app::core::dispatch::make_pool_runner(1);
  std::unique_ptr<qv_app::core::dispatch::Dispatcher> dispatcher;
  const std::string data = std::string(QV_BINARY_DIR) + "/artifacts/shell/windows-" + std::to_string(getpid());
  auto made = shell::Shell::create(shell::ShellConfig{.product_name = "Quorvel Session",
                                                      .identifier = "com.quorvel.session",
                                                      .version = ctx->version.to_string(),
                                                      .assets = &ctx->assets,
                                                      .policy = ctx->policy,
                                                      .grants = &ctx->grants,
                                                      .data_dir = data},
                                   [&](shell::CommandCall& call) { return dispatcher->invoke_handler(call); });
  ASSERT_TRUE(made) << made.error();
  std::unique_ptr<shell::Shell> sh = std::move(*made);
  dispatcher = std::make_unique<qv_app::core::dispatch::Dispatcher>(*runner, sh.get());

  auto app = std::make_shared<qv_app::core::App>();
  app->settings.share_frame = true;
  auto control = std::make_shared<qv_app::session::ControlContext>();
  control->app = app;
  control->session = []() -> std::expected<std::shared_ptr<qv_app::session::ControlSession>, std::string> {
    return std::unexpected(std::string("not in a session"));
  };
  qv_app::session::add_control_commands(*dispatcher, control);

  qv_platform::ShareTarget target = std::make_shared<qv_platform::MonitorCell>();
  qv_platform::Monitor m;
  m.id = "1";
  m.x = 40;
  m.y = 30;
  m.w = 800;
  m.h = 500;
  target->set(m);
  auto controller = std::make_shared<qv_app::desktop::windows::Controller>(
      qv_app::desktop::windows::Deps{.app = app,
                                     .shell = qv_app::desktop::windows::shell_windows(*sh),
                                     .scheduler = qv_app::desktop::windows::shell_scheduler(*sh),
                                     .target = target});

  UiState state;
  state.status = "live";
  state.i_am_host = true;
  state.sharing = true;
  state.control_holder = 2;
  state.control_holder_name = "Bea";
  state.peers = {{.peer = 2, .uid = 20, .name = "Bea"}, {.peer = 3, .uid = 30, .name = "Cy"}};
  state.control_requests = {{3, "Cy"}};

  const std::vector<std::string_view> all = {
      qv_app::core::config::kControlEdge, qv_app::core::config::kControlBanner, qv_app::core::config::kShareFrame,
      qv_app::core::config::kControlRequest};
  std::string failure;
  auto fail = [&](std::string why) {
    if (failure.empty()) failure = std::move(why);
    sh->quit(1);
  };
  sh->run_on_main([&] {
    controller->on_state(state);
    // Queued after the controller's own work.
    sh->run_on_main([&] {
      for (std::string_view label : all)
        if (!sh->has_window(label)) return fail("no window " + std::string(label));
      sh->when_loaded(qv_app::core::config::kControlRequest, [&] {
        const std::string script = R"JS(
const ok = () => document.getElementById('t').textContent === 'Cy wants to control your computer';
if (!ok()) await new Promise((r) => { const m = new MutationObserver(() => { if (ok()) { m.disconnect(); r(); } });
  m.observe(document.body, { childList: true, subtree: true, characterData: true }); });
return document.getElementById('left').textContent;
)JS";
        sh->evaluate(qv_app::core::config::kControlRequest, script,
                     [&](std::expected<std::string, std::string> r) {
                       if (!r) return fail("request page: " + r.error());
                       if (r->find("Denied by itself in") == std::string::npos) return fail("countdown: " + *r);
                       controller->on_left();
                       sh->run_on_main([&] {
                         for (std::string_view label : all)
                           if (sh->has_window(label)) return fail("still open: " + std::string(label));
                         sh->quit(0);
                       });
                     });
      });
    });
  });
  g_timeout_add_seconds(
      120,
      [](gpointer s) {
        static_cast<shell::Shell*>(s)->quit(2);
        return G_SOURCE_REMOVE;
      },
      sh.get());
  EXPECT_EQ(sh->run(), 0) << failure;
  EXPECT_FALSE(app->control_request);
  sh.reset();
  runner.reset();
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
}

// A second start of the application opens its main window in the screen's corner where it
// covers the least of the first one's, not on top of it, and inside the screen. The first start is
// another process: here a plain X window with the application's title stands for it.
TEST(WindowsOnScreen, ASecondMainWindowOpensBesideTheFirst) {
  ASSERT_TRUE(qv_test::open_display()) << "Xvfb did not start";
  auto ctx = qv_app::core::config::app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  auto conn = qv_platform::x11::Connection::open();
  ASSERT_TRUE(conn) << conn.error();
  xcb_connection_t* x = conn->get();
  // A window of another program, and one titled as ours; mapped, then one round trip so the
  // server has done both before anything is asked.
  const auto window = [&](int16_t left, int16_t top, const std::string& title) {
    const xcb_window_t w = xcb_generate_id(x);
    xcb_create_window(x, XCB_COPY_FROM_PARENT, w, conn->root(), left, top, 1280, 800, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, conn->screen().root_visual, 0, nullptr);
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, conn->atom("_NET_WM_NAME"), conn->atom("UTF8_STRING"), 8,
                        uint32_t(title.size()), title.data());
    xcb_map_window(x, w);
    return w;
  };
  shell::WindowSpec alone = ctx->main;
  const xcb_window_t other = window(160, 100, "Another program");
  std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
  qv_app::desktop::windows::place_beside_others(alone);
  EXPECT_FALSE(alone.positioned) << "another program's window does not count";
  EXPECT_TRUE(alone.centred);

  const xcb_window_t first = window(160, 100, "Quorvel Session");
  std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
  shell::WindowSpec second = ctx->main;
  qv_app::desktop::windows::place_beside_others(second);
  ASSERT_TRUE(second.positioned);
  EXPECT_FALSE(second.centred);
  EXPECT_EQ(second.x, 0);  // top left: the first's window keys, right side and bottom show
  EXPECT_EQ(second.y, 0);
  EXPECT_LE(second.x + second.width, 1600);  // the virtual screen
  EXPECT_LE(second.y + second.height, 1000);
  xcb_destroy_window(x, first);
  xcb_destroy_window(x, other);
  std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
}

}  // namespace
