// The settings file's reader and writer, apart from the application state around them.
#include "app/core/settings_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <type_traits>
#include <variant>

#include "base/text.hpp"
#include "support/json/floats.hpp"
#include "support/json/lenient.hpp"
#include "qv_platform/veil.hpp"
#include "support/json/write.hpp"

namespace qv_app::core {

namespace {

using Quality = qv_engine::video::Quality;
using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

using enum PageRule;

// The order here is the key order of the saved file. A member of Settings without a row is neither
// saved, loaded nor shown to the page. kPlain suits only texts, booleans and the quality:
// take_from_page ignores numbers and lists that have no rule of their own.
constexpr SettingsField kFields[] = {
    {"mic", &Settings::mic, kClipped},
    {"output", &Settings::output, kClipped},
    {"aec", &Settings::aec, kPlain},
    {"ptt", &Settings::ptt, kPlain},
    {"hw_encoder", &Settings::hw_encoder, kPlain},
    {"quality", &Settings::quality, kPlain},
    {"proxy", &Settings::proxy, kProxy},
    {"cid", &Settings::cid, kHidden},
    {"low_delay", &Settings::low_delay, kPlain},
    {"daw_audio", &Settings::daw_audio, kPlain},
    {"daw_volume", &Settings::daw_volume, kGain},
    {"talk_duck_db", &Settings::talk_duck_db, kDuck},
    {"camera", &Settings::camera, kClipped},
    {"hide_cameras", &Settings::hide_cameras, kPlain},
    {"window_glass", &Settings::window_glass, kPlain},
    {"ptt_key", &Settings::ptt_key, kPttKey},
    {"single_keys", &Settings::single_keys, kPlain},
    {"veil_on", &Settings::veil_on, kPlain},
    {"veil", &Settings::veil, kVeil},
    {"share_frame", &Settings::share_frame, kPlain},
    {"text_size", &Settings::text_size, kShown},
    {"ctl_marker", &Settings::ctl_marker, kPlain},
    {"join_sound", &Settings::join_sound, kPlain},
    {"chat_alerts", &Settings::chat_alerts, kPlain},
    {"diag_upload", &Settings::diag_upload, kPlain},
    {"fast_path", &Settings::fast_path, kPlain},
};

// The float's shortest decimal, so that the file shows 0.7 rather than 0.699999988079071.
OJson float_number(float f) {
  // JSON has no form for NaN or infinity, so such a value becomes null.
  if (!std::isfinite(f)) return nullptr;
  return qv_json::shortest_double(f);
}

// The page's record has always shown the float's exact double; the file its shortest form.
template <class J>
void put_record(J& j, const Settings& s, bool with_hidden) {
  // One loop serves both outputs, and the JSON type sets the key order: ordered_json keeps the
  // table's order for the file, while plain json sorts the keys for the page.
  for (const SettingsField& f : kFields) {
    if (f.page == kHidden && !with_hidden) continue;
    J& slot = j[std::string(f.key)];
    // The lambda is compiled once for each member type in the variant, and `if constexpr` picks
    // the conversion. A new type in SettingsMember has to suit the last branch or get one of its
    // own.
    std::visit(
        [&](auto member) {
          const auto& value = s.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, Quality>) slot = std::string(qv_engine::video::quality_name(value));
          else if constexpr (std::is_same_v<T, float>) {
            if constexpr (std::is_same_v<J, OJson>) slot = float_number(value);
            else slot = std::isfinite(value) ? J(double(value)) : J(nullptr);
          } else slot = value;
        },
        f.member);
  }
}

// Takes 7 to 199 bytes, counted in bytes and not characters. Refusing "@" means that a proxy with
// credentials cannot be entered from the page, in line with proxy_without_credentials for the
// environment.
bool valid_proxy(std::string_view p) {
  return p.size() >= 7 && p.size() <= 199 && p.starts_with("http://") && p.find(' ') == std::string_view::npos &&
         p.find('@') == std::string_view::npos;
}

// A quality as the file and the pages give it: its name, or {"<name>": null}.
std::optional<Quality> quality_of_json(const Json& v) {
  if (v.is_string()) return qv_engine::video::quality_from_name(v.get_ref<const std::string&>());
  // The object form must have exactly one key, and its value must be null; {"<name>": 1} or a
  // second key gives nothing.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
    return qv_engine::video::quality_from_name(v.begin().key());
  return std::nullopt;
}

std::optional<uint32_t> u32_of(const Json& v) {
  // The parser marks only integers without a minus sign as unsigned, so -1 and 6.0 are both
  // refused here. 4294967295 still fits; 4294967296 does not.
  if (!v.is_number_unsigned()) return std::nullopt;
  const uint64_t n = v.get<uint64_t>();
  if (n > UINT32_MAX) return std::nullopt;
  return uint32_t(n);
}

// A value of the file into its member; false when it does not have the member's type.
bool read_file_value(const Json& v, const SettingsMember& member, Settings& s) {
  // Checks the value's type against the member's, not the page's rules; the talk-duck level, for
  // one, is snapped later by load_settings. A false makes parse_settings_file drop the whole
  // record.
  return std::visit(
      [&](auto m) -> bool {
        auto& out = s.*m;
        using T = std::decay_t<decltype(out)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return false;
          out = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return false;
          out = v.get<bool>();
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          const auto n = u32_of(v);
          if (!n) return false;
          out = *n;
        } else if constexpr (std::is_same_v<T, float>) {
          if (!v.is_number()) return false;
          out = qv_json::nearest_float(v.get<double>());
        } else if constexpr (std::is_same_v<T, Quality>) {
          const auto q = quality_of_json(v);
          if (!q) return false;
          out = *q;
        } else {
          if (!v.is_array()) return false;
          // The names are gathered apart and moved in at the end, so a list with one element that
          // is not a text leaves the member untouched.
          std::vector<std::string> names;
          for (const Json& e : v) {
            if (!e.is_string()) return false;
            names.push_back(e.get<std::string>());
          }
          out = std::move(names);
        }
        return true;
      },
      member);
}

}  // namespace

