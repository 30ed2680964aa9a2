/*
 * Starts one Xvfb per test process and gives the tests an XCB client and an openbox window manager
 * to use on it. The first start_xvfb launches the server and sets DISPLAY, which XClient connects
 * through, so it has to succeed before a client is built; WindowManager calls it itself. Client
 * methods that create, paint, focus or change something end in sync, so the server has handled the
 * request when they return. Server and window manager are child processes, stopped and reaped by
 * their owners' destructors.
 */
#include "qv_platform/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace qv_test {

namespace {

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    // The write end has to survive the exec, so the pipe is made without close-on-exec and the
    // child closes just the read end.
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb",     "-displayfd",   fd,          "-screen",
                                     "0",        "1920x1080x24", "-nolisten", "tcp",
                                     "-noreset", "+extension",   "Composite"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With our copy of the write end closed, a server that exits early gives end of file on the
    // pipe. If it stayed open, the loop below would sit out its full timeout.
    close(fds[1]);
    if (rc != 0) {
      // The pid is unspecified after a failed spawn, and the destructor must not signal it.
      pid_ = 0;
      close(fds[0]);
      return;
    }
    // The server writes its display number and a newline once it accepts clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Reads byte by byte up to the newline: "99\n" leaves "99" and makes DISPLAY ":99". The 20 s
    // apply to each wait, not to the whole loop.
    while (poll(&p, 1, 20'000) > 0) {
      char ch;
      if (read(fds[0], &ch, 1) != 1 || ch == '\n') break;
      number += ch;
    }
    close(fds[0]);
    // pid_ is kept, so the destructor still stops and reaps this server.
    if (number.empty()) return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    ok_ = true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  bool ok_ = false;
};

// The first call starts the server and process exit stops it. A failed start is remembered, not
// repeated.
Xvfb& server() {
  static Xvfb s;
  return s;
}

// The 0 argument creates the atom when it does not exist yet. Without a reply the result is 0, the
// "none" atom; replies are malloc'd and belong to the caller, and free accepts null.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.data()), nullptr);
  const xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

}  // namespace

bool start_xvfb() { return server().ok(); }

// Goes by ok(), so a child that never reported its display gives 0 although its pid is known.
int xvfb_pid() { return server().ok() ? int(server().pid()) : 0; }

WindowManager::WindowManager() {
  if (!start_xvfb()) return;
  // A window manager announces itself on the root window (_NET_SUPPORTING_WM_CHECK).
  XClient x;
  const xcb_atom_t check = x.atom("_NET_SUPPORTING_WM_CHECK");
  auto announced = [&] {
    auto* r =
        xcb_get_property_reply(x.c(), xcb_get_property(x.c(), 0, x.root(), check, XCB_ATOM_WINDOW, 0, 1), nullptr);
    // The property holds one 32-bit window id, so a set one has at least 4 bytes.
    const bool yes = r && xcb_get_property_value_length(r) >= 4;
    std::free(r);
    return yes;
  };
  // pid_ is still 0 here, so the destructor leaves a manager started elsewhere alone; ok() stays
  // false for this object.
  if (announced()) return;  // another one runs
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"openbox", "--sm-disable"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "openbox", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;
  pid_ = pid;
  // A timeout leaves pid_ set, so the destructor ends the process even though ok() is false.
  if (!wait_for(announced, std::chrono::seconds(20))) return;
  // It announces itself before it frames anything, and a window mapped meanwhile stays
  // unframed: it is ready once a probe window gets a frame (tried afresh until then).
  for (int attempt = 0; attempt < 10 && !ok_; ++attempt) {
    const xcb_window_t probe = x.create_window({.x = 0, .y = 0, .w = 40, .h = 40});
    ok_ = wait_for(
        [&] {
          auto* t = xcb_query_tree_reply(x.c(), xcb_query_tree(x.c(), probe), nullptr);
          // Framing moves the window into the frame, so its parent stops being the root window.
          const bool framed = t && t->parent != x.root();
          std::free(t);
          return framed;
        },
        std::chrono::seconds(2));
    // Removed whether framed or not, so no probe is left among the windows of the test.
    x.destroy_window(probe);
  }
}

WindowManager::~WindowManager() {
  if (pid_ <= 0) return;
  kill(pid_t(pid_), SIGTERM);
  waitpid(pid_t(pid_), nullptr, 0);
  // Gone: its frames are gone, and the check window with them.
  XClient x;
  // If these properties outlived the manager, the next WindowManager would take them for a running
  // one and return without starting its own.
  const xcb_atom_t check = x.atom("_NET_SUPPORTING_WM_CHECK");
  xcb_delete_property(x.c(), x.root(), check);
  xcb_delete_property(x.c(), x.root(), x.atom("_NET_CLIENT_LIST_STACKING"));
  x.sync();
}

