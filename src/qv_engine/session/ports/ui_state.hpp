#pragma once
// session UI state: the snapshot of a live session that the pages show, its member
// records, and its JSON form (the "state" event). A plain value copied whole; the session
// keeps one inside its shared state and hands numbered copies to the notifier.
//
// Records that the session's neighbours report (the end-to-end view, the DAW view, the
// program mix, the shared-sound views) are carried as the records they fill (views.hpp)
// and written once, when the event is made.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qv_engine/session/ports/views.hpp"

namespace qv_engine::session {

// One member of the room.
struct PeerView {
  uint32_t peer = 0;
  int64_t uid = 0;
  std::string name;
  std::string role;
  bool host = false;
  bool muted = true;
  bool talk = false;
  bool control = false;
  bool hand = false;
  uint32_t hand_pos = 0;
  std::string ver;
  bool rec = false;
  float level = 0;   // refreshed by notify_ui
  float volume = 0;  // refreshed by notify_ui
  bool me = false;   // refreshed by notify_ui
  bool operator==(const PeerView&) const = default;
};

// A pointer mark on the shared picture; written as a 7-element array.
struct PointView {
  uint32_t peer = 0;
  int64_t uid = 0;
  std::string name;
  uint16_t x = 0;
  uint16_t y = 0;
  std::string tag;
  uint64_t at_ms = 0;
  bool operator==(const PointView&) const = default;
};

// (peer, uid, name) entries of hands, recording and host asks.
struct MemberRef {
  uint32_t peer = 0;
  int64_t uid = 0;
  std::string name;
  bool operator==(const MemberRef&) const = default;
};

struct LabelValue {
  std::string label;
  std::string value;
  bool operator==(const LabelValue&) const = default;
};

// The connection footer, written only by the session tick.
struct QualityView {
  std::string words;
  std::string level;
  uint64_t rtt_ms = 0;
  uint64_t up_kbps = 0;
  uint64_t down_kbps = 0;
  float video_fps = 0;
  uint32_t video_kbps_target = 0;
  float video_fps_sent = 0;
  uint64_t sharpened = 0;
  std::string encoder;
  uint64_t reconnects = 0;
  std::vector<LabelValue> streams;
  double av_offset_ms = 0;
  uint32_t send_w = 0;
  uint32_t send_h = 0;
  std::string mode;
  std::vector<LabelValue> stages;
  std::string path;
  std::string path_detail;
  bool operator==(const QualityView&) const = default;
};

// The DAW transport that the relay last forwarded.
struct TransportView {
  double bpm = 0;
  double ppq = 0;
  bool playing = false;
  bool looping = false;
  uint32_t num = 0;
  uint32_t den = 0;
  uint64_t at_ms = 0;
  bool operator==(const TransportView&) const = default;
};

// The back-to-back hand-over as the gains report it.
struct FadeView {
  bool on = false;
  uint32_t a = 0, b = 0, air = 0, to = 0;
  uint32_t starts_in_ms = 0, progress = 0, fade_ms = 0;
  bool operator==(const FadeView&) const = default;
};

struct UiState {
  std::string status = "connecting";
  std::optional<E2eView> e2e;  // null when the room is plain
  std::string stop_reason;
  uint32_t me = 0;
  std::string my_role;
  bool can_host = false;
  bool can_talk = false;
  uint32_t host = 0;
  std::string host_name;
  bool i_am_host = false;
  std::vector<PeerView> peers;
  bool screen_on = false;
  uint32_t screen_w = 0;
  uint32_t screen_h = 0;
  std::string screen_label;
  std::string screen_os;
  std::string screen_daw;
  std::string screen_paused;
  bool sharing = false;
  std::vector<uint32_t> cameras;
  bool my_camera = false;
  bool low_delay = false;
  uint32_t control_holder = 0;
  std::string control_holder_name;
  bool i_have_control = false;
  std::vector<std::pair<uint32_t, std::string>> control_requests;
  bool control_requested = false;
  uint32_t control_request_left = 0;
  std::string control_note;
  bool muted = true;
  bool ptt = false;
  bool ptt_held = false;
  float mic_level = 0;
  QualityView quality;
  std::optional<DawView> daw;  // {} until the DAW link has reported
  std::string daw_note;
  bool mute_all = false;
  bool my_hand = false;
  std::vector<MemberRef> hands;
  std::string speak_note;
  std::optional<std::array<uint16_t, 2>> host_cursor;
  std::string min_app;
  std::vector<PointView> points;
  std::optional<TransportView> transport;
  std::vector<MemberRef> recording;
  bool my_rec = false;
  std::string rec_note;
  std::string playing;
  std::optional<SenderView> my_sound;  // null while the user shares no sound
  uint32_t watchers = 0;
  std::optional<ProgramView> program;  // {} until the program mix has reported
  std::vector<SoundView> sounds;       // announced sounds of other members, by peer
  FadeView b2b;
  std::string sound_policy;
  std::string sound_note;
  bool screen_locked = false;
  bool control_locked = false;
  bool host_lock = false;
  std::vector<MemberRef> host_asks;
  bool host_asked = false;
  std::string share_note;  // why this member's own share stopped; empty once one starts

  // Not part of the "state" event: the number of this copy, taken under the session's
  // lock, so that a receiver can drop a copy older than one it already showed.
  uint64_t copy_seq = 0;
};

// The "state" event: the 61 keys in their fixed order, compact.
std::string state_json(const UiState& state);

// Lets a notifier that may be called from two threads at once keep only the newest copy:
// accept() is true for a copy newer than every copy accepted before. Any thread.
class LatestCopy {
 public:
  bool accept(uint64_t copy_seq) {
    uint64_t seen = newest_.load(std::memory_order_relaxed);
    while (copy_seq > seen) {
      if (newest_.compare_exchange_weak(seen, copy_seq, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

 private:
  std::atomic<uint64_t> newest_{0};
};

}  // namespace qv_engine::session
