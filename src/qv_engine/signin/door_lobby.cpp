// The lobby records built from a page's arguments before a door operation is sent: list
// and field rules, the door card, the open-door query, room presence events, abuse
// reports and the moderation of a broadcast's viewer chat. Each builder stops at its
// first failed check.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/try.hpp"
#include "qv_engine/signin/door.hpp"
#include "qv_engine/signin/records.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::signin::door {
namespace {

using qv_json::lenient::as_i64;
using qv_json::lenient::as_u64;

// arg returns a reference, so a missing member needs a null value that outlives the call.
const Json kNull;

bool slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Since only ASCII passes, the byte count equals the character count. Text that passes can also
// stand in a query string without escaping.
bool slug_text(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), slug_char);
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The pointer refers into v and is valid only as long as v is. Null stands for every other type,
// which lets callers treat a wrong type like an absent field.
const std::string* text_of(const Json& v) { return v.is_string() ? &v.get_ref<const std::string&>() : nullptr; }

// The items must be checked slugs: these are never empty and contain no comma, so the joined text
// can be split again without doubt.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

// A target of a moderation action: a message number or a handle.
Built<Json> mod_target(const Json& args) {
  // A message number wins when both are given; the handle is then not even checked.
  if (auto message = as_u64(arg(args, "message"))) return Json{{"message", *message}};
  if (const std::string* h = text_of(arg(args, "handle"))) {
    std::string_view rest = *h;
    while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
    // Capitals are refused, not lowered: "@dj_1" gives "dj_1", but "DJ_1" is a bad target.
    const bool ok = !rest.empty() && rest.size() <= 30 && std::all_of(rest.begin(), rest.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
    if (ok) return Json{{"handle", std::string(rest)}};
  }
  return std::unexpected(std::string("bad target"));
}

}  // namespace

// The result refers into the arguments or to the shared null, so the arguments must outlive it; do
// not pass a temporary and keep the reference.
const Json& arg(const Json& arguments, std::string_view key) {
  const Json* f = qv_json::lenient::field(arguments, key);
  return f ? *f : kNull;
}

