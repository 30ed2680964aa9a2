/*
 * Runs the application's windows, each a GTK window filled by a WebKitGTK view whose page comes
 * over the program's own URI scheme. A page calls the core by script message or by POST; both
 * become a CommandCall, pass through route_call and are answered by a task posted to the main
 * thread. Byte channels queue messages from any thread and stream them as the body of one open
 * response. Windows and views are touched on the main thread only, and delayed callbacks hold a
 * weak pointer and a view id, so a window closed meanwhile is simply not found.
 */
#include "support/shell/shell.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <limits>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "support/json/write.hpp"
#include "support/shell/painted.hpp"
// Last: Xlib's macros (None, Bool, Status) would reach the headers above.
#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>

namespace shell {
namespace {

using Json = nlohmann::json;
constexpr char kScheme[] = "qv";
constexpr std::string_view kPagePrefix = "qv://app/";
constexpr std::string_view kLog = "shell";
constexpr size_t kMaxChannelQueueBytes = 64u << 20;  // a page that stops reading loses messages, not memory
constexpr size_t kMaxRawBodyBytes = 16u << 20;       // the largest raw body a page sends is an 8 MiB file slice

// May be called from any thread: GLib locks its default context. The function moves to the heap,
// and the destroy notify frees it after the run, or when the source is removed unrun. Tasks have
// default priority instead of idle priority, so redraws do not hold them back, and tasks of equal
// priority run in the order they were posted.
void post_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

std::string json_string(std::string_view s) { return qv_json::quoted(s); }

// A click-through window shows only what its page paints, with or without a compositor:
// each draw of its web view renders the page into a picture of its own, copies that to
// the window and cuts the window's visible shape (X's bounding shape) to the painted
// pixels. The shape goes to the X server directly: GDK would clip its own drawing to it,
// and what the page paints outside the shape so far would then never be drawn to widen
// it. The web view fills the window, so their coordinates are the same.
struct Painted {
  // Borrowed: the window holds the web view that owns this record, so it must not be released
  // here.
  GtkWidget* window = nullptr;
  // Holds the last full frame in screen pixels. A partial draw renews just its own part, which is
  // why whole rows can be read back from it afterwards.
  cairo_surface_t* image = nullptr;
  std::vector<Box> shape;  // as last given to the server
  std::vector<Box> before, scratch;
  ~Painted() {
    if (image) cairo_surface_destroy(image);
  }
};

// Replaces the window's shape of the given kind with these boxes; an empty list leaves an empty
// shape. Before the window is realized, or on a display other than X11, there is no X window to
// cut and the call does nothing.
void set_x_shape(GtkWidget* win, int kind, const std::vector<Box>& boxes) {
  GdkWindow* gw = gtk_widget_get_window(win);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  std::vector<XRectangle> rects;
  rects.reserve(boxes.size());
  for (const Box& b : boxes)
    rects.push_back(
        XRectangle{short(b.x), short(b.y), static_cast<unsigned short>(b.w), static_cast<unsigned short>(b.h)});
  // ShapeSet replaces the old region instead of adding to it, and Unsorted promises the server
  // nothing about the order of the rectangles.
  XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), kind, 0, 0, rects.data(), int(rects.size()),
                          ShapeSet, Unsorted);
}

gboolean draw_painted(GtkWidget* web, cairo_t* cr, gpointer data) {
  auto* p = static_cast<Painted*>(data);
  // Drawn in logical pixels; the picture and the shape are in the screen's.
  const int scale = std::max(gtk_widget_get_scale_factor(web), 1);
  const int w = gtk_widget_get_allocated_width(web), h = gtk_widget_get_allocated_height(web);
  if (w <= 0 || h <= 0) return TRUE;
  bool whole = false;
  // The first draw and each change of size or scale start a new picture, which holds nothing yet,
  // so all of it has to be drawn whatever the clip says.
  if (!p->image || cairo_image_surface_get_width(p->image) != w * scale ||
      cairo_image_surface_get_height(p->image) != h * scale) {
    if (p->image) cairo_surface_destroy(p->image);
    p->image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w * scale, h * scale);
    cairo_surface_set_device_scale(p->image, scale, scale);
    whole = true;
  }
  // What is drawn now: the clip's extents, or all of a new size.
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  Box dirty{0, 0, w, h};
  if (!whole) {
    // Rounded outwards, so that a partly covered pixel is drawn again whole, and clamped to the
    // widget. A clip from 10.4 to 20.2 gives rows 10 up to 21; at scale 2 the shape is then read
    // again for picture rows 20 up to 42.
    const int l = std::clamp(int(std::floor(x1)), 0, w), t = std::clamp(int(std::floor(y1)), 0, h);
    const int r = std::clamp(int(std::ceil(x2)), 0, w), b = std::clamp(int(std::ceil(y2)), 0, h);
    dirty = Box{l, t, r - l, b - t};
  }
  if (dirty.w <= 0 || dirty.h <= 0) return TRUE;
  cairo_t* ic = cairo_create(p->image);
  cairo_rectangle(ic, dirty.x, dirty.y, dirty.w, dirty.h);
  cairo_clip(ic);
  // The old pixels are wiped first. Drawing a transparent page over them would blend the new frame
  // with the last one, and what the page has removed would still count as painted.
  cairo_set_operator(ic, CAIRO_OPERATOR_CLEAR);
  cairo_paint(ic);
  cairo_set_operator(ic, CAIRO_OPERATOR_OVER);
  GTK_WIDGET_GET_CLASS(web)->draw(web, ic);  // the web view's own drawing, into the picture
  cairo_destroy(ic);
  // Cairo must finish its pending drawing before the pixels are read directly through
  // cairo_image_surface_get_data.
  cairo_surface_flush(p->image);
  cairo_save(cr);
  // SOURCE copies the alpha as well, so transparent parts of the picture replace what the window
  // held instead of being blended over it.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, p->image, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);

  // The shape: the drawn rows read again, the others kept.
  p->before = p->shape;
  // Rows are read over the picture's full width, not just the dirty columns: the boxes of a band
  // describe whole rows, and the picture still holds the undrawn columns from earlier frames.
  update_shape(p->shape, dirty.y * scale, (dirty.y + dirty.h) * scale, cairo_image_surface_get_data(p->image),
               size_t(cairo_image_surface_get_stride(p->image)), w * scale, p->scratch);
  // The server is asked only when the shape differs or the picture is new, so an animation inside
  // unchanged outlines costs no shape requests.
  if (whole || p->shape != p->before) set_x_shape(p->window, ShapeBounding, p->shape);
  // TRUE stops the signal here. The web view's class handler has already been called above, and
  // letting it run again would draw straight onto the window.
  return TRUE;
}

