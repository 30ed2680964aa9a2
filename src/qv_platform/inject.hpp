#pragma once
// inject: plays a remote controller's keyboard and mouse events into the local X server
// with XTEST, so that they act like local input, and tells whether the local user holds
// Escape (to take control back).
//
// Pointer positions arrive as fractions (0..65535) of the shared area and are placed on
// the Monitor in the share target. Keys arrive as USB HID usages and are mapped through
// a fixed table onto X keysyms, then onto the server's key codes; a keysym that no key
// carries (and every character of a text that needs one) gets a spare key code mapped to
// it, which stays mapped for later use. When every spare level carries a keysym, the one
// used longest ago is given the new keysym, and only once the server has delivered the
// events that used it: text of any length and script arrives as sent to a program that
// reads its input no more than a turn of the spare levels behind. Text (line ends typed
// as Return, tabs as Tab) and key presses do not depend on this keyboard's state: the
// local Caps Lock, Num Lock and layout group are set aside meanwhile (XKB), and text is
// typed without the peer's held modifiers, as text is posted without flags. Wheel
// amounts scroll dy / 3 and dx / 3 pixels, a click per 40 of them.
//
// Threads: `inject` is called by one thread at a time (the session's input path); it may
// wait for a round trip to the server before it gives a spare code a new keysym;
// `local_escape_down` may be called from another (the session's tick). Nothing is
// released on destruction (releasing held input is the control gate's job), but
// destruction waits until the server has handled every event posted.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "qv_engine/proto/input.hpp"
#include "qv_platform/monitors.hpp"

namespace qv_platform {

// The session's input injector, owned by its control gate.
class Injector {
 public:
  virtual ~Injector() = default;
  // Posts the events for one accepted peer event.
  virtual void inject(const qv_engine::proto::InputEvent& event) = 0;
  // True while Escape is held on this machine by the local user.
  virtual bool local_escape_down() = 0;
};

// The injector over the X display that $DISPLAY names. Cannot fail: without a display it
// posts nothing and never reports Escape.
std::unique_ptr<Injector> make_injector(ShareTarget target,
                                        const qv_base::Clock& clock = qv_base::SystemClock::instance());

// The X keysym for a USB HID keyboard usage, or none for a usage outside the table.
std::optional<uint32_t> hid_to_keysym(uint16_t usage);

struct ScreenPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ScreenPoint&) const = default;
};
// Where a position of the shared area lies on the screen: 0 maps to the left (top) edge,
// 65535 to the last point inside the right (bottom) edge.
ScreenPoint target_point(const Monitor& m, uint16_t x, uint16_t y);

}  // namespace qv_platform
