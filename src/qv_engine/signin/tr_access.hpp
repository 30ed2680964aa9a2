#pragma once
// signin tr_access: whether the service may translate for a session, the user's consent
// to server translation, the short-lived ticket that authorises it, and the translation
// call itself (Api::translate_*; signin/tr_access.cpp). Pure readers; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qv_engine/signin/api.hpp"

namespace qv_engine::signin {

inline constexpr size_t kMaxServerUids = 64;
inline constexpr size_t kMaxReasonChars = 200;
inline constexpr size_t kMaxTrTicketBytes = 1023;
inline constexpr size_t kMaxTranslationChars = 1200;

// A session's translation access as the service reports it.
struct TrAccess {
  std::vector<int64_t> server_uids;  // members using the service's translation server
  std::string reason;                // why access is limited: at most 200 characters, no controls
  bool stranger = false;
  bool allowed = false;
  bool operator==(const TrAccess&) const = default;
};

// The translation ticket: bearer-token characters, at most 1023 bytes (empty when the
// service gives an empty one), and its expiry in Unix seconds (0 when not given).
struct TrTicket {
  std::string ticket;
  int64_t exp = 0;
  bool operator==(const TrTicket&) const = default;
};

// Never fails: missing or mistyped members take their defaults.
TrAccess parse_tr_access(const Json& answer);

}  // namespace qv_engine::signin