// {"ok":true,"v":value} or {"ok":false,"v":"text","k":"kind"}: the page's shell module
// rejects with the text and puts the kind beside it.
std::string reply_envelope(bool ok, const std::string& json, std::string_view kind) {
  // The value goes in as it stands, so it must already be valid JSON text; only the kind is quoted
  // here. A rejection whose text is "no file" and whose kind is empty becomes {"ok":false,"v":"no
  // file","k":"failed"}.
  std::string out = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"v\":" + json;
  if (!ok) out += ",\"k\":" + json_string(kind.empty() ? kFailedKind : kind);
  return out + "}";
}

// One page channel: a local stream socket whose read end is the body of the page's
// "/__channel/<id>" response. Messages queue under the mutex from any thread; the main
// thread writes them without blocking.
struct ChannelPipe {
  // Both stay -1 when the socket pair cannot be made; push then returns false and a page that asks
  // for the stream gets 409.
  int rd = -1, wr = -1;
  std::mutex mu;
  std::deque<std::vector<uint8_t>> queue;  // framed messages; guarded by mu
  size_t queued_bytes = 0;                 // guarded by mu
  size_t front_sent = 0;                   // main thread only
  // Once set, the read end belongs to the response's input stream, which closes it.
  bool reader_taken = false;               // main thread only
  bool closed = false;                     // guarded by mu
  // True while a flush is waiting on the main thread, so that a burst of messages posts one task
  // and not one each.
  std::atomic<bool> flush_posted{false};
  guint watch = 0;  // main thread only

  ChannelPipe() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      rd = fds[0];
      wr = fds[1];
      // Only the write end is made non-blocking, since the main thread writes there and must not
      // stall on a slow page.
      fcntl(wr, F_SETFL, fcntl(wr, F_GETFL) | O_NONBLOCK);
      const int size = 4 << 20;
      setsockopt(wr, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
  }
  // Removes the watch first, because its callback holds a bare pointer to this object. Closing the
  // write end is what ends the page's stream, so the stream lasts as long as somebody still holds
  // the pipe.
  ~ChannelPipe() {
    if (watch) g_source_remove(watch);
    if (wr >= 0) close(wr);
    if (rd >= 0 && !reader_taken) close(rd);
  }
  // Puts the length before the message as four bytes, lowest first, because a stream socket keeps
  // no message borders. A message of 258 bytes starts with 2, 1, 0, 0 and takes 262 bytes of the
  // queue. The frame is built before the lock is taken, so other senders wait only for the
  // bookkeeping.
  bool push(std::span<const uint8_t> message) {
    std::vector<uint8_t> framed(4 + message.size());
    const uint32_t n = static_cast<uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) framed[i] = uint8_t(n >> (8 * i));
    std::copy(message.begin(), message.end(), framed.begin() + 4);
    std::lock_guard l(mu);
    if (closed || wr < 0) return false;
    // The limit counts the length bytes too. True here means that the channel is alive, not that
    // the message will arrive.
    if (queued_bytes + framed.size() > kMaxChannelQueueBytes) return true;  // dropped, channel still open
    queued_bytes += framed.size();
    queue.push_back(std::move(framed));
    return true;
  }
  // Main thread: writes what the socket takes; waits for room with a watch otherwise.
  void flush() {
    // Cleared before the queue is read. A message pushed earlier is then seen by the loop below,
    // and one pushed later posts a new flush; clearing it at the end could leave a message waiting
    // with no flush to come.
    flush_posted = false;
    // Nothing is lost by returning: the messages stay queued, and on_channel flushes again once it
    // has handed the read end to the page.
    if (!reader_taken) return;  // the page has not asked for the stream yet
    std::unique_lock l(mu);
    while (!queue.empty() && !closed) {
      auto& front = queue.front();
      const ssize_t n = send(wr, front.data() + front_sent, front.size() - front_sent, MSG_NOSIGNAL);
      if (n < 0) {
        // The socket buffer is full. The frame stays at the front with front_sent marking how far
        // it got, and the watch calls flush again when there is room. An existing watch is kept,
        // since flushes posted by push can come here as well.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!watch)
            watch = g_unix_fd_add(
                wr, G_IO_OUT,
                [](gint, GIOCondition, gpointer self) -> gboolean {
                  auto* p = static_cast<ChannelPipe*>(self);
                  // The source ends with this call, so its id is forgotten first. Then flush can
                  // set a new watch, and the destructor does not remove a source that is already
                  // gone.
                  p->watch = 0;
                  p->flush();
                  return G_SOURCE_REMOVE;
                },
                this);
          return;
        }
        closed = true;  // the page went away
        break;
      }
      // A send may take part of a frame. If 600 of 1000 bytes went out, the next round starts at
      // byte 600; the frame leaves the queue, and the byte count, only when all of it is sent.
      front_sent += size_t(n);
      if (front_sent == front.size()) {
        queued_bytes -= front.size();
        queue.pop_front();
        front_sent = 0;
      }
    }
  }
};

}  // namespace

