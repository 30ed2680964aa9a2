/*
 * Turns the JSON payload of a page call into typed argument values, and formats the values
 * commands reply with. read_args walks the command's specs in order, finds each key in the parsed
 * payload and has read_one convert it; record kinds go through the field tables, whose entries
 * each set one member. Each spec adds one ArgValue, so index i of Args matches specs[i], and the
 * accessors rely on that order and on the spec's kind. The first failure ends the reading, so a
 * caller gets a complete Args or none.
 */
#include "app/core/dispatch_args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "support/json/lenient.hpp"
#include "support/json/typed.hpp"
#include "support/json/write.hpp"

namespace qv_app::core::dispatch {
namespace {

using Json = nlohmann::json;
using qv_json::typed::boolean;
using qv_json::typed::Field;
using qv_json::typed::integer;
using qv_json::typed::number;
using qv_json::typed::read_record;
using qv_json::typed::text;
using qv_json::typed::type_error;

// The payload as a tree; anything unreadable has no members.

// ---- records -------------------------------------------------------------------------

constexpr std::string_view kNull = "null";

// Makes one table entry: the key, whether it must be present, and a lambda that reads v into the
// record r. The body has to use those two names; reaching its end counts as success.
#define QV_FIELD(R, key, req, body)                                         \
  Field<R> {                                                                \
    key, req, [](const Json& v, R& r) -> std::expected<void, std::string> { \
      body;                                                                 \
      return {};                                                            \
    }                                                                       \
  }
// Evaluates expr once and, on failure, returns its error from the surrounding lambda, leaving
// target untouched. The do/while wrapper makes it one statement, which lets it follow the if in
// QV_OPT and the else in session_server.
#define QV_SET(target, expr)                         \
  do {                                               \
    auto got_ = (expr);                              \
    if (!got_) return std::unexpected(got_.error()); \
    target = *got_;                                  \
  } while (0)

// Defaults are the members' initialisers, so an unset field keeps them.
const Field<UiInput> kUiInputFields[] = {
    QV_FIELD(UiInput, "k", true, QV_SET(r.k, text(v, kNull))),
    QV_FIELD(UiInput, "x", false, QV_SET(r.x, integer<uint16_t>(v, "u16", kNull))),
    QV_FIELD(UiInput, "y", false, QV_SET(r.y, integer<uint16_t>(v, "u16", kNull))),
    QV_FIELD(UiInput, "b", false, QV_SET(r.b, integer<uint8_t>(v, "u8", kNull))),
    QV_FIELD(UiInput, "d", false, QV_SET(r.d, boolean(v, kNull))),
    QV_FIELD(UiInput, "dx", false, QV_SET(r.dx, integer<int32_t>(v, "i32", kNull))),
    QV_FIELD(UiInput, "dy", false, QV_SET(r.dy, integer<int32_t>(v, "i32", kNull))),
    QV_FIELD(UiInput, "code", false, QV_SET(r.code, text(v, kNull))),
    QV_FIELD(UiInput, "s", false, QV_SET(r.s, text(v, kNull))),
};

std::expected<std::vector<std::string>, std::string> text_list(const Json& v) {
  return qv_json::typed::text_list(v, kNull);
}

// Only mode is required: {"mode":"app"} reads with empty names, an empty exclude list and both
// levels at 1.0.
const Field<SoundSpec> kSoundSpecFields[] = {
    QV_FIELD(SoundSpec, "mode", true, QV_SET(r.mode, text(v, kNull))),
    QV_FIELD(SoundSpec, "app", false, QV_SET(r.app, text(v, kNull))),
    QV_FIELD(SoundSpec, "app_name", false, QV_SET(r.app_name, text(v, kNull))),
    QV_FIELD(SoundSpec, "app2", false, QV_SET(r.app2, text(v, kNull))),
    QV_FIELD(SoundSpec, "app2_name", false, QV_SET(r.app2_name, text(v, kNull))),
    QV_FIELD(SoundSpec, "exclude", false, QV_SET(r.exclude, text_list(v))),
    QV_FIELD(SoundSpec, "level1", false, QV_SET(r.level1, number(v, "f32", kNull))),
    QV_FIELD(SoundSpec, "level2", false, QV_SET(r.level2, number(v, "f32", kNull))),
};

const Field<ViewStats> kViewStatsFields[] = {
    QV_FIELD(ViewStats, "w", false, QV_SET(r.w, integer<uint32_t>(v, "u32", kNull))),
    QV_FIELD(ViewStats, "h", false, QV_SET(r.h, integer<uint32_t>(v, "u32", kNull))),
    QV_FIELD(ViewStats, "fps_decoded", false, QV_SET(r.fps_decoded, number(v, "f64", kNull))),
    QV_FIELD(ViewStats, "decode_ms", false, QV_SET(r.decode_ms, number(v, "f64", kNull))),
    QV_FIELD(ViewStats, "fps_rendered", false, QV_SET(r.fps_rendered, number(v, "f64", kNull))),
};

// Optional TrPatch fields: null is accepted and changes nothing.
#define QV_OPT(target, expr) \
  if (!v.is_null()) QV_SET(target, expr)

// session_server skips QV_OPT because null means something there: an absent key leaves the outer
// optional empty, null sets it to an empty inner one, and true or false fills both. In the other
// fields null and absent end the same way, with an empty optional.
const Field<TrPatch> kTrPatchFields[] = {
    QV_FIELD(TrPatch, "mode", false, QV_OPT(r.mode, text(v, kNull))),
    QV_FIELD(TrPatch, "to_lang", false, QV_OPT(r.to_lang, text(v, kNull))),
    QV_FIELD(TrPatch, "quality", false, QV_OPT(r.quality, text(v, kNull))),
    QV_FIELD(TrPatch, "share_speech", false, QV_OPT(r.share_speech, boolean(v, kNull))),
    QV_FIELD(TrPatch, "my_lang", false, QV_OPT(r.my_lang, text(v, kNull))),
    QV_FIELD(TrPatch, "voice_gain", false, QV_OPT(r.voice_gain, number(v, "f32", kNull))),
    QV_FIELD(TrPatch, "asr", false, QV_OPT(r.asr, text(v, kNull))),
    QV_FIELD(TrPatch, "session_server", false, if (v.is_null()) r.session_server = std::optional<bool>();
             else QV_SET(r.session_server, boolean(v, kNull))),
};

std::expected<std::vector<UiInput>, std::string> read_inputs(const Json& v) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence", kNull));
  // The page sends at most 32 records a call; anything beyond them is dropped unread, so
  // a bad record there cannot fail the ones before it.
  constexpr size_t kMaxRecords = 32;
  std::vector<UiInput> out;
  out.reserve(std::min(v.size(), kMaxRecords));
  for (const Json& e : v) {
    if (out.size() == kMaxRecords) break;
    auto one = read_record(e, "UiInput", kUiInputFields);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// "__CHANNEL__:" and decimal digits with an optional "+", at most 4294967295.
std::optional<uint32_t> channel_id(std::string_view s) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  // std::from_chars takes no plus sign, so a single one is removed here; a second one then fails
  // the parse.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t id = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), id);
  // The end check rejects trailing characters: 7 gives 7, 7x stops early and gives nothing, and
  // 4294967296 is out of range for uint32_t.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return id;
}

// Converts one present value to the ArgValue alternative its accessor expects; a kind stored under
// another alternative here would make that accessor abort in get.
std::expected<ArgValue, std::string> read_one(const Json& v, ArgKind kind) {
  constexpr std::string_view kUnit = "unit value";
  auto wrap = [](auto got) -> std::expected<ArgValue, std::string> {
    if (!got) return std::unexpected(got.error());
    return ArgValue(*std::move(got));
  };
  switch (kind) {
    case ArgKind::kText:
    case ArgKind::kTextOpt: return wrap(text(v, kUnit));
    case ArgKind::kBool:
    case ArgKind::kBoolOpt: return wrap(boolean(v, kUnit));
    case ArgKind::kU32: {
      auto got = integer<uint32_t>(v, "u32", kUnit);
      if (!got) return std::unexpected(got.error());
      // Widened by hand because ArgValue has no 32-bit alternative, and a uint32_t converts
      // equally well to uint64_t and int64_t, which would not compile. Args::u32 narrows it again.
      return ArgValue(uint64_t(*got));
    }
    case ArgKind::kI64:
    case ArgKind::kI64Opt: return wrap(integer<int64_t>(v, "i64", kUnit));
    case ArgKind::kU64: return wrap(integer<uint64_t>(v, "u64", kUnit));
    case ArgKind::kUsize: return wrap(integer<uint64_t>(v, "usize", kUnit));
    case ArgKind::kF32: return wrap(number(v, "f32", kUnit));
    case ArgKind::kF64: return wrap(number(v, "f64", kUnit));
    case ArgKind::kRectOpt: {
      constexpr std::string_view kWant = "an array of length 4";
      if (!v.is_array()) return std::unexpected(type_error(v, kWant, kUnit));
      // A short array is refused before its elements are read, as v[i] must exist for the four
      // reads below. A long one is refused only after them, so with five elements a bad one among
      // the first four is reported ahead of the length.
      if (v.size() < 4)
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(kWant));
      std::array<double, 4> r{};
      for (size_t i = 0; i < 4; ++i) {
        auto n = number(v[i], "f64", kUnit);
        if (!n) return std::unexpected(n.error());
        r[i] = *n;
      }
      if (v.size() > 4)
        return std::unexpected("invalid length " + std::to_string(v.size()) +
                               ", expected fewer elements in array");
      return ArgValue(r);
    }
    case ArgKind::kJson:
    case ArgKind::kJsonOpt: return ArgValue(JsonText{qv_json::dump(v)});
    case ArgKind::kInputs: return wrap(read_inputs(v));
    case ArgKind::kSoundSpec: return wrap(read_record(v, "SoundSpec", kSoundSpecFields));
    case ArgKind::kViewStats: return wrap(read_record(v, "ViewStats", kViewStatsFields));
    case ArgKind::kTrPatch: return wrap(read_record(v, "TrPatch", kTrPatchFields));
    case ArgKind::kChannel: break;  // handled by the caller
  }
  return std::unexpected(std::string("unknown argument kind"));
}

// Decides whether an absent key and a null are accepted. A new optional kind has to be listed
// here, or read_args refuses a call without its key.
bool optional_kind(ArgKind k) {
  return k == ArgKind::kTextOpt || k == ArgKind::kBoolOpt || k == ArgKind::kI64Opt || k == ArgKind::kRectOpt ||
         k == ArgKind::kJsonOpt;
}

template <class T>
const T& get(const std::vector<ArgValue>& values, size_t i) {
  // Checked first so that a mismatch stops the process instead of throwing std::bad_variant_access
  // into a command body. An absent optional text holds std::monostate, so asking for it through
  // text instead of text_opt ends here too.
  if (i >= values.size() || !std::holds_alternative<T>(values[i])) std::abort();  // a table fault, not input
  return std::get<T>(values[i]);
}

}  // namespace

