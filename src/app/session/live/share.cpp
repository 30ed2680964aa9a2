#include "app/session/live/share.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <list>
#include <stop_token>
#include <thread>

#include "app/core/dispatch.hpp"
#include "base/clock.hpp"
#include "base/commit_gate.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace qv_app::session {

namespace {

constexpr std::string_view kLog = "QuorvelSession";
constexpr uint32_t kShareFps = 30;
constexpr int64_t kPassUs = 100'000;
constexpr int64_t kFollowUs = 500'000;
constexpr int kPassesPerFailureCheck = 10;
constexpr int kRestartTries = 5;
constexpr int kCursorStep = 32;  // of 65535: smaller moves are not sent
constexpr uint64_t kPreviewEveryFrames = 30;
constexpr std::string_view kStartingAgain = "Starting it again...";

int64_t seconds_us(int64_t s) { return s * 1'000'000; }

// How a start treats a capture that does not start.
enum class StartMode { kUser, kRestart };

// On this system screen access is the X display itself: when it cannot be reached a
// restart tries again, since the display may come back (a virtual or remote one that
// restarted).
std::expected<uint64_t, core::CommandError> start_share(const ShareContext& ctx, std::string_view id,
                                                        StartMode mode);

std::string stopped_note(std::string_view why, std::string_view then) {
  return "Your screen share stopped" + (why.empty() ? std::string() : ": " + std::string(why)) + ". " +
         std::string(then);
}

// The watchdog: sends the pointer position and restarts a capture that ended by itself.
class ShareWatchdog final : public ShareTask {
 public:
  ShareWatchdog(ShareContext ctx, std::string id, uint64_t generation, std::shared_ptr<ShareSession> session)
      : ctx_(std::move(ctx)), id_(std::move(id)), generation_(generation), session_(std::move(session)) {}

  int64_t first_delay_us() const override { return kPassUs; }

  std::optional<int64_t> step(int64_t now_us) override {
    if (restarting_) return restart(now_us);
    const auto target = ctx_.state->share_target->get();
    if (!target || target->id != id_ || !current()) return std::nullopt;
    if (!session_->sharing()) return std::nullopt;

    if (++passes_ % kPassesPerFailureCheck == 0) {
      bool failed = false;
      {
        std::lock_guard lock(ctx_.state->capture_mutex);
        failed = ctx_.state->capture && ctx_.state->capture->failed();
      }
      if (failed) {
        qv_base::log::warn(kLog, "share: capture ended by itself, starting it again");
        session_->set_screen_paused("stopped");
        session_->set_share_note(stopped_note("", kStartingAgain));
        restarting_ = true;
        return now_us + seconds_us(1);
      }
    }

    std::optional<std::pair<uint16_t, uint16_t>> at;
    if (const auto p = ctx_.platform->pointer()) at = cursor_fraction(p->first, p->second, *target);
    bool send = false;
    if (!sent_any_) {
      send = true;
    } else if (last_ && at) {
      send = std::abs(int(at->first) - int(last_->first)) > kCursorStep ||
             std::abs(int(at->second) - int(last_->second)) > kCursorStep;
    } else {
      send = last_.has_value() != at.has_value();
    }
    if (send) {
      session_->send_cursor(at);
      last_ = at;
      sent_any_ = true;
    }
    return now_us + kPassUs;
  }

 private:
  bool current() const { return ctx_.state->generation.load(std::memory_order_acquire) == generation_; }

  // One restart try; 1 s after the failure was noticed, then 3, 5, 7 and 9 s apart. The
  // sharer's page is told each time why the share is still stopped; after the last try the
  // share ends, with the reason, instead of staying paused for nobody to come back to.
  std::optional<int64_t> restart(int64_t now_us) {
    if (!current()) return std::nullopt;  // another start took the share over
    if (!session_->sharing()) return std::nullopt;
    ++restart_tries_;
    const auto started = start_share(ctx_, id_, StartMode::kRestart);
    if (started) return std::nullopt;  // the new start has its own watchdog
    // The failed try bumped the generation itself; the share is still ours.
    generation_ = ctx_.state->generation.load(std::memory_order_acquire);
    const std::string& why = started.error().text;
    qv_base::log::warn(kLog, "share: restart {} failed: {}", restart_tries_, why);
    if (restart_tries_ >= kRestartTries) {
      session_->stop_share();
      session_->set_share_note(stopped_note(why, "Share it again once it is back."));
      return std::nullopt;
    }
    session_->set_share_note(stopped_note(why, kStartingAgain));
    return now_us + seconds_us(2 * restart_tries_ + 1);
  }

  ShareContext ctx_;
  std::string id_;
  uint64_t generation_;
  std::shared_ptr<ShareSession> session_;
  uint64_t passes_ = 0;
  bool sent_any_ = false;
  std::optional<std::pair<uint16_t, uint16_t>> last_;
  bool restarting_ = false;
  int restart_tries_ = 0;
};

// Keeps a window share on its window as it moves or changes size.
class WindowFollower final : public ShareTask {
 public:
  WindowFollower(ShareContext ctx, std::string id, uint64_t generation, qv_platform::Bounds last_sent)
      : ctx_(std::move(ctx)), id_(std::move(id)), generation_(generation), last_(last_sent) {}