// Looks for an entry such as renderD128. A directory that cannot be opened counts as having none,
// and open() then switches hardware acceleration off for its views.
bool has_render_node(const std::string& dri_dir) {
  GDir* dir = g_dir_open(dri_dir.c_str(), 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (std::string_view(name).starts_with("renderD")) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

// Holds the state behind Shell. It must be owned by a shared_ptr, as weak_from_this() supplies the
// pointers that signal handlers, replies and channels keep; when one of them can no longer be
// locked, the shell has gone.
struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
  struct View {
    uint64_t id = 0;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
    // The events this page asked for through "shell:event:listen"; emit_to sends nothing else.
    std::set<std::string, std::less<>> listening;
    bool loaded = false;
    // Callbacks from when_loaded, run once when the load finishes. If the window is closed before
    // that, they are destroyed unrun together with the view.
    std::vector<std::function<void()>> on_loaded;
    // The starting value lies outside real positions, so the first configure event counts as a
    // move.
    int x = std::numeric_limits<int>::min(),
        y = std::numeric_limits<int>::min();  // the position last seen, for the "moved" event
  };

  ShellConfig cfg;
  CommandHandler handler;
  WebKitWebContext* context = nullptr;
  bool gpu = has_render_node();  // looked at once: devices do not come and go under us
  GMainLoop* loop = nullptr;
  int status = 0;
  // Ids count up and are not used again. A late reply to a closed window therefore finds no view,
  // even if a new window has taken over the label.
  uint64_t next_view = 1;
  std::map<uint64_t, std::unique_ptr<View>> views;  // main thread only
  std::set<guint> timers;                           // main thread only: run_after's pending sources
  std::mutex channels_mu;
  std::map<std::pair<uint64_t, uint32_t>, std::shared_ptr<ChannelPipe>> channels;  // guarded by channels_mu

  View* view_by_web(WebKitWebView* web) {
    for (auto& [id, v] : views)
      if (v->web == web) return v.get();
    return nullptr;
  }
  View* view_by_label(std::string_view label) {
    for (auto& [id, v] : views)
      if (v->label == label) return v.get();
    return nullptr;
  }
  View* view_by_id(uint64_t id) {
    auto it = views.find(id);
    return it == views.end() ? nullptr : it->second.get();
  }

  // Finds or makes the pipe, so it does not matter whether the core sends first or the page asks
  // for the stream first: both get the same one. Callable from any thread, as the lock covers the
  // lookup and the insertion.
  std::shared_ptr<ChannelPipe> pipe(uint64_t view, uint32_t channel) {
    std::lock_guard l(channels_mu);
    auto& p = channels[{view, channel}];
    if (!p) p = std::make_shared<ChannelPipe>();
    return p;
  }
  void drop_channels(uint64_t view) {
    std::lock_guard l(channels_mu);
    for (auto it = channels.begin(); it != channels.end();)
      if (it->first.first == view) {
        std::lock_guard pl(it->second->mu);
        it->second->closed = true;
        it = channels.erase(it);
      } else {
        ++it;
      }
  }

  struct Page final : PageLink {
    Page(std::weak_ptr<Impl> s, uint64_t v) : shell(std::move(s)), view(v) {}
    PageChannel channel(uint32_t id) override {
      // With the shell gone the channel gets no sink, and its send() returns false.
      auto s = shell.lock();
      if (!s) return PageChannel(id, nullptr);
      return PageChannel(id, std::make_shared<Sink>(shell, s->pipe(view, id)));
    }
    struct Sink final : ChannelSink {
      Sink(std::weak_ptr<Impl> s, std::shared_ptr<ChannelPipe> p) : shell(std::move(s)), pipe(std::move(p)) {}
      bool send(std::span<const uint8_t> message) override {
        // False tells the sender to stop: the shell has gone, or the pipe is closed or was never
        // made.
        if (shell.expired() || !pipe->push(message)) return false;
        if (!pipe->flush_posted.exchange(true)) {
          // The task holds the pipe itself, so it stays valid until the flush, but holds the shell
          // weakly, so a queued flush does not keep the shell alive.
          post_main([weak = shell, p = pipe] {
            if (weak.lock()) p->flush();
          });
        }
        return true;
      }
      std::weak_ptr<Impl> shell;
      std::shared_ptr<ChannelPipe> pipe;
    };
    std::weak_ptr<Impl> shell;
    uint64_t view;
  };

  Caller caller_of(const View& v) {
    return Caller{.window = v.label, .webview = v.id, .page = std::make_shared<Page>(weak_from_this(), v.id)};
  }

  static bool builtin(const View& v) {
    const char* uri = webkit_web_view_get_uri(v.web);
    return uri && std::string_view(uri).starts_with(kPagePrefix);
  }

  // ---- the shell's own operations -----------------------------------------------------

  bool shell_op(uint64_t view_id, CommandCall& call) {
    // The view is looked up by id instead of being passed in. Returning false, here or at the end,
    // means "not served" and leaves the call unanswered for route_call; every other path must
    // answer and return true.
    View* v = view_by_id(view_id);
    if (!v) return false;
    // Parsing without exceptions gives a discarded value for bad text. That is no object, so the
    // helpers below treat each argument as missing and the operation decides what to do.
    const Json args = Json::parse(call.json, nullptr, false);
    auto str = [&](const char* k) {
      return args.is_object() && args.contains(k) && args[k].is_string() ? args[k].get<std::string>()
                                                                         : std::string();
    };
    // A missing or non-numeric argument becomes -1, which the size check below turns down along
    // with zero and negative sizes.
    auto num = [&](const char* k) {
      return args.is_object() && args.contains(k) && args[k].is_number() ? args[k].get<double>() : -1.0;
    };
    const std::string& op = call.name;
    if (op == "shell:event:listen" || op == "shell:event:unlisten") {
      const std::string event = str("event");
      // The comma drops the result of reject and returns true: a rejected call has been answered,
      // and false would have it refused once more as not found.
      if (event.empty()) return call.responder.reject("an event name is required"), true;
      if (op == "shell:event:listen") v->listening.insert(event);
      else v->listening.erase(event);
      call.responder.resolve("null");
      return true;
    }
    if (op == "shell:event:emit") {
      const std::string event = str("event");
      if (event.empty()) return call.responder.reject("an event name is required"), true;
      // Runs at once, since page calls arrive on the main thread. The calling page gets the event
      // too if it listens, and a missing payload is sent as null.
      emit_now(event, args.contains("payload") ? qv_json::dump(args["payload"]) : "null");
      call.responder.resolve("null");
      return true;
    }
    if (op == "shell:app:name") return call.responder.resolve(json_string(cfg.product_name)), true;
    if (op == "shell:app:version") return call.responder.resolve(json_string(cfg.version)), true;
    if (op == "shell:app:identifier") return call.responder.resolve(json_string(cfg.identifier)), true;
    GtkWindow* w = GTK_WINDOW(v->window);
    if (op == "shell:window:title")
      return call.responder.resolve(json_string(gtk_window_get_title(w) ?: "")), true;
    // Measured on the web view, so a title bar or frame is left out; outer_size below asks the
    // window instead.
    if (op == "shell:window:inner_size") {
      const int width = gtk_widget_get_allocated_width(GTK_WIDGET(v->web));
      const int height = gtk_widget_get_allocated_height(GTK_WIDGET(v->web));
      call.responder.resolve(qv_json::dump(Json{{"height", height}, {"width", width}}));
      return true;
    }
    if (op == "shell:window:scale_factor")
      return call.responder.resolve(std::to_string(gtk_widget_get_scale_factor(v->window))), true;
    if (op == "shell:window:outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      return call.responder.resolve(qv_json::dump(Json{{"x", x}, {"y", y}})), true;
    }
    if (op == "shell:window:outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      return call.responder.resolve(qv_json::dump(Json{{"height", height}, {"width", width}})), true;
    }
    if (op == "shell:window:current_monitor") {
      // A window that is not realized yet has no GdkWindow, and so no monitor; the page then gets
      // null and not a failure.
      GdkWindow* gw = gtk_widget_get_window(v->window);
      GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw) : nullptr;
      if (!m) return call.responder.resolve("null"), true;
      GdkRectangle r{};
      gdk_monitor_get_geometry(m, &r);
      call.responder.resolve(qv_json::dump(Json{{"height", r.height},
                                                {"scale_factor", gdk_monitor_get_scale_factor(m)},
                                                {"width", r.width},
                                                {"x", r.x},
                                                {"y", r.y}}));
      return true;
    }
    if (op == "shell:window:is_visible")
      return call.responder.resolve(gtk_widget_get_visible(v->window) ? "true" : "false"), true;
    if (op == "shell:window:show") {
      gtk_widget_show_all(v->window);
      return call.responder.resolve("null"), true;
    }
    if (op == "shell:window:set_size") {
      const double width = num("width"), height = num("height");
      if (width <= 0 || height <= 0) return call.responder.reject("width and height are required"), true;
      gtk_window_resize(w, int(width), int(height));
      return call.responder.resolve("null"), true;
    }
    if (op == "shell:window:set_position") {
      const double x = num("x"), y = num("y");
      if (x < 0 || y < 0) return call.responder.reject("x and y are required"), true;
      gtk_window_move(w, int(x), int(y));
      return call.responder.resolve("null"), true;
    }
    if (op == "shell:window:toggle_maximize") {
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
      return call.responder.resolve("null"), true;
    }
    if (op == "shell:window:set_fullscreen") {
      const bool on = args.is_object() && args.value("fullscreen", false);
      if (on) gtk_window_fullscreen(w);
      else gtk_window_unfullscreen(w);
      return call.responder.resolve("null"), true;
    }
    // Reached by names that can be granted but have no branch above, such as "shell:menu:new";
    // route_call answers those with "not found".
    return false;
  }

  void emit_now(std::string_view name, std::string_view payload) {
    for (auto& [id, v] : views) emit_to(*v, name, payload);
  }

  // An event reaches the page through one constant function body that takes the name and
  // the JSON text as arguments: the web process compiles that body once. A script holding
  // each payload as a literal was parsed and compiled afresh for every event (the session's
  // state twice a second), work the web process paid for even in an idle session.
  void emit_to(View& v, std::string_view name, std::string_view payload) {
    // Pages that did not ask are skipped before any text is copied or any work reaches their web
    // process.
    if (!v.listening.contains(name)) return;
    static constexpr std::string_view kBody =
        "if (window.__qvShellEvent) window.__qvShellEvent(n, JSON.parse(p));";
    // GVariant strings must be UTF-8: a stray byte becomes a replacement character, as the
    // page's own decoding of a script would have made it.
    auto text = [](std::string_view s) {
      return g_variant_new_take_string(g_utf8_make_valid(s.data(), gssize(s.size())));
    };
    // The dictionary takes over the strings made by text(), and the call below takes over the
    // finished dictionary, so nothing is freed here. No callback is given: whether the page's
    // handler fails is not observed.
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "n", text(name));
    g_variant_dict_insert_value(&args, "p", text(payload));
    webkit_web_view_call_async_javascript_function(v.web, kBody.data(), gssize(kBody.size()),
                                                   g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }

  // ---- calls from pages -----------------------------------------------------------------

  struct MessageTag {
    std::weak_ptr<Impl> shell;
    uint64_t view;
  };

  // Handles a call sent as a script message. It looks the view up, copies the command name and the
  // argument text, and hands both to route() with a Responder that posts the answer back. TRUE
  // tells WebKit that the reply is taken care of, now or later; FALSE means nothing here will
  // answer.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* tag = static_cast<MessageTag*>(data);
    auto self = tag->shell.lock();
    View* v = self ? self->view_by_id(tag->view) : nullptr;
    if (!v || !jsc_value_is_object(value)) return FALSE;
    // Reads one string property. A missing one, or one of another type, gives an empty string, so
    // a message without "cmd" goes on as a call with an empty name.
    auto prop = [&](const char* name) {
      JSCValue* p = jsc_value_object_get_property(value, name);
      std::string out;
      if (p && jsc_value_is_string(p)) {
        char* s = jsc_value_to_string(p);
        out = s;
        g_free(s);
      }
      if (p) g_object_unref(p);
      return out;
    };
    const std::string cmd = prop("cmd");
    std::string args = prop("args");
    // The reply object and the script context must outlive this handler, as a command may answer
    // much later and from another thread. Both references are given back in the posted task.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // Weak, so that a command that takes long does not keep the shell alive through its unanswered
    // call.
    std::weak_ptr<Impl> weak = self;
    const uint64_t view_id = v->id;
    // The reply travels to the main thread; a page that went away meanwhile gets nothing.
    auto deliver = [weak, view_id, reply, js](bool ok, std::string json, std::string kind) {
      post_main([weak, view_id, reply, js, text = reply_envelope(ok, json, kind)] {
        auto s = weak.lock();
        // Script values may only be made while the view still exists, but the references are
        // released either way; that is why the two release calls stand outside this block.
        if (s && s->view_by_id(view_id)) {
          JSCValue* r = jsc_value_new_from_json(js, text.c_str());
          webkit_script_message_reply_return_value(reply, r);
          g_object_unref(r);
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    // Missing arguments become an empty object, so that a command has JSON text to parse in any
    // case.
    CommandCall call{.name = cmd,
                     .json = args.empty() ? "{}" : args,
                     .caller = self->caller_of(*v),
                     .responder = Responder(cmd, std::move(deliver))};
    self->route(view_id, builtin(*v), std::move(call));
    return TRUE;
  }

  // The meeting point of both kinds of page call. Shell operations come back to shell_op with the
  // id of the calling view, and application commands go to the handler given to create().
  void route(uint64_t view_id, bool builtin_origin, CommandCall call) {
    route_call(
        *cfg.grants, builtin_origin, std::move(call),
        [this, view_id](CommandCall& op) { return shell_op(view_id, op); }, handler);
  }

  // Answers a scheme request with a complete body. The bytes are copied into the GBytes, so `body`
  // may go when this returns. The response takes over the headers, which is why they are not
  // released below, while the stream, the response and the bytes are.
  static void finish(WebKitURISchemeRequest* request, int status, const std::string& mime,
                     std::vector<uint8_t> body, const std::string& csp) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(body.size()));
    webkit_uri_scheme_response_set_status(resp, guint(status), nullptr);
    if (!mime.empty()) webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Cache-Control", "no-store");
    if (!csp.empty()) soup_message_headers_append(h, "Content-Security-Policy", csp.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
    const std::string uri = webkit_uri_scheme_request_get_uri(request) ?: "";
    const std::string path = webkit_uri_scheme_request_get_path(request) ?: "";
    View* v = self ? self->view_by_web(webkit_uri_scheme_request_get_web_view(request)) : nullptr;
    // A request from a view that is not in the table gets 404, and so does an address outside the
    // page prefix.
    if (!self || !v || !std::string_view(uri).starts_with(kPagePrefix)) {
      finish(request, 404, "text/plain", {}, "");
      return;
    }
    // These two paths come before the GET check, because raw calls arrive by POST. The numbers are
    // the lengths of the prefixes: "/__ipc/save" gives "save" and "/__channel/7" gives "7".
    if (path.starts_with("/__ipc/")) return self->on_raw_call(request, *v, path.substr(7));
    if (path.starts_with("/__channel/")) return self->on_channel(request, *v, path.substr(11));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) != "GET") {
      finish(request, 405, "text/plain", {}, "");
      return;
    }
    auto a = serve_asset(*self->cfg.assets, self->cfg.policy, path, random_nonces());
    finish(request, a.status, a.mime, std::move(a.body), a.csp);
  }

  // Handles a call whose arguments are raw bytes. The command name stands in the path, the body
  // and the headers are copied out of the request, and the rest goes the same way as a script
  // message: through route(), with the answer posted back.
  void on_raw_call(WebKitURISchemeRequest* request, View& v, const std::string& escaped) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST") {
      finish(request, 405, "text/plain", {}, "");
      return;
    }
    char* name = g_uri_unescape_string(escaped.c_str(), nullptr);
    // A broken escape gives no name and becomes an empty one, which then has to pass the grants
    // like any other.
    const std::string cmd = name ? name : "";
    g_free(name);
    std::vector<uint8_t> body;
    bool too_large = false;
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
      uint8_t buf[64 * 1024];
      for (;;) {
        const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        // Checked before the bytes are added, so the buffer does not grow past the limit. A body
        // of exactly 16777216 bytes is accepted; one byte more is refused.
        if (body.size() + size_t(n) > kMaxRawBodyBytes) {
          too_large = true;
          break;
        }
        body.insert(body.end(), buf, buf + n);
      }
      g_object_unref(in);
    }
    if (too_large) {
      // Sent with status 200 and in the reply envelope, the same form as a command's own failure,
      // so the page reads it in the same way. The command does not run.
      const std::string text = reply_envelope(false, json_string("the request body is too large"), kFailedKind);
      finish(request, 200, "application/json", std::vector<uint8_t>(text.begin(), text.end()), "");
      return;
    }
    std::map<std::string, std::string> headers;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          h,
          [](const char* k, const char* val, gpointer out) {
            std::string key(k);
            // Lower case makes lookups independent of how the page wrote the name. If a header
            // comes twice, the later value replaces the earlier one.
            for (char& c : key) c = char(g_ascii_tolower(c));
            (*static_cast<std::map<std::string, std::string>*>(out))[key] = val;
          },
          &headers);
    }
    // Keeps the request open until the answer is posted. The task gives the reference back even
    // when the view has gone and nothing is sent.
    g_object_ref(request);
    std::weak_ptr<Impl> weak = weak_from_this();
    const uint64_t view_id = v.id;
    auto deliver = [weak, view_id, request](bool ok, std::string json, std::string kind) {
      post_main([weak, view_id, request, text = reply_envelope(ok, json, kind)] {
        auto s = weak.lock();
        if (s && s->view_by_id(view_id))
          finish(request, 200, "application/json", std::vector<uint8_t>(text.begin(), text.end()), "");
        g_object_unref(request);
      });
    };
    CommandCall call{.name = cmd,
                     .raw_body = true,
                     .body = std::move(body),
                     .headers = std::move(headers),
                     .caller = caller_of(v),
                     .responder = Responder(cmd, std::move(deliver))};
    route(view_id, builtin(v), std::move(call));
  }

  void on_channel(WebKitURISchemeRequest* request, View& v, const std::string& id_text) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(id_text.c_str(), &end, 10);
    // The whole text must be a number that fits 32 bits: "7" passes, while "7a" leaves a rest
    // behind and is turned away with an empty id or one above 4294967295.
    if (id_text.empty() || *end != '\0' || id > 0xFFFFFFFFul) {
      finish(request, 404, "text/plain", {}, "");
      return;
    }
    auto p = pipe(v.id, uint32_t(id));
    // A channel has one reader for its whole life, because the stream owns the read end and closes
    // it. A second request for the same number gets 409 instead of a share of the bytes.
    if (p->reader_taken || p->rd < 0) {
      finish(request, 409, "text/plain", {}, "");
      return;
    }
    p->reader_taken = true;
    // TRUE hands the descriptor over to the stream; reader_taken, set just before, keeps the
    // pipe's destructor from closing it again.
    GInputStream* stream = g_unix_input_stream_new(p->rd, TRUE);
    // A length of -1 means unknown: the response stays open and ends when the write end closes.
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, -1);
    webkit_uri_scheme_response_set_content_type(resp, "application/octet-stream");
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    // Sends what was queued before the page asked, as earlier flushes returned without writing.
    p->flush();
  }

  // ---- windows ----------------------------------------------------------------------------

  bool open(const WindowSpec& spec) {
    // Labels are unique among open windows, since the Shell methods find a window by nothing else.
    if (view_by_label(spec.label)) return false;
    auto v = std::make_unique<View>();
    v->id = next_view++;
    v->label = spec.label;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qv", nullptr);
    // The page interface learns its window's label before any page script runs.
    const std::string label_script =
        "Object.defineProperty(window,'__qvWindowLabel',{value:" + json_string(spec.label) + "});";
    WebKitUserScript* label =
        webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, label);
    webkit_user_script_unref(label);
    g_signal_connect_data(
        ucm, "script-message-with-reply-received::qv", G_CALLBACK(on_message),
        new MessageTag{weak_from_this(), v->id}, [](gpointer d, GClosure*) { delete static_cast<MessageTag*>(d); },
        GConnectFlags(0));
    v->web =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                     "is-controlled-by-automation", cfg.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(v->web);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    // Without a render node the policy is set before the page loads, so the view does not try the
    // GPU at all.
    if (!gpu)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // A click-through window is left to no window manager (override-redirect): a manager's
    // frame around it would take the pointer and stack it among the others.
    GtkWidget* win = gtk_window_new(spec.click_through ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    v->window = win;
    GtkWindow* w = GTK_WINDOW(win);
    gtk_window_set_title(w, spec.title.c_str());
    gtk_window_set_default_size(w, spec.width, spec.height);
    // The minimum is the web view's (the page's inner size): window hints would count the
    // title bar and the client-side frame as well.
    if (spec.min_width > 0 || spec.min_height > 0)
      gtk_widget_set_size_request(GTK_WIDGET(v->web), spec.min_width, spec.min_height);
    if (spec.positioned) gtk_window_move(w, spec.x, spec.y);
    else if (spec.centred) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(w, spec.keep_above);
    gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, spec.skip_taskbar);
    gtk_window_set_resizable(w, spec.resizable);
    gtk_window_set_decorated(w, spec.decorations);
    gtk_window_set_deletable(w, spec.closable);
    gtk_window_set_accept_focus(w, spec.focusable);
    gtk_window_set_focus_on_map(w, spec.focused);
    // A window whose page draws its own title region gets no toolkit title bar: a header bar
    // would be an empty strip of the toolkit's grey above the page's own top bar. The window
    // manager's frame (title, window keys, edges) is all that surrounds the page.
    GdkRGBA bg{spec.background.r / 255.0, spec.background.g / 255.0, spec.background.b / 255.0,
               spec.background.a / 255.0};
    if (spec.transparent) {
      // Transparency needs a visual with alpha, set before the window is realized. Where the
      // screen has none the window keeps its normal visual, but the web view's background is
      // cleared all the same.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) {
        gtk_widget_set_visual(win, visual);
        gtk_widget_set_app_paintable(win, TRUE);
      }
      bg.alpha = 0;
    }
    webkit_web_view_set_background_color(v->web, &bg);
    // The size must fit exactly, because the pixbuf reads the array by side and row length: a side
    // of 32 needs 32 * 32 * 4 = 4096 bytes in rows of 128. The pixbuf does not copy the pixels, so
    // cfg.icon_rgba must stay unchanged while windows use the icon.
    if (!cfg.icon_rgba.empty() && cfg.icon_side > 0 &&
        cfg.icon_rgba.size() == size_t(cfg.icon_side) * size_t(cfg.icon_side) * 4) {
      GdkPixbuf* icon = gdk_pixbuf_new_from_data(cfg.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, cfg.icon_side,
                                                 cfg.icon_side, cfg.icon_side * 4, nullptr, nullptr);
      gtk_window_set_icon(w, icon);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(v->web));
    g_signal_connect_data(
        v->web, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
          // WebKit also reports "finished" after a load that failed, so loaded means that loading
          // is over, not that the page is there.
          if (event != WEBKIT_LOAD_FINISHED) return;
          auto* tag = static_cast<MessageTag*>(d);
          auto s = tag->shell.lock();
          View* view = s ? s->view_by_id(tag->view) : nullptr;
          if (!view) return;
          view->loaded = true;
          // The list is moved out before the callbacks run. One of them may close this window and
          // destroy the View, and the loop then touches only the local list.
          auto waiting = std::move(view->on_loaded);
          view->on_loaded.clear();
          for (auto& fn : waiting) fn();
        }),
        new MessageTag{weak_from_this(), v->id}, [](gpointer d, GClosure*) { delete static_cast<MessageTag*>(d); },
        GConnectFlags(0));
    // A page that listens for "shell:window:moved" hears each change of its window's
    // position (logical pixels).
    g_signal_connect_data(
        win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer d) {
          auto* tag = static_cast<MessageTag*>(d);
          auto s = tag->shell.lock();
          View* view = s ? s->view_by_id(tag->view) : nullptr;
          // Configure events also come for changes of size alone; the comparison keeps those from
          // being sent as moves. FALSE lets GTK's own handling of the event go on.
          if (!view || (view->x == e->x && view->y == e->y)) return FALSE;
          view->x = e->x;
          view->y = e->y;
          s->emit_to(*view, "shell:window:moved", qv_json::dump(Json{{"x", e->x}, {"y", e->y}}));
          return FALSE;
        }),
        new MessageTag{weak_from_this(), v->id}, [](gpointer d, GClosure*) { delete static_cast<MessageTag*>(d); },
        GConnectFlags(0));
    // A window that asked for attention has it once it has the focus.
    g_signal_connect(win, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                       gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect_data(
        win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
          auto* tag = static_cast<MessageTag*>(d);
          // However the window ends, by close_window, by the user or in the destructor, its view
          // is dropped through this one handler.
          if (auto s = tag->shell.lock()) s->on_destroyed(tag->view);
        }),
        new MessageTag{weak_from_this(), v->id}, [](gpointer d, GClosure*) { delete static_cast<MessageTag*>(d); },
        GConnectFlags(0));
    const std::string uri = std::string(kPagePrefix) + spec.page;
    webkit_web_view_load_uri(v->web, uri.c_str());
    if (spec.click_through) {
      // An empty input shape: the pointer reaches whatever lies below the window. Nothing
      // shows until the page paints.
      gtk_widget_realize(win);
      cairo_region_t* none = cairo_region_create();
      gdk_window_input_shape_combine_region(gtk_widget_get_window(win), none, 0, 0);
      cairo_region_destroy(none);
      // The web view owns this record through its object data, so the draw handler's pointer stays
      // valid for as long as the view can draw.
      auto* painted = new Painted;
      painted->window = win;
      g_object_set_data_full(G_OBJECT(v->web), "qv-painted", painted,
                             [](gpointer d) { delete static_cast<Painted*>(d); });
      set_x_shape(win, ShapeBounding, {});
      g_signal_connect(v->web, "draw", G_CALLBACK(draw_painted), painted);
    }
    if (spec.visible) gtk_widget_show_all(win);
    // The view enters the table last. Signals raised while the window was being built do not find
    // its id and are ignored.
    views[v->id] = std::move(v);
    return true;
  }

  // The driver's session names this program and takes the "main" window's view as its
  // browsing context; it opens no windows of its own.
  static void allow_automation(const std::shared_ptr<Impl>& self) {
    // Lets a WebDriver session attach to this context. The handlers keep weak pointers, since the
    // context and its sessions would otherwise hold the shell alive; without an open "main" window
    // the driver is given no view.
    webkit_web_context_set_automation_allowed(self->context, TRUE);
    g_signal_connect_data(
        self->context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer d) {
          auto shell = static_cast<std::weak_ptr<Impl>*>(d)->lock();
          if (!shell) return;
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, shell->cfg.product_name.c_str());
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect_data(
              session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d2) -> WebKitWebView* {
                auto s = static_cast<std::weak_ptr<Impl>*>(d2)->lock();
                View* v = s ? s->view_by_label("main") : nullptr;
                return v ? v->web : nullptr;
              }),
              new std::weak_ptr<Impl>(shell),
              [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(p); }, GConnectFlags(0));
        }),
        new std::weak_ptr<Impl>(self), [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(p); },
        GConnectFlags(0));
  }

  void on_destroyed(uint64_t id) {
    auto it = views.find(id);
    if (it == views.end()) return;
    // Read before the erase, which frees the label. Closing the "main" window ends run(), whatever
    // other windows are still open.
    const bool main = it->second->label == "main";
    drop_channels(id);
    views.erase(it);
    if (main && loop) g_main_loop_quit(loop);
  }
};

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellConfig config, CommandHandler handler) {
  // Both are used through pointers on each page load or call, so they are checked once here and
  // not again later.
  if (!config.assets || !config.grants) return std::unexpected(std::string("shell: no assets or grants"));
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("shell: cannot open the display"));
  auto impl = std::make_shared<Impl>();
  impl->cfg = std::move(config);
  impl->handler = std::move(handler);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  // Without a data directory WebKit uses its default places; otherwise stored data and cache go
  // into two directories below the given one.
  if (impl->cfg.data_dir.empty()) {
    impl->context = webkit_web_context_new();
  } else {
    const std::string data = impl->cfg.data_dir + "/data", cache = impl->cfg.data_dir + "/cache";
    WebKitWebsiteDataManager* store =
        WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                 data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    impl->context = webkit_web_context_new_with_website_data_manager(store);
    g_object_unref(store);
  }
  // The scheme is registered before any window can load a page from it. The context owns the weak
  // pointer and frees it with the registration.
  webkit_web_context_register_uri_scheme(impl->context, kScheme, &Impl::on_scheme, new std::weak_ptr<Impl>(impl),
                                         [](gpointer d) { delete static_cast<std::weak_ptr<Impl>*>(d); });
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl->context);
  // As a secure scheme it does not count as insecure content and can use features kept for secure
  // pages; as a CORS-enabled one it can be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (impl->cfg.automation) Impl::allow_automation(impl);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::~Shell() {
  // Timers still pending would reach a shell that is gone.
  for (guint id : std::exchange(impl_->timers, {})) g_source_remove(id);
  // The windows are collected first, because destroying one erases its entry from `views` and
  // would upset a loop over that map.
  std::vector<GtkWidget*> wins;
  for (auto& [id, v] : impl_->views) wins.push_back(v->window);
  for (GtkWidget* w : wins) gtk_widget_destroy(w);
  impl_->views.clear();
  // Let the web processes see their views go, and replies still queued find no page,
  // before the context goes (bounded: a busy source must not keep us here).
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  impl_->context = nullptr;
  impl_->loop = nullptr;
}

