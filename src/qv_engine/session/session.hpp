#pragma once
// session: one live session on the service's relay, the object that joining a room
// creates. It opens the relay link, keeps the roster and the UI state record, speaks the
// JSON control vocabulary, and runs three tasks on the asynchronous runtime (the event
// loop, the 50 ms control loop with its 500 ms full tick, the 5 ms media loop) and two
// named threads ("qv-sound-mix", "qv-encoder"). Its state text moves "connecting" ->
// "live" -> "reconnecting" -> "live" ... -> "stopped".
//
// Ownership: start() returns the session shared by reference count; each task holds a
// reference until it ends, the two threads hold none (they see only what they use).
// leave() takes everything down and returns once every task and thread has ended.
//
// Threads: the session's state (`Shared`) has one owner, the session strand on which the
// three tasks run (for a session made by assemble(), the first thread that touches it).
// Every change goes through owned(), which debug builds check against that sequence. The
// application's threads call the public methods: the commands that change state or send
// are handed to the owner (run_owned: posted onto the strand, never waited for); those
// that answer a value read a locked copy (read_locked()) or an atomic. The encoder, the
// sound-mix and the audio threads only read `Shared` under its lock, and keep what they
// write (key-frame wish, send geometry, camera counters, microphone level) in their own
// atomics or behind their own mutexes. Neighbours (the voice input, the mixer,
// the gains, the translator, the encrypted room, the picture sink) are driven from the
// owner with no session lock held; the control gate is part of the state. Lock order:
// `shared` first, then at most one of the voice receiver, the diagnostics buffer or the
// send lanes. The notifier is called from the owner with no session lock held.

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "qv_engine/audio/voice.hpp"
#include "base/thread.hpp"
#include "qv_engine/session/diag.hpp"
#include "qv_engine/session/diag_tick.hpp"
#include "qv_engine/session/media.hpp"
#include "qv_engine/video/encode_loop.hpp"
#include "qv_engine/net/link_rules.hpp"
#include "qv_engine/net/net.hpp"
#include "qv_engine/rt/sequence_checker.hpp"
#include "qv_engine/proto/input.hpp"
#include "qv_engine/quic/quic.hpp"
#include "qv_engine/session/ports/neighbours.hpp"
#include "qv_engine/session/ports/sound_send.hpp"
#include "qv_engine/session/ports/ui_state.hpp"
#include "qv_engine/translate/dub.hpp"
#include "qv_engine/translate/pipeline.hpp"

namespace qv_engine::runtime {
class Runtime;
}
namespace qv_engine::net {
class Link;
struct LinkStats;
class TokenSource;
struct Event;
struct CloseReason;
struct LinkStats;
}  // namespace qv_engine::net
namespace qv_engine::voice {
class VoiceTx;
class VoiceRx;
}  // namespace qv_engine::voice
namespace qv_engine::musicsend {
class SoundOutput;
}

