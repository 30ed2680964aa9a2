// A display shared from the real program on a desktop as people have it: a window manager
// (openbox), alone or with a compositor. While the share runs, the frame around the shared
// area is up over the whole screen; the sharer still sees the windows beneath it and
// clicks reach them, the viewer's picture shows what is on the screen, and "Stop sharing"
// is pressed with the pointer.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "newcomer/shared_picture.hpp"
#include "newcomer/two_windows.hpp"
#include "newcomer/x_windows.hpp"
#include "qv_platform/xvfb.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using qv_test::main_window_of;
using qv_test::Member;
using qv_test::text_property;
using qv_test::TwoWindows;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kFrameTitle = "Quorvel Session - shared area";

// The mapped windows named `title` among the root's children and the windows that a
// window manager's frames hold.
std::vector<xcb_window_t> windows_named(qv_test::XClient& x, std::string_view title) {
  std::vector<xcb_window_t> out;
  const auto visit = [&](auto&& self, xcb_window_t parent, int depth) -> void {
    xcb_query_tree_reply_t* t = xcb_query_tree_reply(x.c(), xcb_query_tree(x.c(), parent), nullptr);
    if (!t) return;
    const xcb_window_t* kids = xcb_query_tree_children(t);
    const std::vector<xcb_window_t> children(kids, kids + xcb_query_tree_children_length(t));
    std::free(t);
    for (xcb_window_t w : children) {
      xcb_get_window_attributes_reply_t* a =
          xcb_get_window_attributes_reply(x.c(), xcb_get_window_attributes(x.c(), w), nullptr);
      const bool mapped = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(a);
      if (!mapped) continue;
      if (text_property(x, w, "_NET_WM_NAME") == title) out.push_back(w);
      if (depth < 2) self(self, w, depth + 1);
    }
  };
  visit(visit, x.root(), 0);
  return out;
}

// The colour (0xRRGGBB) of one pixel of the screen as it shows.
uint32_t screen_pixel(qv_test::XClient& x, int16_t px, int16_t py) {
  xcb_get_image_reply_t* r = xcb_get_image_reply(
      x.c(), xcb_get_image(x.c(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), px, py, 1, 1, ~0u), nullptr);
  uint32_t v = 0;
  if (r && xcb_get_image_data_length(r) >= 4) v = *reinterpret_cast<const uint32_t*>(xcb_get_image_data(r));
  std::free(r);
  return v & 0xffffff;
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06x", unsigned(v));
  return buf;
}

