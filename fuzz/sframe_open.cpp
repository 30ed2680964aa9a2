// SFrame headers and KeyRing::open, as a receiver meets frames: a ring holding two epochs
// whose keys the seed frames were sealed with, so that authentic frames reach the
// replay windows and stream table.
#include <cstddef>
#include <cstdint>

#include "fuzz/keys.hpp"
#include "qv_e2e/sframe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv_e2e;
  (void)sframe::parse_header({data, size});
  sframe::KeyRing ring;
  ring.set_epoch(qv_fuzz::epoch_keys(4), 0);
  ring.set_epoch(qv_fuzz::epoch_keys(5), 1);
  // The input is a sequence of frames, each preceded by its length (one byte).
  qv_base::Bytes plain;
  size_t pos = 0;
  while (pos < size) {
    const size_t len = std::min<size_t>(data[pos], size - pos - 1);
    ++pos;
    (void)ring.open({data + pos, len}, {}, plain);
    pos += len;
  }
  return 0;
}
