/*
 * Answers the people commands by turning the service client's typed results into JSON text for the
 * page. add_people_commands binds each command name to a small lambda that unpacks positional
 * arguments and calls one worker function. A worker gets the token first, makes its request,
 * leaves through core::plain_text if that fails, and only then builds its reply, so a failed
 * request costs no avatar lookups. The *_json helpers give each person the same four keys
 * whichever list they appear in. The workers keep no state here; the token, the service client and
 * the avatars are all reached through the App they are handed.
 */
#include "app/people/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/session/sessions.hpp"
#include "base/try.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/contacts.hpp"
#include "qv_engine/signin/records.hpp"
#include "support/json/write.hpp"

namespace qv_app::people {
namespace {

namespace signin = qv_engine::signin;
namespace social = qv_engine::signin::social;
using Json = nlohmann::json;
using core::dispatch::Args;
using core::dispatch::Env;

using qv_json::dump;

// Makes no avatar lookup, so it costs no request. The avatar key is present all the same, which
// lets the page read one record shape; person_json starts from this and fills the key in.
Json person_without_avatar(const signin::User& u) {
  return Json{{"uid", u.uid}, {"name", u.name}, {"handle", u.handle}, {"avatar", ""}};
}

// The member a contact request or a block names: a given uid wins over a handle.
std::optional<social::MemberRef> member_of(const Args& a, size_t handle_at, size_t uid_at) {
  // The uid is tested first: with handle "ann" and uid 7 both given, this returns by_uid(7) and
  // the handle is not read.
  if (auto uid = a.i64_opt(uid_at)) return social::MemberRef::by_uid(*uid);
  if (auto handle = a.text_opt(handle_at)) return social::MemberRef::by_handle(*handle);
  // An empty result means neither argument was given; the callers must test for it before
  // dereferencing.
  return std::nullopt;
}

}  // namespace

// Can block on a download through avatar_url, so callers that loop over a list bound how many
// times they call it.
Json person_json(core::App& app, const signin::User& u) {
  Json j = person_without_avatar(u);
  j["avatar"] = core::avatar_url(app, u.avatar, u.uid);
  return j;
}

// With with_avatar false the record has the same keys but costs no lookup; contacts_list uses that
// for the later part of a long list.
Json contact_json(core::App& app, const social::Contact& c, bool with_avatar) {
  Json j = with_avatar ? person_json(app, c.user) : person_without_avatar(c.user);
  j["invites"] = c.invites;
  return j;
}

// Same choice as contact_json, made by blocks_list from the entry's position.
Json blocked_json(core::App& app, const social::Blocked& b, bool with_avatar) {
  Json j = with_avatar ? person_json(app, b.user) : person_without_avatar(b.user);
  j["blocked_at"] = b.blocked_at;
  return j;
}

// Has no way to skip the lookup, so the loops in inbox_poll and contact_requests_list cap the
// number of requests instead. The person sits under "user" here, while contact_json and
// blocked_json add their keys to the person itself.
Json contact_request_json(core::App& app, const social::ContactRequest& r) {
  return Json{{"user", person_json(app, r.user)}, {"sent_at", r.sent_at}};
}

// ---- invitations and people search ----

PeopleResult session_invite(core::App& app, const std::string& sid, const std::string& handle,
                            const std::string& role) {
  const std::string token = QV_TRY(app.current_token());
  auto status = app.api->invite(token, sid, handle, role);
  if (!status) return std::unexpected(core::plain_text(app, status.error()));
  // Wrapping the status in Json makes the reply a valid JSON value; a string, for example, comes
  // out quoted and escaped.
  return dump(Json(*status));
}

PeopleResult invites_list(core::App& app) {
  const std::string token = QV_TRY(app.current_token());
  auto list = app.api->invites(token);
  if (!list) return std::unexpected(core::plain_text(app, list.error()));
  Json out = Json::array();
  for (const signin::Invite& i : *list) {
    const std::string avatar = core::avatar_url(app, i.from.avatar, i.from.uid);
    Json j = core::invite_json(i);
    // Sets only this key and leaves the rest of "from" as invite_json wrote it; inbox_poll
    // replaces the whole object instead.
    j["from"]["avatar"] = avatar;
    out.push_back(std::move(j));
  }
  return dump(out);
}

PeopleResult invite_answer(core::App& app, const std::string& sid, bool accept) {
  const std::string token = QV_TRY(app.current_token());
  if (auto done = app.api->answer_invite(token, sid, accept); !done)
    return std::unexpected(core::plain_text(app, done.error()));
  // Success carries no data, so the page gets a null reply and learns of failure only through the
  // error path.
  return core::dispatch::reply_null();
}

PeopleResult invite_withdraw(core::App& app, const std::string& sid, int64_t uid) {
  const std::string token = QV_TRY(app.current_token());
  if (auto done = app.api->withdraw_invite(token, sid, uid); !done)
    return std::unexpected(core::plain_text(app, done.error()));
  return core::dispatch::reply_null();
}

PeopleResult handles_search(core::App& app, const std::string& q) {
  const std::string token = QV_TRY(app.current_token());
  auto users = app.api->handles(token, q);
  if (!users) return std::unexpected(core::plain_text(app, users.error()));
  Json out = Json::array();
  // Both bounds are needed: 12 matches give the first 8 in the order received, and 3 matches stop
  // at 3.
  for (size_t i = 0; i < users->size() && i < kSearchResults; ++i) out.push_back(person_json(app, (*users)[i]));
  return dump(out);
}

// ---- contacts and the inbox ----

PeopleResult inbox_poll(core::App& app) {
  const std::string token = QV_TRY(app.current_token());
  auto answer = app.api->get_json(token, "/session/api/inbox");
  if (!answer) return std::unexpected(core::plain_text(app, answer.error()));
  // get_json returns general JSON, so the typed records come from social::parse_inbox and not from
  // the client call.
  const social::Inbox inbox = social::parse_inbox(*answer);
  Json invites = Json::array();
  // Each invite needs two avatar lookups, sender and owner, so the cap of 30 means at most 60
  // here, plus at most 30 for the contact requests below. Entries past the cap are left out of the
  // reply.
  for (size_t i = 0; i < inbox.invites.size() && i < kInboxInvites; ++i) {
    const signin::Invite& inv = inbox.invites[i];
    Json j = core::invite_json(inv);
    j["from"] = person_json(app, inv.from);
    j["owner"] = person_json(app, inv.owner);
    invites.push_back(std::move(j));
  }
  Json requests = Json::array();
  for (size_t i = 0; i < inbox.contact_requests.size() && i < kInboxRequests; ++i)
    requests.push_back(contact_request_json(app, inbox.contact_requests[i]));
  // Reminders name no person and need no avatar, so this list is copied whole.
  Json reminders = Json::array();
  for (const social::Reminder& r : inbox.reminders)
    reminders.push_back(
        Json{{"sid", r.sid}, {"title", r.title}, {"starts_at", r.starts_at}, {"starts_in", r.starts_in_s}});
  return dump(Json{{"invites", std::move(invites)},
                   {"contact_requests", std::move(requests)},
                   {"reminders", std::move(reminders)}});
}

PeopleResult contacts_list(core::App& app, const std::optional<std::string>& q) {
  const std::string token = QV_TRY(app.current_token());
  auto list = app.api->contacts(token, q.value_or(""));
  if (!list) return std::unexpected(core::plain_text(app, list.error()));
  Json out = Json::array();
  // Position decides the avatar, not membership: of 75 contacts, indexes 0 to 59 get a lookup and
  // 60 to 74 do not, yet all 75 are returned.
  for (size_t i = 0; i < list->size(); ++i) out.push_back(contact_json(app, (*list)[i], i < kListAvatars));
  return dump(out);
}

PeopleResult contact_requests_list(core::App& app) {
  const std::string token = QV_TRY(app.current_token());
  auto lists = app.api->contact_requests(token);
  if (!lists) return std::unexpected(core::plain_text(app, lists.error()));
  // Applies the cap to each direction on its own: 130 incoming and 20 outgoing requests give 100
  // and 20. Capturing app by reference is sound because the lambda is used only within this call.
  auto side = [&app](const std::vector<social::ContactRequest>& list) {
    Json out = Json::array();
    for (size_t i = 0; i < list.size() && i < kRequestsEachWay; ++i)
      out.push_back(contact_request_json(app, list[i]));
    return out;
  };
  return dump(Json{{"incoming", side(lists->incoming)}, {"outgoing", side(lists->outgoing)}});
}

PeopleResult contact_request(core::App& app, const social::MemberRef& who) {
  const std::string token = QV_TRY(app.current_token());
  auto sent = app.api->contact_request(token, who);
  if (!sent) return std::unexpected(core::plain_text(app, sent.error()));
  // The page sees just two values: whatever status other than "accepted" the client returns is
  // reported as "requested".
  return dump(Json{{"status", sent->status == "accepted" ? "accepted" : "requested"},
                   {"user", person_json(app, sent->user)}});
}

PeopleResult contact_answer(core::App& app, int64_t uid, const std::string& action) {
  const std::string token = QV_TRY(app.current_token());
  if (auto done = app.api->contact_answer(token, uid, action); !done)
    return std::unexpected(core::plain_text(app, done.error()));
  return core::dispatch::reply_null();
}

PeopleResult contact_remove(core::App& app, int64_t uid) {
  const std::string token = QV_TRY(app.current_token());
  if (auto done = app.api->contact_remove(token, uid); !done)
    return std::unexpected(core::plain_text(app, done.error()));
  return core::dispatch::reply_null();
}

// ---- blocks ----

PeopleResult blocks_list(core::App& app) {
  const std::string token = QV_TRY(app.current_token());
  auto answer = app.api->get_json(token, "/session/api/blocks");
  if (!answer) return std::unexpected(core::plain_text(app, answer.error()));
  // Parsed into an owned list before the loop, since the position in it decides who gets a
  // picture.
  const std::vector<social::Blocked> list = social::parse_blocks(*answer);
  Json out = Json::array();
  // The same picture budget as the contact list: up to 500 blocked members one download
  // after another would outlast the command's 20 s.
  for (size_t i = 0; i < list.size(); ++i) out.push_back(blocked_json(app, list[i], i < kListAvatars));
  return dump(out);
}

PeopleResult block_member(core::App& app, const social::MemberRef& who) {
  const std::string token = QV_TRY(app.current_token());
  auto user = app.api->block(token, who);
  if (!user) return std::unexpected(core::plain_text(app, user.error()));
  // The reply is built from the user the client returned, not from who, so a block made by handle
  // also gives the page the uid.
  return dump(person_json(app, *user));
}

PeopleResult unblock_member(core::App& app, int64_t uid) {
  const std::string token = QV_TRY(app.current_token());
  if (auto done = app.api->unblock(token, uid); !done) return std::unexpected(core::plain_text(app, done.error()));
  return core::dispatch::reply_null();
}

// ---- privacy ----

namespace {
// Shared by privacy_get and privacy_set, so the page can handle both replies the same way.
Json privacy_json(const social::Privacy& p) {
  return Json{{"session_invites", p.session_invites},
              {"email_contacts", p.email_contacts},
              {"email_sessions", p.email_sessions}};
}
}  // namespace

PeopleResult privacy_get(core::App& app) {
  const std::string token = QV_TRY(app.current_token());
  auto answer = app.api->get_json(token, "/session/api/privacy");
  if (!answer) return std::unexpected(core::plain_text(app, answer.error()));
  return dump(privacy_json(social::parse_privacy(*answer)));
}

PeopleResult privacy_set(core::App& app, const std::optional<std::string>& session_invites,
                         std::optional<bool> email_contacts, std::optional<bool> email_sessions) {
  const std::string token = QV_TRY(app.current_token());
  std::optional<std::string_view> invites;
  // The view points into the caller's string, which outlives the request below because the call
  // blocks. When no value was given, invites stays empty, which keeps "not given" distinct from a
  // given text.
  if (session_invites) invites = *session_invites;
  auto saved = app.api->set_privacy(token, invites, email_contacts, email_sessions);
  if (!saved) return std::unexpected(core::plain_text(app, saved.error()));
  // Replies with the settings the client returned, not the arguments, so settings the caller left
  // out appear too.
  return dump(privacy_json(*saved));
}

// The argument indexes in these lambdas are the commands' calling contract: reordering a command's
// parameters means changing its indexes here as well.
void add_people_commands(core::dispatch::Dispatcher& d, std::shared_ptr<core::App> app) {
  using R = core::dispatch::Result;
  // The references are used only while this function runs. body is a plain function pointer, so
  // the lambdas passed to set must capture nothing.
  auto set = [&d, &app](std::string_view name, R (*body)(core::App&, const Args&)) {
    // Copies the shared_ptr into the stored body, which keeps the App alive as long as the
    // dispatcher holds the command.
    d.set_body(name, [app, body](Env&, const Args& a) -> R { return body(*app, a); });
  };
  set("session_invite",
      [](core::App& p, const Args& a) { return session_invite(p, a.text(0), a.text(1), a.text(2)); });
  set("invites_list", [](core::App& p, const Args&) { return invites_list(p); });
  set("invite_answer", [](core::App& p, const Args& a) { return invite_answer(p, a.text(0), a.flag(1)); });
  set("invite_withdraw", [](core::App& p, const Args& a) { return invite_withdraw(p, a.text(0), a.i64(1)); });
  set("handles_search", [](core::App& p, const Args& a) { return handles_search(p, a.text(0)); });
  set("inbox_poll", [](core::App& p, const Args&) { return inbox_poll(p); });
  set("contacts_list", [](core::App& p, const Args& a) { return contacts_list(p, a.text_opt(0)); });
  set("contact_requests_list", [](core::App& p, const Args&) { return contact_requests_list(p); });
  set("contact_request", [](core::App& p, const Args& a) -> R {
    // The handle is argument 0 and the uid argument 1, the reverse of the order in which member_of
    // tries them.
    auto who = member_of(a, 0, 1);
    // Returns before contact_request, so no token is read and no request made. The lambda spells
    // out its result type because its two returns have different types.
    if (!who) return std::unexpected(std::string("Who?"));
    return contact_request(p, *who);
  });
  set("contact_answer", [](core::App& p, const Args& a) { return contact_answer(p, a.i64(0), a.text(1)); });
  set("contact_remove", [](core::App& p, const Args& a) { return contact_remove(p, a.i64(0)); });
  set("blocks_list", [](core::App& p, const Args&) { return blocks_list(p); });
  set("block_member", [](core::App& p, const Args& a) -> R {
    auto who = member_of(a, 0, 1);
    // Must come before the dereference below, as an empty optional has no member to pass on.
    if (!who) return std::unexpected(std::string("Who?"));
    return block_member(p, *who);
  });
  set("unblock_member", [](core::App& p, const Args& a) { return unblock_member(p, a.i64(0)); });
  set("privacy_get", [](core::App& p, const Args&) { return privacy_get(p); });
  set("privacy_set",
      [](core::App& p, const Args& a) { return privacy_set(p, a.text_opt(0), a.flag_opt(1), a.flag_opt(2)); });
}

}  // namespace qv_app::people
