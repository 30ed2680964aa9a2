/*
 * Runs tables of addresses through check_url, check_quic and is_quorvel_host and compares either
 * the exact refusal text or the accepted host, path and port. Rows are built from the shared
 * constant D, with host_of_size supplying names of an exact length around the 253-byte limit. A
 * row whose refusal is nullopt must be accepted; otherwise only the error is compared. Accepted
 * URLs and QUIC endpoints lead to the service's own domain on port 443.
 */
#include "qv_engine/net/policy.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

namespace qv_engine::policy {
namespace {

// A std::string, so that + joins it to string literals and the expected texts follow
// SERVICE_DOMAIN when it changes.
const std::string D(SERVICE_DOMAIN);

// A subdomain of the service `size` bytes long, of labels of at most 62 letters, with the
// first label `first` letters long when given.
std::string host_of_size(size_t size, size_t first = 0) {
  // Bytes left for the part before the dot that joins it to D. The subtraction is unsigned, so
  // size must exceed D.size() + 1 and leave room for the first label and its dot, or the values
  // wrap round.
  const size_t want = size - D.size() - 1;
  std::string prefix = first ? std::string(first, 'b') + "." : "";
  while (want - prefix.size() > 63) prefix += std::string(62, 'a') + ".";
  // The loop takes 63 bytes off only while more than 63 are left, so this last label is never too
  // long. With want at 130 it adds 62 letters and a dot twice, 126 bytes, and this line adds the
  // remaining 4.
  prefix += std::string(want - prefix.size(), 'a');
  return prefix + "." + D;
}

// One row of the CheckUrl table. Refused rows leave host and path empty because they are not
// compared then. There is no port field, since the loop expects 443 for each accepted row.
struct UrlCase {
  std::string name;
  std::string url;
  std::string secure, plain;
  std::optional<std::string> refusal;  // nullopt: accepted
  std::string host, path;
};

// Unlike check_quic, check_url hands the host back in the case it was written. In paths the bytes
// C2 85, the control character U+0085, are refused, while C2 A0, a no-break space, passes.
TEST(CheckUrl, Table) {
  // The refusal text shows which check answered. 65536 is no port at all and gives "bad port",
  // while 8443 is a readable port that is refused together with the host. In "x]:443" the tail is
  // not taken as a port, so the whole string counts as the host and the default is added, giving
  // "x]:443:443". A URL without a path gets "/".
  const UrlCase kCases[] = {
      {"relay_subdomain_no_path", "wss://relay1." + D, "wss", "ws", {}, "relay1." + D, "/"},
      {"host_case_kept", "wss://Relay." + D + "/x", "wss", "ws", {}, "Relay." + D, "/x"},
      {"upper_scheme_refused", "WSS://" + D, "wss", "ws", "scheme WSS not allowed", "", ""},
      {"query_and_fragment_kept", "https://" + D + "/a?b=c#d", "https", "http", {}, D, "/a?b=c#d"},
      {"plus_port", "https://" + D + ":+443/", "https", "http", {}, D, "/"},
      {"leading_zero_port", "https://" + D + ":0443", "https", "http", {}, D, "/"},
      {"empty_port", "https://" + D + ":/", "https", "http", "bad port", "", ""},
      {"negative_port", "https://" + D + ":-443", "https", "http", "bad port", "", ""},
      {"port_65536", "https://" + D + ":65536", "https", "http", "bad port", "", ""},
      {"lone_plus", "https://" + D + ":+", "https", "http", "bad port", "", ""},
      {"port_8443", "https://" + D + ":8443/", "https", "http", "host " + D + ":8443 not allowed", "", ""},
      {"plain_default_80", "http://" + D, "https", "http", "host " + D + ":80 not allowed", "", ""},
      {"userinfo", "https://user@" + D + "/", "https", "http", "bad authority", "", ""},
      {"path_space", "https://" + D + "/a b", "https", "http", "bad path", "", ""},
      {"path_tab", "https://" + D + "/a\tb", "https", "http", "bad path", "", ""},
      {"path_c1", "https://" + D + "/a\xC2\x85", "https", "http", "bad path", "", ""},
      {"path_invalid_utf8", "https://" + D + "/a\xFF", "https", "http", "bad path", "", ""},
      {"path_non_ascii_ok", "https://" + D + "/\xC2\xA0\xD0\xB4", "https", "http", {}, D, "/\xC2\xA0\xD0\xB4"},
      {"empty_authority", "https:///path", "https", "http", "host :443 not allowed", "", ""},
      {"no_scheme_sep", "https:/" + D, "https", "http", "not a URL", "", ""},
      {"other_scheme", "ftp://" + D, "https", "http", "scheme ftp not allowed", "", ""},
      {"dot_prefixed", "https://." + D, "https", "http", "host ." + D + ":443 not allowed", "", ""},
      {"suffix_without_dot", "https://evil" + D, "https", "http", "host evil" + D + ":443 not allowed", "", ""},
      {"foreign", "https://example.org", "https", "http", "host example.org:443 not allowed", "", ""},
      {"bracket_tail_no_port", "https://x]:443", "https", "http", "host x]:443:443 not allowed", "", ""},
      // Hosts that only a dotted-label rule keeps out of request lines and browsers.
      {"hash_label", "https://evil.example#." + D, "https", "http", "host evil.example#." + D + ":443 not allowed",
       "", ""},
      {"question_label", "https://evil?." + D, "https", "http", "host evil?." + D + ":443 not allowed", "", ""},
      {"backslash_label", "https://evil\\." + D, "https", "http", "host evil\\." + D + ":443 not allowed", "", ""},
      {"crlf_label", "https://a\r\nb." + D, "https", "http", "host a\r\nb." + D + ":443 not allowed", "", ""},
      {"space_label", "https://a b." + D, "https", "http", "host a b." + D + ":443 not allowed", "", ""},
      {"double_dot", "https://a.." + D, "https", "http", "host a.." + D + ":443 not allowed", "", ""},
      {"underscore", "https://a_b." + D, "https", "http", "host a_b." + D + ":443 not allowed", "", ""},
      // Names longer than DNS allows.
      {"host_253", "https://" + host_of_size(253) + "/", "https", "http", {}, host_of_size(253), "/"},
      {"host_254", "https://" + host_of_size(254) + "/", "https", "http",
       "host " + host_of_size(254) + ":443 not allowed", "", ""},
      {"label_63",
       "https://" + std::string(63, 'b') + "." + D,
       "https",
       "http",
       {},
       std::string(63, 'b') + "." + D,
       "/"},
      {"label_64", "https://" + std::string(64, 'b') + "." + D, "https", "http",
       "host " + std::string(64, 'b') + "." + D + ":443 not allowed", "", ""},
      {"inner_label_64", "https://" + host_of_size(200, 64), "https", "http",
       "host " + host_of_size(200, 64) + ":443 not allowed", "", ""},
  };
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = check_url(c.url, c.secure, c.plain);
    if (c.refusal) {
      // A failed ASSERT leaves the whole test, so error() is not read from an accepted result, but
      // the rows after it do not run either.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.refusal);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->path, c.path);
      // Holds for a port left out as well as for "+443" and "0443", which both read as 443.
      EXPECT_EQ(got->port, 443);
      EXPECT_TRUE(got->secure);
    }
  }
}

TEST(CheckQuic, Table) {
  struct Case {
    std::string name, endpoint;
    std::optional<std::string> refusal;
    std::string host;
  };
  // The host comes back in lower case, in refusal texts too: "Example.org" is reported as
  // "example.org". Length above 253, an underscore, an IPv6 literal or an empty name give "bad
  // host", whereas a 64-letter label or a double dot gets as far as the "not allowed" answer. A
  // missing port is an error here; no default is filled in.
  const Case kCases[] = {
      {"service_443", "Media." + D + ":443", {}, "media." + D},
      {"ipv6_literal", "[::1]:443", "bad host", ""},
      {"too_long", host_of_size(254) + ":443", "bad host", ""},
      {"longest", host_of_size(253) + ":443", {}, host_of_size(253)},
      {"label_64", std::string(64, 'b') + "." + D + ":443",
       "quic " + std::string(64, 'b') + "." + D + ":443 not allowed", ""},
      {"no_port", D, "no port", ""},
      {"port_80", D + ":80", "quic " + D + ":80 not allowed", ""},
      {"bad_port", D + ":x", "bad port", ""},
      {"underscore", "a_b." + D + ":443", "bad host", ""},
      {"empty_host", ":443", "bad host", ""},
      {"double_dot", "a.." + D + ":443", "quic a.." + D + ":443 not allowed", ""},
      {"foreign", "Example.org:443", "quic example.org:443 not allowed", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = check_quic(c.endpoint);
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.refusal);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, 443);
    }
  }
}

TEST(IsQuorvelHost, Labels) {
  EXPECT_TRUE(is_quorvel_host(D));
  std::string upper = D;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_quorvel_host("A." + upper));
  EXPECT_TRUE(is_quorvel_host("relay-3.eu." + D));
  EXPECT_FALSE(is_quorvel_host(""));
  EXPECT_FALSE(is_quorvel_host("." + D));
  // Ending in the domain's letters is not enough; a dot has to stand before them. The domain must
  // also come last, so a trailing dot or a further suffix fails below.
  EXPECT_FALSE(is_quorvel_host("x" + D));
  EXPECT_FALSE(is_quorvel_host(D + "."));
  EXPECT_FALSE(is_quorvel_host(D + ".evil.org"));
}

}  // namespace
}  // namespace qv_engine::policy
