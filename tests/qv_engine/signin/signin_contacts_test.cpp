// Contacts, blocks, privacy, the inbox, people search and avatars against the local
// service: what is refused before sending, what goes on the wire (encoded queries), and
// how answers are read.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/seams.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/contacts.hpp"
#include "qv_engine/signin/service_fixture.hpp"
#include "testkit/service.hpp"

namespace qv_engine::signin::social {
namespace {

using testkit::Reply;
// SetUp registers this same token with the local service, so calls made with it count as signed
// in.
const std::string kTok = "dev-token";

// The service knows three members. Cy carries "accepts":true, so a contact request to cy is
// answered "accepted" at once, while one to max stays "requested". The tests below rely on that
// difference when they count contacts and outgoing requests.
class Social : public ServiceTest {
 protected:
  void SetUp() override {
    // The base set-up goes first because the lines after it already use svc_.
    ServiceTest::SetUp();
    svc_.add_token(kTok);
    svc_.add_user(R"({"uid":11,"handle":"bo","name":"Bo"})");
    svc_.add_user(R"({"uid":12,"handle":"cy","name":"Cy","accepts":true})");
    // This uid is 2^31 - 1, the largest one the client lets through; 2147483648 is refused further
    // down.
    svc_.add_user(R"({"uid":2147483647,"handle":"max","name":"Max"})");
  }
};

TEST(SocialRules, EncodingAndSearchText) {
  // Letters, digits, '-', '.' and '_' stay as they are. '~' is encoded too, and a space becomes
  // %20 rather than '+'.
  EXPECT_EQ(percent_encode("a~b c-._Z9"), "a%7Eb%20c-._Z9");
  // Encoding works on UTF-8 bytes, not characters: U+0418 is the two bytes D0 98, so it gives two
  // escapes.
  EXPECT_EQ(percent_encode("\u0418"), "%D0%98");
  // Outer spaces and leading '@' signs go, but the space inside the text stays.
  EXPECT_EQ(search_text("  @@ann lee  ", 40), "ann lee");
  // '~' and '+' are dropped from search text, so they do not reach the encoder.
  EXPECT_EQ(search_text("a~b+c", 40), "abc");
  EXPECT_EQ(search_text(std::string(60, 'x'), 40), std::string(40, 'x'));
  // The setting is matched exactly, case included; an unknown or empty value falls back to
  // "contacts".
  EXPECT_EQ(clean_invite_setting("Anyone"), "contacts");
  EXPECT_EQ(clean_invite_setting("nobody"), "nobody");
  EXPECT_EQ(clean_invite_setting(""), "contacts");
}

TEST_F(Social, ContactSearchIsEncoded) {
  svc_.add_contact(R"({"uid":11,"handle":"bo","name":"Bo Lee","invites":"nobody"})");
  svc_.add_contact(R"({"uid":13,"handle":"ann","name":"Ann"})");
  // Each pair is what was typed and the full request target. Text that cleans to nothing sends no
  // q at all. What is left of "@ @" is one space, which is not trimmed again and goes out as
  // q=%20. Sixty letters are cut to 40.
  const std::pair<std::string, std::string> kCases[] = {
      {"", "/session/api/contacts"},
      {"  @@ ", "/session/api/contacts"},
      {"@ @", "/session/api/contacts?q=%20"},
      {"bo lee", "/session/api/contacts?q=bo%20lee"},
      {"a~+b", "/session/api/contacts?q=ab"},
      {"\u0418\u0432\u0430\u043d", "/session/api/contacts?q=%D0%98%D0%B2%D0%B0%D0%BD"},
      {std::string(60, 'z'), "/session/api/contacts?q=" + std::string(40, 'z')},
  };
  for (const auto& [query, target] : kCases) {
    ASSERT_TRUE(api_->contacts(kTok, query)) << query;
    // target includes the query string; the checks elsewhere that use path see the part before it.
    EXPECT_EQ(svc_.last_request()->target, target) << query;
  }
  auto all = api_->contacts(kTok, "");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].invites, "nobody");
  // Ann was added without "invites", so the default is read.
  EXPECT_EQ((*all)[1].invites, "contacts");
  // "bo l" is in no handle here; it finds Bo Lee by name, whatever the case.
  auto bo = api_->contacts(kTok, "bo l");
  ASSERT_EQ(bo->size(), 1u);
  EXPECT_EQ((*bo)[0].user.uid, 11);

