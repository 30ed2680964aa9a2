#pragma once
// session media: the records of the session's media side (received pictures and their
// timing, the sharer's view of its viewers, the send tuning shared with the encoder
// thread) and the pure rules the tick and the receive path apply: the picture crop
// prefix, click-to-picture statistics, the "rx_stats" report in both directions, the send
// size, the voice loss protection and the connection grading.
//
// Threads: the records live inside the session's locks (MediaShared inside `Shared`,
// SendTuning behind its own mutex); the functions are pure and run on any thread.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "qv_engine/proto/frame_assembler.hpp"
#include "qv_engine/video/video.hpp"

namespace qv_engine::session {

using qv_base::Bytes;
using qv_base::ByteView;

// The application's receiver of pictures. Calls are made with the session's shared-state
// lock held, in picture order; an implementation must not call back into the session.
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  // One completed screen picture, crop and damage taken out of its bytes.
  virtual void frame(const proto::Frame& frame) = 0;
  // One completed camera picture of a member.
  virtual void camera(uint32_t peer, const proto::Frame& frame) = 0;
  // The payload of one refinement message of the host, unchanged.
  virtual void refine(ByteView payload) = 0;
};

// The 16-byte crop record that may open a screen picture: magic "QVC" 0x01, then x, y,
// w, h, full width, full height as little-endian u16.
inline constexpr size_t kCropPrefixBytes = 16;
// Removes a crop record from the front of `bytes` when one is there; returns the crop
// when its values are consistent (all sizes non-zero, the area inside the full picture).
std::optional<std::array<uint16_t, 6>> take_crop_prefix(Bytes& bytes);

// Click-to-picture statistics over samples (total ms, ms at the sharer), newest first.
struct C2pStats {
  std::optional<double> p50, p90, s50;
  size_t count = 0;
  bool operator==(const C2pStats&) const = default;
};
C2pStats c2p_stats(const std::vector<std::pair<double, double>>& samples);

// What the session keeps of received pictures and of its viewers; a member of `Shared`,
// under the shared-state lock.
struct MediaShared {
  static constexpr size_t kMaxCameras = 21;
  static constexpr size_t kMaxHeld = 120;
  static constexpr size_t kMaxC2p = 64;
  static constexpr size_t kMaxViewers = 32;

  MediaShared();

  // Viewer side.
  proto::FrameAssembler screen_asm;
  std::map<uint32_t, std::unique_ptr<proto::FrameAssembler>> cam_asms;
  std::map<uint32_t, int64_t> cam_seen;  // peer -> monotonic us of its latest camera picture
  uint64_t video_rx_bytes = 0;
  uint64_t frames_received = 0;
  uint64_t frames_lost = 0;
  double late_ms = 0;
  std::deque<std::pair<int64_t, double>> transit;      // (monotonic us, ms), last 10 s
  int64_t min_transit_us = INT64_MAX;                  // none before the first picture
  std::deque<std::pair<uint64_t, proto::Frame>> held;  // (release us, picture)
  std::vector<double> lag_ms;
  std::vector<double> av_ms;
  std::deque<std::pair<double, double>> c2p;
  uint64_t c2p_count = 0;
  uint32_t need_w = 0;
  uint32_t need_h = 0;
  std::optional<video::Viewport> view_rect;

  // Sharer side.
  std::optional<std::string> screen_msg;  // the latest "screen" announcement (JSON text)
  std::string pause_text;
  std::map<uint32_t, video::ViewerReport> viewer_reports;
  std::map<uint32_t, int64_t> refine_seen;
  std::map<uint32_t, int64_t> fec_seen;
  std::map<uint32_t, std::pair<int64_t, std::optional<video::Viewport>>> viewports;
  std::map<uint32_t, int64_t> keyframe_asked;  // viewer -> when its last key request counted
  uint64_t keyframe_asks = 0;                  // key requests of viewers that counted
  uint64_t target_width = 0;
  std::optional<video::Crop> crop;
  uint64_t min_rtt_ms = UINT64_MAX;
  // The link's last drop was a move of the room to another relay (its typed reason, never
  // the text, which stays for display only).
  bool relay_moved = false;

  // Forgets the screen stream (a new host, the share's end, a welcome).
  void reset_screen();
};

// Shared with the screen encoder thread, behind its own mutex.
struct SendTuning {
  double parity_loss = 0;
  std::optional<int64_t> tuned_at;  // monotonic us
  double late_pressure = 0;
  double parity_extra = 0;
  uint64_t parity_pieces = 0;
};

// The viewer's "rx_stats" object.
struct RxReport {
  double late_ms = 0;
  uint64_t lost = 0;
  uint64_t kbps = 0;
  uint64_t frames = 0;
  uint32_t need_w = 0;
  uint32_t need_h = 0;
  bool fec = false;
  std::optional<video::Viewport> view;
};
nlohmann::json rx_stats_message(const RxReport& r);
// The sharer's reading of a received "rx_stats": the viewer's peer id and its report;
// nothing when "peer" is not a non-negative integer. Second: whether "fec" was 1.
struct ReadReport {
  uint32_t peer = 0;
  video::ViewerReport report;
  bool fec = false;
};
std::optional<ReadReport> read_rx_stats(const nlohmann::json& m);

// A host's "screen" announcement as a viewer shows it: the picture size, the label (80
// characters), the system (16) and the DAW (48) with control characters removed, and the
// pause ("dark" or "stopped", only while the screen is on; else empty).
struct ScreenNote {
  bool on = false;
  uint32_t w = 0, h = 0;
  std::string label, os, daw, paused;
};
ScreenNote read_screen_note(const nlohmann::json& m);

// The width the sharer scales to for these reports and source width (at least 1).
uint64_t plan_target_width(const std::vector<video::ViewerReport>& reports, uint64_t source_width);
// The send size: the source scaled to `target_width` (when below it), then to the crop.
std::pair<uint32_t, uint32_t> plan_send_size(uint64_t src_w, uint64_t src_h, uint64_t target_width,
                                             const std::optional<video::Crop>& crop);
// The voice loss protection percentage for the largest loss figure in per mille.
uint32_t voice_protection(std::optional<uint64_t> worst_per_mille);

// The connection grading of the footer.
struct GradeInput {
  std::string status;
  std::string stop_reason;   // shown as it is; never searched
  bool relay_moved = false;  // while reconnecting: the room moved to another relay
  uint64_t rtt_ms = 0;
  std::optional<double> loss_to_you;  // fractions
  std::optional<double> your_uplink;
  bool low_delay = false;
  bool sharing = false;
  // The DAW playout view: music has gaps when it plays from someone else with loss.
  bool music_gaps = false;
  video::RateState rate_state = video::RateState::kGood;  // the screen rate controller's
  uint32_t rate_bps = 0;
};
struct Grade {
  std::string level;
  std::string words;
  bool operator==(const Grade&) const = default;
};
Grade grade(const GradeInput& in);

}  // namespace qv_engine::session
