// Sessions and members, invitations and the end-to-end calls against the local service:
// what each call refuses before sending, what it sends, and how every status and
// answer comes back.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/seams.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/door.hpp"
#include "qv_engine/signin/records.hpp"
#include "qv_engine/signin/service_fixture.hpp"
#include "testkit/service.hpp"

namespace qv_engine::signin {
namespace {

using testkit::Reply;
// Checks the calls built on the client for sessions, members, invitations and end-to-end data.
// Some tests let the local service keep state, so that one call's effect shows in the next; others
// script single answers to reach statuses and malformed bodies. Both kinds check the value or
// error returned, and for refused input that the request count has not moved. Each test begins
// with a fresh service that accepts one token.
const std::string D(policy::SERVICE_DOMAIN);
// A session id is 22 characters: the 10 of "tksession-" and 12 digits. This is also what sid_n(1)
// gives, so a test that uses both means the same session.
const std::string kSid = "tksession-000000000001";
const std::string kTok = "dev-token";

// The extra text goes in just before the closing brace and must bring its own leading comma.
// Nothing is escaped, which lets a test put a raw JSON escape into the id.
std::string session_json(const std::string& sid, const std::string& extra = "") {
  return R"({"sid":")" + sid + R"(","title":"T","role":"owner")" + extra + "}";
}
// Padding to 12 digits keeps the id at the 22 characters a valid one needs, whatever number the
// tests pass.
std::string sid_n(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "tksession-%012d", n);
  return buf;
}

class Calls : public ServiceTest {
 protected:
  void SetUp() override {
    // The base has to run first: it routes the service here and builds the client. The token is
    // then made known, so that kTok is not answered with 401.
    ServiceTest::SetUp();
    svc_.add_token(kTok);
  }

  // A call's outcome against one scripted answer: its error, or nothing on success.
  template <class Call>
  std::optional<ApiError> outcome(const std::string& method, const std::string& path, Reply reply, Call call) {
    // The scripted answer has to be in place before the call is made, and its method and path must
    // be those the call uses. The value of a successful call is dropped, so this suits tests that
    // look at the error alone.
    svc_.push(method, path, std::move(reply));
    const auto got = call();
    if (got) return std::nullopt;
    return got.error();
  }
};

// ---- Sessions and members ----

TEST_F(Calls, SessionsListFiltersAndCleans) {
  svc_.set_me(R"({"uid":7,"name":"Ada\u0007 L","handle":"ada","avatar":"https://evil.example/a.png"})");
  // The first seven entries each try one rule. An entry is left out when ended is true or its
  // status is "ended", when its id is invalid, when it has no title, or when live has the wrong
  // type. Entry 3 stays, because the text "yes" is not the boolean true.
  for (int i = 0; i < 250; ++i) {
    if (i == 0) svc_.add_session(session_json(sid_n(i), R"(,"ended":true,"status":"now")"));
    else if (i == 1) svc_.add_session(session_json(sid_n(i), R"(,"status":"ended")"));
    else if (i == 2) svc_.add_session(session_json(sid_n(i), R"(,"ended":false)"));
    else if (i == 3) svc_.add_session(session_json(sid_n(i), R"(,"ended":"yes")"));
    else if (i == 4) svc_.add_session(session_json("short-sid"));
    else if (i == 5) svc_.add_session(R"({"sid":")" + sid_n(i) + R"(","role":"owner"})");  // no title
    else if (i == 6) svc_.add_session(session_json(sid_n(i), R"(,"live":"yes")"));         // strict: wrong type
    else svc_.add_session(session_json(sid_n(i)));
  }
  for (int i = 0; i < 60; ++i) svc_.add_invite(R"({"sid":")" + sid_n(1000 + i) + R"(","from":{"handle":"bo"}})");

  const auto got = api_->sessions(kTok);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->user.uid, 7);
  EXPECT_EQ(got->user.name, "Ada L");  // the strict record is cleaned all the same
  // An avatar on another host is blanked, and the user record around it is kept.
  EXPECT_EQ(got->user.avatar, "");
  // Entries 0, 1, 4, 5, 6 dropped; 200 looked at, so 195 kept.
  ASSERT_EQ(got->sessions.size(), 195u);
  EXPECT_EQ(got->sessions[0].sid, sid_n(2));
  EXPECT_EQ(got->sessions[1].sid, sid_n(3));
  // The limit of 200 counts entries looked at, not entries kept. If it counted kept ones, the five
  // dropped would be made up from further down and the last would be number 204.
  EXPECT_EQ(got->sessions.back().sid, sid_n(199));
  // The service holds 60 invitations; the list stops at 50.
  EXPECT_EQ(got->invites.size(), 50u);
}

// One record with a broken session id (a stray byte, half a surrogate pair, a number, a
// wrong length) is left out; the records around it still come through.
TEST_F(Calls, SessionsListKeepsTheOthersAroundAMalformedId) {
  // The stray byte stands in an ordinary literal because a raw one would keep \xFF as four
  // characters. Inside a text it is read as U+FFFD, so the answer as a whole still parses and just
  // that id fails its check.
  const std::string body =
      R"({"user":{"uid":7,"name":"Ada","handle":"ada"},"sessions":[)" + session_json(sid_n(1)) + "," +
      R"({"sid":"tksession-00000000000)" + "\xFF" + R"(","title":"Stray","role":"owner"})" + "," +
      session_json(R"(tksession-0000000000\ud800)") + "," + R"({"sid":12,"title":"Number","role":"owner"})" + "," +
      session_json("tksession-0000000000002x") + "," + session_json(sid_n(2)) + R"(],"invites":[{"sid":")" +
      sid_n(3) + R"(","title":"Inv","from":{"handle":"bo"}}]})";
  svc_.push("GET", "/session/api/sessions", Reply{200, body});
  const auto got = api_->sessions(kTok);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->sessions.size(), 2u);
  EXPECT_EQ(got->sessions[0].sid, sid_n(1));
  EXPECT_EQ(got->sessions[1].sid, sid_n(2));
  EXPECT_EQ(got->user.handle, "ada");
  ASSERT_EQ(got->invites.size(), 1u);
  EXPECT_EQ(got->invites[0].sid, sid_n(3));
}

