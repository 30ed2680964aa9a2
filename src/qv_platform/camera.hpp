#pragma once
// camera: the system's cameras as a source of pictures. On Linux a camera is a V4L2
// capture device (/dev/videoN) that gives packed YUYV pictures; each picture is handed
// on as BGRA. Cameras that give only compressed pictures (MJPEG) are refused with a
// clear error rather than decoded here.
//
// Camera ids are device paths of the form "/dev/videoN"; any other id names no camera,
// so a stored setting can never make us open another file.
//
// In builds with test seams, QV_SEAM_CAMERA=pattern stands a pattern source in for every
// camera (the left half red, the right half blue, a white bar moving down), so the program
// has a camera on machines without one. Builds without test seams ignore it.
//
// Threads: a Camera belongs to one thread at a time (the camera sender's); open_camera
// may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv_platform {

struct CameraError {
  enum class Code {
    kNotFound,  // no such camera, or none at all
    kBlocked,   // the device may not be opened (permissions)
    kBusy,      // another program holds it
    kFailed,    // anything else: the device gives no usable picture, or broke
  } code = Code::kFailed;
  std::string detail;
};

// One picture: width x height BGRA pixels, rows top-down without padding.
struct CameraPicture {
  std::vector<uint8_t> bgra;
  uint32_t width = 0;
  uint32_t height = 0;
};

class Camera {
 public:
  virtual ~Camera() = default;
  // Camera::next waits at most `timeout_ms` for the next picture and writes it into
  // `out`, whose buffer is kept from picture to picture. True with a picture, false when
  // none came in time, an error when the camera broke (it was unplugged).
  [[nodiscard]] virtual std::expected<bool, CameraError> next(CameraPicture& out, int timeout_ms) = 0;
};

// Whether `id` has the form of a camera id ("/dev/video" and decimal digits).
bool is_camera_id(std::string_view id);

// Opens camera `id` (empty: the first capture device) asking for about width x height
// pictures at `fps` a second; the device may choose another size. A saved camera that is
// gone or refuses the picture falls back to the first camera that works.
[[nodiscard]] std::expected<std::unique_ptr<Camera>, CameraError> open_camera(const std::string& id,
                                                                              uint32_t width, uint32_t height,
                                                                              uint32_t fps);

// Converts packed YUYV (BT.601 limited range) to BGRA; `stride` is the source's bytes per
// row. Writes nothing when the source is short.
void yuyv_to_bgra(const uint8_t* src, size_t src_len, uint32_t width, uint32_t height, size_t stride,
                  std::vector<uint8_t>& bgra);

}  // namespace qv_platform
