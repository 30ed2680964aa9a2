// The relay dial: the proxy tunnel against the local CONNECT proxy double, the direct
// connect through the route seam, the socket tuning, and the TLS configuration.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "base/seams.hpp"
#include "qv_engine/net/dial_io.hpp"
#include "qv_engine/net/tls.hpp"
#include "testkit/relay.hpp"

namespace qv_engine::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The name and port 443 are what the tests ask for; the fixture's route decides which loopback
// port a direct dial really reaches.
const std::string kRelayHost = "r1." + std::string(QV_SERVICE_DOMAIN);

// A plain TCP listener on loopback that answers each connection with "hello".
class Greeter {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor is already
  // listening when the thread starts, so an early client waits in the backlog instead of being
  // refused.
  Greeter() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        // The socket lives for one pass of the loop, so each client gets five bytes and then the
        // end of the stream.
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        // The flag is read after accept returns, because only a new connection wakes the blocked
        // thread; the destructor's own connection ends here without a greeting.
        if (ec || stop_) return;
        asio::write(s, asio::buffer(std::string_view("hello")), ec);
      }
    });
  }
  ~Greeter() {
    // Must be set before the poke. Otherwise the thread could greet the poke, block in accept
    // again and leave join() waiting forever.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before acceptor_, which is built on it and so has to be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a dial came to: the first bytes read through it, or the reason it failed. Also
// the socket options it left.
struct DialResult {
  std::expected<std::string, std::string> got;
  // -1 means the option was not read, as after a failed dial, so it cannot be mistaken for an
  // option that is off (0).
  int nodelay = -1, lowat = -1, keepalive = -1;
};

// Runs one dial to its end on a private io_context and blocks the caller meanwhile. That is why
// the coroutine can hold the arguments by reference: they outlive io.run().
DialResult run_dial(const std::string& host, uint16_t port, const std::string& proxy, DialLimits limits = {}) {
  asio::io_context io;
  auto task = [&]() -> asio::awaitable<DialResult> {
    DialResult r;
    auto d = co_await dial(host, port, proxy, limits);
    if (!d) {
      r.got = std::unexpected(d.error());
      co_return r;
    }
    const int fd = d->socket().native_handle();
    socklen_t len = sizeof(int);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &r.nodelay, &len);
    // getsockopt overwrites len with the size it returned, so it is set again before each call.
    len = sizeof(int);
    getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &r.lowat, &len);
    len = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &r.keepalive, &len);
    // As long as "hello". The read completes only with all five bytes, so proxy reply bytes left
    // in the stream would show up as a wrong text.
    std::string five(5, '\0');
    auto [ec, n] = co_await asio::async_read(d->socket(), asio::buffer(five), asio::as_tuple(asio::use_awaitable));
    r.got = ec ? std::expected<std::string, std::string>(std::unexpected(ec.message())) : five;
    co_return r;
  };
  auto fut = asio::co_spawn(io, task(), asio::use_future);
  // Returns once the coroutine has finished, so the future is ready; get() also rethrows an
  // exception that escaped the coroutine.
  io.run();
  return fut.get();
}

class Dial : public ::testing::Test {
 protected:
  // greeter_ is a member and therefore already listening, so its port is known here.
  void SetUp() override { qv_base::seams::set_route(kRelayHost, 443, {"127.0.0.1", greeter_.port()}); }
  void TearDown() override { qv_base::seams::reset(); }
  Greeter greeter_;
  testkit::ConnectProxy proxy_;
};

TEST_F(Dial, DirectConnectsThroughTheRouteAndTunesTheSocket) {
  const DialResult r = run_dial(kRelayHost, 443, "");
  ASSERT_TRUE(r.got) << r.got.error();
  EXPECT_EQ(*r.got, "hello");
  EXPECT_EQ(r.nodelay, 1);
  EXPECT_EQ(r.lowat, kNotSentLowatBytes);
  EXPECT_EQ(r.keepalive, 1);
}