// Separates an answer that parses but has an odd shape from one that does not parse. The first
// gives whatever can be used, down to an empty list; the second is an error, so a cut-off answer
// is not shown as having no sessions. Statuses other than 200 fail, and 403 is a plain status
// here, not a removal.
TEST_F(Calls, SessionsListShapes) {
  const std::string path = "/session/api/sessions";
  const ApiError kUnread = ApiError::unexpected("the answer could not be read");
  struct Case {
    const char* name;
    Reply reply;
    std::optional<ApiError> error;
    size_t sessions;
  };
  const Case kCases[] = {
      {"201_is_status", Reply{201, "{}"}, ApiError::http_status(201), 0},
      {"401", Reply{401, "{}"}, ApiError::signed_out(), 0},
      {"403_is_status", Reply{403, "{}"}, ApiError::http_status(403), 0},
      {"not_an_object", Reply{200, "[1,2]"}, std::nullopt, 0},
      {"no_user", Reply{200, R"({"sessions":[)" + session_json(kSid) + "]}"}, std::nullopt, 1},
      {"user_unreadable", Reply{200, R"({"user":{"name":5},"sessions":[)" + session_json(kSid) + "]}"},
       std::nullopt, 1},
      {"sessions_not_array", Reply{200, R"({"sessions":{"a":1}})"}, std::nullopt, 0},
      // An answer that does not read is never an empty list and an unknown user.
      {"truncated", Reply{200, R"({"user":{"uid":7},"sessions":[)" + session_json(kSid)}, kUnread, 0},
      {"deep", Reply{200, std::string(100000, '[') + std::string(100000, ']')}, kUnread, 0},
      {"bad_utf8_outside_texts", Reply{200, "{\"sessions\":[]\xC3}"}, kUnread, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    svc_.push("GET", path, c.reply);
    const auto got = api_->sessions(kTok);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    // A missing or unreadable user leaves the default record in place, and the sessions beside it
    // are still read.
    EXPECT_EQ(got->user, User{});
    EXPECT_EQ(got->sessions.size(), c.sessions);
  }
}

TEST_F(Calls, CreateSessionChecksBeforeSending) {
  struct Case {
    const char* name;
    std::string title;
    std::optional<std::string> starts_at;
    std::optional<uint32_t> duration;
    std::string error;  // empty: sent
    Json body;
  };
  const std::string letters(100, 'a');
  // Titles are trimmed, U+3000 included, and lose their control characters before the check for a
  // blank, so a title of nothing else is refused. One that is too long is cut to 80, not refused.
  // A start needs the "T" and a time zone. The length may be 15 to 720 minutes, both included, but
  // is checked just when there is a start: 5 minutes without one is dropped and not sent.
  const Case kCases[] = {
      {"blank_title", " \t\u3000", std::nullopt, std::nullopt, "Give the session a name", {}},
      {"controls_only", "\x01\x7f\xc2\x85", std::nullopt, std::nullopt, "Give the session a name", {}},
      {"title_cut_to_80", letters, std::nullopt, std::nullopt, "", Json{{"title", std::string(80, 'a')}}},
      {"title_cleaned", "  Jam\x07 night  ", std::nullopt, std::nullopt, "", Json{{"title", "Jam night"}}},
      {"start_z", "J", "2025-03-01T20:00:00Z", 15, "",
       Json{{"title", "J"}, {"starts_at", "2025-03-01T20:00:00Z"}, {"duration_min", 15}}},
      {"start_offset", "J", " 2025-03-01T20:00:00+01:00 ", 720, "",
       Json{{"title", "J"}, {"starts_at", "2025-03-01T20:00:00+01:00"}, {"duration_min", 720}}},
      {"start_space", "J", "2025-03-01 20:00:00Z", std::nullopt, "Pick a start date and time", {}},
      {"start_no_zone", "J", "2025-03-01T20:00:00", std::nullopt, "Pick a start date and time", {}},
      {"duration_14", "J", "2025-03-01T20:00:00Z", 14, "The length must be between 15 minutes and 12 hours", {}},
      {"duration_721", "J", "2025-03-01T20:00:00Z", 721, "The length must be between 15 minutes and 12 hours", {}},
      {"duration_without_start", "J", std::nullopt, 5, "", Json{{"title", "J"}}},
      {"blank_start", "J", "  ", 5, "", Json{{"title", "J"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = svc_.requests().size();
    std::optional<std::string_view> start;
    // A view into the row's own text, which outlives the call because the table does.
    if (c.starts_at) start = *c.starts_at;
    const auto got = api_->create_session(kTok, c.title, start, c.duration);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ApiError::unexpected(c.error));
      // The check failed before anything was sent, so the service cannot have made a session the
      // caller does not know of.
      EXPECT_EQ(svc_.requests().size(), before);
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    const auto seen = svc_.last_request();
    ASSERT_TRUE(seen);
    EXPECT_EQ(Json::parse(seen->body), c.body);
    // The local service made a session that the list now shows.
    EXPECT_TRUE(valid_sid(got->sid));
    EXPECT_EQ(got->role, "owner");
    ASSERT_TRUE(got->invite_url);
    EXPECT_TRUE(valid_invite_url(*got->invite_url));
  }
  // Six of the twelve rows have no error text, and each of those made one session. The refused
  // rows added none.
  EXPECT_EQ(api_->sessions(kTok)->sessions.size(), 6u);
}

// The answer to a creation is read more leniently than a list entry, since the session exists by
// then and an error would hide it. Just the id is indispensable.
TEST_F(Calls, CreatedAnswerIsRead) {
  const std::string path = "/session/api/sessions";
  const std::string link = "https://" + D + "/session/join/" + kSid + "/k1";
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const SessionInfo&)> check;  // null: not understood
  };
  // A session object inside the answer wins over the fields around it; when it is not an object,
  // the outer fields are used. A missing role reads as owner, a live of the wrong type as true and
  // a negative length as 0, whereas the session list drops an entry with such a live. A link to
  // another host is left out and the session kept.
  const Case kCases[] = {
      {"inner_session", R"({"session":{"sid":")" + kSid + R"(","title":"In"},"title":"Out"})",
       [](const SessionInfo& s) { EXPECT_EQ(s.title, "In"); }},
      {"session_is_string", R"({"session":"x","sid":")" + kSid + R"(","title":"Out"})",
       [](const SessionInfo& s) { EXPECT_EQ(s.title, "Out"); }},
      {"defaults", R"({"sid":")" + kSid + R"(","live":"no","duration_min":-4})",
       [](const SessionInfo& s) {
         EXPECT_EQ(s.role, "owner");
         EXPECT_TRUE(s.live);
         EXPECT_EQ(s.duration_min, 0u);
         EXPECT_EQ(s.invite_url, std::nullopt);
       }},
      {"invite_url", R"({"sid":")" + kSid + R"(","invite_url":")" + link + R"("})",
       [&](const SessionInfo& s) { EXPECT_EQ(s.invite_url, link); }},
      {"bad_invite_url", R"({"sid":")" + kSid + R"(","invite_url":"https://evil.example/session/join/x/y"})",
       [](const SessionInfo& s) { EXPECT_EQ(s.invite_url, std::nullopt); }},
      {"no_sid", R"({"title":"x"})", nullptr},
      {"sid_number", R"({"sid":5})", nullptr},
      {"sid_invalid", R"({"sid":"short"})", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    svc_.push("POST", path, Reply{200, c.body});
    const auto got = api_->create_session(kTok, "T", std::nullopt, std::nullopt);
    if (!c.check) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ApiError::unexpected(D + " sent an answer the app does not understand"));
    } else {
      ASSERT_TRUE(got) << got.error().display();
      c.check(*got);
    }
  }
  // The common status mapping.
  svc_.push("POST", path, Reply{400, R"({"error":"invalid_title"})"});
  EXPECT_EQ(api_->create_session(kTok, "T", std::nullopt, std::nullopt).error(),
            ApiError::unexpected("Give the session a name of up to 80 characters."));
}

