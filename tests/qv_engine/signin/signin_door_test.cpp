// The door operations: the table of operations with the order in which their arguments
// are checked, the lobby records built from a page's arguments, answer cleaning, and
// report clips - against the local service where something is sent.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "base/seams.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/door.hpp"
#include "qv_engine/signin/service_fixture.hpp"
#include "testkit/service.hpp"

namespace qv_engine::signin::door {
namespace {

using testkit::Reply;
const std::string kTok = "dev-token";
// The form is "tksession-" and 12 digits; tests that need a bad session pass "bad" or leave the
// sid out.
const std::string kSid = "tksession-000000000001";
const std::string kId = "door-0000001";  // 12 characters

// Json::parse throws on malformed text, so a typing mistake in a table row stops the test instead
// of passing as null.
Json J(const char* text) { return Json::parse(text); }
// Takes a copy and adds the sid, so args must be an object or null; indexing another JSON type by
// a string key throws.
Json with_sid(Json args) {
  args["sid"] = kSid;
  return args;
}

// What door_request gives: "METHOD path body" or the error text.
std::string mapped(std::string_view op, const Json& args) {
  // door_request builds or refuses a request without sending it, so the table runs without the
  // service.
  auto r = door_request(op, args);
  if (!r) return r.error();
  // A request without a body ends after the path, while an empty object shows as " {}", so the two
  // cannot be confused. dump() writes keys in sorted order, which keeps the expected text stable
  // whatever order the fields were set in.
  return r->method + " " + r->path + (r->body ? " " + r->body->dump() : "");
}

// Rows with two bad arguments fix which check comes first. room_report looks at the sid before the
// category, but stream_say looks at the text before the sid and stream_link_revoke at the id
// before the sid. Changing that order changes the message a page gets.
TEST(DoorRequest, Table) {
  // Common start of the session paths. Room reports and skips use /door/sessions/ instead, and
  // ready_next and ready_skip use /ready/sessions/, so those rows spell their paths out.
  const std::string S = "/session/api/sessions/" + kSid;
  struct Case {
    // Names are matched exactly: "Door" and "door " with a trailing space are unknown operations.
    const char* op;
    // Null stands for no arguments at all and is accepted by operations that need none, such as
    // doors.
    Json args;
    // Either the text built by mapped for a good request or the error message, compared whole, so
    // an extra field in a body fails the row too.
    std::string want;
  };
  // Some bad values stop a request and others are left out of it. An id must be a string of
  // exactly 12 characters, so 11, 13 and a 12-digit number are refused, but a room_skip uid of 0,
  // -3 or 2.5 just disappears. ready_on leaves out an offset of 900 when sent alone, yet clamps it
  // to 840 when a card goes with it. Shares are in hundredths of a percent: 5000 + 4999 = 9999 is
  // refused, and so are eleven members although their shares add up to 10000. Broadcast reads the
  // first ten destinations.
  const Case kCases[] = {
      {"door_close", nullptr, "DELETE /session/api/door"},
      {"door", nullptr, "GET /session/api/door"},
      {"heartbeat", nullptr, "POST /session/api/door/heartbeat {}"},
      {"Door", nullptr, "unknown operation"},
      {"door ", nullptr, "unknown operation"},
      {"", nullptr, "unknown operation"},
      {"knock", J(R"({"id":"door-000001"})"), "bad id"},
      {"knock", J(R"({"id":"door-00000012"})"), "bad id"},
      {"knock", J(R"({"id":123456789012})"), "bad id"},
      {"knock", Json{{"id", kId}}, "POST /session/api/doors/" + kId + "/knock {}"},
      {"knock_withdraw", Json{{"id", kId}}, "DELETE /session/api/doors/" + kId + "/knock"},
      {"knock_accept", Json{{"id", kId}}, "POST /session/api/door/knocks/" + kId + "/accept {}"},
      {"knock_skip", Json{{"id", kId}}, "POST /session/api/door/knocks/" + kId + "/skip {}"},
      {"door_report", Json{{"id", kId}, {"category", "spam"}},
       "POST /session/api/doors/" + kId + "/report {\"block\":true,\"category\":\"spam\"}"},
      {"knock_report", Json{{"id", kId}, {"category", "spam"}, {"uid", 5}},
       "POST /session/api/door/knocks/" + kId + "/report {\"block\":true,\"category\":\"spam\"}"},
      {"room_report", J(R"({"sid":"bad","category":"bad"})"), "bad session"},
      {"room_report", with_sid(J(R"({"category":"other","note":"  short ","uid":9})")),
       "Say in a few words what happened (at least 10 characters)."},
      {"room_report", with_sid(J(R"({"category":"spam","uid":9,"block":false})")),
       "POST /session/api/door/sessions/" + kSid + "/report {\"block\":false,\"category\":\"spam\",\"uid\":9}"},
      {"stream_say", J(R"({"text":"","sid":"bad"})"), "bad text"},
      {"stream_say", with_sid(J(R"({"text":"\u200B\u200B"})")), "bad text"},
      {"stream_say", with_sid(Json{{"text", std::string(400, 'a')}}), "bad text"},
      {"stream_say", with_sid(J(R"({"text":" a  \t b "})")), "POST " + S + "/stream/chat {\"text\":\"a b\"}"},
      {"room_skip", with_sid(J(R"({"uid":0})")), "POST /session/api/door/sessions/" + kSid + "/skip {}"},
      {"room_skip", with_sid(J(R"({"uid":-3})")), "POST /session/api/door/sessions/" + kSid + "/skip {}"},
      {"room_skip", with_sid(J(R"({"uid":2.5})")), "POST /session/api/door/sessions/" + kSid + "/skip {}"},
      {"room_skip", with_sid(J(R"({"uid":17})")),
       "POST /session/api/door/sessions/" + kSid + "/skip {\"uid\":17}"},
      {"ready_on", J(R"({"utc_offset":900})"), "PUT /session/api/ready {}"},
      {"ready_on", J(R"({"utc_offset":-300})"), "PUT /session/api/ready {\"utc_offset\":-300}"},
      {"ready_on", J(R"({"my_role":"producer","seeking":["singer"],"hours":3,"utc_offset":900})"),
       "PUT /session/api/ready "
       "{\"mode\":\"write\",\"my_role\":\"producer\",\"seeking\":[\"singer\"],\"utc_offset\":840}"},
      {"ready_next", with_sid(Json::object()),
       "POST /session/api/ready/sessions/" + kSid + "/next {\"again\":true}"},
      {"ready_skip", with_sid(J(R"({"again":false})")),
       "POST /session/api/ready/sessions/" + kSid + "/skip {\"again\":false}"},
      {"profile", J(R"({"choices":1})"), "GET /session/api/match/profile"},
      {"profile", J(R"({"choices":true})"), "GET /session/api/match/profile?choices=1"},
      {"profile_set", J(R"({"rules":false})"), "nothing to change"},
      {"profile_set", J(R"({"rules":true,"rules_version":"2024.1-b"})"),
       "PUT /session/api/match/profile {\"rules\":true,\"rules_version\":\"2024.1-b\"}"},
      {"profile_set", J(R"({"rules":true,"rules_version":"1 2"})"), "bad rules version"},
      {"profile_set", J(R"({"rules":true,"rules_version":""})"), "bad rules version"},
      {"profile_set", J(R"({"rules":true})"), "bad rules version"},
      {"profile_set", J(R"({"languages":["en","EN"]})"), "bad language"},
      {"profile_set", J(R"({"adult":true,"daws":["ableton"]})"),
       "PUT /session/api/match/profile {\"adult\":true,\"daws\":[\"ableton\"]}"},
      {"receipt_accept", with_sid(J(R"({"version":-1})")), "bad version"},
      {"receipt_decline", J(R"({"version":3})"), "bad session"},
      {"receipt_accept", with_sid(J(R"({"version":3})")), "POST " + S + "/receipt/accept {\"version\":3}"},
      {"receipt_split", with_sid(J(R"({"split":{"7":5000,"+08":5000}})")),
       "POST " + S + "/receipt/split {\"split\":{\"7\":5000,\"8\":5000}}"},
      {"receipt_split", with_sid(J(R"({"split":{"7":5000,"9":4999}})")),
       "The shares must add up to exactly 100%."},
      {"receipt_split", with_sid(J(R"({"split":{"x":10000}})")), "bad split"},
      {"receipt_split", with_sid(J(R"({"split":{"7":10001}})")), "bad split"},
      {"receipt_split", with_sid(J(R"({"split":{"7":-1,"8":10001}})")), "bad split"},
      {"receipt_split",
       with_sid(J(
           R"({"split":{"1":1000,"2":1000,"3":1000,"4":1000,"5":1000,"6":1000,"7":1000,"8":1000,"9":1000,"10":500,"11":500}})")),
       "bad split"},
      {"receipt_split", with_sid(J(R"({"split":{}})")), "bad split"},
      {"receipt_split", with_sid(Json::object()), "POST " + S + "/receipt/split {\"split\":null}"},
      {"receipt_split", J(R"({"split":{"7":10000}})"), "bad session"},
      {"receipt_contribution", with_sid(J(R"({"contributions":["mix","dance","mix"]})")),
       "POST " + S + "/receipt/contribution {\"contributions\":[\"mix\",\"mix\"]}"},
      {"receipt_contribution", with_sid(J(R"({"contributions":"mix"})")), "bad list"},
      {"broadcast_start", with_sid(J(R"({"destinations":[1,2,3,4,5,6,7,8,9,10,11,12],"page":true,"link":"x"})")),
       "POST " + S + "/broadcast {\"destinations\":[1,2,3,4,5,6,7,8,9,10],\"page\":true}"},
      {"broadcast_start", with_sid(J(R"({"destinations":[-1,4,"5"]})")),
       "POST " + S + "/broadcast {\"destinations\":[4]}"},
      {"broadcast_stop", with_sid(Json::object()), "DELETE " + S + "/broadcast"},
      {"stream_chat", with_sid(Json::object()), "GET " + S + "/stream/chat?after=0"},
      {"stream_chat", with_sid(J(R"({"after":5,"rev":2})")), "GET " + S + "/stream/chat?after=5&rev=2"},
      {"stream_link_add", with_sid(J(R"({"ttl":"2h"})")),
       "POST " + S + "/stream/links {\"label\":\"\",\"ttl\":\"24h\"}"},
      {"stream_link_add", with_sid(J(R"({"ttl":"7d","label":"  fans \u0007"})")),
       "POST " + S + "/stream/links {\"label\":\"fans\",\"ttl\":\"7d\"}"},
      {"stream_link_revoke", J(R"({"id":"short"})"), "bad link"},
      {"stream_link_revoke", with_sid(J(R"({"id":"link-000001"})")), "DELETE " + S + "/stream/links/link-000001"},
      {"stream_mod", J(R"({"action":"ban"})"), "bad session"},
      {"room_events", with_sid(J(R"({"events":"x"})")), "no events"},
      {"doors", J(R"({"page":0,"per":500,"bpm":10,"seeking":[],"any_language":1})"),
       "GET /session/api/doors?bpm=40&page=1&per=50"},
      {"doors", nullptr, "GET /session/api/doors"},
  };
  // EXPECT rather than ASSERT lets every row run, and the message names the operation and
  // arguments that failed.
  for (const Case& c : kCases) EXPECT_EQ(mapped(c.op, c.args), c.want) << c.op << " " << c.args.dump();
}

TEST(DoorLobby, Card) {
  // Gives the finished card as text or the error message, so that both outcomes can be compared in
  // one line.
  auto card = [](const char* args) {
    auto r = card_body(Json::parse(args));
    return r ? r->dump() : r.error();
  };
  // The role must be lowercase; it is refused, not converted.
  EXPECT_EQ(card(R"({"my_role":"Producer","seeking":["x"]})"), "Pick who you are");
  // A role of 41 letters is too long. The joined string is a temporary, but it lives until the end
  // of the full expression, so the pointer from c_str() is still valid inside card.
  EXPECT_EQ(card((R"({"my_role":")" + std::string(41, 'a') + R"(","seeking":["x"]})").c_str()),
            "Pick who you are");
  // A missing list and an empty one give different messages: the first is a malformed call, the
  // second a choice the member has yet to make.
  EXPECT_EQ(card(R"({"my_role":"dj"})"), "expected a list");
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":[]})"), "Pick who you are looking for");
  // Four entries are over the limit for seeking.
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["a","b","c","d"]})"), "too many");
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["A"]})"), "bad value");
  // 39 and 301 lie just outside the range and are refused with a message, not clamped.
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["a"],"bpm":39})"), "BPM must be between 40 and 300");
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["a"],"bpm":301})"), "BPM must be between 40 and 300");
  // A negative BPM counts as not given and is left out, and a mode that is not text falls back to
  // "write".
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["a"],"bpm":-5,"mode":7})"),
            R"({"mode":"write","my_role":"dj","seeking":["a"]})");
  // A mode given as text must be a known one. The fractional BPM raises no error of its own, as
  // the message is about the mode.
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["a"],"bpm":120.5,"mode":"rave"})"), "bad mode");
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["a"],"key":"C# minor"})"),
            R"({"key":"C# minor","mode":"write","my_role":"dj","seeking":["a"]})");
  // The key takes a plain '#', not the musical sharp sign U+266F.
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["a"],"key":"C\u266f"})"), "bad key");
  // A key of blanks counts as not given, and the note is trimmed.
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["a"],"key":"   ","note":" hi "})"),
            R"({"mode":"write","my_role":"dj","note":"hi","seeking":["a"]})");
  // Unlike the BPM, hours and offset are clamped: 0 hours becomes 1 and -1000 becomes -720. The
  // next case shows the upper ends, 8 and 840.
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["a"],"hours":0,"utc_offset":-1000})"),
            R"({"hours":1,"mode":"write","my_role":"dj","seeking":["a"],"utc_offset":-720})");
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["a"],"hours":30,"utc_offset":900})"),
            R"({"hours":8,"mode":"write","my_role":"dj","seeking":["a"],"utc_offset":840})");
  // A lock is kept if its value is true; "x" is dropped without an error.
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["a"],"locks":{"daws":true,"genres":"x"}})"),
            R"({"locks":{"daws":true},"mode":"write","my_role":"dj","seeking":["a"]})");
  // The error belongs to languages, which is text here; locks in the wrong shape raises none.
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["a"],"locks":[true],"languages":"en"})"), "expected a list");
  // Six languages are too many.
  EXPECT_EQ(card(R"({"my_role":"dj","seeking":["a"],"languages":["en","de","fr","es","it","nl"]})"), "too many");
}

