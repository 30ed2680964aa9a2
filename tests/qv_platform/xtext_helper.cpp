#include "qv_platform/xtext.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv_test {

struct TypedText::Impl {
  Display* dpy = nullptr;
  XIM im = nullptr;
  XIC ic = nullptr;
  Window win = 0;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::string text;  // guarded by mutex
  size_t presses = 0;
  bool want_hold = false;  // guarded by mutex
  bool holding = false;    // guarded by mutex: the reader waits for resume()
  std::thread reader;

  void run() {
    const int fd = ConnectionNumber(dpy);
    while (!stop.load()) {
      {
        std::unique_lock lock(mutex);
        if (want_hold) {
          holding = true;
          cv.notify_all();
          cv.wait(lock, [&] { return !want_hold || stop.load(); });
          holding = false;
          continue;
        }
      }
      if (XPending(dpy) == 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 20);
        continue;
      }
      XEvent e;
      XNextEvent(dpy, &e);
      if (XFilterEvent(&e, None)) continue;
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
        continue;
      }
      if (e.type != KeyPress) continue;
      char buf[64];
      KeySym sym = 0;
      Status status = 0;
      const int n = Xutf8LookupString(ic, &e.xkey, buf, sizeof buf, &sym, &status);
      std::lock_guard lock(mutex);
      ++presses;
      if (status == XLookupChars || status == XLookupBoth) {
        for (int i = 0; i < n; ++i) text += buf[i] == '\r' ? '\n' : buf[i];
        cv.notify_all();
      }
    }
  }
};

TypedText::TypedText() : impl_(std::make_unique<Impl>()) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  Impl& m = *impl_;
  m.dpy = XOpenDisplay(nullptr);
  if (!m.dpy) return;
  m.im = XOpenIM(m.dpy, nullptr, nullptr, nullptr);
  m.win = XCreateSimpleWindow(m.dpy, DefaultRootWindow(m.dpy), 600, 400, 200, 100, 0, 0, 0xffffff);
  XSelectInput(m.dpy, m.win, KeyPressMask | StructureNotifyMask);
  XMapWindow(m.dpy, m.win);
  XEvent e;
  do XNextEvent(m.dpy, &e);
  while (e.type != MapNotify);
  XSetInputFocus(m.dpy, m.win, RevertToPointerRoot, CurrentTime);
  // Load the keyboard map now, as applications do when they start. Xlib would otherwise
  // load it at the first key event it translates, and it asks for map notices only after
  // that load: a key code the server remaps in between would keep its old meaning here
  // for good. The XSync below makes the request for notices reach the server before the
  // test types.
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(m.dpy, &min_code, &max_code);
  XkbKeycodeToKeysym(m.dpy, KeyCode(min_code), 0, 0);
  if (m.im)
    m.ic = XCreateIC(m.im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, m.win,
                     XNFocusWindow, m.win, nullptr);
  XSync(m.dpy, False);
  if (!m.ic) return;
  m.reader = std::thread([&m] { m.run(); });
}

TypedText::~TypedText() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mutex);
    m.stop = true;
    m.cv.notify_all();
  }
  if (m.reader.joinable()) m.reader.join();
  if (m.ic) XDestroyIC(m.ic);
  if (m.im) XCloseIM(m.im);
  if (m.dpy) XCloseDisplay(m.dpy);
}

bool TypedText::ok() const { return impl_->ic != nullptr; }
xcb_window_t TypedText::window() const { return xcb_window_t(impl_->win); }

std::string TypedText::wait_for_tail(const std::string& tail, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, limit, [&] { return impl_->text.ends_with(tail); });
  return impl_->text;
}

std::string TypedText::text() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->text;
}

size_t TypedText::presses() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->presses;
}

}  // namespace qv_test

namespace qv_test {

void TypedText::hold() {
  std::unique_lock lock(impl_->mutex);
  impl_->want_hold = true;
  if (impl_->reader.joinable()) impl_->cv.wait(lock, [&] { return impl_->holding; });
}

void TypedText::resume() {
  std::lock_guard lock(impl_->mutex);
  impl_->want_hold = false;
  impl_->cv.notify_all();
}

}  // namespace qv_test