TEST_F(Calls, SessionCallStatuses) {
  const std::string s = "/session/api/sessions/" + kSid;
  using Out = std::optional<ApiError>;
  const auto end = [&] { return api_->end_session(kTok, kSid); };
  const auto members = [&] { return api_->members(kTok, kSid); };
  const auto role = [&] { return api_->set_member_role(kTok, kSid, 5, "cohost"); };
  const auto rule = [&] { return api_->set_host_rule(kTok, kSid, true); };
  struct Case {
    const char* name;
    // Scripts one answer with the given status, makes the call and returns its outcome; an empty
    // outcome stands for success.
    std::function<Out(int)> run;  // status -> outcome
    std::vector<std::pair<int, Out>> statuses;
  };
  // The same status can mean different things. For ending a session, 410 is success, because the
  // session is over either way, and 204 counts too. For members, 410 means that the session has
  // ended. For roles and the host rule, 410 is a plain status error. A 204 is also an error for
  // members and roles, which need a 200. 401 and 403 mean signed out and removed throughout this
  // table.
  const Case kCases[] = {
      {"end",
       [&](int st) {
         return outcome("POST", s + "/end", Reply{st, "{}"}, end);
       },
       {{200, {}},
        {204, {}},
        {410, {}},
        {401, ApiError::signed_out()},
        {403, ApiError::removed()},
        {500, ApiError::http_status(500)}}},
      {"members",
       [&](int st) {
         return outcome("GET", s + "/members", Reply{st, "{}"}, members);
       },
       {{200, {}},
        {401, ApiError::signed_out()},
        {403, ApiError::removed()},
        {410, ApiError::ended()},
        {204, ApiError::http_status(204)}}},
      {"role",
       [&](int st) {
         return outcome("POST", s + "/members/5/role", Reply{st, "{}"}, role);
       },
       {{200, {}},
        {401, ApiError::signed_out()},
        {403, ApiError::removed()},
        {410, ApiError::http_status(410)},
        {204, ApiError::http_status(204)}}},
      {"rule",
       [&](int st) {
         return outcome("POST", s + "/settings", Reply{st, "{}"}, rule);
       },
       {{200, {}}, {401, ApiError::signed_out()}, {403, ApiError::removed()}, {410, ApiError::http_status(410)}}},
  };
  for (const Case& c : kCases) {
    for (const auto& [status, want] : c.statuses) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
      EXPECT_EQ(c.run(status), want);
    }
  }
}

