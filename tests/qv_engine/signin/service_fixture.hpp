#pragma once
// The local test service answering the service's host in this process, and an `Api` that
// talks to it; the seams are put back after each test.

#include <gtest/gtest.h>

#include <memory>

#include "base/seams.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/service.hpp"

namespace qv_engine::signin {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.route_here();
    auto api = Api::with_base(testkit::Service::base_url());
    ASSERT_TRUE(api) << api.error();
    api_ = *api;
  }
  void TearDown() override { qv_base::seams::reset(); }

  testkit::Service svc_;
  std::shared_ptr<Api> api_;
};

}  // namespace qv_engine::signin
