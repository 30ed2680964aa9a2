#include "app/session/live/camera.hpp"

#include <condition_variable>
#include <utility>

#include "base/thread.hpp"
#include "qv_engine/video/video.hpp"

namespace qv_app::session {
namespace {

namespace video = qv_engine::video;

constexpr int kWaitMs = 200;          // one wait for the camera, so a stop is seen soon
constexpr int64_t kSlackUs = 6'000;   // a camera at 15 a second is not skipped for jitter
constexpr int kPauseCheckEvery = 15;  // the connection's grade is read about once a second

}  // namespace

struct CameraSender::Impl {
  std::unique_ptr<qv_platform::Camera> camera;
  CameraPorts ports;
  const qv_base::Clock* clock = nullptr;
  std::unique_ptr<video::OpenH264Encoder> encoder;
  qv_base::NamedThread thread;  // last: joined first

  // The camera thread's buffers, sized once.
  qv_platform::CameraPicture picture;
  video::BgraScaler scaler;
  qv_base::Bytes small = qv_base::Bytes(size_t(kCameraWidth) * kCameraHeight * 4);
  qv_base::Bytes rgba = qv_base::Bytes(size_t(kCameraWidth) * kCameraHeight * 4);
  video::Picture i420{kCameraWidth, kCameraHeight};
  video::EncodedFrame unit;

  void run(std::stop_token stop) {
    std::mutex pace_mutex;
    std::condition_variable_any pace;
    int64_t last_us = 0;
    uint32_t frame = 0;
    int until_check = 0;
    bool paused = false;
    while (!stop.stop_requested()) {
      // Holds a camera that gives pictures faster than 15 a second to that pace; a stop
      // ends the wait at once.
      if (last_us != 0) {
        const int64_t left_us = last_us + kCameraFrameUs - kSlackUs - clock->now_us();
        if (left_us > 0) {
          std::unique_lock lock(pace_mutex);
          pace.wait_for(lock, stop, std::chrono::microseconds(left_us), [] { return false; });
          if (stop.stop_requested()) return;
        }
      }
      auto got = camera->next(picture, kWaitMs);
      if (!got) {
        if (ports.ended) ports.ended(got.error().detail);
        return;
      }
      if (!*got) continue;
      last_us = clock->now_us();
      if (!reduce()) continue;
      if (ports.preview) ports.preview(rgba, kCameraWidth, kCameraHeight);
      if (until_check-- <= 0) {
        paused = ports.paused && ports.paused();
        until_check = kPauseCheckEvery;
      }
      if (paused) continue;
      const bool key = frame % kCameraKeyEvery == 0;
      auto encoded = encoder->encode(i420, key, uint64_t(last_us / 1000), unit);
      if (!encoded) {
        if (ports.ended) ports.ended(encoded.error());
        return;
      }
      ++frame;
      if (!*encoded || unit.data.empty()) continue;
      ports.send(unit.data, unit.key, kCameraWidth, kCameraHeight);
    }
  }

  // The camera's picture at 320 x 180: BGRA for the encoder's conversion, RGBA for the
  // page. A picture smaller than that (no upscaling) is skipped.
  bool reduce() {
    const size_t w = picture.width, h = picture.height;
    if (!scaler.scale(picture.bgra, w, h, w * 4, kCameraWidth, kCameraHeight, small.data(), kCameraWidth * 4)) {
      return false;
    }
    video::bgra_to_i420(small, kCameraWidth, kCameraHeight, kCameraWidth * 4, 1, i420);
    for (size_t i = 0; i < small.size(); i += 4) {
      rgba[i] = small[i + 2];
      rgba[i + 1] = small[i + 1];
      rgba[i + 2] = small[i];
      rgba[i + 3] = 255;
    }
    return true;
  }
};

CameraSender::CameraSender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CameraSender::~CameraSender() { impl_->thread.stop_and_join(); }

std::expected<std::unique_ptr<CameraSender>, std::string> CameraSender::start(
    std::unique_ptr<qv_platform::Camera> camera, CameraPorts ports, const qv_base::Clock& clock) {
  if (!camera || !ports.send) return std::unexpected(std::string("no camera"));
  auto impl = std::make_unique<Impl>();
  impl->camera = std::move(camera);
  impl->ports = std::move(ports);
  impl->clock = &clock;
  auto encoder =
      video::OpenH264Encoder::create(kCameraBitRate, float(kCameraFps), video::max_qp_for(video::Quality::kAuto));
  if (!encoder) return std::unexpected("camera encoder: " + encoder.error());
  impl->encoder = std::move(*encoder);
  impl->encoder->set_natural_video(true);
  Impl* raw = impl.get();
  impl->thread = qv_base::NamedThread("qv-camera", [raw](std::stop_token stop) { raw->run(stop); });
  return std::unique_ptr<CameraSender>(new CameraSender(std::move(impl)));
}

}  // namespace qv_app::session
