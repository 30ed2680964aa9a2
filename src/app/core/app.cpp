#include "app/core/app.hpp"
#include "base/folders.hpp"
#include "qv_engine/session/ports/ui_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/proto/wire_json.hpp"

namespace qv_app {

void App::set_handle(std::shared_ptr<ShellHandle> handle) {
  std::lock_guard lock(handle_mutex_);
  if (!handle_) handle_ = std::move(handle);
}

std::shared_ptr<ShellHandle> App::handle() const {
  std::lock_guard lock(handle_mutex_);
  return handle_;
}

std::vector<std::string_view> Services::unwired() const {
  const std::pair<std::string_view, bool> entries[] = {
      {"diag_start", bool(diag_start)},
      {"diag_session_role", bool(diag_session_role)},
      {"diag_upload", bool(diag_upload)},
      {"diag_network", bool(diag_network)},
      {"diag_final_upload", bool(diag_final_upload)},
      {"door_close_on_quit", bool(door_close_on_quit)},
      {"stop_sound_share", bool(stop_sound_share)},
      {"stop_translator", bool(stop_translator)},
      {"start_translator", bool(start_translator)},
      {"clipbuf_wipe", bool(clipbuf_wipe)},
      {"restart_voice_audio", bool(restart_voice_audio)},
      {"applink_start", bool(applink_start)},
      {"applink_remove_link_file", bool(applink_remove_link_file)},
      {"repair_recordings", bool(repair_recordings)},
      {"remove_user_plugin_copies", bool(remove_user_plugin_copies)},
      {"pending_update_check", bool(pending_update_check)},
      {"parse_join_link", bool(parse_join_link)},
      {"handle_deep_link", bool(handle_deep_link)},
      {"on_second_instance", bool(on_second_instance)},
  };
  std::vector<std::string_view> out;
  for (const auto& [name, set] : entries)
    if (!set) out.push_back(name);
  return out;
}

std::shared_ptr<LiveSlot> App::live_slot() const {
  std::lock_guard lock(live_mutex_);
  return live_;
}

std::shared_ptr<LiveSlot> App::set_live_slot(std::shared_ptr<LiveSlot> slot) {
  std::lock_guard lock(live_mutex_);
  std::swap(live_, slot);
  return slot;
}

std::expected<std::shared_ptr<qv_engine::session::Session>, CommandError> App::current_session() const {
  auto slot = live_slot();
  if (!slot || !slot->session) return std::unexpected(CommandError::not_in_session());
  return slot->session;
}

std::expected<std::string, CommandError> App::current_token() const {
  std::lock_guard lock(token_mutex);
  if (!token) return std::unexpected(CommandError::signed_out());
  return token->token;
}

Settings App::settings_copy() const {
  std::lock_guard lock(settings_mutex);
  return settings;
}

std::string support_dir() {
  if (auto folder = qv_base::support_folder()) return *std::move(folder);
  return ".local/share/" + std::string(qv_base::kSupportFolderName);
}

bool ensure_support_dir() {
  const std::string dir = support_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  return ::chmod(dir.c_str(), 0700) == 0;
}

int64_t now_ms() { return std::max<int64_t>(qv_base::SystemClock::instance().wall_ms(), 0); }

std::string api_error_text(const qv_engine::signin::ApiError& error) { return error.display(); }

bool write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode) {
  return qv_base::replace_file(path, bytes, mode).has_value();
}

std::optional<std::string> read_file(const std::string& path, size_t limit_bytes) {
  auto text = qv_base::read_small_file(path, limit_bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace qv_app
