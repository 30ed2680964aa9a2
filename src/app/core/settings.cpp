#include "app/core/settings.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "app/core/app.hpp"
#include "app/core/settings_read.hpp"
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

bool valid_proxy(std::string_view p) {
  return p.size() >= 7 && p.size() <= 199 && p.starts_with("http://") && p.find(' ') == std::string_view::npos &&
         p.find('@') == std::string_view::npos;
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
  put_settings_record(j, copy);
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
  if (const std::shared_ptr<LiveSlot> slot = app.live_slot()) knobs = slot->knobs;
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
    if ((next.mic != before.mic || next.output != before.output) && in_session && app.services.restart_voice_audio)
      effects.push_back([&app, mic = next.mic, output = next.output] {
        // The devices may take a while to open; the page's call does not wait for them.
        (void)app.background.launch("qv-voice-devs",
                                    [&app, mic, output] { app.services.restart_voice_audio(app, mic, output); });
      });
    take_bool("aec", next.aec);
    take_bool("hw_encoder", next.hw_encoder);
    if (const Json* v = get("quality")) {
      if (auto q = settings_quality_of(*v)) {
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
      effects.push_back([db = next.talk_duck_db] { talk_duck_level.store(db, std::memory_order_relaxed); });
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
      if (key.empty() || std::find(std::begin(kPttKeys), std::end(kPttKeys), key) != std::end(kPttKeys))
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
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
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
