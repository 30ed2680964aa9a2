// A member's text as the relay forwards it, read by what decides whether it is the
// relay's own: the session's check of relay-only types and the link's move reader. A
// text one of them takes as the relay's while it carries a member's sender is a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv_engine/net/link_rules.hpp"
#include "qv_engine/session/read.hpp"
#include "support/json/lenient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json v;
  if (!qv_json::parse_lenient(text, v)) return 0;
  const std::string t = qv_engine::session::read::str(v, "t");
  const bool relays = qv_engine::session::relay_form(t, v);
  const bool moves = qv_engine::net::parse_move(v).has_value();
  // Stamped as the relay stamps a member's text: never a move, never a roster or a host.
  nlohmann::json stamped = v.is_object() ? v : nlohmann::json::object();
  stamped["peer"] = 2;
  stamped["uid"] = 102;
  stamped["name"] = "Bea";
  if (qv_engine::net::parse_move(stamped)) std::abort();
  for (const char* own : {"peers", "host", "control", "error", "lock"})
    if (qv_engine::session::relay_form(own, stamped)) std::abort();
  // Stamped with the sender's peer alone: a type whose own form names nobody.
  nlohmann::json peer_only = v.is_object() ? v : nlohmann::json::object();
  peer_only["peer"] = 2;
  for (const char* own : {"peers", "error", "lock", "watchers", "speak", "host_policy"})
    if (qv_engine::session::relay_form(own, peer_only)) std::abort();
  (void)relays, (void)moves;
  return 0;
}
