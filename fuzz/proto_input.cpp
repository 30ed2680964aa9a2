// Remote input records (the bytes after a message header) as a sharer receives them.
#include <cstddef>
#include <cstdint>

#include "qv_engine/proto/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto decoded = qv_engine::proto::decode_input_geom({data, size});
  // Whatever was decoded encodes again without failing.
  qv_base::Bytes again;
  qv_engine::proto::encode_input(decoded.events, again);
  return 0;
}
