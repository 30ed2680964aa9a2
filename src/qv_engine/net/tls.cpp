/*
 * Builds a client context by narrowing the protocol range, loading trust anchors and switching on
 * peer verification, then ties each connection to the host it expects. A step that OpenSSL refuses
 * ends client_config with an error string, so a half-configured context is never returned.
 * expect_host works on a single SSL object and has to run before the handshake, because the server
 * name travels in the first message.
 */
#include "qv_engine/net/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <exception>

#include "base/seams.hpp"

namespace qv_engine::tls {

namespace asio = boost::asio;

namespace {

// Takes the oldest queued error and empties the rest of this thread's queue, so a later failure is
// not reported with a stale reason. The fallback serves calls that fail without queuing anything.
std::string openssl_error(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

std::expected<ClientConfig, std::string> client_config() {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* raw = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
      return std::unexpected(openssl_error("protocol versions refused"));
    if (SSL_CTX_set_default_verify_paths(raw) != 1) return std::unexpected(openssl_error("no system trust store"));
    if (auto anchor = qv_base::seams::extra_trust_anchor()) {
      // Test builds trust their own CA in addition to the system's; nothing is relaxed.
      if (SSL_CTX_load_verify_locations(raw, anchor->c_str(), nullptr) != 1)
        return std::unexpected(openssl_error("test trust anchor unreadable"));
    }
    // Entries left in the thread's queue would mislead a later SSL_get_error.
    ERR_clear_error();
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    return ctx;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool valid_server_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // IPv6 literals contain colons and would fail the label rules below.
  if (is_ip_literal(host)) return true;
  size_t label = 0;
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      if (label == 0 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
  }
  // The last label has no dot after it, so its end is checked here; a trailing dot leaves label at
  // 0 and is refused.
  return label > 0 && host.back() != '-';
}

bool expect_host(ssl_st* ssl, std::string_view host) {
  const std::string h(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The server name extension carries DNS names only, so an address is set just as the identity to
  // match.
  if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) == 1;
  if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1) return false;
  return SSL_set1_host(ssl, h.c_str()) == 1;
}

}  // namespace qv_engine::tls
