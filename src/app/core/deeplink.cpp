/*
 * Passes a session id across two gaps: from an opened link to the page that asks for it, and from
 * a process that restarts to the one that replaces it. The first goes through one slot in App,
 * guarded by its mutex; the second through a small file that is deleted as it is read. A restart
 * spawns the new process first and asks the shell to exit afterwards, and the new process calls
 * wait_for_predecessor on its arguments before it goes on.
 */
#include "app/core/deeplink.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core/settings.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_engine/signin/api.hpp"
#include "support/json/write.hpp"

extern char** environ;

namespace qv_app::core::deeplink {
namespace {

using Json = nlohmann::json;
using dispatch::Args;
using dispatch::Env;
using dispatch::Result;

// Has to stay equal to config::kMain, the label the main window is known by.
constexpr std::string_view kMainWindow = "main";
constexpr size_t kRejoinFileBytes = 64 * 1024;
// With the 10 s limit the header gives, each `pause` lasts about 200 ms.
constexpr int kWaitPolls = 50;

using qv_json::dump;  // the JSON layer's writer, as for everything the pages receive

}  // namespace

void handle_deep_link(App& app, ShellHandle& handle, std::string_view link) {
  auto sid = parse_join_link(link);
  if (!sid) return;
  qv_base::log::info(kTarget, "deep link: join request");
  {
    // The id is stored before the event goes out, so a page that answers the event with
    // take_deeplink finds it. The lock ends before emit, so that call cannot block on it. A later
    // link replaces one not yet taken.
    std::lock_guard lock(app.deep_link_mutex);
    app.deep_link = *sid;
  }
  handle.emit("deep-link", dump(Json{{"sid", *sid}}));
  handle.present_window(kMainWindow);
}

void on_second_instance(App& app, ShellHandle& handle, const std::vector<std::string>& args) {
  handle.present_window(kMainWindow);
  for (const std::string& a : args) {
    if (a.starts_with(kSchemePrefix)) {
      handle_deep_link(app, handle, a);
      // Only the first argument with the scheme counts, even when it turns out not to be a join
      // link.
      return;
    }
  }
}

std::string take_deeplink(App& app) {
  std::optional<std::string> sid;
  {
    std::lock_guard lock(app.deep_link_mutex);
    // Read and clear happen under one lock, so two callers cannot both receive the same id.
    sid = std::exchange(app.deep_link, std::nullopt);
  }
  return sid ? dump(Json{{"sid", *sid}}) : dispatch::reply_null();
}

std::string rejoin_path() { return support_dir() + "/rejoin.json"; }

void write_rejoin(App& app, const std::string& path, bool share, int64_t now_ms) {
  // The shared pointer keeps the slot alive while the record is built, even if the session is left
  // meanwhile.
  const std::shared_ptr<LiveSlot> slot = app.live_slot();
  if (!slot) return;
  // A negative clock is stored as 0 because read_rejoin refuses a negative "ts".
  const nlohmann::ordered_json record{
      {"share", share}, {"sid", slot->joined.id}, {"title", slot->joined.title}, {"ts", now_ms < 0 ? 0 : now_ms}};
  if (!write_file_atomic(path, qv_json::dump(record), 0600))
    qv_base::log::warn(kTarget, "rejoin record not written");
}

std::string take_rejoin(const std::string& path, int64_t now_ms) {
  const std::optional<std::string> text = read_file(path, kRejoinFileBytes);
  std::error_code ec;
  // Removed whether or not it could be read or parsed, so one record leads to at most one rejoin.
  // The error code keeps a missing file from throwing.
  std::filesystem::remove(path, ec);
  if (!text) return dispatch::reply_null();
  return read_rejoin(*text, now_ms);
}

std::vector<std::string> relaunch_args(const std::string& exe, int64_t pid,
                                       const std::vector<std::string>& extra) {
  std::vector<std::string> args = {exe, std::string(kRelaunchAfter), std::to_string(pid)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string self_exe() {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return {};
  // A binary replaced by an update shows as "<path> (deleted)": the new file is started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

std::expected<void, std::string> spawn_self(const std::string& exe, const std::vector<std::string>& args) {
  // posix_spawn wants writable char pointers, so the arguments are copied; `owned` must not change
  // once argv points into it.
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself and does not search PATH.
  if (const int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
    return std::unexpected(std::string(std::strerror(rc)));
  // The child outlives this process; nobody waits for it here.
  return {};
}

void relaunch(ShellHandle& handle, const Spawn& spawn, const std::vector<std::string>& extra) {
  const std::string exe = self_exe();
  if (exe.empty()) {
    qv_base::log::warn(kTarget, "relaunch: the executable is not known; quitting without a restart");
  } else if (auto ok = spawn(exe, relaunch_args(exe, int64_t(::getpid()), extra)); !ok) {
    qv_base::log::warn(kTarget, "relaunch: could not start {}: {}", exe, ok.error());
  } else {
    qv_base::log::info(kTarget, "relaunch: started again; quitting");
  }
  // Reached from all three branches, so a failed start still ends the application.
  handle.exit(0);
}

void wait_for_predecessor(std::vector<std::string>& args, const std::function<bool(int64_t pid)>& alive,
                          const std::function<void()>& pause) {
  if (args.size() < 3 || args[1] != kRelaunchAfter) return;
  int64_t pid = 0;
  const std::string& text = args[2];
  auto r = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be a positive number: "4120" passes, while "4120x", "0" and "-1" do not.
  const bool valid = r.ec == std::errc() && r.ptr == text.data() + text.size() && pid > 0;
  // Both arguments go even when the pid is bad, so later argument handling never sees them.
  args.erase(args.begin() + 1, args.begin() + 3);
  if (!valid) return;
  // `alive` is asked before each pause, so a process already gone costs no wait. After 50 pauses
  // the start goes on regardless.
  for (int i = 0; i < kWaitPolls && alive(pid); ++i) pause();
}

void add_deeplink_commands(dispatch::Dispatcher& d, std::shared_ptr<App> app, Spawn spawn) {
  d.set_body("take_deeplink", [app](Env&, const Args&) -> Result { return take_deeplink(*app); });
  d.set_body("take_rejoin", [](Env&, const Args&) -> Result { return take_rejoin(rejoin_path(), now_ms()); });
  d.set_body("relaunch_app", [app, spawn](Env&, const Args& a) -> Result {
    // The record is written before relaunch starts the new process, which may look for it at once.
    // A missing flag counts as false, and "share" matters only with "rejoin".
    if (a.flag_opt(0).value_or(false)) write_rejoin(*app, rejoin_path(), a.flag_opt(1).value_or(false), now_ms());
    if (auto handle = app->handle()) relaunch(*handle, spawn);
    return dispatch::reply_null();
  });
}

}  // namespace qv_app::core::deeplink