std::expected<Args, std::string> read_args(std::string_view command, std::span<const ArgSpec> specs,
                                           const CommandCall& call) {
  std::vector<ArgValue> values;
  values.reserve(specs.size());
  // A command without arguments succeeds whatever its payload holds, raw bytes or malformed JSON
  // included.
  if (specs.empty()) return Args(std::move(values));
  // A payload that does not read is said as such, not taken for one missing every key.
  const bool blank = call.json.find_first_not_of(" \t\r\n") == std::string_view::npos;
  const std::optional<Json> parsed =
      call.raw_body || blank ? std::optional<Json>(Json())
                             : qv_json::typed::try_parse_keeping_repeats(call.json, qv_json::kMaxPageDepth);
  const Json payload = parsed ? *parsed : Json();
  const std::string cmd(command);
  for (const ArgSpec& spec : specs) {
    const std::string key(spec.key);
    // Example for key id of command open: "invalid args `id` for command `open`: command open
    // missing required key id".
    auto fail = [&](std::string detail) {
      return std::unexpected("invalid args `" + key + "` for command `" + cmd + "`: " + detail);
    };
    if (call.raw_body)
      return fail("command " + cmd + " expected a value for key " + key +
                  " but the IPC call used a bytes payload");
    // Comes before the optional check, so malformed JSON fails even a command whose arguments are
    // all optional.
    if (!parsed) return fail("the payload is not JSON");
    const Json* member = nullptr;
    if (payload.is_object()) {
      auto it = payload.find(key);
      if (it != payload.end()) member = &*it;
    }
    if (!member) {
      if (!optional_kind(spec.kind)) return fail("command " + cmd + " missing required key " + key);
      // The slot is filled even when nothing came, to keep later indices in step with the specs.
      // An optional JSON value gets the text null in place of std::monostate, because json returns
      // a reference and has no empty result.
      values.emplace_back(spec.kind == ArgKind::kJsonOpt ? ArgValue(JsonText{"null"}) : ArgValue());
      continue;
    }
    if (member->is_null() && optional_kind(spec.kind)) {
      values.emplace_back(spec.kind == ArgKind::kJsonOpt ? ArgValue(JsonText{"null"}) : ArgValue());
      continue;
    }
    // Channels are read here because building one needs the calling page, which read_one is not
    // given.
    if (spec.kind == ArgKind::kChannel) {
      auto t = text(*member, "unit value");
      if (!t) return fail(t.error());
      const auto id = channel_id(*t);
      if (!id)
        return std::unexpected("invalid channel value `" + *t +
                               "`, expected a string in the `__CHANNEL__:ID` format");
      values.emplace_back(call.caller.page ? call.caller.page->channel(*id) : PageChannel(*id, nullptr));
      continue;
    }
    auto got = read_one(*member, spec.kind);
    if (!got) return fail(got.error());
    values.push_back(std::move(*got));
  }
  return Args(std::move(values));
}

