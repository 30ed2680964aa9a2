#pragma once
// permission commands: what the permissions dialog of the pages shows, and the permission
// doctor's report for support.
//
// The platform tells what it can open now (PermissionPlatform); the application remembers
// in "perm-state.json" (support folder) which permissions it asked for and in which run
// (`asked`: id -> run id text), and whether the user went through the introduction
// (`intro`). Other keys of the file are kept. On this system nothing needs a grant: the
// microphone and the camera open without one, and the X display, when there is one, can be
// captured and driven, so the rows read "granted" or "not_needed"; asking opens no
// settings page.
//
// Threads: the command threads. The file is read and written without a lock (its writers
// are the synchronous bodies); the live screen check's cache has its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/core/app.hpp"
#include "app/core/dispatch.hpp"
#include "app/session/page_forms.hpp"

namespace qv_app::session::permissions {

enum class PermissionState : uint8_t { kGranted, kNotDetermined, kDenied, kNotNeeded };
// "Granted", "NotDetermined", "Denied", "NotNeeded".
std::string_view state_name(PermissionState s);

struct PermissionDetail {
  PermissionState microphone = PermissionState::kNotNeeded;
  PermissionState camera = PermissionState::kNotNeeded;
  PermissionState screen = PermissionState::kNotNeeded;
  PermissionState accessibility = PermissionState::kNotNeeded;
  std::string microphone_note;
  std::string camera_note;
};

class PermissionPlatform {
 public:
  virtual ~PermissionPlatform() = default;
  virtual PermissionDetail detail() = 0;
  // Asks for a permission ("screen", "camera", "microphone", "control"); does not wait.
  virtual void request(std::string_view kind) = 0;
  // Whether capturing the screen works right now; none when there was no answer in time.
  virtual std::optional<bool> screen_access_live() = 0;
  // Shows the system's page for the permission, where there is one.
  virtual void open_settings(std::string_view kind) = 0;
  // Forgets the system's answer for one service; false when it could not.
  virtual bool reset(std::string_view service) = 0;
  // The executable's place and whether an input injection is allowed without asking.
  virtual std::string program_path() = 0;
  virtual bool post_event_preflight() = 0;
};

// This system's: no grants; the screen and input are available when an X display is.
std::unique_ptr<PermissionPlatform> make_linux_permissions();

struct PermContext {
  std::shared_ptr<core::App> app;
  PermissionPlatform* platform = nullptr;  // outlives the context
  std::string state_path;                  // "perm-state.json"
  std::string run_id;                      // this process's, decimal
  std::function<int64_t()> now_us;         // monotonic
  std::function<void()> relaunch;          // restarts the application
  std::mutex live_mutex;
  std::optional<std::pair<int64_t, bool>> live_cache;  // guarded by live_mutex: (when, works)
};

// The file as an object (empty on any failure), and its "asked" object.
nlohmann::json read_state(const PermContext& ctx);
void mark_asked(PermContext& ctx, std::string_view id);

// {"intro_done", "platform", "rows": [{id, note, state}...]}.
std::string permission_rows(PermContext& ctx);
std::string permission_doctor(PermContext& ctx);
page_forms::PermissionStatus permissions_status(PermContext& ctx);

void add_permission_commands(core::dispatch::Dispatcher& dispatcher, std::shared_ptr<PermContext> ctx);
std::shared_ptr<PermContext> program_perm_context(std::shared_ptr<core::App> app, PermissionPlatform* platform);

}  // namespace qv_app::session::permissions
