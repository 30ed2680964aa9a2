// The diagnostics uploader against the local service: the answers' reactions (back-off,
// the stop on 401, dropped and kept batches), the setting, the periodic rounds' timing,
// the end-of-session spacing and the network watch. Time is a fake clock that the
// uploader's sleeps move on.
#include "app/diag/diagup.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/applog.hpp"
#include "base/seams.hpp"
#include "app/home.hpp"
#include "qv_engine/net/net.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/service.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace diag = qv_app::diag;
namespace fakes = qv_engine::session::fakes;

constexpr std::string_view kDiagPath = "/session/api/diag";

class DiagUpload : public testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    core::applog::init(core::kVersion);
    service_.route_here();
    service_.add_token("dev-token-1");
    auto api = qv_engine::signin::Api::with_base(testkit::Service::base_url()).value();
    // The real 2 s is for the user's machine, not a loaded test.
    api->set_diag_limit_for_test(std::chrono::seconds(30));
    app_ = std::make_shared<core::App>(core::AppServices{.api = std::move(api)});
    app_->token = core::DeviceToken{"dev-token-1", "Ada", "ada"};
    session_ =
        qv_engine::session::Session::assemble({}, fakes_.neighbours(), {}, qv_engine::net::Sender(clock_), clock_);
    auto slot = std::make_shared<core::LiveSlot>();
    slot->session = session_;
    slot->joined = core::JoinedSession{"night-rehearsal", "Night"};
    app_->set_live_slot(slot);
  }
  void TearDown() override {
    qv_base::seams::reset();
    core::applog::shutdown();
    PrivateHome::TearDown();
  }

  diag::Deps deps() {
    diag::Deps d;
    d.clock = &clock_;
    d.sleep = [this](std::chrono::microseconds us) {
      slept_.push_back(us);
      clock_.advance_us(us.count());
    };
    d.read_network = [this] { return net_; };
    return d;
  }
  diag::Snapshot snapshot() { return *diag::session_role(*app_); }
  std::vector<testkit::SeenRequest> posts() const {
    std::vector<testkit::SeenRequest> out;
    for (auto& r : service_.requests())
      if (r.path == kDiagPath) out.push_back(r);
    return out;
  }
  void answer(int status) { service_.push("POST", std::string(kDiagPath), testkit::Reply{.status = status}); }
  void record(int n) {
    for (int i = 0; i < n; ++i) session_->diag_event("test", "event " + std::to_string(i));
  }
  size_t pending() { return session_->diag_take_pending().second.size(); }

  testkit::Service service_;
  qv_base::FakeClock clock_;
  fakes::Fakes fakes_;
  std::shared_ptr<core::App> app_;
  std::shared_ptr<qv_engine::session::Session> session_;
  qv_engine::diag::NetInfo net_;
  std::vector<std::chrono::microseconds> slept_;
};

TEST_F(DiagUpload, AnswersDecideTheIntervalAndTheBatch) {
  diag::Uploader up(deps());
  struct Step {
    int status;
    std::chrono::seconds interval;
    bool kept;
  };
  const Step kSteps[] = {
      {429, 40s, true},  {429, 80s, true}, {429, 160s, true}, {429, 160s, true},  // doubling, capped
      {204, 20s, false},                                                          // success resets
      {500, 20s, true},                                                           // kept, interval unchanged
      {413, 20s, false},                                                          // dropped
  };
  size_t sent = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.status);
    record(2);
    answer(s.status);
    up.upload(*app_, snapshot());
    EXPECT_EQ(posts().size(), ++sent);
    EXPECT_EQ(up.interval(), s.interval);
    EXPECT_EQ(pending(), s.kept ? 2u : 0u);  // (taking them empties the buffer for the next step)
  }
  // The report names the session, the role, this build and the platform.
  const Json body = Json::parse(posts().back().body);
  EXPECT_EQ(body["sid"], "night-rehearsal");
  EXPECT_EQ(body["role"], "viewer");
  EXPECT_EQ(body["app"], std::string(core::kVersion));
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(posts().back().header("Authorization"), "Bearer dev-token-1");

  // 401 stops uploads for the run; the buffer is emptied whenever one is due.
  record(1);
  answer(401);
  up.upload(*app_, snapshot());
  EXPECT_TRUE(up.stopped());
  record(3);
  up.upload(*app_, snapshot());
  EXPECT_EQ(posts().size(), sent + 1);
  EXPECT_EQ(pending(), 0u);
}