TEST_F(Dial, DirectRefusedNamesTheConnectStep) {
  // Replaces the fixture's route with loopback port 1, where no listener is expected.
  qv_base::seams::set_route(kRelayHost, 443, {"127.0.0.1", 1});
  const DialResult r = run_dial(kRelayHost, 443, "");
  ASSERT_FALSE(r.got);
  EXPECT_TRUE(r.got.error().starts_with("connect: ")) << r.got.error();
}

TEST_F(Dial, ProxyTunnelCarriesTheStreamAndSendsTheExactRequest) {
  // Three spellings of one proxy address: its own setting, a bare host:port, and one with a
  // doubled prefix and extra slashes.
  for (const std::string& setting : {proxy_.setting(), "127.0.0.1:" + std::to_string(proxy_.port()),
                                     "http://http://127.0.0.1:" + std::to_string(proxy_.port()) + "//"}) {
    SCOPED_TRACE(setting);
    const DialResult r = run_dial(kRelayHost, 443, setting);
    ASSERT_TRUE(r.got) << r.got.error();
    EXPECT_EQ(*r.got, "hello");              // the bytes came from the relay's side, nothing of the reply is left
    EXPECT_EQ(r.lowat, kNotSentLowatBytes);  // the proxy socket is tuned
  }
  const auto seen = proxy_.requests();
  ASSERT_FALSE(seen.empty());
  // The tunnel is asked for by host name, not by the routed loopback address, and the same
  // host:port appears in the request line and in Host.
  EXPECT_EQ(seen.front(), "CONNECT " + kRelayHost + ":443 HTTP/1.1\r\nHost: " + kRelayHost +
                              ":443\r\nUser-Agent: QuorvelSession/0.4.12\r\n\r\n");
}