  // The list holds 600 entries, the first without a handle. 499 come back, so the limit of 500
  // applies to the entries read, before unusable ones are skipped; if it counted kept entries, the
  // result would be 500.
  Json many = Json::array();
  many.push_back({{"uid", 1}, {"name", "no handle"}});
  for (int i = 0; i < 599; ++i) many.push_back({{"uid", i + 2}, {"handle", "h" + std::to_string(i)}});
  svc_.push("GET", "/session/api/contacts", Reply{200, Json{{"contacts", many}}.dump()});
  EXPECT_EQ(api_->contacts(kTok, "")->size(), 499u);
}

TEST_F(Social, RequestsAnswersAndRemoval) {
  // The request count is taken first so that the comparison after the refusals proves none of them
  // reached the service.
  const size_t before = svc_.requests().size();
  // One value below each end of the range and one just above it: a uid must lie in 1..2147483647.
  for (int64_t uid : {int64_t(0), int64_t(-3), int64_t(2147483648)}) {
    EXPECT_EQ(api_->contact_request(kTok, MemberRef::by_uid(uid)).error(), ApiError::unexpected("bad member"));
    EXPECT_EQ(api_->contact_remove(kTok, uid).error(), ApiError::unexpected("bad member"));
    EXPECT_EQ(api_->unblock(kTok, uid).error(), ApiError::unexpected("bad member"));
  }
  EXPECT_EQ(api_->contact_request(kTok, MemberRef::by_handle("no way!")).error(),
            ApiError::unexpected("That is not a Quorvel handle"));
  // Actions are matched exactly. "accept" and "decline" are used below, while another case,
  // another word or an empty string is refused, since the action becomes part of the path.
  for (const char* action : {"Accept", "reject", ""})
    EXPECT_EQ(api_->contact_answer(kTok, 11, action).error(), ApiError::unexpected("bad request"));
  // A bad uid here gives "bad request", not the "bad member" of the calls above.
  EXPECT_EQ(api_->contact_answer(kTok, 0, "accept").error(), ApiError::unexpected("bad request"));
  EXPECT_EQ(svc_.requests().size(), before);

  auto sent = api_->contact_request(kTok, MemberRef::by_uid(2147483647));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(Json::parse(svc_.last_request()->body), Json({{"uid", 2147483647}}));
  EXPECT_EQ(sent->status, "requested");
  EXPECT_EQ(sent->user.handle, "max");
  // The handle is trimmed, loses its '@' and is lowercased before it is sent. Because cy accepts
  // at once, cy is already a contact when the lists are counted below.
  auto accepted = api_->contact_request(kTok, MemberRef::by_handle(" @Cy "));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(Json::parse(svc_.last_request()->body), Json({{"handle", "cy"}}));
  EXPECT_EQ(accepted->status, "accepted");
  // "nobody" is a well-formed handle, so unlike "no way!" it passes the local check and is looked
  // up.
  EXPECT_EQ(api_->contact_request(kTok, MemberRef::by_handle("nobody")).error().text,
            "Nobody on Quorvel has that handle.");

  // The statuses are spliced in as raw JSON, so two are strings and the last is a number. Whatever
  // is not exactly "accepted" reads as "requested", so an odd answer cannot make someone look like
  // a contact.
  for (const char* status : {R"("Accepted")", R"("maybe")", "1"}) {
    // These canned replies leave no request to bo behind at the service; the single outgoing entry
    // counted below depends on that.
    svc_.push("POST", "/session/api/contacts/requests",
              Reply{200, std::string(R"({"status":)") + status + R"(,"user":{"uid":1}})"});
    auto r = api_->contact_request(kTok, MemberRef::by_uid(11));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "requested") << status;
    EXPECT_EQ(r->user, User{});  // no handle: the empty user
  }

  // The true flag files the request as incoming.
  svc_.add_contact_request(true, R"({"user":{"uid":11,"handle":"bo"},"sent_at":"2026-01-01T00:00:00Z"})");
  svc_.add_contact_request(true, R"({"user":{"uid":14}})");  // no handle: skipped
  auto lists = api_->contact_requests(kTok);
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->incoming.size(), 1u);
  EXPECT_EQ(lists->incoming[0].sent_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(lists->outgoing.size(), 1u);  // max
  // Accepting turns bo's request into a contact, which the next count and the removal build on.
  ASSERT_TRUE(api_->contact_answer(kTok, 11, "accept"));
  EXPECT_EQ(svc_.last_request()->path, "/session/api/contacts/requests/11/accept");
  EXPECT_EQ(api_->contacts(kTok, "")->size(), 2u);  // cy and bo
  ASSERT_TRUE(api_->contact_remove(kTok, 11));
  EXPECT_EQ(svc_.last_request()->path, "/session/api/contacts/11/remove");
  EXPECT_EQ(api_->contacts(kTok, "")->size(), 1u);
  // The uid and action are valid, so this goes out and fails because no request from 99 exists.
  EXPECT_EQ(api_->contact_answer(kTok, 99, "decline").error().text, "That request is no longer there.");
}