bool Shell::open_window(const WindowSpec& spec) { return impl_->open(spec); }

bool Shell::close_window(std::string_view label) {
  auto* v = impl_->view_by_label(label);
  if (!v) return false;
  // `v` is dangling after this line, as the handler runs inside the destroy call.
  gtk_widget_destroy(v->window);  // "destroy" drops the view and its channels
  return true;
}

bool Shell::has_window(std::string_view label) const { return impl_->view_by_label(label) != nullptr; }

bool Shell::present_window(std::string_view label) {
  auto* v = impl_->view_by_label(label);
  if (!v) return false;
  GtkWindow* w = GTK_WINDOW(v->window);
  // Taken out of the minimized state first, then shown, as the window may be either minimized or
  // hidden; present then raises it and asks for the focus.
  gtk_window_deiconify(w);
  gtk_widget_show(v->window);
  gtk_window_present(w);
  return true;
}

bool Shell::show_window(std::string_view label) {
  auto* v = impl_->view_by_label(label);
  if (!v) return false;
  gtk_widget_show_all(v->window);
  return true;
}

// Takes logical pixels, unlike set_window_bounds. Sizes below 1 are raised to 1, since GTK accepts
// only positive ones.
bool Shell::place_window(std::string_view label, int x, int y, int width, int height) {
  auto* v = impl_->view_by_label(label);
  if (!v) return false;
  gtk_window_move(GTK_WINDOW(v->window), x, y);
  gtk_window_resize(GTK_WINDOW(v->window), std::max(width, 1), std::max(height, 1));
  return true;
}

