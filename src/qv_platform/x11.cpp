/*
 * Asks the X server about windows, keys and monitors over one xcb connection and returns plain
 * values that outlive the replies. Window queries send their requests for all windows first and
 * collect the replies afterwards, so the cost is a few round trips, not several per window. A
 * window can vanish between two requests, so a missing reply is a normal case. The usual order is
 * top_windows(), then popup_windows() with that result to add menus and the like, and
 * veiled_family() to pick out related windows without asking the server.
 */
#include "qv_platform/x11.hpp"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.hpp"

namespace qv_platform::x11 {

// The right and bottom edges are exclusive, so rectangles that merely touch give an empty result.
// {0, 0, 100, 100} and {60, 50, 100, 100} give {60, 50, 40, 50}.
Rect intersect(const Rect& a, const Rect& b) {
  const int32_t left = std::max(a.x, b.x);
  const int32_t top = std::max(a.y, b.y);
  const int32_t right = std::min(a.x + a.w, b.x + b.w);
  const int32_t bottom = std::min(a.y + a.h, b.y + b.h);
  if (right <= left || bottom <= top) return Rect{};
  return Rect{left, top, right - left, bottom - top};
}

std::expected<Connection, std::string> Connection::open() {
  int screen_index = 0;
  std::unique_ptr<xcb_connection_t, Disconnect> conn(xcb_connect(nullptr, &screen_index));
  // xcb_connect returns an object even when it fails, so the error state has to be asked for as
  // well. The owning pointer disconnects on each early return.
  if (!conn || xcb_connection_has_error(conn.get())) return std::unexpected("cannot open the X display");
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
  // Walks to the screen that the display name selects. An index past the last screen ends with
  // nothing remaining, which is reported below.
  for (int i = 0; i < screen_index && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::unexpected("the X display has no screen");
  // The screen data lies inside the connection's setup block, so it is valid just as long as the
  // connection and moves along with it.
  return Connection(std::move(conn), it.data);
}

Connection::~Connection() = default;

bool Connection::healthy() const { return conn_ && xcb_connection_has_error(conn_.get()) == 0; }

// A name not yet cached costs one round trip and is created on the server if it does not exist
// there.
xcb_atom_t Connection::atom(std::string_view name) {
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(get(), xcb_intern_atom(get(), 0, uint16_t(name.size()), name.data()), nullptr));
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  // A failure is not cached, so the next call for the same name asks again.
  if (a != XCB_ATOM_NONE) atoms_.emplace(std::string(name), a);
  return a;
}

bool Connection::has_extension(const xcb_extension_t& ext) const {
  // xcb owns and caches this reply, so it must not be freed; that is why it is a bare pointer and
  // not a Reply.
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(get(), const_cast<xcb_extension_t*>(&ext));
  return r && r->present;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Latin-1 byte values equal their Unicode code points: 0xE9 becomes the two bytes C3 A9.
  for (unsigned char ch : s) qv_base::append_utf8(out, char32_t(ch));
  return out;
}

namespace {

std::string_view reply_text(const xcb_get_property_reply_t* r) {
  // A missing property has format 0 and so yields empty text. The returned view points into the
  // reply and must not outlive it.
  if (!r || r->format != 8) return {};
  return std::string_view(static_cast<const char*>(xcb_get_property_value(r)),
                          size_t(xcb_get_property_value_length(r)));
}

std::vector<xcb_window_t> reply_windows(const xcb_get_property_reply_t* r) {
  if (!r || r->format != 32 || r->type != XCB_ATOM_WINDOW) return {};
  const auto* v = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
  // The length is in bytes and a window id takes four: 12 bytes hold 3 windows.
  return std::vector<xcb_window_t>(v, v + xcb_get_property_value_length(r) / 4);
}

// The properties and geometry of many windows in one batch: every request is sent
// before the first reply is read.
struct Pending {
  xcb_get_window_attributes_cookie_t attrs;
  xcb_get_geometry_cookie_t geom;
  xcb_translate_coordinates_cookie_t origin;
  xcb_get_property_cookie_t pid, wm_class, net_name, wm_name, transient, leader;
};

// Reads the windows' properties and geometry; windows gone meanwhile are left out.
std::vector<TopWindow> describe(Connection& c, const std::vector<xcb_window_t>& ids) {
  xcb_connection_t* x = c.get();
  // The atoms are resolved before the batch starts, because each one may need a round trip of its
  // own.
  const xcb_atom_t utf8 = c.atom("UTF8_STRING");
  const xcb_atom_t net_pid = c.atom("_NET_WM_PID");
  const xcb_atom_t net_name = c.atom("_NET_WM_NAME");
  const xcb_atom_t client_leader = c.atom("WM_CLIENT_LEADER");

  std::vector<Pending> pending;
  pending.reserve(ids.size());
  for (xcb_window_t w : ids) {
    // Property lengths are requested in units of four bytes, so WM_CLASS is read up to 1 KiB and
    // titles up to 4 KiB. A longer title is cut, possibly inside a character, which the conversion
    // to valid UTF-8 below takes care of.
    pending.push_back(Pending{
        xcb_get_window_attributes(x, w),
        xcb_get_geometry(x, w),
        xcb_translate_coordinates(x, w, c.root(), 0, 0),
        xcb_get_property(x, 0, w, net_pid, XCB_ATOM_CARDINAL, 0, 1),
        xcb_get_property(x, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
        xcb_get_property(x, 0, w, net_name, utf8, 0, 1024),
        xcb_get_property(x, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
        xcb_get_property(x, 0, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1),
        xcb_get_property(x, 0, w, client_leader, XCB_ATOM_WINDOW, 0, 1),
    });
  }

  // 0 stands for "no window", whether the property is absent, empty or of another type.
  auto first_window = [](const xcb_get_property_reply_t* r) -> xcb_window_t {
    const std::vector<xcb_window_t> v = reply_windows(r);
    return v.empty() ? 0 : v[0];
  };
  std::vector<TopWindow> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const Pending& p = pending[i];
    // Every reply of this window is collected before the test for a vanished one. Skipping earlier
    // would leave unread replies queued in the connection.
    Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(x, p.attrs, nullptr));
    Reply<xcb_get_geometry_reply_t> geom(xcb_get_geometry_reply(x, p.geom, nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(x, p.origin, nullptr));
    Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(x, p.pid, nullptr));
    Reply<xcb_get_property_reply_t> wm_class(xcb_get_property_reply(x, p.wm_class, nullptr));
    Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(x, p.net_name, nullptr));
    Reply<xcb_get_property_reply_t> old_name(xcb_get_property_reply(x, p.wm_name, nullptr));
    Reply<xcb_get_property_reply_t> transient(xcb_get_property_reply(x, p.transient, nullptr));
    Reply<xcb_get_property_reply_t> leader(xcb_get_property_reply(x, p.leader, nullptr));
    if (!attrs || !geom || !origin) continue;  // gone meanwhile

    TopWindow w;
    w.id = ids[i];
    // The translated origin is the corner inside the border, while the size excludes the border.
    // With a border of 2, a rect of {100, 100, 300, 200} has the outer area {98, 98, 304, 204}.
    w.rect = Rect{origin->dst_x, origin->dst_y, geom->width, geom->height};
    const int32_t bw = geom->border_width;
    w.toplevel = w.id;
    w.outer = Rect{w.rect.x - bw, w.rect.y - bw, w.rect.w + 2 * bw, w.rect.h + 2 * bw};
    w.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    w.override_redirect = attrs->override_redirect != 0;
    if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) >= 4)
      w.pid = *static_cast<const uint32_t*>(xcb_get_property_value(pid.get()));
    // WM_CLASS: instance NUL class NUL.
    const std::string_view cls = reply_text(wm_class.get());
    // "xterm" NUL "XTerm" NUL gives the instance "xterm" and the app "XTerm". Without a NUL the
    // whole text is the instance, and the app falls back to it.
    const size_t nul = cls.find('\0');
    w.instance = latin1_to_utf8(cls.substr(0, nul));
    if (nul != std::string_view::npos) {
      std::string_view rest = cls.substr(nul + 1);
      w.app = latin1_to_utf8(rest.substr(0, rest.find('\0')));
    }
    if (w.app.empty()) w.app = w.instance;
    // The request asked for UTF-8 text, so another type here means the property is absent or
    // unusable, and the older WM_NAME is used.
    if (name && name->type == utf8) {
      w.title = qv_base::to_valid_utf8(reply_text(name.get()));
    } else if (old_name) {
      const std::string_view t = reply_text(old_name.get());
      w.title = old_name->type == utf8 ? qv_base::to_valid_utf8(t) : latin1_to_utf8(t);
    }
    w.transient_for = first_window(transient.get());
    w.leader = first_window(leader.get());
    out.push_back(std::move(w));
  }
  return out;
}

