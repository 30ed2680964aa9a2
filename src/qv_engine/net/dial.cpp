/*
 * Opens a tuned TCP stream to a host, directly or through an HTTP CONNECT tunnel. Both ways go
 * through connect_within, which resolves, connects and tunes the socket under one deadline. The
 * proxy way then sends the CONNECT request, reads the reply header and has it judged, in that
 * order, before the caller gets the stream. Failures travel back as text in std::expected, and a
 * stream not handed out is closed as its coroutine ends.
 */
#include "qv_engine/net/dial.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <algorithm>
#include <vector>

#include "base/app_version.hpp"
#include "base/clock.hpp"
#include "base/seams.hpp"
#include "base/text.hpp"
#include "qv_engine/net/dial_io.hpp"

namespace qv_engine::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::string proxy_address(std::string_view setting) {
  constexpr std::string_view kHttp = "http://";
  while (setting.starts_with(kHttp)) setting.remove_prefix(kHttp.size());
  while (setting.ends_with('/')) setting.remove_suffix(1);
  return std::string(setting);
}

std::string connect_request(std::string_view host, uint16_t port) {
  const std::string target = std::string(host) + ":" + std::to_string(port);
  // The closing blank line ends the request; without it the proxy would go on waiting for more
  // header lines.
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: QuorvelSession/" +
         std::string(qv_base::app_version()) + "\r\n\r\n";
}

