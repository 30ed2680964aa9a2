// The people commands (invitations, people search, contacts, the inbox, blocks and
// privacy) through the real dispatcher against the local service.
#include "app/people/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/applog.hpp"
#include "app/chat/commands.hpp"
#include "app/core/keychain.hpp"
#include "base/seams.hpp"
#include "app/call_capture.hpp"
#include "app/command_fixture.hpp"
#include "app/home.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/service.hpp"

namespace qv_app::people {
namespace {

using Json = nlohmann::json;
using qv_test::Replies;

using qv_test::kSid;
using qv_test::kToken;
// A 1x1 PNG's first bytes are enough for the picture check.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-picture";

// Gives the full address on the local service, while put_file takes only the path.
// avatar_at("a.png") therefore names the file that SetUp puts at "/media/a.png"; a name without a
// file there has no picture to fetch.
std::string avatar_at(const std::string& name) { return testkit::Service::base_url() + "/media/" + name; }

// Starts each test with the people commands on the fixture's dispatcher and one picture on the
// service. Signing in is left to the test, because several drop the token midway to see what a
// command answers without it.
class PeopleCommands : public qv_test::CommandFixture {
 public:
  // Set in the constructor because GoogleTest builds the fixture before it calls SetUp, so the
  // base's SetUp already finds the flag.
  PeopleCommands() { keychain_file_ = true; }
  void SetUp() override {
    // The base goes first; the people commands are then added to its dispatcher and work on its
    // app_.
    CommandFixture::SetUp();
    service_.put_file("/media/a.png", kPng);
    add_people_commands(open_dispatcher(), app_);
  }
  // Puts the token in memory only. A test that needs it in the keychain as well must save it there
  // itself, as the last test does. Calling this again brings back a token that was reset.
  void sign_in() { app_->token = core::DeviceToken{kToken, "Ada Test", "ada"}; }
};

// The four users give the four outcomes: Bob is simply invited, Cara is admitted at once, Dee is
// blocked with the service's message, and Eli is blocked without one.
TEST_F(PeopleCommands, InviteByHandleAndWithdraw) {
  sign_in();
  service_.add_user(Json{{"uid", 7}, {"handle", "bob"}, {"name", "Bob"}}.dump());
  service_.add_user(Json{{"uid", 8}, {"handle", "cara"}, {"name", "Cara"}, {"admit", true}}.dump());
  service_.add_user(
      Json{{"uid", 9}, {"handle", "dee"}, {"name", "Dee"}, {"blocked", true}, {"message", "Dee takes no invites"}}
          .dump());
  service_.add_user(Json{{"uid", 10}, {"handle", "eli"}, {"name", "Eli"}, {"blocked", true}}.dump());

  EXPECT_EQ(ok("session_invite", {{"sid", kSid}, {"handle", " @Bob"}, {"role", "musician"}}), "invited");
  // The handle is cleaned before it is sent: " @Bob" loses its space and its "@" and becomes lower
  // case.
  EXPECT_EQ(Json::parse(service_.last_request()->body)["handle"], "bob");
  EXPECT_EQ(ok("session_invite", {{"sid", kSid}, {"handle", "cara"}, {"role", "listener"}}), "admitted");
  EXPECT_EQ(ok("session_invite", {{"sid", kSid}, {"handle", "dee"}, {"role", "cohost"}}),
            "blocked:Dee takes no invites");
  // Without the service's own message the client's words follow the prefix.
  EXPECT_TRUE(ok("session_invite", {{"sid", kSid}, {"handle", "eli"}, {"role", "cohost"}})
                  .get<std::string>()
                  .starts_with("blocked:"));

  // Refused before anything is sent.
  const size_t before = requests();
  // "host" is no role to invite someone to, though "musician", "listener" and "cohost" were taken
  // above.
  EXPECT_EQ(err("session_invite", {{"sid", kSid}, {"handle", "bob"}, {"role", "host"}}), "bad invite");
  // Spaces around a handle are trimmed, but those inside it are not, so "b o b" is refused instead
  // of being joined into "bob".
  EXPECT_EQ(err("session_invite", {{"sid", kSid}, {"handle", "b o b"}, {"role", "musician"}}),
            "That is not a Quorvel handle");
  EXPECT_EQ(err("invite_withdraw", {{"sid", kSid}, {"uid", 0}}), "bad invite");
  // 2147483648 is one more than a signed 32-bit number can hold. With the 0 above, it tries a uid
  // just outside each end of the range.
  EXPECT_EQ(err("invite_withdraw", {{"sid", kSid}, {"uid", 2147483648LL}}), "bad invite");
  // 21 characters is one short of the 22 that the session ids built further down have.
  EXPECT_EQ(err("invite_answer", {{"sid", std::string(21, 'a')}, {"accept", true}}), "sid");
  // An unchanged count shows that the five refusals came from the client; the error texts alone
  // would not tell.
  EXPECT_EQ(requests(), before);

  EXPECT_TRUE(ok("invite_withdraw", {{"sid", kSid}, {"uid", 7}}).is_null());
  EXPECT_EQ(service_.last_request()->path, "/session/api/sessions/" + kSid + "/invites/7/withdraw");
}

TEST_F(PeopleCommands, InvitesListCarriesTheInvitersPicture) {
  sign_in();
  for (int i = 0; i < 3; ++i)
    service_.add_invite(
        Json{{"sid", "tksession-00000000000" + std::to_string(i + 2)},
             {"title", "Set " + std::to_string(i)},
             {"role", "musician"},
             {"from", {{"uid", 5}, {"name", "Fay"}, {"handle", "fay"}, {"avatar", avatar_at("a.png")}}},
             {"owner", {{"uid", 6}, {"name", "Gus"}, {"handle", "gus"}, {"avatar", avatar_at("a.png")}}}}
            .dump());
  const Json list = ok("invites_list");
  ASSERT_EQ(list.size(), 3u);
  // Both people have the same picture address, so the difference lies in the field: the inviter's
  // picture is fetched and put inline as a data URL, while the owner's address is passed on as it
  // came.
  for (const Json& inv : list) {
    EXPECT_TRUE(inv["from"]["avatar"].get<std::string>().starts_with("data:image/png;base64,"));
    EXPECT_EQ(inv["owner"]["avatar"], avatar_at("a.png"));
  }
}

TEST_F(PeopleCommands, HandlesSearch) {
  sign_in();
  for (int i = 0; i < 12; ++i)
    service_.add_user(
        Json{{"uid", 100 + i}, {"handle", "bee" + std::to_string(i)}, {"name", "<b>Bee</b>"}}.dump());
  const Json found = ok("handles_search", {{"q", "@bee"}});
  // Twelve handles begin with "bee", but the answer ends at eight, bee0 first.
  ASSERT_EQ(found.size(), 8u);
  EXPECT_EQ(found[0]["handle"], "bee0");
  EXPECT_EQ(found[0]["name"], "<b>Bee</b>");  // text; the page shows it as such
  EXPECT_EQ(found[0]["avatar"], "");

  const size_t before = requests();
  // Trimmed, " b " is a single character, too short to search for. The answer is an empty list and
  // no request is made.
  EXPECT_EQ(ok("handles_search", {{"q", " b "}}), Json::array());
  EXPECT_EQ(requests(), before);
  app_->token.reset();
  // The same short query now fails, so the account is checked before the query's length.
  EXPECT_EQ(err("handles_search", {{"q", " b "}}), "signed_out");
}

TEST_F(PeopleCommands, ContactListsAndTheAvatarBudget) {
  sign_in();
  // The contacts share one good picture, so a missing one can only come from the place in the
  // list. The last contact alone has "nobody", which shows that its row is otherwise complete.
  for (int i = 0; i < 61; ++i)
    service_.add_contact(Json{{"uid", 200 + i},
                              {"handle", "c" + std::to_string(i)},
                              {"name", "C"},
                              {"avatar", avatar_at("a.png")},
                              {"invites", i == 60 ? "nobody" : "anyone"}}
                             .dump());
  // Absent, null, empty, blank and a lone "@" all list everyone: the request has no query.
  const std::optional<Json> kQueries[] = {std::nullopt, Json(nullptr), Json(""), Json("   "), Json("@")};
  for (const auto& q : kQueries) {
    Json args = Json::object();
    // nullopt leaves "q" out of the arguments, while Json(nullptr) passes it as null; the two are
    // separate cases.
    if (q) args["q"] = *q;
    const Json list = ok("contacts_list", args);
    ASSERT_EQ(list.size(), 61u) << args.dump();
    // Keeps the last contacts request, which is this round's. last_request() could be a picture
    // fetched after the list. The path is compared to find it, and the target, which would carry a
    // query, is what gets checked.
    std::string target;
    for (const auto& r : service_.requests())
      if (r.path == "/session/api/contacts") target = r.target;
    EXPECT_EQ(target, "/session/api/contacts");
  }
  const Json list = ok("contacts_list");
  // The budget is 60 pictures: index 59 is the last contact with one, and index 60 keeps its other
  // fields but has an empty avatar.
  EXPECT_TRUE(list[59]["avatar"].get<std::string>().starts_with("data:image/png"));
  EXPECT_EQ(list[60]["avatar"], "");
  EXPECT_EQ(list[60]["invites"], "nobody");
  EXPECT_EQ(list[60]["handle"], "c60");

  // The blocked list has the same budget: 61 blocked members, the 61st without a picture.
  Json blocked = Json::array();
  for (int i = 0; i < 61; ++i)
    blocked.push_back({{"uid", 300 + i},
                       {"handle", "x" + std::to_string(i)},
                       {"name", "X"},
                       {"avatar", avatar_at("a.png")},
                       {"blocked_at", "2026-01-02T03:04:05Z"}});
  // An entry without uid and handle is skipped and does not spoil the list: 62 are sent and 61
  // come back.
  blocked.push_back({{"name", "unreadable"}});
  service_.set("GET", "/session/api/blocks", {.body = Json{{"blocked", blocked}}.dump()});
  const Json b = ok("blocks_list");
  ASSERT_TRUE(b.is_array());
  ASSERT_EQ(b.size(), 61u);
  EXPECT_TRUE(b[59]["avatar"].get<std::string>().starts_with("data:image/png"));
  EXPECT_EQ(b[60]["avatar"], "");
  EXPECT_EQ(b[60]["blocked_at"], "2026-01-02T03:04:05Z");
  // An answer without the "blocked" list gives an empty array, not null or an error.
  service_.set("GET", "/session/api/blocks", {.body = "{}"});
  EXPECT_EQ(ok("blocks_list"), Json::array());
}

// A contact's picture is shown only when the client takes it: one of the four picture
// kinds, by its first bytes, of at most 1,048,576 bytes.
TEST_F(PeopleCommands, OnlyPicturesTheClientTakesAreShown) {
  sign_in();
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  // The 12 bytes are "RIFF", four bytes of size and "WEBP".
  const std::string riff = std::string("RIFF\x04\0\0\0WEBP", 12);
  struct Case {
    const char* file;
    std::string bytes;
    const char* shown;  // the data URL's start; empty: no picture
  };
  // The cases sit on both sides of each limit. kPng has 23 bytes, so limit.png is filled with
  // 1,048,553 more to reach exactly 1,048,576, and over.png has one byte too many. A WebP needs
  // more than its 12-byte header, so 13 bytes is the least taken, while a JPEG passes with its
  // first three.
  const Case kCases[] = {
      {"limit.png", kPng + std::string(1'048'576 - kPng.size(), 'x'), "data:image/png;base64,"},
      {"over.png", kPng + std::string(1'048'577 - kPng.size(), 'x'), ""},
      {"short.webp", riff, ""},
      {"least.webp", riff + "V", "data:image/webp;base64,"},
      {"three.jpg", "\xFF\xD8\xFF", "data:image/jpeg;base64,"},
      {"picture.bmp", "BM" + std::string(60, '\0'), ""},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    service_.put_file(std::string("/media/") + kCases[i].file, kCases[i].bytes);
    service_.add_contact(Json{{"uid", 400 + int(i)},
                              {"handle", "p" + std::to_string(i)},
                              {"name", "P"},
                              {"avatar", avatar_at(kCases[i].file)}}
                             .dump());
  }
  const Json list = ok("contacts_list");
  // A refused picture costs the contact its avatar, not its row. The loop below also relies on the
  // list keeping the order in which the contacts were added.
  ASSERT_EQ(list.size(), std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].file);
    const std::string avatar = list[i]["avatar"].get<std::string>();
    // An empty `shown` has the terminating zero as its first character, so this is false for the
    // cases that expect no picture.
    if (*kCases[i].shown) EXPECT_TRUE(avatar.starts_with(kCases[i].shown)) << avatar.substr(0, 40);
    else EXPECT_EQ(avatar, "");
  }
}

