// The QUIC media path against the local relay and QUIC endpoint: the hello and each
// refusal, back-off on the link's (fake) clock, fallback to the WebSocket and back, the
// watchdog, NACKs answered from the send cache, relay reports, voice never held behind
// paced video, and two links exchanging datagrams.
#include "qv_engine/quic/quic.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.hpp"
#include "base/seams.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/quic/feedback.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/relay_tokens.hpp"
#include "testkit/quic_endpoint.hpp"
#include "testkit/relay.hpp"

namespace qv_engine::quic {
namespace {

using namespace std::chrono_literals;
using net::Event;
using net::Lane;

// A message of `kind` behind a frame header; screen fragments carry a video sub-header.
Bytes message(uint8_t kind, size_t len, uint32_t frame = 0, uint16_t index = 0, uint16_t count = 1) {
  Bytes m(len, 0x11);
  m[0] = 0x4D;
  m[1] = 1;
  m[2] = kind;
  m[3] = 0;
  if (kind == 2 && len >= 36) {
    for (int i = 0; i < 4; ++i) m[20 + i] = uint8_t(frame >> (8 * i));
    m[24] = uint8_t(index);
    m[25] = uint8_t(index >> 8);
    m[26] = uint8_t(count);
    m[27] = uint8_t(count >> 8);
  }
  return m;
}

class QuicPath : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.route_here();
    endpoint_.route_here();
  }
  void TearDown() override {
    for (auto& l : links_) leave(l);
    qv_base::seams::reset();
  }

  // The link's own limits never end a connection while a test moves the fake clock.
  static net::LinkLimits calm() { return net::LinkLimits{.tick = 100ms, .silence = 10h, .sleep_jump = 100h}; }
  // The handshake and hello limits are only safety caps here; waits re-read the fake
  // clock often.
  static Limits fast() {
    Limits l;
    l.handshake = 10s;
    l.hello = 10s;
    l.clock_poll = 20ms;
    return l;
  }
  // The wait before the next attempt, once the controller has set it.
  int64_t retry_in_us(QuicCtl& c) {
    EXPECT_TRUE(wait([&] { return c.retry_at_us() > 0; }));
    return c.retry_at_us() - clock_.now_us();
  }

  std::shared_ptr<QuicCtl> start(Limits limits = fast(), bool with_endpoint = true,
                                 const std::string& cid = "c 1") {
    auto ctl = std::make_shared<QuicCtl>(limits);
    const auto endpoint = with_endpoint ? std::optional(testkit::QuicEndpoint::endpoint()) : std::nullopt;
    auto tokens = std::make_shared<session::fakes::RelayTokens>(endpoint);
    links_.push_back(net::start_with(rt_, tokens, cid, "", "&ver=0.4.12", clock_, calm(), ctl));
    return ctl;
  }
  net::Link& link(size_t i = 0) { return links_[i]; }