std::expected<void, std::string> proxy_verdict(std::string_view header) {
  // The proxy's bytes may end up in the error text, so they are made valid UTF-8 first. The words
  // below are views into this copy.
  const std::string text = qv_base::to_valid_utf8(header);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  size_t i = 0;
  std::string_view words[2];
  // "HTTP/1.1 200 OK" gives "HTTP/1.1" and "200". With fewer than two words the second stays
  // empty, which counts as a refusal.
  for (int w = 0; w < 2; ++w) {
    while (i < text.size() && is_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    words[w] = std::string_view(text).substr(start, i - start);
  }
  if (words[1] == "200") return {};
  // Without a newline, find returns npos and the whole text is taken as the line.
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::unexpected("proxy refused: " + std::string(line));
}

void tune_socket(int fd) {
  const int one = 1;
  const int lowat = kNotSentLowatBytes;
  // Each is best effort: a socket without one of them still works, only less promptly.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

std::optional<uint64_t> unsent_bytes(int fd) {
  int queued = 0;
  // A negative count is rejected before the cast, which would turn it into a huge unsigned number.
  if (fd < 0 || ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return uint64_t(queued);
}

namespace {

using Dialled = std::expected<beast::tcp_stream, std::string>;
// Errors arrive as the first tuple element instead of being thrown, so each step can turn them
// into its own reason text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Splits "host:port" (brackets around an IPv6 host allowed) for the resolver.
bool split_host_port(std::string_view addr, std::string& host, std::string& port) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:3128" gives
  // host "::1" and port "3128". The port text is passed on unchecked.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = std::string(h);
  port = std::string(addr.substr(colon + 1));
  return true;
}

// Resolves and connects within `limit`. `timeout_text` and `prefix` name the peer.
asio::awaitable<Dialled> connect_within(std::string host, std::string service,
                                        std::optional<qv_base::seams::Route> route,
                                        std::chrono::milliseconds limit, std::string timeout_text,
                                        std::string prefix) {
  auto ex = co_await asio::this_coro::executor;
  // The dial waits on the network in real time: its limits run on the process clock.
  const qv_base::Clock& real = qv_base::SystemClock::instance();
  // One deadline covers both steps: with a limit of 4000 ms, a lookup that takes 1500 ms leaves
  // 2500 ms for connecting.
  const int64_t deadline_us = real.now_us() + std::chrono::microseconds(limit).count();
  std::vector<tcp::endpoint> endpoints;
  // A route must hold a literal IP address; it skips the lookup, and text that does not parse
  // fails the dial.
  if (route) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(route->ip, ec);
    if (ec) co_return std::unexpected(prefix + ec.message());
    endpoints.emplace_back(ip, route->port);
  } else {
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, limit);
    auto got = co_await (resolver.async_resolve(host, service, kTuple) || timer.async_wait(kTuple));
    // Index 1 means the timer finished before the lookup.
    if (got.index() == 1) co_return std::unexpected(std::move(timeout_text));
    auto [ec, results] = std::get<0>(std::move(got));
    if (ec) co_return std::unexpected(prefix + ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  beast::tcp_stream stream(ex);
  // Clamped at zero, as the deadline may already have passed during the lookup.
  stream.expires_after(std::chrono::microseconds(std::max<int64_t>(deadline_us - real.now_us(), 0)));
  // The endpoints are tried in turn until one accepts, all under the single expiry set above.
  auto [ec, ep] = co_await stream.async_connect(endpoints, kTuple);
  if (ec == beast::error::timeout) co_return std::unexpected(std::move(timeout_text));
  if (ec) co_return std::unexpected(prefix + ec.message());
  // The expiry would otherwise stay armed and time out later operations on this stream.
  stream.expires_never();
  tune_socket(stream.socket().native_handle());
  co_return std::move(stream);
}

// Reads the proxy's reply header one byte at a time, so nothing past it is consumed.
asio::awaitable<std::expected<void, std::string>> read_proxy_reply(beast::tcp_stream& stream,
                                                                   const DialLimits& limits) {
  const qv_base::Clock& real = qv_base::SystemClock::instance();
  const int64_t give_up_us = real.now_us() + std::chrono::microseconds(limits.reply_total).count();
  std::string header;
  header.reserve(256);
  for (;;) {
    // A trickling proxy gets each gap and the whole header bounded.
    const auto left = std::chrono::microseconds(give_up_us - real.now_us());
    if (left <= std::chrono::microseconds::zero()) co_return std::unexpected("proxy reply timeout");
    // The shorter limit wins: with the defaults, once 6500 ms are used the next byte gets 1500 ms,
    // not 4000.
    stream.expires_after(std::min<std::chrono::microseconds>(limits.reply_byte, left));
    char byte = 0;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
    if (ec == beast::error::timeout) co_return std::unexpected("proxy reply timeout");
    if (ec == asio::error::eof) co_return std::unexpected("proxy closed");
    if (ec) co_return std::unexpected(ec.message());
    if (n == 0) continue;
    header.push_back(byte);
    // Tested before the size limit, so a header whose blank line ends exactly at byte 4097 is
    // still accepted.
    if (header.ends_with("\r\n\r\n")) break;
    if (header.size() >= kMaxProxyReplyBytes) co_return std::unexpected("proxy reply too long");
  }
  stream.expires_never();
  co_return proxy_verdict(header);
}

}  // namespace

asio::awaitable<Dialled> dial(std::string host, uint16_t port, std::string proxy, DialLimits limits) {
  if (proxy.empty()) {
    // Separate statements: g++ 12 mishandles a co_await inside the operand of co_return.
    auto direct = co_await connect_within(host, std::to_string(port), qv_base::seams::route_for(host, port),
                                          limits.connect, "connect timeout", "connect: ");
    co_return direct;
  }
  const std::string addr = proxy_address(proxy);
  std::string proxy_host, proxy_port;
  if (!split_host_port(addr, proxy_host, proxy_port))
    co_return std::unexpected("proxy connect: invalid socket address");
  // Only the proxy's own address is resolved here; the target's name goes to the proxy inside the
  // CONNECT request.
  auto got = co_await connect_within(proxy_host, proxy_port, std::nullopt, limits.connect, "proxy timeout",
                                     "proxy connect: ");
  if (!got) co_return got;
  beast::tcp_stream stream = std::move(*got);
  const std::string request = connect_request(host, port);
  // The buffer only refers to the request, so the string must stay alive until the write
  // completes.
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request), kTuple);
  if (ec) co_return std::unexpected(ec.message());
  if (auto verdict = co_await read_proxy_reply(stream, limits); !verdict)
    co_return std::unexpected(std::move(verdict).error());
  // The reply was read exactly up to its blank line, so the caller's first read starts at the
  // tunnel's first byte.
  co_return std::move(stream);
}

}  // namespace qv_engine::net