TEST(DoorLobby, QueryEventsReportsModeration) {
  // Errors get a prefix so that they cannot be taken for a query string.
  auto query = [](const char* args) {
    auto r = doors_query(Json::parse(args));
    return r ? *r : "error: " + r.error();
  };
  // With no filters the query is empty, without even a '?', so it can be appended to the path as
  // it is.
  EXPECT_EQ(query("{}"), "");
  // Parameters come in a fixed order, lists are joined with bare commas, and true is written as 1.
  EXPECT_EQ(
      query(
          R"({"role":"dj","seeking":["a","b"],"lock_daws":true,"utc_offset":-60,"mode":"jam","max_tier":"exact"})"),
      "?role=dj&seeking=a,b&lock_daws=1&utc_offset=-60&mode=jam&max_tier=exact");
  // An empty role is refused, but in the next case the number 7 is passed over as if not given,
  // and the check goes on to the tier.
  EXPECT_EQ(query(R"({"role":""})"), "error: bad role");
  EXPECT_EQ(query(R"({"role":7,"max_tier":"far"})"), "error: bad tier");
  EXPECT_EQ(query(R"({"genres":["a","b","c","d"]})"), "error: too many");

  Json many = Json::array();
  for (int i = 0; i < 60; ++i) many.push_back({{"kind", "mic_on"}});
  // Of 60 good events 50 are kept; the rest are cut without an error.
  EXPECT_EQ((*events_body(Json{{"events", many}}))["events"].size(), 50u);
  // Five entries go in and three come out: the unknown kind and the plain string are dropped.
  // Inside a kept event bad fields go one by one. The time with slashes is removed, the uid 0 is
  // removed, and screen_on loses its uid although 5 is valid, whereas control_ask keeps it.
  const auto ev = events_body(J(R"({"events":[
      {"kind":"screen_on","uid":5,"at":"2024-05-01T10:00:00+02:00"},
      {"kind":"control_ask","uid":5,"at":"2024/05/01 10:00"},
      {"kind":"dance"}, "x", {"kind":"screen_ask","uid":0}]})"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(
      ev->dump(),
      R"({"events":[{"at":"2024-05-01T10:00:00+02:00","kind":"screen_on"},{"kind":"control_ask","uid":5},{"kind":"screen_ask"}]})");
  // When cleaning leaves nothing, the result is an error rather than a body with an empty list.
  EXPECT_EQ(events_body(J(R"({"events":[{"kind":"dance"}]})")).error(), "no events");

  // A report that does not mention block asks for one; a page must pass false to report without
  // blocking.
  EXPECT_EQ(report_body(J(R"({"category":"spam"})"), true)->dump(), R"({"block":true,"category":"spam"})");
  // The category "other" needs a note of at least 10 characters, and "sixsix" has six.
  EXPECT_EQ(report_body(J(R"({"category":"other","note":"sixsix"})"), false).error(),
            "Say in a few words what happened (at least 10 characters).");
  // Categories are matched with their case.
  EXPECT_EQ(report_body(J(R"({"category":"Spam"})"), false).error(), "Pick what happened");

  auto mod = [](const char* args) {
    auto r = mod_body(Json::parse(args));
    return r ? r->dump() : r.error();
  };
  // Leading '@' signs are removed from the handle, and a dot inside it is allowed.
  EXPECT_EQ(mod(R"({"action":"ban","handle":"@@dj.k"})"), R"({"action":"ban","handle":"dj.k"})");
  // "DJ" is not lowercased here, so with no other target the ban is refused. In the next case
  // message 3 names the target, and the unusable handle is left out.
  EXPECT_EQ(mod(R"({"action":"ban","handle":"DJ"})"), "bad target");
  EXPECT_EQ(mod(R"({"action":"ban","handle":"DJ","message":3})"), R"({"action":"ban","message":3})");
  EXPECT_EQ(mod(R"({"action":"delete","message":42})"), R"({"action":"delete","message":42})");
  // Deleting needs a message number; even a good handle does not replace it.
  EXPECT_EQ(mod(R"({"action":"delete","handle":"dj"})"), "bad message");
  // 601 seconds is too long for "slow", while "timeout" below takes 86400, so each action has its
  // own limit.
  EXPECT_EQ(mod(R"({"action":"slow","seconds":601})"), "bad seconds");
  EXPECT_EQ(mod(R"({"action":"timeout","handle":"dj","seconds":86400})"),
            R"({"action":"timeout","handle":"dj","seconds":86400})");
  EXPECT_EQ(mod(R"({"action":"timeout","seconds":5})"), "bad target");
  // The switch must be a JSON boolean; 1 is not read as true.
  EXPECT_EQ(mod(R"({"action":"chat","on":1})"), "bad on");
  // 8761 is one hour more than 365 days (365 * 24 = 8760).
  EXPECT_EQ(mod(R"({"action":"min_age","hours":8761})"), "bad hours");
  EXPECT_EQ(mod(R"({"action":"kick"})"), "bad action");
}

