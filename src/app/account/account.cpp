/*
 * Answers the page's sign-in questions from slots in `App` that command workers share.
 * signin_start asks the service for a pairing and stores it; signin_poll asks about that pairing
 * until it is approved, then puts the device token in the keychain and the token slot; signout
 * clears both before it tells the service. A poll needs a stored pairing, so it answers "expired"
 * before a first start and again after an approval. auth_status only reads, and names the account
 * by the same hashed tag that an approved poll returns.
 */
#include "app/account/account.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/session/joining.hpp"
#include "app/core/keychain.hpp"
#include "base/b64.hpp"
#include "base/log.hpp"
#include "base/seams.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/translate/unicode.hpp"
#include "support/json/write.hpp"

namespace qv_app::account {
namespace {

constexpr std::string_view kPlatform = "linux";

std::string status_reply(std::string_view status) { return qv_json::dump(nlohmann::json{{"status", status}}); }

}  // namespace

std::string account_hash(std::string_view name, std::string_view handle) {
  // Full Unicode lower-casing, so that "Анна" and "АННА" are one account's tag.
  const std::string who = qv_engine::translate::unicode::lower(handle.empty() ? name : handle);
  // The prefix is part of the hashed text, so changing it would change the tag of every account.
  const std::string input = "quorvel-acct|" + who;
  std::array<uint8_t, 32> digest{};
  unsigned len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // Eight of the 32 digest bytes, at two hex digits each, make the 16-digit tag.
  return qv_base::hex(std::span<const uint8_t>(digest.data(), 8));
}

std::string computer_name() {
  std::string name;
  // A variable that is set but empty counts as unset, and the next source is tried.
  if (const char* v = std::getenv("COMPUTERNAME"); v && *v) name = v;
  else if (const char* h = std::getenv("HOSTNAME"); h && *h) name = h;
  else {
    // Zero-filled, with the last byte kept back from gethostname, so the name ends in a null even
    // when it is cut short.
    char buf[256] = {};
    if (::gethostname(buf, sizeof(buf) - 1) == 0) name = buf;
  }
  // Trimmed before the limit applies, so blanks at the ends do not use up the 60 characters.
  name = qv_base::clean_text(qv_base::trim_white_space(name), 60);
  return name.empty() ? std::string("Computer") : name;
}

void open_url(const std::string& url) {
  // Only the secure scheme: the pairing page carries a code that proves who signs in.
  auto allowed = qv_engine::policy::check_url(url, "https", "");
  if (!allowed) return;
  // The local stand-ins are reached only through this process's test seams: a browser
  // would go to the real service instead.
  if (auto route = qv_base::seams::route_for(allowed->host, 443); route && route->ip == "127.0.0.1") {
    qv_base::log::info(core::kTarget, "open_url: the local service's page is not opened in a browser");
    return;
  }
  (void)qv_base::spawn_and_reap({"xdg-open", url});
}

Result auth_status(core::App& app) {
  std::optional<core::JoinedSession> joined;
  // A session that the relay ended is no longer joined, though the page has not left it
  // yet.
  if (const std::shared_ptr<core::LiveSlot> slot = app.live_slot();
      slot && slot->session && slot->session->state().status != "stopped")
    joined = slot->joined;
  // Copied under the lock, so the hashing and the JSON below work on one consistent account
  // without holding it.
  std::optional<core::DeviceToken> account;
  {
    std::lock_guard lock(app.token_mutex);
    account = app.token;
  }
  // Stays null for an empty title too, so the page never receives an empty string here.
  nlohmann::json title = nullptr;
  if (joined && !joined->title.empty()) title = joined->title;
  return qv_json::dump(
      nlohmann::json{{"acct", account ? account_hash(account->name, account->handle) : std::string()},
                     {"joined", joined ? nlohmann::json(joined->id) : nlohmann::json(nullptr)},
                     {"signed_in", account.has_value()},
                     {"title", title}});
}

Result signin_start(session::CommandContext& ctx) {
  core::App& app = *ctx.app;
  const std::string device_name = ctx.computer_name ? ctx.computer_name() : computer_name();
  auto code = app.api->pair_start(core::kVersion, kPlatform, device_name);
  if (!code) return std::unexpected(core::api_error_text(code.error()));
  if (ctx.open_url) ctx.open_url(code->verify_url);
  // Built before the pairing is stored, because the move below empties `code`. The device code is
  // left out of the reply: only signin_poll needs it.
  const std::string reply = qv_json::dump(nlohmann::json{{"user_code", code->user_code},
                                                         {"interval", code->interval},
                                                         {"expires_in", code->expires_in},
                                                         {"device_name", device_name}});
  {
    std::lock_guard lock(app.pairing_mutex);
    // Replaces any earlier pairing. A poll already under way keeps the old one alive through its
    // own shared pointer.
    app.pairing = std::make_shared<const qv_engine::signin::PairCode>(std::move(*code));
  }
  return reply;
}

Result signin_poll(session::CommandContext& ctx) {
  core::App& app = *ctx.app;
  std::shared_ptr<const qv_engine::signin::PairCode> pairing;
  {
    // Only the pointer is copied under the lock, so the blocking service call below does not hold
    // up a new signin_start.
    std::lock_guard lock(app.pairing_mutex);
    pairing = app.pairing;
  }
  if (!pairing) return status_reply("expired");
  auto poll = app.api->pair_poll(pairing->device_code);
  if (!poll) return std::unexpected(core::api_error_text(poll.error()));
  using Kind = qv_engine::signin::PairPoll::Kind;
  // Every answer but approval leaves the pairing stored, so the next poll asks the service about
  // it again.
  switch (poll->kind) {
    case Kind::kPending: return status_reply("pending");
    case Kind::kSlowDown: return status_reply("slow_down");
    case Kind::kExpired: return status_reply("expired");
    case Kind::kDenied: return status_reply("denied");
    case Kind::kApproved: break;
  }
  core::DeviceToken account{poll->device_token, poll->name, poll->handle};
  if (app.keychain) core::save_device_token(*app.keychain, account);
  // Taken now, because the account is moved into the slot next.
  const std::string tag = account_hash(account.name, account.handle);
  {
    std::lock_guard lock(app.token_mutex);
    app.token = std::move(account);
  }
  {
    std::lock_guard lock(app.pairing_mutex);
    app.pairing.reset();
  }
  return qv_json::dump(nlohmann::json{{"status", "approved"}, {"acct", tag}});
}

Result signout(session::CommandContext& ctx) {
  core::App& app = *ctx.app;
  leave_current(ctx);
  // Copied before the slot is cleared, since the request to the service must still carry it.
  auto token = app.current_token();
  // Signed out here first: a service that does not answer must not keep the account.
  if (app.keychain) core::forget_device_token(*app.keychain);
  {
    std::lock_guard lock(app.token_mutex);
    app.token.reset();
  }
  if (token) {
    // Shared with the task, which may outlive this call: when the wait runs out, the promise must
    // still be there for the late set_value.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    const bool started = app.background.launch("qv-signout", [api = app.api, token = std::move(*token), done] {
      (void)api->request("POST", "/session/api/signout", nullptr, token);
      done->set_value();
    });
    // Waits only if the task was launched; otherwise nothing would ever fulfil the promise and the
    // whole wait would be spent for nothing.
    if (started && finished.wait_for(ctx.signout_wait) != std::future_status::ready)
      qv_base::log::info(core::kTarget, "signout: the service did not answer in time");
  }
  return core::dispatch::reply_null();
}

}  // namespace qv_app::account
