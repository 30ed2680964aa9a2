#pragma once
// The session's side of the encoder loop, as little as a benchmark needs: always sharing at
// a fixed plan, never paused, no refinement, no click echoes. A benchmark overrides where
// the fragments go.

#include <optional>
#include <string_view>

#include "qv_engine/video/encode_loop.hpp"

namespace bench {

class FixedPlanPort : public qv_engine::video::ScreenPort {
 public:
  FixedPlanPort(uint32_t rate, float fps) {
    plan.sharing = true;
    plan.bit_rate = rate;
    plan.frame_rate = fps;
  }

  qv_engine::video::ScreenPlan read_plan() override { return plan; }
  void set_want_keyframe(bool on) override { plan.want_keyframe = on; }
  void set_screen_paused(std::string_view) override {}
  void set_geometry(uint16_t gen, uint32_t w, uint32_t h, bool) override {
    plan.geom_gen = gen;
    plan.video_geom_w = w;
    plan.video_geom_h = h;
  }
  bool take_encoder_reset() override { return false; }
  void set_encoder_name(std::string_view) override {}
  void diag_event(std::string_view, std::string_view) override {}
  std::optional<qv_engine::video::PendingClickEcho> take_click_echo(int64_t) override { return std::nullopt; }
  void record(qv_engine::video::ByteView, bool, uint32_t, uint32_t) override {}
  void send_refine(qv_engine::video::Bytes) override {}
  qv_engine::video::RefineQueues refine_queues() override { return {}; }
  void publish(const qv_engine::video::EncodeStats&) override {}

  qv_engine::video::ScreenPlan plan;
};

}  // namespace bench