TEST_F(Social, BlocksPrivacyAndInbox) {
  // The block is asked for by handle, and the answer names the member, here with uid 11.
  auto blocked = api_->block(kTok, MemberRef::by_handle("bo"));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->uid, 11);
  // Blocks are fetched as plain JSON and read by a separate parser, as the inbox is below.
  auto list = api_->get_json(kTok, "/session/api/blocks");
  ASSERT_TRUE(list);
  const auto blocks = parse_blocks(*list);
  ASSERT_EQ(blocks.size(), 1u);
  // The test sets no time; the local service supplies this fixed one.
  EXPECT_EQ(blocks[0].blocked_at, "2026-01-02T03:04:05Z");
  ASSERT_TRUE(api_->unblock(kTok, 11));
  // The first unblock removed the entry, so repeating it is an error rather than a silent success.
  EXPECT_EQ(api_->unblock(kTok, 11).error().text, "This member is not blocked.");

  // Writing an unknown setting is refused, whereas parse_privacy below reads the same word as
  // "contacts".
  EXPECT_EQ(api_->set_privacy(kTok, "Anyone", std::nullopt, std::nullopt).error(),
            ApiError::unexpected("bad setting"));
  // A nullopt argument is left out of the body, so settings that are not named stay as they were;
  // the answer still carries all three.
  auto p = api_->set_privacy(kTok, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(Json::parse(svc_.last_request()->body), Json({{"email_sessions", false}}));
  EXPECT_EQ(*p, (Privacy{"contacts", true, false}));
  // With nothing to change, an empty object is still sent.
  ASSERT_TRUE(api_->set_privacy(kTok, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(svc_.last_request()->body, "{}");
  EXPECT_EQ(api_->set_privacy(kTok, "nobody", true, true)->session_invites, "nobody");
  EXPECT_EQ(parse_privacy(Json::object()), (Privacy{"contacts", true, true}));
  // "no" is a string, not a boolean, so it does not switch the setting off and the default true
  // stands.
  EXPECT_EQ(parse_privacy(Json::parse(R"({"session_invites":"Anyone","email_contacts":"no"})")),
            (Privacy{"contacts", true, true}));

  // Of the four reminders two survive. starts_in is clamped to a day either way, so 100000 becomes
  // 86400, and the control character leaves the title.
  svc_.add_reminder(
      R"({"sid":"tksession-000000000009","title":"Jam\u0007","starts_at":"2026-01-01T10:00:00Z","starts_in":100000})");
  // A title that is not text becomes "A session", and a session that has already started is kept
  // with a negative time.
  svc_.add_reminder(R"({"sid":"tksession-000000000008","title":7,"starts_in":-100000})");
  // A fractional starts_in drops the whole reminder.
  svc_.add_reminder(R"({"sid":"tksession-000000000007","starts_in":12.5})");
  // This sid has 13 digits instead of 12, so the reminder is dropped.
  svc_.add_reminder(R"({"sid":"tksession-0000000000061","starts_in":1})");
  svc_.add_contact_request(true, R"({"user":{"uid":11,"handle":"bo"}})");
  svc_.add_invite(R"({"sid":"tksession-000000000005","from":{"handle":"bo"}})");
  auto answer = api_->get_json(kTok, "/session/api/inbox");
  ASSERT_TRUE(answer);
  const Inbox in = parse_inbox(*answer);
  ASSERT_EQ(in.reminders.size(), 2u);
  EXPECT_EQ(in.reminders[0].title, "Jam");
  EXPECT_EQ(in.reminders[0].starts_in_s, 86'400);
  EXPECT_EQ(in.reminders[1].title, "A session");
  EXPECT_EQ(in.reminders[1].starts_in_s, -86'400);
  EXPECT_EQ(in.contact_requests.size(), 1u);
  EXPECT_EQ(in.invites.size(), 1u);
  // An answer of the wrong JSON type reads as an empty inbox, not an error.
  EXPECT_TRUE(parse_inbox(Json::array()).reminders.empty());
}

TEST_F(Social, HandleSearch) {
  const size_t before = svc_.requests().size();
  // " @b " cleans to one character, too short to search: the result is an empty list, not an
  // error, and nothing is sent.
  EXPECT_TRUE(api_->handles(kTok, " @b ")->empty());
  EXPECT_EQ(svc_.requests().size(), before);
  auto found = api_->handles(kTok, "@Bo");
  ASSERT_TRUE(found);
  // The typed case is kept in the query, unlike the handle in a contact request.
  EXPECT_EQ(svc_.last_request()->target, "/session/api/handles?q=Bo");
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].uid, 11);

  // Both shapes of answer are read: an object with "handles" here, a bare array next.
  svc_.push("GET", "/session/api/handles", Reply{200, R"({"handles":[{"uid":1,"handle":"zed"}]})"});
  EXPECT_EQ(api_->handles(kTok, "ze")->at(0).handle, "zed");
  Json thirty = Json::array();
  for (int i = 0; i < 30; ++i) thirty.push_back({{"uid", i + 1}, {"handle", "p" + std::to_string(i)}});
  svc_.push("GET", "/session/api/handles", Reply{200, thirty.dump()});
  // Thirty were sent back; the result is cut to 20.
  EXPECT_EQ(api_->handles(kTok, "pp")->size(), 20u);
  svc_.push("GET", "/session/api/handles", Reply{500, "{}"});
  EXPECT_EQ(api_->handles(kTok, "pp").error(), ApiError::http_status(500));
}

TEST_F(Social, AvatarsAreSniffed) {
  const std::string base = "/media/avatars/";
  // No type means that the bytes must be refused.
  struct Case {
    std::string bytes;
    std::optional<std::string> type;
  };
  // The type comes from the first bytes, as each path ends in ".img". The two RIFF rows differ by
  // one byte: the 12-byte header alone is refused, and one byte after it is enough.
  const Case kCases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"RIFF\x01\x02\x03\x04WEBPV", "image/webp"},
      {"RIFF\x01\x02\x03\x04WEBP", std::nullopt},
      {"GIF89a", "image/gif"},
      {"BM\x10\x00\x00\x00", std::nullopt},
  };
  int n = 0;
  for (const Case& c : kCases) {
    const std::string path = base + std::to_string(++n) + ".img";
    svc_.put_file(path, c.bytes);
    auto got = api_->avatar(testkit::Service::base_url() + path);
    if (c.type) {
      ASSERT_TRUE(got) << n << " " << got.error().display();
      EXPECT_EQ(got->type, *c.type);
      EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), c.bytes);
    } else {
      EXPECT_EQ(got.error(), ApiError::unexpected("not an image")) << n;
    }
  }
  const size_t before = svc_.requests().size();
  EXPECT_EQ(api_->avatar("https://elsewhere.example/media/a.png").error(), ApiError::unexpected("avatar url"));
  EXPECT_EQ(svc_.requests().size(), before);
  // The body is 4 + 1'048'577 bytes, more than 1 MiB (1'048'576), and the call has to fail.
  svc_.put_file(base + "big.png", "\x89PNG" + std::string(1'048'577, 'x'));
  EXPECT_FALSE(api_->avatar(testkit::Service::base_url() + base + "big.png"));
}

}  // namespace
}  // namespace qv_engine::signin::social