TEST_F(PeopleCommands, ContactRequestsAnswersAndRemoval) {
  sign_in();
  service_.add_user(Json{{"uid", 42}, {"handle", "hal"}, {"name", "Hal"}}.dump());
  service_.add_user(Json{{"uid", 43}, {"handle", "ivy"}, {"name", "Ivy"}, {"accepts", true}}.dump());

  // A uid wins over a handle; a handle is cleaned in the client.
  Json sent = ok("contact_request", {{"uid", 42}, {"handle", "ivy"}});
  // The body holds the uid alone; the handle "ivy" given beside it is not sent.
  EXPECT_EQ(Json::parse(service_.last_request()->body), (Json{{"uid", 42}}));
  EXPECT_EQ(sent["status"], "requested");
  EXPECT_EQ(sent["user"]["handle"], "hal");
  sent = ok("contact_request", {{"handle", "  @IVY "}});
  EXPECT_EQ(Json::parse(service_.last_request()->body), (Json{{"handle", "ivy"}}));
  // Ivy is set to accept, so her request is settled at once. That is why the outgoing list below
  // holds just the one to Hal.
  EXPECT_EQ(sent["status"], "accepted");

  // Refusals that send nothing; "Who?" needs neither the service nor an account.
  const size_t before = requests();
  EXPECT_EQ(err("contact_request", {{"uid", 0}}), "bad member");
  // Actions are matched exactly: "Accept" is refused here, while "accept" works below.
  EXPECT_EQ(err("contact_answer", {{"uid", 42}, {"action", "Accept"}}), "bad request");
  EXPECT_EQ(err("unblock_member", {{"uid", -1}}), "bad member");
  // Without a token, "Who?" can only come back if the missing member is noticed before the missing
  // account. A null handle counts as missing too.
  app_->token.reset();
  EXPECT_EQ(err("contact_request", {{"handle", nullptr}}), "Who?");
  EXPECT_EQ(err("block_member", Json::object()), "Who?");
  EXPECT_EQ(requests(), before);
  sign_in();

  service_.add_contact_request(
      true,
      Json{{"user", {{"uid", 44}, {"handle", "jo"}, {"name", "Jo"}}}, {"sent_at", "2026-01-02T03:04:05Z"}}.dump());
  const Json lists = ok("contact_requests_list");
  ASSERT_EQ(lists["incoming"].size(), 1u);
  EXPECT_EQ(lists["incoming"][0]["user"]["handle"], "jo");
  EXPECT_EQ(lists["outgoing"].size(), 1u);  // the request to Hal
  EXPECT_TRUE(ok("contact_answer", {{"uid", 44}, {"action", "accept"}}).is_null());
  // Accepting used the request up, so a second answer to it finds nothing.
  EXPECT_EQ(err("contact_answer", {{"uid", 44}, {"action", "decline"}}), "That request is no longer there.");
  // "cancel" takes back a request the user sent, here the one to Hal; "accept" above answered one
  // that came in.
  EXPECT_TRUE(ok("contact_answer", {{"uid", 42}, {"action", "cancel"}}).is_null());
  EXPECT_TRUE(ok("contact_remove", {{"uid", 44}}).is_null());

  // Blocks by uid and handle, then lifted.
  EXPECT_EQ(ok("block_member", {{"handle", "hal"}})["uid"], 42);
  EXPECT_EQ(ok("blocks_list")[0]["handle"], "hal");
  EXPECT_TRUE(ok("unblock_member", {{"uid", 42}}).is_null());
  EXPECT_EQ(err("unblock_member", {{"uid", 42}}), "This member is not blocked.");
}