Built<std::string> check_lang(const Json& item) {
  const std::string* s = text_of(item);
  if (!s || s->size() != 2 || !std::all_of(s->begin(), s->end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return std::unexpected(std::string("bad language"));
  return *s;
}

Built<std::string> check_slug(const Json& item) {
  const std::string* s = text_of(item);
  if (!s || !slug_text(*s, 40)) return std::unexpected(std::string("bad value"));
  return *s;
}

namespace {
// The first bad item fails the whole list, and a list over the limit is refused, not cut. An empty
// list passes and duplicates stay. Null is no list, which is why callers with an optional list
// test for null first.
Built<std::vector<std::string>> checked_list(const Json& value, size_t limit,
                                             Built<std::string> (*check)(const Json&)) {
  if (!value.is_array()) return std::unexpected(std::string("expected a list"));
  if (value.size() > limit) return std::unexpected(std::string("too many"));
  std::vector<std::string> out;
  for (const Json& item : value) out.push_back(QV_TRY(check(item)));
  return out;
}
}  // namespace

Built<std::vector<std::string>> lang_list(const Json& value) { return checked_list(value, 5, &check_lang); }

Built<std::vector<std::string>> slug_list(const Json& value, size_t limit) {
  return checked_list(value, limit, &check_slug);
}

// Cutting comes before trimming, so blanks at the start use up part of the n characters.
std::string clean_field(std::string_view text, size_t n) {
  return std::string(qv_base::trim_white_space(clean_text(text, n)));
}

// Role and sought roles are required; the rest is optional. Lists, tempo, key and mode are refused
// when bad, while hours and offset are clamped into range. ready_on_body uses the same card, so a
// changed rule here reaches both operations.
Built<Json> card_body(const Json& args) {
  Json card = Json::object();
  const std::string* role = text_of(arg(args, "my_role"));
  if (!role || !slug_text(*role, 40)) return std::unexpected(std::string("Pick who you are"));
  card["my_role"] = *role;
  auto seeking = QV_TRY(slug_list(arg(args, "seeking"), 3));
  // slug_list accepts an empty list, so the demand for at least one entry has to be made here.
  if (seeking.empty()) return std::unexpected(std::string("Pick who you are looking for"));
  card["seeking"] = seeking;
  if (const Json& v = arg(args, "languages"); !v.is_null()) card["languages"] = QV_TRY(lang_list(v));
  if (const Json& v = arg(args, "daws"); !v.is_null()) card["daws"] = QV_TRY(slug_list(v, 5));
  if (const Json& v = arg(args, "genres"); !v.is_null()) card["genres"] = QV_TRY(slug_list(v, 3));
  // Only the three known locks with boolean values are copied. If none qualifies, an empty object
  // is still sent.
  if (const Json& locks = arg(args, "locks"); locks.is_object()) {
    Json kept = Json::object();
    for (const char* key : {"languages", "daws", "genres"})
      if (const Json& b = arg(locks, key); b.is_boolean()) kept[key] = b;
    card["locks"] = kept;
  }
  if (auto bpm = as_u64(arg(args, "bpm"))) {
    // Refused on a card, whereas doors_query clamps the same field: 20 is an error here and
    // becomes 40 there.
    if (*bpm < 40 || *bpm > 300) return std::unexpected(std::string("BPM must be between 40 and 300"));
    card["bpm"] = *bpm;
  }
  if (const std::string* key = text_of(arg(args, "key"))) {
    std::string k = clean_field(*key, 12);
    // "F# minor" passes. Text that is empty after cleaning passes too and is then left out, not
    // refused.
    if (!std::all_of(k.begin(), k.end(),
                     [](char c) { return qv_base::is_ascii_alnum(c) || c == ' ' || c == '#'; }))
      return std::unexpected(std::string("bad key"));
    if (!k.empty()) card["key"] = k;
  }
  if (const std::string* note = text_of(arg(args, "note"))) {
    std::string n = clean_field(*note, 80);
    if (!n.empty()) card["note"] = n;
  }
  // A missing mode, or one that is not a string, means "write"; an unknown string is an error.
  std::string mode = "write";
  if (const std::string* m = text_of(arg(args, "mode"))) {
    if (!one_of(*m, {"mix", "jam", "b2b", "write"})) return std::unexpected(std::string("bad mode"));
    mode = *m;
  }
  card["mode"] = mode;
  // Clamped, not refused: 0 becomes 1 and 12 becomes 8.
  if (auto hours = as_u64(arg(args, "hours"))) card["hours"] = std::clamp<uint64_t>(*hours, 1, 8);
  if (auto offset = as_i64(arg(args, "utc_offset"))) card["utc_offset"] = std::clamp<int64_t>(*offset, -720, 840);
  return card;
}

// Values go into the query without escaping. This holds because each one is a checked slug, a
// comma-joined list of slugs, a number or a word from a fixed set; a free-text field would need
// encoding first.
Built<std::string> doors_query(const Json& args) {
  std::vector<std::string> parts;
  auto add = [&](std::string_view key, const std::string& value) {
    parts.push_back(std::string(key) + "=" + value);
  };
  if (const std::string* role = text_of(arg(args, "role"))) {
    if (!slug_text(*role, 40)) return std::unexpected(std::string("bad role"));
    add("role", *role);
  }
  for (auto [key, limit] : {std::pair{"seeking", 10}, std::pair{"daws", 10}, std::pair{"genres", 3}}) {
    const Json& v = arg(args, key);
    if (v.is_null()) continue;
    auto items = QV_TRY(slug_list(v, size_t(limit)));
    // An empty list is dropped from the query, unlike on a card, where it is sent.
    if (!items.empty()) add(key, joined(items));
  }
  // False is not sent, so it is the same as leaving the flag out.
  for (const char* flag : {"any_language", "lock_daws", "lock_genres"})
    if (const Json& v = arg(args, flag); v.is_boolean() && v.get<bool>()) add(flag, "1");
  if (auto bpm = as_u64(arg(args, "bpm"))) add("bpm", std::to_string(std::clamp<uint64_t>(*bpm, 40, 300)));
  if (auto offset = as_i64(arg(args, "utc_offset")))
    add("utc_offset", std::to_string(std::clamp<int64_t>(*offset, -720, 840)));
  if (const std::string* mode = text_of(arg(args, "mode"))) {
    if (!one_of(*mode, {"mix", "jam", "b2b", "write"})) return std::unexpected(std::string("bad mode"));
    add("mode", *mode);
  }
  if (const std::string* tier = text_of(arg(args, "max_tier"))) {
    if (!one_of(*tier, {"exact", "any_daw", "any_genre", "wider_genres", "any_language"}))
      return std::unexpected(std::string("bad tier"));
    add("max_tier", *tier);
  }
  if (auto page = as_u64(arg(args, "page"))) add("page", std::to_string(std::clamp<uint64_t>(*page, 1, 1000)));
  if (auto per = as_u64(arg(args, "per"))) add("per", std::to_string(std::clamp<uint64_t>(*per, 1, 50)));
  // Without parts there must be no lone "?", as the result is appended directly to "/doors". With
  // parts it reads like "?bpm=120&page=2".
  if (parts.empty()) return std::string();
  std::string q = "?";
  for (size_t i = 0; i < parts.size(); ++i) q += (i ? "&" : "") + parts[i];
  return q;
}

// Unusable events are skipped one by one, and the request fails only when none is left.
Built<Json> events_body(const Json& args) {
  const Json& events = arg(args, "events");
  if (!events.is_array()) return std::unexpected(std::string("no events"));
  Json out = Json::array();
  size_t seen = 0;
  for (const Json& item : events) {
    // Counts every item looked at, the skipped ones too, so nothing after the fiftieth is read
    // even if few were kept.
    if (seen++ >= 50) break;
    const std::string* kind = text_of(arg(item, "kind"));
    if (!item.is_object() || !kind) continue;
    const bool plain = one_of(*kind, {"connected", "disconnected", "mic_on", "mic_off", "camera_on", "camera_off",
                                      "screen_on", "screen_off"});
    const bool with_uid = one_of(*kind, {"screen_ask", "control_on", "control_ask", "control_off"});
    if (!plain && !with_uid) continue;
    Json e{{"kind", *kind}};
    if (const std::string* at = text_of(arg(item, "at"))) {
      std::string t = clean_time(*at, 40);
      // A time of the wrong shape is left out, but its event is still sent.
      if (stamp_shape(t)) e["at"] = t;
    }
    // These kinds are sent even when the uid is missing or zero, then without the member. A uid
    // given with one of the other kinds is ignored.
    if (with_uid)
      if (auto uid = as_u64(arg(item, "uid")); uid && *uid > 0) e["uid"] = *uid;
    out.push_back(std::move(e));
  }
  if (out.empty()) return std::unexpected(std::string("no events"));
  return Json{{"events", std::move(out)}};
}

Built<Json> report_body(const Json& args, bool with_uid) {
  const std::string* category = text_of(arg(args, "category"));
  if (!category || !one_of(*category, {"spam", "other", "sexual", "threats", "underage", "harassment",
                                       "stolen_music", "impersonation"}))
    return std::unexpected(std::string("Pick what happened"));
  Json body{{"category", *category}};
  const std::string* note = text_of(arg(args, "note"));
  // Cleaned before the length test below, so padding does not count: "spam" between blanks has
  // four characters and is too short for "other".
  const std::string cleaned = clean_field(note ? *note : std::string(), 500);
  if (*category == "other" && qv_base::char_count(cleaned) < 10)
    return std::unexpected(std::string("Say in a few words what happened (at least 10 characters)."));
  if (!cleaned.empty()) body["note"] = cleaned;
  const Json& block = arg(args, "block");
  // Blocking is the default; only an explicit false turns it off.
  body["block"] = block.is_boolean() ? block.get<bool>() : true;
  if (with_uid)
    if (auto uid = as_u64(arg(args, "uid")); uid && *uid > 0) body["uid"] = *uid;
  return body;
}

// The action decides which further fields are read: "slow", "chat" and "min_age" take a single
// setting, the others need a target.
Built<Json> mod_body(const Json& args) {
  const std::string* action = text_of(arg(args, "action"));
  if (!action || !one_of(*action, {"slow", "chat", "min_age", "ban", "unban", "mod_add", "mod_remove", "delete",
                                   "restore", "timeout"}))
    return std::unexpected(std::string("bad action"));
  Json body{{"action", *action}};
  // A missing, unreadable or too large number gives the same error, and nothing is clamped. Zero
  // passes.
  auto bounded = [&](const char* key, uint64_t max, const char* error) -> Built<uint64_t> {
    auto n = as_u64(arg(args, key));
    if (!n || *n > max) return std::unexpected(std::string(error));
    return *n;
  };
  const std::string& a = *action;
  if (a == "slow") {
    body["seconds"] = QV_TRY(bounded("seconds", 600, "bad seconds"));
  } else if (a == "chat") {
    const Json& on = arg(args, "on");
    if (!on.is_boolean()) return std::unexpected(std::string("bad on"));
    body["on"] = on;
  } else if (a == "min_age") {
    body["hours"] = QV_TRY(bounded("hours", 8760, "bad hours"));
  } else {
    const Json target = QV_TRY(mod_target(args));
    // mod_target prefers a message number, so a result without one means that only a handle was
    // usable, and these two actions work on messages alone.
    if ((a == "delete" || a == "restore") && !target.contains("message"))
      return std::unexpected(std::string("bad message"));
    body.update(target);
    // The bound differs from that of "slow": 3600 is accepted here but refused there, where 600 is
    // the most.
    if (a == "timeout") body["seconds"] = QV_TRY(bounded("seconds", 86'400, "bad seconds"));
  }
  return body;
}

}  // namespace qv_engine::signin::door