namespace qv_engine::session {

struct PathFigures;
struct LinkFigures;
struct MediaTickPlan;
struct MediaStepOut;
struct RateFigures;
struct EncodeReading;

// What the join command hands start().
struct StartParams {
  std::string cid;
  std::string proxy;
  uint32_t sync_ms = 0;
  bool aec = true;
  bool low_delay = false;
  bool open_daw = true;
  video::Quality quality = video::Quality::kAuto;  // the screen quality preference
  video::EncoderFactory encoder_factory;           // empty: the software encoder
  // The relay link's and the QUIC media path's time limits: the product's unless a test
  // shortens them.
  net::LinkLimits link_limits{};
  quic::Limits quic_limits{};
};

// --- Remote control: requests and notes ---
// The remote-control request record. Instants are the session clock's monotonic µs.
struct ControlRequests {
  std::map<uint32_t, int64_t> received;  // host side: peer -> when its latest request came
  uint64_t ttl_s = 0;                    // the own request's time to live; 60 until told
  std::optional<int64_t> sent_at_us;     // the own request; none when there is none
  // Host side: the viewer this member last granted control (0: none). The relay names a
  // holder to the host only after its grant, so any other holder is not the relay's word.
  uint32_t granted = 0;
};

// One step of the request timers, every session tick, with `shared` locked: the own
// request's countdown and expiry, and the host's 65 s limit on waiting requests. True
// when the own request has just timed out (the caller then sends "control_cancel").
bool tick_ctrl(ControlRequests& requests, UiState& ui, int64_t now_us);
// The relay's request messages ("control_denied", "control_request",
// "control_request_sent", "control_request_ended", "control_request_cancel"); other
// types are ignored.
void apply_ctrl_msg(ControlRequests& requests, UiState& ui, std::string_view type, const nlohmann::json& message,
                    int64_t now_us);
// The note left when control ends, for the former holder, the host, or nobody.
std::string control_end_note(std::string_view reason, std::string_view they, bool was_me, bool host,
                             std::string_view host_name);
// --- end remote control ---

// --- Shared sounds, transport and back-to-back ---
// Control characters dropped, at most 40 characters, trimmed; "Computer sound" when empty.
std::string clean_sound_label(std::string_view text);
// The value of `key` when it holds any JSON number.
std::optional<double> number_at(const nlohmann::json& message, std::string_view key);

// When a back-to-back hand-over starts and how long its crossfade lasts.
struct B2bPlan {
  double in_ms = 0;
  double fade_ms = 0;
  std::string at;  // "bar", "beat" or "now": what the start is aligned to
  bool operator==(const B2bPlan&) const = default;
};
// The plan for `bars` bars from the DAW transport `sent` at `sent_at_us` (bar plan), else
// the shared sound's tempo (beat plan), else at once. Pure.
B2bPlan plan_b2b(uint32_t bars, const std::optional<std::pair<TransportView, int64_t>>& sent,
                 const std::optional<SoundTempo>& sound, int64_t now_us);
// --- end shared sounds ---

// The link's quality as the service's reports and the relay choice see it.
struct QualitySample {
  std::optional<uint32_t> jitter_ms;  // with two round trips or more
  double loss_pct = 0;                // 0 to 100, one decimal
  uint32_t rtt_ms = 0;                // at most 60000
  bool operator==(const QualitySample&) const = default;
};
// The sample from the link's newest round trips (newest first), the QUIC path's loss
// (per mille, while it is up) and round trip (0: none), and the voice frames decoded
// and lost since the previous sample. Pure.
QualitySample make_quality_sample(std::span<const uint32_t> rtts_newest_first, std::optional<uint64_t> quic_loss,
                                  uint64_t quic_rtt_ms, uint64_t decoded, uint64_t lost);

// The page's rendering figures of the shared screen, as the application hands them over.
struct ViewStats {
  uint32_t w = 0, h = 0;  // the size rendered
  double fps_decoded = 0, decode_ms = 0, fps_rendered = 0;
};

// Where the session stands; the UI record's status text is its projection.
enum class Phase { kConnecting, kLive, kReconnecting, kStopped };
// "connecting", "live", "reconnecting", "stopped".
std::string_view phase_text(Phase phase);

// The session's mutable state. The owning sequence changes it (Session::owned()); other
// threads read it under its mutex (Session::read_locked()).
struct Shared {
  Phase phase = Phase::kConnecting;
  UiState ui;
  std::map<uint32_t, uint32_t> peer_conns;  // peer -> connection id of the last roster
  bool relay_screen_lock = false;           // the room's own lock pair
  bool relay_control_lock = false;
  std::map<uint32_t, float> volumes;  // playback volume by peer
  uint32_t sync_ms = 0;
  ControlRequests control_requests;
  uint32_t viewer_geometry_gen = 0;
  uint64_t copy_seq = 0;  // number of the last UI copy handed out
  std::shared_ptr<ControlGate> gate;

  // ---- media (received pictures, the sharer's viewers, the send plan)
  MediaShared media;
  // ---- end media

  // --- Host, hands and remote control ---
  std::map<uint32_t, int64_t> host_ask_times;  // asker peer -> arrival (monotonic µs)
  std::optional<int64_t> host_ask_sent_at_us;  // when the relay confirmed the own ask
  // The last accepted pointer message: (sender, sequence).
  std::optional<std::pair<uint32_t, uint32_t>> last_pointer;
  uint32_t latency_log_count = 0;  // full ticks, for the latency log line
  // --- end host, hands and remote control ---

  // The host update: `host`, `host_name`, `i_am_host`, the gate's host flag (a change
  // resets the gate) and, for a member who just lost the role, the end of its sharing.
  void set_host(uint32_t host, std::string name);
  // Moves to `p` and sets the UI record's status text from it.
  void set_phase(Phase p);
};

// What a relay "welcome" says, read without touching the session (read_welcome); the
// session applies it in on_welcome. `peers` and `b2b` point into the welcome read.
struct WelcomeRecord {
  uint32_t peer = 0;
  uint32_t conn = 0;
  std::string role;  // "musician" when absent
  bool can_host = false;
  bool can_talk = false;  // "talk", or can_host when absent
  bool host_lock = false;
  std::string min_app;
  bool screen_lock = false;  // the room's lock pair
  bool control_lock = false;
  uint32_t host = 0;
  const nlohmann::json* peers = nullptr;  // the "peers" value, when present
  const nlohmann::json* b2b = nullptr;    // the "b2b" plan, when it is an object
  bool screen_on = false;
  uint32_t screen_w = 0;
  uint32_t screen_h = 0;
  std::string screen_label;
  uint32_t control_holder = 0;
  bool mute_all = false;
  std::string sound_policy;
  uint32_t watchers = 0;
  struct Sound {
    uint32_t peer = 0;
    std::string name;
    std::string label;
  };
  std::vector<Sound> sounds;  // announced sources of other members, in order
};
WelcomeRecord read_welcome(const nlohmann::json& welcome);

// The session's voice receiver behind its own mutex.
struct VoiceRxSlot {
  explicit VoiceRxSlot(bool low_delay) : rx(low_delay) {}
  std::mutex mutex;
  voice::VoiceRx rx;  // guarded by mutex
};
// The roster's view of that receiver (levels, members who left, reconnects).
std::shared_ptr<VoiceIn> own_voice_in(std::shared_ptr<VoiceRxSlot> slot);

struct StartError {
  std::string text;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Notifier = std::function<void(const UiState&)>;

