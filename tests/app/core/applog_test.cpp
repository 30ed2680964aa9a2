/*
 * Tests the application log from the text of one line up to the record left by a crash. The format
 * tests need no files; the AppLog tests open a log in a private home, write through the base
 * logger and read the file back with lines(). The crash tests run init and install_crash_handlers
 * in a child process, let it die, and have the parent read the log the child wrote in the same
 * home.
 */
#include "app/core/applog.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "app/home.hpp"

namespace qv_app::core::applog {
namespace {

using Level = qv_base::log::Level;
using qv_app::testing::PrivateHome;

// "YYYY-MM-DD hh:mm:ss.mmmZ": digits where digits belong, the separators in place.
bool is_stamp(std::string_view s) {
  // A '0' in the shape stands for a digit and the other characters must match as they are. This
  // checks form and not range, so a month of 99 would pass.
  constexpr std::string_view kShape = "0000-00-00 00:00:00.000Z";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (kShape[i] == '0' ? !std::isdigit(uint8_t(s[i])) : s[i] != kShape[i]) return false;
  return true;
}

// A log line: a time stamp, a space, then `rest`.
bool is_line(std::string_view line, std::string_view rest) {
  // 24 characters of stamp plus the space make 25, so the text starts at index 25. The size test
  // comes first to keep the later indexing in bounds.
  return line.size() > 25 && is_stamp(line.substr(0, 24)) && line[24] == ' ' && line.substr(25) == rest;
}

class AppLog : public PrivateHome {
 protected:
  void TearDown() override {
    shutdown();
    PrivateHome::TearDown();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::stringstream ss(slurp(log_path()));
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
  }
};

TEST(AppLogFormat, Lines) {
  // Level names are padded to five characters, so "WARN" and "INFO" are followed by two spaces and
  // "ERROR" by one.
  EXPECT_EQ(format_line("T", Level::kWarn, "QuorvelSession", "m"), "T WARN  QuorvelSession: m\n");
  EXPECT_EQ(format_line("T", Level::kInfo, "QuorvelSession::audio", "x y"),
            "T INFO  QuorvelSession::audio: x y\n");
  EXPECT_EQ(format_line("T", Level::kError, "a", ""), "T ERROR a: \n");
}

TEST(AppLogFormat, TimeStamps) {
  struct Case {
    int64_t ms;
    const char* want;
  };
  // Negative times are held at the epoch. The others cover a leap day, the milliseconds and the
  // last instant with a four-digit year.
  const Case kCases[] = {
      {0, "1970-01-01 00:00:00.000Z"},
      {-5, "1970-01-01 00:00:00.000Z"},
      {951782400123, "2000-02-29 00:00:00.123Z"},
      {1798011030123, "2026-12-23 07:30:30.123Z"},
      {253402300799999, "9999-12-31 23:59:59.999Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(timestamp_of(c.ms), c.want);
  }
  EXPECT_TRUE(is_stamp(timestamp()));
}

TEST(AppLogFormat, Filter) {
  struct Case {
    Level level;
    const char* target;
    bool want;
  };
  // Level and target are judged separately: debug and trace are dropped even for the app's own
  // target, and library targets are dropped even at error level.
  const Case kCases[] = {
      {Level::kInfo, "QuorvelSession", true},
      {Level::kError, "qv_engine::session", true},
      {Level::kDebug, "QuorvelSession", false},
      {Level::kTrace, "QuorvelSession", false},
      {Level::kInfo, "Gtk", false},
      {Level::kError, "WebKitNetworkProcess", false},
      {Level::kWarn, "boost::beast::websocket", false},
      {Level::kInfo, "OpenSSL", false},
      {Level::kInfo, "QuorvelSession::Gtk", true},  // contains the name, does not begin with it
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(enabled(c.level, c.target), c.want);
  }
}

TEST_F(AppLog, InitWritesStartLineAndRecords) {
  init("0.4.12");
  qv_base::log::warn("QuorvelSession", "hello {}", 7);
  qv_base::log::info("Gdk", "dropped");
  qv_base::log::debug("QuorvelSession", "dropped");
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  // The start line's last word is cut off before comparing, so its value is left open.
  EXPECT_TRUE(is_line(got[0].substr(0, got[0].rfind(' ')),
                      "INFO  QuorvelSession::applog: Quorvel Session 0.4.12 starting on linux"))
      << got[0];
  EXPECT_TRUE(is_line(got[1], "WARN  QuorvelSession: hello 7")) << got[1];
  EXPECT_EQ(mode_of(log_path()), 0600u);
  EXPECT_EQ(mode_of(log_dir()), 0700u);
  EXPECT_EQ(mode_of(dir()), 0700u);
}

TEST_F(AppLog, RotatesPast2MiB) {
  init("0.4.12");
  spit(previous_log_path(), "older generation\n");
  const uint64_t now = std::filesystem::file_size(log_path());
  {
    std::ofstream pad(log_path(), std::ios::app | std::ios::binary);
    pad << std::string(kRotateBytes - now, 'x');
  }
  ASSERT_EQ(std::filesystem::file_size(log_path()), kRotateBytes);
  // The size is tested before a line is written and has to exceed the limit. This line still goes
  // into the full file and pushes it over, and the next one starts a new file.
  qv_base::log::info("QuorvelSession", "at the threshold");  // exactly 2 MiB: no rotation
  EXPECT_EQ(slurp(previous_log_path()), "older generation\n");
  ASSERT_GT(std::filesystem::file_size(log_path()), kRotateBytes);

  qv_base::log::info("QuorvelSession", "first of the new file");
  EXPECT_TRUE(slurp(previous_log_path()).ends_with("at the threshold\n"));
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with(" INFO  QuorvelSession: first of the new file"));
  EXPECT_EQ(mode_of(log_path()), 0600u);
}

TEST_F(AppLog, UnusableFolderIsSilent) {
  // A plain file in the folder's place means the log cannot be created; logging must then do
  // nothing and leave that file as it was.
  spit(log_dir(), "a file where the folder should be");
  init("0.4.12");
  qv_base::log::error("QuorvelSession", "goes nowhere");
  write_line("nor this\n");
  EXPECT_EQ(slurp(log_dir()), "a file where the folder should be");
}

TEST_F(AppLog, ConcurrentWritersKeepWholeLines) {
  init("0.4.12");
  constexpr int kThreads = 4, kEach = 250;
  {
    // A jthread joins on destruction, so the closing brace waits for the writers before the file
    // is read. The 1000 lines of some 256 bytes come to about 256 KB, well under the rotation
    // limit, so they stay in one file.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([t] {
        for (int i = 0; i < kEach; ++i)
          qv_base::log::info("QuorvelSession", "w{} n{} {}", t, i, std::string(200, 'p'));
      });
  }
  const auto got = lines();
  ASSERT_EQ(got.size(), size_t(1 + kThreads * kEach));
  std::set<std::string> seen;
  for (size_t i = 1; i < got.size(); ++i) {
    const std::string& line = got[i];
    ASSERT_TRUE(line.size() > 25 && is_stamp(line.substr(0, 24))) << line;
    const std::string rest = line.substr(25);
    ASSERT_TRUE(rest.starts_with("INFO  QuorvelSession: w")) << line;
    ASSERT_TRUE(rest.ends_with(" " + std::string(200, 'p'))) << line;
    // Cuts the 200 letters and the space before them, leaving a text that ends like "w2 n17" and
    // belongs to one write. 1000 distinct texts mean that nothing was lost or doubled.
    seen.insert(rest.substr(0, rest.size() - 201));
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
}

// Crash records: each case crashes a forked child and then reads what it left in the log.
class AppLogCrash : public AppLog {
 protected:
  // The crash record's first line and whether a backtrace line follows it.
  std::pair<std::string, bool> crash_record() const {
    const auto got = lines();
    // The first matching record is returned; with none, the empty text makes the caller's
    // ends_with check fail.
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i].find(" CRASH in thread '") != std::string::npos)
        return {got[i], i + 1 < got.size() && !got[i + 1].empty()};
    return {"", false};
  }
};