TEST_F(PeopleCommands, Inbox) {
  sign_in();
  Json invites = Json::array();
  // Numbering from 10 to 54 keeps two digits at the end, so the session ids are distinct and
  // equally long.
  for (int i = 0; i < 45; ++i)
    invites.push_back({{"sid", "tksession-0000000001" + std::to_string(10 + i)},
                       {"title", "S" + std::to_string(i)},
                       {"role", "musician"},
                       {"from", {{"uid", 5}, {"handle", "fay"}, {"avatar", avatar_at("a.png")}}}});
  service_.push("GET", "/session/api/inbox",
                {.body = Json{{"invites", invites},
                              {"reminders",
                               {{{"sid", kSid},
                                 {"title", "Night drive"},
                                 {"starts_at", "2026-01-02T03:04:05Z"},
                                 {"starts_in", 999999}}}}}
                             .dump()});
  const Json inbox = ok("inbox_poll");
  // Of the 45 invitations the first 30 are kept, in the order sent.
  ASSERT_EQ(inbox["invites"].size(), 30u);
  EXPECT_EQ(inbox["invites"][0]["title"], "S0");
  EXPECT_TRUE(inbox["invites"][0]["from"]["avatar"].get<std::string>().starts_with("data:image/png"));
  EXPECT_EQ(inbox["contact_requests"], Json::array());
  ASSERT_EQ(inbox["reminders"].size(), 1u);
  // The service's 999999 is cut to 86400.
  EXPECT_EQ(inbox["reminders"][0]["starts_in"], 86400);

  // An answer with none of the three lists still gives the page all of them, empty, so it need not
  // check for missing keys.
  service_.push("GET", "/session/api/inbox", {.body = "{}"});
  EXPECT_EQ(ok("inbox_poll"),
            (Json{{"invites", Json::array()}, {"contact_requests", Json::array()}, {"reminders", Json::array()}}));
}

