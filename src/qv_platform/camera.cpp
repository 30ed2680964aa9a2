/*
 * Captures pictures from V4L2 video nodes and converts them to BGRA. open_camera tries the
 * requested node and then scans the numbered ones; open_one opens a node, and start agrees on a
 * YUYV format, maps the driver's buffers, queues them and begins streaming. After that each call
 * of next takes one filled buffer, converts it and queues it again, so the same few buffers
 * circulate between driver and program. The camera object owns the descriptor and the mappings
 * until it is destroyed.
 */
#include "qv_platform/camera.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qv_platform {
namespace {

// Only a request: the driver may grant another number, and start accepts two or more.
constexpr uint32_t kBuffers = 4;
constexpr int kMaxDevices = 64;

// Repeats a call that a signal interrupted, so callers see only real failures.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

// Sorts system errors into the codes that open_camera decides by: a missing node or device lets it
// look further, while a blocked or busy camera the user asked for is reported.
CameraError from_errno(int err, const std::string& what) {
  CameraError e;
  e.detail = what + ": " + std::strerror(err);
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: e.code = CameraError::Code::kNotFound; break;
    case EACCES:
    case EPERM: e.code = CameraError::Code::kBlocked; break;
    case EBUSY: e.code = CameraError::Code::kBusy; break;
    default: e.code = CameraError::Code::kFailed; break;
  }
  return e;
}

uint8_t clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

class V4l2Camera final : public Camera {
 public:
  struct Mapped {
    void* at = MAP_FAILED;
    size_t len = 0;
  };

  explicit V4l2Camera(int fd) : fd_(fd) {}
  // Also cleans up after a start that failed halfway, as maps_ holds just the buffers mapped so
  // far. Streaming stops first, so the driver no longer fills the buffers when they are unmapped.
  ~V4l2Camera() override {
    if (streaming_) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      (void)xioctl(fd_, VIDIOC_STREAMOFF, &type);
    }
    for (const Mapped& m : maps_) {
      if (m.at != MAP_FAILED) munmap(m.at, m.len);
    }
    close(fd_);
  }

  std::expected<void, CameraError> start(uint32_t width, uint32_t height, uint32_t fps) {
    v4l2_capability cap{};
    if (xioctl(fd_, VIDIOC_QUERYCAP, &cap) < 0) return std::unexpected(from_errno(errno, "query"));
    // capabilities describes the whole physical device and device_caps this node alone. Preferring
    // the latter sorts out the metadata node that a webcam may expose beside its picture node.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
      return std::unexpected(CameraError{CameraError::Code::kNotFound, "not a capture device"});
    }
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // The driver may change the size and pixel format instead of failing, so the values it wrote
    // back are checked and used from here on. This comes before the buffers are requested, because
    // their size depends on the format.
    if (xioctl(fd_, VIDIOC_S_FMT, &fmt) < 0) return std::unexpected(from_errno(errno, "format"));
    if (fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV) {
      return std::unexpected(CameraError{CameraError::Code::kFailed, "the camera gives no uncompressed pictures"});
    }
    width_ = fmt.fmt.pix.width;
    height_ = fmt.fmt.pix.height;
    // Rows may be padded, so the driver's stride is used, but never less than the two bytes per
    // pixel of YUYV: at least 1280 for a width of 640.
    stride_ = std::max<size_t>(fmt.fmt.pix.bytesperline, size_t(width_) * 2);
    if (width_ < 2 || height_ < 2)
      return std::unexpected(CameraError{CameraError::Code::kFailed, "empty picture"});

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The time per frame is a fraction of a second, 1/30 for 30 pictures; a rate of zero is raised
    // to one to keep the denominator valid.
    parm.parm.capture.timeperframe = {1, std::max<uint32_t>(fps, 1)};
    (void)xioctl(fd_, VIDIOC_S_PARM, &parm);  // a camera with a fixed rate keeps its own

    v4l2_requestbuffers req{};
    req.count = kBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0) return std::unexpected(from_errno(errno, "buffers"));
    if (req.count < 2) return std::unexpected(CameraError{CameraError::Code::kFailed, "too few buffers"});
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return std::unexpected(from_errno(errno, "buffer"));
      Mapped m;
      m.len = b.length;
      m.at = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
      if (m.at == MAP_FAILED) return std::unexpected(from_errno(errno, "map"));
      // Recorded before the buffer is queued, so the destructor unmaps it even if queueing fails.
      maps_.push_back(m);
      if (xioctl(fd_, VIDIOC_QBUF, &b) < 0) return std::unexpected(from_errno(errno, "queue"));
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) return std::unexpected(from_errno(errno, "start"));
    streaming_ = true;
    return {};
  }

  // False means no picture this time, after a timeout, a signal or a damaged frame, and the caller
  // may simply call again. An error means that waiting or exchanging buffers failed.
  std::expected<bool, CameraError> next(CameraPicture& out, int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, timeout_ms);
    if (r < 0)
      return errno == EINTR ? std::expected<bool, CameraError>(false) : std::unexpected(from_errno(errno, "wait"));
    if (r == 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      return std::unexpected(CameraError{CameraError::Code::kFailed, "the camera went away"});
    }
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &b) < 0) {
      // The descriptor is non-blocking, so a wake-up without a finished buffer ends here instead
      // of hanging.
      if (errno == EAGAIN) return false;
      return std::unexpected(from_errno(errno, "take"));
    }
    bool got = false;
    if (b.index < maps_.size() && !(b.flags & V4L2_BUF_FLAG_ERROR)) {
      const Mapped& m = maps_[b.index];
      // A driver that reports no used size is taken to have filled the buffer; the size is also
      // capped at the mapping so the conversion cannot read past it.
      const size_t used = std::min<size_t>(b.bytesused ? b.bytesused : m.len, m.len);
      yuyv_to_bgra(static_cast<const uint8_t*>(m.at), used, width_, height_, stride_, out.bgra);
      got = out.bgra.size() == size_t(width_) * height_ * 4;
      if (got) {
        out.width = width_;
        out.height = height_;
      }
    }
    // The buffer goes back even when its picture was damaged; otherwise the driver would run out
    // of buffers to fill.
    if (xioctl(fd_, VIDIOC_QBUF, &b) < 0) return std::unexpected(from_errno(errno, "requeue"));
    return got;
  }

 private:
  int fd_;
  bool streaming_ = false;
  uint32_t width_ = 0, height_ = 0;
  size_t stride_ = 0;
  std::vector<Mapped> maps_;
};

