// A sharer's and a viewer's texts about the picture, read as the session reads them before
// it touches its state: the host's "screen" announcement and a viewer's "rx_stats" report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "qv_engine/session/media.hpp"
#include "support/json/lenient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ss = qv_engine::session;
  nlohmann::json m;
  if (!qv_json::parse_lenient(std::string_view(reinterpret_cast<const char*>(data), size), m)) return 0;
  const ss::ScreenNote note = ss::read_screen_note(m);
  if (!note.on && !note.paused.empty()) std::abort();
  for (const std::string* text : {&note.label, &note.os, &note.daw})
    if (!qv_base::valid_utf8(*text)) std::abort();  // they reach the pages
  (void)ss::read_rx_stats(m);
  return 0;
}
