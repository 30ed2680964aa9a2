// Every text the relay sends, read as the link reads it at first touch: dropped, a
// welcome, a move (followed or refused), a pong (with its round trip), or passed on to
// the session. A value passed on is read again, as the session reads it, for whether it
// is in a form only the relay sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv_engine/net/link_rules.hpp"
#include "qv_engine/session/read.hpp"

namespace net = qv_engine::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const net::RelayText r = net::read_relay_text(text);
  switch (r.kind) {
    case net::RelayText::Kind::kMove:
      if (!r.move) std::abort();
      (void)net::move_notice(*r.move).dump();
      break;
    case net::RelayText::Kind::kPong:
      for (double since : {0.0, 1.0, 5e3, 1e12}) (void)net::pong_rtt_ms(since, r.pong_ts);
      break;
    case net::RelayText::Kind::kWelcome:
    case net::RelayText::Kind::kOther: {
      if (!r.value) std::abort();
      const std::string t = qv_engine::session::read::str(*r.value, "t");
      (void)qv_engine::session::relay_form(t, *r.value);
      break;
    }
    case net::RelayText::Kind::kDropped:
    case net::RelayText::Kind::kBadMove: break;
  }
  return 0;
}