// A split that names one member twice is refused, so every split sent adds up to 100 %.
TEST(DoorRequest, SplitSumsToAHundredPercent) {
  // Keys are compared as numbers, so "7" and "07", "+7" and "7", and "-0" and "0" each name one
  // member. Each pair adds up to 10000, so the repeated member is the sole reason to refuse. If
  // the entries were merged instead, {"7":5000,"07":5000} would go out as 5000 alone.
  for (const char* split : {R"({"7":5000,"07":5000})", R"({"+7":4000,"7":6000})", R"({"-0":5000,"0":5000})"})
    EXPECT_EQ(mapped("receipt_split", with_sid(Json{{"split", Json::parse(split)}})), "bad split") << split;
  // Leading zeros, a minus sign and the largest 64-bit number are all accepted as keys. They stay
  // three different members, and 2500 + 2500 + 5000 = 10000.
  const auto r = door_request("receipt_split",
                              with_sid(J(R"({"split":{"0012":2500,"-3":2500,"9223372036854775807":5000}})")));
  ASSERT_TRUE(r);
  int64_t total = 0;
  // The total is taken from the body that would be sent, not from the input, so a share lost on
  // the way would show here.
  for (const auto& [k, v] : (*r->body)["split"].items()) total += v.get<int64_t>();
  EXPECT_EQ(total, 10'000);
  EXPECT_EQ((*r->body)["split"].size(), 3u);
  // One above the largest signed 64-bit number does not fit and is refused, not wrapped round.
  EXPECT_EQ(mapped("receipt_split", with_sid(J(R"({"split":{"9223372036854775808":10000}})"))), "bad split");
}

TEST(DoorAnswer, Cleaning) {
  Json list = Json::array();
  for (int i = 0; i < 250; ++i) list.push_back(i);
  // Arrays are cut to 200 entries.
  EXPECT_EQ(clean_json(list, 0).size(), 200u);
  Json obj = Json::object();
  // Starting at 100 gives all keys the same width, so their sorted order is also their numeric
  // order and the cut point can be predicted.
  for (int i = 0; i < 70; ++i) obj["k" + std::to_string(100 + i)] = i;
  // This key and the 41-character one sort before "k100" but are dropped without using up a place.
  // The 64 kept are therefore k100 to k163, and k164 is the first one cut.
  obj["a.b"] = 1;
  obj[std::string(41, 'a')] = 1;
  const Json cleaned = clean_json(obj, 0);
  EXPECT_EQ(cleaned.size(), 64u);
  EXPECT_TRUE(cleaned.contains("k100"));
  EXPECT_FALSE(cleaned.contains("k164"));
  EXPECT_FALSE(cleaned.contains("a.b"));
  // The limit of 2000 is counted in characters, as char_count does, not in bytes.
  EXPECT_EQ(qv_base::char_count(clean_json(std::string(2500, 'x'), 0).get<std::string>()), 2000u);
  EXPECT_EQ(clean_json("a\u0007b", 0), "ab");
  // Ten arrays are wrapped round the number, so the innermost array is at depth 9 and the number
  // at depth 10.
  Json deep = 1;
  for (int i = 0; i < 10; ++i) deep = Json::array({deep});
  Json at = clean_json(deep, 0);
  // Assigning from its own element is fine because the JSON type's assignment takes its argument
  // by value, so the child is copied before the parent is replaced.
  for (int i = 0; i < 8; ++i) at = at[0];
  // Eight steps down is the array at depth 8, the deepest one kept; the array it held, at depth 9,
  // has become null.
  EXPECT_EQ(at, Json::array({nullptr}));
  // JSON cannot express NaN, so it turns into null.
  EXPECT_TRUE(clean_json(Json(std::nan("")), 0).is_null());
}

// Adds the token alone. No members are registered, as these tests work with door ids, sessions and
// reports.
class DoorService : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    svc_.add_token(kTok);
  }
};