bool Shell::request_attention(std::string_view label) {
  auto* v = impl_->view_by_label(label);
  if (!v) return false;
  gtk_window_set_urgency_hint(GTK_WINDOW(v->window), TRUE);
  return true;
}

// Gives x, y, width and height of the monitor in logical pixels. There is no answer for an unknown
// label, nor for a window that is not realized yet and so lies on no monitor.
std::optional<std::array<int, 4>> Shell::monitor_of(std::string_view label) const {
  auto* v = impl_->view_by_label(label);
  if (!v) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(v->window);
  if (!gw) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
  if (!m) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  return std::array<int, 4>{r.x, r.y, r.width, r.height};
}

bool Shell::minimize_window(std::string_view label) {
  auto* v = impl_->view_by_label(label);
  if (!v) return false;
  gtk_window_iconify(GTK_WINDOW(v->window));
  return true;
}

// No value means that there is no such window, which is not the same as false.
std::optional<bool> Shell::is_maximized(std::string_view label) const {
  auto* v = impl_->view_by_label(label);
  if (!v) return std::nullopt;
  return gtk_window_is_maximized(GTK_WINDOW(v->window)) != FALSE;
}

bool Shell::set_maximized(std::string_view label, bool on) {
  auto* v = impl_->view_by_label(label);
  if (!v) return false;
  if (on) gtk_window_maximize(GTK_WINDOW(v->window));
  else gtk_window_unmaximize(GTK_WINDOW(v->window));
  return true;
}

