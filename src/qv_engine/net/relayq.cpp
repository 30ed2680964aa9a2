/*
 * Picks relays to probe, writes the quality report and reads the reply to it. Prober remembers
 * when each relay id was last chosen, the one state that outlives a call; payload and parse_answer
 * work on their arguments alone. In a reply, malformed parts read as defaults, and only one that
 * is no object or has no usable epoch is refused whole.
 */
#include "qv_engine/net/relayq.hpp"
#include "support/json/write.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace qv_engine::relayq {
namespace {

constexpr int64_t kProbeAgainUs = 60'000'000;
constexpr size_t kMaxRelayIdChars = 16;

bool valid_relay_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRelayIdChars) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::vector<KnownRelay> Prober::due(int64_t now_us, bool wanted, std::span<const KnownRelay> known,
                                    std::string_view current_id) {
  std::vector<KnownRelay> out;
  if (!wanted) return out;
  for (const KnownRelay& r : known) {
    // Relays skipped because the list is full get no time stamp and stay eligible: of 12 new ones,
    // a call returns 10 and another a second later the remaining 2.
    if (r.id == current_id || out.size() >= kMaxProbes) continue;
    auto it = chosen_at_us_.find(r.id);
    if (it != chosen_at_us_.end() && now_us - it->second < kProbeAgainUs) continue;
    // Stamped when chosen, whatever the probe's outcome, so an unreachable relay waits too. An id
    // listed twice is returned once, its age then being 0.
    if (it == chosen_at_us_.end()) chosen_at_us_.emplace(r.id, now_us);
    else it->second = now_us;
    out.push_back(r);
  }
  return out;
}

std::string payload(const Sample& sample, uint64_t epoch, std::span<const ProbeResult> probes, int64_t host_uid) {
  nlohmann::json body = nlohmann::json::object();  // std::map underneath: keys come out sorted
  body["epoch"] = epoch;
  if (host_uid >= 0) body["host_uid"] = host_uid;
  if (sample.jitter_ms) body["jitter_ms"] = *sample.jitter_ms;
  body["loss_pct"] = std::isfinite(sample.loss_pct) ? nlohmann::json(sample.loss_pct) : nlohmann::json(nullptr);
  if (!probes.empty()) {
    nlohmann::json list = nlohmann::json::array();
    // first() requires a count within the span, hence the min.
    for (const ProbeResult& p : probes.first(std::min(probes.size(), kMaxProbes))) {
      nlohmann::json o = {{"ok", p.ok}, {"relay", p.relay}};
      if (p.ok) o["handshake_ms"] = p.handshake_ms;
      list.push_back(std::move(o));
    }
    body["probes"] = std::move(list);
  }
  body["rtt_ms"] = sample.rtt_ms;
  // Relay ids come from the service and could hold any bytes: replace, never throw.
  return qv_json::dump(body);
}

std::optional<Answer> parse_answer(const nlohmann::json& answer, const RememberRelay& remember) {
  if (!answer.is_object()) return std::nullopt;
  const auto epoch = answer.find("epoch");
  if (epoch == answer.end()) return std::nullopt;
  Answer a;
  // Parsed non-negative integers are stored as unsigned; the signed branch serves values built in
  // code. Both -1 and 1.0 are refused.
  if (epoch->is_number_unsigned()) {
    a.epoch = epoch->get<uint64_t>();
  } else if (epoch->is_number_integer() && epoch->get<int64_t>() >= 0) {
    a.epoch = uint64_t(epoch->get<int64_t>());
  } else {
    return std::nullopt;
  }
  if (const auto relay = answer.find("relay"); relay != answer.end() && relay->is_string()) {
    const auto& id = relay->get_ref<const std::string&>();
    if (valid_relay_id(id)) a.relay = id;
  }
  if (const auto ws = answer.find("ws"); ws != answer.end() && ws->is_string() && remember) {
    remember(a.relay, ws->get_ref<const std::string&>());
  }
  if (const auto moved = answer.find("moved"); moved != answer.end() && moved->is_boolean()) {
    a.moved = moved->get<bool>();
  }
  return a;
}

}  // namespace qv_engine::relayq
