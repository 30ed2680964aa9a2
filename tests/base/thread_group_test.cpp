#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>

#include "base/thread.hpp"

namespace qv_base {
namespace {

TEST(ThreadGroup, JoinAllWaitsForEveryBody) {
  ThreadGroup group;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(group.launch("qv-test-group", [released, &finished] {
      released.wait();
      finished.fetch_add(1);
    }));
  go.set_value();
  group.join_all();
  EXPECT_EQ(finished.load(), 3);
}

TEST(ThreadGroup, NamesItsThreads) {
  ThreadGroup group;
  std::promise<std::string> name;
  auto got = name.get_future();
  ASSERT_TRUE(group.launch("qv-test-named-long-name", [&name] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  }));
  EXPECT_EQ(got.get(), "qv-test-named-l");  // the kernel keeps 15 bytes
}

TEST(ThreadGroup, RefusesAfterJoinAndDropsTheBodyHere) {
  ThreadGroup group;
  group.join_all();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> weak = held;
  bool ran = false;
  EXPECT_FALSE(group.launch("qv-test-late", [held = std::move(held), &ran] { ran = true; }));
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(ran);
  group.join_all();  // a second time is harmless
}

TEST(ThreadGroup, BodyMayLaunchIntoItsOwnGroupAndEndedThreadsAreJoined) {
  ThreadGroup group;
  std::promise<void> inner_ran;
  auto inner = inner_ran.get_future();
  ASSERT_TRUE(group.launch("qv-test-outer", [&group, &inner_ran] {
    EXPECT_TRUE(group.launch("qv-test-inner", [&inner_ran] { inner_ran.set_value(); }));
  }));
  inner.get();
  // Launches after bodies have ended join those threads on the way.
  for (int i = 0; i < 4; ++i) {
    std::promise<void> done;
    auto f = done.get_future();
    ASSERT_TRUE(group.launch("qv-test-seq", [&done] { done.set_value(); }));
    f.get();
  }
  group.join_all();
}

TEST(ThreadGroup, JoinAllStopsALoopThatWatchesItsToken) {
  ThreadGroup group;
  std::promise<void> looping;
  auto started = looping.get_future();
  std::atomic<bool> left{false};
  ASSERT_TRUE(group.launch_stoppable("qv-test-loop", [&](std::stop_token stop) {
    looping.set_value();
    // An hour between rounds: only the stop ends this loop within the test.
    while (sleep_unless_stopped(stop, std::chrono::hours(1))) {
    }
    left = true;
  }));
  started.get();
  group.join_all();
  EXPECT_TRUE(left.load());
}

// A thread its first owner gave up waiting for (blocked until the test releases it) is
// joined with the group's own: join_all returns only after its body has.
TEST(ThreadGroup, AdoptedThreadIsJoinedWithTheRest) {
  ThreadGroup group;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> finished{false};
  NamedThread blocked("qv-test-adopt", [released, &finished](std::stop_token) {
    released.wait();  // ignores the stop, as a call it cannot interrupt would
    finished.store(true);
  });
  EXPECT_TRUE(group.adopt(std::move(blocked)));
  EXPECT_FALSE(blocked.joinable());
  go.set_value();
  group.join_all();
  EXPECT_TRUE(finished.load());
}

// A quit waits a limited time: a thread stuck past it is reported and left to the joiner
// (the program then ends without it); threads that end in time are all joined.
TEST(ThreadGroup, JoinWithinALimitReportsAThreadStuckPastIt) {
  auto group = std::make_unique<ThreadGroup>();
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> finished{false};
  EXPECT_TRUE(group->launch_stoppable("qv-test-loop", [](std::stop_token stop) {
    while (sleep_unless_stopped(stop, std::chrono::hours(1))) {
    }
  }));
  EXPECT_TRUE(group->adopt(NamedThread("qv-test-adopt", [released, &finished](std::stop_token) {
    released.wait();  // ignores the stop, as a call it cannot interrupt would
    finished.store(true);
  })));
  EXPECT_FALSE(group->join_all_within(std::chrono::milliseconds(50)));
  EXPECT_FALSE(finished.load());
  go.set_value();
  group.reset();  // the joiner finishes once the stuck call returns
  EXPECT_TRUE(finished.load());

  ThreadGroup quick;
  EXPECT_TRUE(quick.launch_stoppable("qv-test-loop", [](std::stop_token stop) {
    while (sleep_unless_stopped(stop, std::chrono::hours(1))) {
    }
  }));
  EXPECT_TRUE(quick.join_all_within(std::chrono::minutes(5)));  // returns once both are joined
  EXPECT_FALSE(quick.launch("qv-test-late", [] {}));
}

TEST(ThreadGroup, AdoptAfterJoinJoinsOnTheSpot) {
  ThreadGroup group;
  group.join_all();
  std::atomic<bool> left{false};
  NamedThread looping("qv-test-adopt", [&left](std::stop_token stop) {
    while (sleep_unless_stopped(stop, std::chrono::hours(1))) {
    }
    left.store(true);
  });
  EXPECT_FALSE(group.adopt(std::move(looping)));
  EXPECT_TRUE(left.load());
}

TEST(Pause, WaitsAndReturnsAtOnceWhenStopped) {
  Pause pause;
  std::stop_source source;
  EXPECT_TRUE(pause(source.get_token(), std::chrono::nanoseconds(0)));
  source.request_stop();
  EXPECT_FALSE(pause(source.get_token(), std::chrono::hours(1)));
}

// A stop requested while the pause waits ends it: only the stop ends an hour's pause
// within the test.
TEST(Pause, StopWakesAPauseUnderWay) {
  Pause pause;
  std::promise<void> pausing;
  std::atomic<bool> cut{false};
  NamedThread t("qv-test-pause", [&](std::stop_token stop) {
    pausing.set_value();
    cut.store(!pause(stop, std::chrono::hours(1)));
  });
  pausing.get_future().wait();
  t.stop_and_join();
  EXPECT_TRUE(cut.load());
}

TEST(SleepUnlessStopped, ReturnsAtOnceWhenStopped) {
  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(sleep_unless_stopped(source.get_token(), std::chrono::hours(1)));
  EXPECT_TRUE(sleep_unless_stopped(std::stop_source().get_token(), std::chrono::nanoseconds(0)));
}

}  // namespace
}  // namespace qv_base
