// The translation settings file's reader and writer.
#include "app/translate/translate_read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/json/floats.hpp"
#include "support/json/lenient.hpp"
#include "support/json/write.hpp"

namespace qv_app::translate {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string settings_text(const TrSettings& s) {
  // The ordered type keeps the keys as inserted; the plain json type would sort them by name.
  ojson o;
  o["mode"] = s.mode;
  o["to_lang"] = s.to_lang;
  o["quality"] = s.quality;
  o["share_speech"] = s.share_speech;
  o["my_lang"] = s.my_lang;
  // A float widened to double as it stands would be written with all its digits, 0.1f as
  // 0.10000000149011612.
  o["voice_gain"] = qv_json::shortest_double(s.voice_gain);
  o["asr"] = s.asr;
  return qv_json::dump_indented(o, 2);
}

std::optional<TrSettings> parse_settings(std::string_view text) {
  json o;
  if (!qv_json::parse_lenient(text, o, qv_json::kMaxFileDepth) || !o.is_object()) return std::nullopt;
  TrSettings s;
  // A wrong type is noted here and the reading goes on; the half-filled record is thrown away at
  // the end.
  bool ok = true;
  auto text_key = [&](const char* key, std::string& out) {
    const auto it = o.find(key);
    // A missing key leaves the default in place. A key present with the value null is a wrong type
    // and refuses the whole text.
    if (it == o.end()) return;
    if (!it->is_string()) ok = false;
    else out = it->get<std::string>();
  };
  text_key("mode", s.mode);
  text_key("to_lang", s.to_lang);
  text_key("quality", s.quality);
  text_key("my_lang", s.my_lang);
  text_key("asr", s.asr);
  if (const auto it = o.find("share_speech"); it != o.end()) {
    if (!it->is_boolean()) ok = false;
    else s.share_speech = it->get<bool>();
  }
  if (const auto it = o.find("voice_gain"); it != o.end()) {
    // Whole numbers pass too: a stored 1 is read as 1.0.
    if (!it->is_number()) ok = false;
    else s.voice_gain = qv_json::nearest_float(it->get<double>());
  }
  if (!ok) return std::nullopt;
  return s;
}

}  // namespace qv_app::translate
