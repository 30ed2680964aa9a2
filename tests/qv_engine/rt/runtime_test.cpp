/*
 * Checks which thread work lands on: an io worker, the blocking pool or a strand, told apart by
 * thread names and by the runtime's and checker's own queries. Handlers record what they see and
 * hand it back through promises. Waiting on the future keeps the locals they captured by reference
 * alive until they are done, and the expectations then run on the test's own thread.
 */
#include "qv_engine/rt/blocking.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/rt/sequence_checker.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <thread>
#include <stdexcept>

namespace qv_engine::runtime {
namespace {

TEST(Runtime, RunsWorkOnItsNamedThreadsAndStopsWithWorkPending) {
  Runtime rt("qv-rt", 2);
  std::promise<std::string> name;
  boost::asio::post(rt.io(), [&] {
    // Linux limits a thread name to 16 bytes, terminator included, so the buffer holds any name
    // whole.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  const std::string got = name.get_future().get();
  EXPECT_TRUE(got == "qv-rt-0" || got == "qv-rt-1") << got;

  // A timer far in the future does not hold the stop up; stopping twice is harmless.
  boost::asio::steady_timer far(rt.io(), std::chrono::hours(1));
  // A pending wait counts as outstanding work, so the io_context would not run dry by itself for
  // an hour.
  far.async_wait([](auto) {});
  rt.stop();
  rt.stop();
}

std::string thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Runtime, BlockingWorkRunsOnThePoolAndTheTaskResumesOnItsWorker) {
  // With a single worker the resumed coroutine can be expected on exactly "qv-rt-0".
  Runtime rt("qv-rt", 1);
  EXPECT_FALSE(rt.on_io_thread());
  EXPECT_FALSE(rt.on_blocking_thread());
  struct Seen {
    std::string pool_name, resumed_name;
    bool pool_flags = false, resumed_flags = false;
    int value = 0;
    std::string error;
  };
  std::promise<Seen> done;
  boost::asio::co_spawn(
      rt.io(),
      [&]() -> boost::asio::awaitable<void> {
        // Lives in the coroutine's frame. The pool writes to it while the coroutine is suspended,
        // so the two threads take turns and no lock is needed.
        Seen seen;
        seen.value = co_await post_blocking(rt, [&] {
          seen.pool_name = thread_name();
          seen.pool_flags = rt.on_blocking_thread() && !rt.on_io_thread();
          return 42;
        });
        seen.resumed_name = thread_name();
        seen.resumed_flags = rt.on_io_thread() && !rt.on_blocking_thread();
        try {
          // The exception is thrown on the pool and surfaces at the co_await, where an ordinary
          // catch receives it.
          co_await post_blocking(rt, []() -> void { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& e) {
          seen.error = e.what();
        }
        done.set_value(seen);
      },
      boost::asio::detached);
  const Seen seen = done.get_future().get();
  EXPECT_EQ(seen.value, 42);
  EXPECT_TRUE(seen.pool_name.starts_with("qv-block-")) << seen.pool_name;
  EXPECT_TRUE(seen.pool_flags);
  EXPECT_EQ(seen.resumed_name, "qv-rt-0");
  EXPECT_TRUE(seen.resumed_flags);
  EXPECT_EQ(seen.error, "refused");

  std::promise<std::string> plain;
  rt.post_blocking(std::function<void()>([&] { plain.set_value(thread_name()); }));
  EXPECT_TRUE(plain.get_future().get().starts_with("qv-block-"));
}

TEST(SequenceChecker, OwnedByTheFirstThreadOrByTheBoundStrand) {
  SequenceChecker by_thread;
  EXPECT_TRUE(by_thread.is_current());
  // Starts as the wrong answer, so the check below fails unless the thread really stored false;
  // the join makes the plain bool readable here.
  bool other = true;
  std::thread([&] { other = by_thread.is_current(); }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(by_thread.is_current());

  Runtime rt("qv-rt", 2);
  const auto strand = boost::asio::make_strand(rt.io());
  SequenceChecker by_strand;
  by_strand.bind([strand] { return strand.running_in_this_thread(); });
  EXPECT_FALSE(by_strand.is_current());
  std::promise<std::pair<bool, bool>> seen;
  bool off_strand = true;
  // Three hops: strand, plain executor, strand again. The last is posted after off_strand is
  // written, so it reads the finished value.
  boost::asio::post(strand, [&] {
    boost::asio::post(rt.io(), [&] {  // a worker outside the strand
      off_strand = by_strand.is_current();
      boost::asio::post(strand, [&] { seen.set_value({by_strand.is_current(), off_strand}); });
    });
  });
  const auto [on, off] = seen.get_future().get();
  EXPECT_TRUE(on);
  EXPECT_FALSE(off);
}

}  // namespace
}  // namespace qv_engine::runtime