  // Builds the session, starts the relay link and launches the tasks and threads.
  // `make_voice_tx` makes the microphone path (the real one unless a test says
  // otherwise); its failure, or a failure to start "qv-encoder", stops everything already
  // started and is returned. `clock` is the one time source of the session and its link;
  // it must outlive both.
  using VoiceFactory = std::function<std::expected<std::unique_ptr<voice::VoiceTx>, std::string>(bool aec)>;
  [[nodiscard]] static std::expected<std::shared_ptr<Session>, StartError> start(
      runtime::Runtime& rt, StartParams params, std::shared_ptr<net::TokenSource> tokens, Neighbours neighbours,
      Notifier on_state, VoiceFactory make_voice_tx = {},
      const qv_base::Clock& clock = qv_base::SystemClock::instance());

  // A session with no link, tasks or threads: the state, roster and vocabulary alone,
  // sending into `sender`. For tests of those parts and for tools.
  [[nodiscard]] static std::shared_ptr<Session> assemble(StartParams params, Neighbours neighbours,
                                                         Notifier on_state, net::Sender sender,
                                                         const qv_base::Clock& clock);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Leaves the room and takes the session down: the link leaves, and once its final
  // close arrives (or 5 s have passed) every task and thread has ended. Blocks: call it
  // from an application thread or the runtime's blocking pool, never from a runtime io
  // thread (debug builds assert it). Safe to call twice.
  void leave();
  // The same for a task on the runtime (the dispatcher's commands): leave() runs on the
  // runtime's blocking pool and the task resumes when it has returned. Only for a
  // session made by start().
  boost::asio::awaitable<void> leave_async();

  // A copy of the UI record as it stands, read under the lock (any thread), with the
  // microphone level folded in. After a command from another thread of a started session,
  // the change shows once the strand has run it.
  UiState state() const;
  // The session's one time source: media stamps and every decision read it.
  const qv_base::Clock& clock() const { return *clock_; }
  // The session clock in microseconds (never below 0), and in milliseconds.
  uint64_t now_us() const { return uint64_t(std::max<int64_t>(clock_->now_us(), 0)); }
  uint64_t clock_ms() const { return now_us() / 1000; }
  // Refreshes the derived fields and hands a numbered copy to the notifier, in the owning
  // sequence (posted there from any other thread).
  void notify_ui();
  // (screen locked, control locked): the token source's locks ORed with the room's; a
  // locked read, any thread.
  std::pair<bool, bool> locks() const;
  // Locked reads, any thread.
  bool mic_live() const;
  void dismiss_note();
  int64_t host_uid() const;
  bool daw_plugin_playing() const;

  // One event of the relay link; runs on the event-loop task.
  void on_net_event(net::Event event);
  // One received control message (a JSON value).
  void on_control(const nlohmann::json& message);
  void on_welcome(const nlohmann::json& welcome);
  // A drop of the link; `relay_moved`: its typed reason was a move of the room to another
  // relay (the text is only shown).
  void on_down(std::string_view reason, bool relay_moved);
  void on_closed(std::string text);
  // What a new roster asks of the neighbours, handed to them with no session lock held.
  struct RosterChange {
    std::vector<uint32_t> keep;       // members with a connection (voice receiver, mixer)
    std::vector<uint32_t> restarted;  // members whose connection changed (voice receiver)
    std::vector<uint32_t> ids;        // every listed member (translator)
  };
  // Rebuilds the roster from a "peers" value; `shared` is already locked. Nothing when
  // the value is not a list.
  [[nodiscard]] static std::optional<RosterChange> apply_peers(Shared& shared, const nlohmann::json& peers);
  void roster_to_neighbours(RosterChange change);

  // Queues a control message (a JSON object) on lane 0, keys in byte order.
  void send_control(const nlohmann::json& message) const;
  void send_point(uint16_t x, uint16_t y, std::string_view tag) const;
  // Records a diagnostics event under the buffer's lock.
  void diag_event(std::string_view kind, std::string_view detail);
  std::pair<std::vector<diag::Sample>, std::vector<diag::DiagEvent>> diag_recent() const;
  // The uploader's side of the buffer: take the pending rings, and return them after a
  // failed upload that may be retried.
  std::pair<std::vector<diag::Sample>, std::vector<diag::DiagEvent>> diag_take_pending();
  void diag_put_back(std::vector<diag::Sample> samples, std::vector<diag::DiagEvent> events);

