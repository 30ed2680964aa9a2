#pragma once
// keys: whether a key is held on this machine's keyboard, for push-to-talk. Reads the X
// server's key map once and its key state on every call.
//
// Threads: one thread at a time (the push-to-talk poller).

#include <cstdint>
#include <memory>
#include <string_view>

namespace qv_platform {

class KeyState {
 public:
  virtual ~KeyState() = default;
  // True while a key carrying the keysym (at any level) is down.
  virtual bool down(uint32_t keysym) = 0;
};

// Over the display that $DISPLAY names; without one it never reports a key down.
std::unique_ptr<KeyState> make_key_state();

// The keysym of a push-to-talk key name: "right_alt" (also for any other name),
// "right_cmd", "right_ctrl", "f13", "f14".
uint32_t ptt_keysym(std::string_view key);

}  // namespace qv_platform
