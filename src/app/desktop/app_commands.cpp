/*
 * Binds page commands by name on the dispatcher, each body sharing one AppCommandContext through a
 * shared pointer. A body reads its arguments by position, then answers from the App's state or
 * drives a window through the shell handle, and returns a JSON reply or an error text. Effects
 * outside the window go through the context's hooks, which are tested before each call, so a
 * context may leave some unset. State shared with other threads (settings, the saved mini bounds,
 * the pairing, the avatars) is touched under the mutex that belongs to it.
 */
#include "app/desktop/app_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "app/core/applog.hpp"
#include "app/voice/commands.hpp"
#include "app/account/account.hpp"
#include "app/core/config.hpp"
#include "app/core/settings.hpp"
#include "app/core/notify.hpp"
#include "app/record/recording.hpp"
#include "app/update/update.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_update/install.hpp"
#include "qv_update/manifest.hpp"
#include "support/json/write.hpp"

namespace qv_app::desktop {
namespace {

using core::dispatch::Args;
using core::dispatch::Env;
using core::dispatch::Result;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Both limits count characters, not bytes, and apply after control characters are dropped, so
// dropped ones use up none of the allowance.
constexpr size_t kTitleChars = 80;
constexpr size_t kBodyChars = 200;

using qv_json::dump;

// Starts "xdg-open" with one argument; the reaper waits for it.
void xdg_open(const std::string& what) {
  // A failed start is only logged: the hook returns nothing, so the command that asked still
  // answers as if it had worked.
  if (!qv_base::spawn_and_reap({"xdg-open", what}))
    qv_base::log::info(core::kTarget, "xdg-open could not be started");
}

// The version facts, with the plug-in as the program's own look-up finds it: the copies in
// the system's and the user's plug-in folders, else the one of the last installed update.
Result app_info(AppCommandContext& ctx) {
  update::UpdateEnv env;
  env.support_dir = core::support_dir();
  env.places = update::setup::system_places();
  const std::string plugin = update::plugin_version_path(env);
  const std::string memory = (env.support_dir / "update-memory.json").string();
  // Absence is told in two ways: a missing bundled version becomes an empty string, while an empty
  // plug-in look-up becomes JSON null. An unset updates_configured hook reads as false.
  return dump(Json{{"bundled_plugin", update::setup::shipped_version(env.places).value_or("")},
                   {"highest", qv_update::install::Memory::load(memory).highest},
                   {"installed_by_setup", update::setup::in_installed_place()},
                   {"plugin", plugin.empty() ? Json(nullptr) : Json(plugin)},
                   {"updates_configured", ctx.updates_configured && ctx.updates_configured()},
                   {"version", std::string(core::kVersion)}});
}

// Opens the folder but answers with the path of the log file itself. The folder is created first
// so that the opener has something to show before a first log is written; a failure to create it
// lands in `ec` and is ignored.
Result open_logs(AppCommandContext& ctx) {
  const fs::path log = core::applog::log_path();
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  if (ctx.open_folder) ctx.open_folder(log.parent_path().string());
  return core::dispatch::reply_text(log.string());
}

// The main window's close, minimise and maximise buttons.
Result win_ctl(core::App& app, std::string_view window, std::string_view action) {
  if (window != core::config::kMain) return std::unexpected(std::string("main window only"));
  core::WindowOp op;
  if (action == "close") {
    op.kind = core::WindowOp::kClose;
  } else if (action == "min") {
    op.kind = core::WindowOp::kMinimize;
  } else if (action == "max") {
    // "max" is a toggle, so the window's present state is asked first. If that question fails,
    // maximise is chosen, and the request below then reports the error.
    auto handle = app.handle();
    auto now = handle ? handle->window(window, core::WindowOp{core::WindowOp::kIsMaximized, {}})
                      : std::unexpected(std::string("There is no window"));
    op.kind = now && now->maximized ? core::WindowOp::kUnmaximize : core::WindowOp::kMaximize;
  } else {
    return std::unexpected(std::string("unknown action"));
  }
  // Taken afresh for all three actions, since the handle above lives only inside the "max" branch.
  auto handle = app.handle();
  if (!handle) return std::unexpected(std::string("There is no window"));
  if (auto done = handle->window(window, op); !done) return std::unexpected(done.error());
  return core::dispatch::reply_null();
}

// The compact always-on-top mode of the calling window; only a failed read of its bounds
// fails, and then nothing has changed.
Result set_mini(core::App& app, std::string_view window, bool on) {
  // Held over the whole switch, so that two calls cannot mix their saved bounds and window
  // requests.
  std::lock_guard lock(app.mini_mutex);
  auto handle = app.handle();
  if (!handle) return std::unexpected(std::string("There is no window"));
  auto ask = [&](core::WindowOp::Kind kind, std::array<int, 4> rect = {}) {
    (void)handle->window(window, {kind, rect});
  };
  if (on) {
    // Bounds are read only when none are saved. Without this test, switching on twice would save
    // the small 480 by 300 window as the one to go back to.
    if (!app.mini) {
      auto bounds = handle->window(window, core::WindowOp{core::WindowOp::kReadBounds, {}});
      if (!bounds) return std::unexpected(bounds.error());
      app.mini = bounds->bounds;
    }
    // The minimum is lowered before the size, because a minimum such as the 880 by 520 set below
    // would hold the window above 480 by 300. Size requests use only the last two numbers of the
    // rectangle, hence the zeros.
    ask(core::WindowOp::kSetMinSize, {0, 0, 320, 200});
    ask(core::WindowOp::kKeepAbove);
    ask(core::WindowOp::kSetSize, {0, 0, 480, 300});
  } else {
    ask(core::WindowOp::kStopKeepAbove);
    ask(core::WindowOp::kSetMinSize, {0, 0, 880, 520});
    // Taking the bounds out leaves `mini` empty, so the next switch-on reads fresh ones. Switching
    // off without an earlier switch-on still resets the minimum and the stacking, but moves
    // nothing.
    if (auto saved = std::exchange(app.mini, std::nullopt)) ask(core::WindowOp::kSetBounds, *saved);
  }
  return core::dispatch::reply_null();
}

// The calling window's zoom, then the setting; a refused zoom changes nothing.
Result set_text_size(core::App& app, std::string_view window, uint32_t size) {
  // The zoom takes a factor, not a percentage: a request for 120 snaps to 115 and becomes 1.15.
  const uint32_t snapped = snap_text_size(size);
  auto handle = app.handle();
  if (!handle || !handle->set_zoom(window, snapped / 100.0))
    return std::unexpected(std::string("The text size could not be changed"));
  // Stored only after the window accepted the zoom. The reply carries the snapped size, so the
  // page learns the value in effect and not the one it asked for.
  core::update_settings(app, [snapped](core::Settings& s) { s.text_size = snapped; });
  return core::dispatch::reply_u32(snapped);
}

}  // namespace

// Compares the distance to each step in rising order. 140 is 10 away from both 130 and 150 and
// gives 130; 0 gives 100, and anything above 150 gives 150.
uint32_t snap_text_size(uint32_t size) {
  constexpr uint32_t kSizes[] = {100, 115, 130, 150};
  uint32_t best = kSizes[0];
  for (uint32_t s : kSizes) {
    // Subtracts the smaller from the larger, because the values are unsigned: 100 - 115 would wrap
    // round to a huge gap.
    const auto gap = [size](uint32_t v) { return v > size ? v - size : size - v; };
    if (gap(s) < gap(best)) best = s;  // strictly nearer: a tie keeps the smaller
  }
  return best;
}

// Walks the text one whole character at a time, copies those that are not control characters, and
// cuts to length at the end.
std::string clean_notice_text(std::string_view text, size_t max_chars) {
  std::string kept;
  kept.reserve(text.size());
  // Repairing the encoding first is what lets the loop trust a lead byte for the length of its
  // character.
  const std::string valid = qv_base::to_valid_utf8(text);
  for (size_t i = 0; i < valid.size();) {
    const unsigned char c = valid[i];
    // The lead byte gives the length: 0x41 is one byte, 0xC3 starts two, 0xE2 three and 0xF0 four.
    // As `i` moves by that length, it does not stop on a continuation byte.
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // U+0080 to U+009F are written as C2 80 to C2 9F.
    const bool control = c < 0x20 || c == 0x7F ||
                         (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F);
    // A dropped character is skipped whole: for C2 85 neither byte is kept, which leaves the
    // result valid UTF-8.
    if (!control) kept.append(valid, i, len);
    i += len;
  }
  return qv_base::first_chars(kept, max_chars);
}

std::expected<std::string, std::string> recording_folder(const AppCommandContext& ctx,
                                                         const std::optional<std::string>& path) {
  const std::string base = ctx.recordings_dir ? ctx.recordings_dir() : std::string();
  std::error_code ec;
  // Done even when a path is given. It matters for the default folder, since fs::canonical fails
  // on a path that does not exist.
  if (!base.empty()) fs::create_directories(base, ec);
  // Only an absent path falls back to the recordings folder; a path that is present but empty
  // stays empty and is refused.
  const std::string wanted = path.value_or(base);
  const std::unexpected<std::string> refused(std::string("Not a recording folder"));
  if (wanted.empty()) return refused;
  // The folder that is checked is the one that is opened: links resolved, and only a
  // directory (a file there would be launched by the opener).
  const fs::path real = fs::canonical(wanted, ec);
  // The second look at `ec` catches an error set by is_directory itself.
  if (ec || !fs::is_directory(real, ec) || ec) return refused;
  // The predicate judges the resolved path, so a link inside a recording folder counts as the
  // place it leads to. With no predicate set, every folder is refused.
  if (!ctx.is_recording_dir || !ctx.is_recording_dir(real.string())) return refused;
  return real.string();
}

// Dividing by the size less one puts the last pixel at exactly 1. On an area 1920 wide starting at
// 0, x = 1919 gives 65535 and x = 960 gives 32785. The lower bound of 1 avoids a division by zero
// on an area one pixel wide.
std::optional<std::pair<uint16_t, uint16_t>> pointer_on(const qv_platform::Monitor& area, double x, double y) {
  const double u = (x - area.x) / std::max(area.w - 1, 1.0);
  const double v = (y - area.y) / std::max(area.h - 1, 1.0);
  // Written as a negated "inside" test so that a NaN, which fails every comparison, also counts as
  // outside.
  if (!(u >= 0 && u <= 1 && v >= 0 && v <= 1)) return std::nullopt;
  auto scale = [](double f) { return uint16_t(std::clamp(std::round(f * 65535), 0.0, 65535.0)); };
  return std::pair{scale(u), scale(v)};
}

void add_app_commands(core::dispatch::Dispatcher& d, std::shared_ptr<AppCommandContext> ctx) {
  d.set_body("overlay_info", [ctx](Env& env, const Args&) -> Result {
    // Only the share-frame window gets the overlay's facts; any other caller gets null, not an
    // error.
    if (env.call.caller.window != "share-frame") return core::dispatch::reply_null();
    bool frame = false, marker = false;
    {
      // Both flags are copied under one lock, so they belong to the same state of the settings,
      // and the lock is released before the pointer is looked up.
      std::lock_guard lock(ctx->app->settings_mutex);
      frame = ctx->app->settings.share_frame;
      marker = ctx->app->settings.ctl_marker;
    }
    Json pointer = nullptr;
    // `pointer` stays null when the marker is off, a hook is unset, nothing is shared, the
    // position is unknown or the pointer is off the shared area.
    if (marker && ctx->share_target && ctx->pointer) {
      if (auto target = ctx->share_target->get()) {
        if (auto at = ctx->pointer()) {
          if (auto p = pointer_on(*target, at->first, at->second)) pointer = Json::array({p->first, p->second});
        }
      }
    }
    return dump(Json{{"frame", frame}, {"marker", marker}, {"pointer", pointer}});
  });
  d.set_body("settings_get", [ctx](Env&, const Args&) -> Result { return core::settings_get(*ctx->app); });
  d.set_body("settings_set", [ctx](Env&, const Args& a) -> Result {
    // The sense is reversed here: a value returned by settings_set is the reason for a refusal,
    // and an empty one means success.
    if (auto refused = core::settings_set(*ctx->app, a.json(0))) return std::unexpected(*refused);
    return core::dispatch::reply_null();
  });
  d.set_body("audio_devices", [](Env&, const Args&) -> Result { return voice::audio_commands::audio_devices(); });
  d.set_body("app_info", [ctx](Env&, const Args&) { return app_info(*ctx); });
  d.set_body("notify_user", [ctx](Env&, const Args& a) -> Result {
    if (ctx->notify)
      ctx->notify(clean_notice_text(a.text(0), kTitleChars), clean_notice_text(a.text(1), kBodyChars));
    // The main window asks for the user's attention (its urgency hint); a failure is ignored.
    if (auto handle = ctx->app->handle())
      (void)handle->window(core::config::kMain, core::WindowOp{core::WindowOp::kRequestAttention, {}});
    return core::dispatch::reply_null();
  });
  d.set_body("win_ctl",
             [ctx](Env& env, const Args& a) { return win_ctl(*ctx->app, env.call.caller.window, a.text(0)); });
  d.set_body("set_mini",
             [ctx](Env& env, const Args& a) { return set_mini(*ctx->app, env.call.caller.window, a.flag(0)); });
  d.set_body("set_text_size", [ctx](Env& env, const Args& a) {
    return set_text_size(*ctx->app, env.call.caller.window, a.u32(0));
  });
  d.set_body("focus_main", [ctx](Env&, const Args&) -> Result {
    if (auto handle = ctx->app->handle()) handle->present_window("main");
    return core::dispatch::reply_null();
  });
  // This desktop has no application badge, and the pages' snapping hint has no use here.
  d.set_body("set_unread", [](Env&, const Args&) -> Result { return core::dispatch::reply_null(); });
  d.set_body("snap_rect", [](Env&, const Args&) -> Result { return core::dispatch::reply_null(); });
  // The pages draw their own material: there is no native glass to apply.
  d.set_body("glass_state", [](Env&, const Args&) -> Result {
    return dump(
        Json{{"fullscreen", false}, {"native_glass", false}, {"os", "linux"}, {"reduce_transparency", false}});
  });
  d.set_body("open_logs", [ctx](Env&, const Args&) { return open_logs(*ctx); });
  d.set_body("rec_open_folder", [ctx](Env&, const Args& a) -> Result {
    // What is opened is the canonical path returned by the check, not the text the page sent.
    auto dir = recording_folder(*ctx, a.text_opt(0));
    if (!dir) return std::unexpected(dir.error());
    if (ctx->open_folder) ctx->open_folder(*dir);
    return core::dispatch::reply_null();
  });
  d.set_body("open_quorvel_url", [ctx](Env&, const Args& a) -> Result {
    const std::string& url = a.text(0);
    // The check comes before the hook, so a refused address goes back as an error and is not
    // opened.
    if (auto ok = qv_engine::policy::check_url(url, "https", "http"); !ok) return std::unexpected(ok.error());
    if (ctx->open_url) ctx->open_url(url);
    return core::dispatch::reply_null();
  });
  d.set_body("open_verify_url", [ctx](Env&, const Args&) -> Result {
    // Only the shared pointer is copied under the lock. The pairing then stays alive while its
    // address is opened, even if signin_cancel resets it in the meantime.
    std::shared_ptr<const qv_engine::signin::PairCode> pairing;
    {
      std::lock_guard lock(ctx->app->pairing_mutex);
      pairing = ctx->app->pairing;
    }
    if (pairing && ctx->open_url) ctx->open_url(pairing->verify_url);
    return core::dispatch::reply_null();
  });
  d.set_body("signin_cancel", [ctx](Env&, const Args&) -> Result {
    std::lock_guard lock(ctx->app->pairing_mutex);
    // After this, open_verify_url finds no pairing and opens nothing, though it still answers
    // null.
    ctx->app->pairing.reset();
    return core::dispatch::reply_null();
  });
  d.set_body("avatar_of", [ctx](Env&, const Args& a) -> Result {
    std::lock_guard lock(ctx->app->avatars_mutex);
    auto it = ctx->app->avatars_by_uid.find(a.i64(0));
    // An unknown member gives an empty text rather than an error. The reply is built with the lock
    // still held, because `it` points into the shared map.
    return core::dispatch::reply_text(it == ctx->app->avatars_by_uid.end() ? std::string() : it->second);
  });
}

// Fills every hook except `share_target`, which the caller sets from the sharing side; until then
// overlay_info reports no pointer.
std::shared_ptr<AppCommandContext> program_app_context(std::shared_ptr<core::App> app) {
  auto ctx = std::make_shared<AppCommandContext>();
  ctx->app = std::move(app);
  ctx->open_url = account::open_url;
  ctx->open_folder = xdg_open;
  ctx->notify = [](const std::string& title, const std::string& body) { core::notify::post(title, body); };
  ctx->recordings_dir = record::recorder::music_dir;
  ctx->is_recording_dir = record::recorder::is_recording_path;
  ctx->updates_configured = [] { return qv_update::manifest::trusted_key().has_value(); };
  ctx->pointer = [] { return qv_platform::pointer_location(); };
  return ctx;
}

}  // namespace qv_app::desktop