// The pointer moved to a place of the screen, pressed and released there (XTEST).
void move_pointer(qv_test::XClient& x, int16_t px, int16_t py) {
  xcb_test_fake_input(x.c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x.root(), px, py, 0);
  x.sync();
}
void click(qv_test::XClient& x, int16_t px, int16_t py) {
  move_pointer(x, px, py);
  xcb_test_fake_input(x.c(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(x.c(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  x.sync();
}

// A normal (managed) window holding colour bars side by side, red, green, blue and white,
// that counts the clicks it gets. It asks to sit at the screen's bottom left, and the
// window manager may place it elsewhere: where it is, is read back.
struct BarsWindow {
  qv_test::XClient& x;
  xcb_window_t id = 0;
  qv_test::XClient::Area at;

  BarsWindow(qv_test::XClient& xc, uint16_t w, uint16_t h, int16_t left, int16_t top) : x(xc) {
    id = xcb_generate_id(x.c());
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(x.c())).data;
    const uint32_t values[] = {0x000000, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(x.c(), XCB_COPY_FROM_PARENT, id, x.root(), left, top, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const uint32_t bars[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
    for (int i = 0; i < 4; ++i) {
      const xcb_window_t bar = xcb_generate_id(x.c());
      const uint32_t colour[] = {bars[i]};
      xcb_create_window(x.c(), XCB_COPY_FROM_PARENT, bar, id, int16_t(i * (w / 4)), 0, uint16_t(w / 4), h, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL, colour);
      xcb_map_window(x.c(), bar);
    }
    // WM_NORMAL_HINTS with a position the user asked for (USPosition), which window
    // managers keep.
    const uint32_t hints[18] = {1u | 2u, uint32_t(left), uint32_t(top), w, h};
    xcb_change_property(x.c(), XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints);
    // Without decorations, so that the window manager keeps it at the screen's edge.
    const uint32_t motif[5] = {2, 0, 0, 0, 0};
    xcb_change_property(x.c(), XCB_PROP_MODE_REPLACE, id, x.atom("_MOTIF_WM_HINTS"), x.atom("_MOTIF_WM_HINTS"), 32,
                        5, motif);
    const std::string title = "bars";
    xcb_change_property(x.c(), XCB_PROP_MODE_REPLACE, id, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), 8,
                        uint32_t(title.size()), title.data());
    xcb_map_window(x.c(), id);
    x.sync();
    // Placed once the window manager has framed and mapped it.
    qv_test::wait_until(
        [&] {
          xcb_get_window_attributes_reply_t* a =
              xcb_get_window_attributes_reply(x.c(), xcb_get_window_attributes(x.c(), id), nullptr);
          const bool mapped = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
          std::free(a);
          return mapped && x.toplevel(id).window != id;
        },
        10s);
    xcb_translate_coordinates_reply_t* t =
        xcb_translate_coordinates_reply(x.c(), xcb_translate_coordinates(x.c(), id, x.root(), 0, 0), nullptr);
    if (t) at = {id, t->dst_x, t->dst_y, w, h};
    std::free(t);
  }
  ~BarsWindow() {
    xcb_destroy_window(x.c(), id);
    x.sync();
  }

  // The clicks that reached it, at most `want`, waiting up to `limit` for them.
  int clicks(int want, std::chrono::milliseconds limit) {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (n < want && std::chrono::steady_clock::now() < end) {
      auto e = x.next_event(100ms);
      if (e && (e->response_type & 0x7f) == XCB_BUTTON_PRESS) ++n;
    }
    return n;
  }
};

// Whether a compositor has taken the screen (the manager selection _NET_WM_CM_S0).
bool composited(qv_test::XClient& x) {
  xcb_get_selection_owner_reply_t* r =
      xcb_get_selection_owner_reply(x.c(), xcb_get_selection_owner(x.c(), x.atom("_NET_WM_CM_S0")), nullptr);
  const bool yes = r && r->owner != XCB_NONE;
  std::free(r);
  return yes;
}

// Brings a member's main window to the front through the window manager, as a task bar
// would.
void activate(qv_test::XClient& x, pid_t pid) {
  if (const xcb_window_t w = main_window_of(x, pid)) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = x.atom("_NET_ACTIVE_WINDOW");
    ev.data.data32[0] = 2;  // from a pager
    xcb_send_event(x.c(), 0, x.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    x.sync();
  }
}

std::string program_log(const Member& m, size_t chars = 4000) {
  const std::string all =
      qv_test::read_file(m.home / "data" / "com.quorvel.session" / "logs" / "quorvel-session.log");
  return all.size() > chars ? all.substr(all.size() - chars) : all;
}

class ShareFrameWindows : public ::testing::TestWithParam<bool> {
 protected:
  qv_test::TempDir tmp_;
  TwoWindows stand_{tmp_.path()};
};

TEST_P(ShareFrameWindows, TheSharerKeepsAUsableScreenAndTheViewerSeesIt) {
  const bool with_compositor = GetParam();
  ASSERT_TRUE(qv_test::start_xvfb()) << "Xvfb cannot run";
  qv_test::WindowManager wm;
  ASSERT_TRUE(wm.ok()) << "openbox cannot run";
  qv_test::XClient x;
  std::unique_ptr<qv_test::Child> compositor;
  if (with_compositor) {
    compositor = std::make_unique<qv_test::Child>(std::vector<std::string>{"xcompmgr"},
                                                  std::map<std::string, std::string>{},
                                                  (tmp_.path() / "compositor.log").string());
    ASSERT_TRUE(qv_test::wait_until([&] { return composited(x); }, 30s)) << stand_.log_of("compositor.log");
  }
  ASSERT_TRUE(stand_.start_pulse()) << stand_.log_of("pulse.log");
  ASSERT_TRUE(stand_.start_stack()) << stand_.log_of("stack.log");
  Member& ada = stand_.start_member("Ada Local", 1, "mic_a", "out_a");
  ASSERT_TRUE(stand_.start_program(ada)) << ada.wd->error() << stand_.log_of("driver-1.log");
  Member& bea = stand_.start_member("Bea Local", 2, "mic_b", "out_b");
  ASSERT_TRUE(stand_.start_program(bea)) << bea.wd->error() << stand_.log_of("driver-2.log");
  for (Member* m : {&ada, &bea}) ASSERT_EQ(TwoWindows::sign_in(*m), "");
  ASSERT_EQ(TwoWindows::meet(ada, bea, "Frame check"), "");

  // Bea takes the host role; her picker opens on the display. Her page shows the session
  // a moment before her program holds it (on a loaded machine, long enough for a click to
  // be refused): a harmless session command answers once it does.
  ASSERT_TRUE(
      bea.wait_js("if (window.__inSession === undefined) { window.__inSession = null;"
                  "  QVShell.invoke('dismiss_note').then(() => { window.__inSession = true; },"
                  "    () => { window.__inSession = undefined; }); }"
                  "return window.__inSession === true"))
      << "Bea's program never held the session";
  ASSERT_TRUE(bea.click_when_there("#btn-host")) << bea.wd->error();
  ASSERT_TRUE(ada.wait_text("s-status", "Bea Local is hosting"))
      << ada.text("s-status") << " / Bea: " << bea.text("s-status") << " " << bea.text("toasts") << " "
      << TwoWindows::where(bea, "#btn-host") << "\n--- Bea's log\n"
      << program_log(bea);
  ASSERT_TRUE(
      bea.wait_js("const c = document.querySelector('#dlg-share:not([hidden]) .share-card.selected');"
                  "return !!c && !c.dataset.id.startsWith('w:')"))
      << bea.text("sh-grid");

  // The known picture: a window of colour bars along the screen's bottom, a normal window
  // that the window manager frames, over part of the programs' windows.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.c())).data;
  const int16_t sw = int16_t(screen->width_in_pixels), sh = int16_t(screen->height_in_pixels);
  auto bars = std::make_unique<BarsWindow>(x, uint16_t(sw * 3 / 4), uint16_t(sh / 5), 0, int16_t(sh - sh / 5));
  ASSERT_EQ(bars->at.y + bars->at.h, sh) << "the bars are not at the screen's bottom: " << bars->at.y;
  const int16_t bars_mid_x = int16_t(bars->at.x + bars->at.w / 8),
                bars_mid_y = int16_t(bars->at.y + bars->at.h / 2);
  ASSERT_TRUE(qv_test::wait_until([&] { return screen_pixel(x, bars_mid_x, bars_mid_y) == 0xff0000u; }, 30s))
      << "the bars are not on the screen: " << hex(screen_pixel(x, bars_mid_x, bars_mid_y));

  ASSERT_TRUE(bea.click_when_there("#dlg-share:not([hidden]) #sh-go")) << bea.wd->error();
  // The frame comes up over the shared display.
  ASSERT_TRUE(qv_test::wait_until([&] { return !windows_named(x, kFrameTitle).empty(); }, 60s))
      << program_log(bea);
  // Its border shows along the screen's bottom edge, over the bars, once the page draws.
  EXPECT_TRUE(qv_test::wait_until(
      [&] {
        const uint32_t edge = screen_pixel(x, bars_mid_x, int16_t(sh - 1));
        return ((edge >> 8) & 0xff) > 0x60;  // the red bar gets the light border's green
      },
      30s))
      << "the frame's border is not drawn: " << hex(screen_pixel(x, bars_mid_x, int16_t(sh - 1)));

  // The sharer's screen: the bars still show through the frame.
  EXPECT_EQ(screen_pixel(x, bars_mid_x, bars_mid_y), 0xff0000u) << "the frame hides the screen";

  // The viewer's picture shows the bars; the frame's border along the bottom edge is not
  // in it (the picture's last row over the red bar is red).
  ASSERT_TRUE(ada.wait_js("return Number(document.getElementById('screen').dataset.frames || 0) >= 1"))
      << ada.text("pic-status") << "\n--- Bea's log\n"
      << program_log(bea);
  EXPECT_TRUE(ada.wait_js(qv_test::kFindBars)) << ada.wd->run(qv_test::kBarRuns).dump();
  // The canvas letterboxes the picture: its last row is the lowest one not black (scaled,
  // and darkened by the black beside it). The frame's light border there would whiten it:
  // left out, the last row is as pure a red as the rows above it.
  const std::string bottom_rows = R"js(
    const c = document.getElementById('pic');
    const x = Math.floor(c.width * arguments[0]);
    const d = c.getContext('2d').getImageData(x, 0, 1, c.height).data;
    for (let y = c.height - 1; y >= 8; y--) {
      const i = y * 4, j = (y - 6) * 4;
      if (d[i] + d[i + 1] + d[i + 2] > 60) return [[d[i], d[i + 1], d[i + 2]], [d[j], d[j + 1], d[j + 2]], y];
    }
    return null;
  )js";
  const double red_at = double(bars_mid_x) / sw;
  Json rows;
  EXPECT_TRUE(qv_test::wait_until(
      [&] {
        rows = ada.wd->run(bottom_rows, Json::array({red_at}));
        if (!rows.is_array()) return false;
        const Json &last = rows[0], &above = rows[1];
        return above[0].get<int>() > 150 && above[1].get<int>() < 110 && above[2].get<int>() < 110 &&
               last[0].get<int>() > 120 && last[1].get<int>() <= 40 && last[2].get<int>() <= 40;
      },
      30s))
      << "the picture's last row over the red bar, and a row above it: " << rows.dump();

  // Clicks through the frame reach the bars: in the middle and on the frame's border.
  while (x.next_event(0ms)) {
  }
  click(x, bars_mid_x, bars_mid_y);
  click(x, int16_t(bars->at.x + bars->at.w * 5 / 8), int16_t(sh - 1));
  EXPECT_EQ(bars->clicks(2, 20s), 2) << "the frame takes the pointer";
  EXPECT_FALSE(windows_named(x, kFrameTitle).empty()) << "the frame went away";
  bars.reset();

  // "Stop sharing", pressed with the pointer on Bea's own button. Where her page lies on
  // the screen is learnt from the pointer itself: moved over her window, the page says
  // where it is.
  ASSERT_TRUE(bea.wait_js("return document.getElementById('btn-host').innerText.includes('Stop sharing')"))
      << bea.text("btn-host");
  activate(x, TwoWindows::program_pid(bea));
  bea.wd->run(
      "window.__at = null; addEventListener('mousemove', (e) => { window.__at = [e.clientX, e.clientY]; }, true)");
  const Json button = bea.wd->run(
      "const r = document.getElementById('btn-host').getBoundingClientRect();"
      "return [r.x + r.width / 2, r.y + r.height / 2, innerWidth, innerHeight]");
  ASSERT_TRUE(button.is_array()) << button.dump();
  std::optional<std::pair<int, int>> offset;
  const xcb_window_t bea_window = main_window_of(x, TwoWindows::program_pid(bea));
  ASSERT_NE(bea_window, 0u) << "no window of Bea's program " << TwoWindows::program_pid(bea);
  xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
      x.c(), xcb_translate_coordinates(x.c(), bea_window, x.root(), 0, 0), nullptr);
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(x.c(), xcb_get_geometry(x.c(), bea_window), nullptr);
  ASSERT_TRUE(t && g);
  const int16_t gx = int16_t(t->dst_x + g->width / 2), gy = int16_t(t->dst_y + g->height / 2);
  std::free(t);
  std::free(g);
  move_pointer(x, int16_t(gx + 1), gy);
  move_pointer(x, gx, gy);
  Json at;
  if (qv_test::wait_until(
          [&] {
            at = bea.wd->run("return window.__at");
            return at.is_array();
          },
          10s))
    offset = std::pair{gx - int(at[0].get<double>()), gy - int(at[1].get<double>())};
  ASSERT_TRUE(offset) << "the pointer over Bea's window does not reach her page";
  click(x, int16_t(offset->first + int(button[0].get<double>())),
        int16_t(offset->second + int(button[1].get<double>())));
  EXPECT_TRUE(bea.wait_js("const s = window.QVApp && QVApp.state(); return !!s && !s.sharing", 30s))
      << bea.text("btn-host") << " " << TwoWindows::where(bea, "#btn-host");
  EXPECT_TRUE(qv_test::wait_until([&] { return windows_named(x, kFrameTitle).empty(); }, 30s))
      << "the frame stays up after the share stopped";
}

INSTANTIATE_TEST_SUITE_P(Desktops, ShareFrameWindows, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "WithCompositor" : "WindowManagerAlone");
                         });

}  // namespace
