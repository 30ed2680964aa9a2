/*
 * Connects the names of the asynchronous page commands to the account and session functions that
 * do the work, and builds the context they work on. The order is program_context first, then
 * add_async_commands and context_services on the same context. A call arrives from the dispatcher
 * with positional arguments, which the body reads as typed values and passes on with the context.
 * The services go the other way, giving the App two actions that need this wiring.
 */
#include "app/desktop/async_commands.hpp"

#include "app/account/account.hpp"
#include "app/session/camera_commands.hpp"
#include "app/session/joining.hpp"
#include "app/session/share_picker.hpp"
#include "app/session/sessions.hpp"
#include "app/record/recording.hpp"

#include <nlohmann/json.hpp>

#include "app/voice/audio_watch.hpp"
#include "app/record/clipbuf.hpp"
#include "app/session/live_wiring.hpp"
#include "qv_engine/signin/token_source.hpp"
#include "qv_platform/inject.hpp"
#include "support/json/write.hpp"

namespace qv_app::desktop {
namespace {

using core::dispatch::Args;
using core::dispatch::Env;

// The page's end of its picture channel, as the picture sink sends into it.
class PagePictures final : public session::PictureChannel {
 public:
  // Adapts the dispatcher's channel to the interface the picture sink knows, so that the session
  // code need not depend on the dispatcher's type. The channel's own answer to a send goes back
  // unchanged.
  explicit PagePictures(core::dispatch::PageChannel ch) : ch_(std::move(ch)) {}
  bool send(qv_base::Bytes message) override { return ch_.send(message); }