  // --- Host, speaking and hands (application commands; each runs in the owning sequence
  // and queues its message on lane 0) ---
  void raise_hand(bool up);
  void dismiss_hand(uint32_t peer);
  void lower_all_hands();
  void grant_speak(int64_t uid, bool allow);
  void voice_permit(int64_t uid, bool allow);
  void set_muted(bool muted);
  void set_ptt_mode(bool on);
  // Called every 15 ms with the push-to-talk key; announces only changes.
  void set_ptt_held(bool held);
  void mute_all(bool on);
  void host_request();
  // Ends this member's share first, then gives the role back.
  void host_release();
  void host_ask();
  void give_host(uint32_t peer);
  void dismiss_host_ask(uint32_t peer);

  // --- Remote control ---
  void request_control();
  void cancel_control_request();
  // Grants control of this member's shared screen. Sends the grant only when the gate
  // took the holder (this member hosts and shares, peer is not 0); otherwise it leaves a
  // note for the page and returns false. The owner decides; a caller outside the owning
  // sequence of a started session gets the gate's condition as it stands when called.
  bool allow_control_scoped(uint32_t peer, bool mouse_only);
  void deny_control(uint32_t peer);
  void revoke_control(std::string_view reason);
  // The controller's keyboard and mouse events (sent from the calling thread after a
  // locked read): kind 3 on lane 1 (everything but the
  // pointer, at most 32), kind 9 on lane 6 (the list's final pointer move).
  void send_input(std::span<const proto::InputEvent> events);
  // The host's pointer in the shared area (0..65535 each), or none when it left it.
  void send_cursor(std::optional<std::array<uint16_t, 2>> pos);
  // The local Escape check of the 50 ms control loop; true when it just ended control
  // (the caller then sends "control_revoke" with "esc").
  bool poll_escape();
  // The request timers of the 500 ms tick; queues "control_cancel" for an expired request.
  void tick_control();
  // One received remote-input message, header included (kinds 3 and 9), for the gate.
  void on_input(ByteView message);
  // When the last accepted keyboard-and-button message arrived (now_us() base; 0 = never).
  uint64_t last_input_us() const { return last_input_us_.load(std::memory_order_relaxed); }
  // A controller's input that the next encoded picture carries back (the screen
  // encoder takes it).
  struct ClickArrival {
    uint64_t send_us = 0;  // on the controller's clock
    uint32_t peer = 0;
    uint64_t arrival_us = 0;  // now_us() base
  };
  std::optional<ClickArrival> take_click_echo();

  // --- Shared sounds, transport and back-to-back ---
  // Starts sharing a sound when the room's rule lets this member; any earlier sound of
  // this member ends first. A refusal leaves a sound already shared untouched.
  [[nodiscard]] std::expected<void, std::string> start_sound(SoundStart start);
  void stop_sound();
  std::shared_ptr<SoundSend> my_sound() const;
  void stop_peer_sound(uint32_t peer);
  void set_sound_policy(std::string_view who);
  void set_sound_volume(uint32_t peer, bool muted, float volume);
  // A member's voice volume, 0 to 2.
  void set_volume(uint32_t peer, float volume);
  // Records the DAW transport and sends it to the room.
  void send_transport(const TransportView& transport);
  B2bPlan b2b_plan(uint32_t bars) const;
  // Plans a hand-over, asks the relay for it and returns what the start is aligned to.
  std::string b2b_hand(uint32_t bars);
  void b2b_start(uint32_t peer);
  void b2b_stop();
  // The cue switch: while on, this member hears both performers of a hand-over at full
  // level (the room still hears the crossfade). An atomic store; any thread.
  void set_b2b_cue(bool on);

  // --- The full tick's panel rows and diagnostics ---
  // The connection panel's rows, the DAW note and label, the sound views and the host's
  // voice sync delay, rebuilt from current figures.
  void tick_detail();
  // The tick's diagnostics events and, every fourth tick, its sample.
  void tick_diag();
  // The voice output queue depth; the application's voice output thread stores it.
  void set_voice_out_ms(uint64_t ms) { voice_out_ms_.store(ms, std::memory_order_relaxed); }
  // --- end of the feature commands ---

  const net::Sender& sender() const { return sender_; }
  // The link's quality now; none while the relay link is not connected. Takes no lock
  // of the shared state (the application's watch thread calls it every 5 s).
  std::optional<QualitySample> quality_sample();
  // Stores the page's latest rendering figures; the diagnostics use them for 5 s.
  void set_view_stats(const ViewStats& stats);
  // The user's fast-path switch: the QUIC media path on or off (no session lock taken).
  // The application calls it right after joining and whenever the setting changes.
  void set_quic_enabled(bool on);
  // The link's QUIC media path; none for a session without a link.
  std::shared_ptr<quic::QuicCtl> quic_path() const { return quic_; }
  // Counters that tests and the tick read: full ticks and media-loop intervals run.
  uint64_t full_ticks() const { return full_ticks_.load(std::memory_order_relaxed); }
  uint64_t media_intervals() const { return media_intervals_.load(std::memory_order_relaxed); }

