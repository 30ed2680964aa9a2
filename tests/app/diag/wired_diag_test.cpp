// Connection diagnostics as the running program carries them: a core with the page
// commands and the diagnostics services the program installs joins a room on the local
// service and relay; leaving through the page sends the session's last report, which
// names the session and the host's role and carries the join the session noted.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/diag/diagup.hpp"
#include "base/clock.hpp"
#include "app/live_room.hpp"
#include "testkit/relay.hpp"

namespace qv_app {
namespace {

using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "WiredDiagRoom000000001";  // 22 characters
constexpr std::string_view kDiagPath = "/session/api/diag";

class WiredDiag : public testing::LiveRoom {
 protected:
  void SetUp() override { open_room(kSid, "Wired diagnostics"); }

  // A core with the page commands and the diagnostics the program installs; the uploader's
  // waits move a clock of its own instead of taking time.
  void make(testing::LiveMember& m, const std::string& token, const std::string& name) {
    LiveRoom::make(m, {.token = token, .name = name, .voice = false, .pages = true});
    diag::Deps deps;
    deps.clock = &clock_;
    deps.sleep = [this](std::chrono::microseconds us) { clock_.advance_us(us.count()); };
    deps.read_network = [this] { return network_; };
    uploader_ = std::make_shared<diag::Uploader>(deps);
    m.app->services.add(diag::services(uploader_));
  }

  std::vector<Json> reports() const {
    std::vector<Json> out;
    for (const auto& r : service_.requests())
      if (r.method == "POST" && r.path == kDiagPath) out.push_back(Json::parse(r.body, nullptr, false));
    return out;
  }

  qv_base::FakeClock clock_;
  qv_engine::diag::NetInfo network_;
  std::shared_ptr<diag::Uploader> uploader_;
  testing::LiveMember ada_;
};

TEST_F(WiredDiag, LeavingSendsTheSessionsLastReport) {
  make(ada_, "tok-ada", "Ada");
  join(ada_);
  EXPECT_TRUE(ada_.page().ok("leave").is_null());
  ASSERT_TRUE(Relay::wait_until([&] { return !reports().empty(); }));
  const Json report = reports().front();
  EXPECT_EQ(report.value("sid", Json()), kSid) << report.dump();
  EXPECT_EQ(report.value("role", ""), "host");
  bool joined = false;
  if (report.contains("events") && report["events"].is_array())
    for (const Json& e : report["events"])
      if (e.value("kind", "") == "join") joined = true;
  EXPECT_TRUE(joined) << report.dump();
}

// The page's copy of the recent diagnostics names the network the uploader last read.
TEST_F(WiredDiag, TheRecentDiagnosticsNameTheNetworkLastRead) {
  make(ada_, "tok-ada", "Ada");
  join(ada_);
  EXPECT_NE(ada_.page().ok("diag_recent").get<std::string>().find("network: link unknown, vpn no"),
            std::string::npos);
  network_ = {.vpn = true, .vpn_kind = "wireguard", .link = "wifi"};
  uploader_->check_network(*ada_.app);  // the uploader's periodic reading
  const std::string text = ada_.page().ok("diag_recent").get<std::string>();
  EXPECT_NE(text.find("network: link wifi, vpn yes"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv_app
