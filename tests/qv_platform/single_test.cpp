/*
 * Tests how a program keeps to one instance per base directory: the first acquire_in gets Primary
 * with a listening socket, a later one sends its arguments there and gets Forwarded, and an
 * unusable directory gives a LockError with a text. The message tests check the NUL-separated
 * encoding and its size limit without a socket. In the forwarding test, serve runs on its own
 * thread and fills an Inbox that the test thread waits on. Each lock test has a fresh TempDir, so
 * their instances never meet.
 */
#include "qv_platform/single.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "temp_dir.hpp"

namespace qv_platform::single {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using qv_test::TempDir;

// What the listener delivered, with a wait capped by a safety deadline.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Args> got;
  void deliver(Args a) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(a));
    cv.notify_all();
  }
  // The predicate is checked under the lock before any waiting, so a delivery that came earlier
  // still counts. False means 20 s passed without n deliveries.
  bool wait_for_count(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() >= n; });
  }
};

TEST(SingleMessage, EncodeDecode) {
  const Args args = {"/usr/bin/QuorvelSession", "", "quorvel-session://join/abc"};
  const std::string m = encode_args(args);
  // The length is given because the literal contains NULs: 23 bytes, two separators around the
  // empty argument, then 26 bytes make 51.
  EXPECT_EQ(m, std::string("/usr/bin/QuorvelSession\0\0quorvel-session://join/abc", 51));
  EXPECT_EQ(decode_args(m), args);
  // An empty message means one empty argument, not an empty list.
  EXPECT_EQ(decode_args(""), Args{""});
  EXPECT_FALSE(decode_args("a\xff"));
}

TEST(SingleMessage, CutAt64KiB) {
  EXPECT_EQ(encode_args({std::string(70000, 'a')}).size(), kMaxMessageBytes);
  // A cut inside a two-byte character leaves invalid UTF-8: the listener discards it.
  const std::string cut = encode_args({std::string(kMaxMessageBytes - 2, 'a'), "\xc3\xa9"});
  // The letters take kMaxMessageBytes - 2 bytes, the separator one and 0xC3 the last, so just 0xA9
  // falls off.
  EXPECT_EQ(cut.size(), kMaxMessageBytes);
  EXPECT_FALSE(decode_args(cut));
}

TEST(SingleLock, PrimaryThenForwardedWithArguments) {
  TempDir base;
  const Instance first = acquire_in(base.path(), {"prog"});
  ASSERT_TRUE(std::holds_alternative<Primary>(first));
  const std::string dir = base.str() + "/com.quorvel.session";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/si.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Inbox inbox;
  // Declared after first and inbox, so it is destroyed before them: the jthread requests the stop
  // and joins while both are still alive.
  std::jthread listener([&](std::stop_token stop) {
    serve(std::get<Primary>(first).fd, stop, [&](Args a) { inbox.deliver(std::move(a)); });
  });

  // A message cut inside a character is dropped; the next one still arrives, in order.
  EXPECT_TRUE(std::holds_alternative<Forwarded>(
      acquire_in(base.path(), {std::string(kMaxMessageBytes - 2, 'a'), "\xc3\xa9"})));
  const Args second = {"/opt/QuorvelSession", "quorvel-session://join/AAAAAAAAAAAAAAAAAAAAAA", ""};
  EXPECT_TRUE(std::holds_alternative<Forwarded>(acquire_in(base.path(), second)));
  // One delivery is enough to show the drop: the cut message was sent first, so had it been
  // accepted it would sit at got[0].
  ASSERT_TRUE(inbox.wait_for_count(1));
  // Released before listener joins, as it is declared later. A deliver still waiting for this
  // mutex could otherwise block that join forever.
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_TRUE(inbox.got[0] == second) << inbox.got[0].size() << " items";
}

TEST(SingleLock, StaleSocketIsReplaced) {
  TempDir base;
  const Instance first = acquire_in(base.path(), {"a"});
  ASSERT_TRUE(std::holds_alternative<Primary>(first));
  ::close(std::get<Primary>(first).fd);  // the instance crashed; its socket file stays
  // Closing the descriptor does not unlink the path, so this call meets a socket file with no
  // listener and has to become Primary rather than Forwarded.
  const Instance next = acquire_in(base.path(), {"b"});
  ASSERT_TRUE(std::holds_alternative<Primary>(next));
  ::close(std::get<Primary>(next).fd);
}

TEST(SingleLock, RefusesADirectoryOpenToOthers) {
  TempDir base;
  const std::string dir = base.str() + "/com.quorvel.session";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // mkdir's mode is filtered by the umask; chmod sets exactly 0755 whatever the umask is.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const Instance got = acquire_in(base.path(), {"a"});
  ASSERT_TRUE(std::holds_alternative<LockError>(got));
  EXPECT_EQ(std::get<LockError>(got).text, dir + " is not a private directory of this user");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // not repaired
}

TEST(SingleLock, RefusesASymlinkedDirectory) {
  TempDir base;
  TempDir elsewhere;
  // The target itself is private, so the refusal below can come just from the link.
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (base.str() + "/com.quorvel.session").c_str()), 0);
  const Instance got = acquire_in(base.path(), {"a"});
  ASSERT_TRUE(std::holds_alternative<LockError>(got));
  EXPECT_TRUE(std::get<LockError>(got).text.ends_with(" is not a private directory of this user"));
}

TEST(SingleLock, ErrorTexts) {
  TempDir base;
  const std::string missing = base.str() + "/no/such";
  const Instance a = acquire_in(missing, {"a"});
  ASSERT_TRUE(std::holds_alternative<LockError>(a));
  EXPECT_EQ(std::get<LockError>(a).text, "create " + missing + "/com.quorvel.session: No such file or directory");

  // The 100 letters and the 28 characters of "/com.quorvel.session/si.sock" already exceed the 108
  // bytes of a Linux socket address. The directory exists, so the failure comes at bind and not at
  // create.
  const std::string deep = base.str() + "/" + std::string(100, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  const Instance b = acquire_in(deep, {"a"});
  ASSERT_TRUE(std::holds_alternative<LockError>(b));
  EXPECT_TRUE(std::get<LockError>(b).text.starts_with("bind " + deep + "/com.quorvel.session/si.sock: "));
}

TEST(SingleLock, BaseDirFromEnvironment) {
  const char* saved_run = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the pointer from getenv; saved_run afterwards serves just
  // to tell unset from empty.
  const std::string keep_run = saved_run ? saved_run : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  EXPECT_EQ(user_base_dir(), "/run/user/77");
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  // An empty XDG_RUNTIME_DIR counts as unset, so TMPDIR is next in line.
  EXPECT_EQ(user_base_dir(), "/var/tmp/x");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(user_base_dir(), "/tmp");
  if (saved_run) ::setenv("XDG_RUNTIME_DIR", keep_run.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace qv_platform::single