// The member initialisers supply all defaults but the veil list, which comes from the platform
// code at run time.
Settings Settings::defaults() {
  Settings s;
  s.veil = qv_platform::veil::defaults();
  return s;
}

std::string settings_file_text(const Settings& s) {
  OJson j = OJson::object();
  // The hidden client id is included here, since the file is where it lasts from one start to the
  // next.
  put_record(j, s, true);
  return qv_json::dump_indented(j, 2);
}

std::optional<Settings> parse_settings_file(std::string_view text) {
  // Nesting is measured on the raw text, before the parser builds a tree from it.
  if (!qv_json::depth_within(text, qv_json::kMaxFileDepth)) return std::nullopt;
  bool duplicate = false;
  std::set<std::string> seen;
  const Json::parser_callback_t on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // The parser would quietly keep one of two equal keys, so repeats are caught as the keys
    // arrive. Depth 1 means the keys of the outermost object: {"mic":"a","mic":"b"} is refused, as
    // is a repeated unknown key, while repeats deeper down are not counted. Returning true keeps
    // each element in the result.
    if (event == Json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  // The parser refuses anything but JSON white space after the value.
  const Json j = Json::parse(text, on_event, false);
  // With exceptions switched off, a syntax error yields a discarded value, which is not an object
  // and so ends here too.
  if (duplicate || !j.is_object()) return std::nullopt;

  // Starting from the defaults lets a file that lacks some keys load: those fields keep their
  // default. Keys that are not in the table are passed over.
  Settings s = Settings::defaults();
  for (const SettingsField& f : kFields) {
    const auto it = j.find(std::string(f.key));
    if (it == j.end()) continue;
    if (!read_file_value(*it, f.member, s)) return std::nullopt;
  }
  return s;
}

uint32_t snap_talk_duck(uint64_t db) {
  const uint64_t v = std::min<uint64_t>(db, 60);
  uint32_t best = 0;
  uint64_t best_dist = v;
  for (uint32_t c : {6u, 12u, 18u}) {
    const uint64_t dist = v > c ? v - c : c - v;
    // The strict comparison gives a tie to the smaller level. For 9, the distances to 0, 6 and 12
    // are 9, 3 and 3, so 6 stays; 10 gives 12, and 100 is first cut to 60 and gives 18.
    if (dist < best_dist) {
      best = c;
      best_dist = dist;
    }
  }
  return best;
}

void put_settings_record(Json& j, const Settings& s) { put_record(j, s, false); }

std::string clip_chars(std::string_view text, size_t n) { return qv_base::first_chars(text, n); }

// The span points into the constant table, so it stays valid for the whole run.
std::span<const SettingsField> settings_fields() { return kFields; }

// The record changes only when the answer is kTaken; the type and list checks come before the
// write in each case. settings_set relies on kRefused to give up the whole call, while kIgnored
// lets the other keys go on.
PageTake take_from_page(const SettingsField& field, const Json& v, Settings& s) {
  switch (field.page) {
    case kHidden:
    case kShown: return PageTake::kIgnored;
    case kProxy: {
      if (!v.is_string()) return PageTake::kIgnored;
      const std::string trimmed(qv_base::trim_ascii(v.get_ref<const std::string&>()));
      // An empty text is accepted and clears the proxy; load_settings then looks to the
      // environment again at the next start.
      if (!trimmed.empty() && !valid_proxy(trimmed)) return PageTake::kRefused;
      s.proxy = trimmed;
      return PageTake::kTaken;
    }
    case kPttKey: {
      if (!v.is_string()) return PageTake::kIgnored;
      const std::string& key = v.get_ref<const std::string&>();
      if (!key.empty() && std::find(std::begin(kPttKeys), std::end(kPttKeys), key) == std::end(kPttKeys))
        return PageTake::kIgnored;
      s.ptt_key = key;
      return PageTake::kTaken;
    }
    // A negative or fractional number is ignored, not rounded: -6 and 6.5 change nothing, while 7
    // becomes 6.
    case kDuck:
      if (!v.is_number_unsigned()) return PageTake::kIgnored;
      s.talk_duck_db = snap_talk_duck(v.get<uint64_t>());
      return PageTake::kTaken;
    case kGain: {
      if (!v.is_number()) return PageTake::kIgnored;
      float gain = float(v.get<double>());
      if (!(gain >= 0.0f)) gain = 0.0f;  // NaN too
      // The lower bound was applied above, so this completes the range: 3.5 is stored as 2 and -1
      // as 0.
      s.daw_volume = std::min(gain, kMaxDawVolume);
      return PageTake::kTaken;
    }
    case kVeil: {
      if (!v.is_array()) return PageTake::kIgnored;
      std::vector<std::string> names;
      for (const Json& e : v) {
        // The limit counts the texts kept, so elements of other types do not use it up. Whatever
        // follows the last one allowed is dropped without an error.
        if (names.size() >= kMaxVeilInput) break;
        if (e.is_string()) names.push_back(e.get<std::string>());
      }
      s.veil = qv_platform::veil::sanitize(names);
      return PageTake::kTaken;
    }
    // These two rules share the code below, which goes by the member's type; they differ only in
    // whether a text is cut.
    case kClipped:
    case kPlain: break;
  }
  return std::visit(
      [&](auto m) -> PageTake {
        auto& out = s.*m;
        using T = std::decay_t<decltype(out)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return PageTake::kIgnored;
          const std::string& given = v.get_ref<const std::string&>();
          // The cut counts characters, not bytes, so it does not split a multi-byte character: 250
          // characters become the first 200.
          out = field.page == kClipped ? clip_chars(given, kSettingsClipChars) : given;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return PageTake::kIgnored;
          out = v.get<bool>();
        } else if constexpr (std::is_same_v<T, Quality>) {
          const auto q = quality_of_json(v);
          if (!q) return PageTake::kIgnored;
          out = *q;
        } else {
          return PageTake::kIgnored;  // the other types have rules of their own
        }
        return PageTake::kTaken;
      },
      field.member);
}

std::optional<Quality> settings_quality_of(const Json& v) { return quality_of_json(v); }

}  // namespace qv_app::core
