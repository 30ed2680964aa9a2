#pragma once
// camera commands: the own camera captured and encoded by the core, for pages whose web
// view can neither capture nor encode video. `camera_start` opens the chosen camera (the
// default one when the saved camera is gone) and starts sending it to the room, with its
// picture shown on the page through the picture channel; `camera_stop` stops it and tells
// the room's state that the own camera is off.
//
// A failed start answers "<kind>: <detail>", the kind being the name the page's camera
// toasts know: "NotFoundError", "NotAllowedError", "NotReadableError" or "Error".

#include <memory>

#include "app/session/context.hpp"
#include "app/core/dispatch.hpp"

namespace qv_app::session {

void add_camera_commands(core::dispatch::Dispatcher& d, std::shared_ptr<CommandContext> ctx);

// The error text of a camera that could not be opened.
std::string camera_error_text(const qv_platform::CameraError& e);

}  // namespace qv_app::session
