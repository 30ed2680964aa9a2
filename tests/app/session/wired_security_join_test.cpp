// A session this installation has seen encrypted stays encrypted: when the service's token
// answer and the relay stop marking it, the real join command still builds the link, the
// link refuses the room, and the voice never reaches the relay in the clear. Without a
// device key such a session is not joined at all, nor one the service does not answer
// for in time; and one it marks only later sends nothing from then on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

#include "app/session/joining.hpp"
#include "app/core/app.hpp"
#include "app/e2e_room.hpp"
#include "qv_engine/e2e/file_pins.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/session/session.hpp"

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
  // Voice messages that reached the relay unsealed, from the `from`th message it kept on.
  size_t clear_voice_since(size_t from) const {
    const auto sent = relay_.binaries();
    size_t n = 0;
    for (size_t i = from; i < sent.size(); ++i) {
      const auto h = qv_engine::proto::Header::parse(sent[i]);
      if (h && h->kind == uint8_t(qv_engine::proto::Kind::kVoice) && !(h->flags & qv_engine::proto::kFlagSealed))
        ++n;
    }
    return n;
  }
  std::string token_path() const { return "/session/api/sessions/" + sid_ + "/token"; }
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

TEST_F(WiredSecurityJoin, WithoutADeviceKeyASessionTheServiceDoesNotAnswerForIsRefusedAsEncrypted) {
  make(ann_, 1, "tok-ann", {}, nlohmann::json::object(), /*with_keychain=*/false);
  stop_marking();
  ann_.ctx->session_limits.grant_wait = std::chrono::milliseconds(300);
  auto stall = std::make_shared<testkit::Stall>();
  struct Case {
    const char* name;
    std::vector<testkit::Reply> replies;  // the service's next token answers
  };
  const Case kCases[] = {
      {"bad_gateway", {testkit::Reply{502, "{}"}}},
      {"unavailable_three_times",
       {testkit::Reply{503, "{}"}, testkit::Reply{503, "{}"}, testkit::Reply{503, "{}"}}},
      {"too_late", {testkit::Reply{200, "{}", "application/json", {}, {}, testkit::Stall::hook(stall)}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    service_.clear_scripts();
    for (const testkit::Reply& r : c.replies) service_.push("POST", token_path(), r);
    const auto joined = session::join(*ann_.ctx, kSid, "Sealed");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text, qv_engine::session::Session::kNoDeviceKeyText);
    EXPECT_FALSE(ann_.app->current_session());
  }
  stall->release();
  // With the answer in time and in the clear, the same join goes on.
  service_.clear_scripts();
  ASSERT_EQ(session::join(*ann_.ctx, kSid, "Open"), core::dispatch::reply_null());
  EXPECT_TRUE(ann_.app->current_session());
}

TEST_F(WiredSecurityJoin, WithoutADeviceKeyNothingIsSentOnceATokenMarksTheSessionEncrypted) {
  make(ann_, 1, "tok-ann", {}, nlohmann::json::object(), /*with_keychain=*/false);
  stop_marking();
  service_.set_token_ttl(60);  // too short to keep: every connection asks the service again
  ASSERT_EQ(session::join(*ann_.ctx, kSid, "Open"), core::dispatch::reply_null());
  ann_.voice = session::session_voice(ann_.session());
  ann_.tone_hz = 440;
  ann_.session()->set_muted(false);
  ASSERT_TRUE(run_until([&] { return clear_voice_since(0) > 10; }));  // in the clear, as it may be

  // The service now marks the session encrypted, and the relay link connects again.
  service_.set_token_extra(sid_, R"({"e2e":"required"})");
  const size_t upgrades = relay_.requests();
  relay_.drop_all();
  ASSERT_TRUE(run_until([&] { return relay_.requests() > upgrades && relay_.live() == 1; }));
  const size_t from = relay_.binaries().size();
  run_for(150);  // 3 s of speaking
  EXPECT_EQ(clear_voice_since(from), 0u);
  EXPECT_EQ(relay_.binaries().size(), from) << "media sent without an end-to-end link";
  // The page says why, as for a room its link refuses.
  ASSERT_TRUE(ann_.e2e());
  EXPECT_EQ(state(), "refused");
  EXPECT_EQ(ann_.e2e()->value("refusal", ""), qv_engine::session::Session::kNoDeviceKeyText);
  EXPECT_EQ(ann_.session()->state().status, "live");
}

}  // namespace
}  // namespace qv_app
