/*
 * Remembers the latest plug-in report in one mutex-guarded slot and gives it back with its age.
 * Each accepted report replaces the whole slot, so a field it lacks becomes empty and does not
 * keep its former value.
 */
#include "app/core/plugin_seen.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace qv_app::core::applink {
namespace {

using Json = nlohmann::json;

struct PluginSeen {
  std::string daw, mode, ver;
  int64_t at_us = 0;  // process clock
};
std::mutex seen_mutex;
std::optional<PluginSeen> seen;  // guarded by seen_mutex

std::string text_or_empty(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void note_client(const Json& client) {
  if (!client.is_object()) return;
  // Repairs the text and strips controls before cutting to n, so removed characters do not use up
  // the limit. A missing or non-string field gives an empty string.
  const auto clean = [&](const char* key, size_t n) {
    const auto it = client.find(key);
    if (it == client.end() || !it->is_string()) return std::string();
    return qv_base::first_chars(qv_base::strip_controls(qv_base::to_valid_utf8(it->get<std::string>())), n);
  };
  std::string mode = text_or_empty(client, "mode");
  if (mode != "send" && mode != "receive") mode.clear();
  PluginSeen s{.daw = clean("daw", 40),
               .mode = std::move(mode),
               .ver = clean("ver", 16),
               .at_us = qv_base::SystemClock::instance().now_us()};
  std::lock_guard lock(seen_mutex);
  seen = std::move(s);
}

Json plugin_seen() {
  std::lock_guard lock(seen_mutex);
  if (!seen) return Json{{"seen_ms", nullptr}};
  // An age, not a time of day: a report at 2,000,000 us read at 5,250,000 us gives 3250.
  const int64_t ms = (qv_base::SystemClock::instance().now_us() - seen->at_us) / 1000;
  return Json{{"daw", seen->daw}, {"mode", seen->mode}, {"seen_ms", ms}, {"ver", seen->ver}};
}

void forget_plugin_seen_for_test() {
  std::lock_guard lock(seen_mutex);
  seen.reset();
}

}  // namespace qv_app::core::applink
