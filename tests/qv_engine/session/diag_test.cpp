/*
 * Checks how diagnostic samples and events are stored, stripped of addresses and turned into text.
 * DiagBuf holds them in bounded rings: take_pending empties the pending ones for sending, and
 * put_back returns them, giving way to newer ones when space is short. build_payload makes JSON
 * from such a batch, drops the oldest samples to stay within the size limit, and empties the free
 * text if something like an address remains. copy_text writes the same data as lines for people to
 * read.
 */
#include "qv_engine/session/diag.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv_engine::diag {
namespace {

Sample sample_at(uint64_t t) {
  Sample s;
  s.t = t;
  return s;
}

TEST(DiagBuf, RingsKeepTheNewest) {
  qv_base::FakeClock clock;
  DiagBuf buf(clock);
  // 301 samples overflow the ring of 300 by one, so t 0 is lost and pending starts at 1. recent()
  // gives the last 30, 271 to 300, and takes nothing out: all 300 are still pending after it.
  for (uint64_t i = 0; i < 301; ++i) buf.push_sample(sample_at(i));
  auto [recent, events] = buf.recent();
  ASSERT_EQ(recent.size(), 30u);
  EXPECT_EQ(recent.front().t, 271u);
  EXPECT_EQ(recent.back().t, 300u);
  auto [pending, pending_events] = buf.take_pending();
  ASSERT_EQ(pending.size(), 300u);
  EXPECT_EQ(pending.front().t, 1u);
  EXPECT_EQ(buf.pending_samples(), 0u);
}

TEST(DiagBuf, PutBackKeepsTheNewestOfWhatFits) {
  DiagBuf buf;
  std::vector<Sample> returned;
  for (uint64_t i = 0; i < 50; ++i) returned.push_back(sample_at(1000 + i));
  for (uint64_t i = 0; i < 280; ++i) buf.push_sample(sample_at(i));
  // Returned samples go in front of the pending ones. 50 + 280 is 30 too many, so 1000 to 1029 are
  // dropped and the 20 left come before t 0. Position decides which are oldest, not t.
  buf.put_back(returned, {});
  auto [pending, events] = buf.take_pending();
  ASSERT_EQ(pending.size(), 300u);
  EXPECT_EQ(pending[0].t, 1030u);
  EXPECT_EQ(pending[19].t, 1049u);
  EXPECT_EQ(pending[20].t, 0u);
}

TEST(DiagBuf, EventsAreScrubbedAndStamped) {
  qv_base::FakeClock clock;
  DiagBuf buf(clock);
  buf.event("a_kind_that_is_much_longer_than_allowed", "connected to 10.1.2.3:443");
  auto [samples, events] = buf.recent();
  ASSERT_EQ(events.size(), 1u);
  // The kind is cut to 24 characters. In the detail the port goes with the address, because the
  // whole word is replaced.
  EXPECT_EQ(events[0].kind, "a_kind_that_is_much_long");
  EXPECT_EQ(events[0].detail, "connected to [addr]");
  EXPECT_EQ(events[0].t, uint64_t(clock.wall_ms()));
}

TEST(Scrub, AddressLikeText) {
  struct Case {
    const char* text;
    bool ip_like;
  };
  // Four groups up to 255 standing alone count, so 256, a fifth group or a leading letter rules a
  // text out, as does a three-part version like 0.4.12. A clock time such as 12:34:56 counts too,
  // so scrub replaces it.
  const Case kCases[] = {
      {"10.1.2.3", true},  {"x1.2.3.4", false},    {"1.2.3.4.5", false},
      {"0.4.12", false},   {"10.0.0.256", false},  {"::1", false},
      {"fe80::1", true},   {"12:34:56", true},     {"at 192.168.0.1, then", true},
      {"v1.2.3.4", false}, {"plain words", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_ip_like(c.text), c.ip_like);
  }
}

TEST(Scrub, ReplacesWordsAndCuts) {
  struct Case {
    const char* text;
    size_t n;
    const char* want;
  };
  const Case kCases[] = {
      {"connected to 10.1.2.3:443", 120, "connected to [addr]"},
      {"see https://relay.example/x now", 120, "see [addr] now"},
      {"plain\x01text", 120, "plaintext"},
      {"abcdef", 3, "abc"},
      {"stuck at 12:34:56 ok", 120, "stuck at [addr] ok"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scrub(c.text, c.n), c.want);
  }
}

TEST(Diag, RttSummaryAndTunnels) {
  const RttSummary r = rtt_summary({40, 60, 50});
  EXPECT_EQ(r.min, 40u);
  EXPECT_EQ(r.avg, 50u);
  EXPECT_EQ(r.max, 60u);
  // Jitter is the mean step between successive readings: |60 - 40| = 20 and |50 - 60| = 10 give
  // 15. Fewer than two readings have no step and give 0.
  EXPECT_EQ(r.jitter, 15u);
  const RttSummary empty = rtt_summary({});
  EXPECT_EQ(empty.max, 0u);
  EXPECT_EQ(rtt_summary({7}).jitter, 0u);

  // Case is ignored, and utun must be reported as itself although it contains tun.
  EXPECT_EQ(tunnel_kind("UTUN3"), "utun");
  EXPECT_EQ(tunnel_kind("wg0"), "wg");
  EXPECT_EQ(tunnel_kind("en0"), std::nullopt);
  EXPECT_EQ(tunnel_kind("t"), std::nullopt);
  EXPECT_EQ(tunnel_kind("tun0"), "tun");
}

TEST(Payload, SortedKeysAndSid) {
  const NetInfo net{.vpn = true, .vpn_kind = "wg", .link = "unknown"};
  Sample s = sample_at(5);
  s.cpu_pct = 3;
  const Payload p = build_payload("abc-_1", "0.4.12", "linux", "musician", net, {s}, {{9, "join", "peer 3"}});
  EXPECT_EQ(p.samples, 1u);
  EXPECT_EQ(p.events, 1u);
  // The exact text pins the alphabetical order of the keys, and that cpu_pct is written as a
  // floating-point 3.0.
  EXPECT_TRUE(p.text.starts_with(
      R"({"app":"0.4.12","events":[{"detail":"peer 3","kind":"join","t":9}],"net":{"link":"unknown","vpn":true,"vpn_kind":"wg"},"platform":"linux","role":"musician","samples":[{"backlog_age_ms":0,"cpu_pct":3.0,)"))
      << p.text;
  EXPECT_TRUE(p.text.ends_with(R"("sid":"abc-_1"})")) << p.text;

  // A space, a non-ASCII letter or a length of 65 turns the sid into null; the payload is still
  // built.
  for (const std::string& bad : {std::string("a b"), std::string("é"), std::string(65, 'a')}) {
    const Payload q = build_payload(std::string_view(bad), "1", "linux", "", net, {}, {});
    EXPECT_NE(q.text.find(R"("sid":null)"), std::string::npos) << bad;
  }
  EXPECT_NE(build_payload(std::nullopt, "1", "linux", "", net, {}, {}).text.find(R"("sid":null)"),
            std::string::npos);
  EXPECT_NE(build_payload("", "1", "linux", "", net, {}, {}).text.find(R"("sid":"")"), std::string::npos);
}

TEST(Payload, DropsOldestSamplesToFit) {
  std::vector<Sample> samples;
  for (uint64_t i = 0; i < 400; ++i) {
    Sample s = sample_at(1000 + i);
    s.host = HostStats{.encoder = "openh264", .mode = "auto", .rc_state = "good"};
    s.host->rate_changes = {std::string(40, 'x')};
    samples.push_back(s);
  }
  const Payload p = build_payload("s", "1", "linux", "", {}, samples, {});
  EXPECT_LE(p.text.size(), kMaxPayloadBytes);
  ASSERT_GT(p.samples, 0u);
  // Some samples must have been dropped for this test to mean anything, and the range taken below
  // starts one before the kept ones, so it needs p.samples under 400.
  ASSERT_LT(p.samples, 400u);
  const auto j = nlohmann::json::parse(p.text);
  EXPECT_EQ(j["samples"].size(), p.samples);
  EXPECT_EQ(j["samples"].back()["t"], 1399u);  // the newest stay
  // One more sample would not have fitted.
  std::vector<Sample> more(samples.end() - long(p.samples) - 1, samples.end());
  EXPECT_GT(build_payload("s", "1", "linux", "", {}, more, {}).samples, 0u);
}

TEST(Payload, NumbersOnlyWhenAddressesRemain) {
  Sample s = sample_at(1);
  // The encoder name is set here without passing through scrub, so the address reaches the built
  // text. The fallback then empties mode and the event's detail as well, but keeps the event's
  // kind.
  s.host = HostStats{.encoder = "enc 10.0.0.1", .mode = "auto"};
  const Payload p = build_payload("s", "1", "linux", "", {}, {s}, {{1, "error", "x"}});
  const auto j = nlohmann::json::parse(p.text);
  EXPECT_EQ(j["samples"][0]["host"]["encoder"], "");
  EXPECT_EQ(j["samples"][0]["host"]["mode"], "");
  EXPECT_EQ(j["events"][0]["detail"], "");
  EXPECT_EQ(j["events"][0]["kind"], "error");
}

TEST(Payload, NumbersOnlyEmptiesEveryFreeText) {
  // An address in any free-text field (the controller's state, its rate notes) must not
  // survive the fallback: the fallback text goes out without further checks.
  struct Case {
    const char* name;
    HostStats host;
  };
  const Case kCases[] = {
      {"rc_state", HostStats{.rc_state = "probe 10.1.2.3"}},
      {"rate_changes", HostStats{.rate_changes = {"down", "via fe80::1:2"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Sample s = sample_at(1);
    s.host = c.host;
    const Payload p = build_payload("s", "1", "linux", "host", {}, {s}, {{1, "quality_mode", "auto -> max"}});
    EXPECT_FALSE(has_ip_like(p.text));
    const auto j = nlohmann::json::parse(p.text);
    EXPECT_EQ(j["samples"][0]["host"]["rc_state"], "");
    EXPECT_FALSE(j["samples"][0]["host"].contains("rate_changes"));
    EXPECT_EQ(j["samples"][0]["host"]["fps_plan"], 0.0);  // the numbers stay
    EXPECT_EQ(j["role"], "host");
  }
}

TEST(CopyText, Lines) {
  // Times count from the newest sample: 10,000 reads -2 s against 12,000, and the event half a
  // second before it reads 0 s. A sample without viewer or host figures ends in a dash.
  Sample a = sample_at(10'000);
  Sample b = sample_at(12'000);
  b.rtt_min_ms = 20;
  b.cpu_pct = 12.6;
  b.viewer = ViewerStats{.rx_w = 1280, .rx_h = 720, .fps_received = 30, .fps_decoded = 29.6, .decode_ms = 4.3};
  const std::string text = copy_text({a, b}, {{11'500, "peer_join", "x"}}, {.vpn = true, .vpn_kind = "wg"});
  EXPECT_EQ(text,
            "network: link unknown, vpn yes (wg)\n"
            "last 60 s (t, rtt min/avg/max ms, jitter, up/down kbit/s video+audio+voice+ctl, backlog ms, cpu %, "
            "screen):\n"
            "  -2 s  rtt 0/0/0 j0  up 0+0+0+0  down 0+0+0+0  q0  cpu 0  -\n"
            "   0 s  rtt 20/0/0 j0  up 0+0+0+0  down 0+0+0+0  q0  cpu 13  rx 1280x720 30 fps in, 30 decoded (4.3 "
            "ms), 0 drawn, late 0 ms, lost 0\n"
            "event    0 s  peer_join x\n");
}

TEST(NetInfoUnix, DoesNotFail) {
  const NetInfo info = net_info_unix();
  EXPECT_TRUE(info.link.empty() || info.link == "unknown");
}

}  // namespace
}  // namespace qv_engine::diag
