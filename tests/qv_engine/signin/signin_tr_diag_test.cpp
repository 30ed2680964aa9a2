// Translation access, diagnostics and quality reports against the local service.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "base/seams.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/tr_access.hpp"
#include "qv_engine/signin/service_fixture.hpp"
#include "testkit/service.hpp"
#include "testkit/tls_ca.hpp"

namespace qv_engine::signin {
namespace {

using testkit::Reply;
// The one token SetUp registers with the local service; "other-token" later on is answered with
// 401 because it was never added.
const std::string kTok = "dev-token";
// The id is 22 characters long and passes the check made before a request goes out. The tests
// below show "x" and a run of 21 letters being turned down.
const std::string kSid = "tksession-000000000001";
// Built from kSid, so it must stay below it: constants in one source file are initialised from top
// to bottom.
const std::string kTrPath = "/session/api/sessions/" + kSid + "/translate";

// Starts each test with one signed-in account (uid 7) that owns one session, so a call with kTok
// and kSid succeeds unless the test queues another reply.
class TrDiag : public ServiceTest {
 protected:
  // The base SetUp runs first, since the lines after it already use svc_ and api_.
  void SetUp() override {
    ServiceTest::SetUp();
    svc_.add_token(kTok);
    svc_.set_me(R"({"uid":7,"handle":"ada"})");
    svc_.add_session(R"({"sid":")" + kSid + R"(","title":"T","role":"owner"})");
    // A loaded machine can take longer than the diagnostics' real limit for a whole
    // exchange; only the test of that limit keeps it.
    api_->set_diag_limit_for_test(std::chrono::seconds(30));
  }
};

// Reads the answer leniently: a field or list entry of the wrong type falls back or is left out,
// and the rest is still used.
TEST(TrAccessReader, Defaults) {
  const TrAccess a = parse_tr_access(
      Json::parse(R"({"server_uids":[5,"6",7.5,-3,18446744073709551615],"stranger":true,"allowed":"yes",
                      "reason":"a\u0007b"})"));
  // 5 and -3 stay. "6" is text, 7.5 is a fraction, and 18446744073709551615 is 2^64 - 1, which
  // does not fit a signed 64-bit integer.
  EXPECT_EQ(a.server_uids, (std::vector<int64_t>{5, -3}));
  EXPECT_TRUE(a.stranger);
  // The text "yes" is not a JSON boolean, so allowed reads as false and access is not granted by
  // accident.
  EXPECT_FALSE(a.allowed);
  // The control character between the two letters is removed; the reason is not refused for it.
  EXPECT_EQ(a.reason, "ab");
  // One hundred valid ids go in and 64 come out, so the list has a cap of its own, apart from the
  // check on each entry.
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back(i);
  EXPECT_EQ(parse_tr_access(Json{{"server_uids", hundred}}).server_uids.size(), 64u);
  // The cap on the reason counts characters: 250 go in, 200 stay.
  EXPECT_EQ(qv_base::char_count(parse_tr_access(Json{{"reason", std::string(250, 'r')}}).reason), 200u);
  EXPECT_EQ(parse_tr_access(Json{{"reason", 7}}).reason, "");
  // A document that is not an object gives the defaults, not an error.
  EXPECT_EQ(parse_tr_access(Json::array()), TrAccess{});
}

TEST_F(TrDiag, StateConsentAndTicket) {
  auto state = api_->translate_state(kTok, kSid);
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_TRUE(state->allowed);
  EXPECT_TRUE(state->server_uids.empty());
  auto consent = api_->translate_consent(kTok, kSid, true);
  ASSERT_TRUE(consent);
  EXPECT_EQ(Json::parse(svc_.last_request()->body), Json({{"server", true}}));
  // The service answers consent with the list of consenting accounts, and 7 is the uid that SetUp
  // gave to this token.
  EXPECT_EQ(consent->server_uids, std::vector<int64_t>{7});
  // The request count is taken before three calls with a malformed id and compared after them,
  // which shows that the id is checked before anything is sent.
  const size_t before = svc_.requests().size();
  EXPECT_EQ(api_->translate_state(kTok, "x").error(), ApiError::unexpected("sid"));
  EXPECT_EQ(api_->translate_consent(kTok, "x", true).error(), ApiError::unexpected("sid"));
  EXPECT_EQ(api_->translate_ticket(kTok, "x").error(), ApiError::unexpected("sid"));
  EXPECT_EQ(svc_.requests().size(), before);
  // A queued reply takes the place of the service's own answer to this method and path. The ticket
  // call below uses another path and is not affected.
  svc_.push("GET", kTrPath, Reply{403, "{}"});
  EXPECT_EQ(api_->translate_state(kTok, kSid).error(), ApiError::http_status(403));

  auto ticket = api_->translate_ticket(kTok, kSid);
  ASSERT_TRUE(ticket) << ticket.error().display();
  // Index 0 holds because the earlier ticket call with "x" never reached the service, so this is
  // the first ticket it issued.
  EXPECT_EQ(ticket->ticket, svc_.tr_tickets().at(0));
  EXPECT_GT(ticket->exp, 0);

  const std::string path = kTrPath + "/ticket";
  struct Case {
    std::string body;
    std::optional<TrTicket> want;
  };
  // A ticket may have at most 1023 characters and may be empty, but a space, a line break or a
  // non-ASCII letter is refused. The ticket later goes into the Authorization header, where a line
  // break would begin a new header. An exp that is not a number reads as 0 and does not spoil the
  // ticket.
  const Case kCases[] = {
      {Json{{"ticket", std::string(1023, 't')}, {"exp", "soon"}}.dump(), TrTicket{std::string(1023, 't'), 0}},
      {Json{{"ticket", std::string(1024, 't')}}.dump(), std::nullopt},
      {R"({"ticket":"","exp":5})", TrTicket{"", 5}},
      {R"({"ticket":"t\u00e9"})", std::nullopt},
      {R"({"ticket":"abc\r\nX-Evil: 1"})", std::nullopt},
      {R"({"ticket":"abc def"})", std::nullopt},
      {R"({"ticket":7})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : kCases) {
    svc_.push("POST", path, Reply{200, c.body});
    const auto got = api_->translate_ticket(kTok, kSid);
    if (c.want) EXPECT_EQ(got, *c.want) << c.body;
    else EXPECT_EQ(got.error(), ApiError::unexpected("ticket")) << c.body;
  }
}

TEST_F(TrDiag, TranslateText) {
  const std::vector<std::string> tgt{"ru", "en"};
  const std::vector<std::string> ctx{"earlier line"};
  // Only a ticket the service handed out is a bearer it accepts.
  EXPECT_EQ(api_->translate_text("not-a-ticket", "de", tgt, "Hallo", ctx).error(), ApiError::removed());
  // translate_text is authorised by this ticket, not by the account token, so every accepted call
  // below needs it.
  const std::string ticket = api_->translate_ticket(kTok, kSid)->ticket;
  auto out = api_->translate_text(ticket, "de", tgt, "Hallo", ctx);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(*out);
  // The pairs come back ordered by language code: "en" precedes "ru" although tgt asks for "ru"
  // first.
  EXPECT_EQ(**out, (std::vector<std::pair<std::string, std::string>>{{"en", "[en] Hallo"}, {"ru", "[ru] Hallo"}}));
  EXPECT_EQ(Json::parse(svc_.last_request()->body),
            Json({{"src", "de"}, {"tgt", tgt}, {"text", "Hallo"}, {"ctx", ctx}, {"domain", "studio"}}));
  EXPECT_EQ(svc_.last_request()->header("Authorization"), "Bearer " + ticket);
  // From here the service itself reports a fallback, which reaches the caller as a success without
  // a translation. The replies queued below still take precedence over it.
  svc_.set_translate_fallback(true);
  EXPECT_EQ(api_->translate_text(ticket, "de", tgt, "Hallo", ctx), std::nullopt);

  const std::string path = "/session/api/translate";
  struct Case {
    Reply reply;
    std::expected<std::optional<std::vector<std::pair<std::string, std::string>>>, ApiError> want;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The status is judged before the body, so a 403 that also says fallback still means removed.
  // Only a boolean true counts as fallback; the text "true" does not. An "out" of the wrong type
  // gives an empty list, which differs from the nullopt of a fallback. Each text loses control
  // characters and is cut at 1200, as the 1300-letter one shows.
  const Case kCases[] = {
      {Reply{401, "{}"}, std::unexpected(ApiError::removed())},
      {Reply{403, R"({"fallback":true})"}, std::unexpected(ApiError::removed())},
      {Reply{500, "{}"}, std::unexpected(ApiError::http_status(500))},
      {Reply{200, R"({"fallback":true,"out":{"en":"x"}})"}, std::nullopt},
      {Reply{200, R"({"fallback":"true","out":{"ru":"p","en":"e\u0007","x":1}})"},
       Pairs{{"en", "e"}, {"ru", "p"}}},
      {Reply{200, R"({"out":[1]})"}, Pairs{}},
      {Reply{200, Json{{"out", {{"en", std::string(1300, 'w')}}}}.dump()}, Pairs{{"en", std::string(1200, 'w')}}},
  };
  for (const Case& c : kCases) {
    svc_.push("POST", path, c.reply);
    EXPECT_EQ(api_->translate_text(ticket, "de", tgt, "x", ctx), c.want) << c.reply.body;
  }
}

// post_diag hands back whatever status the service sent as a plain value, 401 and 413 included;
// only a failed exchange is an error.
TEST_F(TrDiag, DiagnosticsReturnTheStatus) {
  const std::string body = R"({"samples":[1,2]})";
  // The span only points into body, so body has to outlive the calls that use it.
  const std::span bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  EXPECT_EQ(api_->post_diag(kTok, bytes), 204);
  const auto seen = *svc_.last_request();
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Cache-Control"), "no-store");
  EXPECT_EQ(api_->post_diag("other-token", bytes), 401);
  svc_.push("POST", "/session/api/diag", Reply{413, "{}"});
  EXPECT_EQ(api_->post_diag(kTok, bytes), 413);
}

TEST_F(TrDiag, DiagnosticsEndAtTheirTimeLimit) {
  // A short limit in place of the product's 2 s: only that the limit ends the call matters.
  api_->set_diag_limit_for_test(std::chrono::milliseconds(500));
  // The service holds its answer until the client has given up (5 s at most).
  std::promise<void> gave_up;
  // The reply's hook captures this future by value, which needs the copyable shared kind; a plain
  // std::future can only be moved.
  auto released = gave_up.get_future().share();
  svc_.push("POST", "/session/api/diag",
            Reply{.status = 204, .before = [released] { released.wait_for(std::chrono::seconds(5)); }});
  const std::string body = "{}";
  const auto start = std::chrono::steady_clock::now();
  auto got = api_->post_diag(kTok, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Set after the time is taken, so that releasing the service cannot shorten the measured wait,
  // and before the assertions, so that a failing one does not leave the service holding on.
  gave_up.set_value();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ApiError::Kind::kNetwork);
  // The bound lies between the 500 ms limit and the 5 s hold: a slow machine has 4 s to spare, yet
  // an answer from the service would come too late to pass.
  EXPECT_LT(waited, std::chrono::milliseconds(4'500));  // the limit, not the service, ended it
}

TEST_F(TrDiag, DiagnosticsWithoutAService) {
  uint16_t closed = 0;
  {
    // A service that starts and ends inside this block yields a port number on which nothing
    // listens any more, so the connection is refused.
    testkit::Service gone;
    closed = gone.port();
  }
  testkit::route_to_loopback(closed);
  const std::string body = "{}";
  auto got = api_->post_diag(kTok, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ApiError::Kind::kNetwork);
  EXPECT_FALSE(got.error().text.empty());
}

// Unlike post_diag, quality returns the status together with the parsed body, and turns a 401 into
// the signed-out error.
TEST_F(TrDiag, Quality) {
  const Json body{{"uid", 7}, {"jitter_ms", 3}};
  auto ok = api_->quality(kTok, kSid, body);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 200);
  EXPECT_EQ(ok->second["relay"], "r1");
  EXPECT_EQ(Json::parse(svc_.last_request()->body), body);
  const std::string path = "/session/api/sessions/" + kSid + "/quality";
  svc_.push("POST", path, Reply{410, R"({"error":"ended"})"});
  auto ended = api_->quality(kTok, kSid, body);
  ASSERT_TRUE(ended);
  // A 410 is a normal answer here, so the caller can read from the body that the session has
  // ended.
  EXPECT_EQ(*ended, (Answer{410, Json{{"error", "ended"}}}));
  svc_.push("POST", path, Reply{401, "{}"});
  EXPECT_EQ(api_->quality(kTok, kSid, body).error(), ApiError::signed_out());
  const size_t before = svc_.requests().size();
  // One character shorter than kSid, and refused without a request, as the unchanged count on the
  // next line shows.
  EXPECT_EQ(api_->quality(kTok, std::string(21, 's'), body).error(), ApiError::unexpected("sid"));
  EXPECT_EQ(svc_.requests().size(), before);
}

}  // namespace
}  // namespace qv_engine::signin