  // ---- media: voice, received media, screen and camera sending, the full tick
  // One 20 ms voice step on the application's voice-audio thread: cleans `mic` in place,
  // sends it while the microphone is live, and returns the room's voices and the dubbed
  // speech to play. `extra` is what the device also plays (an echo reference only). The
  // audio path never waits on a lock held by slower work.
  struct AudioOut {
    voice::Block voices;
    voice::Block dub;
  };
  void audio_tick_dub(std::span<float, voice::kBlockSamples> mic, const voice::Block* extra, AudioOut& out);
  // Application data to the other members (at most 4076 bytes; longer is dropped).
  void send_appdata(Bytes data);
  // The live translator (translation.cpp). With a sender: keeps it and, once this member's
  // id is known, tells it the identity and the members. Without: forgets it, clears the
  // dubbing bus and brings every member's voice back to full gain.
  void attach_translator(std::optional<translate::pipeline::InputSender> tx);
  // One message to the translator; dropped when the slot is busy or empty.
  void feed_translator(translate::pipeline::Input in);
  // The dubbing bus that the session's audio plays; handed to the translator it starts.
  std::shared_ptr<translate::dub::DubBus> dub_bus() const { return dub_bus_; }
  // Asks the relay to record (or stop recording) this member; `my_rec` waits for its answer.
  void set_rec(bool on);
  void set_video_sink(std::shared_ptr<VideoSink> sink);
  // The playback of the shared sounds at the output device's rate; none without a mixer.
  // Each call makes a new one (the output callback owns it).
  std::unique_ptr<musicsend::SoundOutput> music_output(double rate) const;
  // The user's shorter-delay switch: the voice receiver's and the DAW sound's playout.
  void set_low_delay(bool on);
  // The recorder's tap of this member's own encoded screen pictures (access unit, key
  // flag, width, height), called on the encoder thread; none removes it. While a tap is
  // installed the whole picture is encoded, never a crop of it.
  using RecordTap = std::function<void(ByteView, bool, uint32_t, uint32_t)>;
  void set_record_video(std::optional<RecordTap> tap);
  // One received binary message (opened first in an encrypted room).
  void on_media(Bytes message);
  // The media loop's two steps, every 5 ms: NACKs and expiries, then held pictures due.
  void pump_receive();
  void release_video();
  // Whether the media loop has work in hand (a picture arriving or held, a key frame
  // awaited, a share or a camera under way); without any it rests until a picture comes.
  bool media_busy();
  // Starts sharing the screen: refused (with the reason) under a screen lock or without
  // the host role, as the state stands when called; the owner then starts the share. A
  // role lost in between ends it as the session's own end of a share does (set_on_share_lost).
  std::expected<void, std::string> start_share_with(std::string label, uint32_t w, uint32_t h,
                                                    std::optional<std::string> daw = std::nullopt);
  void stop_share();
  // Called with the reason ("host", "lock") when the session ends the share by itself; the
  // application stops its capture. Any thread; called with no session lock held.
  void set_on_share_lost(std::function<void(std::string_view)> on_lost);
  // The capture output: the newest picture replaces one still waiting.
  void push_screen_frame(ByteView pixels, uint32_t width, uint32_t height, uint32_t stride);
  void set_screen_paused(std::string reason);
  // The sharer's own note on its share (UiState::share_note); start_share_with empties it.
  void set_share_note(std::string note);
  void set_quality(video::Quality q);
  void want_keyframe();
  void request_keyframe();
  void set_view(uint32_t w, uint32_t h, std::optional<video::Viewport> rect);
  void send_camera(ByteView data, bool key, uint32_t w, uint32_t h);
  void camera_off();
  // The full tick (every 500 ms): link figures, viewer and sharer statistics, the send
  // plan and rate control step, the footer and its grading. Takes and replaces the
  // loop's previous byte totals.
  void tick(uint64_t& prev_sent, uint64_t& prev_received);
  // The end-to-end step of every 50 ms interval: the link's upkeep messages go out, and
  // with `every_tenth` its status view replaces the UI state's when it changed. Nothing
  // in a plain room.
  void tick_e2e(bool every_tenth);
  // An end-to-end room carries only sealed voice and application data: no screen,
  // camera or remote input is sent or received. A session with a link is audio-only
  // until the link has found its room in the clear.
  bool audio_only() const { return n_.e2e != nullptr && !n_.e2e->plain(); }
  static constexpr std::string_view kAudioOnlyText =
      "This session is end-to-end encrypted: it carries voice and messages only, so the screen can't be shared.";
  // Why a session without an end-to-end link sends nothing in a room that is encrypted
  // (the join refuses such a room with the same words).
  static constexpr std::string_view kNoDeviceKeyText =
      "This session is end-to-end encrypted, but this computer's encryption key could not be loaded or stored";
  // Read by tests and the benchmark.
  uint64_t frames_sent() const { return frames_sent_.load(std::memory_order_relaxed); }
  bool parity_on() const { return parity_on_.load(std::memory_order_relaxed); }
  SendTuning send_tuning() const;
  // A copy of the media side of the shared state's counters (tests).
  struct MediaCounts {
    uint64_t frames_received = 0, frames_lost = 0, video_rx_bytes = 0, c2p_count = 0, keyframe_asks = 0;
    size_t cameras = 0, held = 0;
    uint64_t target_width = 0;
    proto::FrameAssembler::Counters screen;
    std::optional<video::Crop> crop;  // the part of the own screen that is sent
  };
  MediaCounts media_counts() const;
  // ---- end media

