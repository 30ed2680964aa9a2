/*
 * Follows a join link from its text to the pending session, then two ways of coming back: a rejoin
 * record on disk and a restart of the program. A valid link is stored in the App for take_deeplink
 * and announced through the shell handle, here a fake that writes requests down in order. The
 * rejoin record is written by one call and consumed by another, with the time passed in. For a
 * restart, relaunch starts a new process carrying the old one's id, and wait_for_predecessor waits
 * for that id to end.
 */
#include "app/core/deeplink.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/call_capture.hpp"
#include "app/home.hpp"
#include "app/joined_slot.hpp"

namespace qv_app {
namespace {

using nlohmann::json;

const std::string kSid = "AbCdEfGhIjKlMnOpQrSt_-";  // 22 valid characters

// Records what the deep-link code asks of the shell.
class RecordingHandle final : public core::ShellHandle {
 public:
  // Events, windows and exits share one list, so the tests can check their order across kinds.
  std::vector<std::string> notes;
  bool emit(std::string_view event, std::string_view payload) override {
    notes.push_back(std::string(event) + " " + std::string(payload));
    return true;
  }
  bool set_zoom(std::string_view, double) override { return false; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int status) override { notes.push_back("exit " + std::to_string(status)); }
  bool present_window(std::string_view label) override {
    notes.push_back("present " + std::string(label));
    return true;
  }
};

TEST(DeepLink, OnlyTheJoinFormIsTaken) {
  const std::string link = std::string(core::deeplink::kJoinPrefix) + kSid;
  EXPECT_EQ(core::deeplink::parse_join_link(link), kSid);
  EXPECT_EQ(core::deeplink::parse_join_link(link + "///"), kSid);
  // The cases one short and one long have 21 and 23 characters. The last has the right 22 but ends
  // in '!', so length alone is not enough.
  for (const std::string& bad :
       {link + "/more", link + "?x=1", link + "#f", link.substr(0, link.size() - 1), link + "A",
        std::string("QUORVEL-SESSION://join/") + kSid, std::string("quorvel-session://Join/") + kSid,
        std::string("quorvel-session://join/"), std::string("quorvel-session://join"),
        std::string("https://join/") + kSid,
        std::string("quorvel-session://join/") + std::string(21, 'a') + "!"}) {
    EXPECT_EQ(core::deeplink::parse_join_link(bad), std::nullopt) << bad;
  }
}

TEST(DeepLink, LinksBecomeThePendingSessionAndRaiseTheMainWindow) {
  core::App app;
  RecordingHandle handle;
  const std::string other = "ZZZZZZZZZZZZZZZZZZZZZZ";
  core::deeplink::handle_deep_link(app, handle, "quorvel-session://join/" + kSid);
  core::deeplink::handle_deep_link(app, handle, "quorvel-session://join/nope");  // dropped silently
  core::deeplink::handle_deep_link(app, handle, "quorvel-session://join/" + other + "/");
  EXPECT_EQ(handle.notes, (std::vector<std::string>{"deep-link {\"sid\":\"" + kSid + "\"}", "present main",
                                                    "deep-link {\"sid\":\"" + other + "\"}", "present main"}));
  // A later link replaces an earlier one that was not collected, and collecting empties the
  // pending place, so the second take gives null.
  EXPECT_EQ(core::deeplink::take_deeplink(app), "{\"sid\":\"" + other + "\"}");
  EXPECT_EQ(core::deeplink::take_deeplink(app), "null");

  // A second start: the window comes forward; the first link argument is handled.
  handle.notes.clear();
  // The window is raised before a link is handled, and handling the link raises it again, hence
  // "present main" twice. The second link is not used.
  core::deeplink::on_second_instance(app, handle,
                                     {"/usr/bin/QuorvelSession", "--post-update", "quorvel-session://join/" + kSid,
                                      "quorvel-session://join/" + other});
  EXPECT_EQ(handle.notes,
            (std::vector<std::string>{"present main", "deep-link {\"sid\":\"" + kSid + "\"}", "present main"}));
  EXPECT_EQ(core::deeplink::take_deeplink(app), "{\"sid\":\"" + kSid + "\"}");
  handle.notes.clear();
  core::deeplink::on_second_instance(app, handle, {"/usr/bin/QuorvelSession", "--post-update"});
  EXPECT_EQ(handle.notes, std::vector<std::string>{"present main"});
  // A link of the scheme that is not a join link ends the walk without an effect.
  handle.notes.clear();
  // The link is the first argument here and still stops the walk, which shows that the search
  // begins at index 0 and does not skip a program name.
  core::deeplink::on_second_instance(app, handle, {"quorvel-session://open", "quorvel-session://join/" + kSid});
  EXPECT_EQ(handle.notes, std::vector<std::string>{"present main"});
  EXPECT_EQ(core::deeplink::take_deeplink(app), "null");
}

class Rejoin : public testing::PrivateHome {
 protected:
  std::string path() { return root() + "/rejoin.json"; }
};

TEST_F(Rejoin, WrittenForTheJoinedSessionAndFreshForFiveMinutes) {
  core::App app;
  core::deeplink::write_rejoin(app, path(), true, 1000);
  EXPECT_FALSE(std::filesystem::exists(path()));  // not in a session: nothing written

  qv_app::testing::install_joined(app, kSid, "Friday jam");
  const int64_t written = 1'700'000'000'000;
  core::deeplink::write_rejoin(app, path(), true, written);
  // Keys come out in sorted order. The time is stored in the file but left out of the reply.
  EXPECT_EQ(slurp(path()), R"({"share":true,"sid":")" + kSid + R"(","title":"Friday jam","ts":1700000000000})");
  // The age must stay below 300,000 ms: 299,999 is accepted, and 300,000 further down gives null
  // but still deletes the file.
  EXPECT_EQ(core::deeplink::take_rejoin(path(), written + 299'999),
            R"({"share":true,"sid":")" + kSid + R"(","title":"Friday jam"})");
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(core::deeplink::take_rejoin(path(), written), "null");  // consumed

  core::deeplink::write_rejoin(app, path(), false, written);
  EXPECT_EQ(core::deeplink::take_rejoin(path(), written + 300'000), "null");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(Rejoin, StaleOrMalformedRecordsGiveNullAndAreDeleted) {
  const int64_t now = 1'000'000;
  const std::string sid = "\"sid\":\"" + kSid + "\"";
  struct Case {
    std::string file;
    std::string reply;
  };
  // With now at 1,000,000, the time 999000.5 would be fresh by age, so it is refused for not being
  // an integer. The long title has 125 letters x and five é, 130 characters, and keeps the first
  // 120.
  const Case cases[] = {
      {"not json", "null"},
      {"[1,2]", "null"},
      {"{" + sid + "}", "null"},                       // no time
      {"{" + sid + ",\"ts\":-1}", "null"},             // negative
      {"{" + sid + ",\"ts\":999000.5}", "null"},       // a fraction
      {"{" + sid + ",\"ts\":1e3}", "null"},            // an exponent
      {"{\"sid\":\"short\",\"ts\":1000000}", "null"},  // not a session id
      {"{\"sid\":7,\"ts\":1000000}", "null"},
      // In the future: age 0. A title that is not text is empty; a share that is not a bool
      // is false; a long title is cut by characters.
      {"{" + sid + ",\"ts\":5000000,\"title\":3,\"share\":\"yes\"}",
       R"({"share":false,"sid":")" + kSid + R"(","title":""})"},
      {"{" + sid + ",\"ts\":1000000,\"title\":\"" + std::string(125, 'x') +
           "\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\"}",
       R"({"share":false,"sid":")" + kSid + R"(","title":")" + std::string(120, 'x') + R"("})"},
  };
  for (const Case& c : cases) {
    spit(path(), c.file);
    EXPECT_EQ(core::deeplink::take_rejoin(path(), now), c.reply) << c.file;
    EXPECT_FALSE(std::filesystem::exists(path())) << c.file;
  }
}

TEST(Relaunch, StartsItselfAgainAfterThisProcessAndExits) {
  RecordingHandle handle;
  std::vector<std::string> started;
  // The process starter is passed in, so nothing is launched; the lambda keeps the argument list,
  // which repeats the program path as its first entry.
  core::deeplink::relaunch(
      handle,
      [&](const std::string& exe, const std::vector<std::string>& args) -> std::expected<void, std::string> {
        started = args;
        EXPECT_EQ(exe, args[0]);
        return {};
      });
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0], core::deeplink::self_exe());
  EXPECT_TRUE(std::filesystem::exists(started[0]));
  EXPECT_EQ(started[1], "--relaunch-after");
  // The new process waits on this id, so it has to be that of the process about to quit.
  EXPECT_EQ(started[2], std::to_string(::getpid()));
  EXPECT_EQ(handle.notes, std::vector<std::string>{"exit 0"});

  // A start that fails still quits.
  handle.notes.clear();
  core::deeplink::relaunch(
      handle, [](const std::string&, const std::vector<std::string>&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no"));
      });
  EXPECT_EQ(handle.notes, std::vector<std::string>{"exit 0"});
}

TEST(Relaunch, TheNewProcessWaitsForTheOldOneAtMostFiftyTimes) {
  int polls = 0, pauses = 0;
  std::vector<std::string> args = {"prog", "--relaunch-after", "4242", "quorvel-session://join/" + kSid};
  // The argument list is edited in place: the option and its id are removed, leaving the program
  // and the link. The callback answers true while the old process runs; three times true and then
  // false give three pauses.
  core::deeplink::wait_for_predecessor(
      args,
      [&](int64_t pid) {
        EXPECT_EQ(pid, 4242);
        return ++polls <= 3;  // ends after three looks
      },
      [&] { ++pauses; });
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(args, (std::vector<std::string>{"prog", "quorvel-session://join/" + kSid}));

  pauses = 0;
  args = {"prog", "--relaunch-after", "17"};
  core::deeplink::wait_for_predecessor(
      args, [](int64_t) { return true; }, [&] { ++pauses; });
  // A predecessor that does not end is given up on after 50 pauses, with the option removed as
  // usual.
  EXPECT_EQ(pauses, 50);
  EXPECT_EQ(args, std::vector<std::string>{"prog"});

  // Neither "x1" nor "-5" is looked up as a process, yet option and value are still removed. The
  // loop variable is a copy because the call changes it.
  for (std::vector<std::string> other : {std::vector<std::string>{"prog", "--relaunch-after", "x1"},
                                         std::vector<std::string>{"prog", "--relaunch-after", "-5"}}) {
    core::deeplink::wait_for_predecessor(
        other,
        [](int64_t) -> bool {
          ADD_FAILURE();
          return true;
        },
        [] {});
    EXPECT_EQ(other, std::vector<std::string>{"prog"});
  }
  // The option counts just directly after the program name; further back it is left alone, so the
  // four entries remain.
  args = {"prog", "x", "--relaunch-after", "17"};
  core::deeplink::wait_for_predecessor(
      args,
      [](int64_t) -> bool {
        ADD_FAILURE();
        return true;
      },
      [] {});
  EXPECT_EQ(args.size(), 4u);
}

}  // namespace
}  // namespace qv_app
