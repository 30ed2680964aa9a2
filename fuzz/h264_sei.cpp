// Screen access units as a receiver takes its records out of them: the NAL split, the
// damage record and the click echo carried in SEI messages.
#include <cstddef>
#include <cstdint>

#include "qv_engine/video/refine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv_engine::refine;
  (void)split_nals({data, size});
  Bytes au(data, data + size);
  (void)take_damage(au);
  if (const auto echo = take_sei(au, kClickEchoId)) (void)ClickEcho::parse(*echo);
  (void)ClickEcho::parse({data, size});
  return 0;
}
