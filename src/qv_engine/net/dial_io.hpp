#pragma once
// dial_io (net, internal): the relay dial as a coroutine on the runtime: a TCP connection
// made directly or through an HTTP CONNECT proxy, tuned for low delay. TLS comes after
// it, in the relay connection. Internal to qv_engine and its tests: it carries Boost
// types, so public headers never include it.
//
// Every failure is a short reason text; the socket opened by a failed dial is closed.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "qv_engine/net/dial.hpp"

namespace qv_engine::net {

// net::dial: a TCP stream to (host, port), through the proxy when `proxy` is not empty.
// In builds with test seams a route override for (host, port) replaces resolution.
boost::asio::awaitable<std::expected<boost::beast::tcp_stream, std::string>> dial(std::string host, uint16_t port,
                                                                                  std::string proxy,
                                                                                  DialLimits limits = {});

}  // namespace qv_engine::net