TEST_F(DiagUpload, NothingLeavesWithTheSettingOffOrSignedOut) {
  diag::Uploader up(deps());
  {
    std::lock_guard lock(app_->settings_mutex);
    app_->settings.diag_upload = false;
  }
  record(2);
  up.upload(*app_, snapshot());
  EXPECT_EQ(pending(), 0u);
  {
    std::lock_guard lock(app_->settings_mutex);
    app_->settings.diag_upload = true;
  }
  {
    std::lock_guard lock(app_->token_mutex);
    app_->token.reset();
  }
  record(2);
  up.upload(*app_, snapshot());
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(posts().empty());
}

TEST_F(DiagUpload, RoundsUploadAtTheIntervalIntoASession) {
  diag::Uploader up(deps());
  std::vector<int64_t> upload_times;
  auto run_rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock_.advance_us(2'000'000);
      record(1);
      const size_t before = posts().size();
      up.round(*app_);
      if (posts().size() > before) upload_times.push_back(clock_.now_ms());
    }
  };
  const int64_t start = clock_.now_ms();
  // The stretch starts at the first round that finds the session.
  run_rounds(1);
  EXPECT_TRUE(upload_times.empty());
  run_rounds(10);  // the interval starts at 20 s
  ASSERT_EQ(upload_times.size(), 1u);
  EXPECT_EQ(upload_times[0] - (start + 2000), 20'000);
  // A 429 doubles it; the next success brings it back.
  answer(429);
  run_rounds(10);
  ASSERT_EQ(upload_times.size(), 2u);
  EXPECT_EQ(upload_times[1] - upload_times[0], 20'000);
  run_rounds(20);
  ASSERT_EQ(upload_times.size(), 3u);
  EXPECT_EQ(upload_times[2] - upload_times[1], 40'000);

  // Outside a session nothing is uploaded.
  app_->take_live_slot();
  const size_t sent = posts().size();
  for (int i = 0; i < 20; ++i) {
    clock_.advance_us(2'000'000);
    up.round(*app_);
  }
  EXPECT_EQ(posts().size(), sent);
}

TEST_F(DiagUpload, AFinalUploadKeepsTenSecondsAfterTheLastOne) {
  diag::Uploader up(deps());
  record(1);
  up.upload(*app_, snapshot());
  clock_.advance_us(3'000'000);
  slept_.clear();
  record(1);
  up.final_upload(*app_, snapshot());
  ASSERT_EQ(slept_.size(), 2u);
  EXPECT_EQ(slept_[0], 1500ms);
  EXPECT_EQ(slept_[1], 5500ms);  // 3 s + 1.5 s have passed of the 10
  EXPECT_EQ(posts().size(), 2u);

  // Long after the last upload the pause is the only wait.
  clock_.advance_us(60'000'000);
  slept_.clear();
  record(1);
  up.final_upload(*app_, snapshot());
  EXPECT_EQ(slept_, (std::vector<std::chrono::microseconds>{1500ms}));
}

TEST_F(DiagUpload, AStopDuringTheFinalWaitsDropsTheUpload) {
  // The stop comes during the pause, or during the spacing after a recent upload.
  for (const size_t stop_at_sleep : {size_t(1), size_t(2)}) {
    diag::Deps d = deps();
    std::stop_source stop;
    d.sleep = [&](std::chrono::microseconds us) {
      slept_.push_back(us);
      clock_.advance_us(us.count());
      if (slept_.size() == stop_at_sleep) stop.request_stop();
    };
    diag::Uploader up(std::move(d));
    record(1);
    up.upload(*app_, snapshot());
    const size_t posted = posts().size();
    slept_.clear();
    record(1);
    up.final_upload(*app_, snapshot(), stop.get_token());
    EXPECT_EQ(slept_.size(), stop_at_sleep);
    EXPECT_EQ(posts().size(), posted) << "stopped at sleep " << stop_at_sleep;
  }
}

TEST_F(DiagUpload, ANetworkChangeIsNotedOnlyAfterAFirstReading) {
  diag::Uploader up(deps());
  net_ = {.vpn = false, .vpn_kind = "", .link = "unknown"};
  up.check_network(*app_);  // the first reading: logged, no event
  EXPECT_TRUE(session_->diag_take_pending().second.empty());
  up.check_network(*app_);  // unchanged
  EXPECT_TRUE(session_->diag_take_pending().second.empty());
  net_ = {.vpn = true, .vpn_kind = "wg", .link = ""};
  up.check_network(*app_);
  const auto events = session_->diag_take_pending().second;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "net_change");
  EXPECT_EQ(events[0].detail, "link unknown vpn true wg");
}

}  // namespace
}  // namespace qv_app
