#pragma once
// shell calls: one page call as a shell hands it to the core (CommandCall), its one-shot
// reply handle (Responder), and the core's end of a byte channel that a page opened
// (PageChannel). Both shells (the desktop web view and the test kit's browser shell) make
// these the same way, so the core cannot tell them apart.
//
// Threads: a CommandCall and its Responder may be moved to and used from any thread.
// A PageChannel may be copied and used from any thread; its messages arrive in order.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/shell/grants.hpp"

namespace shell {

// The kind of a failure that says nothing more particular than its text.
inline constexpr std::string_view kFailedKind = "failed";

// Carries one reply to the page: ok and a JSON value text, or not ok, a JSON string text
// and the failure's kind (a short lower-case word the page decides on; empty when ok).
// Called at most once, from any thread; a shell whose page has gone drops it.
using DeliverReply = std::function<void(bool ok, std::string json, std::string kind)>;

// Responder: sends exactly one reply to the calling page. The first reply wins; later
// ones are dropped and reported by returning false (a second reply is a programming
// error, except where a watchdog races a body on purpose through another_handle()). When
// the last handle goes away without a reply, the page gets the failure
// "Command {name} gave no answer", so no call is ever left pending.
class Responder {
 public:
  Responder(std::string command, DeliverReply deliver);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  ~Responder() = default;

  // Settles the call with a JSON value (its text).
  bool resolve(std::string json_value);
  // Fails the call with `text` (sent as a JSON string) and the failure's `kind`, which the
  // page reads beside the text.
  bool reject(std::string_view text, std::string_view kind = kFailedKind);
  bool replied() const;
  // A second handle onto the same one-shot reply, for a time limit that races the body.
  Responder another_handle() const;

 private:
  struct Slot;
  explicit Responder(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

// Where a channel's messages go: implemented by each shell, bound to one page.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Queues one message for the page; false once the page or its channel is gone.
  virtual bool send(std::span<const uint8_t> message) = 0;
};

// PageChannel: the core's end of a channel of byte messages that a page opened, bound to
// that page and to the channel's number.
class PageChannel {
 public:
  PageChannel() = default;
  PageChannel(uint32_t id, std::shared_ptr<ChannelSink> sink) : id_(id), sink_(std::move(sink)) {}
  uint32_t id() const { return id_; }
  bool send(std::span<const uint8_t> message) const { return sink_ && sink_->send(message); }

 private:
  uint32_t id_ = 0;
  std::shared_ptr<ChannelSink> sink_;
};

// What a shell knows of the page that made a call.
class PageLink {
 public:
  virtual ~PageLink() = default;
  // The core's end of channel `id` of this page.
  virtual PageChannel channel(uint32_t id) = 0;
};

struct Caller {
  std::string window;    // the calling window's label
  uint64_t webview = 0;  // the calling web view, unique within the shell's life
  std::shared_ptr<PageLink> page;
};

struct CommandCall {
  std::string name;
  bool raw_body = false;
  std::string json = "{}";                     // an ordinary call's argument value, as JSON text
  std::vector<uint8_t> body;                   // a raw-body call's bytes
  std::map<std::string, std::string> headers;  // a raw-body call's headers, names lower case
  Caller caller;
  Responder responder;
  std::vector<GrantEntry> grants;  // what the check matched; carried along, read by no command
};

// The running application as commands see it: events to every page, work on the shell's
// main thread. Implemented by each shell; any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends event `name` with a JSON payload to every page that listens for it.
  virtual void emit(std::string_view name, std::string_view payload_json) = 0;
  // Runs `work` on the shell's main thread, after the current call.
  virtual void run_on_main(std::function<void()> work) = 0;
};

// The application's command handler (the dispatcher): true when it took the call, which it
// then answers; false leaves the call unanswered for the shell to refuse as not found.
using CommandHandler = std::function<bool(CommandCall&)>;

// The shell's own operations, served by each shell for the page of one call. Returns false
// for an operation it does not have.
using ShellOps = std::function<bool(CommandCall&)>;

// route_call: the one path of every page call in both shells. Checks the grants (a refusal
// answers at once and nothing runs), then hands shell operations to `ops` and application
// commands to `handler`; a granted name that neither serves is answered "not found".
void route_call(const Grants& grants, bool builtin_origin, CommandCall call, const ShellOps& ops,
                const CommandHandler& handler);

}  // namespace shell
