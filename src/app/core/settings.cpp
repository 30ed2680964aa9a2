#include "app/core/settings.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "app/core/app.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "support/json/lenient.hpp"
#include "qv_engine/proto/wire_json.hpp"
#include "qv_platform/veil.hpp"

namespace qv_app {

std::atomic<uint32_t> talk_duck_level{0};

namespace {

using Quality = qv_engine::video::Quality;
using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

constexpr size_t kMaxSettingsBytes = 1 << 20;
constexpr size_t kClipChars = 200;
constexpr size_t kMaxVeilInput = 400;
constexpr float kMaxDawVolume = 2.0f;

// The shortest text of the 32-bit value, read back as the double it names, so that the
// file shows 0.7 rather than the widened 0.699999988079071.
OJson float_number(float f) {
  if (!std::isfinite(f)) return nullptr;
  return std::strtod(fmt::format("{}", f).c_str(), nullptr);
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
  if constexpr (std::is_same_v<J, OJson>)
    j["daw_volume"] = float_number(s.daw_volume);
  else
    j["daw_volume"] = std::isfinite(s.daw_volume) ? Json(double(s.daw_volume)) : Json(nullptr);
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
std::optional<Quality> quality_of(const Json& v) {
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

bool valid_proxy(std::string_view p) {
  return p.size() >= 7 && p.size() <= 199 && p.starts_with("http://") &&
         p.find(' ') == std::string_view::npos && p.find('@') == std::string_view::npos;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !qv_base::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string proxy_from_environment() {
  std::optional<std::string> v = env_text("HTTPS_PROXY");
  if (!v) v = env_text("https_proxy");
  if (v && v->size() >= 7 && v->starts_with("http://")) return proxy_without_credentials(*v);
  return {};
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
  const Json::parser_callback_t on_event = [&](int depth, Json::parse_event_t event,
                                               Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second)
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
    if (auto q = quality_of(*it)) s.quality = *q;
    else ok = false;
  }
  text_of("proxy", s.proxy);
  text_of("cid", s.cid);
  bool_of("low_delay", s.low_delay);
  bool_of("daw_audio", s.daw_audio);
  if (auto it = j.find("daw_volume"); it != j.end()) {
    if (it->is_number()) s.daw_volume = float(it->get<double>());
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

std::string proxy_without_credentials(std::string_view proxy) {
  const size_t scheme_end = proxy.find("://");
  if (scheme_end == std::string_view::npos) return std::string(proxy);
  const size_t host_start = scheme_end + 3;
  size_t authority_end = proxy.find_first_of("/?#", host_start);
  if (authority_end == std::string_view::npos) authority_end = proxy.size();
  const size_t at = proxy.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < host_start) return std::string(proxy);
  return std::string(proxy.substr(0, host_start)) + std::string(proxy.substr(at + 1));
}

Settings load_settings() {
  const std::string path = support_dir() + "/" + std::string(kSettingsFile);
  std::optional<Settings> loaded;
  if (auto text = read_file(path, kMaxSettingsBytes)) loaded = parse_settings_file(*text);
  Settings s = loaded ? std::move(*loaded) : Settings::defaults();
  if (s.cid.size() <= 21) s.cid = random_alnum(26);
  if (s.proxy.empty()) s.proxy = proxy_from_environment();
  s.talk_duck_db = snap_talk_duck(s.talk_duck_db);
  talk_duck_level.store(s.talk_duck_db, std::memory_order_relaxed);
  return s;
}

bool write_settings_file(const std::string& dir, const Settings& s) {
  return write_file_atomic(dir + "/" + std::string(kSettingsFile), settings_file_text(s), 0600);
}

void save_settings(App& app) {
  const Settings copy = app.settings_copy();
  ensure_support_dir();
  (void)write_settings_file(support_dir(), copy);
}

void update_settings(App& app, const std::function<void(Settings&)>& edit) {
  std::lock_guard writer(app.settings_writer);
  Settings next = app.settings_copy();
  edit(next);
  {
    std::lock_guard lock(app.settings_mutex);
    app.settings = std::move(next);
  }
  save_settings(app);
}

std::string settings_get(App& app) {
  const Settings copy = app.settings_copy();
  Json j = Json::object();
  put_record(j, copy, false);
  j["ptt_default"] = std::string(kPttDefault);
  j["veil_defaults"] = qv_platform::veil::defaults();
  return qv_engine::wire_json::dump(j);
}

std::optional<std::string> settings_set(App& app, std::string_view json_args) {
  std::lock_guard writer(app.settings_writer);
  const Settings before = app.settings_copy();
  Settings next = before;
  Json args;
  qv_json::parse_lenient(json_args, args, 16);
  std::shared_ptr<LiveKnobs> knobs;
  {
    std::lock_guard lock(app.knobs_mutex);
    knobs = app.knobs;
  }
  std::vector<std::function<void()>> effects;  // run in order once the call is accepted

  if (args.is_object()) {
    const auto get = [&](const char* key) -> const Json* {
      const auto it = args.find(key);
      return it == args.end() ? nullptr : &*it;
    };
    const auto take_bool = [&](const char* key, bool& field) {
      if (const Json* v = get(key); v && v->is_boolean()) field = v->get<bool>();
    };
    const auto take_clipped = [&](const char* key, std::string& field) {
      if (const Json* v = get(key); v && v->is_string())
        field = clip_chars(v->get_ref<const std::string&>(), kClipChars);
    };

    // The proxy first: a bad one refuses the whole call before anything takes effect.
    if (const Json* v = get("proxy"); v && v->is_string()) {
      const std::string trimmed(qv_base::trim_ascii(v->get_ref<const std::string&>()));
      if (trimmed.empty()) next.proxy.clear();
      else if (valid_proxy(trimmed)) next.proxy = trimmed;
      else return std::string(kProxyError);
    }

    take_clipped("mic", next.mic);
    take_clipped("output", next.output);
    const bool in_session = knobs != nullptr || app.current_session().has_value();
    if ((next.mic != before.mic || next.output != before.output) && in_session &&
        app.services.restart_voice_audio)
      effects.push_back([&app, mic = next.mic, output = next.output] {
        // The devices may take a while to open; the page's call does not wait for them.
        (void)app.background.launch("qv-voice-devs",
                                    [&app, mic, output] { app.services.restart_voice_audio(app, mic, output); });
      });
    take_bool("aec", next.aec);
    take_bool("hw_encoder", next.hw_encoder);
    if (const Json* v = get("quality")) {
      if (auto q = quality_of(*v)) {
        next.quality = *q;
        if (knobs) effects.push_back([knobs, q = *q] { knobs->set_quality(q); });
      }
    }
    if (const Json* v = get("fast_path"); v && v->is_boolean()) {
      next.fast_path = v->get<bool>();
      if (knobs) effects.push_back([knobs, on = next.fast_path] { knobs->set_quic_enabled(on); });
    }
    if (const Json* v = get("talk_duck_db"); v && v->is_number_unsigned()) {
      next.talk_duck_db = snap_talk_duck(v->get<uint64_t>());
      effects.push_back([db = next.talk_duck_db] {
        talk_duck_level.store(db, std::memory_order_relaxed);
      });
    }
    if (const Json* v = get("low_delay"); v && v->is_boolean()) {
      next.low_delay = v->get<bool>();
      if (knobs) effects.push_back([knobs, on = next.low_delay] { knobs->set_low_delay(on); });
    }
    if (const Json* v = get("daw_audio"); v && v->is_boolean()) {
      next.daw_audio = v->get<bool>();
      if (knobs)
        effects.push_back([knobs, on = next.daw_audio] {
          if (knobs->set_daw_play(on)) knobs->notify_ui();
        });
    }
    if (const Json* v = get("daw_volume"); v && v->is_number()) {
      float gain = float(v->get<double>());
      if (!(gain >= 0.0f)) gain = 0.0f;  // NaN too
      next.daw_volume = std::min(gain, kMaxDawVolume);
      if (knobs) effects.push_back([knobs, g = next.daw_volume] { knobs->set_daw_gain(g); });
    }
    take_clipped("camera", next.camera);
    take_bool("hide_cameras", next.hide_cameras);
    if (const Json* v = get("ptt_key"); v && v->is_string()) {
      const std::string& key = v->get_ref<const std::string&>();
      if (key.empty() || std::find(std::begin(kPttKeys), std::end(kPttKeys), key) !=
                             std::end(kPttKeys))
        next.ptt_key = key;
    }
    take_bool("single_keys", next.single_keys);
    take_bool("share_frame", next.share_frame);
    take_bool("ctl_marker", next.ctl_marker);
    take_bool("join_sound", next.join_sound);
    take_bool("chat_alerts", next.chat_alerts);
    take_bool("diag_upload", next.diag_upload);
    take_bool("veil_on", next.veil_on);
    if (const Json* v = get("veil"); v && v->is_array()) {
      std::vector<std::string> names;
      for (const Json& e : *v) {
        if (names.size() >= kMaxVeilInput) break;
        if (e.is_string()) names.push_back(e.get<std::string>());
      }
      next.veil = qv_platform::veil::sanitize(names);
    }
    if (next.veil_on != before.veil_on || next.veil != before.veil)
      effects.push_back([on = next.veil_on, list = next.veil] {
        qv_platform::veil::set(on ? list : std::vector<std::string>{});
      });
    if (const Json* v = get("window_glass"); v && v->is_boolean() && v->get<bool>() != before.window_glass) {
      next.window_glass = v->get<bool>();
      effects.push_back([&app, glass = next.window_glass] {
        if (auto handle = app.handle()) handle->apply_window_glass(glass);
      });
    }
    if (const Json* v = get("ptt"); v && v->is_boolean() && v->get<bool>() != before.ptt) {
      next.ptt = v->get<bool>();
      if (knobs) effects.push_back([knobs, on = next.ptt] { knobs->set_ptt_mode(on); });
    }
  }

  for (const auto& effect : effects) effect();
  {
    std::lock_guard lock(app.settings_mutex);
    app.settings = std::move(next);
  }
  save_settings(app);
  return std::nullopt;
}

std::string random_alnum(size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;  // the system's random source
    return (uint64_t(rd()) << 32) | rd();
  }()};
  std::string out(n, '\0');
  for (char& c : out) c = kAlphabet[rng() % kAlphabet.size()];
  return out;
}

std::string clip_chars(std::string_view text, size_t n) { return qv_base::first_chars(text, n); }

}  // namespace qv_app
