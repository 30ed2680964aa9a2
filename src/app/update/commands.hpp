#pragma once
// update commands: the page commands of self-update, the DAW plug-ins and language packs:
// "update_check", "update_install", "plugin_install", "plugin_copies", "daw_running",
// "compat_info", "plugin_status" and "translate_pack_download", "translate_pack_cancel",
// "translate_pack_remove".
//
// Threads: wiring on the thread that builds the program; the bodies on the dispatcher's
// threads (the blocking ones on its pool). The context outlives the dispatcher's calls.

#include <atomic>
#include <memory>
#include <string>

#include "app/core/deeplink.hpp"
#include "app/core/dispatch.hpp"
#include "app/update/update.hpp"
#include "app/update/update_pack.hpp"
#include "app/update/update_setup.hpp"

namespace qv_app::core {
struct App;
}

namespace qv_app::update {

inline constexpr std::string_view kNonePublishedText = "No update is published yet - you have the latest version.";
inline constexpr std::string_view kNoInstallerText = "no installer for this computer in this release";
inline constexpr std::string_view kInstallRunningText = "An update is already being installed.";

struct UpdateContext {
  std::shared_ptr<core::App> app;
  update::UpdateEnv env;  // its api is the core::App's when left empty
  update::setup::AdminRunner runner;
  std::shared_ptr<update::langpack::Packs> packs;
  std::atomic<bool> installing{false};  // an update_install runs
  // How the restart after an install starts the new program.
  core::deeplink::Spawn spawn = core::deeplink::spawn_self;
};

// The commands' work, for the bodies and for tests. A successful update_install restarts
// the application: the new program starts with "--post-update" (which confirms the update)
// once this one has quit.
core::dispatch::Result update_install(UpdateContext& ctx, bool rejoin);
core::dispatch::Result plugin_install(UpdateContext& ctx);
std::string plugin_copies_reply(UpdateContext& ctx);
std::string daw_running_reply(UpdateContext& ctx);
std::string compat_reply(UpdateContext& ctx);

void add_update_commands(core::dispatch::Dispatcher& d, std::shared_ptr<UpdateContext> ctx);

// The program's context: the built-in keys, the support folder, the system's plug-in
// folders, the shell's events; the language packs joined to the translation state `tr`
// (its pack check and download state come from here). Also sets the application's
// start-up services for updates and plug-ins.
std::shared_ptr<UpdateContext> program_updates(const std::shared_ptr<core::App>& app,
                                               const std::shared_ptr<translate::TrState>& tr);

}  // namespace qv_app::update
