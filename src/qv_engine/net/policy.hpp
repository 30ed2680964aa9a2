#pragma once
// policy: which addresses the core may dial or open. Every URL the core connects to
// or hands to the system passes check_url; every QUIC media endpoint passes
// check_quic. Only the service's own domain and its subdomains, on port 443, over the
// secure scheme, are accepted. Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv_engine::policy {

// The service's registrable domain, fixed at build time.
inline constexpr std::string_view SERVICE_DOMAIN = QV_SERVICE_DOMAIN;

struct AllowedUrl {
  std::string host;  // as written in the URL, letter case unchanged
  std::string path;  // from the first "/" after the authority, query and fragment included
  uint16_t port = 443;
  bool secure = true;
};

struct QuicEndpoint {
  std::string host;  // lower case
  uint16_t port = 443;
};

// Refusals are short English texts that callers show or log unchanged.
[[nodiscard]] std::expected<AllowedUrl, std::string> check_url(std::string_view url,
                                                               std::string_view secure_scheme,
                                                               std::string_view plain_scheme);
[[nodiscard]] std::expected<QuicEndpoint, std::string> check_quic(std::string_view endpoint);

// Set when the host is the service domain or one of its subdomains, written as
// letter-digit-hyphen labels separated by single dots (ASCII case ignored).
bool is_quorvel_host(std::string_view host);

}  // namespace qv_engine::policy
