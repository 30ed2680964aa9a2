/*
 * Plays both ends of the watch endpoint: a test client stands in for the plug-in and a fake hub
 * for the application. A client sends its request, reads the endpoint's proof, answers with its
 * own proof and a hello, and only then is the hub asked to register it. After that, lines pushed
 * into the hub's queue come out at the client, and the client's messages land in the hub's
 * records. The endpoint runs alongside the test, so tests wait with `eventually` for a
 * registration before they push, and read the records through locked copies. The hub numbers
 * registrations from 1, while `ep.result` counts connections from 0.
 */
#include "qv_engine/e2e/e2e_watch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.hpp"
#include "qv_engine/e2e/watch_fixture.hpp"
#include "testkit/watch_client.hpp"

namespace qv_engine::e2e_watch {
namespace {

using Json = nlohmann::json;
using Result = std::expected<void, std::error_code>;
using testing::Endpoint;
using testing::eventually;
using testing::kSecret;
using testkit::WatchClient;

// Time stands still until a test calls advance_ms, so ping times are exact. Both readings come
// from one counter: the start value of 1'000'000 us reads as 1000 ms of wall time.
class FakeClock final : public qv_base::Clock {
 public:
  int64_t now_us() const override { return now_us_.load(); }
  int64_t wall_ms() const override { return now_us_.load() / 1000; }
  void advance_ms(int64_t ms) { now_us_ += ms * 1000; }

 private:
  // Atomic because the test advances it while the endpoint may be reading it.
  std::atomic<int64_t> now_us_{1'000'000};
};

class FakeHub final : public WatchHub {
 public:
  // Records the call before looking at `refuse`, so a test can check the arguments of a refused
  // registration too. The sender stays here under the new id and the receiver goes to the
  // endpoint.
  std::optional<std::pair<uint64_t, LineReceiver>> watch_register(bool send, std::string_view sid) override {
    std::lock_guard lock(mutex_);
    registrations.emplace_back(send, std::string(sid));
    if (refuse) return std::nullopt;
    auto [tx, rx] = line_queue();
    const uint64_t id = next_id_++;
    senders_.emplace(id, std::move(tx));
    return std::pair{id, std::move(rx)};
  }
  void watch_line(uint64_t id, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines.emplace_back(id, std::string(message));
  }
  // Erasing an id that close() already removed does nothing, but the call is still recorded. That
  // is how a test sees exactly {1} after closing watch 1 itself.
  void watch_unregister(uint64_t id) override {
    std::lock_guard lock(mutex_);
    unregistered.push_back(id);
    senders_.erase(id);
  }
  // False when the id was never given out or is already closed, or when the queue does not take
  // the line.
  bool push(uint64_t id, std::string text) {
    std::lock_guard lock(mutex_);
    auto it = senders_.find(id);
    return it != senders_.end() && it->second.push(text);
  }
  // Dropping the sender ends the line queue, which is how the hub lets a watcher go. Nothing is
  // added to `unregistered`, so an entry there shows that the endpoint made the call itself.
  void close(uint64_t id) {
    std::lock_guard lock(mutex_);
    senders_.erase(id);
  }
  std::vector<std::pair<uint64_t, std::string>> lines_copy() {
    std::lock_guard lock(mutex_);
    return lines;
  }
  std::vector<std::pair<bool, std::string>> regs() {
    std::lock_guard lock(mutex_);
    return registrations;
  }
  std::vector<uint64_t> unregistered_copy() {
    std::lock_guard lock(mutex_);
    return unregistered;
  }

  // Written without the lock, so set it before the Endpoint is built.
  bool refuse = false;
  std::vector<std::pair<bool, std::string>> registrations;
  std::vector<std::pair<uint64_t, std::string>> lines;
  std::vector<uint64_t> unregistered;

