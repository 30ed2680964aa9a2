/*
 * Takes a named command from a window, checks its arguments against a fixed table, runs the body
 * registered for it and sends back one JSON text or an error. Synchronous commands run on the
 * calling thread; the others go to a pool that grows on demand. A command with a time limit is a
 * race between its body and a timer, settled by a commit gate and by which of two responder
 * handles replies first. Bodies are registered before calls arrive, since the map that holds them
 * has no lock. The table is built on first use and never changes, so pointers and references into
 * it stay good for the life of the process.
 */
#include "app/core/dispatch.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "base/commit_gate.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "qv_engine/rt/runtime.hpp"

namespace qv_app::core::dispatch {
namespace {

using A = ArgKind;
// Log target for faults of synchronous commands; run_async logs under kFrameLog instead.
constexpr std::string_view kLog = "QuorvelSession::dispatch";

// One command as written in kRows. Table turns each row into the CommandSpec that the rest of the
// code uses.
struct Row {
  std::string_view name;
  Kind kind;
  // Set on the rows whose input is not a list of named arguments; their `args` are empty.
  bool raw_body;
  std::initializer_list<ArgSpec> args;
  // Starts the texts a page gets when a timed command fails or runs late. Left empty, label_of
  // falls back to the command's name.
  std::string_view label;
  // Seconds until the page is told that the command is not answering; 0 means no limit, no timer
  // and no gate. Only run_async reads it, so a limit on a kSync row would have no effect.
  int limit_s;
};

// clang-format off
const Row kRows[] = {
    {"allow_control", Kind::kSync, false, {{"peer", A::kU32}, {"mouseOnly", A::kBoolOpt}, {"forSession", A::kBoolOpt}}, "", 0},
    {"app_info", Kind::kSync, false, {}, "", 0},
    {"audio_devices", Kind::kAsync, false, {}, "Listing audio devices", 8},
    {"audio_status", Kind::kSync, false, {}, "", 0},
    {"auth_status", Kind::kSync, false, {}, "", 0},
    {"avatar_of", Kind::kSync, false, {{"uid", A::kI64}}, "", 0},
    {"b2b_cue", Kind::kSync, false, {{"on", A::kBool}}, "", 0},
    {"b2b_hand", Kind::kSync, false, {{"bars", A::kU32}}, "", 0},
    {"b2b_plan", Kind::kSync, false, {{"bars", A::kU32}}, "", 0},
    {"b2b_start", Kind::kSync, false, {{"peer", A::kU32}}, "", 0},
    {"b2b_stop", Kind::kSync, false, {}, "", 0},
    {"block_member", Kind::kAsync, false, {{"handle", A::kTextOpt}, {"uid", A::kI64Opt}}, "Blocking", 20},
    {"blocks_list", Kind::kAsync, false, {}, "Loading blocked people", 20},
    {"camera_off", Kind::kSync, false, {}, "", 0},
    {"camera_start", Kind::kAsync, false, {{"camera", A::kText}}, "Starting the camera", 20},
    {"camera_stop", Kind::kSync, false, {}, "", 0},
    {"cancel_control_request", Kind::kSync, false, {}, "", 0},
    {"chat_download", Kind::kSync, false, {{"fid", A::kText}, {"name", A::kText}, {"size", A::kU64}, {"mode", A::kText}}, "", 0},
    {"chat_download_cancel", Kind::kSync, false, {{"fid", A::kText}}, "", 0},
    {"chat_file_delete", Kind::kAsync, false, {{"fid", A::kText}}, "Removing the file", 20},
    {"chat_hash", Kind::kSync, true, {}, "", 0},
    {"chat_hash_drop", Kind::kSync, false, {{"key", A::kText}}, "", 0},
    {"chat_list", Kind::kAsync, false, {{"sid", A::kText}, {"after", A::kI64Opt}}, "Loading chat", 20},
    {"chat_open_link", Kind::kSync, false, {{"url", A::kText}}, "", 0},
    {"chat_send", Kind::kAsync, false, {{"sid", A::kText}, {"text", A::kText}}, "Sending", 20},
    {"chat_show_file", Kind::kSync, false, {{"path", A::kText}}, "", 0},
    {"chat_upload_chunk", Kind::kAsync, true, {}, "Uploading", 180},
    {"chat_upload_start", Kind::kAsync, false, {{"sid", A::kText}, {"name", A::kText}, {"size", A::kU64}, {"sha256", A::kText}}, "Starting the upload", 30},
    {"clear_auto_allow", Kind::kSync, false, {}, "", 0},
    {"compat_info", Kind::kAsync, false, {}, "", 0},
    {"contact_answer", Kind::kAsync, false, {{"uid", A::kI64}, {"action", A::kText}}, "Answering the request", 20},
    {"contact_remove", Kind::kAsync, false, {{"uid", A::kI64}}, "Removing the contact", 20},
    {"contact_request", Kind::kAsync, false, {{"handle", A::kTextOpt}, {"uid", A::kI64Opt}}, "Sending the request", 20},
    {"contact_requests_list", Kind::kAsync, false, {}, "Loading requests", 20},
    {"contacts_list", Kind::kAsync, false, {{"q", A::kTextOpt}}, "Loading contacts", 20},
    {"control_request_info", Kind::kSync, false, {}, "", 0},
    {"daw_running", Kind::kAsync, false, {}, "", 0},
    {"deny_control", Kind::kSync, false, {{"peer", A::kU32}}, "", 0},
    {"device_test_level", Kind::kSync, false, {}, "", 0},
    {"device_test_start", Kind::kAsync, false, {{"mic", A::kTextOpt}}, "Microphone check", 8},
    {"device_test_stop", Kind::kAsync, false, {}, "Microphone check", 4},
    {"device_test_tone", Kind::kAsync, false, {{"output", A::kTextOpt}}, "Test sound", 5},
    {"diag_recent", Kind::kSync, false, {}, "", 0},
    {"diag_view", Kind::kSync, false, {{"stats", A::kViewStats}}, "", 0},
    {"dismiss_hand", Kind::kSync, false, {{"peer", A::kU32}}, "", 0},
    {"dismiss_host_ask", Kind::kSync, false, {{"peer", A::kU32}}, "", 0},
    {"dismiss_note", Kind::kSync, false, {}, "", 0},
    {"door_api", Kind::kAsync, false, {{"op", A::kText}, {"args", A::kJsonOpt}}, "Talking to " QV_SERVICE_DOMAIN, 25},
    {"door_refresh_token", Kind::kSync, false, {}, "", 0},
    {"door_report", Kind::kAsync, false, {{"sid", A::kText}, {"category", A::kText}, {"note", A::kTextOpt}, {"block", A::kBoolOpt}, {"uid", A::kI64Opt}}, "Sending the report", 90},
    {"door_room", Kind::kSync, false, {}, "", 0},
    {"e2e_device", Kind::kAsync, false, {}, "", 0},
    {"end_session", Kind::kAsync, false, {{"sid", A::kText}}, "", 0},
    {"focus_main", Kind::kSync, false, {}, "", 0},
    {"give_host", Kind::kSync, false, {{"peer", A::kU32}}, "", 0},
    {"glass_state", Kind::kSync, false, {}, "", 0},
    {"grant_speak", Kind::kSync, false, {{"uid", A::kI64}, {"allow", A::kBool}}, "", 0},
    {"handles_search", Kind::kAsync, false, {{"q", A::kText}}, "Looking up people", 10},
    {"host_ask", Kind::kSync, false, {}, "", 0},
    {"host_release", Kind::kAsync, false, {}, "Stop hosting", 8},
    {"host_request", Kind::kSync, false, {}, "", 0},
    {"inbox_poll", Kind::kAsync, false, {}, "Checking the inbox", 20},
    {"invite_answer", Kind::kAsync, false, {{"sid", A::kText}, {"accept", A::kBool}}, "Answering the invite", 20},
    {"invite_withdraw", Kind::kAsync, false, {{"sid", A::kText}, {"uid", A::kI64}}, "Withdrawing the invite", 20},
    {"invites_list", Kind::kAsync, false, {}, "Loading invites", 20},
    {"join", Kind::kAsync, false, {{"sid", A::kText}, {"title", A::kTextOpt}}, "", 0},
    {"leave", Kind::kAsync, false, {}, "Leaving", 8},
    {"list_monitors", Kind::kAsync, false, {}, "Listing screens", 12},
    {"list_sessions", Kind::kAsync, false, {}, "", 0},
    {"lower_all_hands", Kind::kSync, false, {}, "", 0},
    {"members", Kind::kAsync, false, {{"sid", A::kTextOpt}}, "Loading people", 20},
    {"mute_all", Kind::kSync, false, {{"on", A::kBool}}, "", 0},
    {"notify_user", Kind::kSync, false, {{"title", A::kText}, {"body", A::kText}}, "", 0},
    {"open_logs", Kind::kSync, false, {}, "", 0},
    {"open_permission_settings", Kind::kSync, false, {{"kind", A::kText}}, "", 0},
    {"open_quorvel_url", Kind::kSync, false, {{"url", A::kText}}, "", 0},
    {"open_verify_url", Kind::kSync, false, {}, "", 0},
    {"overlay_info", Kind::kSync, false, {}, "", 0},
    {"perm_diagnostics", Kind::kAsync, false, {}, "", 0},
    {"permission_intro_done", Kind::kSync, false, {}, "", 0},
    {"permission_request", Kind::kSync, false, {{"id", A::kText}}, "", 0},
    {"permission_rows", Kind::kSync, false, {}, "", 0},
    {"permissions_status", Kind::kSync, false, {}, "", 0},
    {"plugin_copies", Kind::kAsync, false, {}, "", 0},
    {"plugin_install", Kind::kAsync, false, {}, "", 0},
    {"plugin_status", Kind::kSync, false, {{"min", A::kTextOpt}}, "", 0},
    {"privacy_get", Kind::kAsync, false, {}, "Loading privacy", 20},
    {"privacy_set", Kind::kAsync, false, {{"sessionInvites", A::kTextOpt}, {"emailContacts", A::kBoolOpt}, {"emailSessions", A::kBoolOpt}}, "Saving privacy", 20},
    {"raise_hand", Kind::kSync, false, {{"up", A::kBool}}, "", 0},
    {"rec_open_folder", Kind::kSync, false, {{"path", A::kTextOpt}}, "", 0},
    {"rec_start", Kind::kAsync, false, {{"picture", A::kBool}, {"stems", A::kBool}, {"stamp", A::kTextOpt}, {"reels", A::kBoolOpt}}, "Starting the recording", 12},
    {"rec_status", Kind::kSync, false, {}, "", 0},
    {"rec_stop", Kind::kAsync, false, {}, "Finishing the recording", 30},
    {"relaunch_app", Kind::kSync, false, {{"rejoin", A::kBoolOpt}, {"share", A::kBoolOpt}}, "", 0},
    {"request_control", Kind::kSync, false, {}, "", 0},
    {"request_keyframe", Kind::kSync, false, {}, "", 0},
    {"reset_screen_permission", Kind::kSync, false, {{"id", A::kTextOpt}}, "", 0},
    {"revoke_control", Kind::kSync, false, {{"reason", A::kText}}, "", 0},
    {"send_camera", Kind::kSync, true, {}, "", 0},
    {"send_input", Kind::kSync, false, {{"events", A::kInputs}}, "", 0},
    {"send_point", Kind::kSync, false, {{"x", A::kU32}, {"y", A::kU32}, {"tag", A::kTextOpt}}, "", 0},
    {"session_create", Kind::kAsync, false, {{"title", A::kText}, {"startsAt", A::kTextOpt}, {"durationMin", A::kI64Opt}}, "Creating the session", 20},
    {"session_invite", Kind::kAsync, false, {{"sid", A::kText}, {"handle", A::kText}, {"role", A::kText}}, "Sending the invite", 20},
    {"set_host_rule", Kind::kAsync, false, {{"sid", A::kText}, {"on", A::kBool}}, "", 0},
    {"set_member_role", Kind::kAsync, false, {{"sid", A::kText}, {"uid", A::kI64}, {"role", A::kText}}, "", 0},
    {"set_mini", Kind::kSync, false, {{"on", A::kBool}}, "", 0},
    {"set_muted", Kind::kSync, false, {{"muted", A::kBool}}, "", 0},
    {"set_text_size", Kind::kSync, false, {{"size", A::kU32}}, "", 0},
    {"set_unread", Kind::kSync, false, {{"count", A::kU32}}, "", 0},
    {"set_view_need", Kind::kSync, false, {{"w", A::kU32}, {"h", A::kU32}, {"view", A::kRectOpt}}, "", 0},
    {"set_volume", Kind::kSync, false, {{"peer", A::kU32}, {"volume", A::kF32}}, "", 0},
    {"settings_get", Kind::kSync, false, {}, "", 0},
    {"settings_set", Kind::kSync, false, {{"settings", A::kJson}}, "", 0},
    {"share_preview", Kind::kSync, false, {}, "", 0},
    {"share_thumb", Kind::kAsync, false, {{"id", A::kText}}, "Preview", 4},
    {"signin_cancel", Kind::kSync, false, {}, "", 0},
    {"signin_poll", Kind::kAsync, false, {}, "", 0},
    {"signin_start", Kind::kAsync, false, {}, "", 0},
    {"signout", Kind::kAsync, false, {}, "", 0},
    {"snap_rect", Kind::kSync, false, {{"x", A::kF64}, {"y", A::kF64}, {"w", A::kF64}, {"h", A::kF64}}, "", 0},
    {"sound_apps", Kind::kAsync, false, {}, "Listing apps", 12},
    {"sound_level", Kind::kSync, false, {{"input", A::kUsize}, {"level", A::kF32}}, "", 0},
    {"sound_policy", Kind::kSync, false, {{"who", A::kText}}, "", 0},
    {"sound_start", Kind::kAsync, false, {{"spec", A::kSoundSpec}}, "Starting sound sharing", 15},
    {"sound_stop", Kind::kAsync, false, {}, "Stopping sound sharing", 8},
    {"sound_stop_peer", Kind::kSync, false, {{"peer", A::kU32}}, "", 0},
    {"sound_volume", Kind::kSync, false, {{"peer", A::kU32}, {"volume", A::kF32}, {"muted", A::kBool}}, "", 0},
    {"start_share", Kind::kAsync, false, {{"monitor", A::kText}}, "Starting the screen share", 15},
    {"stop_share", Kind::kAsync, false, {}, "Stopping the screen share", 8},
    {"take_deeplink", Kind::kSync, false, {}, "", 0},
    {"take_rejoin", Kind::kSync, false, {}, "", 0},
    {"translate_get", Kind::kAsync, false, {}, "Translation", 30},
    {"translate_mute", Kind::kSync, false, {{"peer", A::kU32}, {"muted", A::kBool}}, "", 0},
    {"translate_pack_cancel", Kind::kSync, false, {}, "", 0},
    {"translate_pack_download", Kind::kSync, false, {}, "", 0},
    {"translate_pack_remove", Kind::kSync, false, {}, "", 0},
    {"translate_room", Kind::kAsync, false, {{"sid", A::kText}}, "Translation", 15},
    {"translate_set", Kind::kSync, false, {{"patch", A::kTrPatch}}, "", 0},
    {"unblock_member", Kind::kAsync, false, {{"uid", A::kI64}}, "Unblocking", 20},
    {"update_check", Kind::kAsync, false, {}, "", 0},
    {"update_install", Kind::kAsync, false, {{"rejoin", A::kBoolOpt}}, "", 0},
    {"video_channel", Kind::kSync, false, {{"channel", A::kChannel}, {"softwareDecode", A::kBool}}, "", 0},
    {"voice_permit", Kind::kSync, false, {{"uid", A::kI64}, {"allow", A::kBool}}, "", 0},
    {"win_ctl", Kind::kSync, false, {{"action", A::kText}}, "", 0},
};
// clang-format on

struct Table {
  // Holds the argument lists as vectors, one per row in the order of kRows. It is not sorted along
  // with `specs`; each spec is given its own list before the sort.
  std::vector<std::vector<ArgSpec>> args;
  std::vector<CommandSpec> specs;
  Table() {
    // Room for all rows up front, so no element moves while the specs are being built from
    // args.back().
    args.reserve(std::size(kRows));
    for (const Row& r : kRows) {
      args.emplace_back(r.args);
      specs.push_back(CommandSpec{r.name, r.kind, r.raw_body, args.back(), r.label, r.limit_s});
    }
    // find_command searches by halves and depends on this order. Sorting here means a row put in
    // the wrong place in kRows is still found.
    std::sort(specs.begin(), specs.end(),
              [](const CommandSpec& a, const CommandSpec& b) { return a.name < b.name; });
  }
};

// A function-local static is built once, on the first call, even when several threads arrive
// together. Everything handed out from it, such as the result of find_command, may be kept without
// a copy.
const Table& table() {
  static const Table kTable;
  return kTable;
}

// The blocking pool of the command bodies: a body may block for minutes (an install that
// waits for the administrator's answer, an upload, a join), so a task never waits for
// another to finish. A thread is added whenever every thread is busy, up to `max`; the
// threads stay for the pool's life (they sleep when idle). The limits' timers run on a
// small runtime of their own, so that they fire however busy the pool is.
class PoolRunner final : public TaskRunner {
 public:
  // A maximum of 0 is raised to 1, since a pool without threads would queue tasks and never run
  // them.
  explicit PoolRunner(size_t max_threads) : max_(std::max<size_t>(1, max_threads)), timers_("qv-cmd-time", 1, 1) {}
  ~PoolRunner() override {
    timers_.stop();
    {
      // The flag is set under mu_ so that a worker cannot test it, find it false and then fall
      // asleep just after notify_all has passed.
      std::lock_guard lock(mu_);
      stopping_ = true;
      queue_.clear();  // not started: dropped
    }
    cv_.notify_all();
    // Joined without holding mu_, because each worker needs the lock to come back from its task
    // and see the flag. The list cannot grow meanwhile, as spawn returns early once stopping_ is
    // set. A body that blocks for long holds up the destructor for as long.
    for (std::thread& t : threads_) t.join();  // running bodies finish
  }
  void spawn(std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      // The task is dropped without running, and nothing tells the caller.
      if (stopping_) return;
      queue_.push_back(std::move(task));
      // Compares waiting tasks with free threads, not just whether one is free. With one idle
      // thread, a first task gives 1 > 1 and adds nothing; a second task, queued before that
      // thread wakes, gives 2 > 1 and adds a thread, so neither waits behind the other.
      if (queue_.size() > idle_ && threads_.size() < max_) {
        ++idle_;  // counted idle from its start, so that the next spawn does not add another
        try {
          // The index is taken before the new element exists, so the first thread is number 0. The
          // thread blocks on mu_ in work() until this call lets go of the lock.
          threads_.emplace_back([this, n = threads_.size()] { work(n); });
        } catch (const std::system_error&) {
          --idle_;  // the threads there are take the task
        }
      }
    }
    // Sent after the lock is released, so the woken thread does not run straight into it. A new
    // thread needs no signal: it looks at the queue before it first sleeps.
    cv_.notify_one();
  }
  void after_s(int seconds, std::function<void()> fire) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(timers_.io(), std::chrono::seconds(seconds));
    // The handler holds the timer it waits on. Without that share the timer would be destroyed
    // when this function returns, which cancels the wait, and the limit would never fire.
    timer->async_wait([timer, fire = std::move(fire)](const boost::system::error_code& ec) {
      // A cancelled wait arrives here with an error code and must not count as time passed.
      if (!ec) fire();
    });
  }

