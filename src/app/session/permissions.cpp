/*
 * Answers the page's permission commands by combining what the platform reports with a small JSON
 * state file, which records whether the intro was finished and in which run each permission was
 * last asked for. Commands that change the file read it whole, change one key and write it back,
 * so the other keys survive. The command bodies share one PermContext, which carries the platform,
 * the file's path, this run's id and the cached live screen answer. On this system the platform's
 * answers for screen and control depend only on whether a display is available.
 */
#include "app/session/permissions.hpp"

#include <unistd.h>

#include <array>
#include <random>

#include "app/session/permissions_read.hpp"
#include "app/core/deeplink.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "qv_platform/monitors.hpp"
#include "support/json/write.hpp"

namespace qv_app::session::permissions {
namespace {

using Json = nlohmann::json;
using core::dispatch::Args;
using core::dispatch::Env;
using core::dispatch::Result;

constexpr size_t kStateBytes = 256 * 1024;
constexpr int64_t kLiveCacheS = 2;  // a cached live answer serves while at most this many whole seconds passed

using qv_json::dump;

// Failure is only logged, so the commands that call this still answer normally and the next read
// gives the old state.
void write_state(const PermContext& ctx, const Json& state) {
  // Written whole through a temporary file; a failure leaves the file as it was.
  if (!core::write_file_atomic(ctx.state_path, dump(state), 0600))
    qv_base::log::info(core::kTarget, "permission state not saved");
}

bool known_id(std::string_view id) {
  return id == "microphone" || id == "camera" || id == "screen" || id == "control";
}

// Maps a permission id to the system services behind it. An unknown id gives none, which lets the
// reset command refuse before it has changed anything.
std::optional<std::array<std::string_view, 2>> services_of(std::string_view id) {
  if (id == "screen") return std::array<std::string_view, 2>{"ScreenCapture", "AudioCapture"};
  if (id == "camera") return std::array<std::string_view, 2>{"Camera", ""};
  if (id == "microphone") return std::array<std::string_view, 2>{"Microphone", ""};
  if (id == "control") return std::array<std::string_view, 2>{"Accessibility", "PostEvent"};
  return std::nullopt;
}

// Only a denied state needs the asked record, which splits it in three. With run id "42" and
// screen denied: no entry gives not_yet, an entry "42" gives restart, and an entry "41" from an
// earlier run gives denied. The other permissions never give restart.
std::string row_state(PermissionState s, std::string_view id, const Json& asked, const std::string& run_id) {
  switch (s) {
    case PermissionState::kGranted: return "granted";
    case PermissionState::kNotDetermined: return "not_yet";
    case PermissionState::kNotNeeded: return "not_needed";
    case PermissionState::kDenied: break;
  }
  auto it = asked.find(std::string(id));
  // An entry that isn't a string counts as never asked; the test also keeps the get below from
  // throwing.
  if (it == asked.end() || !it->is_string()) return "not_yet";
  if (id == "screen" && it->get<std::string>() == run_id) return "restart";
  return "denied";
}

// Reports neither denied nor undetermined, so with this platform the rows read granted or
// not_needed whatever the asked record holds.
class LinuxPermissions final : public PermissionPlatform {
 public:
  PermissionDetail detail() override {
    const PermissionState x =
        qv_platform::display_available() ? PermissionState::kGranted : PermissionState::kNotNeeded;
    return {.microphone = PermissionState::kNotNeeded,
            .camera = PermissionState::kNotNeeded,
            .screen = x,
            .accessibility = x};
  }
  void request(std::string_view) override {}
  std::optional<bool> screen_access_live() override { return qv_platform::display_available(); }
  void open_settings(std::string_view kind) override {
    qv_base::log::info(core::kTarget, "permission {}: this system has no settings page to open", kind);
  }
  bool reset(std::string_view) override { return false; }
  std::string program_path() override { return core::deeplink::self_exe(); }
  bool post_event_preflight() override { return qv_platform::display_available(); }
};

}  // namespace

std::string_view state_name(PermissionState s) {
  switch (s) {
    case PermissionState::kGranted: return "Granted";
    case PermissionState::kNotDetermined: return "NotDetermined";
    case PermissionState::kDenied: return "Denied";
    case PermissionState::kNotNeeded: return "NotNeeded";
  }
  // Reached only by a value that matches no case. The switch has no default, so a compiler can
  // warn when a new state is added.
  return "NotNeeded";
}

std::unique_ptr<PermissionPlatform> make_linux_permissions() { return std::make_unique<LinuxPermissions>(); }

// A file that can't be read gives an empty object, so a first run needs no special case: no intro
// flag and nothing asked.
Json read_state(const PermContext& ctx) {
  auto text = core::read_file(ctx.state_path, kStateBytes);
  return text ? perm_state_of(*text) : Json::object();
}

// Stores the run's id, not just a flag, because row_state compares it with the current run. Asking
// again replaces the older id, which turns a denied screen row into restart.
void mark_asked(PermContext& ctx, std::string_view id) {
  Json state = read_state(ctx);
  Json asked = asked_of(state);
  asked[std::string(id)] = ctx.run_id;
  state["asked"] = std::move(asked);
  write_state(ctx, state);
}

std::string permission_rows(PermContext& ctx) {
  PermissionDetail d = ctx.platform->detail();
  const Json state = read_state(ctx);
  const Json asked = asked_of(state);
  // The live check can only raise the screen to granted; a refusal leaves the reported state as it
  // was. A screen that was never asked for isn't probed at all.
  if (d.screen != PermissionState::kGranted && asked.contains("screen")) {
    // Held during the probe too, so a second caller waits and then finds the fresh answer in the
    // cache instead of probing again.
    std::lock_guard lock(ctx.live_mutex);
    const int64_t now = ctx.now_us ? ctx.now_us() : qv_base::SystemClock::instance().now_us();
    // The division drops the fraction: an answer 2.9 s old counts as 2 and is still served, one
    // 3.0 s old is fetched again. A probe without an answer is cached as a refusal for the same
    // time.
    if (!ctx.live_cache || (now - ctx.live_cache->first) / 1'000'000 > kLiveCacheS)
      ctx.live_cache = std::pair{now, ctx.platform->screen_access_live().value_or(false)};
    if (ctx.live_cache->second) d.screen = PermissionState::kGranted;
  }
  Json rows = Json::array();
  auto row = [&](std::string_view id, PermissionState s, const std::string& note) {
    rows.push_back(Json{{"id", id}, {"note", note}, {"state", row_state(s, id, asked, ctx.run_id)}});
  };
  row("microphone", d.microphone, d.microphone_note);
  row("camera", d.camera, d.camera_note);
  row("screen", d.screen, "");
  row("control", d.accessibility, "");
  auto intro = state.find("intro");
  // The type is tested before get<bool>, which would throw on another type; anything but a true
  // boolean reads as not done.
  return dump(Json{{"intro_done", intro != state.end() && intro->is_boolean() && intro->get<bool>()},
                   {"platform", "linux"},
                   {"rows", rows}});
}

// Uses the platform's report alone, without the live check of permission_rows, so the two can
// differ for the screen. A state of kNotNeeded gives false here, as with no display available.
page_forms::PermissionStatus permissions_status(PermContext& ctx) {
  const PermissionDetail d = ctx.platform->detail();
  return {.required = true,
          .screen = d.screen == PermissionState::kGranted,
          .accessibility = d.accessibility == PermissionState::kGranted};
}

// Asks for the live screen answer directly, past the cache, and keeps a missing answer apart from
// a refusal. Showing it beside screen_preflight makes a disagreement between the two visible.
std::string permission_doctor(PermContext& ctx) {
  const PermissionDetail d = ctx.platform->detail();
  const std::string program = ctx.platform->program_path();
  const std::optional<bool> live = ctx.platform->screen_access_live();
  // The signature and copy searches of a signed application bundle have no counterpart
  // for a program on this system: their keys stay empty.
  return dump(Json{{"bundle", program.empty() ? std::string("(the program's path is not known)") : program},
                   {"translocated", false},
                   {"in_applications", false},
                   {"identifier", ""},
                   {"team", ""},
                   {"authority", Json::array()},
                   {"cdhash", ""},
                   {"signature", ""},
                   {"designated", ""},
                   {"signature_valid", false},
                   {"copies", Json::array()},
                   {"pid", int64_t(::getpid())},
                   {"parent_pid", int64_t(::getppid())},
                   {"accessibility_live", d.accessibility == PermissionState::kGranted},
                   {"post_event_preflight", ctx.platform->post_event_preflight()},
                   {"screen_preflight", d.screen == PermissionState::kGranted},
                   {"screen_live", live ? (*live ? "granted" : "refused") : "no answer"},
                   {"microphone", state_name(d.microphone)},
                   {"camera", state_name(d.camera)},
                   {"asked", asked_of(read_state(ctx))}});
}

void add_permission_commands(core::dispatch::Dispatcher& d, std::shared_ptr<PermContext> ctx) {
  d.set_body("permission_rows", [ctx](Env&, const Args&) -> Result { return permission_rows(*ctx); });
  d.set_body("permissions_status", [ctx](Env&, const Args&) -> Result {
    return page_forms::permission_status_text(permissions_status(*ctx));
  });
  d.set_body("permission_request", [ctx](Env&, const Args& a) -> Result {
    const std::string& id = a.text(0);
    // An unknown id is answered with null and leaves no trace. For a known one the record is
    // written before the request, so rows read while the request runs already count it as asked.
    if (known_id(id)) {
      mark_asked(*ctx, id);
      ctx->platform->request(id);
    }
    return core::dispatch::reply_null();
  });
  d.set_body("permission_intro_done", [ctx](Env&, const Args&) -> Result {
    Json state = read_state(*ctx);
    state["intro"] = true;
    write_state(*ctx, state);
    return core::dispatch::reply_null();
  });
  d.set_body("open_permission_settings", [ctx](Env&, const Args& a) -> Result {
    const std::string& kind = a.text(0);
    // The record knows this permission as "control", so "accessibility" is stored under that id
    // while the platform still gets the word the page sent. Camera and microphone open their
    // settings without being marked, and other words end here.
    if (kind == "screen" || kind == "control") mark_asked(*ctx, kind);
    else if (kind == "accessibility") mark_asked(*ctx, "control");
    else if (kind != "camera" && kind != "microphone") return core::dispatch::reply_null();
    ctx->platform->open_settings(kind);
    return core::dispatch::reply_null();
  });
  d.set_body("reset_screen_permission", [ctx](Env&, const Args& a) -> Result {
    const std::string id = a.text_opt(0).value_or("screen");
    const auto services = services_of(id);
    if (!services) return std::unexpected(std::string("unknown permission"));
    for (std::string_view service : *services) {
      if (service.empty()) continue;
      // The result is only logged: a failed reset stops neither the remaining services nor the
      // steps below.
      const bool ok = ctx->platform->reset(service);
      qv_base::log::info(core::kTarget, "permission reset {}: {}", service, ok ? "true" : "false");
    }
    Json state = read_state(*ctx);
    // Erasing by key throws on a value that isn't an object, hence the type test.
    if (auto it = state.find("asked"); it != state.end() && it->is_object()) it->erase(id);
    write_state(*ctx, state);
    // The file must be written before the relaunch, because the new process reads it: with its
    // entry gone, a denied screen starts again at not_yet. The other permissions need no new
    // process, so they are marked and requested again in this run.
    if (id == "screen") {
      if (ctx->relaunch) ctx->relaunch();
    } else {
      mark_asked(*ctx, id);
      ctx->platform->request(id);
    }
    return core::dispatch::reply_null();
  });
  d.set_body("perm_diagnostics", [ctx](Env&, const Args&) -> Result { return permission_doctor(*ctx); });
}

// The platform is kept as a plain pointer and must outlive the context.
std::shared_ptr<PermContext> program_perm_context(std::shared_ptr<core::App> app, PermissionPlatform* platform) {
  auto ctx = std::make_shared<PermContext>();
  ctx->state_path = core::support_dir() + "/perm-state.json";
  ctx->platform = platform;
  // Joins two 32-bit draws into one 64-bit number, one as the upper half: draws of 1 and 2 give
  // 4294967298. A new id at each start is what lets row_state tell this run's requests from
  // earlier ones.
  ctx->run_id = std::to_string(std::random_device{}() * uint64_t(0x100000000ull) + std::random_device{}());
  // Taken before app is moved from below. The callback itself doesn't keep the application alive,
  // and does nothing once the application or its handle is gone.
  std::weak_ptr<core::App> weak = app;
  ctx->relaunch = [weak] {
    if (auto a = weak.lock())
      if (auto handle = a->handle()) core::deeplink::relaunch(*handle, core::deeplink::spawn_self);
  };
  ctx->app = std::move(app);
  return ctx;
}

}  // namespace qv_app::session::permissions
