/*
 * Routes a datagram by its size and header alone, so feedback with a malformed body still counts
 * as feedback.
 */
#include "qv_engine/quic/inbound.hpp"

#include "qv_engine/net/link.hpp"
#include "qv_engine/quic/feedback.hpp"

namespace qv_engine::quic {

Inbound classify_inbound(ByteView datagram) {
  if (is_feedback(datagram)) return Inbound{.route = Inbound::Route::kFeedback};
  return Inbound{.route = Inbound::Route::kMedia, .traffic_class = net::rx_class(datagram)};
}

}  // namespace qv_engine::quic
