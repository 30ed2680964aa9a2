/*
 * Turns calls of the service client into JSON replies about sessions, invitations, members and
 * this device's key. Each command first copies the device token out of App and stops with an error
 * if there is none, then makes its service call with no App lock held. Avatar addresses are
 * swapped for data URLs through a cache that the commands share, and this must happen before the
 * records are turned into JSON. How a failure is worded, and whether it also forgets the account,
 * depends on which helper the command uses.
 */
#include "app/commands/sessions.hpp"

#include <nlohmann/json.hpp>

#include "app/e2e_key.hpp"
#include "app/keychain.hpp"
#include "base/b64.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/records.hpp"

namespace qv_app::commands {
namespace {

namespace signin = qv_engine::signin;
using Json = nlohmann::json;
using ApiError = signin::ApiError;

// Handed to get_bytes with each download. A picture of exactly this size, 2097152 bytes, becomes
// 2796204 base64 characters in the cache and in the reply.
constexpr size_t kAvatarBytes = 2 * 1024 * 1024;
// With the two limits below, one list_sessions call asks for at most 91 pictures: 1 for the user,
// 2 for each of 20 invitations and 1 for each of 50 sessions.
constexpr size_t kInviteAvatars = 20;
constexpr size_t kSessionAvatars = 50;

std::string site() { return "https://" + std::string(qv_engine::policy::SERVICE_DOMAIN); }

// The service says the account is signed out: forget it here too.
std::string lose_account(App& app) {
  // Done before the lock is taken, so the keychain is not called while token_mutex is held. An App
  // without a keychain still loses its copy in memory.
  if (app.keychain) forget_device_token(*app.keychain);
  std::lock_guard lock(app.token_mutex);
  app.token.reset();
  return "signed_out";
}

// Rule 2: full sign-out, the display text otherwise.
std::string display_after_sign_out(App& app, const ApiError& e) {
  // Differs from plain_text in one case: an error of kind kUnexpected is worded by api_error_text
  // here, while plain_text gives its text alone.
  if (e.kind == ApiError::Kind::kSignedOut) return lose_account(app);
  return api_error_text(e);
}

// Judges the type by the leading bytes alone, so neither the address nor a file name matters. The
// empty text means none of the four known formats.
std::string picture_type(const std::vector<uint8_t>& b) {
  auto starts = [&b](std::initializer_list<uint8_t> magic, size_t at = 0) {
    // Keeps the comparison inside the buffer, short or empty ones included: for the WEBP mark at
    // offset 8, a 10-byte buffer fails because 10 is less than 8 + 4.
    if (b.size() < at + magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), b.begin() + ptrdiff_t(at));
  };
  if (starts({0x89, 'P', 'N', 'G'})) return "image/png";
  if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts({'G', 'I', 'F', '8'})) return "image/gif";
  // RIFF is a container that other formats use too, so the mark after its 4-byte size field has to
  // match as well.
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return "image/webp";
  return {};
}

}  // namespace

Json invite_json(const signin::Invite& i) {
  return Json{{"sid", i.sid},         {"title", i.title},     {"role", i.role},
              {"from", user_json(i.from)}, {"at", i.invited_at}, {"live", i.live},
              {"members", i.members}, {"owner", user_json(i.owner)}, {"status", i.status},
              {"starts_at", i.starts_at}, {"duration_min", i.duration_min}, {"expires_at", i.expires_at}};
}

std::string plain_text(App& app, const ApiError& e) {
  if (e.kind == ApiError::Kind::kSignedOut) return lose_account(app);
  if (e.kind == ApiError::Kind::kUnexpected) return e.text;
  return api_error_text(e);
}

Json user_json(const signin::User& u) {
  return Json{{"name", u.name}, {"handle", u.handle}, {"uid", u.uid}, {"avatar", u.avatar}};
}

