// The settings file's reader and writer, apart from the application state around them.
#include "app/core/settings_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "support/json/floats.hpp"
#include "support/json/lenient.hpp"
#include "qv_platform/veil.hpp"

namespace qv_app {

namespace {

using Quality = qv_engine::video::Quality;
using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// The float's shortest decimal, so that the file shows 0.7 rather than 0.699999988079071.
OJson float_number(float f) {
  if (!std::isfinite(f)) return nullptr;
  return qv_json::shortest_double(f);
}

template <class J>
void put_record(J& j, const Settings& s, bool with_cid) {
  j["mic"] = s.mic;
  j["output"] = s.output;
  j["aec"] = s.aec;
  j["ptt"] = s.ptt;
  j["hw_encoder"] = s.hw_encoder;
  j["quality"] = std::string(qv_engine::video::quality_name(s.quality));
  j["proxy"] = s.proxy;
  if (with_cid) j["cid"] = s.cid;
  j["low_delay"] = s.low_delay;
  j["daw_audio"] = s.daw_audio;
  if constexpr (std::is_same_v<J, OJson>) j["daw_volume"] = float_number(s.daw_volume);
  else j["daw_volume"] = std::isfinite(s.daw_volume) ? Json(double(s.daw_volume)) : Json(nullptr);
  j["talk_duck_db"] = s.talk_duck_db;
  j["camera"] = s.camera;
  j["hide_cameras"] = s.hide_cameras;
  j["window_glass"] = s.window_glass;
  j["ptt_key"] = s.ptt_key;
  j["single_keys"] = s.single_keys;
  j["veil_on"] = s.veil_on;
  j["veil"] = s.veil;
  j["share_frame"] = s.share_frame;
  j["text_size"] = s.text_size;
  j["ctl_marker"] = s.ctl_marker;
  j["join_sound"] = s.join_sound;
  j["chat_alerts"] = s.chat_alerts;
  j["diag_upload"] = s.diag_upload;
  j["fast_path"] = s.fast_path;
}

// A quality as the file and the pages give it: its name, or {"<name>": null}.
std::optional<Quality> quality_of_json(const Json& v) {
  if (v.is_string()) return qv_engine::video::quality_from_name(v.get_ref<const std::string&>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
    return qv_engine::video::quality_from_name(v.begin().key());
  return std::nullopt;
}

std::optional<uint32_t> u32_of(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const uint64_t n = v.get<uint64_t>();
  if (n > UINT32_MAX) return std::nullopt;
  return uint32_t(n);
}

}  // namespace

Settings Settings::defaults() {
  Settings s;
  s.veil = qv_platform::veil::defaults();
  return s;
}

std::string settings_file_text(const Settings& s) {
  OJson j = OJson::object();
  put_record(j, s, true);
  return j.dump(2, ' ', false, OJson::error_handler_t::replace);
}

std::optional<Settings> parse_settings_file(std::string_view text) {
  if (!qv_json::depth_within(text, 8)) return std::nullopt;
  bool duplicate = false;
  std::set<std::string> seen;
  const Json::parser_callback_t on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  // The parser refuses anything but JSON white space after the value.
  const Json j = Json::parse(text, on_event, false);
  if (duplicate || !j.is_object()) return std::nullopt;

  Settings s = Settings::defaults();
  bool ok = true;
  const auto text_of = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end()) {
      if (it->is_string()) out = it->get<std::string>();
      else ok = false;
    }
  };
  const auto bool_of = [&](const char* key, bool& out) {
    if (auto it = j.find(key); it != j.end()) {
      if (it->is_boolean()) out = it->get<bool>();
      else ok = false;
    }
  };
  const auto uint_of = [&](const char* key, uint32_t& out) {
    if (auto it = j.find(key); it != j.end()) {
      if (auto n = u32_of(*it)) out = *n;
      else ok = false;
    }
  };
  text_of("mic", s.mic);
  text_of("output", s.output);
  bool_of("aec", s.aec);
  bool_of("ptt", s.ptt);
  bool_of("hw_encoder", s.hw_encoder);
  if (auto it = j.find("quality"); it != j.end()) {
    if (auto q = quality_of_json(*it)) s.quality = *q;
    else ok = false;
  }
  text_of("proxy", s.proxy);
  text_of("cid", s.cid);
  bool_of("low_delay", s.low_delay);
  bool_of("daw_audio", s.daw_audio);
  if (auto it = j.find("daw_volume"); it != j.end()) {
    if (it->is_number()) s.daw_volume = qv_json::nearest_float(it->get<double>());
    else ok = false;
  }
  uint_of("talk_duck_db", s.talk_duck_db);
  text_of("camera", s.camera);
  bool_of("hide_cameras", s.hide_cameras);
  bool_of("window_glass", s.window_glass);
  text_of("ptt_key", s.ptt_key);
  bool_of("single_keys", s.single_keys);
  bool_of("veil_on", s.veil_on);
  if (auto it = j.find("veil"); it != j.end()) {
    if (!it->is_array()) ok = false;
    else {
      s.veil.clear();
      for (const Json& e : *it) {
        if (e.is_string()) s.veil.push_back(e.get<std::string>());
        else ok = false;
      }
    }
  }
  bool_of("share_frame", s.share_frame);
  uint_of("text_size", s.text_size);
  bool_of("ctl_marker", s.ctl_marker);
  bool_of("join_sound", s.join_sound);
  bool_of("chat_alerts", s.chat_alerts);
  bool_of("diag_upload", s.diag_upload);
  bool_of("fast_path", s.fast_path);
  if (!ok) return std::nullopt;
  return s;
}

uint32_t snap_talk_duck(uint64_t db) {
  const uint64_t v = std::min<uint64_t>(db, 60);
  uint32_t best = 0;
  uint64_t best_dist = v;
  for (uint32_t c : {6u, 12u, 18u}) {
    const uint64_t dist = v > c ? v - c : c - v;
    if (dist < best_dist) {
      best = c;
      best_dist = dist;
    }
  }
  return best;
}

void put_settings_record(Json& j, const Settings& s) { put_record(j, s, false); }

std::optional<Quality> settings_quality_of(const Json& v) { return quality_of_json(v); }

}  // namespace qv_app
