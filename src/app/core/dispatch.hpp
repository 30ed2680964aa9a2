#pragma once
// dispatch: the command dispatcher. Every page call that passed the window's grants comes
// here by name (invoke_handler); the dispatcher reads the command's arguments, runs its
// body and sends the one reply. Synchronous commands run inside the call, on the thread
// the shell delivers it on; asynchronous ones run as tasks on a TaskRunner, under their
// time limit.
//
// The command table is fixed. Bodies are set once while the application is wired up,
// before the first page loads; a command whose body is not set answers that it is not
// available in this build (after its arguments have been read). After wiring,
// invoke_handler may be called from any thread at once; it takes no lock of its own.
//
// Exactly one reply: a body that returns answers with its result; one that throws is
// answered with a failure and logged; an asynchronous one that outlives its limit is
// answered "... is not answering - please try again" and its late result is dropped; one
// that had not even started by then never runs, and one under way changes nothing after
// it: a timed body runs under a commit gate (base/commit_gate.hpp), which it claims right
// before it makes its effect and which the service client honours for every request.
// Every failure reaches the page with its kind beside its text: a limit that passes is
// "timeout", a fault "failed".

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/core/dispatch_args.hpp"
#include "app/core/dispatch_error.hpp"
#include "support/shell/call.hpp"

namespace qv_app::core::dispatch {

enum class Kind : uint8_t { kSync, kAsync };

struct CommandSpec {
  std::string_view name;
  Kind kind;
  bool raw_body;                  // called with raw bytes and headers; no argument is read
  std::span<const ArgSpec> args;  // in reading order
  std::string_view label;         // action label of an asynchronous command; may be empty
  int limit_s;                    // time limit of an asynchronous command; 0: none
};

// Every command, sorted by name.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// What a body may use besides its arguments: the application handle (events, the main
// thread) and the call itself (the calling window and web view, a raw body and headers).
struct Env {
  shell::AppHandle* handle;  // never null while the application runs; may be null in tests
  const CommandCall& call;
};

// A body's result: the reply's JSON value text, or the failure for the page (its text and
// the kind the page decides on; a bare text is the general kind).
using Result = std::expected<std::string, CommandError>;
using Body = std::function<Result(Env& env, const Args& args)>;

// Runs asynchronous commands: tasks on worker threads, and one-shot timers for their
// limits. Tests use a manual runner that runs tasks and fires timers when told.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void spawn(std::function<void()> task) = 0;
  virtual void after_s(int seconds, std::function<void()> fire) = 0;
};

// A TaskRunner over a blocking pool of named threads ("qv-cmd-N") that grows whenever every
// thread is busy, up to `max_threads`, and one timer thread. Stopping drops tasks not yet
// started; running ones finish.
std::unique_ptr<TaskRunner> make_pool_runner(size_t max_threads);
// The application's runner: bodies block on the service, devices or the user (an install's
// password prompt, a long upload, a join), so the pool grows to one thread per running
// body, up to kCommandThreads.
inline constexpr size_t kCommandThreads = 64;
std::unique_ptr<TaskRunner> make_command_runner();

class Dispatcher {
 public:
  // `runner` outlives the dispatcher; `handle` may be null (tests).
  Dispatcher(TaskRunner& runner, shell::AppHandle* handle);

  // Sets the body of a command in the table; false for a name not in it.
  bool set_body(std::string_view name, Body body);

  // invoke_handler: true when the name is a command of the table; the call is then
  // answered exactly once. False leaves the call untouched for the shell to refuse.
  bool invoke_handler(CommandCall& call);

  // As a shell::CommandHandler.
  shell::CommandHandler handler();

 private:
  void run_sync(const CommandSpec& spec, CommandCall call);
  void run_async(const CommandSpec& spec, CommandCall call);

  TaskRunner& runner_;
  shell::AppHandle* handle_;
  std::unordered_map<std::string_view, Body> bodies_;  // written only while wiring
};

// "{name} is not available in this build"
std::string not_built_text(std::string_view name);

// What a timed body answers when its limit passed before it could make its effect (its
// commit gate expired). The page was told the command is not answering, so it never shows.
inline constexpr std::string_view kTooLateText = "too late: the page was told the command is not answering";

// Sends `error` to the page: its text, with its kind beside it.
bool reject(Responder& responder, const CommandError& error);

}  // namespace qv_app::core::dispatch
