/*
 * Turns session states into window work in two steps. The sync methods work out what a state calls
 * for, compare it with flags and a request record held in the App, and queue work when the answer
 * changes. The open methods then run on the main thread and bring the windows into line, using
 * specs that fix each window's look and first position. The share frame also keeps a timer chain
 * going that moves it with its target. Separate from this, a main window can be placed beside
 * others found on the X server, and two adapters at the end bind the interfaces to the real shell.
 */
#include "app/desktop/windows.hpp"

#include <algorithm>
#include <cmath>

#include "app/core/config.hpp"
#include "base/clock.hpp"
#include "qv_platform/x11.hpp"
#include "support/shell/shell.hpp"

namespace qv_app::desktop::windows {
namespace {

using qv_engine::session::UiState;

// The edge and the banner carry the same title, so code has to tell them apart by label.
constexpr std::string_view kControlTitle = "Quorvel Session - remote control";
constexpr int kBannerW = 420, kBannerH = 52;
constexpr int kRequestW = 500, kRequestH = 164;
constexpr int kRequestTop = 36;
constexpr int kRequestFallbackX = 590, kRequestFallbackY = 40;

Rect rect_of(const qv_platform::Monitor& m) { return {m.x, m.y, m.w, m.h}; }

// Rounds to the nearest integer with halves going away from zero, where a plain cast would cut
// toward zero: 472.5 becomes 473 and -0.5 becomes -1.
int whole(double v) { return int(std::lround(v)); }

// The settings every one of these windows shares: borderless, transparent, above others.
shell::WindowSpec overlay(std::string_view label, std::string_view page, std::string_view title, int w, int h) {
  // Callers override single fields afterwards, so a value changed here reaches every spec below
  // that does not set it again.
  shell::WindowSpec s;
  s.label = std::string(label);
  s.page = std::string(page);
  s.title = std::string(title);
  // An area that rounds to zero still gives a window of at least 1 by 1.
  s.width = std::max(w, 1);
  s.height = std::max(h, 1);
  s.centred = false;
  s.resizable = false;
  s.maximizable = false;
  s.minimizable = false;
  s.decorations = false;
  s.shadow = false;
  s.transparent = true;
  s.keep_above = true;
  s.skip_taskbar = true;
  s.focused = false;
  s.focusable = false;
  return s;
}

}  // namespace

// Covers the target exactly. Clicks pass through, since the window lies over the whole shared area
// and would otherwise take input meant for the programs under it.
shell::WindowSpec edge_spec(const Rect& t) {
  shell::WindowSpec s = overlay(core::config::kControlEdge, "edge.html", kControlTitle, whole(t.w), whole(t.h));
  s.positioned = true;
  s.x = whole(t.x);
  s.y = whole(t.y);
  s.click_through = true;
  return s;
}

// Centred across the target's width, 10 points below its top. A target at x 1920 with width 1920
// gives 1920 + (1920 - 420) * 0.5 = 2670. The banner's size is not fitted to the target, so on one
// narrower than 420 it starts left of the target's edge.
shell::WindowSpec banner_spec(const Rect& t) {
  shell::WindowSpec s = overlay(core::config::kControlBanner, "banner.html", kControlTitle, kBannerW, kBannerH);
  s.positioned = true;
  s.x = whole(t.x + (t.w - kBannerW) * 0.5);
  s.y = whole(t.y + 10);
  // Opened hidden; open_control_windows shows it after kBannerRevealMs.
  s.visible = false;
  s.focusable = true;  // its button takes clicks
  return s;
}

// The size is provisional and no position is set: open_share_frame places the window on the target
// first and shows it afterwards, so it has to open hidden.
shell::WindowSpec frame_spec() {
  shell::WindowSpec s =
      overlay(core::config::kShareFrame, "overlay.html", "Quorvel Session - shared area", 100, 100);
  s.visible = false;
  s.click_through = true;
  return s;
}

shell::WindowSpec request_spec(const std::optional<Rect>& screen) {
  shell::WindowSpec s = overlay(core::config::kControlRequest, "request.html", "Quorvel Session - control request",
                                kRequestW, kRequestH);
  s.positioned = true;
  s.x = screen ? whole(screen->x + (screen->w - kRequestW) * 0.5) : kRequestFallbackX;
  s.y = screen ? whole(screen->y + kRequestTop) : kRequestFallbackY;
  // This window asks for an answer, so unlike the other overlays it opens with the focus.
  s.focused = true;
  s.focusable = true;
  return s;
}

std::optional<Point> beside(const Rect& screen, int width, int height, std::span<const Rect> taken) {
  if (taken.empty()) return std::nullopt;
  const int left = whole(screen.x), top = whole(screen.y);
  // The furthest positions at which the window still fits. When it is larger than the screen, max
  // pins them to the screen's left or top, so the corners fall together on that axis.
  const int right = std::max(left, whole(screen.x + screen.w) - width);
  const int bottom = std::max(top, whole(screen.y + screen.h) - height);
  // Sums the overlap with each taken frame; where two frames lie on the same spot, that spot
  // counts twice.
  const auto covered = [&](Point p) {
    double area = 0;
    for (const Rect& t : taken) {
      const double w = std::min<double>(p.x + width, t.x + t.w) - std::max<double>(p.x, t.x);
      const double h = std::min<double>(p.y + height, t.y + t.h) - std::max<double>(p.y, t.y);
      // Both extents are tested because two negative ones would multiply to a positive area.
      if (w > 0 && h > 0) area += w * h;
    }
    return area;
  };
  // A later corner wins only by a clear margin: the frames' own edges would otherwise tip
  // an even choice.
  const double margin = 0.05 * width * height;
  const Point corners[] = {{left, top}, {right, bottom}, {right, top}, {left, bottom}};
  Point best = corners[0];
  // Take a 1000 by 700 window on a 1920 by 1080 screen, so the margin is 35,000. One taken window
  // centred at 460,190 overlaps each corner by 540 * 510 = 275,400, and the top left stays. One at
  // 0,0 covers the top left fully (700,000) but the bottom right by 80 * 320 = 25,600, so the
  // bottom right wins and neither later corner beats it.
  for (const Point& c : corners)
    if (covered(c) + margin < covered(best)) best = c;
  return best;
}

// The window's title is the search key and its width and height go into the choice, so all three
// must be set before this call.
void place_beside_others(shell::WindowSpec& window) {
  auto conn = qv_platform::x11::Connection::open();
  if (!conn) return;
  std::vector<Rect> taken;
  qv_platform::x11::Rect last{};
  for (const auto& w : qv_platform::x11::top_windows(*conn)) {
    // Hidden windows, those that bypass the window manager and those with another title do not
    // count. The frame kept in last is that of the final match in the list's order.
    if (!w.viewable || w.override_redirect || w.title != window.title) continue;
    taken.push_back({double(w.outer.x), double(w.outer.y), double(w.outer.w), double(w.outer.h)});
    last = w.outer;
  }
  if (taken.empty()) return;
  // The display under the topmost one's centre, else the primary, else the first.
  const auto displays = qv_platform::x11::displays(*conn);
  const qv_platform::x11::Display* on = nullptr;
  // The bounds are half open, so a centre on the seam between two displays belongs to one of them:
  // x 1920 falls on the display that starts there, not on the one that ends there. Where displays
  // overlap, the later in the list wins.
  const int32_t cx = last.x + last.w / 2, cy = last.y + last.h / 2;
  for (const auto& d : displays)
    if (cx >= d.rect.x && cx < d.rect.x + d.rect.w && cy >= d.rect.y && cy < d.rect.y + d.rect.h) on = &d;
  for (const auto& d : displays)
    if (!on && d.primary) on = &d;
  if (!on && !displays.empty()) on = &displays.front();
  if (!on) return;
  const Rect screen{double(on->rect.x), double(on->rect.y), double(on->rect.w), double(on->rect.h)};
  if (const auto p = beside(screen, window.width, window.height, taken)) {
    window.positioned = true;
    // The position now comes from the chosen corner, so centring is switched off along with it.
    window.centred = false;
    window.x = p->x;
    window.y = p->y;
  }
}

Controller::Controller(Deps deps) : d_(std::move(deps)) {}

void Controller::on_state(const UiState& state) {
  // A missing callback and a callback that answers none both mean that there is no target.
  std::optional<qv_platform::Monitor> target = d_.target ? d_.target->get() : std::nullopt;
  sync_control_windows(state, std::move(target));
  sync_share_frame(state);
  sync_request_window(state);
}

// Runs a default state through the same three decisions instead of closing windows directly, so
// the App's flags and the remembered grant are brought up to date as well.
void Controller::on_left() {
  const UiState empty;
  sync_control_windows(empty, std::nullopt);
  sync_share_frame(empty);
  sync_request_window(empty);
}

void Controller::sync_control_windows(const UiState& state, std::optional<qv_platform::Monitor> target) {
  core::App& app = *d_.app;
  const bool active = state.sharing && state.i_am_host && state.control_holder != 0;
  // exchange returns the former value, so when several threads report the same change only one of
  // them calls set_cursor. The pointer leaves the captured picture while somebody has control and
  // returns afterwards.
  if (app.controlled.exchange(active) != active && d_.set_cursor) d_.set_cursor(!active);
  if (app.control_windows.load() == active) return;
  app.control_windows.store(active);
  // The target travels with the work, so the windows go where the share was when control changed.
  // shared_from_this keeps the controller alive until the work runs, and needs the controller to
  // be owned by a shared_ptr.
  d_.scheduler->on_main([self = shared_from_this(), active, target = std::move(target)] {
    self->open_control_windows(active, target);
  });
}

void Controller::open_control_windows(bool active, std::optional<qv_platform::Monitor> target) {
  WindowShell& sh = *d_.shell;
  if (!active) {
    if (sh.exists(core::config::kControlBanner)) sh.close(core::config::kControlBanner);
    if (sh.exists(core::config::kControlEdge)) sh.close(core::config::kControlEdge);
    return;
  }
  if (!target) return;
  const Rect area = rect_of(*target);
  // Placing follows only a successful open, so when the label is already taken the existing window
  // is left where it is.
  if (sh.open(edge_spec(area))) sh.place(core::config::kControlEdge, area);
  if (sh.open(banner_spec(area))) {
    // The timer needs nothing but the shell, so it holds that and not the controller.
    d_.scheduler->after_ms(kBannerRevealMs, [shell = d_.shell] { shell->show(core::config::kControlBanner); });
  }
}

void Controller::sync_share_frame(const UiState& state) {
  bool frame = false, marker = false;
  {
    // Both settings are copied under the lock, which is released before any window work is
    // decided.
    std::lock_guard lock(d_.app->settings_mutex);
    frame = d_.app->settings.share_frame;
    marker = d_.app->settings.ctl_marker;
  }
  // With share_frame off and ctl_marker on, the frame shows while control_holder is nonzero and
  // goes when it returns to 0. With share_frame on, the holder makes no difference.
  const bool want = state.i_am_host && state.sharing && (frame || (marker && state.control_holder != 0));
  if (d_.app->share_frame_window.exchange(want) == want) return;
  d_.scheduler->on_main([self = shared_from_this(), want] { self->open_share_frame(want); });
}

void Controller::open_share_frame(bool want) {
  WindowShell& sh = *d_.shell;
  if (!want) {
    if (sh.exists(core::config::kShareFrame)) sh.close(core::config::kShareFrame);
    return;
  }
  // The target is read here and not handed over by sync_share_frame, so the frame opens where the
  // share is when the main thread gets to it.
  std::optional<qv_platform::Monitor> target = d_.target ? d_.target->get() : std::nullopt;
  if (!target) return;
  if (!sh.open(frame_spec())) return;
  const Rect area = rect_of(*target);
  sh.place(core::config::kShareFrame, area);
  sh.show(core::config::kShareFrame);
  // Starts the following, with the area just used as the one to compare against.
  d_.scheduler->after_ms(kFrameFollowMs, [self = shared_from_this(), area] { self->follow_share_frame(area); });
}

// Each run queues the next one, and the chain ends only when share_frame_window is found false.
// The pending timer owns a reference to the controller, which therefore lives at least that long.
// While there is no target the frame stays where it was and the checks go on.
void Controller::follow_share_frame(Rect placed) {
  if (!d_.app->share_frame_window.load()) return;  // the frame was closed: stop following
  if (std::optional<qv_platform::Monitor> target = d_.target ? d_.target->get() : std::nullopt) {
    const Rect now = rect_of(*target);
    // Moving only on a difference spares the window a needless placement every half second.
    if (now != placed) {
      d_.shell->place(core::config::kShareFrame, now);
      placed = now;
    }
  }
  d_.scheduler->after_ms(kFrameFollowMs,
                         [self = shared_from_this(), placed] { self->follow_share_frame(placed); });
}

void Controller::sync_request_window(const UiState& state) {
  core::App& app = *d_.app;
  struct Request {
    uint32_t peer;
    const std::string& name;
  };
  // The name is a reference into state, so a Request must not outlive this call; the queued work
  // below takes just a bool for that reason. Only the first request in the list is considered.
  std::optional<Request> request;
  if (state.i_am_host && !state.control_requests.empty())
    request.emplace(state.control_requests.front().first, state.control_requests.front().second);
  if (request) {
    int64_t uid = 0;
    for (const auto& p : state.peers) {
      if (p.peer == request->peer) {
        uid = p.uid;
        break;
      }
    }
    std::optional<bool> mouse_only;
    {
      std::lock_guard lock(app.auto_allow_mutex);
      if (auto it = app.auto_allow.find(uint64_t(uid)); it != app.auto_allow.end()) mouse_only = it->second;
    }
    // A remembered permission answers the request without a window. The value found is passed on
    // as mouse_only, so false here still grants, just without that limit.
    if (mouse_only) {
      bool grant = false;
      {
        std::lock_guard lock(granted_mutex_);
        // The first state with this request grants it; later states find the same peer in granted_
        // and do nothing. The grant itself goes out after the lock is released, so the callback
        // may come back into this class.
        grant = granted_ != request->peer;
        granted_ = request->peer;
      }
      if (grant && d_.grant) d_.grant(request->peer, *mouse_only);
      return;
    }
  }
  {
    std::lock_guard lock(granted_mutex_);
    // Reached when nobody asks or the requester has no remembered permission. Forgetting the peer
    // lets a later request from it be granted again.
    granted_.reset();
  }
  bool queue = false;
  {
    std::lock_guard lock(app.control_request_mutex);
    // Work is queued when the requester changes, not with every state: requests from peer 5, 5,
    // then 8 queue twice. The time is therefore that of the peer's first appearance.
    if (request && (!app.control_request || app.control_request->peer != request->peer)) {
      app.control_request =
          core::ShownControlRequest{request->peer, request->name, qv_base::SystemClock::instance().now_us()};
      queue = true;
    } else if (!request && app.control_request) {
      app.control_request.reset();
      queue = true;
    }
  }
  if (queue)
    d_.scheduler->on_main(
        [self = shared_from_this(), shown = request.has_value()] { self->open_request_window(shown); });
}

void Controller::open_request_window(bool request) {
  WindowShell& sh = *d_.shell;
  if (!request) {
    if (sh.exists(core::config::kControlRequest)) sh.close(core::config::kControlRequest);
    return;
  }
  const bool main = sh.exists(core::config::kMain);
  // Comes before the check for an open window, so a second requester draws attention too.
  if (main) sh.request_attention(core::config::kMain);
  if (sh.exists(core::config::kControlRequest)) return;
  sh.open(request_spec(main ? sh.screen_of(core::config::kMain) : std::nullopt));
}

namespace {

class ShellWindows final : public WindowShell {
 public:
  explicit ShellWindows(shell::Shell& sh) : sh_(sh) {}
  bool exists(std::string_view label) override { return sh_.has_window(label); }
  bool open(const shell::WindowSpec& spec) override { return sh_.open_window(spec); }
  void close(std::string_view label) override { sh_.close_window(label); }
  void show(std::string_view label) override { sh_.show_window(label); }
  // Rounds the area for the shell and keeps the size at 1 by 1 or more, the same floor that
  // overlay applies.
  void place(std::string_view label, const Rect& a) override {
    sh_.place_window(label, whole(a.x), whole(a.y), std::max(whole(a.w), 1), std::max(whole(a.h), 1));
  }
  void request_attention(std::string_view label) override { sh_.request_attention(label); }
  std::optional<Rect> screen_of(std::string_view label) override {
    auto m = sh_.monitor_of(label);
    if (!m) return std::nullopt;
    // monitor_of answers in the order x, y, width, height.
    return Rect{double((*m)[0]), double((*m)[1]), double((*m)[2]), double((*m)[3])};
  }

 private:
  shell::Shell& sh_;
};

class ShellScheduler final : public Scheduler {
 public:
  explicit ShellScheduler(shell::Shell& sh) : sh_(sh) {}
  void on_main(std::function<void()> work) override { sh_.run_on_main(std::move(work)); }
  // Called on the main thread only (from the window work itself).
  void after_ms(int64_t ms, std::function<void()> work) override {
    // The clamp makes the narrowing to int lossless; a delay above one minute is cut to one minute
    // and a negative one becomes 0.
    sh_.run_after(int(std::clamp<int64_t>(ms, 0, 60'000)), std::move(work));
  }

 private:
  shell::Shell& sh_;
};

}  // namespace

std::shared_ptr<WindowShell> shell_windows(shell::Shell& sh) { return std::make_shared<ShellWindows>(sh); }
std::shared_ptr<Scheduler> shell_scheduler(shell::Shell& sh) { return std::make_shared<ShellScheduler>(sh); }

}  // namespace qv_app::desktop::windows