  // Bookkeeping of the running tasks, shared with them so that a task can report its
  // end after it has dropped its session reference.
  struct Tasks {
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;  // guarded by mutex
    void begin();
    void end();
  };
  // The relay link as the session uses it after start: leave only.
  struct LinkPort {
    virtual ~LinkPort() = default;
    virtual void leave() = 0;
  };

 private:
  friend struct LinkAdapter;
  friend struct Loops;

  Session(StartParams params, Neighbours neighbours, Notifier on_state, net::Sender sender,
          const qv_base::Clock& clock);

  bool stopped() const;
  void close_frame_slot();

  // ---- ownership of `shared_`
  // Runs `job` in the owning sequence: at once when the caller already runs in it or the
  // session was assembled (the caller's thread owns it then), else posted onto the
  // session strand. Never waits for the job.
  void run_owned(std::function<void()> job);
  // The owner's write access: debug builds assert the owning sequence; the lock is held
  // so that readers on other threads see whole changes.
  struct OwnedShared {
    std::unique_lock<std::mutex> lock;
    Shared& sh;
  };
  [[nodiscard]] OwnedShared owned();
  // Read access from any thread: nothing may change through it.
  struct LockedShared {
    std::unique_lock<std::mutex> lock;
    const Shared& sh;
  };
  [[nodiscard]] LockedShared read_locked() const;
  // Posts a job onto the session strand; set by launch(), empty for an assembled session.
  std::function<void(std::function<void()>)> post_to_strand_;
  // Folds the values other threads keep (the microphone level) into a copy of the UI record.
  void fold_outside(UiState& ui) const;
  // notify_ui's body, in the owning sequence.
  void publish_ui();
  // set_screen_paused's and set_view's bodies, in the owning sequence.
  void pause_screen(const std::string& reason);
  void view_to(uint32_t w, uint32_t h, std::optional<video::Viewport> rect);
  // Launches the three tasks and the two threads.
  std::expected<void, StartError> launch(runtime::Runtime& rt);
  void wait_down();

  StartParams params_;
  Neighbours n_;
  Notifier on_state_;
  net::Sender sender_;
  const qv_base::Clock* clock_;
  runtime::Runtime* runtime_ = nullptr;
  std::shared_ptr<net::TokenSource> tokens_;

  mutable std::mutex shared_mutex_;
  Shared shared_;  // written by the owning sequence only (owned()), under shared_mutex_

  std::mutex voice_tx_mutex_;
  std::unique_ptr<voice::VoiceTx> voice_tx_;  // guarded by voice_tx_mutex_

  mutable std::mutex diag_mutex_;
  diag::DiagBuf diag_buf_;  // guarded by diag_mutex_

  bool welcomed_ = false;  // the owner's alone; set at the first welcome

  std::mutex link_mutex_;
  std::unique_ptr<LinkPort> link_slot_;  // guarded by link_mutex_

  // The one-picture slot between capture and the encoder thread; closing it ends the thread.
  std::shared_ptr<video::FrameSlot> frame_slot_ = std::make_shared<video::FrameSlot>();
  // The newest picture captured before the share was on: a capture starts before the
  // session shares, and a still screen gives its picture only a few times, which the
  // encoder drops while the share is not yet on. The share hands it on when it begins.
  std::mutex early_frame_mutex_;
  std::optional<video::CapturedFrame> early_frame_;  // guarded by early_frame_mutex_
  // Raised with the state text "stopped"; the sound-mix thread watches it.
  std::shared_ptr<std::atomic<bool>> stopped_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
  // The owner of the session's event handling: the session strand once launched, else
  // the first thread that handles an event (tests and tools).
  runtime::SequenceChecker sequence_;
  qv_base::NamedThread sound_mix_thread_;
  qv_base::NamedThread encoder_thread_;
  std::once_flag leave_once_;

