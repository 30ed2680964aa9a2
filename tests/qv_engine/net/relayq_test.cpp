/*
 * Checks how relays are picked for probing, how the measurements are written as JSON and how the
 * answer is read back. Prober::due keeps the time of each relay it hands out, so the calls within
 * one test depend on their order. The payload tests compare the exact text or the number of
 * probes, and the parse_answer tests cover both the returned Answer and the callback that is told
 * about a named relay.
 */
#include "qv_engine/net/relayq.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace qv_engine::relayq {
namespace {

// The clock passed to due counts microseconds, so now + 1 in these tests is one microsecond later.
constexpr int64_t kSecond = 1'000'000;

std::vector<KnownRelay> relays(int n) {
  std::vector<KnownRelay> out;
  for (int i = 0; i < n; ++i)
    out.push_back({"r" + std::to_string(i), "wss://r" + std::to_string(i) + ".quorvel.example/session/ws"});
  return out;
}
std::vector<std::string> ids(const std::vector<KnownRelay>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

TEST(Prober, TenAtATimeSkippingTheCurrentRelay) {
  Prober p;
  const auto known = relays(12);
  int64_t now = 100 * kSecond;
  // Twelve relays less the current r3 leave eleven, one more than a call hands out. The ten
  // returned are marked as probed, so the next call gives only r11 and the third finds none due.
  EXPECT_EQ(ids(p.due(now, true, known, "r3")),
            (std::vector<std::string>{"r0", "r1", "r2", "r4", "r5", "r6", "r7", "r8", "r9", "r10"}));
  EXPECT_EQ(ids(p.due(now + 1, true, known, "r3")), std::vector<std::string>{"r11"});
  EXPECT_TRUE(p.due(now + 2, true, known, "r3").empty());
}

TEST(Prober, SixtySecondsBetweenProbesOfOneRelay) {
  Prober p;
  const auto known = relays(1);
  // The result is dropped; the call matters because it records a probe at time 0, which has to
  // count as a real time and not as "never probed".
  p.due(0, true, known, "");
  // An empty answer must not move the recorded time, or the call at exactly 60 seconds would find
  // the relay not yet due.
  EXPECT_TRUE(p.due(59 * kSecond, true, known, "").empty());
  EXPECT_EQ(p.due(60 * kSecond, true, known, "").size(), 1u);
}

TEST(Prober, NotWantedTouchesNothing) {
  Prober p;
  const auto known = relays(2);
  EXPECT_TRUE(p.due(0, false, known, "").empty());
  EXPECT_EQ(p.due(1, true, known, "").size(), 2u);  // nothing was recorded
}

TEST(Payload, Bodies) {
  struct Case {
    const char* name;
    Sample sample;
    uint64_t epoch;
    std::vector<ProbeResult> probes;
    int64_t host;
    const char* want;
  };
  // The comparison is of text, so key order and number format count: 5.0 must not shrink to 5.
  // Absent jitter, an empty probe list and a negative host are left out, while host 0 is written.
  // A failed probe carries no handshake_ms, and a loss that is not a number becomes null.
  const Case kCases[] = {
      {"minimal_no_host", {std::nullopt, 0.0, 40}, 3, {}, -1, R"({"epoch":3,"loss_pct":0.0,"rtt_ms":40})"},
      {"full",
       {12, 2.5, 310},
       7,
       {{"ab-1", 55, true}, {"cd", 0, false}},
       42,
       R"({"epoch":7,"host_uid":42,"jitter_ms":12,"loss_pct":2.5,"probes":[{"handshake_ms":55,"ok":true,"relay":"ab-1"},{"ok":false,"relay":"cd"}],"rtt_ms":310})"},
      {"loss_not_finite",
       {std::nullopt, std::nan(""), 0},
       0,
       {},
       0,
       R"({"epoch":0,"host_uid":0,"loss_pct":null,"rtt_ms":0})"},
      {"loss_whole_number_keeps_fraction",
       {std::nullopt, 5.0, 1},
       1,
       {},
       -5,
       R"({"epoch":1,"loss_pct":5.0,"rtt_ms":1})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payload(c.sample, c.epoch, c.probes, c.host), c.want);
  }
}

TEST(Payload, AtMostTenProbes) {
  // Fifteen equal results also show that repeated relays are not merged: ten entries remain, not
  // one.
  std::vector<ProbeResult> probes(15, ProbeResult{"x", 1, true});
  const auto body = nlohmann::json::parse(payload({}, 1, probes, -1));
  EXPECT_EQ(body["probes"].size(), 10u);
}

TEST(ParseAnswer, Cases) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<Answer> want;
  };
  // Only the epoch decides whether there is an answer; it must be a non-negative integer, up to
  // 18446744073709551615, the largest 64-bit value. A bad relay id, in upper case or longer than
  // 16 characters, is merely emptied, and a moved that is not a boolean counts as false.
  const Case kCases[] = {
      {"moved", R"({"epoch":3,"relay":"ab-1","moved":true})", Answer{"ab-1", 3, true}},
      {"upper_case_id", R"({"epoch":3,"relay":"AB-1","moved":true})", Answer{"", 3, true}},
      {"id_17_chars", R"({"epoch":3,"relay":"abcdefghijklmnopq","moved":true})", Answer{"", 3, true}},
      {"id_16_chars", R"({"epoch":3,"relay":"abcdefghijklmnop"})", Answer{"abcdefghijklmnop", 3, false}},
      {"moved_not_bool", R"({"epoch":3,"moved":"yes"})", Answer{"", 3, false}},
      {"big_epoch", R"({"epoch":18446744073709551615})", Answer{"", 18446744073709551615u, false}},
      {"no_epoch", R"({"relay":"ab"})", std::nullopt},
      {"negative_epoch", R"({"epoch":-1})", std::nullopt},
      {"fractional_epoch", R"({"epoch":1.5})", std::nullopt},
      {"text_epoch", R"({"epoch":"3"})", std::nullopt},
      {"not_object", R"([1,2])", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_answer(nlohmann::json::parse(c.json), {}), c.want);
  }
}

TEST(ParseAnswer, HandsTheNamedRelayOn) {
  std::vector<std::pair<std::string, std::string>> remembered;
  const RememberRelay remember = [&](std::string_view id, std::string_view url) {
    // Copies are taken because the views may point into the parsed JSON, a temporary that is gone
    // once the parse_answer statement ends.
    remembered.emplace_back(std::string(id), std::string(url));
  };
  parse_answer(nlohmann::json::parse(R"({"epoch":1,"relay":"ab","ws":"wss://ab.quorvel.example/session/ws"})"),
               remember);
  parse_answer(nlohmann::json::parse(R"({"epoch":1,"relay":"BAD","ws":"wss://x"})"), remember);
  parse_answer(nlohmann::json::parse(R"({"epoch":1,"relay":"ab","ws":7})"), remember);
  parse_answer(nlohmann::json::parse(R"({"relay":"ab","ws":"wss://y"})"), remember);  // no epoch: ignored
  // Of the four calls two reach the callback. The bad id is handed on as an empty string with its
  // address, while a ws that is not text, or an answer without an epoch, hands on nothing.
  const std::vector<std::pair<std::string, std::string>> want = {{"ab", "wss://ab.quorvel.example/session/ws"},
                                                                 {"", "wss://x"}};
  EXPECT_EQ(remembered, want);
}

}  // namespace
}  // namespace qv_engine::relayq
