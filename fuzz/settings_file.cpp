// The settings file ("settings.json") read at start-up. A record taken from it must be
// written back as a file that reads as the same record: the program saves what it read
// at once, and a saved file that cannot be read again costs the user every setting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/core/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto s = qv_app::core::parse_settings_file(text);
  if (!s) return 0;
  const auto back = qv_app::core::parse_settings_file(qv_app::core::settings_file_text(*s));
  if (!back || !(*back == *s)) std::abort();
  return 0;
}
