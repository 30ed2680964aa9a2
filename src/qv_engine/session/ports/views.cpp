/*
 * Gives each neighbour record its JSON form, through one to_json overload per record type.
 * state_json embeds these forms in the "state" event, and view_text dumps a single record as text
 * of its own, so both show a record with the same keys in the same order. Enum values leave as
 * words from the text_of tables. Each to_json replaces whatever its output held before.
 */
#include "qv_engine/session/ports/views.hpp"

#include <nlohmann/json.hpp>

#include "qv_engine/proto/wire_json.hpp"
#include "support/json/floats.hpp"

namespace qv_engine::session {
namespace {

using OJson = nlohmann::ordered_json;

// A float as the shortest decimal that reads back as the same float (0.8, not the
// 0.800000011920929 of its widened double), as every other float of the state event.
OJson number(float v) { return OJson(qv_json::shortest_double(v)); }

// No estimate gives null rather than zeros, so a reader can tell it from a measured tempo.
OJson tempo_json(const std::optional<TempoView>& t) {
  if (!t) return OJson(nullptr);
  return OJson{{"bpm", t->bpm}, {"confidence", number(t->confidence)}, {"since_beat_ms", t->since_beat_ms}};
}

// Shared body of the view_text overloads; it works for a record type that has a to_json overload.
template <class View>
std::string text(const View& v) {
  OJson o;
  to_json(o, v);
  return wire_json::dump(o);
}

}  // namespace

// The table follows the enum's order. The mask keeps the index within the four names by wrapping:
// 5 & 3 is 1, which reads "me". A fifth name would need a different bound.
std::string_view text_of(DawSender v) {
  constexpr std::string_view t[] = {"nobody", "me", "other", "unknown"};
  return t[size_t(v) & 3];
}
// Five names do not fit a mask, so the index is compared instead: a value of 7 reads "idle". The
// bound must grow with the table.
std::string_view text_of(CaptureState v) {
  constexpr std::string_view t[] = {"idle", "starting", "capturing", "covered", "unavailable"};
  return size_t(v) < 5 ? t[size_t(v)] : "idle";
}
std::string_view text_of(DawSource v) {
  constexpr std::string_view t[] = {"none", "local", "relay"};
  return size_t(v) < 3 ? t[size_t(v)] : "none";
}

// The playout figures are built first and nested under "view" as the last key. Of the fields here,
// volume alone goes through number().
void to_json(OJson& out, const DawView& v) {
  const PlayoutStats& p = v.view;
  const OJson stats{{"playing", p.playing},
                    {"codec", p.codec},
                    {"buffer_ms", p.buffer_ms},
                    {"target_ms", p.target_ms},
                    {"playout_ms", p.playout_ms},
                    {"kbps", p.kbps},
                    {"loss", p.loss},
                    {"concealed", p.concealed},
                    {"rebuffers", p.rebuffers},
                    {"catchups", p.catchups},
                    {"late", p.late},
                    {"ring_ms", p.ring_ms},
                    {"device_ms", p.device_ms},
                    {"gap_peak_ms", p.gap_peak_ms}};
  out = OJson{{"connected", v.connected},
              {"host_peer", v.host_peer},
              {"host_uid", v.host_uid},
              {"host_name", v.host_name},
              {"label", v.label},
              {"enabled", v.enabled},
              {"volume", number(v.volume)},
              {"plugin_playing", v.plugin_playing},
              {"sync_ms", v.sync_ms},
              {"sync_source", v.sync_source},
              {"view", stats}};
}

// The three enum fields go out as words, so renumbering an enum means reordering its table, while
// the page's text stays the same.
void to_json(OJson& out, const ProgramView& v) {
  out = OJson{{"sending", v.sending},
              {"watchers", v.watchers},
              {"daw_sender", text_of(v.daw_sender)},
              {"daw_local", text_of(v.daw_local)},
              {"deaf", v.deaf},
              {"daw_source", text_of(v.daw_source)},
              {"relay_wanted", v.relay_wanted},
              {"relay_arriving", v.relay_arriving},
              {"note", v.note},
              {"kbps", v.kbps},
              {"frames", v.frames},
              {"limit_db", number(v.limit_db)}};
}

void to_json(OJson& out, const SoundView& v) {
  out = OJson{{"peer", v.peer},   {"name", v.name},           {"label", v.label},    {"volume", number(v.volume)},
              {"muted", v.muted}, {"level", number(v.level)}, {"playing", v.playing}};
  // Added after the braces, so it is the last key; it is present even without an estimate, then as
  // null.
  out["tempo"] = tempo_json(v.tempo);
}

// peaks keeps the order of the record's list, and an empty list is written as [].
void to_json(OJson& out, const SenderView& v) {
  OJson peaks = OJson::array();
  for (float p : v.peaks) peaks.push_back(number(p));
  out = OJson{{"active", v.active},
              {"label", v.label},
              {"kbps", v.kbps},
              {"frames", v.frames},
              {"peaks", std::move(peaks)}};
  out["tempo"] = tempo_json(v.tempo);
}

// Each member is a [uid, devices, app] array, read by position.
void to_json(OJson& out, const E2eView& v) {
  OJson members = OJson::array();
  for (const E2eView::Member& m : v.members) members.push_back(OJson::array({m.uid, m.devices, m.app}));
  // Starting from a new object drops old keys; assigning into a used one would leave them in their
  // former places.
  out = OJson::object();
  out["state"] = v.state;
  out["code"] = v.code;
  out["prev_code"] = v.prev_code;
  out["epoch"] = v.epoch;
  out["members"] = std::move(members);
  out["waiting"] = v.waiting;
  out["forged"] = v.forged;
  out["unverified"] = v.unverified;
  out["recording"] = v.recording;
  out["refusal"] = v.refusal;
  out["warning"] = v.warning;
  out["audio_only"] = v.audio_only;
  out["plugin_note"] = v.plugin_note;
  out["daw_ok"] = v.daw_ok;
  out["daw_dropped"] = v.daw_dropped;
}

// These plain overloads are the outside entry to text(), which is local to this file. A further
// record type needs its to_json and a line here.
std::string view_text(const DawView& v) { return text(v); }
std::string view_text(const ProgramView& v) { return text(v); }
std::string view_text(const SoundView& v) { return text(v); }
std::string view_text(const SenderView& v) { return text(v); }
std::string view_text(const E2eView& v) { return text(v); }

}  // namespace qv_engine::session
