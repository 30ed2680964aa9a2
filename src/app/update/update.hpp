#pragma once
// update: the application's side of self-update up to the choice of an installer. At
// start a short-lived thread confirms an update that has just been installed and raises
// the remembered highest version to the running one; a watcher thread checks the signed
// update list 30 s after start and then every four hours and announces an offer with the
// event "update-available"; the update_check command runs the same check on demand.
//
// The signature, the list's rules and the version memory are qv_update's; this module
// fetches, decides and reports. Threads: any; no locks. The checks block on the network
// and run on the watcher thread or the command pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/update/update_setup.hpp"
#include "base/app_version.hpp"
#include "qv_update/manifest.hpp"

namespace qv_engine::signin {
class Api;
}

namespace qv_app::core {
class ShellHandle;
}

namespace qv_app::update {

inline constexpr std::string_view kManifestPath = "/session/updates/manifest.json";
inline constexpr std::string_view kUpdatesFolder = "/session/updates/";
inline constexpr size_t kListLimit = 1'048'576;
inline constexpr size_t kSignatureLimit = 65'536;
inline constexpr int64_t kFirstCheckS = 30;
inline constexpr int64_t kCheckEveryS = 14'400;
inline constexpr int64_t kPendingDelayS = 8;
inline constexpr std::string_view kNoneText = "none_published";
inline constexpr std::string_view kNoKeyText = "Updates are not set up in this build yet (no signing key).";
inline constexpr std::string_view kFailedText = "Could not check for updates right now - try again later.";

// What the checks work with. The program's comes from program_env(); tests build their own.
struct UpdateEnv {
  std::shared_ptr<const qv_engine::signin::Api> api;
  std::optional<qv_update::sshsig::PublicKey> key;  // the build's update key, if any
  std::filesystem::path support_dir;
  std::string running = std::string(qv_base::app_version());
  std::string web_host;            // the service's web site, named in the stale text
  std::function<int64_t()> now_s;  // Unix seconds
  // The plug-in's last report: {"seen_ms", "ver", ...}.
  std::function<nlohmann::json()> plugin_seen;
  setup::PluginPlaces places;
  // Whether the running program is the installed one.
  std::function<bool()> installed_place;
};
UpdateEnv program_env(std::shared_ptr<const qv_engine::signin::Api> api);

struct Fetched {
  qv_update::manifest::Manifest list;
  std::optional<qv_update::version::Version> offered;
};

// Why the update list could not be had. The code decides what the caller answers; the
// text is only shown or logged.
struct FetchError {
  enum class Code {
    kNotSetUp,       // the build has no update key (text kNoKeyText)
    kNonePublished,  // the service has published no list (text kNoneText)
    kService,        // the service could not be asked or did not answer usably
    kStale,          // the list's expiry is past or missing: this copy may not be the latest
    kRefused,        // the list or its signature was refused
  };
  Code code = Code::kService;
  std::string text;
};

std::string update_error_text(const qv_update::manifest::UpdateError& error);
std::string stale_text(std::string_view web_host);
// The verified list with the offered version, or why there is none.
[[nodiscard]] std::expected<Fetched, FetchError> fetch_update_list(const UpdateEnv& env);
// The check's answer for a list that could not be had, decided by the error's code.
nlohmann::json check_error_answer(const FetchError& error, const UpdateEnv& env);
// The list's Debian package entry when its name follows the installer rule.
std::optional<qv_update::manifest::FileRef> installer_name_ok(const qv_update::manifest::Manifest& list);
// The installed plug-in version, else the one of the last installed update
// ("plugin-version.txt"), else empty text.
std::string plugin_version_path(const UpdateEnv& env);
// The plug-in status: the plug-in's last report with "advice", "advice_version",
// "bundled", "installed", "loaded" and "restart_daw" set. `min`: the lowest plug-in version
// the service accepts, as the page knows it.
nlohmann::json plugin_status(const UpdateEnv& env, const std::optional<std::string>& min);
// The check result: a JSON object, keys in ascending order.
nlohmann::json check_updates(const UpdateEnv& env);

// Sleeps the seconds; false when the stop token ended the wait first.
using Sleeper = std::function<bool(std::stop_token, int64_t seconds)>;
bool sleep_for(std::stop_token stop, int64_t seconds);

// The start-up thread: after kPendingDelayS confirms a swapped install when started with
// --post-update, then raises the remembered highest version to the running one. Does
// nothing when `stop` is set before the wait is over.
void pending_update_check(const UpdateEnv& env, bool post_update, const Sleeper& sleep = sleep_for,
                          std::stop_token stop = {});
// One round of the watcher: check, log, and announce an offer or a withdrawn version.
void watch_once(const UpdateEnv& env, core::ShellHandle& handle);
// The watcher, until the stop token is set.
void update_check_thread(std::stop_token stop, const UpdateEnv& env, std::shared_ptr<core::ShellHandle> handle,
                         const Sleeper& sleep = sleep_for);

// The program's start-up work: the watcher (with its own client of the built-in service
// address) and the start-up thread.
std::function<void(std::stop_token, std::shared_ptr<core::ShellHandle>)> watcher_work();
std::function<void(std::stop_token, bool post_update)> pending_work();

}  // namespace qv_app::update
