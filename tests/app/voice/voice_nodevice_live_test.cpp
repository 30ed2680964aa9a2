// A member joins on a machine whose sound system offers no device at all: the join still
// succeeds, the voice runs on silence, and the page's device check is told that neither a
// microphone nor speakers are open. ALSA is pointed at a configuration whose only device
// is a card that does not exist, so PortAudio finds nothing to open.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/desktop/async_commands.hpp"
#include "app/session/control.hpp"
#include "app/session/joining.hpp"
#include "app/core/applog.hpp"
#include "app/voice/audio_watch.hpp"
#include "app/voice/sound_share.hpp"
#include "base/seams.hpp"
#include "app/home.hpp"
#include "app/quiet_handle.hpp"
#include "app/service_app.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_platform/audio_device.hpp"
#include "temp_dir.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"

namespace qv_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "NoDeviceWiringSess0001";  // 22 characters

class WiredVoiceWithoutDevices : public testing::PrivateHome {
 protected:
  void SetUp() override {
    const fs::path conf = folder_.path() / "asound.conf";
    std::ofstream(conf) << "pcm.!default { type hw card 31 }\nctl.!default { type hw card 31 }\n";
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("PULSE_SERVER", "unix:/nonexistent/qv-no-server", 1);  // no sound server either
    PrivateHome::SetUp();
    core::applog::init(core::kVersion);
    service_.route_here();
    relay_.route_here();
    service_.add_session(Json{{"sid", kSid}, {"title", "No devices"}}.dump());
    service_.add_token("tok-ann");
    app_ = qv_test::service_app();
    app_->token = core::DeviceToken{"tok-ann", "Ann", "Ann"};
    app_->set_handle(std::make_shared<testing::QuietHandle>());
    ctx_ = desktop::program_context(app_, nullptr, nullptr, sound_platform_.get());
    app_->services.add(desktop::context_services(ctx_));
  }
  void TearDown() override {
    if (ctx_) session::leave_current(*ctx_);
    if (app_) app_->runtime->stop();
    qv_base::seams::reset();
    core::applog::shutdown();
    PrivateHome::TearDown();
  }

  qv_test::TempDir folder_{"qv-noalsa"};
  testkit::Service service_;
  Relay relay_;
  std::unique_ptr<voice::SoundPlatform> sound_platform_ = voice::make_linux_sound_platform();
  std::shared_ptr<core::App> app_;
  std::shared_ptr<session::CommandContext> ctx_;
};

TEST_F(WiredVoiceWithoutDevices, JoinRunsTheVoiceAndTellsThePageNothingIsOpen) {
  ASSERT_TRUE(
      qv_platform::audio_device::list_devices().value_or(std::vector<qv_platform::audio_device::Device>{}).empty())
      << "the test's ALSA has devices";
  ASSERT_EQ(session::join(*ctx_, kSid, "No devices"), core::dispatch::reply_null());
  auto session = app_->current_session().value();
  ASSERT_TRUE(Relay::wait_until([&] { return session->state().status == "live"; }));

  // The voice audio runs (the join started it) but holds no device.
  const auto voice = voice::audio_watch::voice_of(*app_);
  ASSERT_TRUE(voice);
  EXPECT_EQ(voice->mic_name, "");
  EXPECT_EQ(voice->out_name, "");

  // What the page's device check is told.
  const Json status = Json::parse(session::audio_status(*app_));
  EXPECT_EQ(status.value("mic", "x"), "");
  EXPECT_EQ(status.value("output", "x"), "");
  EXPECT_FALSE(status.value("mic_missing", true));

  // Nothing to reopen: without devices the watcher finds no reason, so it does not
  // restart the voice streams over and over.
  const auto deps = voice::audio_watch::machine_deps();
  for (int pass = 0; pass < 3; ++pass)
    EXPECT_EQ(voice::audio_watch::reopen_reason_now(*app_, deps,
                                                    qv_base::SystemClock::instance().now_us() + pass * 2'000'000),
              std::nullopt);
}

}  // namespace
}  // namespace qv_app
