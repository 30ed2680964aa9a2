#include "app/commands/async_commands.hpp"

#include "app/commands/account.hpp"
#include "app/commands/joining.hpp"
#include "app/commands/listing.hpp"

#include <nlohmann/json.hpp>

namespace qv_app::commands {
namespace {

using dispatch::Args;
using dispatch::Env;

class LinuxSoundPlatform final : public SoundPlatform {
 public:
  bool access() override { return true; }
  std::expected<std::vector<AudioApp>, std::string> apps() override { return std::vector<AudioApp>{}; }
  std::expected<std::unique_ptr<SoundCapture>, std::string> start(const SoundTarget&,
                                                                  std::shared_ptr<SoundRing>) override {
    return std::unexpected(std::string("Sharing sound is not available on this system"));
  }
};

}  // namespace

std::unique_ptr<SoundPlatform> make_linux_sound_platform() { return std::make_unique<LinuxSoundPlatform>(); }

void add_async_commands(dispatch::Dispatcher& d, std::shared_ptr<CommandContext> ctx) {
  auto set = [&d, &ctx](std::string_view name, Result (*body)(CommandContext&, const Args&)) {
    d.set_body(name, [ctx, body](Env&, const Args& a) -> Result { return body(*ctx, a); });
  };
  set("signin_start", [](CommandContext& c, const Args&) { return signin_start(c); });
  set("signin_poll", [](CommandContext& c, const Args&) { return signin_poll(c); });
  set("signout", [](CommandContext& c, const Args&) { return signout(c); });
  set("join", [](CommandContext& c, const Args& a) { return join(c, a.text(0), a.text_opt(1)); });
  set("leave", [](CommandContext& c, const Args&) { return leave(c); });
  set("start_share", [](CommandContext& c, const Args& a) { return start_share(c, a.text(0)); });
  set("stop_share", [](CommandContext& c, const Args&) { return stop_share(c); });
  set("host_release", [](CommandContext& c, const Args&) { return host_release(c); });
  set("sound_start", [](CommandContext& c, const Args& a) { return sound_start(c, a.sound_spec(0)); });
  set("sound_stop", [](CommandContext& c, const Args&) { return sound_stop(c); });
  set("list_monitors", [](CommandContext& c, const Args&) -> Result {
    if (!c.share_platform) return std::unexpected(dispatch::not_built_text("list_monitors"));
    return list_monitors(*c.share_platform);
  });
  set("share_thumb", [](CommandContext& c, const Args& a) -> Result {
    if (!c.share_platform) return std::unexpected(dispatch::not_built_text("share_thumb"));
    return share_thumb(*c.share_platform, a.text(0));
  });
  set("sound_apps", [](CommandContext& c, const Args&) -> Result {
    if (!c.sound_platform) return std::unexpected(dispatch::not_built_text("sound_apps"));
    return sound_apps(*c.sound_platform);
  });
  set("share_preview", [](CommandContext& c, const Args&) -> Result { return c.share->preview->preview().dump(); });
}

std::shared_ptr<CommandContext> program_context(std::shared_ptr<App> app, SharePlatform* share_platform,
                                                ShareRunner* share_runner, SoundPlatform* sound_platform) {
  auto ctx = std::make_shared<CommandContext>();
  ctx->app = std::move(app);
  ctx->open_url = open_url;
  ctx->computer_name = computer_name;
  ctx->share_platform = share_platform;
  ctx->share_runner = share_runner;
  ctx->sound_platform = sound_platform;
  // Quitting stops sound sharing before it leaves; the context lives as long as the App
  // does not outlive the program's wiring.
  std::weak_ptr<CommandContext> weak = ctx;
  ctx->app->services.stop_sound_share = [weak](App&) {
    if (auto c = weak.lock()) stop_sound_sharing(*c);
  };
  return ctx;
}

}  // namespace qv_app::commands