// The server lists children from the bottom of the stack to the top, and that order is kept.
std::vector<xcb_window_t> root_children(Connection& c) {
  xcb_connection_t* x = c.get();
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x, xcb_query_tree(x, c.root()), nullptr));
  if (!tree) return {};
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(tree.get()));
}

// For windows that a window manager reparented: the child of the root that holds each
// (its frame) and the frame's area with its border. Walks up one level for all windows
// at once, so that the round trips are as many as the deepest nesting.
void find_frames(Connection& c, std::vector<TopWindow>& windows) {
  xcb_connection_t* x = c.get();
  std::vector<size_t> open;  // windows whose top is not found yet
  for (size_t i = 0; i < windows.size(); ++i) open.push_back(i);
  // The depth limit bounds the round trips. A window nested deeper keeps the highest ancestor
  // reached so far.
  for (int depth = 0; depth < 8 && !open.empty(); ++depth) {
    std::vector<xcb_query_tree_cookie_t> cookies;
    cookies.reserve(open.size());
    for (size_t i : open) cookies.push_back(xcb_query_tree(x, windows[i].toplevel));
    std::vector<size_t> next;
    for (size_t k = 0; k < open.size(); ++k) {
      Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(x, cookies[k], nullptr));
      // A window drops out once its parent is the root or its reply is missing; its toplevel then
      // stays as last set. For a client inside A inside F, the first round stores A, the second F,
      // and the third sees the root and stops.
      if (!t || t->parent == c.root() || t->parent == XCB_NONE) continue;
      windows[open[k]].toplevel = t->parent;
      next.push_back(open[k]);
    }
    open = std::move(next);
  }
  // The frames' areas.
  std::vector<std::pair<size_t, xcb_get_geometry_cookie_t>> geoms;
  // A window that is its own toplevel has no frame, so the outer area from describe() already
  // holds.
  for (size_t i = 0; i < windows.size(); ++i)
    if (windows[i].toplevel != windows[i].id) geoms.emplace_back(i, xcb_get_geometry(x, windows[i].toplevel));
  for (auto& [i, cookie] : geoms) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x, cookie, nullptr));
    if (!g) continue;
    // A child of the root: its position is in root coordinates, outside its border.
    windows[i].outer = Rect{g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
  }
}

}  // namespace

