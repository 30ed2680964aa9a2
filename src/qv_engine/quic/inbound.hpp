#pragma once
// inbound (quic): where a datagram that arrives on the QUIC media path goes. The relay's
// feedback packets (NACKs and loss reports, see feedback.hpp) stay with the datagram loop;
// every other datagram is handed to the link as a media message and counted under its
// traffic class. Pure: no clock, no state; any thread.

#include <cstdint>

#include "base/bytes.hpp"

namespace qv_engine::quic {

using qv_base::ByteView;

struct Inbound {
  enum class Route { kFeedback, kMedia };
  Route route = Route::kMedia;
  uint8_t traffic_class = 0;  // the link's receive-figure class (net::rx_class); media only
};

// The route of one received datagram. Any bytes are valid input: what is not feedback is
// media, and the link's reader judges media itself.
Inbound classify_inbound(ByteView datagram);

}  // namespace qv_engine::quic
