/*
 * Runs short shell commands and checks that each one's wait status reaches its callback, and that
 * a program that cannot start is refused without one.
 */
#include "base/spawn.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qv_base {
namespace {

// Collects the statuses the reaper reports.
struct Statuses {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> got;

  std::function<void(int)> sink() {
    // The callback keeps a pointer to this object, so a test must wait for its statuses before the
    // object goes out of scope.
    return [this](int status) {
      std::lock_guard lock(mutex);
      got.push_back(status);
      cv.notify_all();
    };
  }
  // The deadline is only a safety cap for a broken reaper.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() >= n; });
  }
};

TEST(SpawnAndReap, ReportsEachChildsExitStatus) {
  Statuses s;
  ASSERT_TRUE(spawn_and_reap({"sh", "-c", "exit 0"}, s.sink()));
  ASSERT_TRUE(spawn_and_reap({"sh", "-c", "exit 3"}, s.sink()));
  ASSERT_TRUE(s.wait_for(2));
  std::vector<int> codes;
  for (int st : s.got) {
    ASSERT_TRUE(WIFEXITED(st));
    codes.push_back(WEXITSTATUS(st));
  }
  // The children run side by side and may end in either order.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 3}));
}

TEST(SpawnAndReap, DoneMayStartTheNextProgram) {
  Statuses s;
  auto second = s.sink();
  // The second sink is captured by value, because this callback hands it on to the next program.
  ASSERT_TRUE(spawn_and_reap({"sh", "-c", "exit 1"}, [second](int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) (void)spawn_and_reap({"sh", "-c", "exit 5"}, second);
  }));
  // One status is enough: the first program's exit code 1 goes to the lambda and is not collected.
  ASSERT_TRUE(s.wait_for(1));
  ASSERT_TRUE(WIFEXITED(s.got[0]));
  EXPECT_EQ(WEXITSTATUS(s.got[0]), 5);
}

TEST(SpawnAndReap, MissingProgramIsRefused) {
  bool called = false;
  EXPECT_FALSE(spawn_and_reap({"qv-no-such-program-here"}, [&](int) { called = true; }));
  EXPECT_FALSE(spawn_and_reap({}));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qv_base
