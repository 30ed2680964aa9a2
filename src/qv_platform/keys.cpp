/*
 * Answers key-state queries by finding the key codes that carry a keysym in a copy of the server's
 * key map and testing them in the state fetched by that call. The constructor fills the copy once;
 * without a connection the table stays empty and down() returns false.
 */
#include "qv_platform/keys.hpp"

#include <optional>
#include <vector>

#include "qv_platform/x11.hpp"

namespace qv_platform {
namespace {

class X11KeyState final : public KeyState {
 public:
  X11KeyState() {
    auto conn = x11::Connection::open();
    if (!conn) return;
    conn_.emplace(std::move(*conn));
    x11::KeyMap m = x11::key_map(*conn_);
    min_code_ = m.min_code;
    per_code_ = m.keysyms_per_code;
    map_ = std::move(m.keysyms);
  }

  bool down(uint32_t keysym) override {
    if (!conn_ || per_code_ == 0) return false;
    xcb_connection_t* c = conn_->get();
    x11::Reply<xcb_query_keymap_reply_t> r(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
    if (!r) return false;
    for (size_t i = 0; i < map_.size(); ++i) {
      if (map_[i] != keysym) continue;
      // The table is a run of per_code_ keysyms per key code: with min_code_ 8 and per_code_ 7,
      // index 15 is code 10, held as bit 2 of byte 1.
      const size_t code = min_code_ + i / per_code_;
      if (code < 256 && (r->keys[code / 8] >> (code % 8) & 1)) return true;
    }
    return false;
  }

 private:
  std::optional<x11::Connection> conn_;
  uint8_t min_code_ = 0;
  uint8_t per_code_ = 0;
  std::vector<xcb_keysym_t> map_;
};

}  // namespace

std::unique_ptr<KeyState> make_key_state() { return std::make_unique<X11KeyState>(); }

uint32_t ptt_keysym(std::string_view key) {
  if (key == "right_cmd") return 0xffec;   // Super_R
  if (key == "right_ctrl") return 0xffe4;  // Control_R
  if (key == "f13") return 0xffca;
  if (key == "f14") return 0xffcb;
  return 0xffea;  // Alt_R
}

}  // namespace qv_platform
