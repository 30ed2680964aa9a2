/*
 * Connects a joined Session to the parts around it: settings, voice audio, the application's
 * picture sink and remote input. Each adapter turns one side's blocks or records into the other's
 * and forwards the call, keeping only the buffers it reuses between calls. The settings and voice
 * adapters share ownership of the session, so it stays alive while either exists; the picture
 * adapter is held by the session and keeps no pointer back, so no ownership cycle arises. The
 * classes are private here, and callers get them as interfaces from the factory functions at the
 * end.
 */
#include "app/session/live_wiring.hpp"

#include <algorithm>
#include <system_error>

#include "app/voice/program.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "qv_engine/audio/sound_mix.hpp"
#include "qv_engine/session/gate.hpp"
#include "qv_engine/session/inject_queue.hpp"
#include "qv_engine/session/media.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_platform/inject.hpp"

namespace qv_app::session {
namespace {

using qv_engine::session::Session;

// audio_tick_dub copies whole blocks between the two sides with no length check of its own, so
// unequal block lengths must stop the build.
static_assert(voice::audio::kBlock == qv_engine::voice::kBlockSamples);

// The shared sounds as the output callback renders them.
class SoundPlayback final : public voice::audio::OutputSource {
 public:
  explicit SoundPlayback(std::unique_ptr<qv_engine::musicsend::SoundOutput> out) : out_(std::move(out)) {}
  // The output callback plays the shared sounds at unit volume: each member's volume and
  // mute are the mixer's.
  bool render_add(std::span<float> mix, uint16_t channels, float) override {
    return out_->render_add(mix, channels);
  }

 private:
  std::unique_ptr<qv_engine::musicsend::SoundOutput> out_;
};

// The session's knobs that a settings change reaches at once.
class SessionKnobs final : public core::LiveKnobs {
 public:
  explicit SessionKnobs(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  void set_quality(qv_engine::video::Quality quality) override { s_->set_quality(quality); }
  void set_quic_enabled(bool on) override { s_->set_quic_enabled(on); }
  void set_low_delay(bool on) override { s_->set_low_delay(on); }
  void set_ptt_mode(bool on) override { s_->set_ptt_mode(on); }
  bool set_daw_play(bool on) override { return qv_app::voice::program::set_daw_play(*s_, on); }
  bool set_daw_gain(float gain) override { return qv_app::voice::program::set_daw_gain(*s_, gain); }
  void notify_ui() override { s_->notify_ui(); }

 private:
  std::shared_ptr<Session> s_;
};

// The microphone and result blocks are members, so a step needs no allocation. Each step
// overwrites them, which means audio_tick_dub must not run on two threads at once.
class SessionVoice final : public voice::audio::VoiceSession {
 public:
  explicit SessionVoice(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  void audio_tick_dub(std::span<const float, voice::audio::kBlock> mic, const voice::audio::Block* reference,
                      std::span<float, voice::audio::kBlock> voices,
                      std::span<float, voice::audio::kBlock> dub) override {
    // The session cleans the microphone block in place; the loop's block stays as it was.
    std::copy(mic.begin(), mic.end(), mic_.begin());
    // The reference pointer goes through as it came. Voices and dub come back as separate blocks
    // in out_ and are copied to the caller's spans before the next step reuses out_.
    s_->audio_tick_dub(mic_, reference, out_);
    std::copy(out_.voices.begin(), out_.voices.end(), voices.begin());
    std::copy(out_.dub.begin(), out_.dub.end(), dub.begin());
  }
  bool mic_live() const override { return s_->mic_live(); }
  bool daw_plugin_playing() const override { return s_->daw_plugin_playing(); }
  void set_voice_out_queue_ms(uint64_t ms) override { s_->set_voice_out_ms(ms); }
  void diag_event(std::string_view kind, std::string_view detail) override { s_->diag_event(kind, detail); }
  // The shared sounds of other members play with the voices when the session mixes them.
  std::unique_ptr<voice::audio::OutputSource> music_output(uint32_t rate_hz) override {
    auto out = s_->music_output(double(rate_hz));
    // Null must stay null: a SoundPlayback around an empty pointer would look like a usable
    // source, and its render_add would dereference it.
    if (!out) return nullptr;
    return std::make_unique<SoundPlayback>(std::move(out));
  }
  std::unique_ptr<voice::audio::OutputSource> attach_daw_output(uint32_t rate_hz) override {
    return qv_app::voice::program::daw_output(*s_, rate_hz);
  }

 private:
  std::shared_ptr<Session> s_;
  qv_engine::voice::Block mic_{};  // used by "qv-voice" only
  Session::AudioOut out_{};
};

// Copies each engine frame into the application's own record before passing it on. Screen and
// camera have separate buffers, so one never overwrites the other, but neither frame() nor
// camera() may overlap with itself.
class SessionPictures final : public qv_engine::session::VideoSink {
 public:
  SessionPictures(std::shared_ptr<PictureSlot> slot, std::shared_ptr<PictureTaps> taps)
      : sink_(std::move(slot), std::move(taps)) {}

