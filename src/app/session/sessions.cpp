/*
 * Carries out the signed-in user's requests about sessions, members and this device's key. Each
 * body takes the device token first and returns its failure before anything is sent, then makes at
 * most one call of the service client and turns the answer into JSON text. Failures are worded in
 * three ways: the listing can sign the account out, creation uses plain_text, and the others use
 * api_failure. The member list also fills the application's avatar map, which is shared and has
 * its own mutex.
 */
#include "app/session/sessions.hpp"
#include "app/core/service_records.hpp"

#include <nlohmann/json.hpp>

#include "app/core/e2e_key.hpp"
#include "app/core/keychain.hpp"
#include "base/b64.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/records.hpp"
#include "support/json/write.hpp"

namespace qv_app::session {
namespace {

namespace signin = qv_engine::signin;
using Json = nlohmann::json;
using ApiError = signin::ApiError;

// These limit how many entries get their avatars resolved, since that can mean downloads that
// block the worker. Entries past the limit are still listed, with the avatar value the service
// sent. An invitation names two people, so 20 invitations can mean 40 lookups.
constexpr size_t kInviteAvatars = 20;
constexpr size_t kSessionAvatars = 50;

// Ends without a slash, so the paths appended to it must begin with one.
std::string site() { return "https://" + std::string(qv_engine::policy::SERVICE_DOMAIN); }

// Full sign-out, the display text otherwise.
core::CommandError display_after_sign_out(core::App& app, const ApiError& e) {
  // lose_account both forgets the account and supplies the error to return, so it runs for the
  // signed-out answer alone. Any other failure leaves the account in place.
  if (e.kind == ApiError::Kind::kSignedOut) return core::lose_account(app);
  return core::api_error_text(e);
}

}  // namespace

Result list_sessions(CommandContext& ctx) {
  core::App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  auto answer = app.api->sessions(*token);
  if (!answer) return std::unexpected(display_after_sign_out(app, answer.error()));
  // Avatars are replaced inside the answer itself, so this and the two loops must finish before
  // the JSON is built from it below.
  answer->user.avatar = core::avatar_url(app, answer->user.avatar, answer->user.uid);
  for (size_t i = 0; i < answer->invites.size() && i < kInviteAvatars; ++i) {
    signin::Invite& inv = answer->invites[i];
    inv.from.avatar = core::avatar_url(app, inv.from.avatar, inv.from.uid);
    inv.owner.avatar = core::avatar_url(app, inv.owner.avatar, inv.owner.uid);
  }
  for (size_t i = 0; i < answer->sessions.size() && i < kSessionAvatars; ++i) {
    // A session without an owner is skipped but still counts towards the limit, which goes by
    // position in the list.
    if (auto& owner = answer->sessions[i].owner) owner->avatar = core::avatar_url(app, owner->avatar, owner->uid);
  }
  Json sessions = Json::array();
  for (const auto& s : answer->sessions) sessions.push_back(core::session_json(s));
  Json invites = Json::array();
  for (const auto& i : answer->invites) invites.push_back(core::invite_json(i));
  return qv_json::dump(Json{{"user", core::user_json(answer->user)},
                            {"sessions", std::move(sessions)},
                            {"invites", std::move(invites)}});
}

Result session_create(CommandContext& ctx, const std::string& title, const std::optional<std::string>& starts_at,
                      std::optional<int64_t> duration_min) {
  core::App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  std::optional<std::string_view> starts;
  // A view into the caller's string, which stays valid because the client call below returns
  // before this function does.
  if (starts_at) starts = *starts_at;
  // Limiting the value before narrowing it to 32 bits keeps it from wrapping: 4294967326 would
  // otherwise arrive as 30. As written, -5 becomes 0 and 200000 becomes 100000, while an absent
  // duration stays absent.
  std::optional<uint32_t> minutes;
  // Out of the service's range either way; the client's own check words the refusal.
  if (duration_min) minutes = uint32_t(std::clamp<int64_t>(*duration_min, 0, 100000));
  auto created = app.api->create_session(*token, title, starts, minutes);
  if (!created) return std::unexpected(core::plain_text(app, created.error()));
  qv_base::log::info(core::kTarget, "session created");
  return qv_json::dump(core::session_json(*created));
}

Result end_session(CommandContext& ctx, const std::string& sid) {
  core::App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  auto ended = app.api->end_session(*token, sid);
  if (ended) return qv_json::dump(Json{{"ended", true}});
  const ApiError& e = ended.error();
  // These two statuses give a normal reply with "ended" false, so the page does not see an error.
  // Any other failure, a status 500 for example, goes to api_failure below.
  if (e.kind == ApiError::Kind::kStatus && (e.status == 404 || e.status == 405)) {
    // The service cannot end it from here: its dashboard page can.
    if (signin::valid_sid(sid) && ctx.open_url) ctx.open_url(site() + "/dashboard/sessions/" + sid + "/");
    return qv_json::dump(Json{{"ended", false}, {"opened", true}});
  }
  return std::unexpected(core::api_failure(e));
}

Result set_host_rule(CommandContext& ctx, const std::string& sid, bool on) {
  core::App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  auto rule = app.api->set_host_rule(*token, sid, on);
  if (!rule) return std::unexpected(core::api_failure(rule.error()));
  // The reply is the rule the service returned, not an echo of the requested value.
  return qv_json::dump(Json(*rule));
}

Result set_member_role(CommandContext& ctx, const std::string& sid, int64_t uid, const std::string& role) {
  core::App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  auto done = app.api->set_member_role(*token, sid, uid, role);
  if (!done) return std::unexpected(core::api_failure(done.error()));
  return core::dispatch::reply_null();
}

Result members(CommandContext& ctx, const std::optional<std::string>& sid) {
  core::App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  std::string id;
  if (sid) {
    // An id given by the page is checked before any request is made; the id of the joined session
    // below is used as it stands.
    if (!signin::valid_sid(*sid)) return std::unexpected(std::string("bad session id"));
    id = *sid;
  } else {
    // The local shared pointer keeps the slot alive while its id is copied, even if the session is
    // left meanwhile.
    const std::shared_ptr<core::LiveSlot> slot = app.live_slot();
    if (!slot) return std::unexpected(core::CommandError::not_in_session());
    id = slot->joined.id;
  }
  auto list = app.api->members(*token, id);
  if (!list) return std::unexpected(core::api_failure(list.error()));
  Json out = Json::array();
  size_t pictures = 0;
  for (const signin::Member& m : *list) {
    std::string avatar = core::avatar_url(app, m.avatar, m.uid);
    // The lock covers only the map write, because avatar_url may block on a download. A member
    // without a picture is still listed but leaves an earlier map entry alone: three members, one
    // without a picture, log as 3 people, 2 with a picture.
    if (!avatar.empty()) {
      ++pictures;
      std::lock_guard lock(app.avatars_mutex);
      app.avatars_by_uid[m.uid] = avatar;
    }
    out.push_back(
        Json{{"uid", m.uid}, {"name", m.name}, {"handle", m.handle}, {"role", m.role}, {"avatar", avatar}});
  }
  qv_base::log::info(core::kTarget, "members: {} people, {} with a picture", out.size(), pictures);
  return qv_json::dump(Json{{"sid", id}, {"members", std::move(out)}});
}

Result e2e_device(CommandContext& ctx) {
  core::App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  std::optional<core::e2e_key::DeviceInfo> key;
  if (app.keychain) key = core::e2e_key::device_info(*app.keychain);
  // A missing keychain and a missing key end the same way: a normal reply with this status, and
  // nothing is sent to the service.
  if (!key) return qv_json::dump(Json{{"status", "unavailable"}});
  const std::string inst = core::e2e_key::install_id();
  auto answer = app.api->e2e_register_key(*token, key->public_key, key->device_id, inst);
  if (!answer) return std::unexpected(core::api_failure(answer.error()));
  return qv_json::dump(Json{{"status", answer->status},
                            {"code", answer->code},
                            {"fingerprint", answer->fingerprint},
                            {"confirm_url", site() + "/session/e2e/confirm/"}});
}

}  // namespace qv_app::session
