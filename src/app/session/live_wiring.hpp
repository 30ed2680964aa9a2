#pragma once
// live_wiring: the joined session's links to the machine. Three adapters, each made by the
// join command beside a new session and owned by what it feeds:
//   - SessionVoice: the session as the voice audio sees it (the 20 ms voice step, the
//     live flag, the output queue depth); the voice audio holds it.
//   - SessionPictures: the session's picture sink, handing released screen pictures,
//     camera chunks and refinement tiles to the application's picture sink (and from there
//     to the page's picture channel); the session holds it.
//   - InjectorPort: the platform's input injector as the remote-control gate uses it; the
//     gate owns it, behind the queue that make_control_gate puts around it.
//
// Threads: SessionVoice runs on "qv-voice" and allocates nothing per block; the picture
// sink's operations run on the session's tasks; the injector on the gate's queue thread
// "qv-inject", never under the session's shared-state lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/core/app.hpp"
#include "app/voice/audio.hpp"
#include "app/session/live/picture.hpp"
#include "qv_engine/session/ports/injector.hpp"

namespace qv_engine::session {
class Session;
class ControlGate;
class VideoSink;
}  // namespace qv_engine::session
namespace qv_platform {
class Injector;
}

namespace qv_app::session {

// The settings' way to the running session (App::knobs while it is joined).
std::shared_ptr<core::LiveKnobs> session_knobs(std::shared_ptr<qv_engine::session::Session> session);

// The voice audio's view of `session`.
std::shared_ptr<voice::audio::VoiceSession> session_voice(std::shared_ptr<qv_engine::session::Session> session);

// Starts the voice audio of `session` on the named devices (empty: the system default).
[[nodiscard]] std::expected<std::unique_ptr<voice::audio::VoiceAudio>, std::string> start_session_voice(
    const std::shared_ptr<qv_engine::session::Session>& session, const std::string& mic,
    const std::string& output);

// The session's picture sink over the application's (one per joined session).
std::shared_ptr<qv_engine::session::VideoSink> session_pictures(std::shared_ptr<PictureSlot> slot,
                                                                std::shared_ptr<PictureTaps> taps);

// The gate's injector over the platform's; a null platform injector injects nothing.
std::unique_ptr<qv_engine::control::Injector> injector_port(std::unique_ptr<qv_platform::Injector> platform);

// The session's remote-control gate around `injector` (which it owns from then on). A
// present injector is wrapped in a control::QueuedInjector: the gate runs under the
// session's shared-state lock, and the platform is performed on the queue's thread.
// `escape_hold_us`: how long the local Escape must stay down to take control back.
std::shared_ptr<qv_engine::session::ControlGate> make_control_gate(
    std::unique_ptr<qv_engine::control::Injector> injector, int64_t escape_hold_us);

}  // namespace qv_app::session
