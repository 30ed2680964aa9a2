/*
 * Carries a command call from the grant check to the code that answers it, and makes sure the
 * caller hears back once. Handles made from one Responder share a slot holding the delivery
 * callback; the first reply takes the callback out, and later ones are dropped with a debug log
 * line. If the last handle goes away with the callback still there, the slot itself sends a
 * failure.
 */
#include "support/shell/call.hpp"

#include "base/log.hpp"

namespace shell {
namespace {

// A JSON string literal for `text` (quote, backslash and control characters escaped).
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

struct Responder::Slot {
  std::string command;
  std::mutex mu;
  DeliverReply deliver;  // guarded by mu; emptied by the one reply
  // Runs when the last handle is dropped, on that thread. No lock is needed, since no other owner
  // remains.
  ~Slot() {
    if (deliver) deliver(false, json_string("Command " + command + " gave no answer"), std::string(kFailedKind));
  }
  bool send(bool ok, std::string json, std::string kind) {
    DeliverReply d;
    {
      std::lock_guard lock(mu);
      d = std::move(deliver);
      // Empties the member explicitly instead of relying on its moved-from state, as both
      // replied() and the destructor test it. The callback is called after the lock is released,
      // so it may itself use a handle to this slot.
      deliver = nullptr;
    }
    if (!d) return false;
    d(ok, std::move(json), std::move(kind));
    return true;
  }
};

Responder::Responder(std::string command, DeliverReply deliver) : slot_(std::make_shared<Slot>()) {
  slot_->command = std::move(command);
  slot_->deliver = std::move(deliver);
}

// `json_value` is passed on as it is and must already be JSON, whereas reject() quotes its plain
// text.
bool Responder::resolve(std::string json_value) {
  if (!slot_) return false;
  const bool sent = slot_->send(true, std::move(json_value), {});
  if (!sent) qv_base::log::debug("shell", "second reply to {} dropped", slot_->command);
  return sent;
}

bool Responder::reject(std::string_view text, std::string_view kind) {
  if (!slot_) return false;
  const bool sent = slot_->send(false, json_string(text), std::string(kind.empty() ? kFailedKind : kind));
  if (!sent) qv_base::log::debug("shell", "second reply to {} dropped", slot_->command);
  return sent;
}

bool Responder::replied() const {
  // A handle without a slot counts as answered, matching resolve() and reject(), which return
  // false for it.
  if (!slot_) return true;
  std::lock_guard lock(slot_->mu);
  return !slot_->deliver;
}

Responder Responder::another_handle() const { return Responder(slot_); }

void route_call(const Grants& grants, bool builtin_origin, CommandCall call, const ShellOps& ops,
                const CommandHandler& handler) {
  auto granted = grants.check(call.name, call.caller.window, builtin_origin);
  if (!granted) {
    call.responder.reject(refusal_text(call.name));
    return;
  }
  // Stored before dispatch so that the ops or handler receive the call with its grants.
  call.grants = std::move(*granted);
  if (std::string_view(call.name).starts_with(kOpPrefix)) {
    // If the callee replied and still returned false, this rejection is dropped by the slot, so
    // the caller keeps the first answer.
    if (!ops || !ops(call)) call.responder.reject(not_found_text(call.name));
    return;
  }
  if (!handler || !handler(call)) call.responder.reject(not_found_text(call.name));
}

}  // namespace shell
