/*
 * Answers the share picker's questions from what the platform reports. The preview looks its id up
 * in a fresh list of targets, starts a capture and waits on a box shared with the frame callback.
 * The first frame closes the box, becomes the thumbnail and wakes the waiter; the capture is
 * stopped before the reply is built.
 */
#include "app/session/share_picker.hpp"

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "app/session/live/picture.hpp"
#include "app/session/page_forms.hpp"
#include "base/b64.hpp"
#include "base/text.hpp"
#include "support/json/write.hpp"

namespace qv_app::session {
namespace {

// The one picture a preview waits for; later frames find it taken.
struct ThumbBox {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;                           // guarded by mutex; the first frame closes it
  std::optional<session::Thumbnail> picture;  // guarded by mutex
};

}  // namespace

Result list_monitors(session::SharePlatform& platform) {
  return page_forms::monitors_text(platform.capture_targets());
}

Result share_thumb(session::SharePlatform& platform, const std::string& id, std::chrono::milliseconds wait) {
  const std::vector<qv_platform::Monitor> sources = platform.capture_targets();
  const auto it =
      std::find_if(sources.begin(), sources.end(), [&](const qv_platform::Monitor& m) { return m.id == id; });
  if (it == sources.end()) return std::unexpected(std::string("gone"));

  // The callback holds its own reference, so a frame that finishes after the wait has run out
  // still writes to valid memory.
  auto box = std::make_shared<ThumbBox>();
  auto capture = platform.start_capture(
      *it, kThumbFps, [box](std::span<const uint8_t> pixels, size_t width, size_t height, size_t bytes_per_row) {
        {
          std::lock_guard lock(box->mutex);
          if (!box->open) return;
          // Closed before the thumbnail is made, with the lock released during that work, so a
          // second frame returns at once.
          box->open = false;
        }
        session::Thumbnail t = session::make_thumbnail(pixels, width, height, bytes_per_row);
        std::lock_guard lock(box->mutex);
        box->picture = std::move(t);
        box->cv.notify_all();
      });
  if (!capture) return std::unexpected(capture.error());
  std::optional<session::Thumbnail> picture;
  {
    std::unique_lock lock(box->mutex);
    // The condition also covers a picture that arrived before the wait began, and wake-ups without
    // one.
    box->cv.wait_for(lock, wait, [&] { return box->picture.has_value(); });
    picture = std::move(box->picture);
  }
  (*capture)->stop();
  capture->reset();
  if (!picture) return std::unexpected(std::string("no picture"));
  return qv_json::dump(
      nlohmann::json{{"w", picture->width}, {"h", picture->height}, {"rgba", qv_base::b64_encode(picture->rgba)}});
}

Result sound_apps(voice::SoundPlatform& platform) {
  auto apps = platform.apps();
  if (!apps) return std::unexpected(apps.error());
  return page_forms::audio_apps_text(*apps);
}

}  // namespace qv_app::session
