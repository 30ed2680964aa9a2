/*
 * Filters a controller's input and passes what remains to the injector. A message goes through the
 * sender check, is decoded, and gets one lateness and one geometry verdict that hold for all its
 * events; each event then meets the filters in handle and updates the held sets as it is injected.
 * Those sets decide which releases are passed on and what must be let go when control ends. Two
 * answers must agree before input flows: the local grant from allow and the relay's holder.
 */
#include "qv_engine/session/gate.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace qv_engine::control {
namespace {

// Releases go through every filter: dropping one would leave a key or button held down
// on this machine.
bool is_release(const proto::InputEvent& e) {
  if (const auto* k = std::get_if<proto::KeyEvent>(&e)) return !k->down;
  if (const auto* b = std::get_if<proto::ButtonEvent>(&e)) return !b->down;
  return std::holds_alternative<proto::ReleaseAllEvent>(e);
}

bool is_press(const proto::InputEvent& e) {
  if (const auto* k = std::get_if<proto::KeyEvent>(&e)) return k->down;
  if (const auto* b = std::get_if<proto::ButtonEvent>(&e)) return b->down;
  return false;
}

}  // namespace

ControlGate::ControlGate(std::unique_ptr<Injector> injector, int64_t now_us, int64_t escape_hold_us)
    : injector_(std::move(injector)),
      escape_hold_us_(escape_hold_us),
      delay_window_start_us_(now_us),
      rate_window_start_us_(now_us) {}

void ControlGate::inject(const proto::InputEvent& event) {
  if (injector_) injector_->inject(event);
}

// Leaves the relay's holder and the host and sharing flags as they are. The delay minima go
// because they describe the old controller's offsets and would misjudge the next one's.
void ControlGate::reset() {
  holder_.reset();
  release_all();
  delay_min_.reset();
  delay_min_prev_.reset();
}

// The sets are emptied by the swap before anything is injected, and these releases bypass handle,
// so no filter applies to them.
void ControlGate::release_all() {
  std::set<uint16_t> keys;
  std::set<uint8_t> buttons;
  keys.swap(held_keys_);
  buttons.swap(held_buttons_);
  for (uint16_t k : keys) inject(proto::KeyEvent{k, false});
  for (uint8_t b : buttons) inject(proto::ButtonEvent{kReleaseAt, kReleaseAt, b, false});
}

bool ControlGate::allow(uint32_t peer, bool mouse_only) {
  if (!host_ || !sharing_ || peer == 0) return false;
  holder_ = peer;
  mouse_only_ = mouse_only;
  return true;
}

// Since allow refuses peer 0, a relay holder of 0 also differs from any granted peer and ends
// control.
void ControlGate::relay_holder(uint32_t peer) {
  room_holder_ = peer;
  if (holder_ && *holder_ != peer) reset();
}

// Buttons pressed under the old geometry are let go, which ends a drag; keys stay held because
// they have no position. The controller's own later button release finds nothing held and is not
// injected.
void ControlGate::set_geometry(uint16_t generation) {
  if (generation == geometry_) return;
  geometry_ = generation;
  std::set<uint8_t> buttons;
  buttons.swap(held_buttons_);
  for (uint8_t b : buttons) inject(proto::ButtonEvent{kReleaseAt, kReleaseAt, b, false});
}

// An empty holder_ equals no number, so sender 0 is refused even while room_holder_ is 0.
bool ControlGate::accepts(uint32_t sender) {
  return holder_ == sender && sender == room_holder_ && host_ && sharing_;
}

// Only the distance from the smallest recent offset counts, so a constant clock difference cancels
// out. With a minimum of 200,000, an offset of 1,300,000 is 1,100,000 above it and late; exactly
// 1,000,000 above is not. The previous window's minimum stays in use so that a late message
// opening a new window does not become its own baseline.
bool ControlGate::late(int64_t d, int64_t now_us) {
  if (now_us >= delay_window_start_us_ && now_us - delay_window_start_us_ >= kDelayWindowUs) {
    delay_min_prev_ = delay_min_;
    delay_window_start_us_ = now_us;
    delay_min_ = d;
  } else {
    delay_min_ = delay_min_ ? std::min(*delay_min_, d) : d;
  }
  const int64_t base = delay_min_prev_ ? std::min(*delay_min_, *delay_min_prev_) : *delay_min_;
  return d - base > kLateByUs;
}

