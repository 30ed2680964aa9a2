#pragma once
// A real X client for the input tests: a window of its own connection that reads what is
// typed into it as Xlib applications do (key events turned into text by
// Xutf8LookupString through the local input method, key map notices followed with
// XRefreshKeyboardMapping), on its own thread, while the test types. Line ends (the
// Return key) read as "\n".

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qv_test {

class TypedText {
 public:
  // Needs the private Xvfb running ($DISPLAY set). The window is mapped and has the
  // input focus, and the keyboard map is loaded with its notices asked for, when the
  // constructor returns.
  TypedText();
  ~TypedText();
  TypedText(const TypedText&) = delete;
  TypedText& operator=(const TypedText&) = delete;

  bool ok() const;
  xcb_window_t window() const;
  // Waits until the text read so far ends with `tail` (the limit is a safety cap) and
  // returns all of it.
  std::string wait_for_tail(const std::string& tail, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string text() const;
  // Key presses read so far.
  size_t presses() const;
  // Stops reading: when hold() returns, the reader handles no event (nor key map notice)
  // until resume(), as a program that is busy elsewhere; what arrives meanwhile waits in
  // its queue.
  void hold();
  void resume();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv_test
