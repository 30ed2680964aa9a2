// The service's answers that sign a device in and start its sessions: the pairing start
// and poll (under each status the client acts on), the compatibility notice, a created
// session, and the relay token answer (the token, the relay's address, the epoch and the
// end-to-end grant).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/records.hpp"
#include "qv_engine/signin/token.hpp"
#include "support/json/lenient.hpp"

namespace sg = qv_engine::signin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)sg::parse_compat(std::span<const uint8_t>(data, size));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json v;
  if (!qv_json::parse_lenient(text, v, qv_json::kMaxServiceDepth)) return 0;
  for (uint16_t status : {200, 410, 428, 429, 500}) {
    (void)sg::read_pair_code(status, v);
    (void)sg::read_pair_poll(status, v);
  }
  (void)sg::parse_created(v);
  (void)sg::parse_token_answer(v);
  return 0;
}
