// The language packs' floors file ("floors.json"): the floor read, and a floor written
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/update/update_pack_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace langpack = qv_app::update::langpack;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const uint32_t floor = langpack::floor_in(text, "translate-en-ru");
  if (langpack::floor_in(langpack::floor_text("translate-en-ru", floor), "translate-en-ru") != floor) std::abort();
  return 0;
}