TEST_F(PeopleCommands, Privacy) {
  sign_in();
  // "everyone" is not taken as a setting and falls back to "contacts". The two mail settings are
  // absent and count as true; the next answer shows that a false which is sent is kept.
  service_.push("GET", "/session/api/privacy", {.body = R"({"session_invites":"everyone"})"});
  EXPECT_EQ(ok("privacy_get"),
            (Json{{"session_invites", "contacts"}, {"email_contacts", true}, {"email_sessions", true}}));
  service_.push("GET", "/session/api/privacy", {.body = R"({"email_contacts":false})"});
  EXPECT_EQ(ok("privacy_get")["email_contacts"], false);

  // The page's camelCase names become the service's snake_case ones. A null setting is left out of
  // the body, so it is not changed.
  const Json saved = ok("privacy_set", {{"emailSessions", false}, {"sessionInvites", nullptr}});
  EXPECT_EQ(Json::parse(service_.last_request()->body), (Json{{"email_sessions", false}}));
  EXPECT_EQ(saved["email_sessions"], false);
  EXPECT_EQ(ok("privacy_set", {{"sessionInvites", "nobody"}})["session_invites"], "nobody");
  // With no settings given, a request is still sent, and its body is an empty object.
  ok("privacy_set");
  EXPECT_EQ(Json::parse(service_.last_request()->body), Json::object());

  const size_t before = requests();
  EXPECT_EQ(err("privacy_set", {{"sessionInvites", "Contacts"}}), "bad setting");
  EXPECT_EQ(requests(), before);
}

