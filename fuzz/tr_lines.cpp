// The translation side's outside text: caption and server messages between members (what
// decodes must encode and decode back to the same message), the translation engine's
// output lines, and a language pack's glossary run over a fixed sentence pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv_engine/translate/engine.hpp"
#include "qv_engine/translate/glossary.hpp"
#include "qv_engine/translate/wire.hpp"

namespace tr = qv_engine::translate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto m = tr::wire::from_json(text)) {
    const auto again = tr::wire::from_json(tr::wire::to_json(*m));
    if (!again || tr::wire::to_json(*again) != tr::wire::to_json(*m)) std::abort();
  }
  (void)tr::wire::unhex(text);
  (void)tr::engine::parse_event(text);
  if (const auto g = tr::glossary::Glossary::from_json(text)) {
    const std::string_view en = "play the kick drum louder at bar 12";
    const std::string_view ru = "играй бочку громче на такте 12";
    (void)g->prepare_en(en);
    (void)g->repair_en(en, ru);
    (void)g->fix_ru_asr(ru);
    (void)g->restore_en(ru, en);
  }
  return 0;
}
