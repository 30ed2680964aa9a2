#pragma once
// What a live session needs of the subsystems around it: the voice receiver, the sound
// mixer, the back-to-back gains, the program mix, the DAW link, the end-to-end link, the
// remote-control gate and injector, and the translator's input channel. Each is a small
// interface here; the real components implement them, and tests use fakes.
//
// Threads: the session calls these with the locks its lock order allows (the gate, the
// voice receiver, the mixer and the gains under the shared-state lock, never the other
// way round). Implementations must not call back into the session.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "qv_engine/session/ports/ui_state.hpp"

namespace qv_engine::daw {
class SpscRing;
}

namespace qv_engine::session {

using qv_base::Bytes;
using qv_base::ByteView;

// The voice receiver's per-talker side that the roster and the UI state touch.
class VoiceIn {
 public:
  virtual ~VoiceIn() = default;
  // (peer, level) of every talker, sorted by peer.
  virtual std::vector<std::pair<uint32_t, float>> levels() = 0;
  // Drops every talker whose peer is not listed.
  virtual void keep_only(const std::vector<uint32_t>& peers) = 0;
  // Gives a member who reconnected a fresh jitter buffer (its restart count plus one);
  // does nothing when the member has no talker or a fresh one cannot be made.
  virtual void restart(uint32_t peer) = 0;
  // The member's playback volume (0 to 2): its talker now and any later one.
  virtual void set_volume(uint32_t peer, float volume) = 0;
  // One talker's figures for the connection panel and the diagnostics sample.
  struct Talker {
    uint32_t peer = 0;
    double level = 0;
    double target_ms = 0, buffer_ms = 0, sync_floor_ms = 0, jitter_ms = 0;
    uint64_t decoded = 0, concealed = 0, late = 0, late_dropped = 0;
  };
  // Every talker, sorted by peer.
  virtual std::vector<Talker> talkers() = 0;
  // Holds the talker's playout back by `delay_ms` more (none: no extra delay).
  virtual void set_extra_delay(uint32_t peer, std::optional<uint32_t> delay_ms) = 0;
};

// The receive side of shared sounds.
class SoundMix {
 public:
  virtual ~SoundMix() = default;
  virtual void clear_sources() = 0;
  // Gets or creates the peer's source and marks it announced; false when the mixer is full.
  virtual bool announce_src(uint32_t peer, const std::string& name, const std::string& label) = 0;
  virtual void keep_only(const std::vector<uint32_t>& peers) = 0;
  // One step of the mix; the "qv-sound-mix" thread calls it every 3 ms while there are
  // sources.
  virtual void tick() = 0;
  // Returns once there is a source to mix, or when `stop` is requested; an idle session
  // then costs its mix thread nothing.
  virtual void wait_for_sources(std::stop_token stop) { (void)stop; }
  // The announced sources, sorted by peer.
  virtual std::vector<SoundView> views() = 0;
  // Removes the peer's source (its sound ended).
  virtual void remove_src(uint32_t peer) = 0;
  // The listener's mute and volume for the peer's sound; the mixer limits it to 0..2.
  virtual void set_volume(uint32_t peer, bool muted, float volume) = 0;
  // One received sound message (kind 5, header included) of `peer`.
  virtual void on_frame(uint32_t peer, ByteView message) { (void)peer, (void)message; }
  // The ring the mix is played from (48 kHz stereo); none when nothing is played.
  virtual std::shared_ptr<daw::SpscRing> ring() const { return nullptr; }
};

// The back-to-back crossfade gains.
class Gains {
 public:
  virtual ~Gains() = default;
  virtual void set_me(uint32_t peer) = 0;
  virtual void apply(const nlohmann::json& plan, int64_t now_us) = 0;
  virtual FadeView view(int64_t now_us) = 0;
  // The page's cue switch: a performer hears both decks at full level.
  virtual void set_cue(bool on) = 0;
};

// The program mix sent to viewers.
class ProgramMix {
 public:
  virtual ~ProgramMix() = default;
  virtual void update(bool live, bool i_am_host, uint32_t watchers, bool locked, uint8_t daw_code) = 0;
  virtual bool want_relay() = 0;
  virtual ProgramView view() = 0;
  virtual void stop() = 0;  // raises the stop flag; its thread ends
  // Whether this member's DAW transport runs.
  virtual void note_transport(bool playing) = 0;
  // One 20 ms voice step for the viewers: the voices as the user hears them and the
  // cleaned microphone (silence while not transmitting), mono. Dropped while the mix is
  // idle. Called on the voice-audio thread; takes only the feeds' short locks.
  virtual void push_voice(std::span<const float> voices, std::span<const float> mic) = 0;
};

// The receive-only DAW link.
class DawLink {
 public:
  virtual ~DawLink() = default;
  // The playout of received DAW sound.
  struct Playout {
    bool playing = false;
    std::string codec;
    double buffer_ms = 0, target_ms = 0, playout_ms = 0, kbps = 0;
    double loss = 0;  // fraction repaired, 0..1
    double ring_ms = 0, device_ms = 0, gap_peak_ms = 0;
    uint64_t rebuffers = 0, late = 0, concealed = 0;  // totals
  };
  struct Ui {
    bool connected = false;
    int64_t host_uid = 0;  // whose DAW sound the room gets; 0 = nobody's
    bool plugin_playing = false;
    DawView view;  // the whole record the page shows
    // The figures the connection panel shows.
    bool enabled = false;
    std::string host_name;
    std::string label;
    double sync_ms = 0;
    std::string sync_source;  // "app", "plugin", ...
    Playout playout;
  };
  virtual std::optional<Ui> ui() = 0;
  // The voice sync delay the DAW link asks for, when it has one.
  virtual std::optional<double> sync_ms() = 0;
  virtual bool asks_self_audio() = 0;
  virtual void set_self_audio(bool on, int64_t my_uid) = 0;
  virtual void leave() = 0;
  // Shorter playout targets for the received DAW sound.
  virtual void set_low_delay(bool on) { (void)on; }
};

// The end-to-end link of an encrypted room.
class E2eLink {
 public:
  virtual ~E2eLink() = default;
  using Roster = std::vector<std::pair<uint32_t, int64_t>>;  // (peer, uid)
  virtual std::vector<Bytes> on_welcome(const nlohmann::json& welcome, const Roster& roster) = 0;
  virtual void on_peers(const Roster& roster) = 0;
  struct Opened {
    std::vector<Bytes> to_send;  // lane 7, in order
    std::vector<Bytes> media;    // opened messages for media receive, in order
  };
  virtual Opened on_frame(Bytes message) = 0;
  virtual std::optional<E2eView> view() = 0;  // none while the room is plain
  // One outgoing voice message (header and Opus frame), sealed; nothing when it may not
  // be sent. Called on the voice-audio thread for every 20 ms packet.
  virtual std::optional<Bytes> protect_voice(ByteView message) = 0;
  // Application data, sealed into one lane-7 message; nothing when it may not be sent.
  virtual std::optional<Bytes> protect_appdata(ByteView data) = 0;
  // This member's recording flag changed: the messages to queue on lane 7, in order.
  virtual std::vector<Bytes> send_rec(bool recording) = 0;
  // The link's step of every 50 ms control-loop interval: the messages to queue on
  // lane 7, in order.
  virtual std::vector<Bytes> tick() = 0;
  // `count` of its outgoing control messages (kind 11) never left this member: the send
  // lane let them go. The link re-sends or re-announces what they carried.
  virtual void outgoing_lost(uint64_t count) { (void)count; }
  // Whether the room was found to be in the clear: then everything passes unchanged and
  // the session carries screen, camera and remote input as without a link. False until
  // the relay's welcome has been decided, and whenever the room is sealed or refused.
  // Read on the media threads: it waits for nothing.
  virtual bool plain() const { return false; }
};

// The sharer's remote-control gate: lets a granted controller's input through to the
// injector only while this member hosts and shares (control::ControlGate is the real one).
// Every call is made with the session's shared-state lock held, so none may wait for the
// platform (the real gate's injector queues its events for a thread of its own).
class ControlGate {
 public:
  virtual ~ControlGate() = default;
  // Drops the holder, releases every held key and button through the injector and
  // forgets the delay minima.
  virtual void reset() = 0;
  virtual void set_room_holder(uint32_t peer) = 0;
  virtual bool sharing() = 0;
  virtual void set_sharing(bool on) = 0;
  virtual bool host() = 0;
  virtual void set_host(bool on) = 0;
  // The grant: takes `peer` as holder only while hosting and sharing and peer is not 0;
  // says whether it did.
  virtual bool allow(uint32_t peer, bool mouse_only) = 0;
  // The holder the relay announced (0 = nobody); a different local holder is reset.
  virtual void relay_holder(uint32_t peer) = 0;
  // The shared picture's geometry generation; a change releases held buttons.
  virtual void set_geometry(uint16_t generation) = 0;
  // Whether input from `sender` would be let through now.
  virtual bool accepts(uint32_t sender) = 0;
  // One input message's payload (after the header). `offset_us` is the arrival time
  // minus the send time when the send time is known. `now_us` is monotonic.
  virtual void on_input_at(uint32_t sender, ByteView payload, int64_t now_us,
                           std::optional<int64_t> offset_us) = 0;
  // The local Escape check; true when holding it has just ended control.
  virtual bool poll_escape(int64_t now_us) = 0;
};

// The translator's input channel; each notice is dropped when the channel is busy,
// absent or closed.
class Translator {
 public:
  virtual ~Translator() = default;
  virtual void try_identity(uint32_t me, uint32_t conn) = 0;
  virtual void try_roster(const std::vector<uint32_t>& peers) = 0;
};

// Where received binary media goes (media receive is a feature of its own).
using MediaSink = std::function<void(Bytes message)>;

// Everything the session is built with besides its start parameters. Absent parts are
// simply not used (a plain room has no end-to-end link, a session without translator no
// channel); the voice receiver, mixer, gains, program mix and gate are required.
struct Neighbours {
  std::shared_ptr<VoiceIn> voice_in;
  std::shared_ptr<SoundMix> mixer;
  std::shared_ptr<Gains> gains;
  std::shared_ptr<ProgramMix> program;
  std::shared_ptr<DawLink> daw_link;  // absent without the DAW link
  std::shared_ptr<E2eLink> e2e;       // absent in a plain room
  std::shared_ptr<ControlGate> gate;
  std::shared_ptr<Translator> translator;
  MediaSink on_media;
  // The token source's media locks (screen, control); both false when absent.
  std::function<std::pair<bool, bool>()> locked_media;
};

}  // namespace qv_engine::session
