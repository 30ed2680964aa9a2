// The relay token answer, the known-relays list, the token call against the local
// service, and the token source: its cache, generations, moves and racing fetches.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/seams.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/signin/token.hpp"
#include "qv_engine/signin/token_source.hpp"
#include "testkit/relay.hpp"
#include "qv_engine/signin/service_fixture.hpp"
#include "testkit/service.hpp"

namespace qv_engine::signin {
namespace {

using testkit::Reply;
// Hosts and error texts are built from the policy's domain, so the expectations follow it if it
// changes.
const std::string D(policy::SERVICE_DOMAIN);
// Has the 22 characters that valid_sid asks for. session_token refuses other shapes before it
// sends anything.
const std::string kSid = "tksession-000000000042";

// The form in which relay URLs are accepted and remembered: wss, a host under the service domain,
// the default port and the path "/session/ws". media_url turns that ending into "/session/media"
// for the link.
std::string ws_of(const std::string& id) { return "wss://" + id + "." + D + "/session/ws"; }

// The argument of known_relays is an id to leave out. An empty one leaves out nothing, because
// remember_relay refuses empty ids. The list outlives a single test, so the tests that check for
// ids use different prefixes.
bool known(const std::string& id) {
  for (const auto& r : known_relays(""))
    if (r.id == id) return true;
  return false;
}

// A bad "ws" or "token" rejects the whole answer, since the link cannot be opened without them.
// The optional fields are lenient: a wrong type or value falls back to the default and the answer
// still counts. A missing "ws" is not an error either; the service's own URL is used.
TEST(ParseTokenAnswer, Fields) {
  struct Case {
    const char* name;
    Json answer;
    std::optional<ApiError> error;
    // Null in the rows that expect an error, where the loop does not call it. A row that expects
    // success must set it, because calling an empty std::function throws.
    std::function<void(const TokenAnswer&)> check;
  };
  const Json base{{"ws", ws_of("pta")}, {"token", "t0k"}};
  // Copies the base answer and then overwrites or adds the given fields, so a row differs from a
  // good answer in just what it names and base itself stays unchanged.
  const auto with = [&](Json extra) {
    Json j = base;
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  };
  const Case kCases[] = {
      {"no_ws_uses_default", Json{{"token", "t"}}, std::nullopt,
       [](const TokenAnswer& t) { EXPECT_EQ(t.ws, "wss://" + D + "/session/ws"); }},
      {"not_an_object", Json::array({1}), ApiError::unexpected("token"), nullptr},
      {"https_refused", with({{"ws", "https://" + D + "/session/ws"}}),
       ApiError::unexpected("scheme https not allowed"), nullptr},
      {"foreign_host", with({{"ws", "wss://evil.example/session/ws"}}),
       ApiError::unexpected("host evil.example:443 not allowed"), nullptr},
      {"other_port", with({{"ws", "wss://" + D + ":8443/session/ws"}}),
       ApiError::unexpected("host " + D + ":8443 not allowed"), nullptr},
      {"no_token", Json{{"ws", ws_of("pta")}}, ApiError::unexpected("token"), nullptr},
      // The token is put into a URL query and a header: only the bearer alphabet.
      {"empty_token", with({{"token", ""}}), ApiError::unexpected("token"), nullptr},
      {"token_with_amp", with({{"token", "a&b=c"}}), ApiError::unexpected("token"), nullptr},
      {"token_with_crlf", with({{"token", "a\r\nX: y"}}), ApiError::unexpected("token"), nullptr},
      {"token_too_long", with({{"token", std::string(2049, 'a')}}), ApiError::unexpected("token"), nullptr},
      {"token_not_string", with({{"token", 5}}), ApiError::unexpected("token"), nullptr},
      {"token_bearer_alphabet", with({{"token", "aZ9-._~+/=="}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_EQ(t.token, "aZ9-._~+/=="); }},
      {"defaults", base, std::nullopt,
       [](const TokenAnswer& t) {
         // An exp of 0 stands for "not given". The token source then treats the token as past
         // reuse and fetches again on the next get.
         EXPECT_EQ(t.exp, 0);
         EXPECT_EQ(t.relay_epoch, 0u);
         EXPECT_EQ(t.relay, "");
         EXPECT_EQ(t.quic, std::nullopt);
         EXPECT_EQ(t.files, "");
         EXPECT_FALSE(t.open_door || t.stranger || t.ready);
         // Without "stranger" both rights are granted even though "allowed" is missing. With it
         // the default turns round, and only what "allowed" grants is permitted.
         EXPECT_TRUE(t.screen_allowed && t.control_allowed);
         EXPECT_EQ(t.grant, std::nullopt);
       }},
      {"epoch_capped", with({{"relay_epoch", 5'000'000}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_EQ(t.relay_epoch, 1'000'000u); }},
      {"epoch_negative", with({{"relay_epoch", -1}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_EQ(t.relay_epoch, 0u); }},
      {"epoch_fraction", with({{"relay_epoch", 2.5}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_EQ(t.relay_epoch, 0u); }},
      {"exp_negative", with({{"exp", -5}}), std::nullopt, [](const TokenAnswer& t) { EXPECT_EQ(t.exp, -5); }},
      {"exp_float", with({{"exp", 1.5e9}}), std::nullopt, [](const TokenAnswer& t) { EXPECT_EQ(t.exp, 0); }},
      {"exp_huge", with({{"exp", 18446744073709551615ull}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_EQ(t.exp, 0); }},
      {"files_capitals", with({{"files", "ALL"}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_EQ(t.files, ""); }},
      {"files_audio_midi", with({{"files", "audio_midi"}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_EQ(t.files, "audio_midi"); }},
      {"quic_kept_as_given", with({{"quic", "Q1." + D + ":443"}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_EQ(t.quic, "Q1." + D + ":443"); }},
      {"quic_refused_dropped", with({{"quic", "evil.example:443"}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_EQ(t.quic, std::nullopt); }},
      {"stranger_without_allowed", with({{"stranger", true}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_FALSE(t.screen_allowed || t.control_allowed); }},
      {"stranger_screen_only", with({{"stranger", true}, {"allowed", {{"screen", true}}}}), std::nullopt,
       [](const TokenAnswer& t) {
         EXPECT_TRUE(t.screen_allowed);
         // "allowed" names the screen alone, and for a stranger a right that is not named is
         // refused.
         EXPECT_FALSE(t.control_allowed);
         ASSERT_TRUE(t.allowed);
         EXPECT_TRUE(t.allowed->screen);
       }},
      {"stranger_string_true", with({{"stranger", "true"}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_FALSE(t.stranger); }},
      {"ready_outside_open_door", with({{"ready", true}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_FALSE(t.ready); }},
      {"ready_in_open_door", with({{"ready", true}, {"open_door", true}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_TRUE(t.ready); }},
      {"e2e_capital_r", with({{"e2e", "Required"}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_EQ(t.grant, std::nullopt); }},
      {"e2e_true", with({{"e2e", true}}), std::nullopt,
       [](const TokenAnswer& t) { EXPECT_EQ(t.grant, std::nullopt); }},
      {"e2e_grant", with({{"e2e", "required"}, {"e2e_ticket", std::string(2049, 'a')}, {"e2e_statement", "st.1"}}),
       std::nullopt,
       [](const TokenAnswer& t) {
         ASSERT_TRUE(t.grant);
         EXPECT_TRUE(t.grant->e2e);
         // The ticket is one character over the accepted length and is dropped by itself; the
         // grant and its statement stay. The grant exists because "e2e" is exactly "required": the
         // rows with a capital letter or with true give none.
         EXPECT_EQ(t.grant->ticket, std::nullopt);
         EXPECT_EQ(t.grant->statement, "st.1");
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_token_answer(c.answer);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      // The text after << is evaluated only when the assertion fails, so error() is not called on
      // a good result.
      ASSERT_TRUE(got) << got.error().display();
      c.check(*got);
    }
  }
}

// Parsing has a side effect: relays named in an answer go into the process-wide list. The order is
// the URL check, then the remembering, then the token check, and the two refused answers below
// stop on either side of the middle step.
TEST(ParseTokenAnswer, RelaysRememberedInOrderOfChecks) {
  // A refused ws rejects the answer before anything is remembered.
  ASSERT_FALSE(parse_token_answer(Json{{"ws", "wss://evil.example/x"},
                                       {"relay", "rr-a"},
                                       {"token", "t"},
                                       {"relays", {{{"relay", "rr-b"}, {"ws", ws_of("rr-b")}}}}}));
  EXPECT_FALSE(known("rr-a"));
  // "rr-b" has a good URL of its own, but the refused main URL ends the parse before the list is
  // reached.
  EXPECT_FALSE(known("rr-b"));
  // A missing token rejects the answer after its relays are remembered.
  ASSERT_FALSE(parse_token_answer(
      Json{{"ws", ws_of("rr-c")}, {"relay", "rr-c"}, {"relays", {{{"relay", "rr-d"}, {"ws", ws_of("rr-d")}}}}}));
  EXPECT_TRUE(known("rr-c"));
  EXPECT_TRUE(known("rr-d"));
  // Only the first 10 of "relays" are looked at; bad ids and URLs are not remembered.
  Json relays = Json::array();
  // All the entries may share one URL, since the list is keyed by id.
  for (int i = 0; i < 12; ++i) relays.push_back({{"relay", "rl-" + std::to_string(i)}, {"ws", ws_of("x")}});
  // The two bad entries still use up their places among the first ten. So "rl-9" is the last one
  // looked at, and "rl-10" is not pulled in to make up for them.
  relays[1] = {{"relay", "Bad-Caps"}, {"ws", ws_of("x")}};
  relays[2] = {{"relay", "rl-2"}, {"ws", "wss://evil.example/session/ws"}};
  // This answer has no "ws" and no "relay", which shows that "relays" is read without them.
  ASSERT_TRUE(parse_token_answer(Json{{"token", "t"}, {"relays", relays}}));
  EXPECT_TRUE(known("rl-0"));
  EXPECT_FALSE(known("Bad-Caps"));
  EXPECT_FALSE(known("rl-2"));
  EXPECT_TRUE(known("rl-9"));
  EXPECT_FALSE(known("rl-10"));
  EXPECT_FALSE(known("rl-11"));
}

TEST(KnownRelays, KeepsTheNewest16WithUniqueIds) {
  // One more than the list holds. Seventeen new ids also push out whatever earlier tests left, so
  // the checks do not depend on test order.
  for (int i = 0; i < 17; ++i) remember_relay("kr-" + std::to_string(i), ws_of("kr"));
  auto all = known_relays("");
  ASSERT_EQ(all.size(), kMaxKnownRelays);
  // The list runs from oldest to newest: "kr-0" was pushed out by "kr-16", which leaves "kr-1" in
  // front.
  EXPECT_EQ(all.front().id, "kr-1");
  EXPECT_EQ(all.back().id, "kr-16");

  // A known id moves to the newest place with its new URL, in its "/session/ws" form.
  remember_relay("kr-5", "wss://kr5." + D + "/session/media");
  all = known_relays("");
  ASSERT_EQ(all.size(), kMaxKnownRelays);
  EXPECT_EQ(all.back(), (relayq::KnownRelay{"kr-5", "wss://kr5." + D + "/session/ws"}));
  // The move must not leave the old entry behind; a duplicate would cost another relay its place.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& r) { return r.id == "kr-5"; }), 1);

  // With an id given, that relay is left out, so a caller can ask for the alternatives to the one
  // it uses.
  const auto others = known_relays("kr-5");
  EXPECT_EQ(others.size(), kMaxKnownRelays - 1);
  for (const auto& r : others) EXPECT_NE(r.id, "kr-5");

  // Refused ids and URLs change nothing.
  remember_relay("", ws_of("x"));
  // This id has 18 characters where 16 is the most. The call after it fails on the scheme, ws
  // instead of wss.
  remember_relay("waytoolongrelayid1", ws_of("x"));
  remember_relay("kr-x", "ws://" + D + "/session/ws");
  // Compares ids, URLs and order at once, so a refused call that merely reordered the list would
  // show too.
  EXPECT_EQ(known_relays(""), all);
}

// An id is 1 to 16 lower-case letters, digits or hyphens. It comes back unchanged or not at all:
// "R1" is refused, not turned into "r1".
TEST(CleanRelayId, Table) {
  EXPECT_EQ(clean_relay_id("r1"), "r1");
  EXPECT_EQ(clean_relay_id("eu-west-1"), "eu-west-1");
  EXPECT_EQ(clean_relay_id(std::string(16, 'a')), std::string(16, 'a'));
  EXPECT_EQ(clean_relay_id(std::string(17, 'a')), std::nullopt);
  EXPECT_EQ(clean_relay_id(""), std::nullopt);
  EXPECT_EQ(clean_relay_id("R1"), std::nullopt);
  EXPECT_EQ(clean_relay_id("r_1"), std::nullopt);
}

// The ending has to match in full. "/session/ws2" merely begins like it and is returned unchanged,
// as is a different path. remember_relay goes the other way and stores "/session/media" as
// "/session/ws".
TEST(MediaUrl, RewritesOnlyTheWsEnding) {
  EXPECT_EQ(media_url("wss://r1." + D + "/session/ws"), "wss://r1." + D + "/session/media");
  EXPECT_EQ(media_url("wss://r1." + D + "/session/ws2"), "wss://r1." + D + "/session/ws2");
  EXPECT_EQ(media_url("wss://r1." + D + "/other"), "wss://r1." + D + "/other");
}

class TokenCall : public ServiceTest {
 protected:
  // GoogleTest calls just the most derived SetUp, so the base one has to be called here, and
  // before svc_ is used. The registered "dev" is the account token that the calls below send as
  // their bearer token.
  void SetUp() override {
    ServiceTest::SetUp();
    svc_.add_token("dev");
  }
};

// The token call maps statuses in its own way, not as check_status does. 403 means removed and 410
// means ended, whatever the body, and a 201 is an error although it carries a token. For 409, 426
// and 428 the raw code is passed on instead of words, with "e2e" standing in when there is no
// usable code.
TEST_F(TokenCall, StatusesAndRefusalCodes) {
  const std::string path = "/session/api/sessions/" + kSid + "/token";
  struct Case {
    const char* name;
    int status;
    std::string body;
    ApiError error;
  };
  // In "409_code_cleaned" the bell and the escape character are dropped, which leaves "bad[31m"
  // with 7 characters; 33 of the 50 x's then fill up the 40.
  const Case kCases[] = {
      {"401", 401, "{}", ApiError::signed_out()},
      {"403", 403, "{}", ApiError::removed()},
      {"410", 410, "{}", ApiError::ended()},
      {"409_code", 409, R"({"error":"e2e_upgrade"})", ApiError::unexpected("e2e_upgrade")},
      {"426_no_code", 426, "{}", ApiError::unexpected("e2e")},
      {"428_code_not_string", 428, R"({"error":7})", ApiError::unexpected("e2e")},
      // The code reaches the user's error text: control characters go, 40 characters stay.
      {"409_code_cleaned", 409, "{\"error\":\"bad\\u0007\\u001b[31m" + std::string(50, 'x') + "\"}",
       ApiError::unexpected("bad[31m" + std::string(33, 'x'))},
      {"500", 500, R"({"error":"e2e"})", ApiError::http_status(500)},
      {"201", 201, R"({"token":"t"})", ApiError::http_status(201)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The scripted reply answers the one call that follows, so the rows do not affect each other.
    svc_.push("POST", path, Reply{c.status, c.body});
    const auto got = api_->session_token("dev", kSid);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

// The identifier becomes part of the request path, where a slash would change which address is
// called. It is therefore checked first, and the empty request list shows that nothing went out.
TEST_F(TokenCall, BadSidSendsNothing) {
  EXPECT_EQ(api_->session_token("dev", "short").error(), ApiError::unexpected("sid"));
  EXPECT_EQ(api_->session_token("dev", "tksession-00000000004/").error(), ApiError::unexpected("sid"));
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(TokenCall, LocalServiceHandsOutRelayTokens) {
  svc_.add_session(R"({"sid":")" + kSid + R"(","title":"T","role":"owner"})");
  // Relay "r7" with epoch 4. The service builds the answer itself here, with no scripted reply, so
  // this covers the whole way from request to parsed fields.
  svc_.set_relay(kSid, "r7", 4);
  const auto got = api_->session_token("dev", kSid);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->ws, ws_of("r7"));
  EXPECT_EQ(got->relay, "r7");
  EXPECT_EQ(got->relay_epoch, 4u);
  EXPECT_GT(got->exp, 0);
  // The expiry is exclusive: one second before exp the token still yields its session, at exp
  // itself it no longer does.
  EXPECT_EQ(testkit::check_relay_token(got->token, got->exp - 1), kSid);
  EXPECT_EQ(testkit::check_relay_token(got->token, got->exp), std::nullopt);
  EXPECT_TRUE(known("r7"));
  const auto seen = svc_.last_request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("Authorization"), "Bearer dev");
}

// ---- The token source ----

class TokenSource : public TokenCall {
 protected:
  const std::string path_ = "/session/api/sessions/" + kSid + "/token";
  // Reads the clock that the token source is given as well, so both measure a token's remaining
  // life from the same time.
  int64_t now_s() const { return clock_.wall_ms() / 1000; }
  // A token answer with relay epoch `epoch` whose token expires `ttl_s` after now.
  Reply answer(uint64_t epoch, int64_t ttl_s, const std::string& token = "tok", Json extra = {}) const {
    // The relay id and host are made from the epoch, so epoch 3 gives "r3" and a test can tell
    // from relay_info or the URL which answer is in use. The fields in extra are applied last and
    // may overwrite these; by default extra is null and adds nothing.
    Json j{{"ws", ws_of("r" + std::to_string(epoch))},
           {"relay", "r" + std::to_string(epoch)},
           {"relay_epoch", epoch},
           {"token", token},
           {"exp", now_s() + ttl_s}};
    if (extra.is_object())
      for (auto& [k, v] : extra.items()) j[k] = v;
    return Reply{200, j.dump()};
  }
  // Turns the callback form of get into a blocking call. The callback holds a reference to the
  // local promise, so the function must wait for it before returning. A source that failed to call
  // back would hang the test here.
  std::expected<net::RelayToken, net::TokenError> get() {
    std::promise<std::expected<net::RelayToken, net::TokenError>> p;
    auto f = p.get_future();
    tokens_->get([&p](auto r) { p.set_value(std::move(r)); });
    return f.get();
  }
  // Counts the token requests since the test began, answered or not. Clearing the scripts does not
  // reset it, so a test with several rows compares it with an earlier reading.
  size_t calls() const {
    size_t n = 0;
    for (const auto& r : svc_.requests()) n += r.path == path_;
    return n;
  }

  // Declared before the runtime and the token source, because members are destroyed in reverse
  // order: the clock then goes last, after the two that may still use it.
  qv_base::FakeClock clock_;
  runtime::Runtime rt_{"qv-rt", 1, 2};
  std::shared_ptr<ApiTokens> tokens_;
  void SetUp() override {
    TokenCall::SetUp();
    tokens_ = ApiTokens::create(rt_, api_, kSid, "dev", clock_);
  }
};

// Before the first fetch the getters give neutral values, not errors, so callers may ask at any
// time. Nothing is locked until an answer says so.
TEST_F(TokenSource, EmptyUntilTheFirstAnswer) {
  EXPECT_EQ(tokens_->locked_media(), std::make_pair(false, false));
  EXPECT_EQ(tokens_->quic_endpoint(), std::nullopt);
  EXPECT_EQ(tokens_->relay_info(), std::make_pair(std::string(), uint64_t(0)));
  EXPECT_FALSE(tokens_->door_ready());
  EXPECT_EQ(tokens_->door_rules(), std::nullopt);
  EXPECT_EQ(tokens_->e2e_grant(), std::nullopt);
  EXPECT_EQ(tokens_->generation(), 0u);
}

// The limit is strict: with 601 s left the cached token is handed out again, with exactly 600 s it
// is not. Two replies are scripted in each row, and the token of the second get tells which way it
// went.
TEST_F(TokenSource, ReusesWhileMoreThan600sRemain) {
  struct Case {
    const char* name;
    int64_t ttl_s;
    bool reused;
  };
  const Case kCases[] = {{"601_ahead", 601, true}, {"600_ahead", 600, false}, {"past", -10, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Empties what the previous row cached; otherwise the first get could be served without a
    // request and the count would be wrong.
    tokens_->refresh();
    svc_.push("POST", path_, answer(1, c.ttl_s, "first"));
    svc_.push("POST", path_, answer(1, 3600, "second"));
    const size_t before = calls();
    ASSERT_TRUE(get());
    const auto again = get();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->token, c.reused ? "first" : "second");
    EXPECT_EQ(calls() - before, c.reused ? 1u : 2u);
    // In the reused row the second reply is still waiting, and it would otherwise answer the first
    // get of the next row.
    svc_.clear_scripts();
  }
  // An exp of 0 always fetches.
  tokens_->refresh();
  svc_.push("POST", path_, Reply{200, R"({"token":"zero"})"});
  svc_.push("POST", path_, Reply{200, R"({"token":"zero2"})"});
  ASSERT_TRUE(get());
  // The replies carry no "exp", which parses as 0, and 0 can't lie more than 600 s ahead.
  EXPECT_EQ(get()->token, "zero2");
}

// One fetch feeds all the getters. get returns just the URL and the token, while the rest of the
// answer is kept in the source and read through the other methods.
TEST_F(TokenSource, UrlRewrittenAndAnswerShared) {
  svc_.push("POST", path_,
            answer(2, 3600, "tok",
                   {{"quic", "q." + D + ":443"},
                    {"open_door", true},
                    {"stranger", true},
                    {"ready", true},
                    {"files", "all"},
                    {"e2e", "required"},
                    {"e2e_ticket", "tk"}}));
  const auto got = get();
  ASSERT_TRUE(got);
  // The answer carried the "/session/ws" form; the source applies media_url before handing it out.
  EXPECT_EQ(got->url, "wss://r2." + D + "/session/media");
  EXPECT_EQ(got->token, "tok");
  EXPECT_EQ(tokens_->generation(), 0u);                            // the first answer counts no generation
  EXPECT_EQ(tokens_->locked_media(), std::make_pair(true, true));  // a stranger without "allowed"
  EXPECT_EQ(tokens_->quic_endpoint(), "q." + D + ":443");
  EXPECT_EQ(tokens_->relay_info(), std::make_pair(std::string("r2"), uint64_t(2)));
  // "ready" counts only together with "open_door", which this answer also sets.
  EXPECT_TRUE(tokens_->door_ready());
  // The nullopt is the missing "allowed" object. It is kept apart from an object that refuses
  // everything, though both lock the media for a stranger.
  EXPECT_EQ(tokens_->door_rules(), (DoorRules{true, true, std::nullopt, "all"}));
  ASSERT_TRUE(tokens_->e2e_grant());
  EXPECT_EQ(tokens_->e2e_grant()->ticket, "tk");
}

TEST_F(TokenSource, FailuresKeepTheCacheAndCarryTheirKind) {
  struct Case {
    const char* name;
    int status;
    net::TokenError error;
  };
  // Signed out, removed and ended keep a code of their own so that a caller can act on them; other
  // failures share kOther. The text is what ApiError::display gives.
  const Case kCases[] = {
      {"signed_out", 401, {net::TokenError::Code::kSignedOut, "signed_out"}},
      {"removed", 403, {net::TokenError::Code::kRemoved, "removed"}},
      {"ended", 410, {net::TokenError::Code::kEnded, "ended"}},
      {"status", 500, {net::TokenError::Code::kOther, D + " answered 500"}},
  };
  // A failure is not remembered: the next get sends a new request, which is why each row meets its
  // own reply.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    svc_.push("POST", path_, Reply{c.status, "{}"});
    const auto got = get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  svc_.push("POST", path_, answer(3, 100));  // cached, but too short-lived to reuse
  ASSERT_TRUE(get());
  svc_.push("POST", path_, Reply{500, "{}"});
  ASSERT_FALSE(get());
  // The get before this failed, yet the relay of the last good answer is still reported. A failed
  // fetch must not wipe what is known.
  EXPECT_EQ(tokens_->relay_info(), std::make_pair(std::string("r3"), uint64_t(3)));
}

// All the tokens live 100 s, below the reuse margin, so each get fetches and all three answers are
// seen. The epochs 2, 2, 3 give the generations 0, 0, 1: the first answer and a repeated epoch do
// not count, a rise does.
TEST_F(TokenSource, HigherEpochCountsAGeneration) {
  svc_.push("POST", path_, answer(2, 100));
  svc_.push("POST", path_, answer(2, 100));
  svc_.push("POST", path_, answer(3, 100));
  ASSERT_TRUE(get());
  ASSERT_TRUE(get());
  EXPECT_EQ(tokens_->generation(), 0u);  // the same epoch
  ASSERT_TRUE(get());
  EXPECT_EQ(tokens_->generation(), 1u);
  EXPECT_EQ(tokens_->relay_info().second, 3u);
}

// The generation goes up when the link has to reconnect. In this test it runs 1 after the move to
// epoch 5, 2 after epoch 6, 3 after refresh, then 4 and 5 for the two moves that follow_move
// accepts.
TEST_F(TokenSource, MovesRefreshAndFollow) {
  std::vector<std::string> logged;
  // The sink writes into the local vector, so the previous one, which set_sink returns, has to be
  // put back before the vector goes away.
  auto old_sink = qv_base::log::set_sink([&](qv_base::log::Level, std::string_view target, std::string_view m) {
    logged.push_back(std::string(target) + " " + std::string(m));
  });
  svc_.push("POST", path_, answer(2, 3600));
  ASSERT_TRUE(get());

  // The same epoch: nothing changes.
  EXPECT_FALSE(tokens_->moved(2, "r2", ws_of("r2")));
  EXPECT_EQ(tokens_->generation(), 0u);
  EXPECT_TRUE(tokens_->relay_info().first == "r2");

  // A newer one: the cache empties, a generation, the relay remembered, one log line
  // that names the relay but never its URL.
  const std::string secret_url = "wss://mv5." + D + "/session/media?token=secret";
  EXPECT_TRUE(tokens_->moved(5, "mv5", secret_url));
  EXPECT_EQ(tokens_->generation(), 1u);
  // The relay id is gone with the cached answer, but the epoch stays at 5, the highest seen.
  // Without it, a repeated notice of the same move would look new.
  EXPECT_EQ(tokens_->relay_info(), std::make_pair(std::string(), uint64_t(5)));
  EXPECT_TRUE(known("mv5"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "qv_engine::signin relay move to mv5 (epoch 5): reconnecting");
  // The same notice may come twice; the second must not empty the cache or count again.
  EXPECT_FALSE(tokens_->moved(5, "mv5", secret_url));
  EXPECT_FALSE(tokens_->note_epoch(5));  // the highest seen, with nothing cached

  // A move with a bad id still counts; the log shows no id.
  EXPECT_TRUE(tokens_->moved(6, "Bad Id", ws_of("x")));
  ASSERT_EQ(logged.size(), 2u);
  // The two spaces are the place where the id would stand; an id that fails the check is left out
  // of the log.
  EXPECT_EQ(logged[1], "qv_engine::signin relay move to  (epoch 6): reconnecting");
  qv_base::log::set_sink(old_sink);
  for (const auto& line : logged) EXPECT_EQ(line.find("secret"), std::string::npos);

  // refresh counts a generation even though the cache is already empty, and it does not reset the
  // highest epoch: 6 remains.
  tokens_->refresh();
  EXPECT_EQ(tokens_->generation(), 3u);
  EXPECT_EQ(tokens_->relay_info(), std::make_pair(std::string(), uint64_t(6)));

  // follow_move: an old epoch with the moved flag reconnects; without it, not.
  svc_.push("POST", path_, answer(6, 3600));
  // Epoch 6 equals the highest seen, so this answer fills the cache without a new generation.
  ASSERT_TRUE(get());
  EXPECT_FALSE(tokens_->follow_move(4, false));
  EXPECT_EQ(tokens_->generation(), 3u);
  // With the flag the relay itself says that the session has moved, so the cached answer is
  // dropped even though epoch 4 is below 6.
  EXPECT_TRUE(tokens_->follow_move(4, true));
  EXPECT_EQ(tokens_->generation(), 4u);
  EXPECT_EQ(tokens_->relay_info().first, "");
  // Epoch 7 is above the highest seen, and that is enough without the flag.
  EXPECT_TRUE(tokens_->follow_move(7, false));
  EXPECT_EQ(tokens_->generation(), 5u);
}

// Two fetches in flight: the one from before the move answers last, with the older
// epoch; the newer answer stays cached.
TEST_F(TokenSource, RacingGetsKeepTheNewerEpoch) {
  std::promise<void> release;
  // A shared future, because the hook is copied along with the reply and a plain future cannot be
  // copied.
  std::shared_future<void> gate = release.get_future().share();
  Reply slow = answer(2, 3600, "old");
  // Runs before the reply is sent and holds it back until the test calls release.
  slow.before = [gate] { gate.wait(); };
  svc_.push("POST", path_, slow);
  svc_.push("POST", path_, answer(3, 3600, "new"));

  std::promise<std::expected<net::RelayToken, net::TokenError>> first;
  // Calls the source directly: the blocking helper would wait for a reply that is released only
  // further down.
  tokens_->get([&first](auto r) { first.set_value(std::move(r)); });
  // The first request must have reached the service before the second is made. Otherwise the two
  // could swap replies, and the second get would be the one held back.
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return calls() == 1; }));
  // This get does not wait for the fetch in flight but sends a request of its own, and its answer
  // with epoch 3 is cached first.
  const auto second = get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->token, "new");
  // Now the older answer arrives. It finds a higher epoch cached with 3600 s left, which is fit
  // for reuse, so it is discarded.
  release.set_value();
  const auto late = first.get_future().get();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->token, "new");  // the late caller gets the newer relay too
  EXPECT_EQ(late->url, "wss://r3." + D + "/session/media");
  EXPECT_EQ(tokens_->relay_info(), std::make_pair(std::string("r3"), uint64_t(3)));
  EXPECT_EQ(get()->token, "new");  // cached
  // Two requests in all: the get just above was served from the cache.
  EXPECT_EQ(calls(), 2u);
}

// A fresh answer with a lower relay epoch than the cached one whose token get would no
// longer hand out: the fresh answer replaces it, so that the link never reconnects with a
// dead token. (A cached token still fit for reuse stays: RacingGetsKeepTheNewerEpoch.)
TEST_F(TokenSource, OlderEpochReplacesATokenPastReuse) {
  struct Case {
    const char* name;
    std::optional<int64_t> cached_ttl_s;  // none: the answer carries an exp of 0
  };
  // Three ways for a cached token to be past reuse: expired 30 s ago, exactly at the 600 s margin,
  // and no expiry given.
  const Case kCases[] = {{"expired", -30}, {"at_reuse_margin", 600}, {"exp_zero", std::nullopt}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Empties the cache, so that the first get of this row fetches the epoch 3 answer and does not
    // reuse the last row's "fresh".
    tokens_->refresh();
    if (c.cached_ttl_s) {
      svc_.push("POST", path_, answer(3, *c.cached_ttl_s, "cached"));
    } else {
      // Written by hand because the helper sets exp from the clock, and this row needs a plain 0.
      svc_.push("POST", path_, Reply{200, R"({"relay":"r3","relay_epoch":3,"token":"cached","exp":0})"});
    }
    svc_.push("POST", path_, answer(2, 3600, "fresh"));
    // Scripted so that a failure would show: if "fresh" were not cached, the last get would fetch
    // this one and return "unused".
    svc_.push("POST", path_, answer(2, 3600, "unused"));
    ASSERT_TRUE(get());
    const auto got = get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->token, "fresh");
    EXPECT_EQ(got->url, "wss://r2." + D + "/session/media");
    // The relay reported goes from 3 back to 2. The epoch decides only between tokens that can
    // still be used; a token past reuse loses to a fresh one.
    EXPECT_EQ(tokens_->relay_info(), std::make_pair(std::string("r2"), uint64_t(2)));
    EXPECT_EQ(get()->token, "fresh");  // now cached and reused
    // Removes the "unused" reply, which would otherwise answer the first get of the next row.
    svc_.clear_scripts();
  }
}

}  // namespace
}  // namespace qv_engine::signin
