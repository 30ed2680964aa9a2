/*
 * Fetches the signed update list, decides what to offer the user, and runs the delayed and
 * repeated background work around that. fetch_update_list is the common entry for the page's
 * check, the watcher and the install command. Files in the support folder link the calls:
 * check_updates stores the listed plug-in version that plugin_status reads later, and
 * pending_update_check raises the remembered highest version that fetch_update_list uses as its
 * floor. Clock, plug-in report and place check come in through the environment and are tested
 * before use, since they may be empty.
 */
#include "app/update/update.hpp"

#include "app/core/app.hpp"
#include "app/core/plugin_seen.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_update/install.hpp"
#include "qv_update/pluginver.hpp"
#include "support/json/write.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv_app::update {

namespace fs = std::filesystem;
namespace manifest = qv_update::manifest;
namespace version = qv_update::version;
using nlohmann::json;
using version::Version;

namespace {

inline constexpr std::string_view kMemoryFile = "update-memory.json";
inline constexpr std::string_view kPendingFile = "update-pending.json";
inline constexpr std::string_view kManifestPluginFile = "manifest-plugin.txt";

std::string text_of(const std::vector<uint8_t>& bytes) {
  return qv_base::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A missing text and one that does not parse both give nothing.
std::optional<Version> parse_opt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Version::parse(*text);
}

// The plug-in version a DAW reported within the last 10 s, else none.
std::optional<std::string> loaded_version(const json& seen) {
  const auto ms = seen.find("seen_ms");
  const auto ver = seen.find("ver");
  // The types are tested before the values are taken, because get throws on a wrong type.
  if (ms == seen.end() || ver == seen.end() || !ver->is_string()) return std::nullopt;
  if (!ms->is_number_integer() && !ms->is_number_unsigned()) return std::nullopt;
  const int64_t v = ms->get<int64_t>();
  // seen_ms is used as an age, not a point in time: 9999 still counts, while 10000 and negative
  // values do not.
  if (v < 0 || v >= 10'000) return std::nullopt;
  return ver->get<std::string>();
}

}  // namespace

// api may be null when the caller makes no requests, as in pending_work.
UpdateEnv program_env(std::shared_ptr<const qv_engine::signin::Api> api) {
  UpdateEnv env;
  env.api = std::move(api);
  env.key = manifest::trusted_key();
  env.support_dir = core::support_dir();
  env.running = std::string(core::kVersion);
  env.web_host = std::string(qv_engine::policy::SERVICE_DOMAIN);
  env.now_s = [] {
    const int64_t ms = core::now_ms();
    // Whole seconds, rounded down: 1999 ms gives 1. A zero or negative clock gives 0.
    return ms > 0 ? ms / 1000 : 0;
  };
  env.plugin_seen = [] { return core::applink::plugin_seen(); };
  env.places = setup::system_places();
  env.installed_place = [] { return setup::in_installed_place(); };
  return env;
}

std::string update_error_text(const manifest::UpdateError& error) { return error.text(); }

std::string stale_text(std::string_view host) {
  return "Could not verify that you have the latest version (the update list on " + std::string(host) +
         " is out of date). Try again later, or download the app from " + std::string(host) + ".";
}

namespace {

FetchError fetch_error(FetchError::Code code, std::string text) { return FetchError{code, std::move(text)}; }

FetchError::Code refusal_code(manifest::UpdateError::Kind kind) {
  using Kind = manifest::UpdateError::Kind;
  // An expired list is kept apart so the page can show its own message for it, and a missing
  // configuration ends up as "up to date". There is no default label, so a compiler can warn when
  // a new kind has no case.
  switch (kind) {
    case Kind::kExpired: return FetchError::Code::kStale;
    case Kind::kNotConfigured: return FetchError::Code::kNotSetUp;
    case Kind::kSignature:
    case Kind::kInvalid:
    case Kind::kNotNewer:
    case Kind::kMismatch: break;
  }
  return FetchError::Code::kRefused;
}

}  // namespace

std::expected<Fetched, FetchError> fetch_update_list(const UpdateEnv& env) {
  using Code = FetchError::Code;
  // Tested before any request: without a key the list could not be checked anyway.
  if (!env.key) return std::unexpected(fetch_error(Code::kNotSetUp, std::string(kNoKeyText)));
  if (!env.api) return std::unexpected(fetch_error(Code::kService, std::string(kFailedText)));
  auto list = env.api->get_bytes(kManifestPath, kListLimit);
  if (!list) {
    // Only a 404 for the list itself means that nothing is published. A 404 for the signature
    // below is reported as a service failure.
    if (list.error().kind == qv_engine::signin::ApiError::Kind::kStatus && list.error().status == 404)
      return std::unexpected(fetch_error(Code::kNonePublished, std::string(kNoneText)));
    return std::unexpected(fetch_error(Code::kService, core::api_error_text(list.error())));
  }
  auto sig = env.api->get_bytes(std::string(kManifestPath) + ".sig", kSignatureLimit);
  if (!sig) return std::unexpected(fetch_error(Code::kService, core::api_error_text(sig.error())));

  // A running version that does not parse counts as a default Version.
  const Version running = Version::parse(env.running).value_or(Version{});
  Version floor = running;
  const auto memory = qv_update::install::Memory::load(env.support_dir / kMemoryFile);
  // The floor is the higher of the running and the remembered version: with 1.2.0 running and
  // 1.5.0 remembered it is 1.5.0. Starting an older copy therefore does not lower it.
  if (const auto highest = Version::parse(memory.highest); highest && *highest > floor) floor = *highest;
  // With no clock, or a negative one, the check is made with time 0.
  const int64_t now = env.now_s ? std::max<int64_t>(env.now_s(), 0) : 0;
  // The list goes in as received, with its signature; none of its fields are used until this check
  // has passed.
  auto checked = manifest::check_at(*list, text_of(*sig), env.key, floor, now);
  if (!checked)
    return std::unexpected(fetch_error(refusal_code(checked.error().kind), update_error_text(checked.error())));
  return Fetched{std::move(checked->manifest), checked->newer};
}

// Turns a failed fetch into the page's reply. The detailed text goes to the log, and the page gets
// a general message instead.
json check_error_answer(const FetchError& error, const UpdateEnv& env) {
  switch (error.code) {
    case FetchError::Code::kStale:
      qv_base::log::warn(core::kTarget, "update check: {}", error.text);
      return json{{"message", stale_text(env.web_host)}, {"stale", true}, {"status", "error"}};
    // Neither case is shown as an error: the user sees "up to date", marked with none_published.
    case FetchError::Code::kNotSetUp:
    case FetchError::Code::kNonePublished:
      return json{{"current", env.running}, {"none_published", true}, {"status", "up_to_date"}};
    case FetchError::Code::kService:
    case FetchError::Code::kRefused: break;
  }
  qv_base::log::info(core::kTarget, "update check failed: {}", error.text);
  return json{{"message", std::string(kFailedText)}, {"status", "error"}};
}

// update_install and the first-install offer in check_updates share this test, so that offer is
// never made for a name the install would refuse. Nothing is returned when the list has no such
// package, the name is not an installer's, or it does not end in .deb.
std::optional<manifest::FileRef> installer_name_ok(const manifest::Manifest& list) {
  if (!list.app.linux_pkg) return std::nullopt;
  const manifest::FileRef& ref = *list.app.linux_pkg;
  if (!manifest::is_installer_name(ref.file) || !ref.file.ends_with(".deb")) return std::nullopt;
  return ref;
}

// Returns a version text, not a path. The version found in the plug-in folders wins over the one
// saved by update_install; with neither, the text is empty.
std::string plugin_version_path(const UpdateEnv& env) {
  std::string installed = setup::installed_plugin_version(env.places);
  if (!installed.empty()) return installed;
  const auto text = qv_base::read_small_file(env.support_dir / "plugin-version.txt", 4096);
  if (!text) return {};
  return std::string(qv_base::trim_white_space(*text));
}

// Weighs two separate offers, the application and the plug-in, and either one makes the status
// "available". When only the plug-in is newer, "version" is null and "plugin" holds its version.
json check_updates(const UpdateEnv& env) {
  auto fetched = fetch_update_list(env);
  if (!fetched) return check_error_answer(fetched.error(), env);
  const manifest::Manifest& list = fetched->list;
  std::optional<std::string> offered;
  if (fetched->offered) offered = fetched->offered->to_string();

  std::optional<std::string> plugin;
  if (list.plugin)
    if (const auto wanted = Version::parse(list.plugin->version)) {
      // Saved for plugin_status, which makes no request of its own. A failed write does not stop
      // the check.
      const auto w = qv_base::replace_file(env.support_dir / kManifestPluginFile, wanted->to_string(), 0600);
      (void)w;
      const std::optional<Version> loaded =
          env.plugin_seen ? parse_opt(loaded_version(env.plugin_seen())) : std::nullopt;
      const auto installed = Version::parse(plugin_version_path(env));
      const auto shipped = parse_opt(setup::shipped_version(env.places));
      // No minimum is passed here, unlike in plugin_status, where the page may supply one.
      const auto advice = qv_update::pluginver::advise(installed, shipped, *wanted, loaded, std::nullopt);
      // Only advice to download counts as an offer; bundled installs and DAW restarts are left to
      // plugin_status.
      if (advice.kind == qv_update::pluginver::Advice::Kind::kDownload && advice.first)
        plugin = advice.first->to_string();
    }

  json result;
  if (offered || plugin) {
    result["status"] = "available";
    result["version"] = offered ? json(*offered) : json(nullptr);
  } else if (!(env.installed_place && env.installed_place()) &&
             !fs::exists(env.support_dir / ("setup-offered-" + list.version)) && installer_name_ok(list)) {
    // A copy that does not run from the installed place is offered the installer once.
    result["status"] = "available";
    // This may be the very version that is running. The offer ends once update_install has written
    // its marker file for that version.
    result["version"] = list.version;
  } else {
    result["status"] = "up_to_date";
    result["version"] = nullptr;
  }
  bool revoked = false;
  const auto running = Version::parse(env.running);
  for (const std::string& r : list.revoked) {
    const auto v = Version::parse(r);
    // Parsed versions are compared, not texts. Entries that do not parse are skipped, and a
    // running version that does not parse matches nothing.
    if (v && running && *v == *running) {
      qv_base::log::warn(core::kTarget, "this version ({}) is revoked in the signed manifest", env.running);
      revoked = true;
      break;
    }
  }
  // Revocation does not change the status, so a reply can be "up_to_date" and revoked together.
  result["revoked"] = revoked;
  result["notes"] = list.notes;
  result["plugin"] = plugin ? json(*plugin) : json(nullptr);
  result["current"] = env.running;
  return result;
}

// Builds on the plug-in's own report and adds the installed, loaded and bundled versions with the
// resulting advice. It reads only local state, so the wanted version is the one from the last
// check that stored it.
json plugin_status(const UpdateEnv& env, const std::optional<std::string>& min) {
  json reply = env.plugin_seen ? env.plugin_seen() : json::object();
  // The keys are set by name below, which throws on a JSON array or a plain value.
  if (!reply.is_object()) reply = json{{"seen_ms", nullptr}};
  const std::string installed = plugin_version_path(env);
  const std::string loaded = loaded_version(reply).value_or("");
  const std::string shipped = setup::shipped_version(env.places).value_or("");
  std::optional<Version> wanted;
  if (const auto text = qv_base::read_small_file(env.support_dir / kManifestPluginFile, 4096))
    wanted = Version::parse(qv_base::trim_white_space(*text));
  using Kind = qv_update::pluginver::Advice::Kind;
  const auto advice =
      qv_update::pluginver::advise(Version::parse(installed), Version::parse(shipped), wanted,
                                   Version::parse(loaded), min ? Version::parse(*min) : std::nullopt);
  // For the other kinds of advice advice_version is an empty text, even if the advice carries a
  // version.
  const bool with_version =
      advice.kind == Kind::kDownload || advice.kind == Kind::kInstallBundled || advice.kind == Kind::kRestartDaw;
  reply["installed"] = installed;
  reply["loaded"] = loaded;
  reply["bundled"] = shipped;
  reply["advice"] = std::string(qv_update::pluginver::word(advice.kind));
  reply["advice_version"] = with_version && advice.first ? advice.first->to_string() : std::string();
  reply["restart_daw"] = advice.kind == Kind::kRestartDaw;
  return reply;
}

// The predicate is never true and nothing notifies the local condition variable, so the wait ends
// only by timeout or a stop request. The result is false if a stop was requested, even when the
// time ran out as well.
bool sleep_for(std::stop_token stop, int64_t seconds) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  (void)cv.wait_for(lock, stop, std::chrono::seconds(seconds), [] { return false; });
  return !stop.stop_requested();
}

