#pragma once
// The world of a command test: a private home, the app's log, the local service (routed
// here, knowing the device token kToken and the session kSid, "Night drive"), an App on a
// runtime of its own talking to that service, and a dispatcher on a pool of two runners.
// A test class that sets keychain_file_ in its constructor gets an App that keeps its keys
// in the home's keychain.json. It finishes its SetUp with what its commands need, then
// open_dispatcher() and its commands; a TearDown of its own ends with
// CommandFixture::TearDown().
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "app/core/app.hpp"
#include "app/core/applog.hpp"
#include "app/core/dispatch.hpp"
#include "base/seams.hpp"
#include "call_capture.hpp"
#include "home.hpp"
#include "app/core/keychain.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "service_app.hpp"
#include "testkit/service.hpp"

namespace qv_test {

inline const std::string kSid = "tksession-000000000001";
inline const std::string kToken = "dev-token-1";

class CommandFixture : public qv_app::testing::PrivateHome {
 public:
  void SetUp() override {
    PrivateHome::SetUp();
    qv_app::core::applog::init(qv_app::core::kVersion);
    service_.route_here();
    service_.add_token(kToken);
    service_.add_session(nlohmann::json{{"sid", kSid}, {"title", "Night drive"}}.dump());
    app_ = service_app(keychain_file_ ? qv_app::core::keychain::file_keychain(root() + "/keychain.json") : nullptr,
                       1);
  }
  void TearDown() override {
    dispatcher_.reset();
    pool_.reset();
    app_->runtime->stop();
    qv_base::seams::reset();
    qv_app::core::applog::shutdown();
    PrivateHome::TearDown();
  }
  // The dispatcher the commands are added to.
  qv_app::core::dispatch::Dispatcher& open_dispatcher() {
    pool_ = qv_app::core::dispatch::make_pool_runner(2);
    dispatcher_ = std::make_unique<qv_app::core::dispatch::Dispatcher>(*pool_, nullptr);
    return *dispatcher_;
  }
  std::pair<bool, std::string> call(const std::string& name, const nlohmann::json& args) {
    return DispatchCaller{dispatcher_.get()}.call(name, args);
  }
  nlohmann::json ok(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return DispatchCaller{dispatcher_.get()}.ok(name, args);
  }
  std::string err(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return DispatchCaller{dispatcher_.get()}.err(name, args);
  }
  size_t requests() { return service_.requests().size(); }

  bool keychain_file_ = false;
  testkit::Service service_;
  std::shared_ptr<qv_app::core::App> app_;
  std::unique_ptr<qv_app::core::dispatch::TaskRunner> pool_;
  std::unique_ptr<qv_app::core::dispatch::Dispatcher> dispatcher_;
};

}  // namespace qv_test
