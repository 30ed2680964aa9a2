// The desktop shell in a real X server (Xvfb, started here on a free display): the main
// window from the built-in configuration loads its page, the page calls commands through
// the shell into the dispatcher, a "state" event comes back, and the window's picture is
// saved under the build folder (artifacts/shell) and checked not to be blank.
#include <glib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>

#include "app/commands/session_commands.hpp"
#include "app/commands/state_event.hpp"
#include "app/config.hpp"
#include "app/dispatch.hpp"
#include "support/shell/shell.hpp"

// GTK, fontconfig and WebKit keep process-long allocations that the leak checker would
// report at exit; none of them is ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libglib-2.0\n"
         "leak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libpango\nleak:libcairo\n"
         "leak:libharfbuzz\nleak:libatk\nleak:libgdk_pixbuf\nleak:libsoup\nleak:libX11\nleak:libepoxy\nleak:libdbus-1\n";
}

namespace {

// A virtual X server on a display it picks itself; stopped with the object.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;  // Xvfb writes the number once ready
    close(fds[0]);
    if (!line.empty()) display_ = ":" + line;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The number of distinct colours in a PNG (capped), read with libpng.
size_t colours_in(const std::string& path, int* width, int* height) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return 0;
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return 0;
  *width = int(img.width);
  *height = int(img.height);
  std::set<uint32_t> seen;
  for (size_t i = 0; i + 3 < px.size() && seen.size() < 64; i += 4)
    seen.insert(uint32_t(px[i]) << 16 | uint32_t(px[i + 1]) << 8 | px[i + 2]);
  return seen.size();
}

class HandSession final : public qv_app::commands::LiveSession {
 public:
  explicit HandSession(shell::AppHandle& pages) : pages_(pages) { state_.status = "live"; }
  void raise_hand(bool up) override {
    state_.my_hand = up;
    notify_ui();
  }
  void notify_ui() override {
    if (auto e = qv_app::commands::state_event("state", state_)) pages_.emit(e->name, e->payload);
  }
  void b2b_start(uint32_t) override {}
  void b2b_stop() override {}
  void camera_off() override {}
  void deny_control(uint32_t) override {}
  void dismiss_hand(uint32_t) override {}
  void dismiss_host_ask(uint32_t) override {}
  void dismiss_note() override {}
  void grant_speak(int64_t, bool) override {}
  void host_request() override {}
  void lower_all_hands() override {}
  void mute_all(bool) override {}
  void request_control() override {}
  void request_keyframe() override {}
  void set_muted(bool) override {}
  void set_volume(uint32_t, float) override {}
  void stop_peer_sound(uint32_t) override {}
  void voice_permit(int64_t, bool) override {}
  void set_b2b_cue(bool) override {}

 private:
  shell::AppHandle& pages_;
  qv_engine::session::UiState state_;  // main thread only: the commands run there
};

TEST(ShellWindow, MainWindowCallsCommandsAndShowsTheState) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);  // no GPU buffers under a virtual X server
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);

  auto ctx = qv_app::config::app_context();
  ASSERT_TRUE(ctx);
  auto runner = qv_app::dispatch::make_pool_runner(1);
  std::unique_ptr<qv_app::dispatch::Dispatcher> dispatcher;
  std::vector<std::string> calls;  // main thread: the shell delivers calls there
  auto made = shell::Shell::create(
      shell::ShellConfig{.product_name = "Quorvel Session", .identifier = "com.quorvel.session",
                         .version = ctx->version.to_string(), .assets = &ctx->assets, .policy = ctx->policy,
                         .grants = &ctx->grants, .icon_rgba = ctx->window_icon_rgba, .icon_side = 32},
      [&](shell::CommandCall& call) {
        calls.push_back(call.name);
        return dispatcher->invoke_handler(call);
      });
  ASSERT_TRUE(made) << made.error();
  shell::Shell& sh = **made;
  dispatcher = std::make_unique<qv_app::dispatch::Dispatcher>(*runner, &sh);
  auto session = std::make_shared<HandSession>(sh);
  qv_app::commands::add_session_commands(
      *dispatcher, [session]() -> std::expected<std::shared_ptr<qv_app::commands::LiveSession>, std::string> {
        return session;
      });

  const std::string dir = std::string(QV_BINARY_DIR) + "/artifacts/shell";
  std::filesystem::create_directories(dir);
  const std::string shot = dir + "/main_window.png";
  std::filesystem::remove(shot);
  std::string failure;
  auto fail = [&](std::string why) {
    failure = std::move(why);
    sh.quit(1);
  };
  // Resolves once `test` holds in the page, watching the page change (no timer).
  auto when = [](const char* test) {
    return std::string("const ok = () => (") + test +
           ");\nif (ok()) return true;\nawait new Promise((r) => { const m = new MutationObserver(() => { if (ok()) "
           "{ m.disconnect(); r(); } }); m.observe(document.documentElement, { attributes: true, childList: true, "
           "subtree: true, characterData: true }); });\nreturn true;";
  };

  // app_info is the page's first command; once it is answered the page marks itself ready.
  dispatcher->set_body("app_info", [&](qv_app::dispatch::Env&, const qv_app::dispatch::Args&)
                                       -> qv_app::dispatch::Result {
    sh.run_on_main([&] {
      sh.evaluate("main", when("document.body.dataset.ready === '1'"), [&](auto r) {
        if (!r) return fail("page never ready: " + r.error());
        sh.evaluate("main", "document.getElementById('hand').click(); return true;", [&](auto c) {
          if (!c) return fail("click: " + c.error());
          sh.evaluate("main", when("document.getElementById('hand').textContent === 'Lower hand'"), [&](auto s) {
            if (!s) return fail("no state: " + s.error());
            sh.snapshot_png("main", shot, [&](bool ok) {
              if (!ok) return fail("snapshot failed");
              sh.quit(0);
            });
          });
        });
      });
    });
    return std::string("{\"version\":\"0.4.12\"}");
  });

  ASSERT_TRUE(sh.open_window(ctx->main));
  EXPECT_FALSE(sh.open_window(ctx->main)) << "one window per label";
  // A safety cap only: the test ends on the page's states above.
  g_timeout_add_seconds(120, [](gpointer s) { static_cast<shell::Shell*>(s)->quit(2); return G_SOURCE_REMOVE; }, &sh);
  const int status = sh.run();
  EXPECT_EQ(status, 0) << failure;
  EXPECT_EQ(calls, (std::vector<std::string>{"app_info", "raise_hand"}));  // shell operations stay in the shell

  int w = 0, h = 0;
  EXPECT_GT(colours_in(shot, &w, &h), 4u) << "the window's picture is blank: " << shot;
  EXPECT_GT(w, 800);
  EXPECT_GT(h, 400);
  sh.close_window("main");
  made->reset();
  runner.reset();
}

}  // namespace
