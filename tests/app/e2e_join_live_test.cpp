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

#include "app/commands/async_commands.hpp"
#include "app/commands/joining.hpp"
#include "app/e2e_join.hpp"
#include "app/e2e_key.hpp"
#include "app/live_wiring.hpp"
#include "base/seams.hpp"
#include "home.hpp"
#include "qv_e2e/member_fixture.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/ds.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"
#include "tone_meter.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "E2eJoinSession00000026";  // 22 characters

class QuietHandle final : public ShellHandle {
 public:
  bool emit(std::string_view, std::string_view) override { return true; }
  bool set_zoom(std::string_view, double) override { return false; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}
};

using qv_test::ToneMeter;

struct Member {
  std::shared_ptr<App> app;
  std::shared_ptr<commands::CommandContext> ctx;
  std::shared_ptr<audio::VoiceSession> voice;  // the session as the voice audio sees it
  double tone_hz = 0;
  uint64_t sample = 0;
  ToneMeter meter;

  std::shared_ptr<qv_engine::session::Session> session() const { return app->current_session().value(); }
  std::optional<Json> e2e() const {
    const auto text = session()->state().e2e;
    if (!text) return std::nullopt;
    return Json::parse(*text, nullptr, false);
  }
};

class E2eJoinLive : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    relay_.route_here();
    service_.route_here();
    relay_.require_tokens();
    testkit::host(relay_, ds_);
    testkit::RelayPlan plan;
    plan.e2e = true;
    relay_.set_default_plan(plan);
    service_.add_session(Json{{"sid", kSid}, {"title", "Sealed"}}.dump());
    e2e_join::set_site_keys({qv_e2e::ed25519::public_from_seed(qv_e2e::testing::kSiteSeed)});
  }
  void TearDown() override {
    for (Member* m : {&ann_, &bea_}) {
      if (!m->ctx) continue;
      commands::leave_current(*m->ctx);
      m->app->runtime->stop();
    }
    e2e_join::set_site_keys({});
    qv_base::seams::reset();
    PrivateHome::TearDown();
  }

  // A core whose keychain holds the device key of relay peer n (uid 100 + n), signed in
  // with `token`; the service's next token answers carry that device's ticket.
  void make(Member& m, uint8_t n, const std::string& token, bool with_keychain = true) {
    service_.add_token(token);
    m.app = std::make_shared<App>();
    m.app->runtime = std::make_shared<qv_engine::runtime::Runtime>("qv-rt", 2);
    m.app->api = qv_engine::signin::Api::with_base(testkit::Service::base_url()).value();
    m.app->token = DeviceToken{token, token, token};
    m.app->set_handle(std::make_shared<QuietHandle>());
    const auto dev = qv_e2e::testing::device(100 + n, n);
    if (with_keychain) {
      m.app->keychain = keychain::file_keychain(root() + "/keychain-" + token + ".json");
      e2e_key::DeviceSecret key;
      key.seed = qv_e2e::testing::seed_of(uint8_t(n * 7));
      key.id = dev.id.did;
      ASSERT_TRUE(m.app->keychain->store(keychain::kDeviceKeyAccount, e2e_key::device_key_text(key)));
    }
    m.ctx = commands::program_context(m.app, nullptr, nullptr, nullptr);
    m.ctx->start_voice = nullptr;  // the test drives the voice adapter itself
    const std::string ticket = qv_e2e::testing::ticket_for(dev, {.sid = kSid});
    service_.set_token_extra(kSid, Json{{"e2e", "required"}, {"e2e_ticket", ticket}}.dump());
  }

  // One 20 ms voice block of each joined member, paced as a device would pace it. The
  // tone comes in bursts, as a voice does: noise suppression takes a steady tone for noise.
  void step(bool measure) {
    next_ += 20ms;
    std::this_thread::sleep_until(next_);
    for (Member* m : {&ann_, &bea_}) {
      if (!m->voice) continue;
      std::array<float, audio::kBlock> mic{}, voices{}, dub{};
      const double w = 2 * std::numbers::pi * m->tone_hz / 48000.0;
      for (float& x : mic) {
        const bool on = (m->sample % 19200) < 14400;
        x = m->tone_hz > 0 && on ? float(0.3 * std::sin(w * double(m->sample))) : 0.0f;
        ++m->sample;
      }
      m->voice->audio_tick_dub(mic, nullptr, voices, dub);
      if (measure) m->meter.add(voices);
    }
  }
  bool run_until(const std::function<bool()>& pred) {
    next_ = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {  // 20 s: a safety cap
      if (pred()) return true;
      step(false);
    }
    return pred();
  }

  testkit::Service service_;
  Relay relay_;
  std::shared_ptr<testkit::DeliveryService> ds_ = std::make_shared<testkit::DeliveryService>();
  Member ann_, bea_;
  std::chrono::steady_clock::time_point next_;
};

TEST_F(E2eJoinLive, TwoCoresJoinTheEncryptedRoomAndHearEachOther) {
  make(ann_, 1, "tok-ann");
  ASSERT_EQ(commands::join(*ann_.ctx, kSid, "Sealed"), dispatch::reply_null());
  ann_.voice = session_voice(ann_.session());
  ASSERT_TRUE(run_until([&] {
    const auto v = ann_.e2e();
    return v && v->value("state", "") == "encrypted";
  }));
  make(bea_, 2, "tok-bea");
  ASSERT_EQ(commands::join(*bea_.ctx, kSid, "Sealed"), dispatch::reply_null());
  bea_.voice = session_voice(bea_.session());
  ASSERT_TRUE(run_until([&] {
    const auto a = ann_.e2e(), b = bea_.e2e();
    return a && b && b->value("state", "") == "encrypted" && a->value("epoch", 0) == 1 &&
           b->value("epoch", 0) == 1 && (*a)["members"].size() == 2;
  }));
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
  next_ = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) step(false);  // the jitter buffers fill
  for (int i = 0; i < 150; ++i) step(true);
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
  make(ann_, 1, "tok-ann", /*with_keychain=*/false);
  const auto joined = commands::join(*ann_.ctx, kSid, "Sealed");
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().find("end-to-end encrypted"), std::string::npos);
  EXPECT_FALSE(ann_.app->current_session());
}

TEST(E2eSiteKeys, ListsOnlyWellFormedKeys) {
  const auto key = qv_e2e::ed25519::public_from_seed(qv_e2e::testing::kSiteSeed);
  const std::string text = qv_e2e::b64::enc(key);
  EXPECT_EQ(e2e_join::parse_site_keys(""), (std::vector<std::array<uint8_t, 32>>{}));
  EXPECT_EQ(e2e_join::parse_site_keys(text), (std::vector{key}));
  EXPECT_EQ(e2e_join::parse_site_keys(" " + text + " , short,," + text), (std::vector{key, key}));
  EXPECT_EQ(e2e_join::parse_site_keys(text + "A"), (std::vector<std::array<uint8_t, 32>>{}));
}

}  // namespace
}  // namespace qv_app
