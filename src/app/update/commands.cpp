/*
 * Connects the page's commands to the update, plug-in and language-pack code, and carries out the
 * install that replaces the running program. program_updates builds the shared context and must
 * fill in its packs before add_update_commands runs, because the pack commands are registered only
 * when packs are there. Each registered body holds the context by shared pointer, so the context
 * lives as long as the bodies do. Replies are JSON texts, while failures travel as plain error
 * texts.
 */
#include "app/update/commands.hpp"

#include "app/core/app.hpp"
#include "app/core/seam_env.hpp"
#include "app/session/lifecycle.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_update/pack.hpp"
#include "support/json/write.hpp"

#include <nlohmann/json.hpp>

namespace qv_app::update {

namespace fs = std::filesystem;
namespace manifest = qv_update::manifest;
using core::dispatch::Args;
using core::dispatch::Env;
using core::dispatch::Result;
using nlohmann::json;

namespace {

using qv_json::dump;

// Works on a copy, so commands running at the same time never write to the shared context. The
// application's api fills the gap only when the context has none of its own.
update::UpdateEnv env_of(const UpdateContext& ctx) {
  update::UpdateEnv env = ctx.env;
  if (!env.api && ctx.app) env.api = ctx.app->api;
  return env;
}

// Three names A, B and C give "A and B and C"; an empty list gives an empty text.
std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += " and ";
    out += n;
  }
  return out;
}

// Clears the running flag when the install ends, however it ends.
struct InstallingFlag {
  // Held by reference: the context that owns the flag must outlive the guard.
  std::atomic<bool>& flag;
  ~InstallingFlag() { flag.store(false); }
};

}  // namespace

// Downloads and checks everything before the installer is called, and returns at the first
// failure. The records, the leave and the restart come only after a successful install; a failed
// write of a record does not turn that success into an error.
Result update_install(UpdateContext& ctx, bool rejoin) {
  // exchange reads and sets the flag in one step, so of two calls arriving together only one sees
  // false. The guard is made after this return, otherwise a refused call would clear the flag of
  // the install still running.
  if (ctx.installing.exchange(true)) return std::unexpected(std::string(kInstallRunningText));
  const InstallingFlag guard{ctx.installing};
  const update::UpdateEnv env = env_of(ctx);

  // Success here also means env.api is set, since fetch_update_list refuses a null one; the
  // downloads below rely on that.
  auto fetched = update::fetch_update_list(env);
  if (!fetched) {
    if (fetched.error().code == update::FetchError::Code::kNonePublished)
      return std::unexpected(std::string(kNonePublishedText));
    return std::unexpected(std::move(fetched.error().text));
  }
  const auto entry = update::installer_name_ok(fetched->list);
  if (!entry) return std::unexpected(std::string(kNoInstallerText));
  if (!env.key) return std::unexpected(std::string(update::kNoKeyText));
  // The file name comes from the list and has passed installer_name_ok before it becomes part of
  // the request path.
  const std::string path = std::string(update::kUpdatesFolder) + entry->file;
  // The limit is one byte above the listed size, 1001 for a package of 1000 bytes, so a package of
  // the right length stays below it.
  auto bytes = env.api->get_large_bytes(path, size_t(entry->size) + 1);
  if (!bytes) return std::unexpected(core::api_error_text(bytes.error()));
  auto sig = env.api->get_bytes(path + ".sig", update::kSignatureLimit);
  if (!sig) return std::unexpected(core::api_error_text(sig.error()));
  const std::string signature =
      qv_base::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
  // The bytes are checked against the list entry and the signature before install_update gets
  // them; a mismatch ends the command with nothing installed.
  if (auto ok = manifest::verify_file(*bytes, *entry, signature, *env.key); !ok)
    return std::unexpected(update::update_error_text(ok.error()));
  // This version names the marker file written below, which check_updates looks for before
  // offering the same installer to a copy outside the installed place.
  const std::string& offered = fetched->list.version;
  if (auto ok = update::setup::install_update(entry->file, *bytes, signature, offered, env.key, ctx.runner); !ok)
    return std::unexpected(ok.error());

  // The install succeeded: its traces, then the rejoin record and the leave.
  (void)qv_base::replace_file(env.support_dir / ("setup-offered-" + offered), "1", 0600);
  // plugin_version_path falls back on this file when no installed plug-in gives a version. It is
  // stored as the parsed version writes itself; a version that does not parse writes nothing.
  if (fetched->list.plugin)
    if (const auto v = qv_update::version::Version::parse(fetched->list.plugin->version))
      (void)qv_base::replace_file(env.support_dir / "plugin-version.txt", v->to_string(), 0600);
  // The record is taken before the leave below, while the slot still describes the session. It
  // always stores share as false, whatever the session was doing.
  if (rejoin && ctx.app) {
    if (const std::shared_ptr<core::LiveSlot> slot = ctx.app->live_slot()) {
      const json record = {
          {"sid", slot->joined.id}, {"title", slot->joined.title}, {"share", false}, {"ts", core::now_ms()}};
      (void)qv_base::replace_file(env.support_dir / "rejoin.json", dump(record), 0600);
    }
  }
  if (ctx.app) {
    (void)session::leave_session(*ctx.app);
    // The old program must not keep running over the new one: start the installed program
    // and quit through the normal exit path.
    if (const auto handle = ctx.app->handle())
      core::deeplink::relaunch(*handle, ctx.spawn, {std::string(core::deeplink::kPostUpdate)});
    else qv_base::log::warn("QuorvelSession", "update installed; no window to restart from");
  }
  // The same reply is given when there was no application or window to restart.
  return dump(json{{"status", "installing"}, {"version", offered}});
}