 private:
  core::dispatch::PageChannel ch_;
};

}  // namespace

void add_async_commands(core::dispatch::Dispatcher& d, std::shared_ptr<session::CommandContext> ctx) {
  // Takes a plain function pointer, so the lambdas below must capture nothing and reach their
  // state through the context argument.
  auto set = [&d, &ctx](std::string_view name,
                        core::dispatch::Result (*body)(session::CommandContext&, const Args&)) {
    // Copies the shared pointer into the stored body, which outlives this call; the references
    // held by `set` itself are good only until this function returns.
    d.set_body(name, [ctx, body](Env&, const Args& a) -> core::dispatch::Result { return body(*ctx, a); });
  };
  set("auth_status", [](session::CommandContext& c, const Args&) { return account::auth_status(*c.app); });
  set("signin_start", [](session::CommandContext& c, const Args&) { return account::signin_start(c); });
  set("signin_poll", [](session::CommandContext& c, const Args&) { return account::signin_poll(c); });
  set("signout", [](session::CommandContext& c, const Args&) { return account::signout(c); });
  set("e2e_device", [](session::CommandContext& c, const Args&) { return session::e2e_device(c); });
  set("list_sessions", [](session::CommandContext& c, const Args&) { return session::list_sessions(c); });
  set("session_create", [](session::CommandContext& c, const Args& a) {
    // The numbers are positions in the page's argument list and must match the order the command
    // declares. The `_opt` readers are for arguments that may be absent.
    return session::session_create(c, a.text(0), a.text_opt(1), a.i64_opt(2));
  });
  set("end_session", [](session::CommandContext& c, const Args& a) { return session::end_session(c, a.text(0)); });
  set("set_host_rule",
      [](session::CommandContext& c, const Args& a) { return session::set_host_rule(c, a.text(0), a.flag(1)); });
  set("set_member_role", [](session::CommandContext& c, const Args& a) {
    return session::set_member_role(c, a.text(0), a.i64(1), a.text(2));
  });
  set("members", [](session::CommandContext& c, const Args& a) { return session::members(c, a.text_opt(0)); });
  set("join",
      [](session::CommandContext& c, const Args& a) { return session::join(c, a.text(0), a.text_opt(1)); });
  set("leave", [](session::CommandContext& c, const Args&) { return session::leave(c); });
  set("start_share", [](session::CommandContext& c, const Args& a) { return session::start_share(c, a.text(0)); });
  set("stop_share", [](session::CommandContext& c, const Args&) { return session::stop_share(c); });
  set("host_release", [](session::CommandContext& c, const Args&) { return session::host_release(c); });
  set("sound_start",
      [](session::CommandContext& c, const Args& a) { return session::sound_start(c, a.sound_spec(0)); });
  set("sound_stop", [](session::CommandContext& c, const Args&) { return session::sound_stop(c); });
  set("list_monitors", [](session::CommandContext& c, const Args&) -> core::dispatch::Result {
    // The platform is a raw pointer that may be null. The command then answers with the "not
    // built" text instead of dereferencing it; share_thumb and sound_apps do the same with their
    // pointers.
    if (!c.share_platform) return std::unexpected(core::dispatch::not_built_text("list_monitors"));
    return session::list_monitors(*c.share_platform);
  });
  set("share_thumb", [](session::CommandContext& c, const Args& a) -> core::dispatch::Result {
    if (!c.share_platform) return std::unexpected(core::dispatch::not_built_text("share_thumb"));
    return session::share_thumb(*c.share_platform, a.text(0));
  });
  set("sound_apps", [](session::CommandContext& c, const Args&) -> core::dispatch::Result {
    if (!c.sound_platform) return std::unexpected(core::dispatch::not_built_text("sound_apps"));
    return session::sound_apps(*c.sound_platform);
  });
  set("share_preview", [](session::CommandContext& c, const Args&) -> core::dispatch::Result {
    return qv_json::dump(c.share->preview->preview());
  });
  set("video_channel", [](session::CommandContext& c, const Args& a) -> core::dispatch::Result {
    // Each call wraps its own channel in a new PagePictures, shared so that the sink can keep it
    // after the command has returned.
    session::video_channel(*c.pictures, std::make_shared<PagePictures>(a.channel(0)), a.flag(1));
    return core::dispatch::reply_null();
  });
  // The camera commands set their bodies in their own module, on this same context.
  session::add_camera_commands(d, ctx);
}

std::shared_ptr<session::CommandContext> program_context(std::shared_ptr<core::App> app,
                                                         session::SharePlatform* share_platform,
                                                         session::ShareRunner* share_runner,
                                                         voice::SoundPlatform* sound_platform) {
  auto ctx = std::make_shared<session::CommandContext>();
  ctx->app = std::move(app);
  ctx->open_url = account::open_url;
  ctx->computer_name = account::computer_name;
  ctx->share_platform = share_platform;
  ctx->share_runner = share_runner;
  // Only the camera's id varies; the capture size and rate are the session's constants, whichever
  // page command opens it.
  ctx->open_camera = [](const std::string& id) {
    return qv_platform::open_camera(id, session::kCameraCaptureWidth, session::kCameraCaptureHeight,
                                    session::kCameraFps);
  };
  ctx->sound_platform = sound_platform;
  // The recording's screen and camera taps, then the door rooms' clip buffer.
  ctx->picture_taps =
      std::make_shared<record::recorder::RecordingTaps>(std::make_shared<record::clipbuf::ClipTaps>());
  // Captures the runtime and not `ctx`: a hook stored in the context that held the context would
  // keep it alive for ever.
  ctx->make_tokens = [rt = ctx->app->runtime](std::shared_ptr<const qv_engine::signin::Api> api,
                                              const std::string& token, const std::string& sid) {
    // The order changes on the way: the hook receives the token before the session id, while
    // create takes the id first. Both are strings, so the compiler would not notice a swap.
    return std::shared_ptr<qv_engine::net::TokenSource>(
        qv_engine::signin::ApiTokens::create(*rt, std::move(api), sid, token));
  };
  // The injector is made for the given share target and wrapped in the port the session code
  // expects, which keeps the platform type out of the context.
  ctx->make_injector = [](qv_platform::ShareTarget target) {
    return session::injector_port(qv_platform::make_injector(std::move(target)));
  };
  ctx->start_voice = session::start_session_voice;
  return ctx;
}

core::Services context_services(const std::shared_ptr<session::CommandContext>& ctx) {
  core::Services services;
  // The settings' device change reopens the voice audio on a thread of its own.
  services.restart_voice_audio = [](core::App& app, std::string mic, std::string output) {
    // Starts from the machine's own dependencies and replaces only `start`, with the same function
    // program_context puts in `start_voice`. Audio reopened after a device change is thus started
    // as it is on joining.
    voice::audio_watch::Deps deps = voice::audio_watch::machine_deps();
    deps.start = session::start_session_voice;
    voice::audio_watch::restart_voice_audio(app, mic, output, deps);
  };
  // Quitting stops sound sharing before it leaves; the context lives as long as the App
  // does not outlive the program's wiring.
  std::weak_ptr<session::CommandContext> weak = ctx;
  // A strong pointer here would close a ring, as the context holds the App and the App is to hold
  // these services. Once the context is gone the lock fails and there is nothing to stop.
  services.stop_sound_share = [weak](core::App&) {
    if (auto c = weak.lock()) session::stop_sound_sharing(*c);
  };
  return services;
}

}  // namespace qv_app::desktop
