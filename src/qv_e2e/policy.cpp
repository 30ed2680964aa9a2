#include "qv_e2e/policy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/file.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"
#include "qv_e2e/json.hpp"

namespace qv_e2e::policy {

LocalPins LocalPins::load(std::filesystem::path path) {
  LocalPins out{.path = std::move(path), .pins = {}, .unreadable = false};
  const auto text = qv_base::read_small_file(out.path, kMaxPinsFileBytes);
  if (!text) {
    out.unreadable = text.error() != std::errc::no_such_file_or_directory;
    return out;
  }
  const auto v = json::parse(qv_base::as_bytes(*text));
  if (!v || v->type != json::Value::Type::kObject) {
    out.unreadable = true;
    return out;
  }
  for (size_t i = 0; i < v->keys.size(); ++i) {
    if (v->items[i].type != json::Value::Type::kUnsigned) continue;  // this entry alone
    out.pins[v->keys[i]] = v->items[i].number;                       // a repeated id keeps its last value
  }
  return out;
}

void LocalPins::pin(std::string_view sid, uint64_t now_s) {
  // An id that is not UTF-8 could not be read back, and would spoil the whole file.
  if (pins.contains(std::string(sid)) || sid.size() > kMaxPinnedSidBytes || !qv_base::valid_utf8(sid)) return;
  pins.emplace(std::string(sid), now_s);
  std::erase_if(pins, [&](const auto& p) { return (now_s > p.second ? now_s - p.second : 0) > kMaxAgeS; });
  if (pins.size() > kMaxPins) {
    // Oldest first; among equal times the smallest id. The newest pins stay.
    std::vector<std::pair<uint64_t, std::string>> by_age;
    by_age.reserve(pins.size());
    for (const auto& [id, t] : pins) by_age.emplace_back(t, id);
    std::sort(by_age.begin(), by_age.end());
    for (size_t i = 0; pins.size() > kMaxPins; ++i) pins.erase(by_age[i].second);
  }
  // Writing over a file that did not read would lose every pin in it.
  if (unreadable) return;
  std::string text = "{";
  for (const auto& [id, t] : pins) {
    if (text.size() > 1) text.push_back(',');
    json::put_string(text, id);
    text.push_back(':');
    text += std::to_string(t);
  }
  text.push_back('}');
  // A missing application folder is made private, as the application makes it.
  if (!path.parent_path().empty()) ::mkdir(path.parent_path().c_str(), 0700);
  (void)qv_base::replace_file(path, text, 0600);
}

}  // namespace qv_e2e::policy
