// A member who shares its screen and records: the application core joins through the real
// join command on the local relay and service, shares moving pictures, starts a recording
// with the recording command (the relay confirms it), and the movie it gets back holds
// its own screen, read back by ffprobe. Stopping takes the tap away again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/desktop/async_commands.hpp"
#include "app/session/joining.hpp"
#include "app/record/commands.hpp"
#include "app/record/recording.hpp"
#include "base/seams.hpp"
#include "app/home.hpp"
#include "app/quiet_handle.hpp"
#include "app/service_app.hpp"
#include "qv_engine/rec/rec_helper.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"
#include "app/joined_slot.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "OwnScreenRecording0036";  // 22 characters
constexpr uint32_t kW = 320, kH = 240;

// A grey picture with a white bar that moves every frame.
session::Bytes screen(size_t n) {
  session::Bytes px(size_t(kW) * kH * 4, 0x50);
  const size_t bar = (n * 8) % (kW - 16);
  for (size_t y = 0; y < kH; ++y)
    for (size_t x = bar; x < bar + 16; ++x) {
      uint8_t* p = px.data() + (y * kW + x) * 4;
      p[0] = p[1] = p[2] = 0xF0;
    }
  return px;
}

class OwnScreenRecording : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    service_.route_here();
    relay_.route_here();
    testkit::RelayPlan plan;
    plan.host = 1;  // the member hosts, so it may share and record
    relay_.set_default_plan(plan);
    relay_.keep_room([](const std::string&) {
      return std::optional<testkit::RelayMember>(testkit::RelayMember{.uid = 101, .name = "Ann", .role = "owner"});
    });
    service_.add_session(Json{{"sid", kSid}, {"title", "Own screen"}}.dump());
    service_.add_token("tok-ann");
    app_ = qv_test::service_app();
    app_->token = core::DeviceToken{"tok-ann", "Ann", "ann"};
    app_->set_handle(std::make_shared<testing::QuietHandle>());
    ctx_ = desktop::program_context(app_, nullptr, nullptr, nullptr);
    app_->services.add(desktop::context_services(ctx_));
    ctx_->start_voice = nullptr;
  }
  void TearDown() override {
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
    session::leave_current(*ctx_);
    app_->runtime->stop();
    qv_base::seams::reset();
    PrivateHome::TearDown();
  }
  std::shared_ptr<qv_engine::session::Session> session() const { return app_->current_session().value(); }

  testkit::Service service_;
  Relay relay_;
  std::shared_ptr<core::App> app_;
  std::shared_ptr<session::CommandContext> ctx_;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

TEST_F(OwnScreenRecording, TheSharersMovieHoldsItsOwnScreen) {
  ASSERT_EQ(session::join(*ctx_, kSid, "Own screen"), core::dispatch::reply_null());
  ASSERT_TRUE(
      Relay::wait_until([&] { return session()->state().status == "live" && session()->state().i_am_host; }));
  auto s = session();
  ASSERT_TRUE(s->start_share_with("Screen", kW, kH));
  // The capture: a new picture every 33 ms.
  feeder_ = std::thread([this, s] {
    for (size_t n = 0; !stop_; ++n) {
      const session::Bytes px = screen(n);
      s->push_screen_frame(px, kW, kH, kW * 4);
      std::this_thread::sleep_for(33ms);
    }
  });
  ASSERT_TRUE(Relay::wait_until([&] { return s->frames_sent() >= 5; }));

  // The relay keeps the room as the service's does: it confirms the ask to record and marks
  // the member in every later roster (a roster that forgot it would take the confirmation back).
  auto rec = record::program_rec_context(app_, voice::audio::current_output_rate);
  rec->confirm_wait_us = 60'000'000;  // a loaded machine may take long to pass the answer on
  const auto reply = record::rec_start(*rec, true, false, "own", false);
  ASSERT_TRUE(reply) << reply.error().text;

  // Sharing while recording, until the movie holds a second of pictures (a loaded machine
  // may lose the first key picture, and the next comes a second later).
  const auto pictures = [&] {
    const auto r = qv_app::testing::recording_of(*app_);
    return r ? r->status().pictures : uint64_t{0};
  };
  ASSERT_TRUE(Relay::wait_until([&] { return pictures() >= 30; }, 60s)) << pictures() << " pictures";
  const auto stopped = record::rec_stop(*rec);
  ASSERT_TRUE(stopped) << stopped.error().text;
  const Json files = Json::parse(*stopped);
  EXPECT_EQ(files["error"], "");
  std::string movie;
  for (const auto& f : files["files"])
    if (f.get<std::string>().ends_with(".mov")) movie = f.get<std::string>();
  ASSERT_FALSE(movie.empty()) << files.dump();

  std::map<std::string, std::string> v;
  for (int i = 0; i < 3 && v.empty(); ++i)
    if (auto st = rec_test::probe_stream(movie, i); st["codec_type"] == "video") v = st;
  ASSERT_FALSE(v.empty()) << "no picture in " << movie;
  EXPECT_EQ(v.at("width"), std::to_string(kW));
  EXPECT_EQ(v.at("height"), std::to_string(kH));
  EXPECT_GE(std::stoi(v.at("nb_read_frames")), 30);
}

}  // namespace
}  // namespace qv_app
