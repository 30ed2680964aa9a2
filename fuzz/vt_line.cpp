// The translation engine's command lines: framing into JSON and the audio payload.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vt/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (const auto cmd = vt::parseLine(line)) (void)vt::eventLine(*cmd);
  (void)vt::decodePcm(line);
  return 0;
}
