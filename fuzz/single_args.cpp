// A second start's message on the single-instance socket, read as the running instance
// reads it; whatever it reads is written back and must read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv_platform/single.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace single = qv_platform::single;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto args = single::decode_args(message);
  if (!args) return 0;
  const auto again = single::decode_args(single::encode_args(*args));
  if (!again || *again != *args) std::abort();
  return 0;
}
