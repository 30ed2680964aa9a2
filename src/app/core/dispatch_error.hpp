#pragma once
// dispatch error: why a page command failed. The text is what the page shows, unchanged;
// the kind is what the page decides on (sign the user out, leave the session view, offer
// a retry), so no page ever matches a text. A plain text is the general kind, so the many
// bodies that only have a sentence to say stay as they are.
//
// Pure values; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qv_app::core {

enum class FailKind : uint8_t {
  kFailed,        // anything else: the text says what happened
  kSignedOut,     // the account is not signed in, or the service no longer knows it
  kNotInSession,  // the command needs a joined session and there is none
  kTimeout,       // the command did not answer within its limit
  kNetwork,       // the service could not be reached; the same call may work a moment later
  kGone,          // what the command names (an invite, a request, an upload) is no longer there
  kEnded,         // the session the command names has ended
  kBlocked,       // the file is of a kind that is never sent; trying again cannot help
};

// The kind as the pages receive it: "failed", "signed_out", "not_in_session", "timeout",
// "network", "gone", "ended", "blocked".
constexpr std::string_view fail_kind_name(FailKind kind) {
  switch (kind) {
    case FailKind::kSignedOut: return "signed_out";
    case FailKind::kNotInSession: return "not_in_session";
    case FailKind::kTimeout: return "timeout";
    case FailKind::kNetwork: return "network";
    case FailKind::kGone: return "gone";
    case FailKind::kEnded: return "ended";
    case FailKind::kBlocked: return "blocked";
    case FailKind::kFailed: break;
  }
  return "failed";
}

struct CommandError {
  FailKind kind = FailKind::kFailed;
  std::string text;

  // A bare text is the general kind: implicit on purpose, so a body's
  // `std::unexpected(std::string(...))` keeps working.
  CommandError(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  CommandError(const char* t) : text(t) {}             // NOLINT(google-explicit-constructor)
  CommandError(FailKind k, std::string t) : kind(k), text(std::move(t)) {}

  // The signed-out failure; its text is the one the pages have always shown for it.
  static CommandError signed_out() { return {FailKind::kSignedOut, "signed_out"}; }
  static CommandError not_in_session() { return {FailKind::kNotInSession, "not in a session"}; }

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

}  // namespace qv_app::core
