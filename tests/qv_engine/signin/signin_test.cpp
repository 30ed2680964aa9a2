// The request core's pure parts: status and error-code mapping, the service's message,
// identifiers, tokens, text cleaners, versions and the compatibility notice.

#include "qv_engine/signin/api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "qv_engine/net/policy.hpp"

namespace qv_engine::signin {
namespace {

using Kind = ApiError::Kind;
// The words expected when the service answers 429, both for a code without words of its own and
// for "slow_down" at other statuses. CheckStatus and CodeWords share them.
const char kSlow[] = "Too many tries in a short time - wait a minute and try again.";

// The rows fix an order of precedence. A 2xx is success even with an error in the body, and 401 is
// signed_out even with a message. After that "message" wins, then "detail", then the words for the
// code, then the bare status. In "blank_message_then_code" the message is only white space, so it
// does not count and "full" supplies the text.
TEST(CheckStatus, Table) {
  struct Case {
    const char* name;
    uint16_t status;
    Json answer;
    std::optional<ApiError> error;  // nullopt: success
  };
  const Case kCases[] = {
      {"200_null", 200, nullptr, std::nullopt},
      {"204_null", 204, nullptr, std::nullopt},
      {"299_error_body", 299, Json{{"error", "full"}}, std::nullopt},
      {"401_with_message", 401, Json{{"message", "go away"}}, ApiError::signed_out()},
      {"500_html_is_null", 500, nullptr, ApiError::http_status(500)},
      {"429_null", 429, nullptr, ApiError::unexpected(kSlow)},
      {"blank_message_then_code", 409, Json{{"message", " \t\u3000"}, {"error", "full"}},
       ApiError::unexpected("The session is full (10 people).")},
      {"message_bell_removed", 400, Json{{"message", "Nope\a"}}, ApiError::unexpected("Nope")},
      {"message_beats_code", 400, Json{{"message", "Custom"}, {"error", "full"}}, ApiError::unexpected("Custom")},
      {"detail_when_no_message", 400, Json{{"detail", "From detail"}}, ApiError::unexpected("From detail")},
      {"message_not_string_uses_detail", 400, Json{{"message", 5}, {"detail", "D"}}, ApiError::unexpected("D")},
      {"not_found_404", 404, Json{{"error", "not_found"}},
       ApiError::unexpected("Sessions in the app are not switched on for your account yet.")},
      {"not_found_403", 403, Json{{"error", "not_found"}}, ApiError::http_status(403)},
      {"not_found_429", 429, Json{{"error", "not_found"}}, ApiError::unexpected(kSlow)},
      {"full_with_429", 429, Json{{"error", "full"}}, ApiError::unexpected("The session is full (10 people).")},
      {"code_case_matters", 400, Json{{"error", "Full"}}, ApiError::http_status(400)},
      {"code_not_string", 400, Json{{"error", 1}}, ApiError::http_status(400)},
      {"answer_is_list", 400, Json::array({"full"}), ApiError::http_status(400)},
      // The codes a caller acts on say what happened beside the words, whichever give them.
      {"no_invite_gone", 404, Json{{"error", "no_invite"}},
       ApiError::unexpected("That invite is no longer there.").because(ApiError::Why::kGone)},
      {"no_request_gone", 404, Json{{"error", "no_request"}},
       ApiError::unexpected("That request is no longer there.").because(ApiError::Why::kGone)},
      {"gone_without_words", 404, Json{{"error", "gone"}},
       ApiError::http_status(404).because(ApiError::Why::kGone)},
      {"ended_any_status", 409, Json{{"error", "ended"}},
       ApiError::unexpected("This session has ended.").because(ApiError::Why::kEnded)},
      {"message_keeps_why", 410, Json{{"message", "Over now"}, {"error", "ended"}},
       ApiError::unexpected("Over now").because(ApiError::Why::kEnded)},
      {"gone_case_matters", 404, Json{{"error", "Gone"}}, ApiError::http_status(404)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = check_status(c.status, c.answer);
    if (!c.error) {
      EXPECT_TRUE(got);
    } else {
      // ASSERT returns from the test at once, so error() is not read on a result that holds none.
      // The rows after a failing one then do not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

// A few representative codes; the table itself lives in the code.
TEST(CodeWords, KnownCodesIgnoreStatusUnknownOnesFallBack) {
  const std::pair<const char*, const char*> kWords[] = {
      {"full", "The session is full (10 people)."},
      {"slow_down", kSlow},
      {"recently_declined", "They declined a request recently - you can ask again 30 days later."},
  };
  for (const auto& [code, text] : kWords) {
    // 429 is in the list because it has fallback words: a known code such as "full" must keep its
    // own there. The other statuses show that these codes need no particular status.
    for (uint16_t status : {400, 404, 429, 500}) {
      SCOPED_TRACE(std::string(code) + " " + std::to_string(status));
      EXPECT_EQ(code_words(status, code), std::optional<std::string>(text));
    }
  }
  EXPECT_EQ(code_words(400, ""), std::nullopt);
  EXPECT_EQ(code_words(429, ""), std::optional<std::string>(kSlow));
  EXPECT_EQ(code_words(429, "whatever"), std::optional<std::string>(kSlow));
  // "not_found" depends on the status. The CheckStatus rows give it words at 404, while at 403 and
  // here at 500 it has none and the caller falls back to the status.
  EXPECT_EQ(code_words(500, "not_found"), std::nullopt);
  EXPECT_EQ(code_words(400, "no_such_code"), std::nullopt);
  EXPECT_EQ(code_words(400, "FULL"), std::nullopt);  // compared byte for byte
}

// These strings leave the request core: the token source hands the same texts on in its
// TokenError, as FailuresKeepTheCacheAndCarryTheirKind expects.
TEST(ApiError, DisplayTexts) {
  EXPECT_EQ(ApiError::signed_out().display(), "signed_out");
  EXPECT_EQ(ApiError::removed().display(), "removed");
  EXPECT_EQ(ApiError::ended().display(), "ended");
  EXPECT_EQ(ApiError::network("timed out").display(), "network: timed out");
  EXPECT_EQ(ApiError::http_status(503).display(), std::string(policy::SERVICE_DOMAIN) + " answered 503");
  EXPECT_EQ(ApiError::unexpected("path").display(), "unexpected answer: path");
}

// site_message yields text to show or nothing, so a caller can go on to the next source. Too long
// a message is cut, not refused: 250 characters become 200.
TEST(SiteMessage, CutAndBlank) {
  EXPECT_EQ(site_message(Json{{"message", std::string(250, 'x')}}), std::string(200, 'x'));
  // Only white space, also after control characters are gone.
  EXPECT_EQ(site_message(Json{{"message", "\x01 \xC2\xA0\n"}}), std::nullopt);
  // Not trimmed when something else remains.
  EXPECT_EQ(site_message(Json{{"message", " hi "}}), std::optional<std::string>(" hi "));
  // A JSON string, not an object: its value equals the key looked for, but it has no fields, so
  // there is no message.
  EXPECT_EQ(site_message(Json("message")), std::nullopt);
}

// An identifier has exactly 22 characters, each an ASCII letter, a digit, "-" or "_". The two good
// rows have 22, while the rows one shorter and one longer fail, as does a "." in the last place.
TEST(ValidSid, Table) {
  const std::pair<std::string, bool> kCases[] = {
      {"abcdefghijABCDEFGHIJ-_", true},  {"0123456789012345678901", true},
      {"abcdefghijABCDEFGHIJ-", false},  {"abcdefghijABCDEFGHIJ-_x", false},
      {"abcdefghijABCDEFGHIJ-.", false}, {"abcdefghijABCDEFGHI\xC3\xA9", false},
      {"abcdefghijABCDEFGHIJ /", false}, {"", false},
  };
  for (const auto& [sid, ok] : kCases) {
    SCOPED_TRACE(sid);
    EXPECT_EQ(valid_sid(sid), ok);
  }
}

// The last argument is the greatest length. "ab-c.d_e" has exactly 8 characters and passes; nine
// letters are refused, not cut, because a shortened identifier would name something else. A wrong
// type, a missing key and an answer that is no object all give nullopt as well.
TEST(IdField, Table) {
  const Json answer{{"t", "ab-c.d_e"}, {"long", std::string(9, 'a')}, {"bad", "a b"}, {"empty", ""}, {"num", 5},
                    {"slash", "a/b"}};
  EXPECT_EQ(id_field(answer, "t", 8), std::optional<std::string>("ab-c.d_e"));
  EXPECT_EQ(id_field(answer, "long", 8), std::nullopt);
  EXPECT_EQ(id_field(answer, "bad", 8), std::nullopt);
  EXPECT_EQ(id_field(answer, "empty", 8), std::nullopt);
  EXPECT_EQ(id_field(answer, "num", 8), std::nullopt);
  EXPECT_EQ(id_field(answer, "slash", 8), std::nullopt);
  EXPECT_EQ(id_field(answer, "missing", 8), std::nullopt);
  EXPECT_EQ(id_field(Json::array(), "t", 8), std::nullopt);
}

// A token is at least one character of the bearer alphabet, then optional "=" padding, up to
// kMaxTokenBytes in all. Padding may stand only at the end, so "ab=c" fails, and "==" fails
// because nothing comes before it. A line break must be refused since it would end the header line
// the token is sent in.
TEST(ValidToken, Table) {
  const std::pair<std::string, bool> kCases[] = {
      {"abc123", true},
      {"a-b.c_d~e+f/g", true},
      {"abc==", true},
      {std::string(kMaxTokenBytes, 'a'), true},
      {std::string(kMaxTokenBytes + 1, 'a'), false},
      {"", false},
      {"==", false},
      {"ab=c", false},
      {"abc\r\nX-Evil: 1", false},
      {"abc def", false},
      {"abc\"", false},
      {"t\xC3\xA9", false},
  };
  for (const auto& [token, ok] : kCases) {
    // Two rows are kMaxTokenBytes long or longer, so the trace shows just the first 40 bytes.
    SCOPED_TRACE(token.substr(0, 40));
    EXPECT_EQ(valid_token(token), ok);
  }
}

// Control characters go first and the cut comes after. In the first row the tab and U+0085 are
// dropped, leaving "abc", which is cut to "ab"; cutting first would have left just "a".
TEST(CleanText, Table) {
  struct Case {
    const char* name;
    // A std::string, not a char pointer, so that a row can hold a NUL byte in the middle; that row
    // gives its length of 4 explicitly.
    std::string in;
    // The limit counts characters, not bytes: with 2, three two-byte letters are cut to two
    // letters, which are four bytes.
    size_t n;
    std::string out;
  };
  const Case kCases[] = {
      {"controls_dropped_then_cut",
       "a\tb\xC2\x85"
       "c",
       2, "ab"},
      {"zero", "abc", 0, ""},
      {"counts_characters", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"del_and_nul", std::string("a\x7F\0b", 4), 10, "ab"},
      {"no_trim", "  a  ", 10, "  a  "},
      {"bad_utf8_replaced", "a\xFF", 10, "a\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_text(c.in, c.n), c.out);
  }
}

// This filters characters and does not parse a time. A space is dropped, not turned into "T", so
// the date and the hour run together as "0210". The limit works as in clean_text: "123456" with 4
// gives "1234".
TEST(CleanTime, Table) {
  EXPECT_EQ(clean_time("2026-01-02 10:11:12+01:00", 40), "2026-01-0210:11:12+01:00");
  EXPECT_EQ(clean_time("2026-01-02T10:11:12.5Z", 40), "2026-01-02T10:11:12.5Z");
  // The literal is split because a hex escape takes all the hex digits that follow, and "\xA9"
  // would swallow the "02".
  EXPECT_EQ(clean_time("2026/01\xC3\xA9"
                       "02",
                       40),
            "20260102");
  EXPECT_EQ(clean_time("123456", 4), "1234");
}

// A version is three dot-separated parts of digits, with nothing before, between or after them.
// Leading zeros are fine; a first part of six digits passes and one of seven does not.
TEST(ValidVersion, Table) {
  const std::pair<std::string, bool> kCases[] = {
      {"1.2.3", true},    {"01.002.3", true},  {"123456.0.0", true}, {"1.2", false},
      {"1.2.3.4", false}, {"1..3", false},     {"1.2.x", false},     {"1234567.0.0", false},
      {" 1.2.3", false},  {"1.2.3-rc", false}, {"+1.2.3", false},    {"", false},
  };
  for (const auto& [v, ok] : kCases) {
    SCOPED_TRACE(v);
    EXPECT_EQ(valid_version(v), ok);
  }
}

// Passes the text's own bytes as a span, without a copy. The span must not outlive the string,
// which holds here because the parse ends before the function returns.
std::optional<Compat> compat_of(const std::string& text) {
  return parse_compat(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A bad field is emptied by itself and the rest of the notice stays. "1.2" has just two parts, so
// plugin_min becomes "". The line break in the notes is dropped as a control character with no
// space put in its place, hence "oneline".
TEST(ParseCompat, Cases) {
  auto c = compat_of(R"({"app_min":"1.2.3","plugin_min":"1.2","notes":"line one\nline two"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->app_min, "1.2.3");
  EXPECT_EQ(c->plugin_min, "");
  EXPECT_EQ(c->notes, "line oneline two");

  // The notes are cut from 400 to 300 characters, and a number where a version belongs counts as
  // no version.
  c = compat_of(R"({"notes":")" + std::string(400, 'n') + R"(","app_min":5})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->notes, std::string(300, 'n'));
  EXPECT_EQ(c->app_min, "");

  // "[]" is valid JSON but not an object, so it fails like broken text. The empty object further
  // down has no fields and is still accepted.
  EXPECT_FALSE(compat_of("[]"));
  EXPECT_FALSE(compat_of("not json"));
  EXPECT_FALSE(compat_of(""));
  ASSERT_TRUE(compat_of("{}"));
}

// The first check holds only while nothing else in this process has set the cell, so other tests
// in the same program must leave E2E_CLIENT alone.
TEST(ClientInfo, WriteOnce) {
  // The process-wide cell: unset before, set once, later sets ignored.
  EXPECT_FALSE(client_info());
  EXPECT_TRUE(E2E_CLIENT.set("inst-1"));
  EXPECT_FALSE(E2E_CLIENT.set("inst-2"));
  const auto info = client_info();
  ASSERT_TRUE(info);
  // The first value survives the refused second set. The extra parentheses keep the macro from
  // splitting its arguments at the commas inside the braces.
  EXPECT_EQ(*info, (Json{{"e2e", 2}, {"inst", "inst-1"}}));
}

}  // namespace
}  // namespace qv_engine::signin