#ifdef QV_TEST_SEAMS
// The stand-in camera of test-seam builds: a picture at once on every call (the camera
// sender keeps the pace).
class PatternCamera final : public Camera {
 public:
  PatternCamera(uint32_t width, uint32_t height)
      : width_(std::max<uint32_t>(width, 2)), height_(std::max<uint32_t>(height, 2)) {}
  std::expected<bool, CameraError> next(CameraPicture& out, int) override {
    out.width = width_;
    out.height = height_;
    out.bgra.resize(size_t(width_) * height_ * 4);
    // The white bar moves down four rows per call and wraps at the bottom: at height 480 it is 40
    // rows high and returns to the top on the 121st call. Behind it the left half is red and the
    // right half blue.
    const uint32_t bar = (n_++ * 4) % height_;
    for (uint32_t y = 0; y < height_; ++y) {
      for (uint32_t x = 0; x < width_; ++x) {
        uint8_t* p = &out.bgra[(size_t(y) * width_ + x) * 4];
        const bool white = y >= bar && y < bar + height_ / 12;
        const bool left = x < width_ / 2;
        p[0] = white || !left ? 255 : 0;
        p[1] = white ? 255 : 0;
        p[2] = white || left ? 255 : 0;
        p[3] = 255;
      }
    }
    return true;
  }

 private:
  uint32_t width_, height_;
  uint32_t n_ = 0;
};

bool pattern_seam() {
  const char* v = std::getenv("QV_SEAM_CAMERA");
  return v && std::string_view(v) == "pattern";
}
#endif

