#pragma once
// signin token: the relay token answer of a session and the process-wide list of known
// relays. The token call (Api::session_token) reads the service's answer into a
// TokenAnswer with every check done here; every answer and every relay move feeds the
// known-relays list, which the application probes to grade the relays.
//
// The record readers are pure. The known-relays list lives behind its own mutex, held
// only to copy or change the list; any thread may call any function here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_engine/net/relayq.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/records.hpp"

namespace qv_engine::signin {

// What an end-to-end encrypted session hands this device with its relay token.
struct E2eGrant {
  bool e2e = true;                       // encryption is required
  std::optional<std::string> ticket;     // "e2e_ticket": 1 to 2048 of [A-Za-z0-9._-]
  std::optional<std::string> statement;  // "e2e_statement": 1 to 4096 of the same set
  bool operator==(const E2eGrant&) const = default;
};

// One answer of the token call. The relay URL and token carry a secret: never log them.
struct TokenAnswer {
  std::string ws;                   // passed the relay URL policy (wss, a service host, 443)
  std::optional<std::string> quic;  // passed the QUIC endpoint policy, as given
  std::string relay;                // 1 to 16 of [a-z0-9-], or empty
  std::string files;                // "all", "audio_midi" or empty
  std::string token;                // fit for a URL query and a bearer header (valid_token)
  int64_t exp = 0;                  // Unix seconds; 0 when not given
  uint64_t relay_epoch = 0;         // at most kMaxRelayEpoch
  bool open_door = false;
  bool stranger = false;
  bool ready = false;  // never true outside an open-door room
  std::optional<Allowed> allowed;
  bool screen_allowed = false;
  bool control_allowed = false;
  std::optional<E2eGrant> grant;
  bool operator==(const TokenAnswer&) const = default;
};

inline constexpr uint64_t kMaxRelayEpoch = 1'000'000;
inline constexpr size_t kMaxKnownRelays = 16;

// The relay address used when an answer names none: the service's own host.
std::string default_relay_url();

// Reads a token answer (any JSON value; lookups in a non-object find nothing). Fails
// with Unexpected carrying the relay URL policy's refusal text (nothing remembered yet),
// or "token" when the token is missing or not fit to send (the relays it named stay
// remembered).
[[nodiscard]] std::expected<TokenAnswer, ApiError> parse_token_answer(const Json& answer);

// The relay id when the text is 1 to 16 characters of a-z, 0-9 and "-".
std::optional<std::string> clean_relay_id(std::string_view text);
// Adds a relay to the known-relays list (newest last, ids unique, at most 16), its URL
// stored in its "/session/ws" form; does nothing when the id or the URL is refused.
void remember_relay(std::string_view id, std::string_view url);
// Every known relay but the one with the given id, oldest first.
std::vector<relayq::KnownRelay> known_relays(std::string_view except);

}  // namespace qv_engine::signin