 private:
  // The life of one pool thread. mu_ is held except while a task runs, so the queue, the idle
  // count and the stop flag are always read and changed together.
  void work(size_t index) {
    qv_base::set_thread_name("qv-cmd-" + std::to_string(index));
    std::unique_lock lock(mu_);
    for (;;) {
      // The condition is tested again after each wake-up, so a spurious wake, or a task already
      // taken by another thread, just sends the thread back to sleep.
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Lowered in the same hold of the lock that takes the task. Otherwise spawn could see the
      // task gone and this thread still free, and not add a thread that is needed.
      --idle_;
      if (stopping_) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      // Tasks run unlocked, so other threads can take work and a task may itself call spawn.
      lock.unlock();
      task();
      task = nullptr;  // what the task held goes before the thread sleeps
      lock.lock();
      ++idle_;
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t idle_ = 0;                          // threads not running a task; guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;         // grown under mu_; joined by the destructor
  qv_engine::runtime::Runtime timers_;
};

// The command frame's own records carry the application's target.
constexpr std::string_view kFrameLog = "QuorvelSession";

// Untimed commands whose page treats "nothing known" as the answer when the work faults.
bool answers_null_on_fault(std::string_view name) {
  // Asked only for commands without a limit. Giving one of these names a limit in kRows would turn
  // its null answer into a rejection that says to try again.
  return name == "plugin_copies" || name == "compat_info" || name == "daw_running" || name == "perm_diagnostics";
}

// The label that failure texts of an asynchronous command name.
std::string_view label_of(const CommandSpec& spec) { return spec.label.empty() ? spec.name : spec.label; }

}  // namespace

// Sorted by name, and valid for the life of the process.
std::span<const CommandSpec> command_table() { return table().specs; }

const CommandSpec* find_command(std::string_view name) {
  // Names are 4 to 24 bytes; anything else cannot match and skips the search.
  if (name.size() < 4 || name.size() > 24) return nullptr;
  const auto& specs = table().specs;
  // lower_bound gives the first name not less than the one asked for, which may be a neighbour:
  // "joins" lands on "leave". The comparison after it turns that into no match. The longest name,
  // "open_permission_settings", has exactly 24 bytes, so a longer new name needs the length check
  // above widened.
  auto it = std::lower_bound(specs.begin(), specs.end(), name,
                             [](const CommandSpec& s, std::string_view n) { return s.name < n; });
  return it != specs.end() && it->name == name ? &*it : nullptr;
}

std::unique_ptr<TaskRunner> make_pool_runner(size_t max_threads) {
  return std::make_unique<PoolRunner>(max_threads);
}

std::unique_ptr<TaskRunner> make_command_runner() { return make_pool_runner(kCommandThreads); }

std::string not_built_text(std::string_view name) { return std::string(name) + " is not available in this build"; }

// Adds the name of the error's kind to its text, so the page can tell a timeout from other
// failures. The result is that of the responder, which the time limit uses to decide whether to
// log.
bool reject(Responder& responder, const CommandError& error) {
  return responder.reject(error.text, fail_kind_name(error.kind));
}

// Queued tasks and limit callbacks use this object and its bodies, so it has to stay until the
// runner has finished or dropped them.
Dispatcher::Dispatcher(TaskRunner& runner, shell::AppHandle* handle) : runner_(runner), handle_(handle) {}

bool Dispatcher::set_body(std::string_view name, Body body) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  // The key is the table's own name, not the caller's text, which may be gone later. Setting a
  // body twice keeps the second. No lock is taken here and run_async passes a pointer to the body
  // to the pool, so all bodies must be in place before the first call.
  bodies_[spec->name] = std::move(body);
  return true;
}

