// One FLAC frame of a shared-sound stream, as the receiver decodes it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qv_engine/audio/flac_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint32_t kMaxBlock = 4096, kMaxChannels = 2;
  static std::vector<int64_t> samples(size_t(kMaxBlock) * kMaxChannels);
  (void)qv_engine::flac::decode_frame({data, size}, samples, kMaxBlock, kMaxChannels);
  if (size >= 4) (void)qv_engine::flac::header_bits_per_sample({data, size});
  return 0;
}
