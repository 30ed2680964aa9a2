/*
 * Supplies what a join needs for end-to-end encryption: the link itself, the service's signing
 * keys and the grant and pin checks. make_link gathers the device key, the pins and an AppE2eApi
 * into one configuration and adds the site keys in force at that moment. The AppE2eApi holds the
 * same token source as the caller, so an answer fetched through read_grant can serve grant()
 * later. Only the replaced site keys are process-wide state, guarded by one mutex.
 */
#include "app/session/live/e2e_join.hpp"

#include <future>
#include <mutex>

#include "app/core/app.hpp"
#include "app/core/e2e_key.hpp"
#include "app/core/seam_env.hpp"
#include "base/text.hpp"
#include "qv_e2e/b64.hpp"
#include "qv_engine/e2e/file_pins.hpp"

#ifndef QV_E2E_SITE_KEYS
#define QV_E2E_SITE_KEYS ""
#endif

namespace qv_app::session::e2e_join {
namespace {

using qv_engine::signin::ApiTokens;

std::mutex g_keys_mutex;
std::optional<std::vector<std::array<uint8_t, 32>>> g_keys;  // guarded by g_keys_mutex; none: the setting's

}  // namespace

AppE2eApi::AppE2eApi(std::shared_ptr<const qv_engine::signin::Api> api, std::string device_token,
                     std::shared_ptr<ApiTokens> tokens)
    : api_(std::move(api)), token_(std::move(device_token)), tokens_(std::move(tokens)) {}

std::optional<qv_engine::e2e_link::E2eGrant> AppE2eApi::grant() {
  const auto g = tokens_->e2e_grant();
  if (!g) return std::nullopt;
  return qv_engine::e2e_link::E2eGrant{.ticket = g->ticket, .statement = g->statement, .e2e = g->e2e};
}

// Without an api this gives none, just as when the service hands out no ticket, so the link sees
// one kind of failure. The sid is read again at each call.
std::optional<std::string> AppE2eApi::ticket() {
  if (!api_) return std::nullopt;
  auto t = api_->e2e_ticket(token_, tokens_->sid());
  if (!t) return std::nullopt;
  return std::move(*t);
}

std::optional<std::string> AppE2eApi::state() {
  if (!api_) return std::nullopt;
  auto s = api_->e2e_state(token_, tokens_->sid());
  if (!s) return std::nullopt;
  return std::move(*s);
}

void AppE2eApi::removed(uint64_t uid, uint64_t epoch) {
  if (api_) (void)api_->e2e_removed(token_, tokens_->sid(), uid, epoch);
}

std::vector<std::array<uint8_t, 32>> parse_site_keys(std::string_view text) {
  std::vector<std::array<uint8_t, 32>> keys;
  // With "A, B,,C" the items are "A", "B" after trimming, "" and "C"; the empty one does not
  // decode to 32 bytes and is skipped. The last item has no comma, so substr takes the rest and
  // the loop breaks.
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = qv_base::trim_ascii(text.substr(0, comma));
    if (auto key = qv_e2e::b64::dec_array<32>(item)) keys.push_back(*key);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

qv_e2e::signed_::SiteKeys site_keys() {
  // Held until the key set is built, since *g_keys could otherwise be replaced while it is being
  // read.
  std::lock_guard lock(g_keys_mutex);
  if (g_keys) return qv_e2e::signed_::SiteKeys::from_keys(*g_keys);
  // Only a test-seam build has seam keys: those of the local stand-ins it was pointed at.
  if (const auto seam = core::seam_site_keys()) return qv_e2e::signed_::SiteKeys::from_keys(*seam);
  return qv_e2e::signed_::SiteKeys::from_keys(parse_site_keys(QV_E2E_SITE_KEYS));
}

// An empty list counts as a replacement too: site_keys then yields no keys and does not go back to
// the setting.
void set_site_keys(std::vector<std::array<uint8_t, 32>> keys) {
  std::lock_guard lock(g_keys_mutex);
  g_keys = std::move(keys);
}

void reset_site_keys_for_test() {
  std::lock_guard lock(g_keys_mutex);
  g_keys.reset();
}

std::shared_ptr<qv_engine::e2e_link::E2eLink> make_link(
    core::keychain::Keychain* keychain, std::shared_ptr<const qv_engine::signin::Api> api,
    std::string device_token, std::shared_ptr<ApiTokens> tokens,
    std::function<bool(std::string, std::function<void(std::stop_token)>)> launch) {
  // A null api is let through: the link is still made, but its ticket and state calls then give
  // none.
  if (!keychain || !tokens) return nullptr;
  std::optional<core::e2e_key::DeviceSecret> key = core::e2e_key::load_or_create(*keychain);
  if (!key) return nullptr;
  qv_engine::e2e_link::LinkConfig c;
  c.sid = tokens->sid();
  c.app_version = std::string(core::kVersion);
  c.support_dir = core::support_dir();
  // A session this installation has seen encrypted never falls back to the clear.
  c.pins = std::make_shared<qv_engine::e2e_link::FilePins>(c.support_dir);
  c.api = std::make_shared<AppE2eApi>(std::move(api), std::move(device_token), tokens);
  c.device_id = key->id;
  c.device_seed = key->seed;
  c.room_cap = 16;
  c.launch = std::move(launch);
  auto link = qv_engine::e2e_link::E2eLink::with_keys(std::move(c), site_keys());
  return link;
}

Grant read_grant(ApiTokens& tokens, std::chrono::milliseconds wait) {
  // Shared with the callback because the answer may come after the wait has run out, when this
  // function's locals are gone. The callback must run at most once, as a second set_value throws.
  auto got = std::make_shared<std::promise<bool>>();
  std::future<bool> answered = got->get_future();
  tokens.get([got](auto result) { got->set_value(result.has_value()); });
  // The order matters: get() would block without limit if it were called before the answer is
  // ready. A failed answer counts as kUnknown, like a late one, so kPlain is only returned after
  // an answer that came.
  if (answered.wait_for(wait) != std::future_status::ready || !answered.get()) return Grant::kUnknown;
  return tokens.e2e_grant() ? Grant::kEncrypted : Grant::kPlain;
}

bool pinned(std::string_view sid) { return qv_engine::e2e_link::FilePins(core::support_dir()).pinned(sid); }

}  // namespace qv_app::session::e2e_join
