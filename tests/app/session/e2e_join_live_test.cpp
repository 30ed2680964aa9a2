// Two application cores join an end-to-end encrypted session through the real join
// command: the local service's token answer grants end-to-end with each member's ticket,
// each core builds its link from the device key in its own keychain, the local relay hosts
// the delivery service, and the sessions form the room, agree on the security code, show
// it to the pages and hear each other through the voice adapter the audio devices use.
// A core without a usable keychain is refused rather than joined in the clear.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <thread>

#include "app/desktop/async_commands.hpp"
#include "app/session/joining.hpp"
#include "app/session/live/e2e_join.hpp"
#include "app/core/e2e_key.hpp"
#include "app/session/live_wiring.hpp"
#include "base/seams.hpp"
#include "app/e2e_room.hpp"
#include "app/home.hpp"
#include "qv_e2e/member_fixture.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/ds.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "E2eJoinSession00000026";  // 22 characters

class E2eJoinLive : public testing::E2eRoom {
 protected:
  void SetUp() override {
    E2eRoom::SetUp();
    open_room(kSid, "Sealed");
  }
  void TearDown() override {
    close_room();
    E2eRoom::TearDown();
  }
  void played(testing::RoomMember& m, std::span<const float> voices) override {
    if (measure_) m.meter.add(voices);
  }
  bool measure_ = false;
};

TEST_F(E2eJoinLive, TwoCoresJoinTheEncryptedRoomAndHearEachOther) {
  meet("Sealed");
  const Json a = *ann_.e2e(), b = *bea_.e2e();
  EXPECT_EQ(a["code"], b["code"]);
  EXPECT_FALSE(a["code"].get<std::string>().empty());
  EXPECT_EQ(a["audio_only"], true);

  // Both unmute; each hears the other's tone.
  ann_.tone_hz = 440;
  bea_.tone_hz = 660;
  ann_.meter.hz = 660;
  bea_.meter.hz = 440;
  ann_.session()->set_muted(false);
  bea_.session()->set_muted(false);
  run_for(50);  // the jitter buffers fill
  measure_ = true;
  run_for(150);
  EXPECT_GT(bea_.meter.share(), 0.3) << bea_.meter.total;
  EXPECT_GT(ann_.meter.share(), 0.3) << ann_.meter.total;

  // Nothing reached the relay in the clear.
  size_t voice = 0;
  for (const auto& m : relay_.binaries()) {
    const auto h = qv_engine::proto::Header::parse(m);
    ASSERT_TRUE(h);
    if (h->kind == uint8_t(qv_engine::proto::Kind::kE2eControl)) continue;
    EXPECT_TRUE(h->flags & qv_engine::proto::kFlagSealed) << int(h->kind);
    if (h->kind == uint8_t(qv_engine::proto::Kind::kVoice)) ++voice;
  }
  EXPECT_GT(voice, 100u);
}

TEST_F(E2eJoinLive, AnEncryptedSessionIsNotJoinedWithoutADeviceKey) {
  make(ann_, 1, "tok-ann", {}, Json::object(), /*with_keychain=*/false);
  const auto joined = session::join(*ann_.ctx, kSid, "Sealed");
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().text.find("end-to-end encrypted"), std::string::npos);
  EXPECT_FALSE(ann_.app->current_session());
}

TEST(E2eSiteKeys, ListsOnlyWellFormedKeys) {
  const auto key = qv_e2e::ed25519::public_from_seed(qv_e2e::testing::kSiteSeed);
  const std::string text = qv_e2e::b64::enc(key);
  EXPECT_EQ(session::e2e_join::parse_site_keys(""), (std::vector<std::array<uint8_t, 32>>{}));
  EXPECT_EQ(session::e2e_join::parse_site_keys(text), (std::vector{key}));
  EXPECT_EQ(session::e2e_join::parse_site_keys(" " + text + " , short,," + text), (std::vector{key, key}));
  EXPECT_EQ(session::e2e_join::parse_site_keys(text + "A"), (std::vector<std::array<uint8_t, 32>>{}));
}

}  // namespace
}  // namespace qv_app
