// The desktop shell in a real X server (Xvfb, started here on a free display): the main
// window from the built-in configuration loads its page, the page calls commands through
// the shell into the dispatcher and shows the signed-in user's lobby, and the window's picture is
// saved under the build folder (artifacts/shell) and checked not to be blank.
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

#include "app/session/session_commands.hpp"
#include "app/session/state_event.hpp"
#include "app/core/config.hpp"
#include "app/core/dispatch.hpp"
#include "support/shell/shell.hpp"
#include "app/xvfb_display.hpp"

// GTK, fontconfig and WebKit keep process-long allocations that the leak checker would
// report at exit; none of them is ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libglib-2.0\n"
         "leak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libpango\nleak:libcairo\n"
         "leak:libharfbuzz\nleak:libatk\nleak:libgdk_pixbuf\nleak:libsoup\nleak:libX11\nleak:libepoxy\nleak:"
         "libdbus-1\n";
}

namespace {

using qv_test::open_display;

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

class HandSession final : public qv_app::session::LiveSession {
 public:
  explicit HandSession(shell::AppHandle& pages) : pages_(pages) { state_.status = "live"; }
  void raise_hand(bool up) override {
    state_.my_hand = up;
    notify_ui();
  }
  void notify_ui() override {
    if (auto e = qv_app::session::state_event("state", state_)) pages_.emit(e->name, e->payload);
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

// The desktop shell with the built-in configuration, the real dispatcher and the session
// commands over HandSession; the main loop runs on the test's thread.
struct Desktop {
  std::expected<qv_app::core::config::AppContext, std::string> ctx = qv_app::core::config::app_context();
  std::unique_ptr<qv_app::core::dispatch::TaskRunner> runner = qv_app::core::dispatch::make_pool_runner(1);
  std::unique_ptr<qv_app::core::dispatch::Dispatcher> dispatcher;
  std::vector<std::string> calls;  // main thread: the shell delivers calls there
  std::unique_ptr<shell::Shell> sh;
  std::shared_ptr<HandSession> session;
  std::string failure;

  Desktop() {
    auto made =
        shell::Shell::create(shell::ShellConfig{.product_name = "Quorvel Session",
                                                .identifier = "com.quorvel.session",
                                                .version = ctx->version.to_string(),
                                                .assets = &ctx->assets,
                                                .policy = ctx->policy,
                                                .grants = &ctx->grants,
                                                .icon_rgba = ctx->window_icon_rgba,
                                                .icon_side = 32,
                                                .data_dir = std::string(QV_BINARY_DIR) + "/artifacts/shell/data-" +
                                                            std::to_string(getpid())},
                             [this](shell::CommandCall& call) {
                               calls.push_back(call.name);
                               return dispatcher->invoke_handler(call);
                             });
    if (!made) {
      failure = made.error();
      return;
    }
    sh = std::move(*made);
    dispatcher = std::make_unique<qv_app::core::dispatch::Dispatcher>(*runner, sh.get());
    session = std::make_shared<HandSession>(*sh);
    qv_app::session::add_session_commands(
        *dispatcher, [s = session]() -> std::expected<std::shared_ptr<qv_app::session::LiveSession>, std::string> {
          return s;
        });
  }
  ~Desktop() {
    sh.reset();  // windows first, then what their calls reach
    runner.reset();
    std::error_code ec;
    std::filesystem::remove_all(std::string(QV_BINARY_DIR) + "/artifacts/shell/data-" + std::to_string(getpid()),
                                ec);
  }
  void fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
    sh->quit(1);
  }
  // Runs the main loop until the test quits it; a safety cap only.
  int run() {
    g_timeout_add_seconds(
        120,
        [](gpointer s) {
          static_cast<shell::Shell*>(s)->quit(2);
          return G_SOURCE_REMOVE;
        },
        sh.get());
    return sh->run();
  }
};

// Script that resolves once `test` holds in the page, watching the page change (no timer).
std::string when(const char* test) {
  return std::string("const ok = () => (") + test +
         ");\nif (ok()) return true;\nawait new Promise((r) => { const m = new MutationObserver(() => { if (ok()) "
         "{ m.disconnect(); r(); } }); m.observe(document.documentElement, { attributes: true, childList: true, "
         "subtree: true, characterData: true }); });\nreturn true;";
}

TEST(ShellWindow, MainWindowShowsTheLobby) {
  ASSERT_TRUE(open_display()) << "Xvfb did not start";
  Desktop d;
  ASSERT_TRUE(d.sh) << d.failure;
  shell::Shell& sh = *d.sh;
  const std::string dir = std::string(QV_BINARY_DIR) + "/artifacts/shell";
  std::filesystem::create_directories(dir);
  const std::string shot = dir + "/main_window.png";
  std::filesystem::remove(shot);

  using qv_app::core::dispatch::Args;
  using qv_app::core::dispatch::Env;
  using qv_app::core::dispatch::Result;
  d.dispatcher->set_body("app_info",
                         [](Env&, const Args&) -> Result { return std::string("{\"version\":\"0.4.12\"}"); });
  d.dispatcher->set_body("auth_status", [](Env&, const Args&) -> Result {
    return std::string(R"({"signed_in":true,"acct":"0123456789abcdef","joined":"","title":null})");
  });
  d.dispatcher->set_body("list_sessions", [](Env&, const Args&) -> Result {
    return std::string(R"({"user":{"uid":1,"name":"Ada","handle":"ada"},"sessions":[{"sid":"s-1",)"
                       R"("title":"Night rehearsal","role":"owner","owner":{"uid":1,"name":"Ada"},"members":1,)"
                       R"("live":true,"status":"live"}],"invites":[]})");
  });
  // The signed-in page opens the lobby with the session's card; then the window's picture is kept.
  sh.run_on_main([&] {
    ASSERT_TRUE(sh.open_window(d.ctx->main));
    EXPECT_FALSE(sh.open_window(d.ctx->main)) << "one window per label";
    sh.when_loaded("main", [&] {
      const std::string lobby = when(
          "document.body.dataset.view === 'lobby' && document.querySelectorAll('#lb-cards .scard').length === 1");
      sh.evaluate("main", lobby, [&](auto r) {
        if (!r) return d.fail("no lobby: " + r.error());
        sh.evaluate("main", "return document.querySelector('#lb-cards .s-title span').textContent;", [&](auto t) {
          if (!t || *t != "\"Night rehearsal\"") return d.fail("card title: " + (t ? *t : t.error()));
          sh.snapshot_png("main", shot, [&](bool ok) {
            if (!ok) return d.fail("snapshot failed");
            sh.quit(0);
          });
        });
      });
    });
  });
  EXPECT_EQ(d.run(), 0) << d.failure;
  for (const char* name : {"app_info", "auth_status", "list_sessions"})
    EXPECT_NE(std::find(d.calls.begin(), d.calls.end(), name), d.calls.end()) << name;

  int w = 0, h = 0;
  EXPECT_GT(colours_in(shot, &w, &h), 4u) << "the window's picture is blank: " << shot;
  EXPECT_EQ(w, 1280);  // the main window's initial inner size
  EXPECT_EQ(h, 800);
}

TEST(ShellWindow, GrantsRawBodiesChannelsAndAClosedWindow) {
  ASSERT_TRUE(open_display()) << "Xvfb did not start";
  Desktop d;
  ASSERT_TRUE(d.sh) << d.failure;
  shell::Shell& sh = *d.sh;
  d.dispatcher->set_body(
      "app_info",
      [](qv_app::core::dispatch::Env&, const qv_app::core::dispatch::Args&) -> qv_app::core::dispatch::Result {
        return std::string("{\"version\":\"0.4.12\"}");
      });
  d.dispatcher->set_body(
      "video_channel",
      [](qv_app::core::dispatch::Env&, const qv_app::core::dispatch::Args& a) -> qv_app::core::dispatch::Result {
        const uint8_t first[] = {1, 2, 3};
        std::vector<uint8_t> big(300000, 7);  // larger than one socket write
        a.channel(0).send(first);
        a.channel(0).send(big);
        return qv_app::core::dispatch::reply_null();
      });
  d.dispatcher->set_body(
      "chat_hash",
      [](qv_app::core::dispatch::Env& env, const qv_app::core::dispatch::Args&) -> qv_app::core::dispatch::Result {
        return "{\"key\":\"" + env.call.headers.at("x-key") +
               "\",\"len\":" + std::to_string(env.call.body.size()) + "}";
      });
  // `leave` closes its own window from the main thread and then waits until the test lets
  // it go, so its reply is still owed when the window is gone.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, leave_done = false;
  d.dispatcher->set_body(
      "leave",
      [&](qv_app::core::dispatch::Env&, const qv_app::core::dispatch::Args&) -> qv_app::core::dispatch::Result {
        sh.run_on_main([&] { sh.close_window("main"); });  // quits the loop: the main window is gone
        std::unique_lock l(mu);
        cv.wait(l, [&] { return release; });
        leave_done = true;
        cv.notify_all();
        return qv_app::core::dispatch::reply_null();
      });

  // A refused call rejects with its text (a String object: the page reads String(e)) and
  // its kind beside it.
  const std::string main_script = R"JS(
const out = {};
try { await QVShell.invoke('deny_control', {}); } catch (e) { out.args = String(e); out.args_kind = e.kind; }
try { await QVShell.invoke('Join', {}); } catch (e) { out.unknown = String(e); }
out.raw = await QVShell.rawInvoke('chat_hash', new Uint8Array([5, 6, 7]), { 'X-Key': 'k9', 'x-done': '1' });
const sizes = [];
await new Promise((resolve) => {
  const ch = new QVShell.Channel((bytes) => { sizes.push(bytes.length); if (sizes.length === 2) resolve(); });
  QVShell.invoke('video_channel', { channel: ch, softwareDecode: false });
});
out.channel = sizes;
out.size = await QVShell.window.call('inner_size');
// The page is the whole of the window: no toolkit title bar above it.
out.outer = await QVShell.window.call('outer_size');
// The window keeps its minimum size whatever the page asks for.
const resized = new Promise((r) => addEventListener('resize', () => r(), { once: true }));
await QVShell.window.call('set_size', { width: 100, height: 100 });
await resized;
out.shrunk = [innerWidth, innerHeight];
return out;
)JS";
  const std::string banner_script = R"JS(
const out = {};
try { await QVShell.invoke('deny_control', { peer: 1 }); } catch (e) { out.deny = String(e); }
try { await QVShell.window.call('set_fullscreen', { fullscreen: true }); } catch (e) { out.fullscreen = String(e); }
out.title = await QVShell.window.call('title');
out.label = QVShell.window.label;
return out;
)JS";