void pending_update_check(const UpdateEnv& env, bool post_update, const Sleeper& sleep, std::stop_token stop) {
  // The delay comes first: a program stopped within it neither confirms the update nor raises the
  // remembered version.
  if (!sleep(stop, kPendingDelayS)) return;
  if (post_update) (void)qv_update::install::confirm(env.support_dir / kPendingFile);
  auto memory = qv_update::install::Memory::load(env.support_dir / kMemoryFile);
  const auto highest = Version::parse(memory.highest);
  const auto running = Version::parse(env.running);
  // The remembered version only rises: 1.5.0 stays when 1.4.0 runs. A missing or unreadable one is
  // replaced, but a running version that does not parse changes nothing.
  if (running && (!highest || *highest < *running)) {
    memory.highest = env.running;
    (void)memory.save(env.support_dir / kMemoryFile);
  }
}

void watch_once(const UpdateEnv& env, core::ShellHandle& handle) {
  const json result = check_updates(env);
  const json status = result.value("status", json());
  qv_base::log::info(core::kTarget, "update check: {}", qv_json::dump(status));
  // A failed check stays silent, as its reply has no revoked key and the default is false. A
  // revoked version is announced even with no update on offer.
  if (status == "available" || result.value("revoked", false))
    (void)handle.emit("update-available", qv_json::dump(result));
}