// GTK reports logical pixels; these are multiplied into screen pixels. At scale 2 a window of 400
// by 300 at 100, 50 gives {200, 100, 800, 600}, the form that set_window_bounds takes back.
std::optional<std::array<int, 4>> Shell::window_bounds(std::string_view label) const {
  auto* v = impl_->view_by_label(label);
  if (!v) return std::nullopt;
  GtkWindow* w = GTK_WINDOW(v->window);
  const int scale = std::max(gtk_widget_get_scale_factor(v->window), 1);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &width, &height);
  return std::array<int, 4>{x * scale, y * scale, width * scale, height * scale};
}

bool Shell::set_window_bounds(std::string_view label, const std::array<int, 4>& bounds) {
  auto* v = impl_->view_by_label(label);
  if (!v) return false;
  const int scale = std::max(gtk_widget_get_scale_factor(v->window), 1);
  // Whole-number division drops a remainder: at scale 2 a width of 801 becomes 400 and reads back
  // as 800. Bounds from window_bounds divide evenly while the scale stays the same.
  gtk_window_resize(GTK_WINDOW(v->window), std::max(bounds[2] / scale, 1), std::max(bounds[3] / scale, 1));
  gtk_window_move(GTK_WINDOW(v->window), bounds[0] / scale, bounds[1] / scale);
  return true;
}

