// The DAW plug-in's playout report file, read for a fixed session at a fixed time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv_engine/audio/daw_playout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qv_engine::dawlink::parse_plugin_playout(text, "AbCdEfGhIjKlMnOpQrSt_-", 1'800'000'000'000);
  return 0;
}
