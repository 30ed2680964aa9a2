#pragma once
// camera: the own camera captured and encoded by the core, for pages whose web view can
// neither capture nor encode video (the desktop window). The camera thread "qv-camera"
// takes the camera's pictures at most 15 times a second, reduces each to 320 x 180,
// shows it on the page as the own preview, and, unless the connection is graded poor or
// down (cameras give way first), encodes it as H.264 (Constrained Baseline, 250 kbit/s,
// a key frame every 30 pictures, that is every 2 s) and hands the access unit to the
// room. Frame numbers count encoded pictures only, so the first picture after a pause
// may be a delta frame and the next multiple of 30 is a key frame.
//
// Ownership: the application's camera state owns the sender; destroying it stops and
// joins the thread, after which no port is called any more.
// Threads: the ports are called on the camera thread; start and the destructor from any
// one thread at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "qv_platform/camera.hpp"

namespace qv_app::session {

inline constexpr uint32_t kCameraWidth = 320;
inline constexpr uint32_t kCameraHeight = 180;
inline constexpr uint32_t kCameraCaptureWidth = 640;
inline constexpr uint32_t kCameraCaptureHeight = 360;
inline constexpr uint32_t kCameraFps = 15;
inline constexpr uint32_t kCameraBitRate = 250'000;
inline constexpr int64_t kCameraFrameUs = 66'666;
inline constexpr uint32_t kCameraKeyEvery = 30;

struct CameraPorts {
  // Sends one encoded picture (Annex B access unit) to the room.
  std::function<void(qv_base::ByteView unit, bool key, uint32_t width, uint32_t height)> send;
  // True while cameras give way (the connection is graded poor or down).
  std::function<bool()> paused;
  // Shows the own picture on the page: width x height RGBA. May be empty.
  std::function<void(qv_base::ByteView rgba, uint32_t width, uint32_t height)> preview;
  // Called once when the camera broke or the encoder failed; the thread then ends.
  std::function<void(const std::string& why)> ended;
};

class CameraSender {
 public:
  // Fails when the encoder cannot be made.
  [[nodiscard]] static std::expected<std::unique_ptr<CameraSender>, std::string> start(
      std::unique_ptr<qv_platform::Camera> camera, CameraPorts ports, const qv_base::Clock& clock);
  ~CameraSender();

 private:
  struct Impl;
  explicit CameraSender(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The own camera of the application: at most one sender at a time.
struct CameraState {
  std::mutex mutex;
  std::unique_ptr<CameraSender> sender;  // guarded by mutex
};

}  // namespace qv_app::session