 private:
  std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, LineSender> senders_;
};

TEST(WatchEndpoint, ProvesRegistersAndRelaysBothWays) {
  auto hub = std::make_shared<FakeHub>();
  Endpoint ep(hub);
  auto c = ep.connect();
  ASSERT_TRUE(c->handshake("send", std::string(40, 's')));
  // The client's handshake can return before the hub is called, and a push to id 1 fails until the
  // registration exists.
  ASSERT_TRUE(eventually([&] { return hub->unregistered_copy().empty() && !hub->regs().empty(); }));
  // The 40 characters of the hello's sid reach the hub cut to 32.
  EXPECT_EQ(hub->regs()[0], (std::pair<bool, std::string>{true, std::string(32, 's')}));

  // Hub lines reach the plug-in in order, the first under counter 0.
  ASSERT_TRUE(hub->push(1, R"({"t":"keys","required":true})"));
  ASSERT_TRUE(hub->push(1, R"({"t":"verdict","v":[]})"));
  EXPECT_EQ(c->next_not_ping(), R"({"t":"keys","required":true})");
  EXPECT_EQ(c->next_not_ping(), R"({"t":"verdict","v":[]})");

  // The plug-in's messages reach the hub; a line that is not JSON is skipped and the next
  // still opens under the following counter.
  ASSERT_TRUE(c->send(R"({"t":"rx","f":[]})"));
  ASSERT_TRUE(c->send("not json"));
  ASSERT_TRUE(c->send(R"({"t":"tx","f":[]})"));
  // Three messages were sent, but the one that is not JSON never becomes a hub line, so the count
  // stops at 2.
  ASSERT_TRUE(eventually([&] { return hub->lines_copy().size() == 2; }));
  EXPECT_EQ(hub->lines_copy()[1].second, R"({"t":"tx","f":[]})");

  // The hub lets the watcher go: a last wipe, then the end.
  hub->close(1);
  EXPECT_EQ(c->next_not_ping(), R"({"t":"wipe"})");
  EXPECT_TRUE(c->closed());
  EXPECT_TRUE(ep.result(0));
  EXPECT_EQ(hub->unregistered_copy(), std::vector<uint64_t>{1});
}

// A hub that refuses and a missing hub look the same to the plug-in: a completed handshake, one
// "none" message and a close. Neither counts as an error in the result.
TEST(WatchEndpoint, RefusedOrNoHubGetsNone) {
  for (const bool with_hub : {true, false}) {
    SCOPED_TRACE(with_hub);
    auto hub = std::make_shared<FakeHub>();
    hub->refuse = true;
    Endpoint ep(with_hub ? std::shared_ptr<WatchHub>(hub) : nullptr);
    auto c = ep.connect();
    ASSERT_TRUE(c->handshake("Send", "sid"));
    EXPECT_EQ(c->next(), R"({"t":"none"})");
    EXPECT_TRUE(c->closed());
    EXPECT_TRUE(ep.result(0));
    if (with_hub) {
      ASSERT_EQ(hub->regs().size(), 1u);
      EXPECT_FALSE(hub->regs()[0].first);  // "Send" is not "send"
    }
  }
}

// The nonce must be a JSON string of exactly 32 hex digits, in either case. Anything else ends the
// connection without a byte sent, and the result still holds no error.
TEST(WatchEndpoint, BadNonceClosesWithoutAWord) {
  const std::string hex32 = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string request;
    bool answered;
  };
  // The lengths sit one byte to either side of the right one: substr(2) leaves 30 of the 32
  // digits, and the appended "00" makes 34.
  const Case kCases[] = {
      {"30_digits", "{\"op\":\"e2e_watch\",\"np\":\"" + hex32.substr(2) + "\"}", false},
      {"34_digits", "{\"op\":\"e2e_watch\",\"np\":\"" + hex32 + "00\"}", false},
      {"not_hex", "{\"op\":\"e2e_watch\",\"np\":\"" + std::string(32, 'x') + "\"}", false},
      {"missing", "{\"op\":\"e2e_watch\"}", false},
      {"number", "{\"op\":\"e2e_watch\",\"np\":5}", false},
      {"upper_case", "{\"op\":\"e2e_watch\",\"np\":\"00112233445566778899AABBCCDDEEFF\"}", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto hub = std::make_shared<FakeHub>();
    Endpoint ep(hub);
    auto client = ep.connect();
    ASSERT_TRUE(client->send_raw_line(c.request));
    if (c.answered) {
      client.reset();  // the endpoint's proof read then fails
      EXPECT_FALSE(ep.result(0));
    } else {
      EXPECT_EQ(client->drain(), "");
      EXPECT_TRUE(ep.result(0));
    }
    // Holds for the answered case as well, because no client here gets as far as a proof.
    EXPECT_TRUE(hub->regs().empty());
  }
}

TEST(WatchEndpoint, PlugInProof) {
  struct Case {
    const char* name;
    // Gets the right proof as 64 hex digits and returns what the client sends instead; 62 and 66
    // digits are one byte short and one byte long.
    std::function<std::string(const std::string&)> mac;  // from the right proof's hex
    bool accepted;
  };
  const Case kCases[] = {
      {"right", [](const std::string& m) { return m; }, true},
      {"upper_case",
       [](std::string m) {
         std::transform(m.begin(), m.end(), m.begin(), [](char ch) { return char(std::toupper(uint8_t(ch))); });
         return m;
       },
       true},
      {"62_digits", [](const std::string& m) { return m.substr(0, 62); }, false},
      {"66_digits", [](const std::string& m) { return m + "00"; }, false},
      {"last_byte_off",
       [](std::string m) {
         // Changes the last of the 64 digits whatever it was: '0' becomes '1', anything else
         // becomes '0'. Only the final byte differs, so a comparison that stopped early would let
         // it through.
         m[63] = m[63] == '0' ? '1' : '0';
         return m;
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto hub = std::make_shared<FakeHub>();
    // With a refusing hub an accepted proof shows as a "none" reply and the watch ends by itself,
    // so no case needs a close().
    hub->refuse = true;
    Endpoint ep(hub);
    auto client = ep.connect();
    ASSERT_TRUE(client->send_request());
    ASSERT_TRUE(client->read_app_proof());
    ASSERT_TRUE(client->send_proof(c.mac(client->proof_text())));
    ASSERT_TRUE(client->send_hello("send", "sid"));
    if (c.accepted) {
      EXPECT_EQ(client->next(), R"({"t":"none"})");
    } else {
      EXPECT_EQ(client->drain(), "");
      EXPECT_TRUE(hub->regs().empty());
    }
    EXPECT_TRUE(ep.result(0));
  }
}

TEST(WatchEndpoint, ProofLineLimit) {
  for (const size_t size : {size_t(511), size_t(512)}) {
    SCOPED_TRACE(size);
    auto hub = std::make_shared<FakeHub>();
    hub->refuse = true;
    Endpoint ep(hub);
    auto client = ep.connect();
    ASSERT_TRUE(client->send_request());
    ASSERT_TRUE(client->read_app_proof());
    std::string line = "{\"mac\":\"" + client->proof_text() + "\"}";
    // Pads with spaces after the closing brace, so the JSON stays valid and only the length
    // varies. The object takes 10 + 64 = 74 bytes, so the 511-byte line gets 437 spaces.
    line += std::string(size - line.size(), ' ');
    ASSERT_TRUE(client->send_raw_line(line));
    ASSERT_TRUE(client->send_hello("send", "sid"));
    if (size == 511) {
      EXPECT_EQ(client->next(), R"({"t":"none"})");
      EXPECT_TRUE(ep.result(0));
    } else {
      // One byte more turns the same proof into an error, unlike a wrong proof, which ends without
      // one.
      EXPECT_EQ(ep.result(0).error(), std::make_error_code(std::errc::message_size));
    }
  }
}

TEST(WatchEndpoint, PingsWhileIdle) {
  FakeClock clock;
  auto hub = std::make_shared<FakeHub>();
  Options o;
  o.clock = &clock;
  Endpoint ep(hub, o);
  auto c = ep.connect();
  ASSERT_TRUE(c->handshake("play", "sid"));
  ASSERT_TRUE(eventually([&] { return !hub->regs().empty(); }));
  ASSERT_TRUE(hub->push(1, R"({"t":"keys","required":true})"));
  // Waits for this line before moving the clock, so the watch is known to be running. next() is
  // used rather than next_not_ping() so that an early ping would fail the test.
  EXPECT_EQ(c->next(), R"({"t":"keys","required":true})");
  clock.advance_ms(4999);
  ASSERT_TRUE(hub->push(1, R"({"n":1})"));
  EXPECT_EQ(c->next(), R"({"n":1})");  // no ping before 5 s
  // Now at 5000 ms. The line sent at 4999 ms did not put the ping off.
  clock.advance_ms(1);
  EXPECT_EQ(c->next(), R"({"t":"ping"})");
  clock.advance_ms(5000);
  EXPECT_EQ(c->next(), R"({"t":"ping"})");
  hub->close(1);
  EXPECT_EQ(c->next(), R"({"t":"wipe"})");
  EXPECT_TRUE(ep.result(0));
}

TEST(WatchEndpoint, SilentPlugInIsDroppedWithoutWipe) {
  auto hub = std::make_shared<FakeHub>();
  Options o;
  // Measured in real time, since the fake clock below never moves.
  o.idle_timeout = std::chrono::milliseconds(200);
  FakeClock clock;  // never advanced: no pings
  o.clock = &clock;
  Endpoint ep(hub, o);
  auto c = ep.connect();
  ASSERT_TRUE(c->handshake("play", "sid"));
  EXPECT_TRUE(c->closed());
  EXPECT_TRUE(ep.result(0));
  // The hub is told even though the plug-in went silent and no wipe was sent.
  EXPECT_EQ(hub->unregistered_copy(), std::vector<uint64_t>{1});
}

TEST(WatchEndpoint, UnsealableHubLineEndsTheWatch) {
  auto hub = std::make_shared<FakeHub>();
  Endpoint ep(hub);
  auto c = ep.connect();
  ASSERT_TRUE(c->handshake("send", "sid"));
  ASSERT_TRUE(eventually([&] { return !hub->regs().empty(); }));
  // One byte over the largest payload. The queue takes the line, so the failure appears only when
  // the endpoint tries to seal it, and it ends the watch with an error after unregistering.
  ASSERT_TRUE(hub->push(1, std::string(qv_e2e::local::kMaxPayloadBytes + 1, 'x')));
  EXPECT_FALSE(ep.result(0));
  EXPECT_EQ(hub->unregistered_copy(), std::vector<uint64_t>{1});
}

TEST(WatchEndpoint, SeventeenthConnectionIsTurnedAway) {
  auto hub = std::make_shared<FakeHub>();
  Endpoint ep(hub);
  std::vector<std::unique_ptr<WatchClient>> clients;
  for (size_t i = 0; i < kMaxWatches; ++i) {
    clients.push_back(ep.connect());
    ASSERT_TRUE(clients.back()->handshake("play", "sid"));
  }
  // Every slot must be held before the extra client connects.
  ASSERT_TRUE(eventually([&] { return hub->regs().size() == kMaxWatches; }));
  auto extra = ep.connect();
  ASSERT_TRUE(extra->send_request());
  EXPECT_EQ(extra->drain(), "");
  // Connections count from 0, so this index is the extra one.
  EXPECT_TRUE(ep.result(kMaxWatches));

  hub->close(1);
  // The slot is freed some time after close(), and connecting sooner could get the next client
  // turned away too.
  ASSERT_TRUE(eventually([&] { return active_watches() < kMaxWatches; }));
  auto next = ep.connect();
  EXPECT_TRUE(next->handshake("play", "sid"));
  // Registrations are never removed from the record, so one more than the limit shows that the
  // extra client added none.
  EXPECT_TRUE(eventually([&] { return hub->regs().size() == kMaxWatches + 1; }));
  // Id 1 is already closed; the newest client holds id kMaxWatches + 1.
  for (uint64_t id = 2; id <= kMaxWatches + 1; ++id) hub->close(id);
}

}  // namespace
}  // namespace qv_engine::e2e_watch
