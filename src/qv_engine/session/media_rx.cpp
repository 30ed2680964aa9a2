// Received media: routing binary messages by kind, screen and camera reassembly with
// parity, picture timing against the host's voice, the media loop's receive steps, and
// the media side's received control messages.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/proto/fec.hpp"
#include "qv_engine/session/read.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/video/refine.hpp"

namespace qv_engine::session {
namespace {

using Json = nlohmann::json;

constexpr int64_t kTransitWindowUs = 10'000'000;
// A picture due further ahead than this is delivered at once rather than held.
constexpr int64_t kMaxHoldAheadUs = 1'500'000;
constexpr size_t kMaxLagSamples = 100'000;
constexpr size_t kMaxRefineBytes = 65536;
constexpr size_t kMaxAppDataBytes = 4096;
constexpr int64_t kKeyRequestGapUs = 500'000;  // per viewer
constexpr size_t kMaxRecording = 16;

// The message must be at least kHeaderBytes long, as subspan has no bounds check of its own. The
// view points into the message and lives no longer than it.
ByteView payload_of(const Bytes& m) { return ByteView(m).subspan(proto::kHeaderBytes); }

}  // namespace

// Takes the voice lock, and note_clk2pic calls it with the shared state already held. Code that
// holds the voice lock must therefore not ask for owned(), or the two could deadlock.
std::optional<int64_t> Session::host_voice_delay(uint32_t host) {
  if (host == 0) return std::nullopt;
  std::lock_guard lock(voice_rx_->mutex);
  return voice_rx_->rx.playout_offset(host, clock_->now_us());
}

// Two clocks are in use: mono times local waiting and expiry, while now_us() is compared with the
// send stamps that peers put in their messages. Screen and camera pictures are queued in the
// outboxes under the shared lock and handed to the sink after it is released.
void Session::on_media(Bytes msg) {
  const auto h = proto::Header::parse(msg);
  // The range is checked before the cast to Kind below.
  if (!h || h->kind < 1 || h->kind > 13) return;
  const int64_t mono = clock_->now_us();
  switch (proto::Kind(h->kind)) {
    case proto::Kind::kVoice: {
      std::lock_guard lock(voice_rx_->mutex);
      voice_rx_->rx.push(h->peer, h->seq, h->send_us, payload_of(msg), mono, now_us());
      return;
    }
    case proto::Kind::kScreen: {
      const auto f = proto::parse_fragment(msg);
      if (!f) return;
      {
        auto own = owned();
        Shared& sh = own.sh;
        // Screen data counts only when it comes from the current host, and a host takes none
        // itself. The same rule guards refinements and parity.
        if (sh.ui.i_am_host || sh.ui.host == 0 || h->peer != sh.ui.host) return;
        sh.media.video_rx_bytes += msg.size();
        auto frames = sh.media.screen_asm.push(f->header, f->sub, f->chunk, mono);
        note_clk2pic(sh, frames);
      }
      // The media loop may be in its 250 ms rest; the wake cancels that wait so expiry and
      // missing-fragment checks resume promptly. The hook is empty while the loop is not running.
      if (wake_media_) wake_media_();
      hand_pictures();
      return;
    }
    case proto::Kind::kCamera: {
      const auto f = proto::parse_fragment(msg);
      if (!f) return;
      {
        auto own = owned();
        Shared& sh = own.sh;
        if (h->peer == sh.ui.me) return;
        auto it = sh.media.cam_asms.find(h->peer);
        if (it == sh.media.cam_asms.end()) {
          // Once 21 members have an assembler, a further member's camera fragments are dropped
          // until after_event frees a place.
          if (sh.media.cam_asms.size() >= MediaShared::kMaxCameras) return;
          it = sh.media.cam_asms.emplace(h->peer, std::make_unique<proto::FrameAssembler>()).first;
        }
        for (proto::Frame& frame : it->second->push(f->header, f->sub, f->chunk, mono)) {
          // Noted even without a sink, so the record of live cameras does not depend on who
          // displays them.
          sh.media.cam_seen[h->peer] = mono;
          if (video_sink_) camera_outbox_.emplace_back(h->peer, std::move(frame));
        }
      }
      if (wake_media_) wake_media_();
      hand_pictures();
      return;
    }
    case proto::Kind::kRefine: {
      const ByteView payload = payload_of(msg);
      {
        auto own = owned();
        Shared& sh = own.sh;
        if (sh.ui.i_am_host || payload.size() > kMaxRefineBytes || sh.ui.host == 0 || h->peer != sh.ui.host)
          return;
        if (!sh.media.transit.empty()) {
          // Both ages contain the offset between the host's clock and this one, so subtracting the
          // newest picture's transit cancels it. A refinement aged 140 ms after a picture aged 100
          // ms counts as 40 ms late.
          const double late = (double(now_us()) - double(h->send_us)) / 1000 - sh.media.transit.back().second;
          sh.media.late_ms = std::max(sh.media.late_ms, late);
        }
      }
      // The payload is a view into msg, so it is valid only during this call.
      if (video_sink_) video_sink_->refine(payload);
      return;
    }
    case proto::Kind::kParity: {
      const auto parsed = fec::FecSub::parse(payload_of(msg));
      if (!parsed) return;
      {
        auto own = owned();
        Shared& sh = own.sh;
        if (sh.ui.i_am_host || sh.ui.host == 0 || h->peer != sh.ui.host || !fec::parity_allowed()) return;
        sh.media.video_rx_bytes += msg.size();
        const proto::ParityParams params{parsed->fec.parity_count, parsed->fec.shard_len,
                                         parsed->fec.fragment_size, parsed->fec.last_size};
        // A parity shard can complete a picture, so its result takes the same timing and delivery
        // path as a screen fragment's.
        auto frames = sh.media.screen_asm.push_parity(*h, parsed->sub, params, parsed->shard, mono);
        note_clk2pic(sh, frames);
      }
      if (wake_media_) wake_media_();
      hand_pictures();
      return;
    }
    case proto::Kind::kInput:
    case proto::Kind::kPointer: on_input(msg); return;
    case proto::Kind::kAppData:
      if (h->peer == 0 || msg.size() - proto::kHeaderBytes > kMaxAppDataBytes) return;
      feed_translator(translate::pipeline::AppData{
          h->peer, std::vector<uint8_t>(msg.begin() + proto::kHeaderBytes, msg.end())});
      return;
    case proto::Kind::kSound:
      // Shared sounds play through the mixer, which keeps only announced sources.
      if (n_.mixer && h->peer != 0) n_.mixer->on_frame(h->peer, msg);
      return;
    default:
      // 6, 7 and 11 are never handled here.
      return;
  }
}

// Must run with the shared lock held. It strips the records from each completed picture, updates
// the timing figures, then either holds the picture until its release time or delivers it; the
// pictures are moved out of `frames`.
void Session::note_clk2pic(Shared& sh, std::vector<proto::Frame>& frames) {
  if (frames.empty()) return;
  MediaShared& m = sh.media;
  const int64_t mono = clock_->now_us();
  const uint64_t now = now_us();
  const std::optional<int64_t> v = host_voice_delay(sh.ui.host);
  const int64_t daw_sync = daw_sync_us_.load(std::memory_order_relaxed);
  for (proto::Frame& frame : frames) {
    // The crop record is recognised only at the very front of the bytes, so it is taken first.
    frame.crop = take_crop_prefix(frame.bytes);
    frame.damage = refine::take_damage(frame.bytes);
    if (auto sei = refine::take_sei(frame.bytes, refine::kClickEchoId)) {
      const auto echo = refine::ClickEcho::parse(*sei);
      // Only an echo of this member's own click counts. The test for a later `now` keeps the
      // unsigned subtraction from wrapping, and delays of 10 s or more are discarded.
      if (echo && echo->peer == sh.ui.me && now > echo->send_us) {
        const uint64_t d = now - echo->send_us;
        if (d >= 1 && d <= 9'999'999) {
          if (m.c2p.size() >= MediaShared::kMaxC2p) m.c2p.pop_front();
          m.c2p.emplace_back(double(d) / 1000, double(echo->delay_us) / 1000);
          ++m.c2p_count;
        }
      }
    }
    ++m.frames_received;
    // Signed, because the clocks may disagree: now 5,000,900 us against a send time of 5,100,200
    // us gives 5000 - 5100 = -100 ms.
    const double t = double(int64_t(now / 1000) - int64_t(frame.send_us / 1000));
    m.transit.emplace_back(mono, t);
    while (!m.transit.empty() && mono - m.transit.front().first > kTransitWindowUs) m.transit.pop_front();
    // The fastest picture of the last 10 s is the baseline, and lateness is the excess over it:
    // transits of 40, 42 and 95 ms make the last one 55 ms late. A constant clock offset cancels
    // out.
    double least = t;
    for (const auto& [at, ms] : m.transit) least = std::min(least, ms);
    // A repaired picture does not raise the lateness, though its transit still enters the window.
    if (!frame.repaired) m.late_ms = std::max(m.late_ms, t - least);
    const double us = least * 1000;
    // Converting a double outside the int64 range is undefined, so extreme values are pinned to
    // the limits.
    m.min_transit_us = us >= 9.2e18 ? INT64_MAX : us <= -9.2e18 ? INT64_MIN : int64_t(us);

    // The fixed offset, else the DAW link's delay (the music is what pictures wait for),
    // else the host's voice.
    std::optional<int64_t> sync = v;
    if (sh.sync_ms != 0) {
      sync = int64_t(sh.sync_ms) * 1000;
    } else if (daw_sync >= 0) {
      sync = daw_sync;
    }
    // A viewer in control gets pictures at once, since holding them back would delay the response
    // to its own input.
    if (!sh.ui.i_have_control && sync) {
      // Wide arithmetic: the send time is the peer's word.
      const __int128 r = std::max<__int128>(0, __int128(*sync) + m.min_transit_us + __int128(frame.send_us));
      // The release time is sync + least transit + send time. With 120 ms, 40 ms and a send time
      // of 1,000,000 us it is 1,160,000, so at 1,050,000 the picture is held for 110 ms. A past
      // time, one too far ahead or a full queue means immediate delivery.
      if (r > __int128(now) && r - __int128(now) < kMaxHoldAheadUs && m.held.size() < MediaShared::kMaxHeld) {
        m.held.emplace_back(uint64_t(r), std::move(frame));
        continue;
      }
    }
    // A picture that is not held pushes out all held ones first, even those not yet due, so the
    // order is kept.
    while (!m.held.empty()) {
      deliver_frame(sh, m.held.front().second, v, now);
      m.held.pop_front();
    }
    deliver_frame(sh, frame, v, now);
  }
}

// Needs the shared lock. With a sink present the frame is moved into the outbox, so the caller
// must not use it afterwards.
void Session::deliver_frame(Shared& sh, proto::Frame& frame, std::optional<int64_t> voice_delay, uint64_t now) {
  MediaShared& m = sh.media;
  const double lag = (double(now) - double(frame.send_us)) / 1000;
  m.lag_ms.push_back(lag);
  // Positive when the picture trails the voice: a lag of 180 ms against a voice delay of 150 ms
  // records 30.
  if (voice_delay) m.av_ms.push_back(lag - double(*voice_delay) / 1000);
  // Both lists are emptied together, which bounds their memory if nothing collects the samples.
  if (m.lag_ms.size() > kMaxLagSamples) {
    m.lag_ms.clear();
    m.av_ms.clear();
  }
  sh.viewer_geometry_gen = frame.geometry;
  if (video_sink_) screen_outbox_.push_back(std::move(frame));
}

// Called after the callers' owned() blocks have ended, so the sink does its work without holding
// up the shared state. The outboxes belong to the session's strand.
void Session::hand_pictures() {
  QV_DCHECK_SEQUENCE(sequence_);
  if (!video_sink_) return;
  for (const proto::Frame& frame : screen_outbox_) video_sink_->frame(frame);
  for (const auto& [peer, frame] : camera_outbox_) video_sink_->camera(peer, frame);
  screen_outbox_.clear();
  camera_outbox_.clear();
}

// One pass of the media loop: expire what waited too long, collect missing fragments and deliver
// what expiry yielded. The network requests go out after the lock is released.
void Session::pump_receive() {
  // Bounded to 10-1000 ms, so an RTT of 0 does not collapse the waiting times and a huge one does
  // not stretch them.
  const int64_t rtt_us = int64_t(std::clamp<uint64_t>(path_rtt_ms(), 10, 1000)) * 1000;
  const bool datagram_up = sender_.datagram_path().up.load(std::memory_order_acquire);
  const int64_t mono = clock_->now_us();
  bool key_needed = false;
  uint32_t host = 0;
  std::vector<proto::FrameAssembler::Nack> nacks;
  {
    auto own = owned();
    Shared& sh = own.sh;
    if (sh.ui.i_am_host || sh.ui.host == 0) return;
    host = sh.ui.host;
    const int64_t hold = sh.media.screen_asm.hold_for(rtt_us, mono);
    auto expired = sh.media.screen_asm.expire(mono, hold);
    // Missing fragments are asked for over the datagram path only: over the relay's
    // stream nothing is lost in transit.
    if (datagram_up) nacks = sh.media.screen_asm.nacks(mono, rtt_us * 3 / 2 + 20'000, hold);
    // Cameras only expire: their losses lead to no NACK and no key frame request.
    for (auto& [peer, cam] : sh.media.cam_asms) {
      const int64_t cam_hold = cam->hold_for(rtt_us, mono);
      (void)cam->expire(mono, cam_hold);
    }
    if (expired.key_frame_needed) {
      // Counts at most one loss per pass, however many pictures expired in it.
      ++sh.media.frames_lost;
      key_needed = true;
    }
    note_clk2pic(sh, expired.frames);
  }
  hand_pictures();
  send_nacks(host, nacks);
  if (key_needed) request_keyframe();
}

// Chooses the media loop's pace: true keeps the 5 ms steps, false lets it rest. Held pictures must
// count, because release_video is driven by that loop.
bool Session::media_busy() {
  auto own = owned();
  const Shared& sh = own.sh;
  const MediaShared& m = sh.media;
  if (!m.held.empty() || !m.cam_asms.empty() || sh.ui.screen_on) return true;
  return m.screen_asm.partial_count() > 0 || (m.screen_asm.next() && m.screen_asm.awaiting_key());
}

// The shared lock is dropped while the voice delay is looked up, so the queue is examined afresh
// afterwards. Only the front is tested, so a picture never overtakes one queued before it.
void Session::release_video() {
  const uint64_t now = now_us();
  uint32_t host = 0;
  {
    auto own = owned();
    if (own.sh.media.held.empty()) return;
    host = own.sh.ui.host;
  }
  const auto v = host_voice_delay(host);
  {
    auto own = owned();
    MediaShared& m = own.sh.media;
    while (!m.held.empty() && m.held.front().first <= now) {
      deliver_frame(own.sh, m.held.front().second, v, now);
      m.held.pop_front();
    }
  }
  hand_pictures();
}

// True means the message is dealt with, even when it was ignored; false makes on_net_event pass it
// to on_control.
bool Session::on_media_control(const Json& m) {
  const std::string t = read::str(m, "t");
  if (t != "screen" && t != "kf_request" && t != "rx_stats" && t != "rec" && t != "rec_denied") return false;
  if (!relay_form(t, m)) return false;  // a member's forgery: on_control drops it
  bool publish = false;
  {
    auto own = owned();
    Shared& sh = own.sh;
    UiState& ui = sh.ui;
    const int64_t mono = clock_->now_us();
    const uint32_t from = read::u32(m, "peer");
    if (t == "screen") {
      // Only the current host announces the shared screen.
      if (ui.host == 0 || from != ui.host || ui.i_am_host) return true;
      ScreenNote note = read_screen_note(m);
      ui.screen_on = note.on;
      ui.screen_w = note.w;
      ui.screen_h = note.h;
      ui.screen_label = std::move(note.label);
      ui.screen_os = std::move(note.os);
      ui.screen_daw = std::move(note.daw);
      ui.screen_paused = std::move(note.paused);
      // Partial and held pictures of the ended share must not appear in the next one.
      if (!ui.screen_on) {
        sh.media.reset_screen();
        sh.viewer_geometry_gen = 0;
      }
      publish = true;
    } else if (t == "kf_request") {
      if (!sharing_.load(std::memory_order_relaxed)) return true;
      auto& asked = sh.media.keyframe_asked;
      const auto it = asked.find(from);
      // An ignored request does not move the stored time, so a viewer asking at 0, 200 and 600 ms
      // is counted at 0 and 600.
      if (it != asked.end() && mono >= it->second && mono - it->second < kKeyRequestGapUs) return true;
      // A full table is emptied rather than refusing newcomers; the forgotten viewers may then be
      // counted again at once.
      if (it == asked.end() && asked.size() >= MediaShared::kMaxViewers) asked.clear();
      asked[from] = mono;
      ++sh.media.keyframe_asks;
      // Only a flag is raised, so several requests before it is read merge into one key frame.
      keyframe_wanted_.store(true, std::memory_order_release);
    } else if (t == "rx_stats") {
      const auto r = read_rx_stats(m);
      if (!r) return true;
      MediaShared& md = sh.media;
      // A full table still accepts updates from viewers already in it; only new ones are turned
      // away.
      auto room = [&](const auto& map) { return map.size() < MediaShared::kMaxViewers || map.contains(r->peer); };
      // Stored even when the report has no viewport, so an earlier one does not linger.
      if (room(md.viewports)) md.viewports[r->peer] = {mono, r->report.viewport};
      if (r->report.refine && room(md.refine_seen)) md.refine_seen[r->peer] = mono;
      if (r->fec && room(md.fec_seen)) md.fec_seen[r->peer] = mono;
      if (room(md.viewer_reports)) md.viewer_reports[r->peer] = r->report;
    } else if (t == "rec") {
      const uint32_t peer = read::u32(m, "peer");
      if (peer != 0) {
        const bool on = read::boolean(m, "on");
        // The old entry goes first, so a repeated "on" does not list a member twice.
        std::erase_if(ui.recording, [&](const MemberRef& e) { return e.peer == peer; });
        if (on && ui.recording.size() < kMaxRecording) {
          ui.recording.push_back({peer, read::i64(m, "uid"), clean_name(read::str(m, "name"), 64)});
        }
        if (peer == ui.me) {
          ui.my_rec = on;
          ui.rec_note.clear();
        }
      }
      publish = true;
    } else {  // rec_denied
      ui.my_rec = false;
      const Json* reason = read::field(m, "reason");
      ui.rec_note = reason != nullptr && reason->is_string()
                        ? qv_base::first_chars(reason->get<std::string>(), 160)
                        : "Recording is not allowed.";
      // Without this the next welcome would announce the refused recording again.
      want_rec_.store(false, std::memory_order_relaxed);
      publish = true;
    }
  }
  if (publish) notify_ui();
  return true;
}

// Runs after each welcome and control message, when the member list may have changed: it drops the
// records of members no longer listed and ends a share that lost its host role or its lock.
void Session::after_event() {
  const bool screen_locked = locks().first;
  bool lost_host = false, lost_lock = false;
  {
    auto own = owned();
    Shared& sh = own.sh;
    MediaShared& m = sh.media;
    auto listed = [&](uint32_t peer) {
      return std::any_of(sh.ui.peers.begin(), sh.ui.peers.end(),
                         [&](const PeerView& p) { return p.peer == peer; });
    };
    std::erase_if(m.cam_asms, [&](const auto& e) { return !listed(e.first); });
    std::erase_if(m.cam_seen, [&](const auto& e) { return !listed(e.first); });
    std::erase_if(m.keyframe_asked, [&](const auto& e) { return !listed(e.first); });
    if (sharing_.load(std::memory_order_relaxed)) {
      lost_host = !sh.ui.i_am_host;
      lost_lock = screen_locked || !sh.ui.sharing;
    }
  }
  // Called once the shared lock is released. When both were lost, the host role is the reason
  // given.
  if (lost_host || lost_lock) end_share(lost_host ? "host" : "lock");
}

}  // namespace qv_engine::session