TEST_F(Calls, SessionCallsRefuseBadInputWithoutSending) {
  const std::string bad = "tksession-00000000000/";
  EXPECT_EQ(api_->end_session(kTok, bad).error(), ApiError::unexpected("sid"));
  EXPECT_EQ(api_->members(kTok, bad).error(), ApiError::unexpected("sid"));
  EXPECT_EQ(api_->set_host_rule(kTok, bad, true).error(), ApiError::unexpected("sid"));
  // Each row has one bad part: a uid of 0, the role owner, which cannot be given this way, a
  // capital letter, or a bad session id. All four give the same error, so the text does not say
  // which part was wrong.
  for (const auto& [uid, role, sid] : {std::tuple<int64_t, const char*, std::string>{0, "cohost", kSid},
                                       {5, "owner", kSid},
                                       {5, "Musician", kSid},
                                       {5, "musician", bad}}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(api_->set_member_role(kTok, sid, uid, role).error(), ApiError::unexpected("bad role change"));
  }
  // The slash in the bad id would have changed the request's path, so it has to be refused before
  // the path is built and sent.
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(Calls, SessionLifeOnTheLocalService) {
  svc_.set_members(kSid, R"([{"uid":5,"name":"Bo\u001b[2J","handle":"bo","role":"musician",
                             "avatar":"https://)" +
                             D + R"(/media/a/b.png"},
                            {"uid":6,"name":"Cy","role":"listener","avatar":"https://evil.example/media/x.png"},
                            {"name":"no uid"}])");
  svc_.add_session(session_json(kSid));
  auto list = api_->members(kTok, kSid);
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Bo[2J");
  EXPECT_EQ((*list)[0].avatar, "https://" + D + "/media/a/b.png");
  EXPECT_EQ((*list)[1].avatar, "");

  ASSERT_TRUE(api_->set_member_role(kTok, kSid, 5, "cohost"));
  EXPECT_EQ(svc_.last_request()->body, R"({"role":"cohost"})");
  EXPECT_EQ(svc_.last_request()->path, "/session/api/sessions/" + kSid + "/members/5/role");
  // Read back from the service, so this shows that the change was applied and not just accepted.
  EXPECT_EQ((*api_->members(kTok, kSid))[0].role, "cohost");

  // The call returns the rule that is now in force, taken from the answer. When the answer does
  // not say, as with the scripted "{}" below, the value that was sent is returned.
  EXPECT_EQ(api_->set_host_rule(kTok, kSid, true), true);
  EXPECT_EQ(svc_.last_request()->body, R"({"host_owner_decides":true})");
  svc_.push("POST", "/session/api/sessions/" + kSid + "/settings", Reply{200, "{}"});
  EXPECT_EQ(api_->set_host_rule(kTok, kSid, false), false);  // the value sent

  EXPECT_TRUE(api_->end_session(kTok, kSid));
  EXPECT_TRUE(api_->end_session(kTok, kSid));  // already ended: 410, still success
  // An ended session no longer appears in the list, and ending it a second time above did not
  // bring it back.
  EXPECT_TRUE(api_->sessions(kTok)->sessions.empty());
  EXPECT_EQ(api_->end_session("other", kSid).error(), ApiError::signed_out());
}

// ---- Invitations ----

TEST_F(Calls, InviteTable) {
  // The four users each lead to a different outcome: bo is invited, cy is admitted straight away,
  // di is blocked with no message and ed is blocked with one.
  svc_.add_session(session_json(kSid));
  svc_.add_user(R"({"uid":11,"handle":"bo"})");
  svc_.add_user(R"({"uid":12,"handle":"cy","admit":true})");
  svc_.add_user(R"({"uid":13,"handle":"di","blocked":true})");
  svc_.add_user(R"({"uid":14,"handle":"ed","blocked":true,"message":"Ed takes invites from contacts\u0007."})");
  struct Case {
    const char* name;
    std::string handle, role;
    std::string result;  // or the error's text
    bool ok;
    bool sent;
  };
  // The rows share the service's state and must run in this order: "again_already_invited" fails
  // because the first row invited bo. A block is a successful result starting with "blocked:",
  // followed by the service's message or a default sentence. The handle is checked before the
  // role, so a row with both wrong reports the handle, and roles must match in lower case.
  const Case kCases[] = {
      {"invited", " @Bo ", "musician", "invited", true, true},
      {"admitted", "cy", "listener", "admitted", true, true},
      {"blocked_default", "di", "cohost",
       "blocked:They only take invites from contacts - send a contact request or share the link.", true, true},
      {"blocked_message", "ed", "cohost", "blocked:Ed takes invites from contacts.", true, true},
      {"again_already_invited", "bo", "musician", "They already have an invite to this session.", false, true},
      {"unknown_handle", "zz", "musician", "Nobody on Quorvel has that handle.", false, true},
      {"bad_handle_before_role", "no way!", "owner", "That is not a Quorvel handle", false, false},
      {"owner_role", "bo", "owner", "bad invite", false, false},
      {"capital_role", "bo", "Cohost", "bad invite", false, false},
      {"empty_role", "bo", "", "bad invite", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = svc_.requests().size();
    const auto got = api_->invite(kTok, kSid, c.handle, c.role);
    // Separates refusals made by the client from those made by the service: both are errors, but
    // just the latter cost a request.
    EXPECT_EQ(svc_.requests().size() - before, c.sent ? 1u : 0u);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ApiError::unexpected(c.result));
    }
  }
  // The first request belongs to the first row, where " @Bo " was trimmed, lost its "@" and was
  // put in lower case before sending.
  EXPECT_EQ(Json::parse(svc_.requests().front().body), (Json{{"handle", "bo"}, {"role", "musician"}}));
  EXPECT_EQ(api_->invite(kTok, "bad", "bo", "musician").error(), ApiError::unexpected("bad invite"));

  // Status words that are not "admitted" read as "invited"; other 403s go through the
  // common mapping.
  const std::string path = "/session/api/sessions/" + kSid + "/invite";
  // A capital letter, a missing status and a number all read as "invited". Claiming less is the
  // careful choice: "admitted" would tell the user that the person is already in.
  for (const char* body : {R"({"status":"Admitted"})", R"({})", R"({"status":1})"}) {
    svc_.push("POST", path, Reply{200, body});
    EXPECT_EQ(api_->invite(kTok, kSid, "bo", "musician"), "invited") << body;
  }
  // A 403 on an invitation is not always a block. This code has a sentence of its own and comes
  // back as an error, not as a "blocked:" result.
  svc_.push("POST", path, Reply{403, R"({"error":"not_manager"})"});
  EXPECT_EQ(api_->invite(kTok, kSid, "bo", "musician").error(),
            ApiError::unexpected("Only the owner and co-hosts can invite people."));

  // Withdrawing: what the local service holds open, then the bounds.
  EXPECT_TRUE(api_->withdraw_invite(kTok, kSid, 11));
  EXPECT_EQ(svc_.last_request()->path, "/session/api/sessions/" + kSid + "/invites/11/withdraw");
  EXPECT_EQ(svc_.last_request()->body, "{}");
  EXPECT_EQ(api_->withdraw_invite(kTok, kSid, 11).error(),
            ApiError::unexpected("That invite is no longer there.").because(ApiError::Why::kGone));
  const size_t before = svc_.requests().size();
  EXPECT_EQ(api_->withdraw_invite(kTok, kSid, 0).error(), ApiError::unexpected("bad invite"));
  // One more than 2,147,483,647, the largest signed 32-bit number. Together with the refused 0,
  // this marks both ends of the uids accepted here.
  EXPECT_EQ(api_->withdraw_invite(kTok, kSid, 2'147'483'648).error(), ApiError::unexpected("bad invite"));
  EXPECT_EQ(api_->withdraw_invite(kTok, "bad", 11).error(), ApiError::unexpected("bad invite"));
  EXPECT_EQ(svc_.requests().size(), before);
}

TEST_F(Calls, InviteListAndAnswers) {
  for (int i = 0; i < 60; ++i) svc_.add_invite(R"({"sid":")" + sid_n(i) + R"(","title":"S"})");
  // Added last, behind 60 valid ones, so it lies beyond the 50 that are looked at and does not
  // affect the size.
  svc_.add_invite(R"({"sid":"bad"})");
  auto list = api_->invites(kTok);
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(list->size(), 50u);

  // Accepting and declining differ just in the last part of the path; both send an empty object as
  // the body.
  ASSERT_TRUE(api_->answer_invite(kTok, sid_n(0), true));
  EXPECT_EQ(svc_.last_request()->path, "/session/api/invites/" + sid_n(0) + "/accept");
  EXPECT_EQ(svc_.last_request()->body, "{}");
  ASSERT_TRUE(api_->answer_invite(kTok, sid_n(1), false));
  EXPECT_EQ(svc_.last_request()->path, "/session/api/invites/" + sid_n(1) + "/decline");
  // Declining used the invitation up, so changing the answer afterwards fails with the same kGone
  // reason as a second withdrawal.
  EXPECT_EQ(api_->answer_invite(kTok, sid_n(1), true).error(),
            ApiError::unexpected("That invite is no longer there.").because(ApiError::Why::kGone));
  EXPECT_EQ(api_->answer_invite(kTok, "bad", true).error(), ApiError::unexpected("sid"));
  EXPECT_EQ(api_->invites(kTok)->size(), 50u);  // 58 valid left, 50 looked at

  struct Case {
    const char* name;
    std::string body;
    size_t n;
  };
  // The list may come bare or under "invites". Other JSON that parses gives an empty list and no
  // error, as it does for sessions.
  const Case kCases[] = {
      {"bare_array", "[" + std::string(R"({"sid":")") + kSid + R"("}])", 1},
      {"object_without_invites", R"({"other":[]})", 0},
      {"invites_not_array", R"({"invites":{"sid":"x"}})", 0},
      {"not_json_object", R"("text")", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    svc_.push("GET", "/session/api/invites", Reply{200, c.body});
    auto got = api_->invites(kTok);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->size(), c.n);
  }
  svc_.push("GET", "/session/api/invites", Reply{401, "{}"});
  EXPECT_EQ(api_->invites(kTok).error(), ApiError::signed_out());
}

// ---- End-to-end calls ----

TEST_F(Calls, E2eTicketAndStatement) {
  svc_.add_session(session_json(kSid));
  // Both values pass the character check: "." and "_" are allowed, while the table below refuses
  // "+" and "/".
  svc_.set_e2e(kSid, "tk.1", "st_1");
  EXPECT_EQ(api_->e2e_ticket(kTok, kSid), "tk.1");
  EXPECT_EQ(api_->e2e_state(kTok, kSid), "st_1");
  EXPECT_EQ(svc_.last_request()->method, "GET");

  const std::string ticket = "/session/api/sessions/" + kSid + "/e2e/ticket";
  const std::string state = "/session/api/sessions/" + kSid + "/e2e/state";
  const auto get_ticket = [&] { return api_->e2e_ticket(kTok, kSid); };
  const auto get_state = [&] { return api_->e2e_state(kTok, kSid); };
  struct Case {
    const char* name;
    bool is_ticket;
    Reply reply;
    std::optional<ApiError> error;
  };
  const auto body = [](const char* key, const std::string& v) { return Json{{key, v}}.dump(); };
  // The length limits are tried from both sides: 2048 characters for a ticket and 4096 for a
  // statement pass, and one more fails. An empty ticket is refused as well, so a caller that gets
  // a ticket can count on it holding something. Bad content is reported by the field's name,
  // without the value.
  const Case kCases[] = {
      {"ticket_2048", true, Reply{200, body("ticket", std::string(2048, 'a'))}, std::nullopt},
      {"ticket_2049", true, Reply{200, body("ticket", std::string(2049, 'a'))}, ApiError::unexpected("ticket")},
      {"ticket_plus", true, Reply{200, body("ticket", "a+b")}, ApiError::unexpected("ticket")},
      {"ticket_slash", true, Reply{200, body("ticket", "a/b")}, ApiError::unexpected("ticket")},
      {"ticket_empty", true, Reply{200, body("ticket", "")}, ApiError::unexpected("ticket")},
      {"ticket_403", true, Reply{403, "{}"}, ApiError::removed()},
      {"ticket_401", true, Reply{401, "{}"}, ApiError::signed_out()},
      {"statement_4096", false, Reply{200, body("statement", std::string(4096, 'b'))}, std::nullopt},
      {"statement_4097", false, Reply{200, body("statement", std::string(4097, 'b'))},
       ApiError::unexpected("statement")},
      {"statement_410", false, Reply{410, "{}"}, ApiError::http_status(410)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A ticket is asked for with POST and the statement with GET, so the scripted answer has to be
    // registered under the matching method.
    const auto got =
        c.is_ticket ? outcome("POST", ticket, c.reply, get_ticket) : outcome("GET", state, c.reply, get_state);
    EXPECT_EQ(got, c.error);
  }
  EXPECT_EQ(api_->e2e_ticket(kTok, "bad").error(), ApiError::unexpected("sid"));
  EXPECT_EQ(api_->e2e_state(kTok, "bad").error(), ApiError::unexpected("sid"));
}

TEST_F(Calls, E2eTicketSendsTheClientDescription) {
  svc_.push("POST", "/session/api/sessions/" + kSid + "/e2e/ticket", Reply{200, R"({"ticket":"t"})"});
  ASSERT_TRUE(api_->e2e_ticket(kTok, kSid));
  const std::string sent = svc_.last_request()->body;
  // {"e2e":2,"inst":...} once the installation tag is set at start-up, else "{}".
  if (E2E_CLIENT.get()) {
    EXPECT_EQ(Json::parse(sent), (Json{{"e2e", 2}, {"inst", std::string(*E2E_CLIENT.get())}}));
  } else {
    EXPECT_EQ(sent, "{}");
  }
}

TEST_F(Calls, E2eRemovedAndDeviceKey) {
  svc_.add_session(session_json(kSid));
  ASSERT_TRUE(api_->e2e_removed(kTok, kSid, 5, 9));
  // The arguments are the uid and then the epoch, but the keys are sent in sorted order, so the
  // epoch comes first in the text.
  EXPECT_EQ(svc_.last_request()->body, R"({"epoch":9,"uid":5})");
  const std::string removed = "/session/api/sessions/" + kSid + "/e2e/removed";
  const auto report = [&] { return api_->e2e_removed(kTok, kSid, 5, 9); };
  // This report has no special meaning for 401 or 403: they come back as plain statuses, not as
  // signed out or removed. A 204 counts as a failure too.
  for (int st : {401, 403, 204})
    EXPECT_EQ(outcome("POST", removed, Reply{st, "{}"}, report), ApiError::http_status(st));
  EXPECT_EQ(api_->e2e_removed(kTok, "bad", 5, 9).error(), ApiError::unexpected("sid"));

  auto key = api_->e2e_register_key(kTok, std::string(43, 'K'), std::string(22, 'D'), "inst-1");
  ASSERT_TRUE(key) << key.error().display();
  // The local service answers a registration with 201, and the 200 row below shows that both count
  // as success.
  EXPECT_EQ(*key, (DeviceKeyAnswer{"pending", "QV-1234", "ab12 cd34 ef56 7890"}));  // the local service's 201
  EXPECT_EQ(Json::parse(svc_.last_request()->body),
            (Json{{"did", std::string(22, 'D')}, {"inst", "inst-1"}, {"key", std::string(43, 'K')}}));

  const std::string path = "/session/api/e2e/device-key";
  struct Case {
    const char* name;
    Reply reply;
    std::optional<DeviceKeyAnswer> want;
    std::optional<ApiError> error;
  };
  // Each field is cleaned on its own, and one that is not a text becomes empty. The code loses its
  // underscore and is cut to 9: "ABCD_EFGH123" gives "ABCDEFGH1". The fingerprint loses its colons
  // and keeps its spaces. The status loses the control character and is cut to 10, leaving
  // "ok[31mvery". Here 401 means signed out, but 403 is a plain status.
  const Case kCases[] = {
      {"200", Reply{200, R"({"status":"confirmed","code":"AB-12","fingerprint":"AB cd"})"},
       DeviceKeyAnswer{"confirmed", "AB-12", "AB cd"}, std::nullopt},
      {"code_underscore", Reply{200, R"({"code":"ABCD_EFGH123"})"}, DeviceKeyAnswer{"", "ABCDEFGH1", ""},
       std::nullopt},
      {"fingerprint_colons", Reply{200, R"({"fingerprint":"AB:CD EF:01 23:45 67:89 AB"})"},
       DeviceKeyAnswer{"", "", "ABCD EF01 2345 6789 AB"}, std::nullopt},
      {"status_cut_and_cleaned", Reply{200, R"({"status":"ok\u001b[31mverylong"})"},
       DeviceKeyAnswer{"ok[31mvery", "", ""}, std::nullopt},
      {"not_strings", Reply{200, R"({"status":1,"code":[],"fingerprint":null})"}, DeviceKeyAnswer{}, std::nullopt},
      // A success whose answer does not read is no empty record.
      {"not_json", Reply{201, "<html>", "text/html"}, std::nullopt,
       ApiError::unexpected("the answer could not be read")},
      {"401", Reply{401, "{}"}, std::nullopt, ApiError::signed_out()},
      {"403", Reply{403, "{}"}, std::nullopt, ApiError::http_status(403)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    svc_.push("POST", path, c.reply);
    // These short values get past the client, so the outcome depends on the scripted answer alone.
    const auto got = api_->e2e_register_key(kTok, "k", "d", "i");
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

TEST_F(Calls, ReportEvidence) {
  // The bundle is passed through as it is; the check below compares the whole sent object with it.
  const Json bundle{{"v", 1}, {"frames", Json::array({"a", "b"})}};
  // The result is the service's verdict on the evidence, so false means delivered but not
  // verified, and a failed delivery is an error.
  EXPECT_EQ(api_->report_evidence(kTok, "rep-1_A", bundle), true);
  EXPECT_EQ(svc_.last_request()->path, "/session/api/door/reports/rep-1_A/evidence");
  EXPECT_EQ(Json::parse(svc_.last_request()->body), bundle);
  svc_.set_evidence_verified(false);
  EXPECT_EQ(api_->report_evidence(kTok, "rep-1_A", bundle), false);

  const std::string path = "/session/api/door/reports/report1/evidence";
  struct Case {
    const char* name;
    Reply reply;
    std::optional<bool> verified;
    std::optional<ApiError> error;
  };
  // Just 201 counts as delivered; a 200 is an error even when it says verified. The verdict must
  // be the boolean true, so a missing field or the text "true" reads as false.
  const Case kCases[] = {
      {"201_no_verified", Reply{201, "{}"}, false, std::nullopt},
      {"201_verified_string", Reply{201, R"({"verified":"true"})"}, false, std::nullopt},
      {"200_is_status", Reply{200, R"({"verified":true})"}, std::nullopt, ApiError::http_status(200)},
      {"401_is_status", Reply{401, "{}"}, std::nullopt, ApiError::http_status(401)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    svc_.push("POST", path, c.reply);
    const auto got = api_->report_evidence(kTok, "report1", bundle);
    // Tests whether a verdict is expected, not what it is: a row that expects false also comes in
    // here.
    if (c.verified) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.verified);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    }
  }
  const size_t before = svc_.requests().size();
  // One rule with the ids of clip offers: 6 to 64 of letters, digits, "-" and "_".
  for (const std::string& rid : {std::string(), std::string("r1"), std::string("rep-1"), std::string(65, 'a'),
                                 std::string("a.b123"), std::string("a/b123")}) {
    // The first three are too short, "rep-1" by a single character, and the fourth is one too
    // long. The last two have an allowed length and fail for the "." and the "/" alone.
    SCOPED_TRACE(rid);
    EXPECT_EQ(api_->report_evidence(kTok, rid, bundle).error(), ApiError::unexpected("rid"));
  }
  EXPECT_EQ(svc_.requests().size(), before);
  // The verdict was switched to false earlier in this test and stays that way on the service, so
  // it has to be set back before true is expected.
  svc_.set_evidence_verified(true);
  for (const std::string& rid : {std::string("abcdefghijklm"), std::string(64, 'z')}) {
    EXPECT_EQ(api_->report_evidence(kTok, rid, bundle), true) << rid;
    // An id accepted for evidence must also be accepted inside the upload address of a clip offer.
    // Checking both with the same id keeps the two rules from drifting apart.
    EXPECT_TRUE(door::parse_clip_offer(Json{
        {"clip", {{"upload_url", testkit::Service::base_url() + "/session/api/door/reports/" + rid + "/clip"}}}}))
        << rid;
  }
}

}  // namespace
}  // namespace qv_engine::signin
