#pragma once
// tls: the TLS client configuration that relay connections (and later the relay probe)
// share: TLS 1.2 and 1.3 with OpenSSL's default suites and groups, server certificates
// verified against the system trust store, no client certificate. Host-name checking and
// the server name are set per connection with tls::expect_host. Verification is never
// turned off: builds with test seams only add the test CA as one more anchor.
//
// Threads: any. A configuration is immutable once made and may be shared.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace qv_engine::tls {

using ClientConfig = std::shared_ptr<boost::asio::ssl::context>;

// tls::client_config: a fresh configuration, or the library's error text.
[[nodiscard]] std::expected<ClientConfig, std::string> client_config();

// Whether `host` is usable as a TLS server name: an IP address literal or a DNS name of
// letter-digit-hyphen(-underscore) labels, at most 253 bytes.
bool valid_server_name(std::string_view host);

// Sets the server name indication (DNS names only) and the name the certificate must
// carry (DNS name or IP address) on one connection. False when OpenSSL refuses.
bool expect_host(ssl_st* ssl, std::string_view host);

}  // namespace qv_engine::tls
