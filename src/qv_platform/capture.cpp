#include "qv_platform/capture.hpp"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <stop_token>
#include <thread>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "qv_engine/video/video.hpp"
#include "qv_platform/x11.hpp"

namespace qv_platform {

namespace {

constexpr uint64_t kMaxSide = 4096;
constexpr uint64_t kMaxPixels = 3840 * 2160;
// The window list is read again at this pace besides every change the server reports
// (names set after a window appeared are reported by no structure event).
constexpr uint64_t kWindowListEveryFrames = 15;
constexpr std::string_view kLogTarget = "qv_platform::capture";
// The first ticks deliver a frame whatever changed, so that the start of a share hands
// its picture on a few times (the receivers of a share may still be setting up) before a
// still screen stays still.
constexpr uint64_t kStartFrames = 3;
// Reads that fail this many times in a row end the capture as failed.
constexpr uint32_t kFailedReadsToGiveUp = 30;

}  // namespace

std::optional<PixelSize> fit_capture_size(uint64_t w, uint64_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  const double W = double(w), H = double(h);
  const double s = std::min({std::sqrt(double(kMaxPixels) / (W * H)), double(kMaxSide) / W, double(kMaxSide) / H});
  if (s < 1) {
    w = std::min(w, uint64_t(std::floor(s * W + 0.000001)));
    h = std::min(h, uint64_t(std::floor(s * H + 0.000001)));
  }
  while (h > kMaxSide || w > kMaxSide || w * h > kMaxPixels) {
    w = w >= 2 ? w - 2 : 0;
    h = uint64_t(double(w) * H / W);
  }
  return PixelSize{w & ~uint64_t(1), h & ~uint64_t(1)};
}

int64_t frame_interval_us(uint32_t fps) {
  const uint32_t rate = std::clamp<uint32_t>(fps, 1, 60);
  return 1'000'000 / rate;
}

void StartWait::give(std::string reason) {
  {
    std::lock_guard lock(mutex);
    if (answer) return;
    answer = std::move(reason);
  }
  cv.notify_all();
}

std::expected<void, std::string> await_start(StartWait& wait, int64_t limit_ms) {
  std::unique_lock lock(wait.mutex);
  if (!wait.cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return wait.answer.has_value(); }))
    return std::unexpected("screen capture failed: the capture did not start within 10 s");
  if (!wait.answer->empty()) return std::unexpected("screen capture failed: " + *wait.answer);
  return {};
}

namespace {

using x11::Rect;
using x11::Reply;

// What the capture thread reads at every frame; the operations write it.
struct Config {
  std::optional<PixelSize> out;  // none: the source size
  Rect region;                   // display rectangle, or the window region
  bool show_cursor = true;
  bool operator==(const Config&) const = default;
};

struct Shared {
  std::mutex callback_mutex;
  FrameCallback callback;  // guarded by callback_mutex; reset when the capture is abandoned

  std::mutex config_mutex;
  Config config;  // guarded by config_mutex

  std::atomic<bool> failed{false};
  std::atomic<uint64_t> ticks{0};   // passes of the capture loop
  std::atomic<uint64_t> frames{0};  // frames handed to the callback
  StartWait start;
  std::condition_variable_any wake;
};

// Where the pixels come from.
struct Source {
  bool window = false;
  uint32_t window_id = 0;
  x11::Display display;
  int64_t interval_us = 0;
  VeilCheck veiled;
};

// A shared-memory segment attached to the X server, grown on demand.
class ShmBuffer {
 public:
  explicit ShmBuffer(xcb_connection_t* c) : c_(c) {}
  ~ShmBuffer() { release(); }
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;

  bool ensure(size_t bytes) {
    if (bytes <= size_) return true;
    release();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    seg_ = xcb_generate_id(c_);
    Reply<xcb_generic_error_t> err(xcb_request_check(c_, xcb_shm_attach_checked(c_, seg_, uint32_t(id), 0)));
    // Marked for removal at once: it goes away when both sides have detached.
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
      shmdt(at);
      return false;
    }
    data_ = static_cast<uint8_t*>(at);
    size_ = bytes;
    return true;
  }
  xcb_shm_seg_t seg() const { return seg_; }
  uint8_t* data() const { return data_; }