  std::string main_out, banner_out;
  shell::WindowSpec banner{.label = "control-banner",
                           .page = "index.html",
                           .title = "Quorvel Session - remote control",
                           .width = 420,
                           .height = 200};
  // Each step starts when the one before it has its answer: main page, then the banner.
  std::function<void()> leave_step = [&] {
    sh.evaluate("main", "QVShell.invoke('leave', {}); return true;", [](auto) {});
  };
  std::function<void()> banner_step = [&] {
    // The banner may not ask for the sign-in state; its page shows the refusal.
    sh.evaluate("control-banner", when("document.querySelector('.toast .t-title') !== null"), [&](auto n) {
      if (!n) return d.fail("banner: " + n.error());
      sh.evaluate("control-banner", banner_script, [&](auto b) {
        if (!b) return d.fail("banner: " + b.error());
        banner_out = *b;
        leave_step();
      });
    });
  };
  std::function<void()> main_step = [&] {
    sh.evaluate("main", when("document.body.dataset.ready === '1'"), [&](auto r) {
      if (!r) return d.fail("main never ready: " + r.error());
      sh.evaluate("main", main_script, [&](auto m) {
        if (!m) return d.fail("main: " + m.error());
        main_out = *m;
        sh.when_loaded("control-banner", banner_step);
      });
    });
  };
  sh.run_on_main([&] {
    ASSERT_TRUE(sh.open_window(d.ctx->main));
    ASSERT_TRUE(sh.open_window(banner));
    sh.when_loaded("main", main_step);
  });
  EXPECT_EQ(d.run(), 0) << d.failure;
  using Json = nlohmann::json;  // the page's objects come back in its own key order
  EXPECT_EQ(
      Json::parse(main_out, nullptr, false),
      Json::parse(
          R"({"args":"invalid args `peer` for command `deny_control`: command deny_control missing required key peer","args_kind":"failed",)"
          R"("unknown":"Command Join not allowed by ACL","raw":{"key":"k9","len":3},"channel":[3,300000],)"
          R"("size":{"height":800,"width":1280},"outer":{"height":800,"width":1280},"shrunk":[880,520]})"));
  EXPECT_EQ(
      Json::parse(banner_out, nullptr, false),
      Json::parse(
          R"({"deny":"Command deny_control not allowed by ACL",)"
          R"("fullscreen":"Command shell:window:set_fullscreen not allowed by ACL","title":"Quorvel Session - remote control","label":"control-banner"})"));
  EXPECT_FALSE(sh.has_window("main"));
  {
    std::unique_lock l(mu);
    release = true;
    cv.notify_all();
    if (!d.failure.empty()) return;  // `leave` may never have started
    cv.wait(l, [&] { return leave_done; });
  }
  // The late reply reaches a closed window: dropped when the shell next runs its loop.
}

}  // namespace
