/*
 * Connects the page's asynchronous command names to the functions that carry them out, and builds
 * the context and service hooks those functions rely on. A call reaches a body through the
 * dispatcher, which supplies the arguments; the body picks them out by position and passes them on
 * with the shared CommandContext, and the function's Result is the answer. The context has to be
 * built first, since both the command bodies and the quit hook are made from it. The bodies hold
 * it strongly, the quit hook only weakly.
 */
#include "app/commands/async_commands.hpp"

#include "app/commands/account.hpp"
#include "app/commands/camera.hpp"
#include "app/commands/joining.hpp"
#include "app/commands/listing.hpp"
#include "app/commands/sessions.hpp"
#include "app/live/recording.hpp"

#include <nlohmann/json.hpp>

#include "app/live/audio_watch.hpp"
#include "app/live/clipbuf.hpp"
#include "app/live/live_wiring.hpp"
#include "qv_engine/signin/token_source.hpp"
#include "qv_platform/inject.hpp"
#include "support/json/write.hpp"

namespace qv_app::commands {
namespace {

using core::dispatch::Args;
using core::dispatch::Env;

// The page's end of its picture channel, as the picture sink sends into it.
class PagePictures final : public live::PictureChannel {
 public:
  explicit PagePictures(core::dispatch::PageChannel ch) : ch_(std::move(ch)) {}
  // Returns the channel's own result unchanged, so the picture sink learns whether the send
  // worked.
  bool send(qv_base::Bytes message) override { return ch_.send(message); }