 private:
  void release() {
    if (!data_) return;
    xcb_shm_detach(c_, seg_);
    xcb_flush(c_);
    shmdt(data_);
    data_ = nullptr;
    size_ = 0;
  }
  xcb_connection_t* c_;
  xcb_shm_seg_t seg_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The capture thread's state: everything here belongs to "qv-capture".
class Grabber {
 public:
  Grabber(x11::Connection conn, Source source, std::shared_ptr<Shared> shared)
      : conn_(std::move(conn)), src_(std::move(source)), shared_(std::move(shared)), shm_(conn_.get()) {}

  ~Grabber() {
    for (xcb_window_t w : redirected_)
      xcb_composite_unredirect_window(conn_.get(), w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(conn_.get());
  }

  // Checks what the capture needs of the server; the reason when it cannot run.
  std::optional<std::string> prepare() {
    xcb_connection_t* c = conn_.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    if (conn_.screen().root_depth != 24 && conn_.screen().root_depth != 32) return "unsupported screen depth";
    bool bpp32 = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
      if (it.data->depth == conn_.screen().root_depth) bpp32 = it.data->bits_per_pixel == 32;
    if (!bpp32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return "unsupported pixel format";
    use_shm_ = conn_.has_extension(xcb_shm_id);
    if (src_.window) {
      if (!conn_.has_extension(xcb_composite_id)) return "the X server has no Composite extension";
      Reply<xcb_composite_query_version_reply_t> v(
          xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
      if (!v) return "the X server has no Composite extension";
    }
    // Told of every window mapped, moved or closed, so the masks never lag behind.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, conn_.root(), XCB_CW_EVENT_MASK, &mask);
    if (conn_.has_extension(xcb_xfixes_id)) {
      Reply<xcb_xfixes_query_version_reply_t> v(
          xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
      cursor_ok_ = v != nullptr;
      // Told when the pointer's image changes, which no damage report covers.
      if (cursor_ok_)
        xcb_xfixes_select_cursor_input(c, conn_.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    }
    // Told when the pixels change: a frame is taken only then (and when the window list,
    // the settings or the pointer change). Without DAMAGE every tick takes one.
    if (conn_.has_extension(xcb_damage_id)) {
      Reply<xcb_damage_query_version_reply_t> v(
          xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
      if (v) {
        damage_event_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        use_damage_ = true;
        if (!src_.window) watch(conn_.root());
      }
    }
    return std::nullopt;
  }

  // Takes and delivers one frame when something changed since the last one; the reason
  // when the capture cannot go on.
  std::optional<std::string> frame() {
    shared_->ticks.fetch_add(1, std::memory_order_relaxed);
    if (!conn_.healthy()) return "the X connection broke";
    Config cfg;
    {
      std::lock_guard lock(shared_->config_mutex);
      cfg = shared_->config;
    }
    // Damage reports, pointer image changes, window changes (and errors of requests
    // nobody waits for) queue up as events.
    bool changed = false;
    while (x11::Reply<xcb_generic_event_t> e{xcb_poll_for_event(conn_.get())}) {
      const uint8_t type = e->response_type & 0x7f;
      if (type == 0) {
        continue;  // an error of a request nobody waits for (a window gone meanwhile)
      } else if (use_damage_ && type == damage_event_) {
        dirty_ = true;
      } else if (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY ||
                 type == XCB_DESTROY_NOTIFY || type == XCB_REPARENT_NOTIFY || type == XCB_CREATE_NOTIFY ||
                 type == XCB_GRAVITY_NOTIFY || type == XCB_CIRCULATE_NOTIFY) {
        changed = true;
      } else {
        dirty_ = true;  // the pointer's image, or anything else: one frame more costs little
      }
    }
    if (frame_count_++ % kWindowListEveryFrames == 0 || refresh_next_ || changed) refresh_windows();
    if (cfg.region.empty()) return std::nullopt;
    if (!(cfg == last_cfg_)) dirty_ = true;
    if (cfg.show_cursor && cursor_ok_ && pointer_moved(cfg.region)) dirty_ = true;
    // A still screen stays still, once the start has shown its picture a few times.
    if (use_damage_ && !dirty_ && delivered_ >= kStartFrames) return std::nullopt;
    // What changes from here on is reported anew.
    if (use_damage_)
      for (const auto& [w, d] : damages_) xcb_damage_subtract(conn_.get(), d, XCB_NONE, XCB_NONE);
    dirty_ = false;
    last_cfg_ = cfg;

    const uint8_t* pixels = nullptr;
    size_t stride = 0;
    if (!src_.window) {
      uint8_t* data = grab(conn_.root(), cfg.region, stride);
      if (!data) {
        // The display went away or shrank: a share that shows nothing has failed.
        if (!conn_.healthy()) return "the X connection broke";
        if (++failed_reads_ >= kFailedReadsToGiveUp) return "the screen cannot be read";
        dirty_ = true;  // tried again at the next tick
        return std::nullopt;
      }
      failed_reads_ = 0;
      hide_overlays(data, stride, cfg.region);
      for (const Rect& r : masks_) fill_black(data, stride, cfg.region, r);
      if (cfg.show_cursor) draw_cursor(data, stride, cfg.region);
      pixels = data;
    } else {
      if (!target_present_) return "the window is gone";
      auto composed = compose(cfg.region, stride);
      if (!composed) {
        // A window moved under us and the next list fixes it, unless it keeps failing.
        if (++failed_reads_ >= kFailedReadsToGiveUp) return "the window cannot be read";
        dirty_ = true;
        return std::nullopt;
      }
      failed_reads_ = 0;
      if (cfg.show_cursor) draw_cursor(*composed, stride, cfg.region);
      pixels = *composed;
    }
    deliver(pixels, size_t(cfg.region.w), size_t(cfg.region.h), stride, cfg.out);
    return std::nullopt;
  }

  bool delivered() const { return delivered_ > 0; }

 private:
  // Reads `r` (in the drawable's coordinates) of a drawable; the pixels and their stride,
  // or null when the server refused.
  uint8_t* grab(xcb_drawable_t drawable, const Rect& r, size_t& stride) {
    xcb_connection_t* c = conn_.get();
    const size_t bytes = size_t(r.w) * size_t(r.h) * 4;
    stride = size_t(r.w) * 4;
    if (use_shm_ && shm_.ensure(bytes)) {
      Reply<xcb_shm_get_image_reply_t> reply(
          xcb_shm_get_image_reply(c,
                                  xcb_shm_get_image(c, drawable, int16_t(r.x), int16_t(r.y), uint16_t(r.w),
                                                    uint16_t(r.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_.seg(), 0),
                                  nullptr));
      return reply ? shm_.data() : nullptr;
    }
    image_.reset(xcb_get_image_reply(c,
                                     xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(r.x),
                                                   int16_t(r.y), uint16_t(r.w), uint16_t(r.h), ~0u),
                                     nullptr));
    if (!image_ || size_t(xcb_get_image_data_length(image_.get())) < bytes) return nullptr;
    return xcb_get_image_data(image_.get());
  }

  // The application's windows painted bottom first into the region; one window that
  // covers the whole region is read in place.
  std::optional<uint8_t*> compose(const Rect& region, size_t& stride) {
    if (app_windows_.size() == 1 && x11::intersect(app_windows_[0].rect, region) == region) {
      const x11::TopWindow& w = app_windows_[0];
      uint8_t* data = grab(w.id, Rect{region.x - w.rect.x, region.y - w.rect.y, region.w, region.h}, stride);
      if (!data) {
        refresh_next_ = true;
        return std::nullopt;
      }
      return data;
    }
    stride = size_t(region.w) * 4;
    composed_.assign(stride * size_t(region.h), 0);
    for (const x11::TopWindow& w : app_windows_) {
      const Rect part = x11::intersect(w.rect, region);
      if (part.empty()) continue;
      size_t part_stride = 0;
      const uint8_t* data = grab(w.id, Rect{part.x - w.rect.x, part.y - w.rect.y, part.w, part.h}, part_stride);
      if (!data) {
        refresh_next_ = true;
        continue;
      }
      for (int32_t row = 0; row < part.h; ++row)
        std::memcpy(&composed_[size_t(part.y - region.y + row) * stride + size_t(part.x - region.x) * 4],
                    data + size_t(row) * part_stride, size_t(part.w) * 4);
    }
    return composed_.data();
  }

  void refresh_windows() {
    refresh_next_ = false;
    const std::vector<x11::TopWindow> windows = x11::top_windows(conn_);
    if (!src_.window) {
      // Every window of a veiled application (and this application's own, but for its
      // windows over the shared area: the remote-control edge and banner, the shared-area
      // frame, as painting them black would black out the very area they surround; the
      // banner stays in the picture, the others are left out) is painted black with its
      // window manager frame, and so are its menus and pop-ups (override-redirect
      // windows): by their names, their _NET_WM_PID, WM_TRANSIENT_FOR or client leader.
      std::vector<x11::TopWindow> all = windows;
      const std::vector<x11::TopWindow> popups = x11::popup_windows(conn_, windows);
      all.insert(all.end(), popups.begin(), popups.end());
      const uint32_t own_pid = uint32_t(getpid());
      auto spared = [&](const x11::TopWindow& w) { return w.pid == own_pid && is_overlay_title(w.title); };
      auto veiled = [&](const x11::TopWindow& w) {
        return w.pid == own_pid ||
               (src_.veiled && (!w.instance.empty() || !w.app.empty()) && src_.veiled({w.instance, w.app}));
      };
      overlays_.clear();
      overlay_ids_.clear();
      for (const x11::TopWindow& w : all) {
        if (!w.viewable || !w.override_redirect || !spared(w)) continue;
        overlays_.push_back(w.rect);
        overlay_ids_.push_back(w.id);
      }
      std::vector<Rect> masks;
      for (size_t i : x11::veiled_family(all, veiled, spared)) {
        if (!all[i].viewable) continue;
        const Rect r = x11::intersect(all[i].outer, src_.display.rect);
        if (!r.empty()) masks.push_back(r);
      }
      if (masks != masks_) dirty_ = true;
      masks_ = std::move(masks);
      return;
    }
    const auto target = std::find_if(windows.begin(), windows.end(),
                                     [&](const x11::TopWindow& w) { return w.id == src_.window_id; });
    target_present_ = target != windows.end();
    if (!target_present_) return;
    // The same membership as the region itself, over the whole screen: the follower moves
    // the region, the set of windows follows here.
    const auto region = x11::window_region({src_.display}, windows, src_.window_id);
    std::vector<x11::TopWindow> members_now;
    const std::vector<xcb_window_t> members = region ? region->windows : std::vector<xcb_window_t>{src_.window_id};
    for (const x11::TopWindow& w : windows)
      if (std::find(members.begin(), members.end(), w.id) != members.end() && w.viewable) members_now.push_back(w);
    auto same = [](const std::vector<x11::TopWindow>& a, const std::vector<x11::TopWindow>& b) {
      return std::equal(
          a.begin(), a.end(), b.begin(), b.end(),
          [](const x11::TopWindow& x, const x11::TopWindow& y) { return x.id == y.id && x.rect == y.rect; });
    };
    if (!same(members_now, app_windows_)) dirty_ = true;
    app_windows_ = std::move(members_now);
    std::erase_if(damages_, [&](const auto& wd) {
      const bool gone = std::none_of(app_windows_.begin(), app_windows_.end(),
                                     [&](const x11::TopWindow& w) { return w.id == wd.first; });
      if (gone) {
        xcb_damage_destroy(conn_.get(), wd.second);
        redirected_.erase(wd.first);  // redirected again (and watched) if it comes back
      }
      return gone;
    });
    for (const x11::TopWindow& w : app_windows_)
      if (redirected_.insert(w.id).second) {
        xcb_composite_redirect_window(conn_.get(), w.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        if (use_damage_) watch(w.id);
      }
  }

  // Asks for a report when the drawable's pixels change (once, until the next subtract).
  void watch(xcb_drawable_t d) {
    const xcb_damage_damage_t damage = xcb_generate_id(conn_.get());
    xcb_damage_create(conn_.get(), damage, d, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    damages_.emplace_back(d, damage);
    dirty_ = true;
  }

  // Whether the pointer moved since the last look in a way the frame shows: it was or is
  // over the region.
  bool pointer_moved(const Rect& region) {
    xcb_connection_t* c = conn_.get();
    Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c, xcb_query_pointer(c, conn_.root()), nullptr));
    if (!p) return false;
    const std::pair<int32_t, int32_t> now{p->root_x, p->root_y};
    if (!pointer_) {
      pointer_ = now;
      return true;
    }
    if (now == *pointer_) return false;
    // The pointer image reaches at most this far from its hot spot (XFixes cursors are
    // rarely larger than 64 x 64).
    auto near = [&](std::pair<int32_t, int32_t> at) {
      return !x11::intersect(Rect{at.first - 64, at.second - 64, 128, 128}, region).empty();
    };
    const bool shown = near(now) || near(*pointer_);
    pointer_ = now;
    return shown;
  }

  // This application's click-through overlays over the shared area (unmanaged windows
  // shaped to what they paint: the remote-control edge, the shared-area frame) are left
  // out of the picture. X keeps no picture of what lies beneath a window, so each pixel
  // of their visible shape takes the colours of the pixels beside it in its row that they
  // leave uncovered (a thin border vanishes), or of the row below or above for a row that
  // spans the whole picture.
  void hide_overlays(uint8_t* data, size_t stride, const Rect& frame) {
    if (overlays_.empty()) return;
    xcb_connection_t* c = conn_.get();
    shape_cookies_.clear();
    for (size_t i = 0; i < overlays_.size(); ++i)
      shape_cookies_.push_back(xcb_shape_get_rectangles(c, overlay_ids_[i], XCB_SHAPE_SK_BOUNDING));
    shape_boxes_.clear();
    for (size_t i = 0; i < overlays_.size(); ++i) {
      Reply<xcb_shape_get_rectangles_reply_t> r(xcb_shape_get_rectangles_reply(c, shape_cookies_[i], nullptr));
      if (!r) continue;
      const xcb_rectangle_t* rs = xcb_shape_get_rectangles_rectangles(r.get());
      const int n = xcb_shape_get_rectangles_rectangles_length(r.get());
      for (int k = 0; k < n; ++k) {
        const Rect part = x11::intersect(
            Rect{overlays_[i].x + rs[k].x, overlays_[i].y + rs[k].y, rs[k].width, rs[k].height}, frame);
        if (!part.empty()) shape_boxes_.push_back(part);
      }
    }
    const auto at = [&](int32_t x, int32_t y) {
      return data + size_t(y - frame.y) * stride + size_t(x - frame.x) * 4;
    };
    // Boxes with a neighbour in their rows first: the rows that span the picture then take
    // their colours from rows already mended.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Rect& b : shape_boxes_) {
        const bool left = b.x > frame.x, right = b.x + b.w < frame.x + frame.w;
        if ((pass == 0) != (left || right)) continue;
        if (pass == 0) {
          for (int32_t y = b.y; y < b.y + b.h; ++y) {
            const uint8_t* l = at(left ? b.x - 1 : b.x + b.w, y);
            const uint8_t* r = at(right ? b.x + b.w : b.x - 1, y);
            uint8_t* p = at(b.x, y);
            for (int32_t i = 0; i < b.w; ++i, p += 4)
              for (int ch = 0; ch < 4; ++ch) p[ch] = uint8_t((l[ch] * (b.w - i) + r[ch] * (i + 1)) / (b.w + 1));
          }
          continue;
        }
        const bool below = b.y + b.h < frame.y + frame.h;
        if (!below && b.y <= frame.y) continue;  // the whole picture: nothing beside it
        const int32_t from = below ? b.y + b.h : b.y - 1;
        for (int32_t y = b.y; y < b.y + b.h; ++y) std::memmove(at(b.x, y), at(b.x, from), size_t(b.w) * 4);
      }
    }
  }

  static bool is_overlay_title(std::string_view title) {
    return title == "Quorvel Session - remote control" || title == "Quorvel Session - shared area";
  }

  static void fill_black(uint8_t* data, size_t stride, const Rect& frame, const Rect& r) {
    const Rect part = x11::intersect(frame, r);
    for (int32_t row = 0; row < part.h; ++row) {
      uint8_t* p = data + size_t(part.y - frame.y + row) * stride + size_t(part.x - frame.x) * 4;
      for (int32_t col = 0; col < part.w; ++col, p += 4) p[0] = p[1] = p[2] = 0, p[3] = 255;
    }
  }

  // Blends the pointer image (premultiplied ARGB) over the frame.
  void draw_cursor(uint8_t* data, size_t stride, const Rect& frame) {
    if (!cursor_ok_) return;
    xcb_connection_t* c = conn_.get();
    Reply<xcb_xfixes_get_cursor_image_reply_t> img(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!img) return;
    const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(img.get());
    const Rect at{img->x - img->xhot, img->y - img->yhot, img->width, img->height};
    const Rect part = x11::intersect(at, frame);
    if (size_t(xcb_xfixes_get_cursor_image_cursor_image_length(img.get())) < size_t(img->width) * img->height)
      return;
    for (int32_t row = 0; row < part.h; ++row) {
      const uint32_t* s = argb + size_t(part.y - at.y + row) * img->width + size_t(part.x - at.x);
      uint8_t* d = data + size_t(part.y - frame.y + row) * stride + size_t(part.x - frame.x) * 4;
      for (int32_t col = 0; col < part.w; ++col, ++s, d += 4) {
        const uint32_t a = *s >> 24;
        if (a == 0) continue;
        const uint32_t keep = 255 - a;
        d[0] = uint8_t((*s & 0xff) + d[0] * keep / 255);
        d[1] = uint8_t(((*s >> 8) & 0xff) + d[1] * keep / 255);
        d[2] = uint8_t(((*s >> 16) & 0xff) + d[2] * keep / 255);
      }
    }
  }

  // Hands the frame on at the output size: in place when it matches (or differs only by
  // the odd column or row that evening drops); reduced with the area-averaging resampler
  // (so thin lines and small text keep their weight); enlarged, which no share asks for,
  // by repeating pixels.
  void deliver(const uint8_t* pixels, size_t w, size_t h, size_t stride, std::optional<PixelSize> out) {
    size_t ow = out ? size_t(out->w) : w, oh = out ? size_t(out->h) : h;
    if (ow == 0 || oh == 0) ow = w, oh = h;
    const uint8_t* send = pixels;
    size_t send_stride = stride;
    if (!(ow <= w && oh <= h && w - ow <= 1 && h - oh <= 1)) {
      scaled_.resize(ow * oh * 4);
      const bool reduced = ow <= w && oh <= h &&
                           scaler_.scale(qv_base::ByteView(pixels, (h - 1) * stride + w * 4), w, h, stride, ow, oh,
                                         scaled_.data(), ow * 4);
      if (!reduced) {
        for (size_t r = 0; r < oh; ++r) {
          const uint8_t* srow = pixels + (r * h / oh) * stride;
          uint32_t* drow = reinterpret_cast<uint32_t*>(&scaled_[r * ow * 4]);
          for (size_t col = 0; col < ow; ++col) std::memcpy(&drow[col], srow + (col * w / ow) * 4, 4);
        }
      }
      send = scaled_.data();
      send_stride = ow * 4;
    }
    ++delivered_;
    shared_->frames.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(shared_->callback_mutex);
    if (shared_->callback)
      shared_->callback(std::span<const uint8_t>(send, send_stride * oh), ow, oh, send_stride);
  }

  x11::Connection conn_;
  Source src_;
  std::shared_ptr<Shared> shared_;
  ShmBuffer shm_;
  bool use_shm_ = false;
  bool cursor_ok_ = false;
  Reply<xcb_get_image_reply_t> image_;  // the last frame when the server has no MIT-SHM
  uint64_t frame_count_ = 0;
  uint32_t failed_reads_ = 0;  // in a row
  uint64_t delivered_ = 0;
  bool refresh_next_ = false;
  std::vector<Rect> masks_;                // display capture: black rectangles
  std::vector<Rect> overlays_;             // display capture: this application's overlays
  std::vector<xcb_window_t> overlay_ids_;  // and their windows
  std::vector<xcb_shape_get_rectangles_cookie_t> shape_cookies_;
  std::vector<Rect> shape_boxes_;
  std::vector<x11::TopWindow> app_windows_;  // window capture: bottom first
  bool target_present_ = true;
  std::set<xcb_window_t> redirected_;
  std::vector<uint8_t> composed_;
  std::vector<uint8_t> scaled_;
  qv_engine::video::BgraScaler scaler_;
  // What changed: DAMAGE's reports, the settings and the pointer.
  bool use_damage_ = false;
  uint8_t damage_event_ = 0;
  std::vector<std::pair<xcb_drawable_t, xcb_damage_damage_t>> damages_;
  bool dirty_ = true;
  Config last_cfg_;
  std::optional<std::pair<int32_t, int32_t>> pointer_;  // where it was at the last look
};

void run_capture(std::stop_token stop, std::unique_ptr<Grabber> grabber, std::shared_ptr<Shared> shared,
                 int64_t interval_us) {
  if (auto reason = grabber->prepare()) {
    shared->start.give(*reason);
    return;
  }
  const qv_base::Clock& clock = qv_base::SystemClock::instance();
  int64_t next_us = clock.now_us();
  bool started = false;
  std::mutex sleep_mutex;
  while (!stop.stop_requested()) {
    if (auto reason = grabber->frame()) {
      if (!started) {
        shared->start.give(*reason);
        return;
      }
      qv_base::log::warn(kLogTarget, "screen capture stopped: {}", *reason);
      shared->failed.store(true, std::memory_order_release);
      return;
    }
    if (!started && grabber->delivered()) {  // started once a first frame went out
      started = true;
      shared->start.give("");
    }
    next_us += interval_us;
    const int64_t now_us = clock.now_us();
    if (next_us < now_us) next_us = now_us;  // a slow frame does not cause a burst afterwards
    std::unique_lock lock(sleep_mutex);
    shared->wake.wait_for(lock, stop, std::chrono::microseconds(next_us - now_us), [] { return false; });
  }
}

class X11Capture final : public Capture {
 public:
  X11Capture(std::shared_ptr<Shared> shared, std::jthread thread, bool window)
      : shared_(std::move(shared)), thread_(std::move(thread)), window_(window) {}

  ~X11Capture() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(shared_->callback_mutex);
    shared_->callback = nullptr;
  }

  void stop() override { thread_.request_stop(); }
  bool failed() const override { return shared_->failed.load(std::memory_order_acquire); }
  CaptureCounters counters() const override {
    return CaptureCounters{shared_->ticks.load(std::memory_order_relaxed),
                           shared_->frames.load(std::memory_order_relaxed)};
  }

  void resize(double w, double h) override {
    const auto size = fit_wanted(w, h);
    if (!size) return;
    std::lock_guard lock(shared_->config_mutex);
    shared_->config.out = size;
  }

  void set_cursor(bool show) override {
    std::lock_guard lock(shared_->config_mutex);
    shared_->config.show_cursor = show;
  }

  void set_region(double x, double y, double w, double h) override {
    const auto size = fit_wanted(w, h);
    std::lock_guard lock(shared_->config_mutex);
    if (window_) {
      // The region is kept even when its size is refused.
      shared_->config.region =
          Rect{int32_t(std::lround(x)), int32_t(std::lround(y)), int32_t(std::lround(w)), int32_t(std::lround(h))};
    }
    if (size) shared_->config.out = size;
  }

 private:
  // The fitted output size for w x h points, when both sides come out at 32 or more.
  static std::optional<PixelSize> fit_wanted(double w, double h) {
    auto to_px = [](double points) -> uint64_t {
      const double px = points * kPixelsPerPoint;
      return px > 0 ? uint64_t(px) : 0;
    };
    const auto fitted = fit_capture_size(to_px(w), to_px(h));
    if (!fitted || fitted->w < 32 || fitted->h < 32) return std::nullopt;
    return fitted;
  }

  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
  bool window_;
};

}  // namespace

std::expected<std::unique_ptr<Capture>, std::string> start_capture(const Monitor& monitor, uint32_t fps,
                                                                   FrameCallback callback, VeilCheck veiled,
                                                                   std::chrono::milliseconds start_limit) {
  auto conn = x11::Connection::open();
  if (!conn) return std::unexpected(conn.error());

  Source src;
  src.interval_us = frame_interval_us(fps);
  src.veiled = std::move(veiled);
  Config cfg;
  const std::vector<x11::Display> displays = x11::displays(*conn);
  if (monitor.id.size() > 1 && monitor.id.starts_with("w:")) {
    auto id = parse_id_number(std::string_view(monitor.id).substr(2));
    if (!id) return std::unexpected(id.error());
    const auto region = x11::window_region(displays, x11::top_windows(*conn), *id);
    if (!region) return std::unexpected("window not found");
    src.window = true;
    src.window_id = *id;
    src.display = region->display;
    cfg.region = region->region;
    cfg.out = fit_capture_size(uint64_t(region->region.w * kPixelsPerPoint),
                               uint64_t(region->region.h * kPixelsPerPoint));
  } else {
    auto id = parse_id_number(monitor.id);
    if (!id) return std::unexpected(id.error());
    const auto d =
        std::find_if(displays.begin(), displays.end(), [&](const x11::Display& d) { return d.id == *id; });
    if (d == displays.end()) return std::unexpected("display not found");
    src.display = *d;
    cfg.region = d->rect;
    cfg.out = fit_capture_size(monitor.width, monitor.height);
  }

  // A second descriptor of the server's socket: cutting it wakes a thread stuck waiting
  // for the server, and, unlike the connection's own, it stays open until the join.
  const int cut_fd = ::fcntl(xcb_get_file_descriptor(conn->get()), F_DUPFD_CLOEXEC, 0);
  if (cut_fd < 0) return std::unexpected("screen capture failed: " + std::string(std::strerror(errno)));
  struct CloseCut {
    int fd;
    ~CloseCut() { ::close(fd); }
  } close_cut{cut_fd};

  auto shared = std::make_shared<Shared>();
  shared->callback = std::move(callback);
  shared->config = cfg;
  const int64_t interval_us = src.interval_us;
  const bool window = src.window;
  auto grabber = std::make_unique<Grabber>(std::move(*conn), std::move(src), shared);
  std::jthread thread([shared, interval_us, g = std::move(grabber)](std::stop_token stop) mutable {
    qv_base::set_thread_name("qv-capture");
    run_capture(stop, std::move(g), shared, interval_us);
  });

  if (auto started = await_start(shared->start, start_limit.count()); !started) {
    thread.request_stop();
    bool answered = false;
    {
      std::lock_guard lock(shared->start.mutex);
      answered = shared->start.answer.has_value();
    }
    // A server that does not answer would hold the thread for as long as it stays silent:
    // with the connection cut, the call it waits in fails at once and the thread ends.
    if (!answered) ::shutdown(cut_fd, SHUT_RDWR);
    thread.join();
    std::lock_guard lock(shared->callback_mutex);
    shared->callback = nullptr;
    return std::unexpected(started.error());
  }
  return std::make_unique<X11Capture>(std::move(shared), std::move(thread), window);
}

}  // namespace qv_platform
