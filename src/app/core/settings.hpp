#pragma once
// settings: the user's preferences, the record `Settings` kept in "settings.json" in the
// application-support folder. Read once at start-up (missing or unusable file: defaults),
// normalised (client id, proxy, talk-duck level), saved at once; from then on the one copy
// lives in `App` behind its own lock. The pages read it with settings_get and change it
// with settings_set, which checks each key, pushes some at once into the running session
// and the platform, and saves.
//
// The file is written pretty-printed with its keys in the record's order, under a
// temporary name renamed into place, mode 0600, so that a crash mid-write never costs the
// user their settings.
//
// Threads: any thread. Writers serialise their copy-edit-store sequences on one lock of
// their own, so two writers never lose each other's change.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_engine/video/video.hpp"

namespace qv_app::core {

struct App;

struct Settings {
  std::string mic;
  std::string output;
  bool aec = true;
  bool ptt = false;
  bool hw_encoder = true;
  qv_engine::video::Quality quality = qv_engine::video::Quality::kAuto;
  std::string proxy;
  std::string cid;
  bool low_delay = false;
  bool daw_audio = true;
  float daw_volume = 1.0f;
  uint32_t talk_duck_db = 0;
  std::string camera;
  bool hide_cameras = false;
  bool window_glass = true;
  std::string ptt_key;
  bool single_keys = true;
  bool veil_on = true;
  std::vector<std::string> veil;  // the built-in list by default
  bool share_frame = true;
  uint32_t text_size = 100;
  bool ctl_marker = false;
  bool join_sound = true;
  bool chat_alerts = true;
  bool diag_upload = true;
  bool fast_path = true;

  static Settings defaults();
  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kPttDefault = "right_alt";
inline constexpr std::string_view kPttKeys[] = {"right_alt", "right_cmd", "right_ctrl", "f13", "f14"};
inline constexpr std::string_view kProxyError = "Proxy must look like http://host:port";

// The talk-duck level in dB (0, 6, 12 or 18) that the audio output callback reads on every
// callback, without a lock.
extern std::atomic<uint32_t> talk_duck_level;

// The file form: pretty-printed, keys in record order, no final line feed.
std::string settings_file_text(const Settings& s);
// The record of a file's text, or nothing when the file cannot be used as a whole (a key
// of the wrong type, a bad quality name, a negative or out-of-range integer, a key given
// twice, a syntax error, anything but white space after the object).
std::optional<Settings> parse_settings_file(std::string_view text);

// The nearest of 0, 6, 12 and 18 to min(db, 60); a tie goes to the smaller.
uint32_t snap_talk_duck(uint64_t db);
// A proxy URL with any "user:password@" removed from its authority.
std::string proxy_without_credentials(std::string_view proxy);

// The record at start-up: the file or the defaults, then a new `cid` when it is 21 bytes or
// shorter, an empty `proxy` taken from "HTTPS_PROXY" (or "https_proxy" when that is unset
// or not text) when it begins with "http://" (credentials removed), and the snapped
// talk-duck level, which is also published in talk_duck_level.
Settings load_settings();
// Writes the record that `app` holds to the file. Failures are ignored.
void save_settings(App& app);
// Writes a record to the file in `dir`; false on failure.
bool write_settings_file(const std::string& dir, const Settings& s);

// The record for the settings page: a JSON object text with keys in byte order, without
// "cid", with "ptt_default" and "veil_defaults".
std::string settings_get(App& app);
// Applies a partial record (a JSON text; only an object has an effect) and saves. The only
// error is kProxyError, checked before anything takes effect.
[[nodiscard]] std::optional<std::string> settings_set(App& app, std::string_view json_args);
// One writer's copy-edit-store of the record, serialised with every other writer, then a
// save. For commands that change one field (the text size).
void update_settings(App& app, const std::function<void(Settings&)>& edit);

// n characters of A-Z, a-z, 0-9 from a generator seeded from the system's random source.
std::string random_alnum(size_t n);
// The first n characters (Unicode scalar values) of the text.
std::string clip_chars(std::string_view text, size_t n);

}  // namespace qv_app::core