const std::string& Args::text(size_t i) const { return get<std::string>(values_, i); }
std::optional<std::string> Args::text_opt(size_t i) const {
  if (std::holds_alternative<std::monostate>(values_.at(i))) return std::nullopt;
  return get<std::string>(values_, i);
}
bool Args::flag(size_t i) const { return get<bool>(values_, i); }
std::optional<bool> Args::flag_opt(size_t i) const {
  if (std::holds_alternative<std::monostate>(values_.at(i))) return std::nullopt;
  return get<bool>(values_, i);
}
// Loses nothing for a kU32 argument, which was read as uint32_t. kU64 and kUsize share the same
// alternative, so get would not stop a mix-up: 4294967297 would come back as 1.
uint32_t Args::u32(size_t i) const { return static_cast<uint32_t>(get<uint64_t>(values_, i)); }
uint64_t Args::u64(size_t i) const { return get<uint64_t>(values_, i); }
int64_t Args::i64(size_t i) const { return get<int64_t>(values_, i); }
std::optional<int64_t> Args::i64_opt(size_t i) const {
  if (std::holds_alternative<std::monostate>(values_.at(i))) return std::nullopt;
  return get<int64_t>(values_, i);
}
float Args::f32(size_t i) const { return static_cast<float>(get<double>(values_, i)); }
double Args::f64(size_t i) const { return get<double>(values_, i); }
std::optional<std::array<double, 4>> Args::rect_opt(size_t i) const {
  if (std::holds_alternative<std::monostate>(values_.at(i))) return std::nullopt;
  return get<std::array<double, 4>>(values_, i);
}
const std::string& Args::json(size_t i) const { return get<JsonText>(values_, i).text; }
const std::vector<UiInput>& Args::inputs(size_t i) const { return get<std::vector<UiInput>>(values_, i); }
const SoundSpec& Args::sound_spec(size_t i) const { return get<SoundSpec>(values_, i); }
const ViewStats& Args::view_stats(size_t i) const { return get<ViewStats>(values_, i); }
const TrPatch& Args::tr_patch(size_t i) const { return get<TrPatch>(values_, i); }
const PageChannel& Args::channel(size_t i) const { return get<PageChannel>(values_, i); }

std::string reply_null() { return "null"; }
std::string reply_text(std::string_view text) { return qv_json::quoted(text); }
std::string reply_u32(uint32_t v) { return std::to_string(v); }
std::string reply_f32(float v) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back as this float
  std::string s(buf, r.ptr);
  // Keeps whole numbers recognisable as floats: 1 becomes 1.0, while 0.5 and 1e+20 stay as they
  // are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace qv_app::core::dispatch