bool Shell::set_min_size(std::string_view label, int width, int height) {
  auto* v = impl_->view_by_label(label);
  if (!v) return false;
  // The web view's request is what bounds the window, as when the window was opened.
  gtk_widget_set_size_request(GTK_WIDGET(v->web), std::max(width, 0), std::max(height, 0));
  return true;
}

bool Shell::set_size(std::string_view label, int width, int height) {
  auto* v = impl_->view_by_label(label);
  if (!v) return false;
  gtk_window_resize(GTK_WINDOW(v->window), std::max(width, 1), std::max(height, 1));
  return true;
}

bool Shell::set_keep_above(std::string_view label, bool on) {
  auto* v = impl_->view_by_label(label);
  if (!v) return false;
  gtk_window_set_keep_above(GTK_WINDOW(v->window), on ? TRUE : FALSE);
  return true;
}

bool Shell::set_zoom(std::string_view label, double factor) {
  auto* v = impl_->view_by_label(label);
  // Written as a negation so that a factor that is not a number is turned down together with zero
  // and negative ones.
  if (!v || !(factor > 0)) return false;
  webkit_web_view_set_zoom_level(v->web, factor);
  return true;
}

// Blocks until quit() is called or the "main" window closes; the latter leaves the status at 0.
// Since the status is reset and the loop started here, a quit() made before run() has no effect.
int Shell::run() {
  impl_->status = 0;
  g_main_loop_run(impl_->loop);
  return impl_->status;
}