  static bool wait(const std::function<bool()>& pred, std::chrono::milliseconds cap = 10s) {
    return testkit::Relay::wait_until(pred, cap);
  }
  static ::testing::AssertionResult state_is(QuicCtl& c, const std::string& s) {
    if (wait([&] { return c.state() == s; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "state \"" << c.state() << "\"";
  }
  // Media events that arrived on the link, as byte strings.
  std::vector<Bytes> media(size_t i = 0) {
    while (auto e = link(i).events().try_pop())
      if (auto* m = std::get_if<Event::Media>(&e->item)) media_[i].push_back(m->bytes);
    return media_[i];
  }
  size_t count_received(const Bytes& b) const {
    size_t n = 0;
    for (const Bytes& r : endpoint_.received()) n += r == b;
    return n;
  }
  // Moves the fake clock and lets the controller's waits see it.
  void advance(QuicCtl& c, std::chrono::milliseconds d) {
    clock_.advance_ms(d.count());
    c.recheck_clock_for_test();
  }
  static void leave(net::Link& l) {
    l.leave();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto e = l.events().pop_for(1s);
      if (e && std::holds_alternative<Event::Closed>(e->item)) return;
    }
    ADD_FAILURE() << "the link did not close";
  }

  qv_base::FakeClock clock_;  // outlives the runtime, whose tasks read it
  qv_engine::runtime::Runtime rt_{"qt", 2};
  testkit::Relay relay_;
  testkit::QuicEndpoint endpoint_;
  std::vector<net::Link> links_;
  std::map<size_t, std::vector<Bytes>> media_;
};

TEST_F(QuicPath, HelloAcceptedCarriesSmallMessagesByDatagram) {
  auto ctl = start();
  ASSERT_TRUE(state_is(*ctl, "on"));
  EXPECT_TRUE(ctl->up.load());
  EXPECT_EQ(endpoint_.last_hello(), R"({"cid":"c 1","token":"tok","v":1})");

  const Bytes voice = message(1, 200);
  const Bytes big = message(2, 1200, 1, 0, 1);
  link().sender().send(Lane::kVoice, voice);
  link().sender().send(Lane::kScreen, big);
  ASSERT_TRUE(wait([&] { return count_received(voice) == 1; }));
  ASSERT_TRUE(wait([&] {
    for (const auto& b : relay_.binaries())
      if (b.size() == 1200) return true;
    return false;
  }));
  EXPECT_EQ(count_received(big), 0u);  // above 1150 bytes: the WebSocket took it
  EXPECT_GE(link().stats()->tx_by_class[net::kClassVoice].load(), 200u);

  // Relay reports reach the loss figures; 0xFFFF as "your uplink" means unknown.
  endpoint_.set_report(15, 40, 0xFFFF);
  ASSERT_TRUE(wait([&] { return ctl->loss_to_you.load() == 15; }));
  EXPECT_EQ(ctl->worst_listener.load(), 40u);
  EXPECT_EQ(ctl->your_uplink.load(), kUnknownLoss);
  endpoint_.set_report(15, 40, 7);
  ASSERT_TRUE(wait([&] { return ctl->your_uplink.load() == 7; }));
}

TEST_F(QuicPath, NoEndpointKeepsThePathOff) {
  auto ctl = start(fast(), /*with_endpoint=*/false);
  ASSERT_TRUE(state_is(*ctl, "off (no QUIC address from the site)"));
  EXPECT_EQ(endpoint_.hellos(), 0u);
  EXPECT_FALSE(ctl->up.load());
}

TEST_F(QuicPath, RefusalsAndTheirOutcomes) {
  struct Case {
    const char* name;
    std::string answer;
    std::string state;
    bool retried;
  };
  const Case kCases[] = {
      {"forbidden", R"({"ok":false,"code":403})", "failed: relay said 403", false},
      {"gone", R"({"code":410})", "failed: relay said 410", false},
      {"unauthorised", R"({"ok":false,"code":401})", "failed: relay said 401", false},
      {"server error", R"({"ok":false,"code":500})", "failed: relay said 500", true},
      {"no code", R"({"ok":false})", "failed: relay said 0", true},
      {"not an object", R"([1,2])", "failed: relay said 0", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    endpoint_.answer_raw(c.answer);
    const size_t before = endpoint_.hellos();
    auto ctl = start();
    ASSERT_TRUE(state_is(*ctl, c.state)) << ctl->state();
    EXPECT_EQ(endpoint_.hellos(), before + 1);
    EXPECT_FALSE(ctl->up.load());
    if (c.retried) {
      EXPECT_EQ(retry_in_us(*ctl), 15'000'000);
    } else {
      EXPECT_EQ(ctl->retry_at_us(), 0);
    }
    leave(links_.back());
    links_.pop_back();
  }
  endpoint_.answer_raw("not json");
  auto ctl = start();
  ASSERT_TRUE(wait([&] { return ctl->state().starts_with("failed: hello: "); })) << ctl->state();
}

TEST_F(QuicPath, BacksOff15Then30Then60Seconds) {
  endpoint_.answer_code(500);
  auto ctl = start();
  const int64_t kWaits[] = {15, 30, 60, 60};
  for (size_t i = 0; i < std::size(kWaits); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(wait([&] { return endpoint_.hellos() == i + 1 && ctl->retry_at_us() > 0; }));
    EXPECT_EQ(ctl->retry_at_us() - clock_.now_us(), kWaits[i] * 1'000'000);
    advance(*ctl, std::chrono::seconds(kWaits[i]) - 1ms);
    EXPECT_EQ(endpoint_.hellos(), i + 1);
    advance(*ctl, 1ms);
  }
  // Switching off and on during a wait starts a new attempt at once.
  ASSERT_TRUE(wait([&] { return endpoint_.hellos() == 5 && ctl->retry_at_us() > 0; }));
  ctl->set_enabled(false);
  ASSERT_TRUE(state_is(*ctl, "off (WebSocket only)"));
  ctl->set_enabled(true);
  ASSERT_TRUE(wait([&] { return endpoint_.hellos() == 6; }));
}

TEST_F(QuicPath, APathThatCannotCarry1150ByteDatagramsIsClosedSmall) {
  endpoint_.set_max_datagram_frame(1152);  // frame type, 2-byte length: 1149 bytes of payload
  auto ctl = start();
  ASSERT_TRUE(state_is(*ctl, "failed: datagrams too small on this path"));
  ASSERT_TRUE(wait([&] {
    for (const auto& e : endpoint_.ended())
      if (e.ends_with(": small")) return true;
    return false;
  }));
  leave(links_.back());
  links_.pop_back();
  endpoint_.set_max_datagram_frame(1153);  // exactly 1150
  auto fits = start();
  ASSERT_TRUE(state_is(*fits, "on"));
}

TEST_F(QuicPath, UnansweredHandshakeIsUdpBlocked) {
  endpoint_.set_blackhole(true);
  Limits l = fast();
  l.handshake = 300ms;
  auto ctl = start(l);
  ASSERT_TRUE(state_is(*ctl, "failed: udp blocked or no answer"));
  EXPECT_EQ(retry_in_us(*ctl), 15'000'000);
}

TEST_F(QuicPath, SwitchingOffFallsBackToTheWebSocketAndBack) {
  auto ctl = start();
  ASSERT_TRUE(state_is(*ctl, "on"));
  ctl->set_enabled(false);
  ASSERT_TRUE(state_is(*ctl, "off (WebSocket only)"));
  EXPECT_FALSE(ctl->up.load());
  ASSERT_TRUE(wait([&] {
    for (const auto& e : endpoint_.ended())
      if (e.find(": bye") != std::string::npos) return true;
    return false;
  }));
  const Bytes voice = message(1, 180);
  link().sender().send(Lane::kVoice, voice);
  ASSERT_TRUE(wait([&] {
    for (const auto& b : relay_.binaries())
      if (b.size() == 180) return true;
    return false;
  }));
  EXPECT_EQ(count_received(voice), 0u);

  ctl->set_enabled(true);
  ASSERT_TRUE(state_is(*ctl, "on"));
  const Bytes voice2 = message(1, 190);
  link().sender().send(Lane::kVoice, voice2);
  ASSERT_TRUE(wait([&] { return count_received(voice2) == 1; }));
}

TEST_F(QuicPath, SilentRelayEndsThePathAfter2500ms) {
  auto ctl = start();
  ASSERT_TRUE(state_is(*ctl, "on"));
  endpoint_.go_silent_after(999);
  ASSERT_TRUE(wait([&] { return ctl->loss_to_you.load() == 999; }));  // nothing else is on its way
  advance(*ctl, 2400ms);                                              // within the limit: nothing happens
  EXPECT_EQ(ctl->state(), "on");
  advance(*ctl, 200ms);
  ASSERT_TRUE(state_is(*ctl, "failed: no datagrams for 2.5 s"));
  EXPECT_EQ(retry_in_us(*ctl), 2'000'000);
  EXPECT_EQ(ctl->paths_lost.load(), 1u);
  endpoint_.set_silent(false);
  advance(*ctl, 2000ms);
  ASSERT_TRUE(state_is(*ctl, "on"));
}

TEST_F(QuicPath, NacksAreAnsweredFromTheSendCacheOnce) {
  auto ctl = start();
  ASSERT_TRUE(state_is(*ctl, "on"));
  std::vector<Bytes> frags;
  for (uint16_t i = 0; i < 4; ++i) {
    frags.push_back(message(2, 1136, 42, i, 4));
    link().sender().send(Lane::kScreen, frags.back());
  }
  ASSERT_TRUE(wait([&] { return count_received(frags[3]) == 1; }));

  // Each NACK arrives twice in a row; the copy is answered once.
  const std::vector<uint16_t> missing = {1, 3};
  endpoint_.send_to_clients(encode_nack(0, 42, missing));
  endpoint_.send_to_clients(encode_nack(0, 42, missing));
  ASSERT_TRUE(wait([&] { return count_received(frags[1]) == 2 && count_received(frags[3]) == 2; }));
  EXPECT_EQ(ctl->nacks_received.load(), 1u);
  EXPECT_EQ(ctl->resent.load(), 2u);
  EXPECT_EQ(count_received(frags[0]), 1u);

  // The whole frame; a key-frame request is dropped; feedback never reaches the session.
  const std::vector<uint16_t> whole = {0xFFFF};
  endpoint_.send_to_clients(encode_key_request(0));
  endpoint_.send_to_clients(encode_nack(0, 42, whole));
  ASSERT_TRUE(wait([&] { return count_received(frags[0]) == 2; }));
  EXPECT_EQ(ctl->resent.load(), 6u);
  for (const Bytes& m : media()) EXPECT_NE(m[2], 6);

  // Feedback the session queues goes out ahead of media.
  ctl->feedback(encode_key_request(5));
  ASSERT_TRUE(wait([&] { return count_received(encode_key_request(5)) == 1; }));
}

TEST_F(QuicPath, VoiceQueuedDuringALongPacingWaitLeavesAtOnce) {
  Limits l = fast();
  l.pacing_wait_max = 1h;  // without the wake-up, voice would wait as long as the video
  auto ctl = start(l);
  ASSERT_TRUE(state_is(*ctl, "on"));
  link().sender().pace_bps().store(80);  // 10 bytes a second
  // A first message shows the sender running and refilling on the current time.
  const Bytes first = message(1, 150);
  link().sender().send(Lane::kVoice, first);
  ASSERT_TRUE(wait([&] { return count_received(first) == 1; }));
  clock_.advance_ms(10'000);  // a budget of 100 bytes: one fragment may go
  std::vector<Bytes> frags;
  for (uint16_t i = 0; i < 3; ++i) {
    frags.push_back(message(2, 1136, 7, i, 3));
    link().sender().send(Lane::kScreen, frags.back());
  }
  ASSERT_TRUE(wait([&] { return count_received(frags[0]) == 1; }));
  // The sender now waits about 100 s for the budget; voice must not.
  const Bytes voice = message(1, 160);
  link().sender().send(Lane::kVoice, voice);
  ASSERT_TRUE(wait([&] { return count_received(voice) == 1; }));
  EXPECT_EQ(count_received(frags[1]), 0u);
}

TEST_F(QuicPath, TwoLinksExchangeDatagramsThroughTheEndpoint) {
  auto a = start(fast(), true, "a");
  auto b = start(fast(), true, "b");
  ASSERT_TRUE(state_is(*a, "on"));
  ASSERT_TRUE(state_is(*b, "on"));
  ASSERT_TRUE(wait([&] { return endpoint_.clients() == 2; }));
  const Bytes voice = message(1, 300);
  link(0).sender().send(Lane::kVoice, voice);
  ASSERT_TRUE(wait([&] {
    for (const Bytes& m : media(1))
      if (m.size() == 300 && m[2] == 1) return true;
    return false;
  }));
  EXPECT_GE(link(1).stats()->rx_by_class[net::kClassVoice].load(), 300u);
}

TEST(QuicPure, RetryWaitsAndHelloTexts) {
  using K = Outcome::Kind;
  EXPECT_EQ(retry_wait(K::kUnavailable, 1), 15s);
  EXPECT_EQ(retry_wait(K::kUnavailable, 2), 30s);
  EXPECT_EQ(retry_wait(K::kUnavailable, 3), 60s);
  EXPECT_EQ(retry_wait(K::kUnavailable, 40), 60s);
  EXPECT_EQ(retry_wait(K::kLost, 0), 2s);
  EXPECT_EQ(retry_wait(K::kSwitchedOff, 0), 0s);
  EXPECT_EQ(retry_wait(K::kRefused, 1), 0s);
  // A test's shortened limits are used as they are, in the same order.
  Limits l;
  l.unavailable_waits = {10ms, 20ms, 40ms};
  l.lost_wait = 5ms;
  EXPECT_EQ(retry_wait(K::kUnavailable, 0, l), 10ms);
  EXPECT_EQ(retry_wait(K::kUnavailable, 2, l), 20ms);
  EXPECT_EQ(retry_wait(K::kUnavailable, UINT32_MAX, l), 40ms);
  EXPECT_EQ(retry_wait(K::kLost, 7, l), 5ms);
  EXPECT_EQ(retry_wait(K::kSwitchedOff, 1, l), 0ms);
  EXPECT_EQ(hello_line("c\"1", "t"), "{\"cid\":\"c\\\"1\",\"token\":\"t\",\"v\":1}\n");
  EXPECT_TRUE(parse_hello_answer(R"({"ok":true})")->ok);
  EXPECT_EQ(parse_hello_answer(R"({"ok":false,"code":-5})")->code, 0u);
  EXPECT_EQ(parse_hello_answer(R"({"ok":1,"code":12})")->code, 12u);
  EXPECT_FALSE(parse_hello_answer("nope"));
}

TEST(QuicPure, LossSamples) {
  struct Case {
    uint64_t sent, lost;
    std::optional<uint32_t> loss;
  };
  const Case kCases[] = {
      {24, 5, std::nullopt},  // 24 packets since the last sample: nothing changes
      {100, 3, 30},           {110, 3, std::nullopt},
      {200, 300, 1000},        // spurious losses counted later: at most 1000
      {150, 0, std::nullopt},  // totals that went backwards count as none sent
      {300, 310, 100},
  };
  LossMarks marks;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(loss_sample(c.sent, c.lost, marks), c.loss);
  }
}

TEST(QuicCtlDefault, SwitchFollowsQvTransport) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case kCases[] = {{"wss", false}, {"WSS", true}, {"quic", true}, {nullptr, true}};
  for (const Case& c : kCases) {
    if (c.value) setenv("QV_TRANSPORT", c.value, 1);
    else unsetenv("QV_TRANSPORT");
    QuicCtl ctl;
    EXPECT_EQ(ctl.enabled(), c.on) << (c.value ? c.value : "unset");
    EXPECT_EQ(ctl.state(), "off");
    EXPECT_EQ(ctl.own_loss.load(), kUnknownLoss);
  }
  unsetenv("QV_TRANSPORT");
}

}  // namespace
}  // namespace qv_engine::quic