// DISPLAY must name a running server: the setup data read here exists just for a working
// connection.
XClient::XClient() {
  c_ = xcb_connect(nullptr, nullptr);
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  root_ = s->root;
  visual_ = s->root_visual;
}

XClient::~XClient() { xcb_disconnect(c_); }

xcb_window_t XClient::create_window(const WindowSpec& spec) {
  const xcb_window_t w = xcb_generate_id(c_);
  // The values must stand in the order of their mask bits, lowest first: back pixel, override
  // redirect, event mask.
  const uint32_t values[] = {spec.colour, spec.override_redirect ? 1u : 0u,
                             spec.event_mask | XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, spec.x, spec.y, spec.w, spec.h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  if (spec.pid)
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, intern(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &*spec.pid);
  if (!spec.instance.empty() || !spec.app.empty()) {
    // WM_CLASS is two NUL-terminated strings in a row: "slack" and "Slack" give 12 bytes. If one
    // is empty its NUL is still written, so the other keeps its place.
    std::string cls = spec.instance + '\0' + spec.app + '\0';
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, uint32_t(cls.size()),
                        cls.data());
  }
  if (!spec.title.empty())
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, intern(c_, "_NET_WM_NAME"), intern(c_, "UTF8_STRING"), 8,
                        uint32_t(spec.title.size()), spec.title.data());
  // Mapped after its properties are set, because a window manager reads them when the window
  // appears.
  xcb_map_window(c_, w);
  sync();
  return w;
}

void XClient::destroy_window(xcb_window_t w) {
  xcb_destroy_window(c_, w);
  sync();
}

void XClient::fill_root(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t colour) {
  const xcb_gcontext_t gc = xcb_generate_id(c_);
  // Foreground first, then subwindow mode 0, which clips by children: windows lying over the area
  // are not painted.
  const uint32_t v[] = {colour, 0};
  xcb_create_gc(c_, gc, root_, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, v);
  const xcb_rectangle_t r{x, y, w, h};
  xcb_poly_fill_rectangle(c_, root_, gc, 1, &r);
  xcb_free_gc(c_, gc);
  sync();
}

void XClient::focus(xcb_window_t w) {
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  sync();
}

xcb_atom_t XClient::atom(std::string_view name) { return intern(c_, name); }

void XClient::set_property(xcb_window_t w, std::string_view name, xcb_atom_t type,
                           const std::vector<uint32_t>& values) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, intern(c_, name), type, 32, uint32_t(values.size()),
                      values.data());
  sync();
}

// Climbs from parent to parent until the next one is the root, so an unframed window ends the loop
// at once and returns itself. If the window is gone, the result is an empty Area with window 0.
XClient::Area XClient::toplevel(xcb_window_t w) {
  for (;;) {
    auto* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
    if (!t) return {};
    const xcb_window_t parent = t->parent;
    std::free(t);
    if (parent == root_ || parent == XCB_NONE) break;
    w = parent;
  }
  auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
  if (!g) return {};
  // X gives the position of the outer corner but a size without the border: width 100 with a
  // border of 2 becomes 104.
  const Area a{w, g->x, g->y, uint16_t(g->width + 2 * g->border_width), uint16_t(g->height + 2 * g->border_width)};
  std::free(g);
  return a;
}

// The focus answer itself is thrown away. The server handles a connection's requests in order, so
// its arrival shows that the earlier ones are done.
void XClient::sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

std::unique_ptr<xcb_generic_event_t, void (*)(void*)> XClient::next_event(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The queue is checked before poll because an earlier reply may have brought events in
    // already, leaving the socket quiet. Errors of unchecked requests come out here too, with
    // response_type 0.
    if (auto* e = xcb_poll_for_event(c_)) return {e, std::free};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {nullptr, std::free};
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    // Waking up may mean just a reply or part of an event, so the loop looks again; the fixed end
    // keeps repeated wake-ups from stretching the limit.
    poll(&p, 1, int(left.count()));
  }
}

uint32_t XClient::keysym_of(uint8_t keycode) {
  auto* r = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, keycode, 1), nullptr);
  uint32_t sym = 0;
  // The list runs by shift level, so the first entry is the unshifted one; 0 means no symbol or no
  // reply.
  if (r && xcb_get_keyboard_mapping_keysyms_length(r) > 0) sym = xcb_get_keyboard_mapping_keysyms(r)[0];
  std::free(r);
  return sym;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a limit of zero.
  // A slow done() is not interrupted and can overrun the limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qv_test
