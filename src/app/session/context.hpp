#pragma once
// commands context: what the asynchronous page commands work with besides their
// arguments: the application record, the platform's screen and sound sources, the share
// and sound-share state, and the few outside effects (opening a web address, reading the
// computer's name, making a session's relay token source) that tests replace.
//
// One context is made while the program is wired up and shared by every command body; it
// outlives them all. Every member may be used from any thread; the state records carry
// their own locks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app.hpp"
#include "base/clock.hpp"
#include "app/voice/audio.hpp"
#include "app/session/live/camera.hpp"
#include "app/core/dispatch_args.hpp"
#include "app/session/live/picture.hpp"
#include "app/session/live/share.hpp"
#include "app/voice/sound_share.hpp"
#include "app/core/watch_timing.hpp"
#include "qv_engine/net/link_rules.hpp"
#include "qv_engine/quic/quic.hpp"
#include "qv_engine/session/gate.hpp"
#include "qv_engine/session/ports/injector.hpp"

namespace qv_engine::net {
class TokenSource;
}
namespace qv_engine::session {
class Session;
}

namespace qv_engine::musicsend {
class InputRing;
}

namespace qv_app::session {

using Result = std::expected<std::string, core::CommandError>;

// The live session as the sharing commands see it; the adapter over the running session
// is the program's, tests put fakes here.
struct LivePorts {
  std::shared_ptr<session::ShareSession> share;
  std::shared_ptr<voice::SoundSession> sound;
  // Gives up the host role.
  std::function<void()> host_release;
};

struct CommandContext {
  std::shared_ptr<core::App> app;

  // Hands an allowed web address to the system's opener and does not wait.
  std::function<void(const std::string& url)> open_url;
  // This computer's name as pairing shows it.
  std::function<std::string()> computer_name;
  // The relay token source of a session: (service client, device token, session id).
  std::function<std::shared_ptr<qv_engine::net::TokenSource>(std::shared_ptr<const qv_engine::signin::Api>,
                                                             const std::string& token, const std::string& sid)>
      make_tokens;
  // The ports of the current session, or "not in a session".
  std::function<std::expected<LivePorts, core::CommandError>()> live;

  session::SharePlatform* share_platform = nullptr;  // outlives the context
  session::ShareRunner* share_runner = nullptr;      // outlives the context
  std::shared_ptr<session::ShareState> share = std::make_shared<session::ShareState>();
  voice::SoundPlatform* sound_platform = nullptr;  // outlives the context
  std::shared_ptr<voice::SoundShare> sound = std::make_shared<voice::SoundShare>();
  // The main page's picture channel (the `video_channel` command fills it); the picture
  // sink of every joined session sends through it, feeding the taps on its way (the
  // program's: the recording's; none: no taps).
  std::shared_ptr<session::PictureSlot> pictures = std::make_shared<session::PictureSlot>();
  std::shared_ptr<session::PictureTaps> picture_taps;
  // The own camera when the core captures it (the page's web view cannot), and how a
  // camera is opened: the system's unless a test gives pictures of its own. Empty: no
  // camera here.
  std::shared_ptr<session::CameraState> camera = std::make_shared<session::CameraState>();
  std::function<std::expected<std::unique_ptr<qv_platform::Camera>, qv_platform::CameraError>(
      const std::string& id)>
      open_camera;
  // The remote-control injector of a new session, bound to the share's capture target:
  // the platform's unless a test records instead. Empty: the gate injects nothing.
  std::function<std::unique_ptr<qv_engine::control::Injector>(qv_platform::ShareTarget)> make_injector;
  // Starts a session's voice audio on the named devices, also for the device watcher's
  // reopens. Empty: joined sessions run without voice audio and without the watcher.
  std::function<std::expected<std::unique_ptr<voice::audio::VoiceAudio>, std::string>(
      const std::shared_ptr<qv_engine::session::Session>&, const std::string& mic, const std::string& output)>
      start_voice;

  // The time limits of each joined session (its relay link, its QUIC media path, the local
  // Escape hold that takes remote control back, and how long a join without a device key
  // waits for the service to say whether the session is encrypted): the program's unless
  // a test shortens them.
  struct SessionLimits {
    qv_engine::net::LinkLimits link{};
    qv_engine::quic::Limits quic{};
    int64_t escape_hold_us = qv_engine::control::kEscapeHoldUs;
    std::chrono::milliseconds grant_wait{15'000};
  };
  SessionLimits session_limits;
  // The clock of each joined session (its ages, windows and expiries, and its link's
  // schedule): the process's unless a test moves time itself. Outlives every session.
  const qv_base::Clock* session_clock = &qv_base::SystemClock::instance();

  // The pace of the room watch that each join starts: the program's unless a test
  // shortens it.
  ::qv_app::core::door::WatchTiming watch_timing;

  // Keeps the run-time windows (remote control, share frame, control request) in step with
  // every state of a joined session; after a leave it hears an empty state. Empty: there
  // are no such windows (tests, the browser shell).
  std::function<void(const qv_engine::session::UiState&)> sync_windows;

  // One join or leave at a time: a join that replaces a session and a leave that races it
  // would otherwise each hold half of the state.
  std::shared_ptr<std::mutex> join_leave = std::make_shared<std::mutex>();

  // How long signing out waits for the service to hear of it.
  std::chrono::milliseconds signout_wait{5000};
};

}  // namespace qv_app::session
