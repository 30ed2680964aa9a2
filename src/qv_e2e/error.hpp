#pragma once
// E2eError: the failure of every end-to-end operation, a kind and a fixed text.
//
// The room, the frame protection and the key schedule use the same value under the
// numbered codes of the room's failures:
//   room code 0 malformed input       -> Kind::Malformed
//   room code 1 authentication failed -> Kind::BadSignature
//   room code 2 refused by a rule     -> Kind::Rejected
//   room code 3 nothing to act on yet -> Kind::NoGroup
//   room code 4 replayed frame        -> Kind::Replayed
//   room code 5 MLS layer refused     -> Kind::Refused
//   room code 6 contained fault       -> Kind::Contained
// Kind::CryptoFailed (a key derivation or cipher step failed) has no room code of its
// own; like Refused it is reported to peers as "invalid". Kind::NotJoined (a handshake
// arrived while this member's own join still waits for its commit) counts as a refusal by
// a rule, code 2; the room lets it pass without a complaint. room_code() gives the number.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace qv_e2e {

struct E2eError {
  // The first six in the order the membership layer numbers them.
  enum class Kind : uint8_t {
    Malformed = 0,     // malformed or oversized input; the text names what was wrong
    BadSignature = 1,  // a signature or a tag did not verify
    Rejected = 2,      // a rule of the room was broken
    NoGroup = 3,       // no group (or epoch, or sender) yet; no text
    CryptoFailed = 4,  // a key derivation or cipher step failed
    Refused = 5,       // the MLS library refused; text "refused"
    Replayed = 6,      // a replayed frame; no text
    Contained = 7,     // a fault contained by the peer-input guard; no text
    NotJoined = 8,     // our join is not confirmed yet; text "not in the group yet"
  };

  Kind kind = Kind::Malformed;
  // Always text of static storage (a literal): errors are made without allocating and
  // can be copied anywhere. The makers below accept literals only.
  std::string_view text;

  template <size_t N>
  static constexpr E2eError malformed(const char (&t)[N]) {
    return {Kind::Malformed, t};
  }
  template <size_t N>
  static constexpr E2eError bad_signature(const char (&t)[N]) {
    return {Kind::BadSignature, t};
  }
  template <size_t N>
  static constexpr E2eError rejected(const char (&t)[N]) {
    return {Kind::Rejected, t};
  }
  template <size_t N>
  static constexpr E2eError crypto_failed(const char (&t)[N]) {
    return {Kind::CryptoFailed, t};
  }
  static constexpr E2eError no_group() { return {Kind::NoGroup, {}}; }
  static constexpr E2eError refused() { return {Kind::Refused, "refused"}; }
  static constexpr E2eError not_joined() { return {Kind::NotJoined, "not in the group yet"}; }

  // The room's numbering (see above); CryptoFailed counts with Refused.
  constexpr uint8_t room_code() const {
    switch (kind) {
      case Kind::Replayed: return 4;
      case Kind::CryptoFailed:
      case Kind::Refused: return 5;
      case Kind::Contained: return 6;
      case Kind::NotJoined: return 2;
      default: return uint8_t(kind);
    }
  }

  friend constexpr bool operator==(const E2eError&, const E2eError&) = default;
};

std::string_view kind_name(E2eError::Kind kind);
std::ostream& operator<<(std::ostream& os, const E2eError& e);

}  // namespace qv_e2e
