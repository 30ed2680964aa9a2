/*
 * Loads the settings record at start-up, hands it to the settings page, and applies and saves
 * changes to it. Both writers, settings_set and update_settings, hold settings_writer from their
 * first copy to the end of the save, so changes reach App and the file in the same order. They
 * work on a private copy and take settings_mutex just to store the result, which keeps readers
 * from waiting on checks, effects or disk. settings_set also pushes changed values into the
 * running session and the platform before it stores the record.
 */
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

namespace qv_app::core {

// Relaxed access is enough, because the level is a single value and no other data is published
// through it.
std::atomic<uint32_t> talk_duck_level{0};

namespace {

using Quality = qv_engine::video::Quality;
using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

constexpr size_t kMaxSettingsBytes = 1 << 20;

// A variable that is set but empty comes back as an empty text, not as nothing, so an empty
// HTTPS_PROXY keeps proxy_from_environment from trying https_proxy.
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
  // A new client id exists only in the returned record; this function does not write it to the
  // file, so the caller has to save it.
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

// The edit runs on a copy with settings_writer held, so it must not start another settings write:
// this store would replace whatever that one changed. If the edit throws, nothing is stored.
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
  qv_json::parse_lenient(json_args, args, qv_json::kMaxPageDepth);
  std::shared_ptr<LiveKnobs> knobs;
  if (const std::shared_ptr<LiveSlot> slot = app.live_slot()) knobs = slot->knobs;
  std::vector<std::function<void()>> effects;  // run in order once the call is accepted

  // Anything but an object leaves the record as it was, though it is still stored and saved below.
  if (args.is_object()) {
    // Every field first, so that a refused one (a bad proxy) stops the call before
    // anything takes effect.
    std::vector<std::string_view> taken;
    for (const SettingsField& field : settings_fields()) {
      const auto it = args.find(std::string(field.key));
      if (it == args.end()) continue;
      const PageTake take = take_from_page(field, *it, next);
      if (take == PageTake::kRefused) return std::string(kProxyError);
      if (take == PageTake::kTaken) taken.push_back(field.key);
    }
    // Tells whether the page sent a key and it was accepted, even with an unchanged value. Effects
    // tied to it are applied again; those that compare with `before` run only on a real change.
    const auto given = [&](std::string_view key) { return std::ranges::find(taken, key) != taken.end(); };

    const bool in_session = knobs != nullptr || app.current_session().has_value();
    if ((next.mic != before.mic || next.output != before.output) && in_session && app.services.restart_voice_audio)
      effects.push_back([&app, mic = next.mic, output = next.output] {
        // The devices may take a while to open; the page's call does not wait for them.
        (void)app.background.launch("qv-voice-devs",
                                    [&app, mic, output] { app.services.restart_voice_audio(app, mic, output); });
      });
    if (given("quality") && knobs) effects.push_back([knobs, q = next.quality] { knobs->set_quality(q); });
    if (given("fast_path") && knobs)
      effects.push_back([knobs, on = next.fast_path] { knobs->set_quic_enabled(on); });
    if (given("talk_duck_db"))
      effects.push_back([db = next.talk_duck_db] { talk_duck_level.store(db, std::memory_order_relaxed); });
    if (given("low_delay") && knobs) effects.push_back([knobs, on = next.low_delay] { knobs->set_low_delay(on); });
    if (given("daw_audio") && knobs)
      effects.push_back([knobs, on = next.daw_audio] {
        if (knobs->set_daw_play(on)) knobs->notify_ui();
      });
    if (given("daw_volume") && knobs) effects.push_back([knobs, g = next.daw_volume] { knobs->set_daw_gain(g); });
    // Switching the veil off passes an empty list to the platform, while the user's own list stays
    // in the record.
    if (next.veil_on != before.veil_on || next.veil != before.veil)
      effects.push_back([on = next.veil_on, list = next.veil] {
        qv_platform::veil::set(on ? list : std::vector<std::string>{});
      });
    if (next.window_glass != before.window_glass)
      effects.push_back([&app, glass = next.window_glass] {
        if (auto handle = app.handle()) handle->apply_window_glass(glass);
      });
    if (next.ptt != before.ptt && knobs) effects.push_back([knobs, on = next.ptt] { knobs->set_ptt_mode(on); });
  }

  // Effects run before App holds the new record, so each carries its values by copy and does not
  // read them from App.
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
  // Each thread seeds its own generator on first use, so callers share no state and need no lock.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;  // the system's random source
    return (uint64_t(rd()) << 32) | rd();
  }()};
  std::string out(n, '\0');
  for (char& c : out) c = kAlphabet[rng() % kAlphabet.size()];
  return out;
}

}  // namespace qv_app::core