TEST_F(DoorService, CallsAndStatuses) {
  // door() runs door_request, sends the result and returns the HTTP status together with the
  // cleaned answer.
  auto closed = api_->door(kTok, "door_close", nullptr);
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(closed->first, 200);
  EXPECT_EQ(svc_.last_request()->method, "DELETE");
  EXPECT_EQ(svc_.last_request()->body, "");
  ASSERT_TRUE(api_->door(kTok, "doors", J(R"({"role":"dj","page":2})")));
  EXPECT_EQ(svc_.last_request()->target, "/session/api/doors?role=dj&page=2");

  const size_t before = svc_.requests().size();
  // The message from door_request comes back as an unexpected error, and the count below shows
  // that nothing was sent.
  EXPECT_EQ(api_->door(kTok, "knock", J(R"({"id":5})")).error(), ApiError::unexpected("bad id"));
  EXPECT_EQ(api_->door(kTok, "nope", nullptr).error(), ApiError::unexpected("unknown operation"));
  EXPECT_EQ(svc_.requests().size(), before);

  // The canned answer holds a key with a dot and a text with a NUL, so the check below also shows
  // that answers pass through clean_json, error answers included.
  svc_.push("POST", "/session/api/doors/" + kId + "/report",
            Reply{409, R"({"error":"dup","x.y":1,"t":"a\u0000b"})"});
  auto dup = api_->door(kTok, "door_report", Json{{"id", kId}, {"category", "spam"}});
  // A 409 is still a value: the caller gets the status and body and decides what to show.
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->first, 409);
  EXPECT_EQ(dup->second, J(R"({"error":"dup","t":"ab"})"));
  // 401 is the exception. It becomes the signed-out error whatever the body says, here even
  // "ok":true.
  svc_.push("GET", "/session/api/door", Reply{401, R"({"ok":true})"});
  EXPECT_EQ(api_->door(kTok, "door", nullptr).error(), ApiError::signed_out());
}

