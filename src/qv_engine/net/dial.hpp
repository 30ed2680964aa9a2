#pragma once
// dial (net): the pieces of the relay dial that need no network: the proxy address, the
// CONNECT request and the verdict on the proxy's reply, the socket tuning and the query
// of a socket's unsent bytes. The dial itself (a coroutine on the runtime) is declared
// in qv_engine/dial_io.hpp, an internal header with Boost types.
//
// Pure functions except tune_socket and unsent_bytes, which touch only the descriptor
// they are given. Any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv_engine::net {

// The time limits of a dial. The product uses the defaults; each is an argument so that
// the dial can be exercised on its own.
struct DialLimits {
  std::chrono::milliseconds connect{4000};      // resolution and TCP connect
  std::chrono::milliseconds reply_byte{4000};   // the gap before each byte of the proxy's reply
  std::chrono::milliseconds reply_total{8000};  // the proxy's whole reply header
};

// The user's proxy setting without its leading "http://" prefixes and trailing "/";
// any other scheme stays and makes the connection fail.
std::string proxy_address(std::string_view setting);

// The request written once on a fresh proxy connection.
std::string connect_request(std::string_view host, uint16_t port);

// The proxy's complete reply header (through its blank line): the tunnel stands when
// the second white-space separated word is "200"; otherwise "proxy refused: " and the
// header's first line.
[[nodiscard]] std::expected<void, std::string> proxy_verdict(std::string_view header);

// Header bytes after which a reply without its blank line is refused.
inline constexpr size_t kMaxProxyReplyBytes = 4097;

// net::tune_socket: no Nagle delay, at most 32 KiB of not yet sent data before the socket
// stops being writable (TCP_NOTSENT_LOWAT), keepalive on. A failing option is skipped.
void tune_socket(int fd);
inline constexpr int kNotSentLowatBytes = 32768;

// Bytes the kernel still holds in the TCP socket's send queue (sent but unacknowledged
// included, as the platform's send-buffer figure counts them); none when the query fails.
std::optional<uint64_t> unsent_bytes(int fd);

}  // namespace qv_engine::net