void ControlGate::on_input_at(uint32_t sender, ByteView payload, int64_t now_us,
                              std::optional<int64_t> offset_us) {
  if (!accepts(sender)) return;
  const proto::DecodedInput in = proto::decode_input_geom(payload);
  const bool is_late = offset_us && late(*offset_us, now_us);
  if (now_us >= rate_window_start_us_ && now_us - rate_window_start_us_ >= 1'000'000) {
    rate_window_start_us_ = now_us;
    rate_count_ = 0;
  }
  // Payloads without a geometry, and a gate whose geometry is still 0, never count as a mismatch.
  const bool mismatch = in.geometry && geometry_ != 0 && *in.geometry != geometry_;
  for (const proto::InputEvent& e : in.events) handle(e, is_late, mismatch);
}

void ControlGate::handle(const proto::InputEvent& e, bool is_late, bool mismatch) {
  const bool release = is_release(e);
  if (is_late && !release) return;  // presses, moves, wheel and text
  if (mismatch) {
    const bool positional = std::holds_alternative<proto::MoveEvent>(e) ||
                            std::holds_alternative<proto::WheelEvent>(e) ||
                            (std::holds_alternative<proto::ButtonEvent>(e) && is_press(e));
    if (positional) return;
  }
  // Only events that passed the checks above are counted: the 600th in a window passes, the 601st
  // is dropped. Releases neither count nor stop here.
  if (!release && ++rate_count_ > kMaxEventsPerSecond) return;
  const bool keyboard = std::holds_alternative<proto::KeyEvent>(e) || std::holds_alternative<proto::TextEvent>(e);
  if (mouse_only_ && keyboard) return;

  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, proto::ButtonEvent>) {
          if (ev.down) {
            held_buttons_.insert(ev.button);
            inject(ev);
          } else if (held_buttons_.erase(ev.button) > 0) {
            inject(ev);
          }
        } else if constexpr (std::is_same_v<T, proto::KeyEvent>) {
          if (ev.down) {
            // With 16 keys held, a 17th is refused, but a repeated press of a held key still
            // passes. The refused key's release is then dropped too, as it was never recorded.
            if (held_keys_.size() < kMaxHeldKeys || held_keys_.contains(ev.usage)) {
              held_keys_.insert(ev.usage);
              inject(ev);
            }
          } else if (held_keys_.erase(ev.usage) > 0) {
            inject(ev);
          }
        } else if constexpr (std::is_same_v<T, proto::ReleaseAllEvent>) {
          release_all();
        } else {
          inject(ev);
        }
      },
      e);
}

bool ControlGate::poll_escape(int64_t now_us) {
  if (!holder_) {
    escape_since_us_.reset();
    return false;
  }
  // The injector is still asked because QueuedInjector stops reading the key when nobody asks.
  // Clearing the timer means a full local hold must start afresh afterwards.
  if (held_keys_.contains(kEscapeUsage)) {
    // The controller holds Escape itself; the local key state says nothing then.
    if (injector_) (void)injector_->local_escape_down();
    escape_since_us_.reset();
    return false;
  }
  if (!injector_ || !injector_->local_escape_down()) {
    escape_since_us_.reset();
    return false;
  }
  if (!escape_since_us_) escape_since_us_ = now_us;
  // With the default hold, Escape first seen at 5,000,000 ends control at the first poll from
  // 6,000,000 on. True is returned once, since reset leaves no holder.
  if (now_us >= *escape_since_us_ && now_us - *escape_since_us_ >= escape_hold_us_) {
    escape_since_us_.reset();
    reset();
    return true;
  }
  return false;
}

}  // namespace qv_engine::control
