#pragma once
// control commands: the synchronous commands with which the pages steer the live session
// beyond a plain forward: remote input and pointing, granting, revoking and cancelling
// remote control (with the per-session auto-allow table), the host hand-over, the view
// need and render figures, the user's own camera, shared-sound levels and policy, the
// back-to-back hand-over, and the read-only questions about the control request shown,
// the audio devices and the recent diagnostics.
//
// Every body that acts on the session takes it first (or fails "not in a session"); a bad
// argument is reported before the session is looked at. The bodies keep no state; App's
// fields are locked only to copy or update them, never across a call into the session.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app.hpp"
#include "app/core/dispatch.hpp"
#include "base/bytes.hpp"
#include "qv_engine/proto/input.hpp"
#include "qv_engine/session/diag.hpp"
#include "qv_engine/session/ports/ui_state.hpp"
#include "qv_engine/session/session.hpp"

namespace qv_app::session {

// What these commands need of the live session. The program's adapter forwards each to
// the running session's method of the same name.
class ControlSession {
 public:
  virtual ~ControlSession() = default;
  virtual void send_input(std::span<const qv_engine::proto::InputEvent> events) = 0;
  virtual void send_point(uint16_t x, uint16_t y, std::string_view tag) = 0;
  virtual bool allow_control_scoped(uint32_t peer, bool mouse_only) = 0;
  virtual void revoke_control(std::string_view reason) = 0;
  virtual void cancel_control_request() = 0;
  virtual void give_host(uint32_t peer) = 0;
  virtual void host_ask() = 0;
  virtual void set_view(uint32_t w, uint32_t h, std::optional<qv_engine::video::Viewport> view) = 0;
  virtual void set_view_stats(const qv_engine::session::ViewStats& stats) = 0;
  virtual void send_camera(qv_base::ByteView chunk, bool key, uint32_t w, uint32_t h) = 0;
  // The sound this user shares, or none.
  virtual std::shared_ptr<qv_engine::session::SoundSend> my_sound() = 0;
  virtual void set_sound_policy(std::string_view who) = 0;
  virtual void set_sound_volume(uint32_t peer, bool muted, float volume) = 0;
  virtual qv_engine::session::B2bPlan b2b_plan(uint32_t bars) = 0;
  virtual std::string b2b_hand(uint32_t bars) = 0;
  virtual qv_engine::session::UiState state() = 0;
  // The recent diagnostics samples and events.
  virtual std::pair<std::vector<qv_engine::diag::Sample>, std::vector<qv_engine::diag::DiagEvent>>
  diag_recent() = 0;
};

using ControlSource = std::function<std::expected<std::shared_ptr<ControlSession>, core::CommandError>()>;

struct ControlContext {
  std::shared_ptr<core::App> app;
  // The current session, or "not in a session".
  ControlSource session;
  // Whether this computer lets the application inject input; false fails allow_control.
  std::function<bool()> control_permitted;
  // The local recording's taps.
  std::function<bool()> is_recording;
  std::function<void(uint32_t peer, qv_base::ByteView chunk)> push_camera;
  // The monotonic clock in microseconds (the control request's age).
  std::function<int64_t()> now_us;
  // The last network summary of the diagnostics.
  std::function<qv_engine::diag::NetInfo()> net_summary;
};

inline constexpr std::string_view kNeedControlPermission = "Accessibility permission is needed to allow control";

// The page's input records as session events: at most the first 32 records, each giving
// at most one event (unknown kinds, bad buttons, unknown keys and empty texts give none).
std::vector<qv_engine::proto::InputEvent> input_events(std::span<const core::dispatch::UiInput> records);
// The pointing tag: digits, ":" and "." only, at most 16 of them.
std::string clean_point_tag(std::string_view tag);
// The revoke reason: ASCII letters, digits and "_" only, at most 24 of them.
std::string clean_revoke_reason(std::string_view reason);
// The control request shown, as the request window asks for it, or "null".
std::string control_request_info(const ControlContext& ctx);
// The voice audio's devices as the settings page shows them.
std::string audio_status(core::App& app);

// Sets the bodies of the control commands.
void add_control_commands(core::dispatch::Dispatcher& dispatcher, std::shared_ptr<ControlContext> ctx);

// The program's context: the session that `app` holds now, the recording's taps, the
// system clock, and injection allowed wherever an input injector can be made.
std::shared_ptr<ControlContext> program_control_context(std::shared_ptr<core::App> app);

}  // namespace qv_app::session