TEST_F(DoorService, ReportClipOfferAndUpload) {
  // The answer to a room report carries the clip offer, so the report must succeed before there is
  // a path to upload to.
  auto report = api_->door(kTok, "room_report", with_sid(J(R"({"category":"harassment","uid":4})")));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->first, 200);
  auto offer = parse_clip_offer(report->second);
  ASSERT_TRUE(offer);
  // The offer gives a full URL, but just its path is kept; put_clip takes that path and sends to
  // the service itself.
  EXPECT_EQ(offer->path, "/session/api/door/reports/tkreport-0001/clip");
  EXPECT_EQ(offer->types, (std::vector<std::string>{"video/mp4", "video/webm"}));
  EXPECT_EQ(offer->max_bytes, 1'000'000u);
  EXPECT_EQ(offer->seconds, 20u);

  // Larger than the transfer's upload buffer, so that it goes up in several pieces.
  std::vector<uint8_t> clip(300'000);
  // The i / 251 term shifts the pattern as it goes on, so it does not simply repeat every 256
  // bytes, and a piece that was lost, doubled or out of place would show in the comparison.
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = uint8_t(i * 7 + i / 251);
  // 45 seconds is sent as 30. The limit is a fixed one, not the 20 seconds of this offer.
  auto status = api_->put_clip(kTok, offer->path, "video/mp4", 45, clip);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, 201);
  // A copy is kept so that the checks below stay tied to this upload when later calls add
  // requests.
  const auto seen = *svc_.last_request();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.header("X-Clip-Seconds"), "30");
  EXPECT_EQ(seen.header("Content-Type"), "video/mp4");
  EXPECT_EQ(seen.header("Authorization"), "Bearer " + kTok);
  // Clips are stored under the report id taken from the path, and the bytes must match exactly.
  EXPECT_EQ(svc_.clips().at("tkreport-0001"), std::string(clip.begin(), clip.end()));
  // A second upload is answered 409: a status, not an error.
  EXPECT_EQ(api_->put_clip(kTok, offer->path, "video/webm", 7, std::vector<uint8_t>(10, 1)), 409);
  EXPECT_EQ(svc_.last_request()->header("X-Clip-Seconds"), "7");

  // From here on each call is refused locally: two paths of the wrong shape, then an empty clip, a
  // type other than the two offered, and one byte over the size limit.
  const size_t before = svc_.requests().size();
  EXPECT_EQ(
      api_->put_clip(kTok, "/session/api/door/reports/../x/clip", "video/mp4", 1, std::vector<uint8_t>{1}).error(),
      ApiError::unexpected("clip path"));
  EXPECT_EQ(
      api_->put_clip(kTok, "/session/api/door/reports/ab/cli", "video/mp4", 1, std::vector<uint8_t>{1}).error(),
      ApiError::unexpected("clip path"));
  EXPECT_EQ(api_->put_clip(kTok, offer->path, "video/mp4", 1, {}).error(), ApiError::unexpected("clip"));
  EXPECT_EQ(api_->put_clip(kTok, offer->path, "video/ogg", 1, std::vector<uint8_t>{1}).error(),
            ApiError::unexpected("clip"));
  EXPECT_EQ(api_->put_clip(kTok, offer->path, "video/mp4", 1, std::vector<uint8_t>(kMaxClipBytes + 1)).error(),
            ApiError::unexpected("clip"));
  EXPECT_EQ(svc_.requests().size(), before);
}

