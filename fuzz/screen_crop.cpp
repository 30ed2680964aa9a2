// The crop record a sharer may put in front of a shared picture's bytes: taken off the
// front only when it is there, and handed on only when its area lies inside the picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qv_engine/session/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv_base::Bytes bytes(data, data + size);
  const auto crop = qv_engine::session::take_crop_prefix(bytes);
  if (crop) {
    const auto [x, y, w, h, fw, fh] = *crop;
    if (w == 0 || h == 0 || uint32_t(x) + w > fw || uint32_t(y) + h > fh) std::abort();
    if (bytes.size() + qv_engine::session::kCropPrefixBytes != size) std::abort();
  }
  return 0;
}
