/*
 * Turns the service's answers into what the pages receive: users, sessions and invitations become
 * JSON objects, failed calls become a CommandError, and members' pictures become data URLs.
 * Sessions and invitations embed their people through user_json, so a user has one shape
 * throughout. Failures take one of two ways: plain_text drops the device token on a signed-out
 * answer, while api_failure leaves it alone. The token and the picture cache live in App, each
 * under its own mutex, held just for the access itself.
 */
#include "app/core/service_records.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/core/keychain.hpp"
#include "base/b64.hpp"
#include "base/log.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/contacts.hpp"
#include "qv_engine/signin/records.hpp"

namespace qv_app::core {
namespace {

namespace signin = qv_engine::signin;
using Json = nlohmann::json;
using ApiError = signin::ApiError;

}  // namespace

// The service says the account is signed out: forget it here too.
core::CommandError lose_account(core::App& app) {
  // The keychain is cleared before token_mutex is taken, so threads that want the token do not
  // wait for it. Without a keychain, the copy in App is still dropped.
  if (app.keychain) core::forget_device_token(*app.keychain);
  std::lock_guard lock(app.token_mutex);
  app.token.reset();
  return core::CommandError::signed_out();
}

Json invite_json(const signin::Invite& i) {
  return Json{{"sid", i.sid},
              {"title", i.title},
              {"role", i.role},
              {"from", user_json(i.from)},
              {"at", i.invited_at},
              {"live", i.live},
              {"members", i.members},
              {"owner", user_json(i.owner)},
              {"status", i.status},
              {"starts_at", i.starts_at},
              {"duration_min", i.duration_min},
              {"expires_at", i.expires_at}};
}

// The error's kind decides first, and its reason counts only when the kind settles nothing:
// kNetwork with reason kGone stays kNetwork, while kUnexpected with kGone becomes kGone.
core::FailKind fail_kind(const ApiError& e) {
  switch (e.kind) {
    case ApiError::Kind::kSignedOut: return core::FailKind::kSignedOut;
    case ApiError::Kind::kNetwork: return core::FailKind::kNetwork;
    case ApiError::Kind::kEnded: return core::FailKind::kEnded;
    default: break;
  }
  switch (e.why) {
    case ApiError::Why::kGone: return core::FailKind::kGone;
    case ApiError::Why::kEnded: return core::FailKind::kEnded;
    case ApiError::Why::kOther: break;
  }
  return core::FailKind::kFailed;
}

core::CommandError plain_text(core::App& app, const ApiError& e) {
  if (e.kind == ApiError::Kind::kSignedOut) return lose_account(app);
  if (e.kind == ApiError::Kind::kUnexpected) return {fail_kind(e), e.text};
  return {fail_kind(e), core::api_error_text(e)};
}

core::CommandError api_failure(const ApiError& e) { return {fail_kind(e), core::api_error_text(e)}; }

Json user_json(const signin::User& u) {
  return Json{{"name", u.name}, {"handle", u.handle}, {"uid", u.uid}, {"avatar", u.avatar}};
}

Json session_json(const signin::SessionInfo& s) {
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
  // Optional parts that are absent are sent as null, not left out, so a page finds the same keys
  // in each session object.
  if (const auto& a = s.allowed)
    j["allowed"] = Json{{"daw_audio", a->daw_audio},
                        {"mic", a->mic},
                        {"camera", a->camera},
                        {"screen", a->screen},
                        {"control", a->control}};
  else j["allowed"] = nullptr;
  if (s.broadcast)
    j["broadcast"] = Json{{"id", s.broadcast->id},
                          {"started_at", s.broadcast->started_at},
                          {"live", s.broadcast->live},
                          {"page", s.broadcast->page}};
  else j["broadcast"] = nullptr;
  return j;
}

std::string avatar_url(core::App& app, const std::string& url, int64_t uid) {
  if (url.empty()) return {};
  // The path serves only as a test of the address; the cache key and the download both use the
  // full URL.
  const auto path = signin::avatar_path(url);
  if (!path) return {};
  {
    // The lock is released before the download, so a slow picture does not hold up other lookups.
    // Two threads may then fetch the same URL; the later store replaces the earlier.
    std::lock_guard lock(app.avatars_mutex);
    if (auto it = app.avatars.find(url); it != app.avatars.end()) return it->second;
  }
  // The client holds the picture rules: its size limit and the picture kinds it takes.
  auto avatar = app.api->avatar(url);
  if (!avatar) {
    qv_base::log::info(core::kTarget, "avatar for uid {} not loaded: {}", uid,
                       core::api_error_text(avatar.error()));
    return {};
  }
  std::string data = "data:" + avatar->type + ";base64," + qv_base::b64_encode(avatar->bytes);
  std::lock_guard lock(app.avatars_mutex);
  app.avatars[url] = data;
  return data;
}

}  // namespace qv_app::core