Json session_json(const signin::SessionInfo& s) {
  // Every key is written each time, with null for an absent owner, invite_url, allowed or
  // broadcast, so a reader tests the value and not the key. Both arms of the ternaries are Json
  // because they need a common type.
  Json j{{"sid", s.sid},
         {"title", s.title},
         {"role", s.role},
         {"owner", s.owner ? user_json(*s.owner) : Json(nullptr)},
         {"members", s.members},
         {"live", s.live},
         {"invite_url", s.invite_url ? Json(*s.invite_url) : Json(nullptr)},
         {"status", s.status},
         {"starts_at", s.starts_at},
         {"duration_min", s.duration_min},
         {"open_door", s.open_door},
         {"stranger", s.stranger},
         {"ready", s.ready},
         {"files", s.files},
         {"relay_epoch", s.relay_epoch}};
  if (const auto& a = s.allowed)
    j["allowed"] = Json{{"daw_audio", a->daw_audio}, {"mic", a->mic}, {"camera", a->camera}, {"screen", a->screen},
                        {"control", a->control}};
  else
    j["allowed"] = nullptr;
  if (s.broadcast)
    j["broadcast"] = Json{{"id", s.broadcast->id},
                          {"started_at", s.broadcast->started_at},
                          {"live", s.broadcast->live},
                          {"page", s.broadcast->page}};
  else
    j["broadcast"] = nullptr;
  return j;
}

std::string avatar_url(App& app, const std::string& url, int64_t uid) {
  if (url.empty()) return {};
  // The path is used for the download, while the cache is keyed by the full address: a picture
  // that moves to a new address is fetched again.
  const auto path = signin::avatar_path(url);
  if (!path) return {};
  {
    // Held for the lookup only, not across the download. Two workers that miss at the same moment
    // both download, and the later store replaces the earlier one.
    std::lock_guard lock(app.avatars_mutex);
    if (auto it = app.avatars.find(url); it != app.avatars.end()) return it->second;
  }
  auto bytes = app.api->get_bytes(*path, kAvatarBytes);
  if (!bytes) {
    qv_base::log::info(kTarget, "avatar for uid {} not loaded: {}", uid, api_error_text(bytes.error()));
    return {};
  }
  const std::string type = picture_type(*bytes);
  if (type.empty()) {
    qv_base::log::info(kTarget, "avatar for uid {} not loaded: not a picture", uid);
    return {};
  }
  std::string data = "data:" + type + ";base64," + qv_base::b64_encode(*bytes);
  std::lock_guard lock(app.avatars_mutex);
  app.avatars[url] = data;
  return data;
}