  int64_t first_delay_us() const override { return kFollowUs; }

  std::optional<int64_t> step(int64_t now_us) override {
    const auto bounds = ctx_.platform->window_bounds(id_);
    bool moved = false;
    const bool ours = ctx_.state->share_target->with([&](std::optional<Monitor>& t) {
      if (!t || t->id != id_ || ctx_.state->generation.load(std::memory_order_acquire) != generation_)
        return false;
      if (bounds) {
        t->x = bounds->x, t->y = bounds->y, t->w = bounds->w, t->h = bounds->h;
        moved = std::abs(bounds->x - last_.x) >= 1 || std::abs(bounds->y - last_.y) >= 1 ||
                std::abs(bounds->w - last_.w) >= 2 || std::abs(bounds->h - last_.h) >= 2;
      }
      return true;
    });
    if (!ours) return std::nullopt;
    if (moved) {
      {
        std::lock_guard lock(ctx_.state->capture_mutex);
        if (ctx_.state->capture) ctx_.state->capture->set_region(bounds->x, bounds->y, bounds->w, bounds->h);
      }
      last_ = *bounds;
    }
    return now_us + kFollowUs;
  }

 private:
  ShareContext ctx_;
  std::string id_;
  uint64_t generation_;
  qv_platform::Bounds last_;
};

std::expected<uint64_t, core::CommandError> start_share(const ShareContext& ctx, std::string_view id,
                                                        StartMode mode) {
  const auto fail = [](core::CommandError error) { return std::unexpected(std::move(error)); };
  auto session = ctx.session();
  if (!session) return fail(session.error());
  if ((*session)->screen_locked()) return fail("Screen sharing opens once you both add each other as contacts.");
  if (!ctx.platform->screen_access()) return fail(std::string(kNoDisplayText));

  const std::vector<Monitor> targets = ctx.platform->capture_targets();
  std::optional<Monitor> picked;
  if (!id.empty()) {
    const auto it = std::find_if(targets.begin(), targets.end(), [&](const Monitor& m) { return m.id == id; });
    if (it == targets.end()) return fail("That screen or window is gone - pick it again");
    picked = *it;
  } else {
    auto it =
        std::find_if(targets.begin(), targets.end(), [](const Monitor& m) { return m.primary && !m.window; });
    if (it == targets.end())
      it = std::find_if(targets.begin(), targets.end(), [](const Monitor& m) { return !m.window; });
    if (it == targets.end()) return fail("No display found");
    picked = *it;
  }
  Monitor& m = *picked;
  if (m.window)
    if (const auto b = ctx.platform->window_bounds(m.id)) m.x = b->x, m.y = b->y, m.w = b->w, m.h = b->h;
  qv_base::log::info(kLog, "share: picked {} ({}x{}, window {})", m.id, m.width, m.height, m.window);
  std::optional<std::string> daw_area;
  if (!m.window) daw_area = qv_platform::daw_rect_on(m, ctx.platform->windows());

  ShareState& st = *ctx.state;
  // From here on earlier companions end at their next pass.
  const uint64_t generation = st.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  std::unique_ptr<Capture> old;
  {
    std::lock_guard lock(st.capture_mutex);
    old = std::move(st.capture);
    if (old) old->stop();
  }
  old.reset();  // joins its thread outside the lock
  st.preview->set(std::nullopt);

  auto capture = ctx.platform->start_capture(m, kShareFps, make_share_frame_callback(st.preview, *session));
  if (!capture) {
    // No capture runs: nothing may point at the picked Monitor, and the session must not
    // go on announcing a share. A restart keeps the session's share, paused.
    st.share_target->set(std::nullopt);
    if (mode == StartMode::kUser) (*session)->stop_share();
    return fail(capture.error());
  }
  // A page told that the start is not answering shows no new share: nothing is shared,
  // as when the capture does not start.
  if (!qv_base::claim_commit()) {
    (*capture)->stop();
    capture->reset();
    st.share_target->set(std::nullopt);
    if (mode == StartMode::kUser) (*session)->stop_share();
    return fail(std::string(core::dispatch::kTooLateText));
  }
  if (ctx.controlled && ctx.controlled->load(std::memory_order_acquire)) (*capture)->set_cursor(false);
  std::unique_ptr<Capture> meanwhile;
  {
    std::lock_guard lock(st.capture_mutex);
    meanwhile = std::exchange(st.capture, std::move(*capture));
  }
  meanwhile.reset();
  st.share_target->set(m);

  if (auto ok = (*session)->start_share_with(m.name, m.width, m.height, daw_area); !ok) {
    // The session will not share (a lock or the host role went meanwhile): no capture may
    // run on for nobody.
    std::unique_ptr<Capture> refused;
    {
      std::lock_guard lock(st.capture_mutex);
      refused = std::move(st.capture);
      if (refused) refused->stop();
    }
    refused.reset();
    st.share_target->set(std::nullopt);
    st.preview->set(std::nullopt);
    return fail(ok.error());
  }
  // The watchdog watches the picked id (also when the page left the choice to us).
  ctx.runner->run("qv-cursor", std::make_shared<ShareWatchdog>(ctx, m.id, generation, *session));
  if (m.window)
    ctx.runner->run(
        "", std::make_shared<WindowFollower>(ctx, m.id, generation, qv_platform::Bounds{m.x, m.y, m.w, m.h}));
  return generation;
}

class X11SharePlatform final : public SharePlatform {
 public:
  explicit X11SharePlatform(qv_platform::VeilCheck veiled) : veiled_(std::move(veiled)) {}
  bool screen_access() override { return qv_platform::display_available(); }
  std::vector<Monitor> capture_targets() override { return list_capture_targets(); }
  std::vector<Monitor> windows() override { return qv_platform::list_windows(); }
  std::optional<qv_platform::Bounds> window_bounds(std::string_view id) override {
    return qv_platform::window_bounds(id);
  }
  std::expected<std::unique_ptr<Capture>, std::string> start_capture(const Monitor& m, uint32_t fps,
                                                                     FrameCallback cb) override {
    return qv_platform::start_capture(m, fps, std::move(cb), veiled_);
  }
  std::optional<std::pair<double, double>> pointer() override { return qv_platform::pointer_location(); }

