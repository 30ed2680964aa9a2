#pragma once
// An App as a test's core makes it: a runtime of its own ("qv-rt") and a service client of
// the local service (testkit::Service, which the test routes here), with the keychain
// given (none unless the test stores keys). The test stops the runtime when it is done.
#include <cstddef>
#include <memory>
#include <utility>

#include "app/core/app.hpp"
#include "app/core/keychain.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/service.hpp"

namespace qv_test {

inline std::shared_ptr<qv_app::core::App> service_app(
    std::shared_ptr<qv_app::core::keychain::Keychain> keychain = nullptr, size_t runtime_threads = 2) {
  return std::make_shared<qv_app::core::App>(
      qv_app::core::AppServices{.runtime = std::make_shared<qv_engine::runtime::Runtime>("qv-rt", runtime_threads),
                                .api = qv_engine::signin::Api::with_base(testkit::Service::base_url()).value(),
                                .keychain = std::move(keychain)});
}

}  // namespace qv_test
