// The translation settings file ("translate.json"). A record taken from it must be written
// back as a file that reads as the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/translate/translate_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace translate = qv_app::translate;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto s = translate::parse_settings(text);
  if (!s) return 0;
  const auto back = translate::parse_settings(translate::settings_text(*s));
  if (!back || !(*back == *s)) std::abort();
  return 0;
}
