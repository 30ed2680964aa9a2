#pragma once
// The end-to-end link as the live session uses it: the session's E2eLink interface over
// one shared e2e_link::E2eLink. The join command attaches it to every session's
// neighbours; the link decides at each welcome whether the room is sealed or in the clear.

#include <memory>

#include "qv_engine/e2e/e2e_link.hpp"
#include "qv_engine/session/ports/neighbours.hpp"

namespace qv_engine::e2e_link {

std::shared_ptr<session::E2eLink> session_port(std::shared_ptr<E2eLink> link);

}  // namespace qv_engine::e2e_link
