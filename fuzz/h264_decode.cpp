// Screen access units as a viewer decodes them after reassembly: the codec, then our
// picture conversion at whatever size the stream claims.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qv_engine/video/video.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv_engine::video;
  static std::unique_ptr<Decoder> decoder = *Decoder::create();
  static Bytes rgba, luma;
  (void)decoder->decode({data, size}, &rgba, &luma);
  return 0;
}
