/*
 * Turns one UiState snapshot into the text of the "state" event. state_json fills an
 * insertion-ordered object one key at a time, so the order of its assignments is the order on the
 * wire. The helpers above it write the nested records, while records reported by the session's
 * neighbours go through their own to_json overloads. Nothing here is shared or kept between calls,
 * but the snapshot is read by reference and must not change during the call.
 */
#include "qv_engine/session/ports/ui_state.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <nlohmann/json.hpp>

#include "qv_engine/proto/wire_json.hpp"

namespace qv_engine::session {
namespace {

using OJson = nlohmann::ordered_json;

// A float goes out as the shortest decimal that reads back as the same float: 0.1, not
// the 0.10000000149011612 of its widened double.
OJson number(float v) {
  // JSON has no NaN or infinity, so such a value becomes null and readers must accept null for
  // these figures.
  if (!std::isfinite(v)) return OJson(nullptr);
  // The shortest form of a float takes about 15 characters at most, so the buffer cannot overflow
  // and the error code needs no check.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating zero; the digits up to r.ptr are copied into a string because
  // strtod needs one.
  return OJson(std::strtod(std::string(buf, r.ptr).c_str(), nullptr));
}
// A double already prints as itself, so it needs only the finite check.
OJson number(double v) { return std::isfinite(v) ? OJson(v) : OJson(nullptr); }

// A neighbour's record, or `absent` when it has none.
template <class View>
OJson view_or(const std::optional<View>& v, OJson absent) {
  // The caller picks the empty form: null for e2e and my_sound, an empty object for daw and
  // program.
  if (!v) return absent;
  OJson o;
  to_json(o, *v);
  return o;
}

// Writes each entry as [peer, uid, name], so readers depend on the positions. Starting from an
// explicit array keeps an empty list as [] instead of null.
OJson members(const std::vector<MemberRef>& list) {
  OJson a = OJson::array();
  for (const MemberRef& m : list) a.push_back(OJson::array({m.peer, m.uid, m.name}));
  return a;
}

// Pairs in an array, not keys of an object, keep the list's order and let the same label appear
// twice.
OJson label_values(const std::vector<LabelValue>& list) {
  OJson a = OJson::array();
  for (const LabelValue& lv : list) a.push_back(OJson::array({lv.label, lv.value}));
  return a;
}

OJson quality_json(const QualityView& q) {
  OJson o = OJson::object();
  o["words"] = q.words;
  o["level"] = q.level;
  o["rtt_ms"] = q.rtt_ms;
  o["up_kbps"] = q.up_kbps;
  o["down_kbps"] = q.down_kbps;
  o["video_fps"] = number(q.video_fps);
  o["video_kbps_target"] = q.video_kbps_target;
  o["video_fps_sent"] = number(q.video_fps_sent);
  o["sharpened"] = q.sharpened;
  o["encoder"] = q.encoder;
  o["reconnects"] = q.reconnects;
  o["streams"] = label_values(q.streams);
  o["av_offset_ms"] = number(q.av_offset_ms);
  o["send_w"] = q.send_w;
  o["send_h"] = q.send_h;
  o["mode"] = q.mode;
  o["stages"] = label_values(q.stages);
  o["path"] = q.path;
  o["path_detail"] = q.path_detail;
  return o;
}

OJson peer_json(const PeerView& p) {
  OJson o = OJson::object();
  o["peer"] = p.peer;
  o["uid"] = p.uid;
  o["name"] = p.name;
  o["role"] = p.role;
  o["host"] = p.host;
  o["muted"] = p.muted;
  o["talk"] = p.talk;
  o["control"] = p.control;
  o["hand"] = p.hand;
  o["hand_pos"] = p.hand_pos;
  o["ver"] = p.ver;
  o["rec"] = p.rec;
  o["level"] = number(p.level);
  o["volume"] = number(p.volume);
  o["me"] = p.me;
  return o;
}

}  // namespace

// copy_seq is left out on purpose, as it only orders copies. A new key changes the fixed count and
// order stated at the declaration.
std::string state_json(const UiState& s) {
  OJson o = OJson::object();
  o["status"] = s.status;
  o["e2e"] = view_or(s.e2e, OJson(nullptr));
  o["stop_reason"] = s.stop_reason;
  o["me"] = s.me;
  o["my_role"] = s.my_role;
  o["can_host"] = s.can_host;
  o["can_talk"] = s.can_talk;
  o["host"] = s.host;
  o["host_name"] = s.host_name;
  o["i_am_host"] = s.i_am_host;
  OJson peers = OJson::array();
  for (const PeerView& p : s.peers) peers.push_back(peer_json(p));
  o["peers"] = std::move(peers);
  o["screen_on"] = s.screen_on;
  o["screen_w"] = s.screen_w;
  o["screen_h"] = s.screen_h;
  o["screen_label"] = s.screen_label;
  o["screen_os"] = s.screen_os;
  o["screen_daw"] = s.screen_daw;
  o["screen_paused"] = s.screen_paused;
  o["sharing"] = s.sharing;
  o["cameras"] = s.cameras;
  o["my_camera"] = s.my_camera;
  o["low_delay"] = s.low_delay;
  o["control_holder"] = s.control_holder;
  o["control_holder_name"] = s.control_holder_name;
  o["i_have_control"] = s.i_have_control;
  OJson requests = OJson::array();
  for (const auto& [peer, name] : s.control_requests) requests.push_back(OJson::array({peer, name}));
  o["control_requests"] = std::move(requests);
  o["control_requested"] = s.control_requested;
  o["control_request_left"] = s.control_request_left;
  o["control_note"] = s.control_note;
  o["muted"] = s.muted;
  o["ptt"] = s.ptt;
  o["ptt_held"] = s.ptt_held;
  o["mic_level"] = number(s.mic_level);
  o["quality"] = quality_json(s.quality);
  o["daw"] = view_or(s.daw, OJson::object());
  o["daw_note"] = s.daw_note;
  o["mute_all"] = s.mute_all;
  o["my_hand"] = s.my_hand;
  o["hands"] = members(s.hands);
  o["speak_note"] = s.speak_note;
  // An absent cursor is null, so a cursor at (0, 0) still goes out as [0,0].
  o["host_cursor"] = s.host_cursor ? OJson::array({(*s.host_cursor)[0], (*s.host_cursor)[1]}) : OJson(nullptr);
  o["min_app"] = s.min_app;
  OJson points = OJson::array();
  for (const PointView& p : s.points)
    points.push_back(OJson::array({p.peer, p.uid, p.name, p.x, p.y, p.tag, p.at_ms}));
  o["points"] = std::move(points);
  // The record goes out whole or as null; bpm or ppq alone may also be null when not finite.
  if (s.transport) {
    const TransportView& t = *s.transport;
    o["transport"] =
        OJson{{"bpm", number(t.bpm)}, {"ppq", number(t.ppq)}, {"playing", t.playing}, {"looping", t.looping},
              {"num", t.num},         {"den", t.den},         {"at_ms", t.at_ms}};
  } else {
    o["transport"] = nullptr;
  }
  o["recording"] = members(s.recording);
  o["my_rec"] = s.my_rec;
  o["rec_note"] = s.rec_note;
  o["playing"] = s.playing;
  o["my_sound"] = view_or(s.my_sound, OJson(nullptr));
  o["watchers"] = s.watchers;
  o["program"] = view_or(s.program, OJson::object());
  // These entries are plain values, not optionals, so to_json is called directly, each time on a
  // fresh object.
  OJson sounds = OJson::array();
  for (const SoundView& v : s.sounds) {
    OJson one;
    to_json(one, v);
    sounds.push_back(std::move(one));
  }
  o["sounds"] = std::move(sounds);
  // Written even while "on" is false, so the page finds the same eight keys in either state.
  o["b2b"] = OJson{{"on", s.b2b.on},
                   {"a", s.b2b.a},
                   {"b", s.b2b.b},
                   {"air", s.b2b.air},
                   {"to", s.b2b.to},
                   {"starts_in_ms", s.b2b.starts_in_ms},
                   {"progress", s.b2b.progress},
                   {"fade_ms", s.b2b.fade_ms}};
  o["sound_policy"] = s.sound_policy;
  o["sound_note"] = s.sound_note;
  o["screen_locked"] = s.screen_locked;
  o["control_locked"] = s.control_locked;
  o["host_lock"] = s.host_lock;
  o["host_asks"] = members(s.host_asks);
  o["host_asked"] = s.host_asked;
  o["share_note"] = s.share_note;
  return wire_json::dump(o);
}

}  // namespace qv_engine::session