  std::atomic<uint64_t> full_ticks_{0};
  std::atomic<uint64_t> media_intervals_{0};
  // Wakes the resting media loop; set, called and cleared on the session strand only.
  std::function<void()> wake_media_;

  // ---- media
  // Handles the received control messages of the media side ("screen", "kf_request",
  // "rx_stats", "rec", "rec_denied"); false for every other type.
  bool on_media_control(const nlohmann::json& message);
  // After every relay event: drops the cameras of members who left and ends a share that
  // lost the host role or met a screen lock.
  void after_event();
  void note_clk2pic(Shared& sh, std::vector<proto::Frame>& frames);
  // The picture captured before the share was on: kept (capture thread), dropped when the
  // share ends, handed to the encoder when the share of a w x h area begins.
  void keep_early_frame(const video::CapturedFrame& frame);
  void drop_early_frame();
  void hand_on_early_frame(uint32_t w, uint32_t h);
  // Counts a picture as shown and moves it to the sink's outbox.
  void deliver_frame(Shared& sh, proto::Frame& frame, std::optional<int64_t> voice_delay, uint64_t now);
  // Hands the outboxes' pictures to the sink; with no session lock held.
  void hand_pictures();
  // The sink of received pictures and the pictures waiting for it: the owner's alone, so
  // the sink is called with no session lock held. The outboxes keep their room.
  std::shared_ptr<VideoSink> video_sink_;
  std::vector<proto::Frame> screen_outbox_;
  std::vector<std::pair<uint32_t, proto::Frame>> camera_outbox_;
  std::optional<int64_t> host_voice_delay(uint32_t host);
  // The encoder thread's body: the screen encode loop over this session's port.
  void encoder_loop();
  friend class SessionScreenPort;
  void end_share(std::string_view why);
  // The end-to-end side of sending: voice on lane 2 (sealed in an encrypted room; what
  // the link refuses is not sent), sealed application data and the link's own messages
  // on lane 7.
  void send_voice(Bytes packet);
  void send_sealed_appdata(ByteView data);
  void send_e2e(std::vector<Bytes> messages);
  // Without an end-to-end link: the refusal the page is shown while the link holds media
  // because the token says the room is encrypted; none otherwise.
  std::optional<E2eView> unsealed_refusal() const;

  std::shared_ptr<VoiceRxSlot> voice_rx_;  // the voice receiver behind its own mutex
  // The translator's input (translation.cpp); the audio tick only tries its lock.
  std::mutex translator_mutex_;
  std::optional<translate::pipeline::InputSender> translator_tx_;  // guarded by translator_mutex_
  const std::shared_ptr<translate::dub::DubBus> dub_bus_ = std::make_shared<translate::dub::DubBus>();
  std::atomic<uint32_t> my_conn_{0};  // the welcome's connection number
  // The microphone's power before and after the voice processing in ticks with dubbed
  // speech; the audio thread's alone.
  double echo_before_ = 0.0;
  double echo_after_ = 0.0;
  int echo_ticks_ = 0;
  void note_echo(const voice::Block& before, std::span<const float> after, bool dubbed);
  std::atomic<bool> mic_live_{false};   // refreshed by every UI publication
  std::atomic<float> mic_level_{0.0f};  // the audio thread's smoothed microphone level
  // The sender's wish for a key frame; the owner and the encoder thread both set it.
  std::atomic<bool> keyframe_wanted_{false};
  // The encoder's announced geometry: generation and the capture size sent with it.
  struct SendGeometry {
    uint16_t gen = 0;
    uint32_t w = 0, h = 0;
  };
  mutable std::mutex send_geometry_mutex_;
  SendGeometry send_geometry_;  // guarded by send_geometry_mutex_
  // The camera sender's own counters; its thread alone sends camera pictures.
  std::mutex camera_mutex_;
  uint32_t cam_frame_ = 0, cam_seq_ = 0;   // guarded by camera_mutex_
  std::atomic<bool> camera_shown_{false};  // `my_camera` has been asked for
  std::atomic<bool> sharing_{false};       // the encoder sends only while set
  std::atomic<bool> want_rec_{false};      // this member asked to be recorded
  std::atomic<uint64_t> frames_sent_{0};
  std::atomic<uint64_t> capture_size_{0};  // width << 32 | height
  std::atomic<bool> encoder_stale_{false};
  std::atomic<bool> refine_on_{false};
  std::atomic<bool> parity_on_{false};
  std::atomic<uint64_t> video_bytes_mark_{0};
  std::atomic<uint64_t> frames_mark_{0};
  std::atomic<uint64_t> frames_tick_mark_{0};
  std::atomic<uint64_t> e2e_drops_seen_{0};
  mutable std::mutex rate_mutex_;
  video::RateController rate_ctl_;  // guarded by rate_mutex_
  mutable std::mutex tuning_mutex_;
  SendTuning tuning_;  // guarded by tuning_mutex_
  mutable std::mutex encode_stats_mutex_;
  video::EncodeStats encode_stats_;  // guarded by encode_stats_mutex_
  std::string encoder_name_;         // guarded by encode_stats_mutex_
  std::mutex record_tap_mutex_;
  std::optional<RecordTap> record_tap_;  // guarded by record_tap_mutex_
  std::atomic<bool> record_tap_on_{false};
  std::mutex share_lost_mutex_;
  std::function<void(std::string_view)> on_share_lost_;  // guarded by share_lost_mutex_
  std::shared_ptr<net::LinkStats> link_stats_;           // set by start(); absent without a link

