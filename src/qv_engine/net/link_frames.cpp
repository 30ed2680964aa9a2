// The relay's text frames as the link reads and writes them; no network here.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "qv_engine/net/link.hpp"
#include "qv_engine/net/link_rules.hpp"
#include "support/json/lenient.hpp"
#include "support/json/write.hpp"

namespace qv_engine::net {

using Json = nlohmann::json;

namespace {
// Relay JSON nested deeper than this is dropped: no relay message needs it, and the
// owner's recursive readers should never see it.
}  // namespace

// A value that parses but is no object, or whose "t" is missing, not a string or unknown, ends up
// as kOther. The early returns of {} give the default kind, kDropped.
RelayText read_relay_text(std::string_view text) {
  Json v;
  if (!qv_json::parse_lenient(text, v, qv_json::kMaxRelayDepth)) return {};
  const auto t = v.is_object() ? v.find("t") : v.end();
  if (v.is_object() && t != v.end() && t->is_string()) {
    // This refers into v, so v is moved only in a return, once the comparison is done.
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "welcome")
      return {.kind = RelayText::Kind::kWelcome, .value = std::make_shared<const Json>(std::move(v))};
    if (type == "move") {
      auto m = parse_move(v);
      if (!m) return {.kind = RelayText::Kind::kBadMove};
      return {.kind = RelayText::Kind::kMove, .move = std::move(m)};
    }
    if (type == "pong") {
      const auto ts = v.find("ts");
      if (ts == v.end() || !ts->is_number()) return {};
      return {.kind = RelayText::Kind::kPong, .pong_ts = ts->get<double>()};
    }
  }
  return {.kind = RelayText::Kind::kOther, .value = std::make_shared<const Json>(std::move(v))};
}

std::string ping_text(uint64_t id, double ts_ms) {
  const Json ping = {{"id", id}, {"t", "ping"}, {"ts", ts_ms}};
  return qv_json::dump(ping);
}

namespace {
std::shared_ptr<const Json> read_value(std::string_view text) {
  Json v;
  // Text that does not parse becomes a JSON null, so the event's pointer is never empty.
  if (!qv_json::parse_lenient(text, v, qv_json::kMaxRelayDepth)) v = nullptr;
  return std::make_shared<const Json>(std::move(v));
}
}  // namespace

Event welcome_event(std::string_view text) { return Event{Event::Welcome{read_value(text)}}; }

Event message_event(std::string_view text) { return Event{Event::Message{read_value(text)}}; }

Json move_notice(const Move& m) { return Json{{"epoch", m.epoch}, {"relay", m.relay}, {"t", "move"}}; }

std::optional<uint64_t> pong_rtt_ms(double since_open_ms, double ts_ms) {
  const double rtt = since_open_ms - ts_ms;
  // Written as a negation so that NaN is refused too; it would pass a plain "rtt < 0" test and
  // reach the cast below.
  if (!(rtt >= 0)) return std::nullopt;
  // The constant rounds to 2^64 as a double. Converting a value that large to uint64_t is
  // undefined, so it is capped first.
  if (rtt >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  // 12.3 gives 13 and 0.2 gives 1; an exact 0 is raised to 1.
  return std::max<uint64_t>(1, uint64_t(std::ceil(rtt)));
}

}  // namespace qv_engine::net