// Waits once before the first check, then between checks, until the sleeper returns false or a
// stop is requested. handle must not be null, as it is dereferenced on each round.
void update_check_thread(std::stop_token stop, const UpdateEnv& env, std::shared_ptr<core::ShellHandle> handle,
                         const Sleeper& sleep) {
  if (!sleep(stop, kFirstCheckS)) return;
  while (!stop.stop_requested()) {
    watch_once(env, *handle);
    if (!sleep(stop, kCheckEveryS)) return;
  }
}

std::function<void(std::stop_token, std::shared_ptr<core::ShellHandle>)> watcher_work() {
  return [](std::stop_token stop, std::shared_ptr<core::ShellHandle> handle) {
    // The watcher makes its own api instead of using the application's. If that fails, the work
    // ends for good, without another try.
    auto api = qv_engine::signin::Api::with_base("https://" + std::string(qv_engine::policy::SERVICE_DOMAIN));
    if (!api) {
      qv_base::log::warn(core::kTarget, "update check: {}", api.error());
      return;
    }
    // The environment is a temporary that lives until this call returns, so the reference stays
    // valid through the whole loop.
    update_check_thread(stop, program_env(std::move(*api)), std::move(handle));
  };
}

std::function<void(std::stop_token, bool)> pending_work() {
  return [](std::stop_token stop, bool post_update) {
    // This work touches only files in the support folder, so it gets no api.
    pending_update_check(program_env(nullptr), post_update, sleep_for, stop);
  };
}

}  // namespace qv_app::update