// False means the name is unknown and the call is left untouched. On true the call has been moved
// from, and its answer may come later from another thread.
bool Dispatcher::invoke_handler(CommandCall& call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  if (spec->kind == Kind::kSync) run_sync(*spec, std::move(call));
  else run_async(*spec, std::move(call));
  return true;
}

shell::CommandHandler Dispatcher::handler() {
  // The returned handler refers to this dispatcher and must not be called after it is gone.
  return [this](CommandCall& call) { return invoke_handler(call); };
}

void Dispatcher::run_sync(const CommandSpec& spec, CommandCall call) {
  // Arguments are checked before the body is looked up, so a wrong argument is reported even for a
  // command that has no body.
  auto args = read_args(spec.name, spec.args, call);
  if (!args) {
    call.responder.reject(args.error());
    return;
  }
  auto it = bodies_.find(spec.name);
  if (it == bodies_.end()) {
    call.responder.reject(not_built_text(spec.name));
    return;
  }
  Env env{handle_, call};
  // An exception stops here and does not reach the shell's calling thread. Its text goes to the
  // log only; the page gets a general sentence, such as "settings_get failed - please try again".
  try {
    Result r = it->second(env, *args);
    if (r) call.responder.resolve(std::move(*r));
    else reject(call.responder, r.error());
  } catch (const std::exception& e) {
    qv_base::log::error(kLog, "{}: task failed: {}", spec.name, e.what());
    call.responder.reject(std::string(spec.name) + " failed - please try again");
  } catch (...) {
    qv_base::log::error(kLog, "{}: task failed: a fault of unknown kind", spec.name);
    call.responder.reject(std::string(spec.name) + " failed - please try again");
  }
}

