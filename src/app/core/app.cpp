/*
 * Implements the App's guarded accessors, the merging of service entries and a few folder and file
 * helpers. The accessors copy or swap a value under that value's own mutex and return it, so
 * callers work on their copy with no lock held. The service entries are handled through one list
 * of member pointers, which both the report of empty entries and the merge walk.
 */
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

namespace qv_app::core {

void App::set_handle(std::shared_ptr<ShellHandle> handle) {
  std::lock_guard lock(handle_mutex_);
  // The first non-null handle wins and later ones are ignored. A null one leaves the place open
  // for the next call.
  if (!handle_) handle_ = std::move(handle);
}

std::shared_ptr<ShellHandle> App::handle() const {
  std::lock_guard lock(handle_mutex_);
  return handle_;
}

namespace {

// Calls `f(name, member)` for every entry of Services, in declaration order.
template <class F>
void each_entry(F&& f) {
  // A new member of Services needs a line here: without it, unwired() would not report the entry
  // and add() would silently drop it. The entries differ in type, so the visitor has to be
  // generic.
  f("diag_start", &Services::diag_start);
  f("diag_session_role", &Services::diag_session_role);
  f("diag_upload", &Services::diag_upload);
  f("diag_network", &Services::diag_network);
  f("diag_final_upload", &Services::diag_final_upload);
  f("door_close_on_quit", &Services::door_close_on_quit);
  f("stop_sound_share", &Services::stop_sound_share);
  f("stop_translator", &Services::stop_translator);
  f("start_translator", &Services::start_translator);
  f("clipbuf_wipe", &Services::clipbuf_wipe);
  f("restart_voice_audio", &Services::restart_voice_audio);
  f("applink_start", &Services::applink_start);
  f("applink_remove_link_file", &Services::applink_remove_link_file);
  f("repair_recordings", &Services::repair_recordings);
  f("remove_user_plugin_copies", &Services::remove_user_plugin_copies);
  f("pending_update_check", &Services::pending_update_check);
  f("parse_join_link", &Services::parse_join_link);
  f("handle_deep_link", &Services::handle_deep_link);
  f("on_second_instance", &Services::on_second_instance);
}

}  // namespace

std::vector<std::string_view> Services::unwired() const {
  std::vector<std::string_view> out;
  each_entry([&](std::string_view name, auto member) {
    if (!(this->*member)) out.push_back(name);
  });
  return out;
}

std::vector<std::string_view> Services::add(Services more) {
  std::vector<std::string_view> both;
  each_entry([&](std::string_view name, auto member) {
    auto& theirs = more.*member;
    // An entry empty on the other side is no conflict and changes nothing. If two modules both
    // fill clipbuf_wipe, the first one added stays and the name is returned.
    if (!theirs) return;
    if (this->*member) both.push_back(name);
    else this->*member = std::move(theirs);
  });
  return both;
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
  // Test and return use this one copy, so a leave on another thread cannot empty it in between.
  // The caller's session pointer stays valid after such a leave. A slot without a session counts
  // as none.
  auto slot = live_slot();
  if (!slot || !slot->session) return std::unexpected(CommandError::not_in_session());
  return slot->session;
}

std::expected<std::string, CommandError> App::current_token() const {
  std::lock_guard lock(token_mutex);
  if (!token) return std::unexpected(CommandError::signed_out());
  // Copied under the lock, because a sign-out may reset the token as soon as the lock is released.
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
  // The error code is tested rather than the return value, which is also false when the folder
  // already exists.
  if (ec) return false;
  // Applied on every call, so an existing folder with mode 0755 is narrowed to 0700. Parents
  // created above keep the mode the umask gives them.
  return ::chmod(dir.c_str(), 0700) == 0;
}

int64_t now_ms() { return std::max<int64_t>(qv_base::SystemClock::instance().wall_ms(), 0); }

std::string api_error_text(const qv_engine::signin::ApiError& error) { return error.display(); }

bool write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode) {
  return qv_base::replace_file(path, bytes, mode).has_value();
}

std::optional<std::string> read_file(const std::string& path, size_t limit_bytes) {
  auto text = qv_base::read_small_file(path, limit_bytes);
  // The reason for the failure is dropped here, so callers cannot tell one kind from another.
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace qv_app::core
