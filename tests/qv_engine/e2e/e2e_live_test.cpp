// Live sessions in an end-to-end room, joined the way the application joins: the local
// service hands each member a relay token with its membership ticket, the local relay
// hosts the delivery service, and every session sends and receives through its own
// end-to-end link. Two members form the room and hear each other, application data
// arrives opened, a third member moves the epoch while the voice goes on, and nothing
// reaches the relay unsealed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <thread>

#include "base/seams.hpp"
#include "qv_e2e/member_fixture.hpp"
#include "qv_engine/audio/voice.hpp"
#include "qv_engine/e2e/e2e_link.hpp"
#include "qv_engine/e2e/session_port.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"
#include "qv_engine/signin/token_source.hpp"
#include "testkit/ds.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"
#include "tone_meter.hpp"

namespace qv_engine::e2e_link {
namespace {

using namespace std::chrono_literals;
using session::Session;
using testkit::Relay;
using Json = nlohmann::json;

const std::string kSid = "e2esession-00000000026";

// The link's service interface over the session's token source, as the application
// builds it: the grant of the cached token answer. Tickets and statements are not
// fetched again here (the room never lives that long).
class TokenApi final : public E2eApi {
 public:
  explicit TokenApi(std::shared_ptr<signin::ApiTokens> tokens) : tokens_(std::move(tokens)) {}
  std::optional<E2eGrant> grant() override {
    const auto g = tokens_->e2e_grant();
    if (!g) return std::nullopt;
    return E2eGrant{.ticket = g->ticket, .statement = g->statement, .e2e = g->e2e};
  }
  std::optional<std::string> ticket() override { return std::nullopt; }
  std::optional<std::string> state() override { return std::nullopt; }
  void removed(uint64_t, uint64_t) override {}

 private:
  std::shared_ptr<signin::ApiTokens> tokens_;
};

using qv_test::ToneMeter;

struct Member {
  session::fakes::Fakes fakes;
  std::shared_ptr<signin::ApiTokens> tokens;
  std::shared_ptr<E2eLink> link;
  std::shared_ptr<Session> session;
  double tone_hz = 0;  // 0: silent
  size_t sample = 0;
  Session::AudioOut out;
  ToneMeter meter;
  std::mutex mutex;
  std::vector<Bytes> app;  // application data that reached the session, headers included

  E2eView view() { return link->view(); }
};

class E2eLive : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.route_here();
    svc_.route_here();
    relay_.require_tokens();
    testkit::host(relay_, ds_);
    testkit::RelayPlan plan;
    plan.e2e = true;
    relay_.set_default_plan(plan);
    svc_.add_token("dev-token");
    svc_.add_session(R"({"sid":")" + kSid + R"(","title":"Band","role":"owner","live":true})");
    auto api = signin::Api::with_base(testkit::Service::base_url());
    ASSERT_TRUE(api);
    api_ = *api;
  }
  void TearDown() override {
    for (auto& m : members_)
      if (m->session) m->session->leave();
    qv_base::seams::reset();
  }

  // Member n joins: the relay names it peer n with uid 100 + n, and the service's token
  // answer carries its ticket.
  Member& join(uint8_t n, double tone_hz) {
    auto& m = *members_.emplace_back(std::make_unique<Member>());
    m.tone_hz = tone_hz;
    const auto dev = qv_e2e::testing::device(100 + n, n);
    const std::string ticket = qv_e2e::testing::ticket_for(dev, {.sid = kSid});
    svc_.set_token_extra(kSid, Json{{"e2e", "required"}, {"e2e_ticket", ticket}}.dump());
    m.tokens = signin::ApiTokens::create(rt_, api_, kSid, "dev-token");
    LinkConfig c;
    c.sid = kSid;
    c.app_version = "0.4.12";
    c.api = std::make_shared<TokenApi>(m.tokens);
    c.device_id = dev.id.did;
    c.device_seed = qv_e2e::testing::seed_of(uint8_t(n * 7));
    c.poll_thread = false;
    m.link = E2eLink::with_keys(std::move(c), qv_e2e::testing::site_keys());

    session::Neighbours nb = m.fakes.neighbours();
    nb.e2e = session_port(m.link);
    nb.on_media = [&m](const Bytes& b) {
      if (b.size() >= proto::kHeaderBytes && b[2] == uint8_t(proto::Kind::kAppData)) {
        std::lock_guard lock(m.mutex);
        m.app.push_back(b);
      }
    };
    session::StartParams p;
    p.cid = "cid-" + std::to_string(n);
    auto plain_voice = [](bool) -> std::expected<std::unique_ptr<voice::VoiceTx>, std::string> {
      auto enc = voice::OpusEnc::create(32000);
      if (!enc) return std::unexpected(enc.error());
      return std::make_unique<voice::VoiceTx>(voice::VoiceDsp(false, false, false), std::move(*enc));
    };
    auto s = Session::start(rt_, p, m.tokens, nb, {}, plain_voice);
    EXPECT_TRUE(s) << s.error().text;
    if (s) m.session = *s;
    // The next member's ticket goes into the answers only once this one has its token.
    EXPECT_TRUE(Relay::wait_until([&] { return svc_.tokens_issued().size() == members_.size(); }));
    return m;
  }

