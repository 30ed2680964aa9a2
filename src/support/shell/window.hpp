#pragma once
// shell windows: how a window is made. Plain data that the desktop shell turns into a
// GTK window holding a web view; the test kit's browser shell reads the label and page.

#include <cstdint>
#include <string>

namespace shell {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowSpec {
  std::string label;
  std::string page;  // path of a built-in asset: "index.html"
  std::string title;
  int width = 800, height = 600;      // initial inner size, logical pixels
  int min_width = 0, min_height = 0;  // 0: no minimum
  bool centred = true;
  bool title_hidden = false;  // the page draws its own title-bar region
  bool dark = false;          // dark appearance whatever the system says
  Rgba background{255, 255, 255, 255};
  bool transparent = false;      // window and web view draw no background of their own
  bool shell_file_drop = false;  // false: dropped files reach the page as drag events
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool visible = true, focused = true, focusable = true;
  bool zoom_hotkeys = false;
  // Where the window opens (logical pixels, top left); otherwise centred or left to the
  // window manager.
  bool positioned = false;
  int x = 0, y = 0;
  bool keep_above = false;     // stays above other windows
  bool click_through = false;  // pointer input passes to the windows below
  bool skip_taskbar = false;   // not listed in task bars and pagers
};

}  // namespace shell