  // ---- the QUIC media path (quic_path.cpp)
  std::shared_ptr<quic::QuicCtl> quic_;     // set by start(); absent without a link
  std::atomic<uint32_t> voice_fec_pct_{0};  // written under voice_tx_mutex_
  std::mutex quality_mutex_;
  uint64_t quality_decoded_ = 0, quality_lost_ = 0;  // guarded by quality_mutex_: the voice totals last seen
  mutable std::mutex view_stats_mutex_;
  std::optional<std::pair<int64_t, ViewStats>> view_stats_;  // guarded by view_stats_mutex_: (stored at, figures)
  // The path's figures, after a fresh loss sample when `sample` is set.
  PathFigures path_figures(bool sample);
  // Sets the voice encoder's loss protection from the figures; the percentage chosen.
  uint32_t protect_voice(const PathFigures& f);
  // The round trip the receive side waits by: the path's while it is up and measured,
  // else the relay link's (0 when none).
  uint64_t path_rtt_ms() const;
  // A viewer's repair traffic to the host, each packet queued twice; call with no
  // session lock held.
  void send_nacks(uint32_t host, const std::vector<proto::FrameAssembler::Nack>& nacks);
  bool ask_key_by_datagram(uint32_t host);  // false while the path is down
  // ---- end QUIC media path
  // ---- end media

  // ---- the full tick's steps (tick.cpp), in the owning sequence
  // Tells the end-to-end link of its messages that the full lane let go.
  void report_e2e_drops();
  // The viewer's report, the sharer's reading of its viewers, the crop and the send size.
  MediaStepOut media_step(const LinkFigures& link, bool datagram_up, const PathFigures& path);
  // The rate controller's step; `flushed`: the video backlog was let go since the last.
  RateFigures rate_step(const LinkFigures& link, const MediaStepOut& media, bool flushed);
  EncodeReading read_encoder();
  // The send side's figures for the diagnostics; takes the rate notes.
  void note_send_figures(const MediaTickPlan& plan, RateFigures& rate, const EncodeReading& sent,
                         uint64_t pace_bps);
  // The footer's figures and grading, and the cameras and host asks that count no longer.
  void footer_step(const LinkFigures& link, const RateFigures& rate, const EncodeReading& sent, bool datagram_up,
                   const PathFigures& path, uint32_t voice_fec);

  // --- Host, remote control and sounds ---
  // on_control's handlers of these features; false for another type. The hosting and
  // remote-control handlers change `shared`, already locked; the sound handler drives the
  // mixer and the gains and takes the lock itself for the state it changes.
  bool on_feature_control(Shared& shared, std::string_view type, const nlohmann::json& message);
  bool on_sound_control(std::string_view type, const nlohmann::json& message);
  // Stops the own shared sound's sender, if any, without a state refresh.
  void end_own_sound();
  std::atomic<uint32_t> input_seq_{0};  // kind-9 messages sent
  std::atomic<uint64_t> last_input_us_{0};
  std::mutex click_echo_mutex_;
  std::optional<ClickArrival> click_echo_;  // guarded by click_echo_mutex_
  mutable std::mutex sound_slot_mutex_;
  std::shared_ptr<SoundSend> sound_slot_;  // guarded by sound_slot_mutex_
  mutable std::mutex daw_transport_mutex_;
  // The transport last sent and when (clock_ µs); guarded by daw_transport_mutex_.
  std::optional<std::pair<TransportView, int64_t>> daw_transport_;
  std::atomic<uint64_t> voice_out_ms_{0};
  // The DAW link's voice sync delay as the last tick read it (µs; -1 = none), so the
  // picture path never calls the link per packet.
  std::atomic<int64_t> daw_sync_us_{-1};
  // The tick's diagnostics state; the owner's alone. Its first sample measures from here.
  DiagTick diag_tick_{clock_->now_us(), process_cpu_seconds().value_or(0)};
  // The send side's figures as the last full tick read them, for the diagnostics step
  // that follows it; the owner's alone. Rate notes pile up until a tick takes them.
  TickFigures sent_figures_;
  // --- end host, remote control and sounds ---
};

}  // namespace qv_engine::session