std::vector<TopWindow> top_windows(Connection& c) {
  xcb_connection_t* x = c.get();
  const xcb_atom_t stacking = c.atom("_NET_CLIENT_LIST_STACKING");

  std::vector<xcb_window_t> ids;
  {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(x, xcb_get_property(x, 0, c.root(), stacking, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    ids = reply_windows(r.get());
  }
  // An empty list usually means that no window manager keeps one. The root's children are used
  // then, and they need no search for frames since their parent is the root. Both sources run from
  // bottom to top.
  const bool managed = !ids.empty();
  if (!managed) ids = root_children(c);
  std::vector<TopWindow> out = describe(c, ids);
  if (managed) find_frames(c, out);
  return out;
}

std::vector<TopWindow> popup_windows(Connection& c, const std::vector<TopWindow>& known) {
  xcb_connection_t* x = c.get();
  std::vector<xcb_window_t> kids = root_children(c);
  // The root's children include the frames of managed windows, not the clients inside them, so
  // comparing ids alone would miss those. This relies on the toplevel that find_frames() filled
  // in.
  std::erase_if(kids, [&](xcb_window_t w) {
    return std::any_of(known.begin(), known.end(),
                       [&](const TopWindow& k) { return k.id == w || k.toplevel == w; });
  });
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  cookies.reserve(kids.size());
  for (xcb_window_t w : kids) cookies.push_back(xcb_get_window_attributes(x, w));
  std::vector<xcb_window_t> popups;
  for (size_t i = 0; i < kids.size(); ++i) {
    Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(x, cookies[i], nullptr));
    // Override-redirect windows bypass the window manager, as menus and tooltips do, and so are
    // absent from its list. Unmapped ones are skipped.
    if (a && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE) popups.push_back(kids[i]);
  }
  return describe(c, popups);
}

std::vector<size_t> veiled_family(const std::vector<TopWindow>& windows,
                                  const std::function<bool(const TopWindow&)>& veiled,
                                  const std::function<bool(const TopWindow&)>& spared) {
  std::vector<bool> in(windows.size(), false);
  // The sparing test wins over the veiling test. A spared window is never marked, so it does not
  // draw in its relatives either.
  for (size_t i = 0; i < windows.size(); ++i) in[i] = !spared(windows[i]) && veiled(windows[i]);
  // Grows until nothing changes: a menu transient for a dialog transient for a veiled
  // window is veiled too.
  for (bool grew = true; grew;) {
    // Marks are added and never removed, so the loop ends at the latest when every window is
    // marked. If menu 30 (transient for 20) is listed before dialog 20 (transient for veiled
    // window 10), the first pass marks 20 and the second marks 30.
    grew = false;
    for (size_t i = 0; i < windows.size(); ++i) {
      if (in[i] || spared(windows[i])) continue;
      const TopWindow& w = windows[i];
      for (size_t j = 0; j < windows.size() && !in[i]; ++j) {
        if (!in[j]) continue;
        const TopWindow& v = windows[j];
        // A window without a leader counts as its own, so that others naming it as their leader
        // are found.
        const xcb_window_t v_leader = v.leader != 0 ? v.leader : v.id;
        // Related means transient for the marked window or its leader, sharing that leader, being
        // the leader, or having the same process id. Two windows without a known process id are
        // not related by that.
        in[i] = (w.transient_for != 0 && (w.transient_for == v.id || w.transient_for == v_leader)) ||
                (w.leader != 0 && (w.leader == v_leader || w.leader == v.id)) || w.id == v.leader ||
                (w.pid && v.pid && *w.pid == *v.pid);
      }
      grew = grew || in[i];
    }
  }
  // The indices come out ascending, so they keep the order of the input.
  std::vector<size_t> out;
  for (size_t i = 0; i < windows.size(); ++i)
    if (in[i]) out.push_back(i);
  return out;
}

KeyMap key_map(Connection& c) {
  xcb_connection_t* conn = c.get();
  const xcb_setup_t* setup = xcb_get_setup(conn);
  KeyMap m;
  m.min_code = setup->min_keycode;
  // The range includes both ends: codes 8 to 255 make 248. Since X keycodes start at 8 or above,
  // the count fits in eight bits.
  const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
  Reply<xcb_get_keyboard_mapping_reply_t> r(
      xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, m.min_code, count), nullptr));
  // On failure the map has its first code but no keysyms, so callers have to check for an empty
  // table.
  if (!r) return m;
  m.keysyms_per_code = r->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  // The table is flat, one row per code: column j of code k is at (k - min_code) *
  // keysyms_per_code + j.
  m.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.get()));
  return m;
}

