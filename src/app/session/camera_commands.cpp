#include "app/session/camera_commands.hpp"

#include <functional>
#include <utility>

#include "app/record/recording.hpp"
#include "base/commit_gate.hpp"
#include "base/log.hpp"
#include "qv_engine/session/session.hpp"

namespace qv_app::session {
namespace {

using core::dispatch::Args;
using core::dispatch::Env;
using core::dispatch::Result;

constexpr std::string_view kTarget = "QuorvelSession::camera";
constexpr char kNoTalk[] = "Only people who can talk can turn on a camera. Raise your hand to ask.";

// Takes the running sender out; the caller destroys it outside the lock (that joins the
// camera thread).
std::unique_ptr<session::CameraSender> take_sender(session::CameraState& state) {
  std::lock_guard lock(state.mutex);
  return std::exchange(state.sender, nullptr);
}

Result camera_start(CommandContext& ctx, const std::string& wanted) {
  if (!ctx.open_camera) return std::unexpected(std::string("Error: no camera on this system"));
  auto session = ctx.app->current_session();
  if (!session) return std::unexpected(session.error());
  uint32_t me = 0;
  {
    const auto st = (*session)->state();
    me = st.me;
    if (!st.can_talk) return std::unexpected(std::string(kNoTalk));
    if (st.status != "live") return std::unexpected(std::string("Error: the session is not live"));
  }
  // A stored id that is no camera id names no device: the default camera serves.
  const std::string id = qv_platform::is_camera_id(wanted) ? wanted : std::string();
  auto camera = ctx.open_camera(id);
  if (!camera) return std::unexpected(camera_error_text(camera.error()));

  std::weak_ptr<qv_engine::session::Session> weak = *session;
  std::weak_ptr<session::PictureSlot> pictures = ctx.pictures;
  session::CameraPorts ports;
  ports.send = [weak, me](qv_base::ByteView unit, bool key, uint32_t w, uint32_t h) {
    auto s = weak.lock();
    if (!s) return;
    if (record::recorder::is_recording()) record::recorder::push_camera(me, unit);
    s->send_camera(unit, key, w, h);
  };
  ports.paused = [weak] {
    auto s = weak.lock();
    if (!s) return true;
    const std::string level = s->state().quality.level;
    return level == "poor" || level == "down";
  };
  ports.preview = [pictures](qv_base::ByteView rgba, uint32_t w, uint32_t h) {
    if (auto p = pictures.lock()) session::send_own_camera_picture(*p, rgba, uint16_t(w), uint16_t(h));
  };
  ports.ended = [weak](const std::string&) {
    // The camera broke: the room's state says the own camera is off, and the page sees it.
    if (auto s = weak.lock()) s->camera_off();
  };
  // A page that was told the start is not answering shows the camera off: a camera that
  // went on after all would send the user's picture unknown to them, so it stays off.
  if (!qv_base::claim_commit()) {
    qv_base::log::warn(kTarget, "the camera opened after the page gave up on its start; it stays off");
    return std::unexpected(std::string("Error: the camera started too late"));
  }
  auto sender =
      session::CameraSender::start(std::move(*camera), std::move(ports), qv_base::SystemClock::instance());
  if (!sender) return std::unexpected("Error: " + sender.error());
  std::unique_ptr<session::CameraSender> previous;
  {
    std::lock_guard lock(ctx.camera->mutex);
    previous = std::exchange(ctx.camera->sender, std::move(*sender));
  }
  previous.reset();  // a second start replaces the first camera
  return core::dispatch::reply_null();
}

Result camera_stop(CommandContext& ctx) {
  const bool was = take_sender(*ctx.camera) != nullptr;
  if (auto s = ctx.app->current_session(); s && was) (*s)->camera_off();
  return core::dispatch::reply_null();
}

}  // namespace

std::string camera_error_text(const qv_platform::CameraError& e) {
  using Code = qv_platform::CameraError::Code;
  const char* kind = "Error";
  switch (e.code) {
    case Code::kNotFound: kind = "NotFoundError"; break;
    case Code::kBlocked: kind = "NotAllowedError"; break;
    case Code::kBusy: kind = "NotReadableError"; break;
    case Code::kFailed: kind = "Error"; break;
  }
  return std::string(kind) + ": " + e.detail;
}

void add_camera_commands(core::dispatch::Dispatcher& d, std::shared_ptr<CommandContext> ctx) {
  d.set_body("camera_start", [ctx](Env&, const Args& a) -> Result { return camera_start(*ctx, a.text(0)); });
  d.set_body("camera_stop", [ctx](Env&, const Args&) -> Result { return camera_stop(*ctx); });
}

}  // namespace qv_app::session