void Dispatcher::run_async(const CommandSpec& spec, CommandCall call) {
  const std::string label(label_of(spec));
  // A timed body works under a commit gate: when its limit passes first, the page is told
  // the command is not answering, and the body must then change nothing. A body that has
  // not started by then never starts; one that has claims the gate right before it makes
  // its effect and, too late, drops what it prepared. The service client finds the gate
  // on the body's thread and sends nothing once it expired.
  std::shared_ptr<qv_base::CommitGate> gate;
  if (spec.limit_s > 0) {
    gate = std::make_shared<qv_base::CommitGate>();
    // The limit races the body through a second handle; whichever replies first wins.
    auto watch = std::make_shared<Responder>(call.responder.another_handle());
    // The limit counts from here, before the task is queued, so time spent waiting for a free
    // thread is part of it. If "leave" (8 s) finds every thread busy that long, the page reads
    // "Leaving is not answering - please try again" and the body never starts.
    runner_.after_s(spec.limit_s, [watch, label, limit = spec.limit_s, gate] {
      if (!gate->expire()) return;  // the body claimed: its own answer follows
      // A body can finish without ever claiming the gate, for instance when it changes nothing.
      // The gate then still expires, but the answer is already out.
      if (watch->replied()) return;
      // Logged only when this rejection was the one accepted, so a body that replies at the last
      // moment leaves no false record of a timeout.
      if (reject(*watch, {FailKind::kTimeout, label + " is not answering - please try again"}))
        qv_base::log::error(kFrameLog, "{}: no answer after {} s", label, limit);
    });
  }
  // Looked up on the calling thread; the task carries only the pointer. A missing body is reported
  // from the task, after the argument check, in the same order as run_sync.
  const Body* body = nullptr;
  if (auto it = bodies_.find(spec.name); it != bodies_.end()) body = &it->second;
  // std::function wants a copyable task; the call itself moves only.
  auto held = std::make_shared<CommandCall>(std::move(call));
  // `spec` is captured by reference because it lies in the static table. The label, the call and
  // the gate belong to this call and are captured by value or shared pointer.
  runner_.spawn([this, &spec, body, label, held, gate] {
    if (gate && gate->expired()) return;  // answered already
    // Makes the gate known to code that the body calls on this thread, for as long as the task
    // runs. Without a limit the pointer is null.
    const qv_base::CommitGateScope scope(gate.get());
    // What a lambda captures by value is const inside it; going through the shared pointer gives a
    // call that can still be changed and answered.
    CommandCall& call = *held;
    auto args = read_args(spec.name, spec.args, call);
    if (!args) {
      call.responder.reject(args.error());
      return;
    }
    if (!body) {
      call.responder.reject(not_built_text(spec.name));
      return;
    }
    Env env{handle_, call};
    // A fault of the body ends the command, never the pool's thread.
    const auto fault = [&](std::string_view what) {
      // Three answers to a fault. A timed command logs the cause and sends its label with a
      // request to try again. The four names in answers_null_on_fault send null. The others, such
      // as "update_check", reject with the command's name and the cause in the text.
      if (spec.limit_s > 0) {
        qv_base::log::error(kFrameLog, "{}: task failed: {}", label, what);
        call.responder.reject(label + " failed - please try again");
      } else if (answers_null_on_fault(spec.name)) {
        call.responder.resolve(reply_null());
      } else {
        call.responder.reject(fmt::format("task {} ended by a fault: {}", spec.name, what));
      }
    };
    try {
      // An answer that comes after the limit has replied loses to it, since both handles answer
      // the same call.
      Result r = (*body)(env, *args);
      if (r) call.responder.resolve(std::move(*r));
      else reject(call.responder, r.error());
    } catch (const std::exception& e) {
      fault(e.what());
    } catch (...) {
      fault("a fault of unknown kind");
    }
  });
}

}  // namespace qv_app::core::dispatch