 private:
  qv_platform::VeilCheck veiled_;
};

}  // namespace

void set_share_cursor(ShareState& state, bool visible) {
  std::lock_guard lock(state.capture_mutex);
  if (state.capture) state.capture->set_cursor(visible);
}

std::unique_ptr<SharePlatform> make_x11_share_platform(qv_platform::VeilCheck veiled) {
  return std::make_unique<X11SharePlatform>(std::move(veiled));
}

std::expected<void, core::CommandError> start_screen_share(const ShareContext& ctx, std::string_view id) {
  auto started = start_share(ctx, id, StartMode::kUser);
  if (!started) return std::unexpected(std::move(started).error());
  return {};
}

FrameCallback make_share_frame_callback(std::shared_ptr<PreviewCell> preview,
                                        std::shared_ptr<ShareSession> session) {
  return [preview = std::move(preview), session = std::move(session), frames = uint64_t(0)](
             std::span<const uint8_t> pixels, size_t width, size_t height, size_t bytes_per_row) mutable {
    if (frames++ % kPreviewEveryFrames == 0) preview->set(make_thumbnail(pixels, width, height, bytes_per_row));
    session->push_screen_frame(pixels, width, height, bytes_per_row);
  };
}

std::optional<std::pair<uint16_t, uint16_t>> cursor_fraction(double px, double py, const Monitor& area) {
  const double u = (px - area.x) / std::max(area.w - 1, 1.0);
  const double v = (py - area.y) / std::max(area.h - 1, 1.0);
  if (!(u >= 0 && u <= 1 && v >= 0 && v <= 1)) return std::nullopt;
  auto scale = [](double f) { return uint16_t(std::clamp(std::lround(f * 65535), 0L, 65535L)); };
  return std::pair<uint16_t, uint16_t>(scale(u), scale(v));
}

// ---------------------------------------------------------------------------------

struct ThreadShareRunner::Impl {
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex;
  std::list<Running> threads;  // guarded by mutex
};

ThreadShareRunner::ThreadShareRunner() : impl_(std::make_unique<Impl>()) {}

ThreadShareRunner::~ThreadShareRunner() {
  std::list<Impl::Running> threads;
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.thread.request_stop();
  threads.clear();  // joins
}

void ThreadShareRunner::run(std::string name, std::shared_ptr<ShareTask> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([name = std::move(name), task = std::move(task), done](std::stop_token stop) {
    if (!name.empty()) qv_base::set_thread_name(name);
    const auto& clock = qv_base::SystemClock::instance();
    std::mutex m;
    std::condition_variable_any cv;
    int64_t next = clock.now_us() + task->first_delay_us();
    for (;;) {
      {
        std::unique_lock lock(m);
        const auto wait = std::chrono::microseconds(std::max<int64_t>(next - clock.now_us(), 0));
        cv.wait_for(lock, stop, wait, [] { return false; });
      }
      if (stop.stop_requested()) break;
      const auto following = task->step(clock.now_us());
      if (!following) break;
      next = *following;
    }
    done->store(true, std::memory_order_release);
  });
  std::list<Impl::Running> finished;
  std::lock_guard lock(impl_->mutex);
  // Threads whose task ended are joined here; the calling thread is never among them,
  // since it is still running its task.
  for (auto it = impl_->threads.begin(); it != impl_->threads.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      finished.splice(finished.end(), impl_->threads, it++);
    } else {
      ++it;
    }
  }
  impl_->threads.push_back(Impl::Running{std::move(thread), std::move(done)});
}

}  // namespace qv_app::session