TEST_F(AppLogCrash, ExceptionEscapingAThread) {
  // The escaped exception is recorded and the process then aborts. That abort raises SIGABRT,
  // which has a handler too, so the last check makes sure it adds no second record.
  EXPECT_EXIT(
      {
        init("0.4.12");
        install_crash_handlers();
        std::thread([] {
          qv_base::set_thread_name("qv-crasher");
          throw std::runtime_error("boom");
        }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "uncaught exception: boom");
  const auto [line, trace] = crash_record();
  EXPECT_TRUE(line.ends_with("Z CRASH in thread 'qv-crasher': uncaught exception: boom")) << line;
  EXPECT_TRUE(trace);
  EXPECT_EQ(slurp(log_path()).find("fatal signal"), std::string::npos);  // one record only
}

TEST_F(AppLogCrash, FatalSignalOnTheMainThread) {
  // The parent sees SIGSEGV only if the child really dies of it, so the handler must let the
  // signal take its course after writing the record.
  EXPECT_EXIT(
      {
        init("0.4.12");
        install_crash_handlers();
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const auto [line, trace] = crash_record();
  EXPECT_TRUE(line.ends_with("Z CRASH in thread 'main': fatal signal SIGSEGV")) << line;
  EXPECT_TRUE(trace);
}

TEST_F(AppLogCrash, NamedThreadThatThrows) {
  // Here the thread wrapper catches the exception itself, logs it as an error and aborts, so the
  // crash record names SIGABRT and the exception's message stands in the separate error line.
  EXPECT_EXIT(
      {
        init("0.4.12");
        install_crash_handlers();
        qv_base::NamedThread t("qv-worker", [](std::stop_token) { throw std::logic_error("bad"); });
        t.stop_and_join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::string text = slurp(log_path());
  EXPECT_NE(text.find("ERROR qv_base::thread: thread qv-worker crashed: bad"), std::string::npos);
  const auto [line, trace] = crash_record();
  EXPECT_TRUE(line.ends_with("Z CRASH in thread 'qv-worker': fatal signal SIGABRT")) << line;
  EXPECT_TRUE(trace);
}

}  // namespace
}  // namespace qv_app::core::applog
