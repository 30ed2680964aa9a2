// What the relay and the relay-choice service send as JSON text, read as the link reads
// it: the move frame a relay link follows and the relay-choice answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv_engine/net/link_rules.hpp"
#include "qv_engine/net/relayq.hpp"
#include "support/json/lenient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json v;
  if (!qv_json::parse_lenient(text, v)) return 0;
  (void)qv_engine::net::parse_move(v);
  size_t remembered = 0;
  (void)qv_engine::relayq::parse_answer(v, [&](std::string_view, std::string_view) { ++remembered; });
  return 0;
}
