#pragma once
// session views: the records that the session's neighbours (the DAW link, the program
// mix, the shared-sound mixer and sender, the end-to-end link) report for the pages. Each
// neighbour fills its record; the session carries it in session::UiState as it is, and
// the "state" event writes it with the record's one to_json. Plain values; any thread.
//
// The neighbours know these records by their own names (dawlink::DawView,
// program::ProgramView, musicsend::SoundView and SenderView, e2e_link::E2eView, ...);
// they live here so that the UI state holds them without depending on their owners.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_engine::session {

// The playout figures of the received DAW sound.
struct PlayoutStats {
  bool playing = false;
  std::string codec;
  double buffer_ms = 0;
  int32_t target_ms = 0;
  double playout_ms = 0, kbps = 0, loss = 0;
  uint64_t concealed = 0, rebuffers = 0, catchups = 0, late = 0;
  double ring_ms = 0, device_ms = 0, gap_peak_ms = 0;
  bool operator==(const PlayoutStats&) const = default;
};

// A tempo estimate of a shared sound.
struct TempoView {
  double bpm = 0;        // rounded to two decimals
  float confidence = 0;  // 0..1
  double since_beat_ms = 0;
  bool operator==(const TempoView&) const = default;
};

// The DAW link as the page shows it.
struct DawView {
  bool connected = false;
  uint32_t host_peer = 0;
  int64_t host_uid = 0;
  std::string host_name, label;
  bool enabled = false;
  float volume = 1.0f;
  bool plugin_playing = false;
  double sync_ms = 0;
  std::string sync_source;
  PlayoutStats view;
  bool operator==(const DawView&) const = default;
};

// Who sends the room's DAW sound, as the program mix knows it.
enum class DawSender : uint8_t { kNobody = 0, kMe = 1, kOther = 2, kUnknown = 3 };
// The local capture of the DAW application.
enum class CaptureState : uint8_t { kIdle = 0, kStarting = 1, kCapturing = 2, kCovered = 3, kUnavailable = 4 };
// Which DAW feed the program mix adds.
enum class DawSource : uint8_t { kNone = 0, kLocal = 1, kRelay = 2 };

// The page's words for them ("nobody", "capturing", "relay", ...).
std::string_view text_of(DawSender v);
std::string_view text_of(CaptureState v);
std::string_view text_of(DawSource v);

// The program mix that viewers hear.
struct ProgramView {
  bool sending = false;
  uint32_t watchers = 0;
  DawSender daw_sender = DawSender::kUnknown;
  CaptureState daw_local = CaptureState::kIdle;
  bool deaf = false;
  DawSource daw_source = DawSource::kNone;
  bool relay_wanted = false, relay_arriving = false;
  std::string note;
  uint32_t kbps = 0;
  uint64_t frames = 0;
  float limit_db = 0;
  bool operator==(const ProgramView&) const = default;
};

// One announced shared sound of another member, as the listener hears it.
struct SoundView {
  uint32_t peer = 0;
  std::string name, label;
  float volume = 1.0f;
  bool muted = false;
  float level = 0;
  bool playing = false;
  std::optional<TempoView> tempo;
  bool operator==(const SoundView&) const = default;
};

// The user's own shared sound.
struct SenderView {
  bool active = true;
  std::string label;
  uint32_t kbps = 0;
  uint64_t frames = 0;
  std::vector<float> peaks;
  std::optional<TempoView> tempo;
  bool operator==(const SenderView&) const = default;
};

// The encryption status of the session as the page shows it.
struct E2eView {
  struct Member {
    uint64_t uid = 0;
    uint32_t devices = 0;
    std::string app;
    friend bool operator==(const Member&, const Member&) = default;
  };
  std::string state = "joining";  // "off", "refused", "joining", "encrypted", "stopped"
  std::string code;
  std::string prev_code;
  uint64_t epoch = 0;
  std::vector<Member> members;
  std::vector<uint64_t> waiting;
  std::vector<uint64_t> forged;
  std::vector<uint64_t> unverified;
  std::vector<uint64_t> recording;
  std::string refusal;
  std::string warning;
  bool audio_only = true;
  std::string plugin_note;
  uint64_t daw_ok = 0;
  uint64_t daw_dropped = 0;
  friend bool operator==(const E2eView&, const E2eView&) = default;
};

// The page's object of each record: keys in the order of the fields, E2eView's "members"
// as [uid, devices, app] arrays, floats as their shortest decimal (0.8, never
// 0.800000011920929), non-finite numbers as null (by the writer).
void to_json(nlohmann::ordered_json& out, const DawView& v);
void to_json(nlohmann::ordered_json& out, const ProgramView& v);
void to_json(nlohmann::ordered_json& out, const SoundView& v);
void to_json(nlohmann::ordered_json& out, const SenderView& v);
void to_json(nlohmann::ordered_json& out, const E2eView& v);

// The same objects as compact text (the one JSON writer), for logs and tests.
std::string view_text(const DawView& v);
std::string view_text(const ProgramView& v);
std::string view_text(const SoundView& v);
std::string view_text(const SenderView& v);
std::string view_text(const E2eView& v);

}  // namespace qv_engine::session