std::vector<Display> displays(Connection& c) {
  xcb_connection_t* x = c.get();
  std::vector<Display> out;
  if (c.has_extension(xcb_randr_id)) {
    Reply<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(x, xcb_randr_query_version(x, 1, 5), nullptr));
    // The monitor request exists from RandR 1.5 on; an older server takes the fallback below.
    if (v && (v->major_version > 1 || v->minor_version >= 5)) {
      Reply<xcb_randr_get_monitors_reply_t> mons(
          xcb_randr_get_monitors_reply(x, xcb_randr_get_monitors(x, c.root(), 1), nullptr));
      if (mons) {
        // These pointers lead into the monitors reply, which has to stay alive until the loop
        // below is done. The name requests are all sent before the first answer is read.
        std::vector<std::pair<xcb_randr_monitor_info_t*, xcb_get_atom_name_cookie_t>> infos;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem;
             xcb_randr_monitor_info_next(&it))
          infos.emplace_back(it.data, xcb_get_atom_name(x, it.data->name));
        for (auto& [m, cookie] : infos) {
          Reply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(x, cookie, nullptr));
          Display d;
          // The first output names the display; the name atom only a monitor without one.
          d.id = xcb_randr_monitor_info_outputs_length(m) > 0 ? xcb_randr_monitor_info_outputs(m)[0] : m->name;
          if (n) d.name.assign(xcb_get_atom_name_name(n.get()), size_t(xcb_get_atom_name_name_length(n.get())));
          d.rect = Rect{m->x, m->y, m->width, m->height};
          d.primary = m->primary != 0;
          out.push_back(std::move(d));
        }
      }
    }
  }
  // Reached without RandR, with an old version, after a failed reply or with no active monitor.
  // The whole root then counts as one display, and the step below makes it the primary since it
  // lies at the origin.
  if (out.empty()) {
    const xcb_screen_t& s = c.screen();
    out.push_back(Display{c.root(), "screen", Rect{0, 0, s.width_in_pixels, s.height_in_pixels}, false});
  }
  // Without a primary monitor, the one at the origin is the main display.
  if (std::none_of(out.begin(), out.end(), [](const Display& d) { return d.primary; })) {
    for (Display& d : out)
      if (d.rect.x == 0 && d.rect.y == 0) {
        d.primary = true;
        // Mirrored monitors can share the origin, so the first one is taken. If none lies there,
        // the list is returned without a primary.
        break;
      }
  }
  return out;
}

}  // namespace qv_platform::x11