  // One 20 ms voice block of every member, paced as the devices would be; `measure`
  // adds what each member played to its meter.
  void step(bool measure) {
    next_ += 20ms;
    std::this_thread::sleep_until(next_);
    for (auto& m : members_) {
      if (!m->session) continue;
      voice::Block mic{};
      const double w = 2 * std::numbers::pi * m->tone_hz / 48000.0;
      if (m->tone_hz > 0)
        for (float& x : mic) x = float(0.3 * std::sin(w * double(m->sample++)));
      m->session->audio_tick_dub(mic, nullptr, m->out);
      if (measure) m->meter.add(m->out.voices);
    }
  }
  // Runs the voice until `pred` holds; 20 s is a safety cap, not a timing.
  bool run_until(const std::function<bool()>& pred) {
    next_ = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      step(false);
    }
    return pred();
  }
  void run_measured(size_t blocks, size_t settle) {
    next_ = std::chrono::steady_clock::now();
    for (size_t i = 0; i < settle; ++i) step(false);
    for (auto& m : members_) m->meter = ToneMeter{m->meter.hz};
    for (size_t i = 0; i < blocks; ++i) step(true);
  }

  // Every binary message the relay received: sealed voice, sealed application data or
  // the delivery service's own messages; never anything in the clear.
  void expect_all_sealed() {
    const auto binaries = relay_.binaries();
    size_t voice = 0;
    for (const auto& b : binaries) {
      const auto h = proto::Header::parse(b);
      ASSERT_TRUE(h);
      const auto kind = proto::Kind(h->kind);
      if (kind == proto::Kind::kE2eControl) continue;
      EXPECT_TRUE(kind == proto::Kind::kVoice || kind == proto::Kind::kAppData) << int(h->kind);
      EXPECT_TRUE(h->flags & proto::kFlagSealed) << int(h->kind);
      if (kind == proto::Kind::kVoice) ++voice;
    }
    EXPECT_GT(voice, 100u);
  }

  Relay relay_;
  testkit::Service svc_;
  std::shared_ptr<testkit::DeliveryService> ds_ = std::make_shared<testkit::DeliveryService>();
  std::shared_ptr<signin::Api> api_;
  runtime::Runtime rt_{"qv-rt", 2};
  std::vector<std::unique_ptr<Member>> members_;
  std::chrono::steady_clock::time_point next_;
};

TEST_F(E2eLive, SessionsFormTheRoomTalkSealedAndKeepTalkingAsItGrows) {
  Member& a = join(1, 440);
  a.meter.hz = 660;
  ASSERT_TRUE(run_until([&] { return a.view().state == "encrypted"; }));
  Member& b = join(2, 660);
  b.meter.hz = 440;
  ASSERT_TRUE(
      run_until([&] { return b.view().state == "encrypted" && a.view().epoch == 1 && b.view().epoch == 1; }));
  EXPECT_EQ(a.view().code, b.view().code);
  EXPECT_FALSE(a.view().code.empty());
  a.session->set_muted(false);
  b.session->set_muted(false);

  // Both hear each other's tone.
  run_measured(100, 50);
  EXPECT_GT(b.meter.share(), 0.5);
  EXPECT_GT(a.meter.share(), 0.5);

  // The pages see the room's status, and that it is audio-only: no screen share.
  ASSERT_TRUE(run_until([&] {
    const auto e2e = a.session->state().e2e;
    return e2e && e2e->state == "encrypted";
  }));
  const Json view = Json::parse(qv_engine::session::state_json(a.session->state()))["e2e"];
  EXPECT_EQ(view["epoch"], 1);
  EXPECT_EQ(view["audio_only"], true);
  EXPECT_EQ(view["members"].size(), 2u);
  auto share = a.session->start_share_with("Screen", 320, 240);
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error(), Session::kAudioOnlyText);

  // Application data arrives opened, from its sender.
  const std::string text = "chart: bar 17";
  a.session->send_appdata(Bytes(text.begin(), text.end()));
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lock(b.mutex);
    return !b.app.empty();
  }));
  {
    std::lock_guard lock(b.mutex);
    const auto h = proto::Header::parse(b.app[0]);
    EXPECT_EQ(h->peer, 1u);
    EXPECT_EQ(h->flags, 0);
    EXPECT_EQ(std::string(b.app[0].begin() + proto::kHeaderBytes, b.app[0].end()), text);
  }

  // A third member joins while the first talks on: the epoch moves, everyone agrees,
  // and the voice keeps reaching both listeners.
  b.tone_hz = 0;
  b.meter.hz = 440;
  Member& c = join(3, 0);
  c.meter.hz = 440;
  ASSERT_TRUE(run_until([&] {
    const E2eView va = a.view(), vb = b.view(), vc = c.view();
    return vc.state == "encrypted" && va.epoch == 2 && vb.epoch == 2 && vc.epoch == 2;
  }));
  EXPECT_EQ(a.view().code, c.view().code);
  EXPECT_NE(a.view().code, a.view().prev_code);
  run_measured(100, 50);
  EXPECT_GT(b.meter.share(), 0.5);
  EXPECT_GT(c.meter.share(), 0.5);

  expect_all_sealed();
}

}  // namespace
}  // namespace qv_engine::e2e_link
