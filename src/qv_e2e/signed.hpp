#pragma once
// signed_: the service's signed objects (membership tickets, session statements and
// key-log revocations), the site verifying keys that check them, and their records.
// ("signed" is a C++ keyword, hence the trailing underscore of the namespace.)
//
// A signed object is the text P "." S: P is base64url of the JSON payload, S base64url
// of an Ed25519 signature over a context label followed by the text P exactly as
// received. SiteKeys::open checks sizes first, then the signature, and only then
// decodes P, so oversized or forged input costs nothing but a length test or the
// signature checks. Nothing here reads a clock: ticket and statement times are the
// service's and are compared only with each other.
//
// Pure values and functions: SiteKeys is read-only once built and may be shared; every
// call runs on the caller's thread (the end-to-end link's, under its lock).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_e2e/error.hpp"

namespace qv_e2e::signed_ {

inline constexpr std::string_view kTicketLabel = "quorvel-e2e-ticket-v2.";
inline constexpr std::string_view kStatementLabel = "quorvel-e2e-stmt-v1.";
inline constexpr std::string_view kKeylogLabel = "quorvel-e2e-keylog-v1.";
inline constexpr uint64_t kTicketMaxBytes = 1024;
inline constexpr uint64_t kStatementMaxBytes = 2048;
inline constexpr uint64_t kKeylogMaxBytes = 512;

// The site verifying keys, in order. The program builds them from its one built-in key.
class SiteKeys {
 public:
  SiteKeys() = default;
  // One entry per key that decodes to a curve point, in input order; the others are
  // left out without a report.
  static SiteKeys from_keys(std::span<const std::array<uint8_t, 32>> keys);

  bool empty() const { return keys_.empty(); }
  size_t size() const { return keys_.size(); }

  // The payload of a signed object under a context label, at most limit bytes. The
  // first key that accepts the signature (strict and RFC 8032 verification both) ends
  // the search. Failures: Malformed "signed object too long" / "signed object" /
  // "base64 too long" / "base64" / "base64 length", BadSignature "site signature".
  [[nodiscard]] std::expected<std::vector<uint8_t>, E2eError> open(std::string_view label, std::string_view text,
                                                                   uint64_t limit) const;

 private:
  std::vector<std::array<uint8_t, 32>> keys_;
};

// The service's statement that one user's device may sit in one session's room.
struct Ticket {
  uint32_t v = 0;
  std::string sid;
  uint64_t uid = 0;
  std::string role;
  std::string dev;  // base64url of SHA-256 of the device's public key
  std::string did;  // base64url of the 16-byte device id
  uint64_t kl = 0;
  uint64_t head = 0;
  std::string inst;
  std::string e2e;
  bool door = false;
  std::vector<std::string> lock;
  uint64_t iat = 0;  // seconds of the service's clock
  uint64_t exp = 0;

  // Reads a payload (object or array form); nothing on any read failure.
  [[nodiscard]] static std::optional<Ticket> read(std::span<const uint8_t> json);

  // Opens and checks a signed ticket: its signature, record, fields ("ticket fields"),
  // role ("ticket role") and the decoding of "dev" and "did". Times are not judged.
  [[nodiscard]] static std::expected<Ticket, E2eError> verify(const SiteKeys& keys, std::string_view text);

  // True when "dev" is the fingerprint of this public key (constant-time comparison).
  bool binds_key(std::span<const uint8_t, 32> public_key) const;

  friend bool operator==(const Ticket&, const Ticket&) = default;
};

struct Removed {
  uint64_t uid = 0;
  uint64_t ts = 0;
  friend bool operator==(const Removed&, const Removed&) = default;
};

struct Broadcast {
  std::string bid;
  uint64_t owner_uid = 0;
  uint64_t started_at = 0;
  friend bool operator==(const Broadcast&, const Broadcast&) = default;
};

// The service's signed account of a session's membership at one moment.
struct Statement {
  uint32_t v = 0;
  std::string sid;
  uint64_t ts = 0;
  std::vector<uint64_t> members;
  std::vector<Removed> removed;
  std::vector<std::string> revoked;  // fingerprints in the form of a ticket's "dev"
  bool ended = false;
  std::optional<Broadcast> broadcast;
  std::string e2e;

  [[nodiscard]] static std::optional<Statement> read(std::span<const uint8_t> json);

  // Opens and checks a signed statement ("statement json", "statement fields").
  [[nodiscard]] static std::expected<Statement, E2eError> verify(const SiteKeys& keys, std::string_view text);

  // True when this statement removes the holder of the ticket: same session, issued
  // after the ticket, and the session ended, the user is no member, or the ticket's
  // device key is revoked.
  bool removes(const Ticket& ticket) const;

  friend bool operator==(const Statement&, const Statement&) = default;
};

// One key-log entry revoking a device key.
struct Revoke {
  uint32_t v = 0;
  std::string type;
  uint64_t uid = 0;
  std::string dev;
  uint64_t seq = 0;
  uint64_t at = 0;

  [[nodiscard]] static std::optional<Revoke> read(std::span<const uint8_t> json);

  // Opens and checks a signed key-log entry ("keylog json", "keylog fields").
  [[nodiscard]] static std::expected<Revoke, E2eError> verify(const SiteKeys& keys, std::string_view text);

  friend bool operator==(const Revoke&, const Revoke&) = default;
};

}  // namespace qv_e2e::signed_
