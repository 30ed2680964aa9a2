// qv-webshell-host: the built-in pages and the real dispatcher in the test kit's browser
// shell, for the browser tests. It prints "webshell <base url>" once it listens and
// serves until its standard input closes.
//
// The parts of the application that do not exist yet are stood in for here, and only
// here: a live session kept in memory whose changes go out as "state" events, `app_info`
// with the version, `video_channel` answering with one message [1, 2, 3] on the page's
// channel, and `chat_hash` answering with its body's length and its "x-key" header.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "app/commands/session_commands.hpp"
#include "app/commands/state_event.hpp"
#include "app/config.hpp"
#include "app/dispatch.hpp"
#include "testkit/webshell/webshell.hpp"

namespace {

using qv_app::dispatch::Args;
using qv_app::dispatch::Env;
using qv_app::dispatch::Result;

class DemoSession final : public qv_app::commands::LiveSession {
 public:
  explicit DemoSession(shell::AppHandle& pages) : pages_(pages) { state_.status = "live"; }
  void raise_hand(bool up) override {
    {
      std::lock_guard l(mu_);
      state_.my_hand = up;
    }
    notify_ui();
  }
  void notify_ui() override {
    qv_engine::session::UiState copy;
    {
      std::lock_guard l(mu_);
      copy = state_;
    }
    if (auto e = qv_app::commands::state_event(qv_app::commands::kStateEvent, copy)) pages_.emit(e->name, e->payload);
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
  std::mutex mu_;
  qv_engine::session::UiState state_;
};

}  // namespace

int main() {
  auto ctx = qv_app::config::app_context();
  if (!ctx) {
    std::fprintf(stderr, "qv-webshell-host: %s\n", ctx.error().c_str());
    return 1;
  }
  auto runner = qv_app::dispatch::make_pool_runner(2);
  std::unique_ptr<qv_app::dispatch::Dispatcher> dispatcher;
  auto web = testkit::WebShell::start({
      .assets = &ctx->assets,
      .policy = ctx->policy,
      .grants = &ctx->grants,
      .handler = [&dispatcher](shell::CommandCall& call) { return dispatcher->invoke_handler(call); },
  });
  if (!web) {
    std::fprintf(stderr, "qv-webshell-host: %s\n", web.error().c_str());
    return 1;
  }
  dispatcher = std::make_unique<qv_app::dispatch::Dispatcher>(*runner, web->get());
  auto session = std::make_shared<DemoSession>(**web);
  qv_app::commands::add_session_commands(
      *dispatcher, [session]() -> std::expected<std::shared_ptr<qv_app::commands::LiveSession>, std::string> {
        return session;
      });
  const std::string version = ctx->version.to_string();
  dispatcher->set_body("app_info", [version](Env&, const Args&) -> Result {
    return "{\"version\":\"" + version + "\"}";
  });
  dispatcher->set_body("video_channel", [](Env&, const Args& a) -> Result {
    const uint8_t msg[] = {1, 2, 3};
    a.channel(0).send(msg);
    return qv_app::dispatch::reply_null();
  });
  dispatcher->set_body("chat_hash", [](Env& env, const Args&) -> Result {
    auto key = env.call.headers.find("x-key");
    return "{\"key\":" + qv_app::dispatch::reply_text(key == env.call.headers.end() ? "" : key->second) +
           ",\"len\":" + std::to_string(env.call.body.size()) + "}";
  });

  std::printf("webshell http://127.0.0.1:%u/\n", unsigned((*web)->port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  web->reset();  // no call arrives after this
  runner.reset();
  return 0;
}
