#pragma once
// local: the authenticated, encrypted line channel between the application and the DAW
// plug-in on this machine (the plug-in watch connection).
//
// Both ends know the link secret (the per-run secret the application writes into its
// link file). Each side draws a 16-byte nonce and proves the secret with an HMAC over both
// nonces (its own last); each direction then gets an AES-128-GCM key derived from the
// secret and both nonces. A line is one sealed message in lower-case hex:
//
//   hex( AES-128-GCM(key, nonce = 0x00000000 | BE64 counter, ad = "qv-watch-v1", payload)
//        | tag 16 )
//
// The counter is not on the wire: each direction counts the lines it sealed or opened,
// so a line out of order, replayed or altered fails with BadSignature "line tag" and
// leaves the counter where it was.
//
// Threads: no locks. One Sealer and one Opener per connection, each used by one thread.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "qv_e2e/error.hpp"
#include "qv_e2e/schedule.hpp"

namespace qv_e2e::local {

using qv_base::Bytes;
using qv_base::ByteView;
using Nonce = std::array<uint8_t, 16>;
using Mac = std::array<uint8_t, 32>;

inline constexpr size_t kMaxPayloadBytes = 32'736;
inline constexpr size_t kMaxLineChars = 131'072;
inline constexpr std::string_view kLineAd = "qv-watch-v1";
inline constexpr std::string_view kAppToPlugin = "qv-watch-a2p";
inline constexpr std::string_view kPluginToApp = "qv-watch-p2a";

// Lower-case hex, two characters a byte.
std::string hex(ByteView bytes);

// HMAC-SHA256(secret, "app" | np | na): the application's proof.
Mac app_mac(ByteView secret, const Nonce& np, const Nonce& na);
// HMAC-SHA256(secret, "plugin" | na | np): the plug-in's proof.
Mac plugin_mac(ByteView secret, const Nonce& np, const Nonce& na);
// True when text is hex (either case) of exactly the 32 expected bytes; compared in
// constant time.
bool check_mac(const Mac& expected, std::string_view text);

// First 16 bytes of HMAC-SHA256(secret, label | np | na); label is one of the two
// 12-byte direction labels.
[[nodiscard]] std::expected<schedule::Key16, E2eError> derive_key(ByteView secret, std::string_view label,
                                                                  const Nonce& np, const Nonce& na);

// Sealing and opening with the counter kept by the caller. seal_line fails with
// Malformed "line too long" or "seal"; open_line trims white space and fails with
// Malformed "line hex" or "line short", or BadSignature "line tag".
[[nodiscard]] std::expected<std::string, E2eError> seal_line(const schedule::Key16& key, uint64_t counter,
                                                             ByteView payload);
[[nodiscard]] std::expected<Bytes, E2eError> open_line(const schedule::Key16& key, uint64_t counter,
                                                       std::string_view text);

// One direction's sender: advances its counter only on success.
struct Sealer {
  schedule::Key16 key;
  uint64_t counter = 0;
  [[nodiscard]] std::expected<std::string, E2eError> seal(ByteView payload);
};

// One direction's receiver: advances its counter only on success.
struct Opener {
  schedule::Key16 key;
  uint64_t counter = 0;
  [[nodiscard]] std::expected<Bytes, E2eError> open(std::string_view text);
};

// Both halves of one connection as the application sees them: it seals with the
// application-to-plug-in key and opens with the plug-in-to-application key. The plug-in
// derives the same keys and uses them the other way round.
struct Channel {
  Sealer sealer;
  Opener opener;
  // Fails with Malformed "key".
  [[nodiscard]] static std::expected<Channel, E2eError> app(ByteView secret, const Nonce& np, const Nonce& na);
};

}  // namespace qv_e2e::local
