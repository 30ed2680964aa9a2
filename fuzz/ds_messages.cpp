// Delivery-service messages of an encrypted room: the frame and the log payload. What
// decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qv_e2e/ds.hpp"

namespace ds = qv_e2e::ds;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv_base::ByteView bytes(data, size);
  if (auto m = ds::decode(bytes)) {
    auto again = ds::encode(m->kind, m->epoch, m->payload);
    if (!again || !std::equal(again->begin(), again->end(), data, data + size)) std::abort();
    if (auto log = ds::decode_log(m->payload)) {
      auto back = ds::encode_log(*log);
      if (!back || !std::equal(back->begin(), back->end(), m->payload.begin(), m->payload.end())) std::abort();
    }
  }
  if (auto log = ds::decode_log(bytes)) (void)ds::encode_log(*log);
  return 0;
}
