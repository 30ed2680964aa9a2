#pragma once
// settings_read: the settings record's fields, one table that the file's reader and writer,
// the settings page's record and the page's changes all go by; read and written without
// the rest of the application (the settings module and the fuzz targets use it). Pure.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/settings.hpp"

namespace qv_app::core {

// What the settings page may do with a field, and the limits on a value it gives.
enum class PageRule : uint8_t {
  kHidden,   // neither shown nor changed (the client id)
  kShown,    // shown; changed by its own command (the text size)
  kPlain,    // taken as given
  kClipped,  // a text cut to kSettingsClipChars characters
  kProxy,    // trimmed; empty, or a valid proxy URL, else the whole change is refused
  kPttKey,   // empty or one of kPttKeys; anything else is ignored
  kDuck,     // any non-negative integer, snapped to a talk-duck level
  kGain,     // any number, held to 0..kMaxDawVolume (NaN: 0)
  kVeil,     // texts (at most kMaxVeilInput; others skipped), sanitised
};

inline constexpr size_t kSettingsClipChars = 200;
inline constexpr size_t kMaxVeilInput = 400;
inline constexpr float kMaxDawVolume = 2.0f;

// The field's member; its type is the field's JSON type (a quality is its name).
using SettingsMember =
    std::variant<std::string Settings::*, bool Settings::*, uint32_t Settings::*, float Settings::*,
                 qv_engine::video::Quality Settings::*, std::vector<std::string> Settings::*>;

// One field: its key, its member (whose initialiser in `Settings` is its default) and what
// the page may do with it.
struct SettingsField {
  std::string_view key;
  SettingsMember member;
  PageRule page;
};

// Every field, in the file's order.
std::span<const SettingsField> settings_fields();

// The record's keys, in its order, into an object for the settings page ("cid" left out).
void put_settings_record(nlohmann::json& j, const Settings& s);
// A quality as the file and the pages give it: its name, or {"<name>": null}.
std::optional<qv_engine::video::Quality> settings_quality_of(const nlohmann::json& v);

// What one value from the page did to the record.
enum class PageTake : uint8_t {
  kIgnored,  // not a field the page changes, or a value of the wrong type or outside its list
  kTaken,    // set into the record (possibly clipped, snapped or held to its limits)
  kRefused,  // the whole change is refused (a bad proxy)
};
// Takes the page's value of `field` into `s` under the field's page rule.
PageTake take_from_page(const SettingsField& field, const nlohmann::json& v, Settings& s);

}  // namespace qv_app::core