Result plugin_install(UpdateContext& ctx) {
  // Listed before the install, so "restart" names the programs found before the plug-ins were
  // replaced.
  const std::vector<std::string> daws = update::setup::daws_with_plugin(ctx.env.places);
  auto version = update::setup::install_plugins(ctx.env.places, ctx.runner);
  if (!version) return std::unexpected(version.error());
  return dump(json{{"status", "installed"}, {"version", *version}, {"restart", joined_names(daws)}});
}

std::string plugin_copies_reply(UpdateContext& ctx) {
  json out = json::array();
  for (const update::setup::PluginCopy& c : update::setup::plugin_copies(ctx.env.places))
    out.push_back({{"path", c.path}, {"version", c.version}});
  return dump(out);
}

std::string daw_running_reply(UpdateContext& ctx) {
  const std::vector<std::string> daws = update::setup::daws_with_plugin(ctx.env.places);
  // The reply is the JSON value null when there is nothing to name, otherwise a quoted JSON
  // string.
  if (daws.empty()) return "null";
  return dump(json(joined_names(daws)));
}

// A missing api and a failed request both answer null, so the page cannot tell them apart.
std::string compat_reply(UpdateContext& ctx) {
  const update::UpdateEnv env = env_of(ctx);
  if (!env.api) return "null";
  auto c = env.api->compat();
  if (!c) return "null";
  return dump(json{{"app_min", c->app_min},
                   {"plugin_min", c->plugin_min},
                   {"notes", c->notes},
                   {"app", std::string(core::kVersion)}});
}

