#pragma once
// relayq: the client side of the service's relay choice. While the user is in a session,
// the application's lobby loop reports the current relay's quality every few seconds,
// with handshake times measured against other relays when the current one does poorly;
// the service may answer by naming a better relay. This module chooses which relays to
// probe (Prober), builds the report body (payload) and reads the answer (parse_answer).
// Sending the report and timing the handshakes belong to the caller.
//
// Threads: a Prober belongs to its loop's thread; the functions are pure and may run on
// any thread.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv_engine::relayq {

// A relay as the service client's list of known relays gives it.
struct KnownRelay {
  std::string id;
  std::string url;  // its WebSocket URL
  bool operator==(const KnownRelay&) const = default;
};

// The link quality figures of the current relay.
struct Sample {
  std::optional<uint32_t> jitter_ms;
  double loss_pct = 0.0;
  uint32_t rtt_ms = 0;
};

struct ProbeResult {
  std::string relay;
  uint32_t handshake_ms = 0;
  bool ok = false;
};

// What the service answered.
struct Answer {
  std::string relay;  // empty when the answer named no valid relay
  uint64_t epoch = 0;
  bool moved = false;
  bool operator==(const Answer&) const = default;
};

inline constexpr size_t kMaxProbes = 10;

class Prober {
 public:
  // Prober::due: the relays to probe now, at most 10, in list order: none when probing
  // is not wanted; never the current relay, nor one chosen less than 60 s ago.
  std::vector<KnownRelay> due(int64_t now_us, bool wanted, std::span<const KnownRelay> known,
                              std::string_view current_id);

 private:
  std::map<std::string, int64_t, std::less<>> chosen_at_us_;  // relay id -> last chosen
};

// The report body, compact JSON with keys in ascending order: "epoch", "host_uid" (when
// host_uid >= 0), "jitter_ms" (when known), "loss_pct" (null when not finite), "probes"
// (the first 10 results, when there are any) and "rtt_ms".
std::string payload(const Sample& sample, uint64_t epoch, std::span<const ProbeResult> probes, int64_t host_uid);

// Records a relay the service named, with its WebSocket URL (the service client's list
// of known relays).
using RememberRelay = std::function<void(std::string_view relay_id, std::string_view ws_url)>;

// Reads the service's answer: nothing unless it is an object whose "epoch" is a
// non-negative integer. A "relay" that is not 1 to 16 of [a-z0-9-] reads as the empty
// id. When "ws" is a text, the id (possibly empty) and it go to `remember`.
std::optional<Answer> parse_answer(const nlohmann::json& answer, const RememberRelay& remember);

}  // namespace qv_engine::relayq