 private:
  core::dispatch::PageChannel ch_;
};

}  // namespace

// A new command takes one `set` line. The positions must match the command's declared arguments:
// session_create, for example, reads text 0, optional text 1 and optional number 2.
void add_async_commands(core::dispatch::Dispatcher& d, std::shared_ptr<CommandContext> ctx) {
  // The body is a plain function pointer, so the lambdas given to `set` cannot capture anything
  // and reach their state through the context. Their return type must be exactly Result, which is
  // why those returning a plain string or an unexpected value spell it out.
  auto set = [&d, &ctx](std::string_view name, Result (*body)(CommandContext&, const Args&)) {
    // Copies the shared_ptr into the stored body. `set` itself holds only references to this
    // function's parameters, which are gone once the wiring returns, while the body runs later on
    // a worker.
    d.set_body(name, [ctx, body](Env&, const Args& a) -> Result { return body(*ctx, a); });
  };
  set("auth_status", [](CommandContext& c, const Args&) { return auth_status(*c.app); });
  set("signin_start", [](CommandContext& c, const Args&) { return signin_start(c); });
  set("signin_poll", [](CommandContext& c, const Args&) { return signin_poll(c); });
  set("signout", [](CommandContext& c, const Args&) { return signout(c); });
  set("e2e_device", [](CommandContext& c, const Args&) { return e2e_device(c); });
  set("list_sessions", [](CommandContext& c, const Args&) { return list_sessions(c); });
  set("session_create",
      [](CommandContext& c, const Args& a) { return session_create(c, a.text(0), a.text_opt(1), a.i64_opt(2)); });
  set("end_session", [](CommandContext& c, const Args& a) { return end_session(c, a.text(0)); });
  set("set_host_rule", [](CommandContext& c, const Args& a) { return set_host_rule(c, a.text(0), a.flag(1)); });
  set("set_member_role",
      [](CommandContext& c, const Args& a) { return set_member_role(c, a.text(0), a.i64(1), a.text(2)); });
  set("members", [](CommandContext& c, const Args& a) { return members(c, a.text_opt(0)); });
  set("join", [](CommandContext& c, const Args& a) { return join(c, a.text(0), a.text_opt(1)); });
  set("leave", [](CommandContext& c, const Args&) { return leave(c); });
  set("start_share", [](CommandContext& c, const Args& a) { return start_share(c, a.text(0)); });
  set("stop_share", [](CommandContext& c, const Args&) { return stop_share(c); });
  set("host_release", [](CommandContext& c, const Args&) { return host_release(c); });
  set("sound_start", [](CommandContext& c, const Args& a) { return sound_start(c, a.sound_spec(0)); });
  set("sound_stop", [](CommandContext& c, const Args&) { return sound_stop(c); });
  set("list_monitors", [](CommandContext& c, const Args&) -> Result {
    // The platform pointers may be null, and they are tested on each call before being
    // dereferenced. Screen and sound are tested separately, as a context can have one without the
    // other.
    if (!c.share_platform) return std::unexpected(core::dispatch::not_built_text("list_monitors"));
    return list_monitors(*c.share_platform);
  });
  set("share_thumb", [](CommandContext& c, const Args& a) -> Result {
    if (!c.share_platform) return std::unexpected(core::dispatch::not_built_text("share_thumb"));
    return share_thumb(*c.share_platform, a.text(0));
  });
  set("sound_apps", [](CommandContext& c, const Args&) -> Result {
    if (!c.sound_platform) return std::unexpected(core::dispatch::not_built_text("sound_apps"));
    return sound_apps(*c.sound_platform);
  });
  set("share_preview",
      [](CommandContext& c, const Args&) -> Result { return qv_json::dump(c.share->preview->preview()); });
  set("video_channel", [](CommandContext& c, const Args& a) -> Result {
    // The page's channel is wrapped for the picture slot, which the sinks of joined sessions send
    // through; the command replies at once with null and sends no picture itself.
    live::video_channel(*c.pictures, std::make_shared<PagePictures>(a.channel(0)), a.flag(1));
    return core::dispatch::reply_null();
  });
  add_camera_commands(d, ctx);
}

// The three platform pointers are stored as they are, without taking ownership, and may be null.
// `live` and `sync_windows` are not set here; `live` has no default, and calling an empty
// std::function throws.
std::shared_ptr<CommandContext> program_context(std::shared_ptr<core::App> app,
                                                live::SharePlatform* share_platform,
                                                live::ShareRunner* share_runner,
                                                live::SoundPlatform* sound_platform) {
  auto ctx = std::make_shared<CommandContext>();
  // Must come before make_tokens is set: the parameter is moved from here, and the runtime below
  // is read through ctx->app.
  ctx->app = std::move(app);
  ctx->open_url = open_url;
  ctx->computer_name = computer_name;
  ctx->share_platform = share_platform;
  ctx->share_runner = share_runner;
  ctx->open_camera = [](const std::string& id) {
    return qv_platform::open_camera(id, live::kCameraCaptureWidth, live::kCameraCaptureHeight, live::kCameraFps);
  };
  ctx->sound_platform = sound_platform;
  // The recording's screen and camera taps, then the door rooms' clip buffer.
  ctx->picture_taps = std::make_shared<live::recorder::RecordingTaps>(std::make_shared<live::clipbuf::ClipTaps>());
  // Captures the runtime and not the context: a context holding a function that holds the context
  // would never be freed.
  ctx->make_tokens = [rt = ctx->app->runtime](std::shared_ptr<const qv_engine::signin::Api> api,
                                              const std::string& token, const std::string& sid) {
    // create takes the session id before the token, the reverse of this lambda's parameters. Both
    // are strings, so mixing them up is easy to miss.
    return std::shared_ptr<qv_engine::net::TokenSource>(
        qv_engine::signin::ApiTokens::create(*rt, std::move(api), sid, token));
  };
  ctx->make_injector = [](qv_platform::ShareTarget target) {
    return live::injector_port(qv_platform::make_injector(std::move(target)));
  };
  // The same starter is given to restart_voice_audio in context_services, so a change to how voice
  // starts reaches both joining and reopening after a device change.
  ctx->start_voice = live::start_session_voice;
  return ctx;
}

core::Services context_services(const std::shared_ptr<CommandContext>& ctx) {
  core::Services services;
  // The settings' device change reopens the voice audio on a thread of its own.
  services.restart_voice_audio = [](core::App& app, std::string mic, std::string output) {
    live::audio_watch::Deps deps = live::audio_watch::machine_deps();
    // Set after machine_deps() so that the session's own voice starter is the one used for the
    // reopen, with the other machine dependencies kept.
    deps.start = live::start_session_voice;
    live::audio_watch::restart_voice_audio(app, mic, output, deps);
  };
  // Quitting stops sound sharing before it leaves; the context lives as long as the App
  // does not outlive the program's wiring.
  std::weak_ptr<CommandContext> weak = ctx;
  // The context owns the App, so a strong reference here would form a cycle if the App keeps these
  // services. When the context is already gone, lock() gives null and the hook does nothing.
  services.stop_sound_share = [weak](core::App&) {
    if (auto c = weak.lock()) stop_sound_sharing(*c);
  };
  return services;
}

}  // namespace qv_app::commands
