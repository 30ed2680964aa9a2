#pragma once
// account commands: signing this installation in by device pairing (signin_start, then
// signin_poll until the user has confirmed the code on the service's site), signing out,
// and registering the installation's end-to-end device key. The account lives in `App`
// (token slot, pending pairing) and in the keychain's "device-token" entry.
//
// Threads: command workers; every service call blocks the calling worker. The pairing
// and account slots are each locked only to copy or replace them.

#include <string>
#include <string_view>

#include "app/session/context.hpp"

namespace qv_app::account {

using Result = session::Result;

Result signin_start(session::CommandContext& ctx);
Result signin_poll(session::CommandContext& ctx);
// Never fails. The account is forgotten here before the service is told, and the service
// is given at most ctx.signout_wait to hear of it.
Result signout(session::CommandContext& ctx);

// The page's first question: {"acct", "joined", "signed_in", "title"}; the account tag is
// empty and joined and title are null when there is none.
Result auth_status(core::App& app);

// The tag of an account in replies: 16 lower-case hex digits of SHA-256 over
// "quorvel-acct|" and the lower-cased handle (the name when the handle is empty).
std::string account_hash(std::string_view name, std::string_view handle);
// COMPUTERNAME, else HOSTNAME, else the host name; control characters dropped, at most 60
// characters; "Computer" when nothing is left.
std::string computer_name();
// Starts "xdg-open" with an https address on a service host (the service-domain policy)
// and does not wait; anything else is dropped.
void open_url(const std::string& url);

}  // namespace qv_app::account