TEST_F(Dial, ProxyReplies) {
  struct Case {
    const char* name;
    testkit::ProxyPlan plan;
    std::optional<std::string> error;  // none: the tunnel stands
  };
  // Has no blank line to end the header, so the dial has to give up on length.
  const std::string long_header(4097, 'x');
  // The second word of the status line decides and must be exactly 200: "WHATEVER    200\tok"
  // passes despite its odd spacing, while "2000" is refused.
  const Case kCases[] = {
      {"refused_407",
       {.reply = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"},
       "proxy refused: HTTP/1.1 407 Proxy Authentication Required"},
      {"http10_any_phrase", {.reply = "HTTP/1.0 200 Fine by me\r\n\r\n"}, std::nullopt},
      {"spaces_between_words", {.reply = "WHATEVER    200\tok\r\n\r\n"}, std::nullopt},
      {"200_not_second_word", {.reply = "HTTP/1.1 2000 no\r\n\r\n"}, "proxy refused: HTTP/1.1 2000 no"},
      {"too_long", {.reply = long_header}, "proxy reply too long"},
      {"closed_without_reply", {.close_without_reply = true}, "proxy closed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    proxy_.push_plan(c.plan);
    const DialResult r = run_dial(kRelayHost, 443, proxy_.setting());
    if (c.error) {
      ASSERT_FALSE(r.got);
      EXPECT_EQ(r.got.error(), *c.error);
    } else {
      ASSERT_TRUE(r.got) << r.got.error();
      EXPECT_EQ(*r.got, "hello");
    }
  }
}

TEST_F(Dial, TricklingProxyIsBoundedPerByteAndAsAWhole) {
  // A reply that trickles in within the per-byte gap succeeds.
  proxy_.push_plan({.reply = "HTTP/1.1 200 OK\r\n\r\n", .byte_gap = 5ms});
  // The reply is 19 bytes, so gaps of 5 ms add up to about 95 ms, well inside both reply limits.
  auto r = run_dial(kRelayHost, 443, proxy_.setting(), {.connect = 4s, .reply_byte = 2s, .reply_total = 5s});
  ASSERT_TRUE(r.got) << r.got.error();

  // A gap longer than the per-byte limit fails.
  proxy_.push_plan({.reply = "HTTP/1.1 200 OK\r\n\r\n", .byte_gap = 400ms});
  // The first 400 ms gap already exceeds the 100 ms byte limit, long before the 5 s total could
  // run out.
  r = run_dial(kRelayHost, 443, proxy_.setting(), {.connect = 4s, .reply_byte = 100ms, .reply_total = 5s});
  ASSERT_FALSE(r.got);
  EXPECT_EQ(r.got.error(), "proxy reply timeout");

  // Every gap within the per-byte limit, but the whole header too slow: the overall
  // limit ends it instead of letting the proxy hold the dial indefinitely.
  proxy_.push_plan({.reply = "HTTP/1.1 200 OK\r\n\r\n", .byte_gap = 30ms});
  // 19 bytes at 30 ms take about 570 ms, past the 200 ms total, though no gap comes near 1 s.
  r = run_dial(kRelayHost, 443, proxy_.setting(), {.connect = 4s, .reply_byte = 1s, .reply_total = 200ms});
  ASSERT_FALSE(r.got);
  EXPECT_EQ(r.got.error(), "proxy reply timeout");
}

TEST_F(Dial, BadProxySettingsFailAtTheProxyConnect) {
  // In turn: nothing left after the prefix is stripped, no port, and a scheme that is not
  // stripped, even though a proxy does listen on that port.
  for (const std::string& setting :
       {std::string("http://"), std::string("127.0.0.1"), "socks5://127.0.0.1:" + std::to_string(proxy_.port())}) {
    SCOPED_TRACE(setting);
    const DialResult r = run_dial(kRelayHost, 443, setting);
    ASSERT_FALSE(r.got);
    EXPECT_TRUE(r.got.error().starts_with("proxy connect: ")) << r.got.error();
  }
}

TEST(ProxyAddress, StripsOnlyHttpPrefixesAndTrailingSlashes) {
  EXPECT_EQ(proxy_address("http://proxy.lan:3128/"), "proxy.lan:3128");
  EXPECT_EQ(proxy_address("http://http://p:1//"), "p:1");
  EXPECT_EQ(proxy_address("https://p:1"), "https://p:1");
  EXPECT_EQ(proxy_address("http://"), "");
}

TEST(ProxyVerdict, Cases) {
  EXPECT_TRUE(proxy_verdict("HTTP/1.1 200 Connection established\r\n\r\n"));
  // The error quotes the status line alone; the header after it is left out.
  EXPECT_EQ(proxy_verdict("HTTP/1.1 502 Bad Gateway\r\nX: y\r\n\r\n").error(),
            "proxy refused: HTTP/1.1 502 Bad Gateway");
  // Bytes that are not UTF-8 become replacement characters in the text.
  EXPECT_EQ(proxy_verdict("HTTP/1.1 403 \xff\r\n\r\n").error(), "proxy refused: HTTP/1.1 403 \xEF\xBF\xBD");
  // An empty status line has no second word, so it counts as a refusal.
  EXPECT_FALSE(proxy_verdict("\r\n\r\n"));
}

TEST(UnsentBytes, ZeroOnAnIdleSocketAndNoneOnABadDescriptor) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  // Succeeds without an accept call, since the system completes the handshake from the listen
  // backlog.
  a.connect(acc.local_endpoint());
  EXPECT_EQ(unsent_bytes(a.native_handle()), std::optional<uint64_t>(0));
  // No value means the count could not be read, which callers can tell apart from 0, nothing
  // waiting.
  EXPECT_EQ(unsent_bytes(-1), std::nullopt);
}

TEST(TlsConfig, MakesAVerifyingClientConfig) {
  auto cfg = tls::client_config();
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_NE(*cfg, nullptr);
}

TEST(TlsServerName, Cases) {
  struct Case {
    const char* host;
    bool ok;
  };
  // Letter case does not matter and IP addresses pass without brackets; empty labels, spaces and a
  // hyphen at either end of a label are refused.
  const Case kCases[] = {
      {"r1.quorvel.net", true},
      {"R1.Quorvel.NET", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"", false},
      {"a..quorvel.net", false},
      {".quorvel.net", false},
      {"-a.quorvel.net", false},
      {"a b.quorvel.net", false},
      {"[::1]", false},
      {"a-.net", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(tls::valid_server_name(c.host), c.ok);
  }
  // A single label of 254 characters exceeds both DNS limits, 63 for a label and 253 for a whole
  // name.
  EXPECT_FALSE(tls::valid_server_name(std::string(254, 'a')));
}

}  // namespace
}  // namespace qv_engine::net
