/*
 * Answers requests for the capture sources, for one small picture of a source and for the apps the
 * sound platform lists, each as JSON text or an error text. Sources are read from the platform
 * anew on every call, so an id from an earlier list may be gone. The picture comes from a short
 * capture: its callback hands one frame over through a shared box, and the waiting command then
 * ends the capture.
 */
#include "app/commands/listing.hpp"

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "app/picture.hpp"
#include "base/b64.hpp"
#include "base/text.hpp"

namespace qv_app::commands {
namespace {

nlohmann::json monitor_json(const Monitor& m) {
  nlohmann::json j{{"id", m.id},
                   {"name", qv_base::to_valid_utf8(m.name)},
                   {"width", m.width},
                   {"height", m.height},
                   {"x", m.x},
                   {"y", m.y},
                   {"w", m.w},
                   {"h", m.h},
                   {"primary", m.primary},
                   {"window", m.window}};
  // The key is absent unless the source is a window. Text is made valid UTF-8 first because dump()
  // throws on text that is not.
  if (m.window) j["app"] = qv_base::to_valid_utf8(m.app);
  return j;
}

// The one picture a preview waits for; later frames find it taken.
struct ThumbBox {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;                  // guarded by mutex; the first frame closes it
  std::optional<Thumbnail> picture;  // guarded by mutex
};

}  // namespace

Result list_monitors(SharePlatform& platform) {
  nlohmann::json list = nlohmann::json::array();
  for (const Monitor& m : platform.capture_targets()) list.push_back(monitor_json(m));
  return list.dump();
}

Result share_thumb(SharePlatform& platform, const std::string& id, std::chrono::milliseconds wait) {
  const std::vector<Monitor> sources = platform.capture_targets();
  const auto it = std::find_if(sources.begin(), sources.end(), [&](const Monitor& m) { return m.id == id; });
  if (it == sources.end()) return std::unexpected(std::string("gone"));

  // Owned by the callback as well as by this call, so a frame still being converted when the wait
  // runs out has somewhere to write.
  auto box = std::make_shared<ThumbBox>();
  auto capture = platform.start_capture(
      *it, kThumbFps, [box](std::span<const uint8_t> pixels, size_t width, size_t height, size_t bytes_per_row) {
        {
          std::lock_guard lock(box->mutex);
          if (!box->open) return;
          box->open = false;
        }
        // Converted outside the lock: the box is already closed, so a later frame returns at once
        // instead of waiting for this work.
        Thumbnail t = make_thumbnail(pixels, width, height, bytes_per_row);
        std::lock_guard lock(box->mutex);
        box->picture = std::move(t);
        box->cv.notify_all();
      });
  if (!capture) return std::unexpected(capture.error());
  std::optional<Thumbnail> picture;
  {
    std::unique_lock lock(box->mutex);
    // The predicate covers a picture stored before the wait began as well as spurious wake-ups. On
    // a timeout the picture stays empty.
    box->cv.wait_for(lock, wait, [&] { return box->picture.has_value(); });
    picture = std::move(box->picture);
  }
  (*capture)->stop();
  capture->reset();
  if (!picture) return std::unexpected(std::string("no picture"));
  return nlohmann::json{{"w", picture->width}, {"h", picture->height}, {"rgba", qv_base::b64_encode(picture->rgba)}}
      .dump();
}

Result sound_apps(SoundPlatform& platform) {
  auto apps = platform.apps();
  if (!apps) return std::unexpected(apps.error());
  nlohmann::json list = nlohmann::json::array();
  for (const AudioApp& a : *apps)
    list.push_back({{"id", qv_base::to_valid_utf8(a.id)}, {"name", qv_base::to_valid_utf8(a.name)}, {"pid", a.pid}});
  return list.dump();
}

}  // namespace qv_app::commands
