/*
 * Decides whether an address may be used by cutting the text into scheme, host, port and path and
 * holding each part against a fixed rule. check_url and check_quic both end in is_quorvel_host,
 * which compares a name with the service domain only after ldh_host has accepted its form. Nothing
 * is kept between calls, and a refusal comes back as the text in the unexpected value.
 */
#include "qv_engine/net/policy.hpp"

#include <optional>

#include "base/text.hpp"

namespace qv_engine::policy {
namespace {

// A decimal 0..65535 with an optional single leading "+"; leading zeros allowed.
std::optional<uint16_t> parse_port(std::string_view text) {
  // Removes one sign at most: "+443" gives 443, "++443" fails at the second plus, and a lone "+"
  // leaves nothing and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
    // Tested after each digit, so value is at most 65535 before the next step, and 65535 * 10 + 9
    // fits in 32 bits however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return uint16_t(value);
}

// Letters, digits and "-" in non-empty labels separated by single dots. Anything else
// (empty labels, "#", "?", "\", spaces, CR/LF, non-ASCII) could reach a request line or
// make another program read a different host out of the same URL. A name has at most 253
// bytes and each label at most 63 (RFC 1035): longer ones cannot be looked up, and other
// programs cut or refuse them differently.
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxLabelBytes = 63;

bool ldh_host(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes || host.front() == '.' || host.back() == '.') return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      // label counts the bytes since the last dot, so zero here means two dots in a row; the front
      // and back tests above cover empty labels at the ends.
      if (label == 0) return false;
      label = 0;
    } else if (!qv_base::is_ascii_alnum(c) && c != '-') {
      return false;
    } else if (++label > kMaxLabelBytes) {
      return false;
    }
  }
  return true;
}

// Every character above U+0020 and outside U+007F..U+009F, in valid UTF-8.
bool clean_path(std::string_view path) {
  if (!qv_base::valid_utf8(path)) return false;
  // next_char moves pos forward, so the loop has no step of its own.
  for (size_t pos = 0; pos < path.size();) {
    const char32_t c = qv_base::next_char(path, pos);
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace

bool is_quorvel_host(std::string_view host) {
  if (!ldh_host(host)) return false;
  const std::string lower = qv_base::ascii_lower(host);
  if (lower == SERVICE_DOMAIN) return true;
  // The byte before the suffix must be a dot, or a longer name that merely ends in the same
  // letters would match. The size test comes first because it keeps that index in range.
  return lower.size() > SERVICE_DOMAIN.size() + 1 && lower.ends_with(SERVICE_DOMAIN) &&
         lower[lower.size() - SERVICE_DOMAIN.size() - 1] == '.';
}

std::expected<AllowedUrl, std::string> check_url(std::string_view url, std::string_view secure_scheme,
                                                 std::string_view plain_scheme) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected("not a URL");

  const std::string_view scheme = url.substr(0, sep);
  bool secure;
  uint16_t port;
  if (scheme == secure_scheme) {
    secure = true, port = 443;
  } else if (scheme == plain_scheme) {
    secure = false, port = 80;
  } else {
    return std::unexpected("scheme " + std::string(scheme) + " not allowed");
  }

  const std::string_view rest = url.substr(sep + 3);
  const size_t slash = rest.find('/');
  // Only a slash ends the authority, so a "?" or "#" ahead of it stays in the host or port and is
  // refused there. Without a slash, the count is npos and the authority is all of rest.
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);

  if (authority.find('@') != std::string_view::npos) return std::unexpected("bad authority");

  std::string_view host = authority;
  const size_t colon = authority.rfind(':');
  const bool bracket_tail =
      colon != std::string_view::npos && colon > 0 && authority[colon - 1] == ']' && authority.front() != '[';
  if (colon != std::string_view::npos && !bracket_tail) {
    host = authority.substr(0, colon);
    const auto explicit_port = parse_port(authority.substr(colon + 1));
    if (!explicit_port) return std::unexpected("bad port");
    port = *explicit_port;
  }

  if (!clean_path(path)) return std::unexpected("bad path");

  if (!secure || !is_quorvel_host(host) || port != 443)
    return std::unexpected("host " + std::string(host) + ":" + std::to_string(port) + " not allowed");
  return AllowedUrl{.host = std::string(host), .path = std::string(path), .port = 443, .secure = true};
}

std::expected<QuicEndpoint, std::string> check_quic(std::string_view endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("no port");
  const auto port = parse_port(endpoint.substr(colon + 1));
  if (!port) return std::unexpected("bad port");
  const std::string_view host = endpoint.substr(0, colon);
  if (host.empty() || host.size() > kMaxHostBytes) return std::unexpected("bad host");
  // Looks at single characters only: "a..b" passes here and is refused below by is_quorvel_host,
  // with the "not allowed" text.
  for (char c : host)
    if (!qv_base::is_ascii_alnum(c) && c != '-' && c != '.') return std::unexpected("bad host");
  std::string lower = qv_base::ascii_lower(host);
  if (!is_quorvel_host(lower) || *port != 443)
    return std::unexpected("quic " + lower + ":" + std::to_string(*port) + " not allowed");
  return QuicEndpoint{.host = std::move(lower), .port = 443};
}

}  // namespace qv_engine::policy