// An offer counts if its URL is this service's origin followed by
// /session/api/door/reports/<id>/clip. The id may be 6 letters long as in the good URL, but not 5
// or 65, and it may not hold a dot.
TEST(DoorClips, OffersOnlyForTheServiceOrigin) {
  const std::string origin = testkit::Service::base_url();
  // Wraps the fields in "clip", the member that parse_clip_offer reads.
  auto offer = [](const Json& clip) { return parse_clip_offer(Json{{"clip", clip}}); };
  const std::string good = origin + "/session/api/door/reports/abcdef/clip";
  for (const std::string& bad : std::vector<std::string>{
           "https://other.example/session/api/door/reports/abcdef/clip",
           "http://" + origin.substr(8) + "/session/api/door/reports/abcdef/clip",
           origin + "/session/api/door/reports/abcdef", origin + "/session/api/door/reports/abcde/clip",
           origin + "/session/api/door/reports/" + std::string(65, 'a') + "/clip",
           origin + "/session/api/door/reports/abc.def/clip", origin + "/session/api/door/reports/abcdef/clip/x",
           origin + ".evil.example/session/api/door/reports/abcdef/clip"})
    EXPECT_FALSE(offer({{"upload_url", bad}})) << bad;
  // A method other than PUT rules the offer out, since put_clip sends PUT. The number 1 further
  // down is not text and is ignored.
  EXPECT_FALSE(offer({{"upload_url", good}, {"method", "POST"}}));
  // The URL is good but stands at the top level, not inside "clip".
  EXPECT_FALSE(parse_clip_offer(Json{{"upload_url", good}}));
  auto plain = offer({{"upload_url", good}, {"method", 1}});
  ASSERT_TRUE(plain);
  // With no fields beyond the URL, the defaults are both types with webm first, the full size and
  // 30 seconds.
  EXPECT_EQ(plain->types, (std::vector<std::string>{"video/webm", "video/mp4"}));
  EXPECT_EQ(plain->max_bytes, kMaxClipBytes);
  EXPECT_EQ(plain->seconds, 30u);
  // A list without a usable type gives an empty list and not the defaults, so the offer exists but
  // allows no type.
  EXPECT_TRUE(offer({{"upload_url", good}, {"types", Json::array({"image/png"})}})->types.empty());
  // Zero is a given value and is kept; the default applies when the field is missing.
  EXPECT_EQ(offer({{"upload_url", good}, {"max_bytes", 0}, {"seconds", 0}})->max_bytes, 0u);
  // 26214400 bytes is 25 MiB; the offer may lower the client's own limit but not raise it.
  EXPECT_EQ(offer({{"upload_url", good}, {"max_bytes", 26214400}, {"seconds", 45}})->max_bytes, kMaxClipBytes);
  // Longer times are cut to 30 seconds, the same cap that put_clip applies to its header.
  EXPECT_EQ(offer({{"upload_url", good}, {"seconds", 45}})->seconds, 30u);
  EXPECT_EQ(offer({{"upload_url", good}, {"seconds", 0}})->seconds, 0u);
}

}  // namespace
}  // namespace qv_engine::signin::door
