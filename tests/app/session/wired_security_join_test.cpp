// A session this installation has seen encrypted stays encrypted: when the service's token
// answer and the relay stop marking it, the real join command still builds the link, the
// link refuses the room, and the voice never reaches the relay in the clear. Without a
// device key such a session is not joined at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/session/joining.hpp"
#include "app/core/app.hpp"
#include "app/e2e_room.hpp"
#include "qv_engine/e2e/file_pins.hpp"
#include "qv_engine/proto/proto.hpp"

namespace qv_app {
namespace {

constexpr char kSid[] = "PinnedSession000000022";  // 22 characters

class WiredSecurityJoin : public testing::E2eRoom {
 protected:
  void SetUp() override {
    E2eRoom::SetUp();
    open_room(kSid, "Sealed");
  }
  void TearDown() override {
    close_room();
    E2eRoom::TearDown();
  }
  // The service no longer marks the session, nor does the relay offer encryption.
  void stop_marking() {
    service_.set_token_extra(sid_, "{}");
    testkit::RelayPlan plan;
    plan.e2e = false;
    relay_.set_default_plan(plan);
  }
  std::string state() {
    const auto v = ann_.e2e();
    return v ? v->value("state", "") : "";
  }
};

TEST_F(WiredSecurityJoin, APinnedSessionTheServiceStopsMarkingSendsNothingInTheClear) {
  make(ann_, 1, "tok-ann");
  ASSERT_EQ(session::join(*ann_.ctx, sid_, "Sealed"), core::dispatch::reply_null());
  ann_.voice = session::session_voice(ann_.session());
  ASSERT_TRUE(run_until([&] { return state() == "encrypted"; }));
  session::leave_current(*ann_.ctx);
  ann_.voice.reset();

  stop_marking();
  const size_t before = relay_.binaries().size();
  ASSERT_EQ(session::join(*ann_.ctx, sid_, "Sealed"), core::dispatch::reply_null());
  ann_.voice = session::session_voice(ann_.session());
  ann_.tone_hz = 440;
  ann_.session()->set_muted(false);
  ASSERT_TRUE(run_until([&] { return state() == "refused"; })) << state();
  run_for(50);  // 1 s of speaking

  const auto sent = relay_.binaries();
  for (size_t i = before; i < sent.size(); ++i) {
    const auto h = qv_engine::proto::Header::parse(sent[i]);
    ASSERT_TRUE(h);
    if (h->kind == uint8_t(qv_engine::proto::Kind::kE2eControl)) continue;
    EXPECT_TRUE(h->flags & qv_engine::proto::kFlagSealed) << "kind " << int(h->kind) << " sent in the clear";
    EXPECT_NE(h->kind, uint8_t(qv_engine::proto::Kind::kVoice));
  }
}

TEST_F(WiredSecurityJoin, ASessionNobodyMarksIsJoinedInTheClearThroughItsLink) {
  make(ann_, 1, "tok-ann");
  stop_marking();
  const size_t before = relay_.binaries().size();
  ASSERT_EQ(session::join(*ann_.ctx, sid_, "Open"), core::dispatch::reply_null());
  ann_.voice = session::session_voice(ann_.session());
  ann_.tone_hz = 440;
  ann_.session()->set_muted(false);
  ASSERT_TRUE(run_until([&] { return state() == "off"; })) << state();
  EXPECT_FALSE(ann_.session()->audio_only());
  const auto clear_voice = [&] {
    const auto sent = relay_.binaries();
    for (size_t i = before; i < sent.size(); ++i) {
      const auto h = qv_engine::proto::Header::parse(sent[i]);
      if (h && h->kind == uint8_t(qv_engine::proto::Kind::kVoice) && !(h->flags & qv_engine::proto::kFlagSealed))
        return true;
    }
    return false;
  };
  EXPECT_TRUE(run_until(clear_voice));
  EXPECT_FALSE(qv_engine::e2e_link::FilePins(core::support_dir()).pinned(kSid));
}

TEST_F(WiredSecurityJoin, ASessionNobodyMarksIsJoinedWithoutADeviceKey) {
  make(ann_, 1, "tok-ann", {}, nlohmann::json::object(), /*with_keychain=*/false);
  stop_marking();
  ASSERT_EQ(session::join(*ann_.ctx, kSid, "Open"), core::dispatch::reply_null());
  ASSERT_TRUE(ann_.app->current_session());
  EXPECT_FALSE(ann_.session()->audio_only());
}

TEST_F(WiredSecurityJoin, APinnedSessionIsNotJoinedWithoutADeviceKey) {
  qv_engine::e2e_link::FilePins(core::support_dir()).pin(kSid, 1'700'000'000);
  make(ann_, 1, "tok-ann", {}, nlohmann::json::object(), /*with_keychain=*/false);
  stop_marking();
  const auto joined = session::join(*ann_.ctx, kSid, "Sealed");
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().text.find("end-to-end encrypted"), std::string::npos);
  EXPECT_FALSE(ann_.app->current_session());
}

}  // namespace
}  // namespace qv_app