std::expected<std::unique_ptr<Camera>, CameraError> open_one(const std::string& path, uint32_t width,
                                                             uint32_t height, uint32_t fps) {
  // Non-blocking, so that next is bounded by its poll timeout; close-on-exec keeps the camera from
  // staying open in child processes.
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(from_errno(errno, path));
  auto cam = std::make_unique<V4l2Camera>(fd);  // owns fd from here
  if (auto started = cam->start(width, height, fps); !started) return std::unexpected(started.error());
  return cam;
}

}  // namespace

// Accepts one to three digits after the prefix: "/dev/video12" passes, while "/dev/video",
// "/dev/video1234" and "/dev/video1a" do not.
bool is_camera_id(std::string_view id) {
  constexpr std::string_view kPrefix = "/dev/video";
  if (!id.starts_with(kPrefix) || id.size() == kPrefix.size() || id.size() > kPrefix.size() + 3) return false;
  return std::all_of(id.begin() + kPrefix.size(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<std::unique_ptr<Camera>, CameraError> open_camera(const std::string& id, uint32_t width,
                                                                uint32_t height, uint32_t fps) {
#ifdef QV_TEST_SEAMS
  if (pattern_seam()) return std::make_unique<PatternCamera>(width, height);
#endif
  CameraError first{CameraError::Code::kNotFound, "no camera"};
  bool tried = false;
  // An id of any other form is ignored, and the search starts with the scan below.
  if (!id.empty() && is_camera_id(id)) {
    auto cam = open_one(id, width, height, fps);
    if (cam) return cam;
    // A saved camera that is gone or cannot give the picture: the default one instead.
    if (cam.error().code != CameraError::Code::kNotFound && cam.error().code != CameraError::Code::kFailed) {
      return std::unexpected(cam.error());
    }
    first = cam.error();
    tried = true;
  }
  for (int n = 0; n < kMaxDevices; ++n) {
    const std::string path = "/dev/video" + std::to_string(n);
    // The requested node has already been tried above.
    if (path == id) continue;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    auto cam = open_one(path, width, height, fps);
    if (cam) return cam;
    // Busy or blocked says more than "not found"; a metadata node says nothing.
    if (!tried || first.code == CameraError::Code::kNotFound) first = cam.error();
    tried = true;
  }
  return std::unexpected(first);
}

void yuyv_to_bgra(const uint8_t* src, size_t src_len, uint32_t width, uint32_t height, size_t stride,
                  std::vector<uint8_t>& bgra) {
  const size_t row_bytes = size_t(width) * 2;
  // The last row needs only its pixels, not its padding: 640 x 480 with a stride of 1344 needs
  // 1344 * 479 + 1280 = 645056 bytes. Input that does not fit leaves bgra untouched.
  if (width < 2 || height == 0 || stride < row_bytes || src_len < stride * (height - 1) + row_bytes) return;
  bgra.resize(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * stride;
    uint8_t* o = bgra.data() + size_t(y) * width * 4;
    // Four bytes hold two pixels: two brightness values with one shared pair of colour values
    // between them. A width of 5 takes the pairs at 0 and 2 and leaves the last pixel to the step
    // below.
    for (uint32_t x = 0; x + 1 < width; x += 2, s += 4) {
      const int u = s[1] - 128, v = s[3] - 128;
      for (int k = 0; k < 2; ++k) {
        // Fixed-point conversion from video range, scaled by 256, with 128 added for rounding.
        // Without colour, brightness 16 gives 0 and 235 gives (298 * 219 + 128) >> 8 = 255;
        // brightness 255 would give 278, which is why the results are clamped.
        const int c = 298 * (s[k * 2] - 16);
        *o++ = clamp8((c + 516 * u + 128) >> 8);            // blue
        *o++ = clamp8((c - 100 * u - 208 * v + 128) >> 8);  // green
        *o++ = clamp8((c + 409 * v + 128) >> 8);            // red
        *o++ = 255;
      }
    }
    if (width % 2) {  // the odd last pixel repeats its neighbour
      std::memcpy(o, o - 4, 4);
    }
  }
}

}  // namespace qv_platform
