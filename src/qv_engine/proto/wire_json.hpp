#pragma once
// The engine's name for the one JSON writer (support/json/write.hpp).

#include "support/json/write.hpp"

namespace qv_engine::wire_json {

using qv_json::dump;

}  // namespace qv_engine::wire_json