TEST_F(PeopleCommands, SignedOutAnswerForgetsTheAccount) {
  struct Case {
    const char* command;
    Json args;
    std::string method, path;
  };
  // Each row names the request its command makes, so that the 401 can be set on exactly that
  // method and path. The POST row shows that a command which changes something reacts like those
  // that read.
  const Case kCases[] = {
      {"invites_list", Json::object(), "GET", "/session/api/invites"},
      {"inbox_poll", Json::object(), "GET", "/session/api/inbox"},
      {"contacts_list", Json::object(), "GET", "/session/api/contacts"},
      {"blocks_list", Json::object(), "GET", "/session/api/blocks"},
      {"privacy_get", Json::object(), "GET", "/session/api/privacy"},
      {"unblock_member", {{"uid", 5}}, "POST", "/session/api/blocks/5/unblock"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    // Needed in each round, because the round before ended with the token forgotten.
    sign_in();
    // Saved so that the keychain check below proves a removal; without this the keychain could
    // simply have been empty.
    core::save_device_token(*app_->keychain, *app_->token);
    service_.push(c.method, c.path, {.status = 401, .body = R"({"error":"signed_out"})"});
    EXPECT_EQ(err(c.command, c.args), "signed_out");
    EXPECT_FALSE(app_->token);
    EXPECT_FALSE(core::read_device_token(*app_->keychain));
    const size_t before = requests();
    // The second call finds no token and is refused in the client, with the same error and without
    // a request.
    EXPECT_EQ(err(c.command, c.args), "signed_out");
    EXPECT_EQ(requests(), before);
  }
}

}  // namespace
}  // namespace qv_app::people
