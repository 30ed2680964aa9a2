#include "qv_engine/rt/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>

namespace qv_engine::runtime {
namespace {

TEST(Runtime, RunsWorkOnItsNamedThreadsAndStopsWithWorkPending) {
  Runtime rt("qv-rt", 2);
  std::promise<std::string> name;
  boost::asio::post(rt.io(), [&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  const std::string got = name.get_future().get();
  EXPECT_TRUE(got == "qv-rt-0" || got == "qv-rt-1") << got;

  // A timer far in the future does not hold the stop up; stopping twice is harmless.
  boost::asio::steady_timer far(rt.io(), std::chrono::hours(1));
  far.async_wait([](auto) {});
  rt.stop();
  rt.stop();
}

}  // namespace
}  // namespace qv_engine::runtime
