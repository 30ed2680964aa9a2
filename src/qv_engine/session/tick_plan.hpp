#pragma once
// Internal to the session's .cpp files: the decisions of the full tick, apart from the
// doing. The tick gathers its inputs (the link's and the path's figures, the encoder's
// shared tuning, and the session state as the owner holds it), asks the plan what to
// send, report and change, and then carries the plan out.
//
// Pure functions: they read their inputs and `now_us` and change nothing; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv_engine/session/media.hpp"
#include "qv_engine/session/ports/neighbours.hpp"
#include "qv_engine/session/ports/ui_state.hpp"
#include "qv_engine/session/quic_path.hpp"
#include "qv_engine/video/video.hpp"

namespace qv_engine::session {

// The relay link's figures as one full tick reads them.
struct LinkFigures {
  uint64_t rtt_ms = 0;  // the latest round trip; 0 = none yet
  uint64_t reconnects = 0;
  uint64_t up_kbps = 0, down_kbps = 0;  // since the previous full tick
  int64_t socket = -1;                  // the link's socket; -1 = none
};

// How long what a viewer tells the sharer, and what the room tells this member, counts.
inline constexpr int64_t kCapabilityLifeUs = 4'000'000;  // a viewer's "refine" and "fec"
inline constexpr int64_t kViewportLifeUs = 4'000'000;
inline constexpr int64_t kCameraLifeUs = 2'000'000;
inline constexpr int64_t kHostAskLifeUs = 60'000'000;  // host asks, received and own
inline constexpr size_t kAvSamples = 50;               // picture-to-voice offsets averaged

// Old when `at` lies `life` or more in the past; a time in the future counts as young.
bool aged(int64_t now_us, int64_t at_us, int64_t life_us);
// A viewer's capability mark counts no longer: too old, or the viewer left the roster.
bool capability_stale(int64_t now_us, int64_t seen_at_us, bool listed);
// Whether `peer` is in the roster.
bool listed(std::span<const PeerView> peers, uint32_t peer);

// What the media step decides from. The state is read, never changed.
struct MediaTickInputs {
  const UiState& ui;
  const MediaShared& media;
  uint64_t rtt_ms = 0;  // the relay link's latest round trip; 0 = none yet
  uint64_t down_kbps = 0;
  bool sending = false;                // the encoder's own sharing flag
  bool datagram_up = false;            // the datagram path carries the lanes
  bool e2e = false;                    // an end-to-end link is attached
  bool refine_enabled = true;          // the process allows refinement
  bool parity_allowed = true;          // the process allows parity
  bool record_tap = false;             // a recording takes the whole picture
  uint64_t capture_size = 0;           // the newest captured picture: width << 32 | height
  std::optional<uint64_t> worst_loss;  // per mille: the largest of the path's loss figures
  SendTuning tuning;                   // as the encoder shares it now
};

// What the media step does.
struct MediaTickPlan {
  // This viewer's report to the sharer; its late and lost figures start again after it.
  std::optional<RxReport> viewer_report;
  // The viewer's figures for the diagnostics (late ms, pictures lost); zero when no
  // report goes, so that none is counted twice.
  double viewer_late_ms = 0;
  uint64_t viewer_lost = 0;
  // The sharer's reading of its viewers.
  bool sharing = false;
  bool refine_on = false;
  bool parity_on = false;  // parity rides the datagram path only
  double parity_loss = 0;  // the loss parity covers, and since when it is tuned
  int64_t tuned_at_us = 0;
  double late_pressure = 0;
  std::optional<uint64_t> target_width;  // a new width when viewers reported
  // The part of the screen sent, and the source size it is cut from.
  std::optional<video::Crop> crop;
  uint64_t src_w = 0, src_h = 0;
  std::pair<uint32_t, uint32_t> send_wh{1, 1};
  // The smallest round trip seen, and the reference the rate step compares with.
  uint64_t min_rtt_ms = UINT64_MAX;
  uint64_t rtt_ref_ms = 0;
  bool quality_first = false;  // someone controls the shared screen
};

MediaTickPlan plan_media_tick(const MediaTickInputs& in, int64_t now_us);

// What the media step leaves for the steps after it.
struct MediaStepOut {
  MediaTickPlan plan;
  std::optional<std::string> rx_stats;              // the viewer's report, sent with no lock held
  std::map<uint32_t, video::ViewerReport> reports;  // the viewers' reports, for the rate step
};

// The rate step's outcome.
struct RateFigures {
  uint32_t rate_bps = 0;
  float fps = 0;
  video::RateState state = video::RateState::kGood;
  bool paused = false;
  video::Quality quality = video::Quality::kAuto;
  double bpp = 0;
  uint64_t congested_events = 0;
  std::vector<std::string> notes;
  std::optional<uint64_t> kernel_queued_bytes;  // the socket's unsent bytes; none when unknown
};

// The encoder's figures as one full tick reads them.
struct EncodeReading {
  float fps_sent = 0;  // pictures sent per second since the previous tick
  std::string encoder;
  uint64_t sharpened = 0;
  uint32_t w = 0, h = 0;  // the size sent
};

// What the footer step decides from.
struct FooterInputs {
  const UiState& ui;
  const MediaShared& media;
  const std::optional<int64_t>& host_ask_sent_at_us;
  const std::optional<DawLink::Ui>& daw;
  const PathFigures& path;
  bool datagram_up = false;
  uint64_t rtt_ms = 0;
  uint32_t voice_fec_pct = 0;
  video::RateState rate_state = video::RateState::kGood;
  uint32_t rate_bps = 0;
};

// The footer's path, its grading and the requests and pictures that count no longer.
struct FooterPlan {
  std::string_view path;
  std::string path_detail;
  double av_offset_ms = 0;
  bool own_ask_expired = false;
  Grade grade;
};

FooterPlan plan_footer(const FooterInputs& in, int64_t now_us);

// Music has gaps when someone else's DAW sound plays here with 3 % or more of it lost.
bool music_gaps(const std::optional<DawLink::Ui>& daw, const UiState& ui);

// The cameras row: members whose camera pictures still come, and this member while its
// camera is on; sorted, each once. Fills `row` in place.
void fill_camera_row(std::vector<uint32_t>& row, const std::map<uint32_t, int64_t>& cam_seen, bool my_camera,
                     uint32_t me);

}  // namespace qv_engine::session