void add_update_commands(core::dispatch::Dispatcher& d, std::shared_ptr<UpdateContext> ctx) {
  d.set_body("update_check",
             [ctx](Env&, const Args&) -> Result { return dump(update::check_updates(env_of(*ctx))); });
  // A missing argument counts as false: no rejoin record is written.
  d.set_body("update_install",
             [ctx](Env&, const Args& a) -> Result { return update_install(*ctx, a.flag_opt(0).value_or(false)); });
  d.set_body("plugin_install", [ctx](Env&, const Args&) -> Result { return plugin_install(*ctx); });
  d.set_body("plugin_copies", [ctx](Env&, const Args&) -> Result { return plugin_copies_reply(*ctx); });
  d.set_body("daw_running", [ctx](Env&, const Args&) -> Result { return daw_running_reply(*ctx); });
  d.set_body("compat_info", [ctx](Env&, const Args&) -> Result { return compat_reply(*ctx); });
  d.set_body("plugin_status", [ctx](Env&, const Args& a) -> Result {
    return dump(update::plugin_status(env_of(*ctx), a.text_opt(0)));
  });
  // Without packs the three commands below are not registered at all, which spares their bodies a
  // null check.
  if (!ctx->packs) return;
  d.set_body("translate_pack_download", [ctx](Env&, const Args&) -> Result {
    if (auto ok = update::langpack::start_pack_download(ctx->packs); !ok) return std::unexpected(ok.error());
    return std::string("null");
  });
  d.set_body("translate_pack_cancel", [ctx](Env&, const Args&) -> Result {
    update::langpack::cancel_pack_download(*ctx->packs);
    return std::string("null");
  });
  d.set_body("translate_pack_remove",
             [ctx](Env&, const Args&) -> Result { return update::langpack::remove_pack(*ctx->packs); });
}

// app must not be null, as its api is read at once. tr may be null: the pack commands still work,
// but no hooks are set and a translation is not restarted.
std::shared_ptr<UpdateContext> program_updates(const std::shared_ptr<core::App>& app,
                                               const std::shared_ptr<translate::TrState>& tr) {
  auto ctx = std::make_shared<UpdateContext>();
  ctx->app = app;
  ctx->env = update::program_env(app->api);
  auto packs = std::make_shared<update::langpack::Packs>();
  packs->env.api = app->api;
  // A test-seam build run against the local stand-ins takes their pack key instead.
  packs->env.key = core::seam_pack_key();
  // The built-in key is used only when the seam gives none. The key must be settled before
  // pack_configured is set below, because that flag is computed once.
  if (!packs->env.key) packs->env.key = qv_update::pack::pack_key();
  packs->env.support_dir = core::support_dir();
  packs->env.running = std::string(core::kVersion);
  // The callbacks hold the application weakly, so they do not keep it alive. Once it is gone,
  // events are dropped and launch returns false without running the body.
  std::weak_ptr<core::App> weak = app;
  packs->env.emit = [weak](std::string_view event, std::string_view payload) {
    if (const auto a = weak.lock())
      if (const auto h = a->handle()) (void)h->emit(event, payload);
  };
  packs->env.launch = [weak](std::string name, std::function<void(std::stop_token)> body) {
    const auto a = weak.lock();
    return a && a->background.launch_stoppable(std::move(name), std::move(body));
  };
  packs->tr = tr;
  if (tr) {
    std::weak_ptr<translate::TrState> weak_tr = tr;
    packs->env.restart_translation = [weak, weak_tr] {
      const auto a = weak.lock();
      const auto t = weak_tr.lock();
      if (!a || !t) return;
      const std::shared_ptr<core::LiveSlot> slot = a->live_slot();
      // A restart needs a live session; without one nothing is started here.
      if (slot && slot->session) translate::start_translator(t, slot->session, slot->joined.id);
    };
    // The hooks also hold the packs weakly. With the packs gone they report no verified pack, none
    // present, no download and 0 bytes.
    std::weak_ptr<update::langpack::Packs> weak_packs = packs;
    tr->hooks.pack_configured = packs->env.key.has_value();
    tr->hooks.verify_pack = [weak_packs]() -> std::optional<translate::InstalledPack> {
      const auto p = weak_packs.lock();
      if (!p) return std::nullopt;
      return update::langpack::verify_installed(p->env);
    };
    tr->hooks.pack_present = [weak_packs] {
      const auto p = weak_packs.lock();
      return p && update::langpack::pack_present(p->env);
    };
    tr->hooks.downloading = [weak_packs] {
      const auto p = weak_packs.lock();
      return p && update::langpack::downloading(*p);
    };
    tr->hooks.progress_bytes = [weak_packs]() -> uint64_t {
      const auto p = weak_packs.lock();
      return p ? p->slot.progress->load() : 0;
    };
  }
  ctx->packs = packs;
  return ctx;
}

}  // namespace qv_app::update
