#pragma once
// translate_read: the user's translation settings ("translate.json") as a record, and its
// file form. Pure; the translation side and the fuzz targets use it.

#include <optional>
#include <string>
#include <string_view>

namespace qv_app::translate {

// TrSettings: the stored preferences, with their defaults.
struct TrSettings {
  std::string mode = "off";    // "off", "subtitles", "voice"
  std::string to_lang = "ru";  // "en", "ru"
  std::string quality;         // "server", "device", or empty: not asked yet
  bool share_speech = true;
  std::string my_lang = "en";     // "en", "ru"
  float voice_gain = 1.0f;        // 0..2 (a stored value is taken as it stands)
  std::string asr = "streaming";  // "streaming", "classic"
  bool operator==(const TrSettings&) const = default;
};

// The file's text: pretty-printed, keys in the record's order, no final line break.
std::string settings_text(const TrSettings& s);
// A JSON object's settings, each missing key from the defaults; nothing when the text is
// not an object or a present key has the wrong type.
std::optional<TrSettings> parse_settings(std::string_view text);

}  // namespace qv_app::translate