  void frame(const qv_engine::proto::Frame& f) override {
    // The unit's buffer is reused: after the first pictures nothing is allocated here.
    unit_.bytes.assign(f.bytes.begin(), f.bytes.end());
    unit_.damage = f.damage;
    unit_.frame_id = f.frame;
    // Since unit_ is reused, the crop has to be cleared first. Otherwise a frame without a crop
    // that follows one with a crop would keep the old rectangle.
    unit_.crop.reset();
    if (f.crop) {
      const auto& c = *f.crop;
      // The six values are taken by position, so their order in the frame must stay the same as
      // the field order of ScreenCrop.
      unit_.crop = ScreenCrop{c[0], c[1], c[2], c[3], c[4], c[5]};
    }
    unit_.width = f.width;
    unit_.height = f.height;
    unit_.key = f.key;
    sink_.on_screen(unit_);
  }
  // One buffer serves the cameras of all peers, with the peer number passed beside it. The next
  // call overwrites the bytes, whichever peer it is for.
  void camera(uint32_t peer, const qv_engine::proto::Frame& f) override {
    chunk_.bytes.assign(f.bytes.begin(), f.bytes.end());
    chunk_.width = f.width;
    chunk_.height = f.height;
    chunk_.key = f.key;
    sink_.on_camera(peer, chunk_);
  }
  void refine(ByteView payload) override { sink_.on_refine(payload); }

 private:
  PictureSink sink_;
  ScreenUnit unit_;    // used by frame() only
  CameraChunk chunk_;  // used by camera() only
};

// Accepts a null platform injector, so its caller needs no test of its own: events are dropped and
// the local Escape reads as not pressed.
class InjectorPort final : public qv_engine::control::Injector {
 public:
  explicit InjectorPort(std::unique_ptr<qv_platform::Injector> p) : p_(std::move(p)) {}
  void inject(const qv_engine::proto::InputEvent& event) override {
    if (p_) p_->inject(event);
  }
  bool local_escape_down() override { return p_ && p_->local_escape_down(); }

 private:
  std::unique_ptr<qv_platform::Injector> p_;
};

}  // namespace

std::shared_ptr<core::LiveKnobs> session_knobs(std::shared_ptr<Session> session) {
  return std::make_shared<SessionKnobs>(std::move(session));
}

std::shared_ptr<voice::audio::VoiceSession> session_voice(std::shared_ptr<Session> session) {
  return std::make_shared<SessionVoice>(std::move(session));
}

std::expected<std::unique_ptr<voice::audio::VoiceAudio>, std::string> start_session_voice(
    const std::shared_ptr<Session>& session, const std::string& mic, const std::string& output) {
  return voice::audio::start_voice_audio(session_voice(session), mic, output);
}

std::shared_ptr<qv_engine::session::VideoSink> session_pictures(std::shared_ptr<PictureSlot> slot,
                                                                std::shared_ptr<PictureTaps> taps) {
  return std::make_shared<SessionPictures>(std::move(slot), std::move(taps));
}

std::unique_ptr<qv_engine::control::Injector> injector_port(std::unique_ptr<qv_platform::Injector> platform) {
  return std::make_unique<InjectorPort>(std::move(platform));
}

// A present injector reaches the gate inside the queue; a null one reaches it as null. Failure to
// start the queue's thread is logged and ends in that same null case, so the gate is still made
// and only injection is lost. Exceptions other than std::system_error pass to the caller.
std::shared_ptr<qv_engine::session::ControlGate> make_control_gate(
    std::unique_ptr<qv_engine::control::Injector> injector, int64_t escape_hold_us) {
  if (injector) {
    try {
      injector = std::make_unique<qv_engine::control::QueuedInjector>(std::move(injector));
    } catch (const std::system_error& e) {
      // The injector went with the queue: without the queue's thread nothing is injected.
      qv_base::log::error("QuorvelSession::live", "remote control input thread not started: {}", e.what());
      // Makes the pointer null whether or not the queue's constructor had already taken it, so the
      // gate can never get the bare injector and run it on its own caller's thread.
      injector.reset();
    }
  }
  // The gate starts from the current time in microseconds, the unit of escape_hold_us as well: a
  // hold of half a second is 500000.
  return std::make_shared<qv_engine::control::ControlGate>(
      std::move(injector), qv_base::SystemClock::instance().now_us(), escape_hold_us);
}

}  // namespace qv_app::session