Result list_sessions(CommandContext& ctx) {
  App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  auto answer = app.api->sessions(*token);
  if (!answer) return std::unexpected(display_after_sign_out(app, answer.error()));
  // Replaces the address within the answer itself, since user_json copies the avatar field as it
  // stands. The loops below do the same, and all of them must run before the JSON is built.
  answer->user.avatar = avatar_url(app, answer->user.avatar, answer->user.uid);
  // Invitations past the limit are still listed; their avatar fields keep the text the service
  // sent. The same holds for sessions below.
  for (size_t i = 0; i < answer->invites.size() && i < kInviteAvatars; ++i) {
    signin::Invite& inv = answer->invites[i];
    inv.from.avatar = avatar_url(app, inv.from.avatar, inv.from.uid);
    inv.owner.avatar = avatar_url(app, inv.owner.avatar, inv.owner.uid);
  }
  for (size_t i = 0; i < answer->sessions.size() && i < kSessionAvatars; ++i) {
    // Bound by reference: with a copy of the optional, the new avatar would be lost. A session
    // without an owner is skipped.
    if (auto& owner = answer->sessions[i].owner) owner->avatar = avatar_url(app, owner->avatar, owner->uid);
  }
  Json sessions = Json::array();
  for (const auto& s : answer->sessions) sessions.push_back(session_json(s));
  Json invites = Json::array();
  for (const auto& i : answer->invites) invites.push_back(invite_json(i));
  // The replace handler puts U+FFFD in place of invalid UTF-8 in names and titles; the default
  // handler would throw and lose the whole reply.
  return Json{{"user", user_json(answer->user)}, {"sessions", std::move(sessions)}, {"invites", std::move(invites)}}
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result session_create(CommandContext& ctx, const std::string& title, const std::optional<std::string>& starts_at,
                      std::optional<int64_t> duration_min) {
  App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  std::optional<std::string_view> starts;
  // A view into the caller's string, not a copy; that string outlives the call below. An absent
  // start time stays absent.
  if (starts_at) starts = *starts_at;
  std::optional<uint32_t> minutes;
  // Out of the service's range either way; the client's own check words the refusal.
  if (duration_min) minutes = uint32_t(std::clamp<int64_t>(*duration_min, 0, 100000));
  auto created = app.api->create_session(*token, title, starts, minutes);
  if (!created) return std::unexpected(plain_text(app, created.error()));
  qv_base::log::info(kTarget, "session created");
  return session_json(*created).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result end_session(CommandContext& ctx, const std::string& sid) {
  App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  auto ended = app.api->end_session(*token, sid);
  if (ended) return Json{{"ended", true}}.dump();
  const ApiError& e = ended.error();
  // Only these two statuses lead to the dashboard. Other failures fall through to their error
  // text, and a signed-out one leaves the stored token in place.
  if (e.kind == ApiError::Kind::kStatus && (e.status == 404 || e.status == 405)) {
    // The service cannot end it from here: its dashboard page can.
    if (signin::valid_sid(sid) && ctx.open_url) ctx.open_url(site() + "/dashboard/sessions/" + sid + "/");
    return Json{{"ended", false}, {"opened", true}}.dump();
  }
  return std::unexpected(api_error_text(e));
}

Result set_host_rule(CommandContext& ctx, const std::string& sid, bool on) {
  App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  auto rule = app.api->set_host_rule(*token, sid, on);
  if (!rule) return std::unexpected(api_error_text(rule.error()));
  // Replies with the rule as the service returned it, not with the value that was asked for.
  return Json(*rule).dump();
}

Result set_member_role(CommandContext& ctx, const std::string& sid, int64_t uid, const std::string& role) {
  App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  auto done = app.api->set_member_role(*token, sid, uid, role);
  if (!done) return std::unexpected(api_error_text(done.error()));
  return dispatch::reply_null();
}

Result members(CommandContext& ctx, const std::optional<std::string>& sid) {
  App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  std::string id;
  if (sid) {
    // Only an id given by the caller is checked. Without one, the joined session's id is copied
    // under its lock, which is released before the service call.
    if (!signin::valid_sid(*sid)) return std::unexpected(std::string("bad session id"));
    id = *sid;
  } else {
    std::lock_guard lock(app.joined_mutex);
    if (!app.joined) return std::unexpected(std::string("not in a session"));
    id = app.joined->id;
  }
  auto list = app.api->members(*token, id);
  if (!list) return std::unexpected(api_error_text(list.error()));
  Json out = Json::array();
  size_t pictures = 0;
  for (const signin::Member& m : *list) {
    // Unlike list_sessions, this sets no limit on pictures: each member may cost one blocking
    // download when the cache has no entry.
    std::string avatar = avatar_url(app, m.avatar, m.uid);
    if (!avatar.empty()) {
      ++pictures;
      std::lock_guard lock(app.avatars_mutex);
      // A member without a picture is not written, so an entry from an earlier call stays.
      app.avatars_by_uid[m.uid] = avatar;
    }
    out.push_back(Json{{"uid", m.uid}, {"name", m.name}, {"handle", m.handle}, {"role", m.role}, {"avatar", avatar}});
  }
  qv_base::log::info(kTarget, "members: {} people, {} with a picture", out.size(), pictures);
  return Json{{"sid", id}, {"members", std::move(out)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result e2e_device(CommandContext& ctx) {
  App& app = *ctx.app;
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  std::optional<e2e_key::DeviceInfo> key;
  if (app.keychain) key = e2e_key::device_info(*app.keychain);
  // No keychain and no key give the same answer. It is an ordinary reply, not an error, and
  // nothing has been sent to the service by then.
  if (!key) return Json{{"status", "unavailable"}}.dump();
  const std::string inst = e2e_key::install_id();
  auto answer = app.api->e2e_register_key(*token, key->public_key, key->device_id, inst);
  if (!answer) return std::unexpected(api_error_text(answer.error()));
  return Json{{"status", answer->status},
              {"code", answer->code},
              {"fingerprint", answer->fingerprint},
              {"confirm_url", site() + "/session/e2e/confirm/"}}
      .dump();
}

}  // namespace qv_app::commands