void Shell::quit(int status) {
  impl_->status = status;
  g_main_loop_quit(impl_->loop);
}

void Shell::emit(std::string_view name, std::string_view payload_json) {
  // Copies both texts, because the views may be gone by the time the task runs. Being posted,
  // events go out in the order of the calls, and those still queued when the shell ends are
  // dropped.
  post_main([weak = std::weak_ptr<Impl>(impl_), name = std::string(name), payload = std::string(payload_json)] {
    if (auto s = weak.lock()) s->emit_now(name, payload);
  });
}

// The task is not tied to the shell and runs even if the shell has gone meanwhile, so the work has
// to look after whatever it refers to.
void Shell::run_on_main(std::function<void()> work) { post_main(std::move(work)); }

// Belongs on the main thread, as it changes `timers`. There the id is also stored before the timer
// can fire. A negative delay counts as 0, which still runs the work from the loop and not inside
// this call.
void Shell::run_after(int ms, std::function<void()> work) {
  struct Timer {
    std::weak_ptr<Impl> impl;
    guint id = 0;
    std::function<void()> work;
  };
  auto* t = new Timer{impl_, 0, std::move(work)};
  t->id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, guint(std::max(ms, 0)),
      [](gpointer p) -> gboolean {
        auto* timer = static_cast<Timer*>(p);
        if (auto s = timer->impl.lock()) {
          // Taken off the list before the work runs: the source ends with this call, and the
          // destructor should remove only sources that are still waiting. The Timer itself is
          // freed by the notify below, after the callback.
          s->timers.erase(timer->id);
          timer->work();
        }
        return G_SOURCE_REMOVE;
      },
      t, [](gpointer p) { delete static_cast<Timer*>(p); });
  impl_->timers.insert(t->id);
}

// Calls `done` at once, inside this call, if the first load is already over, and otherwise when it
// finishes. For an unknown label `done` is dropped without being called.
void Shell::when_loaded(std::string_view label, std::function<void()> done) {
  auto* v = impl_->view_by_label(label);
  if (!v) return;
  if (v->loaded) return done();
  v->on_loaded.push_back(std::move(done));
}

void Shell::evaluate(std::string_view label, std::string_view script,
                     std::function<void(std::expected<std::string, std::string>)> done) {
  auto* v = impl_->view_by_label(label);
  // The callback runs before evaluate returns in this case; otherwise it comes later, from the
  // main loop.
  if (!v) return done(std::unexpected(std::string("no such window")));
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  // The script is run as the body of an async function, so it must use "return" to hand back a
  // value, and a promise it returns is waited for.
  webkit_web_view_call_async_javascript_function(
      v->web, std::string(script).c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        // Owned from here on, so the callback is freed on every way out.
        std::unique_ptr<Done> d(static_cast<Done*>(data));
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!value) {
          std::string msg = err ? err->message : "failed";
          if (err) g_error_free(err);
          (*d)(std::unexpected(msg));
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        // A result with no JSON form, such as undefined, gives no text and is reported as "null".
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*d)(out);
      },
      new Done(std::move(done)));
}

// Takes a picture of the visible part of the page and reports whether the file is in place. An
// unknown label reports false at once; otherwise `done` is called from the main loop.
void Shell::snapshot_png(std::string_view label, std::string path, std::function<void(bool)> done) {
  auto* v = impl_->view_by_label(label);
  if (!v) return done(false);
  struct Job {
    std::string path;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      v->web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* err = nullptr;
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!s) {
          if (err) {
            qv_base::log::warn(kLog, "snapshot failed: {}", err->message);
            g_error_free(err);
          }
          job->done(false);
          return;
        }
        // Written under another name in the same directory and then renamed, so that a reader of
        // `path` does not meet a half-written picture, and a failed write leaves an earlier file
        // as it was.
        const std::string tmp = job->path + ".tmp";
        const bool ok = cairo_surface_write_to_png(s, tmp.c_str()) == CAIRO_STATUS_SUCCESS &&
                        std::rename(tmp.c_str(), job->path.c_str()) == 0;
        cairo_surface_destroy(s);
        job->done(ok);
      },
      new Job{std::move(path), std::move(done)});
}

}  // namespace shell
