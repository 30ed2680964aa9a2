#pragma once
// control::ControlGate: the sharer's remote-control gate. It stands between a
// controller's input messages and the local injector and lets input through only from the
// member who was granted control and whom the relay also names as holder, and only while
// this member hosts and shares. It drops input that arrives late or refers to an outdated
// picture geometry, limits the event rate, keeps the mouse-only scope, remembers the keys
// and buttons the controller holds so that it can release them all when control ends,
// and ends control when the local user holds Escape for a second (a limit the gate is
// given).
//
// Ownership: the session holds the gate (made by the application with the injector it
// owns from then on). Reads no clock: every operation that needs time takes `now_us`
// (monotonic microseconds). Not synchronised: every call is made with the session's
// shared-state lock held, and the injector is called under it; the filtering, the held
// keys and the order of events stay here, under that lock. The application therefore
// hands it a control::QueuedInjector, which returns at once and performs the events on
// its own thread, so no platform call happens under the lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "qv_engine/proto/input.hpp"
#include "qv_engine/session/ports/injector.hpp"
#include "qv_engine/session/ports/neighbours.hpp"

namespace qv_engine::control {

using qv_base::ByteView;

inline constexpr uint32_t kMaxEventsPerSecond = 600;
inline constexpr size_t kMaxHeldKeys = 16;
inline constexpr int64_t kLateByUs = 1'000'000;       // above the least recent offset
inline constexpr int64_t kDelayWindowUs = 5'000'000;  // the least offset is kept per window
inline constexpr int64_t kEscapeHoldUs = 1'000'000;
inline constexpr uint16_t kEscapeUsage = 41;    // USB HID usage of Escape
inline constexpr uint16_t kReleaseAt = 0x7FFF;  // buttons are released mid-area

class ControlGate final : public session::ControlGate {
 public:
  // `injector` may be null (nothing is injected, Escape is never down). Both windows
  // start at `now_us`. `escape_hold_us`: how long the local Escape must stay down to end
  // control (the product's second unless a test shortens it).
  ControlGate(std::unique_ptr<Injector> injector, int64_t now_us, int64_t escape_hold_us = kEscapeHoldUs);

  void reset() override;
  void set_room_holder(uint32_t peer) override { room_holder_ = peer; }
  bool sharing() override { return sharing_; }
  void set_sharing(bool on) override { sharing_ = on; }
  bool host() override { return host_; }
  void set_host(bool on) override { host_ = on; }
  bool allow(uint32_t peer, bool mouse_only) override;
  void relay_holder(uint32_t peer) override;
  void set_geometry(uint16_t generation) override;
  bool accepts(uint32_t sender) override;
  void on_input_at(uint32_t sender, ByteView payload, int64_t now_us, std::optional<int64_t> offset_us) override;
  bool poll_escape(int64_t now_us) override;

  // Releases every held key (ascending), then every held button at the area's middle.
  void release_all();

  std::optional<uint32_t> holder() const { return holder_; }
  bool mouse_only() const { return mouse_only_; }
  uint16_t geometry() const { return geometry_; }
  const std::set<uint16_t>& held_keys() const { return held_keys_; }
  const std::set<uint8_t>& held_buttons() const { return held_buttons_; }

 private:
  void inject(const proto::InputEvent& event);
  // Whether a message with this offset is late, updating the delay windows.
  bool late(int64_t offset_us, int64_t now_us);
  void handle(const proto::InputEvent& event, bool late, bool geometry_mismatch);

  std::unique_ptr<Injector> injector_;
  const int64_t escape_hold_us_;
  std::optional<uint32_t> holder_;
  uint32_t room_holder_ = 0;
  bool host_ = false;
  bool sharing_ = false;
  bool mouse_only_ = false;
  uint16_t geometry_ = 0;
  std::set<uint16_t> held_keys_;
  std::set<uint8_t> held_buttons_;
  std::optional<int64_t> delay_min_;
  std::optional<int64_t> delay_min_prev_;
  int64_t delay_window_start_us_;
  int64_t rate_window_start_us_;
  uint32_t rate_count_ = 0;
  std::optional<int64_t> escape_since_us_;
};

}  // namespace qv_engine::control
