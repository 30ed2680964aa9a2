/*
 * Checks how plug-in bundles are found, compared, installed and cleaned up across the system
 * folders, the user's home and the copy shipped with the app. Tests lay out small bundles in the
 * fixture's places, and the step that needs root goes through a fake pkexec whose exit status they
 * choose. The same places feed the status reply, which weighs the installed, shipped, loaded and
 * announced versions to pick its advice. One test starts a real process, because finding a DAW
 * that holds the plug-in open depends on running programs.
 */
#include "app/update/update_setup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "app/update/commands.hpp"
#include "base/seams.hpp"
#include "app/update_fixture.hpp"

// POSIX leaves it to the program to declare this variable. It hands the test's own environment to
// the spawned child.
extern char** environ;

namespace qv_app::testing {
namespace {

using nlohmann::json;

class Plugins : public UpdateFixture {
 protected:
  const update::setup::PluginPlaces& places() const { return env_.places; }
  fs::path sys_vst3() const { return places().system_vst3 / "QuorvelSession.vst3"; }
  fs::path sys_clap() const { return places().system_clap / "QuorvelSession.clap"; }
  // Needs a home to be set: after home.reset() this and the CLAP path below must not be called, as
  // they would read an empty optional.
  fs::path user_vst3() const { return *places().home / ".vst3" / "QuorvelSession.vst3"; }
  fs::path user_clap() const { return *places().home / ".clap" / "QuorvelSession.clap"; }
  void ship(const std::string& version) {
    make_bundle(places().shipped / "QuorvelSession.vst3", version);
    make_bundle(places().shipped / "QuorvelSession.clap", version);
  }
  update::setup::AdminRunner runner() const { return {pkexec_}; }
};

TEST_F(Plugins, VersionsAndCopies) {
  EXPECT_EQ(update::setup::installed_plugin_version(places()), "");
  EXPECT_TRUE(update::setup::plugin_copies(places()).empty());
  make_bundle(sys_vst3(), "1.4.0");
  make_bundle(user_clap(), "1.5.1");
  // A bundle whose version cannot be read is still listed as a copy, with an empty version, and
  // does not disturb the search for the highest one.
  spit((user_vst3() / "Contents" / "Info.plist").string(), "\xff\xfe not a text plist");
  ship("1.6.0");
  // The highest of the system and user copies wins, here 1.5.1 over 1.4.0. The shipped 1.6.0 is
  // not installed and does not count.
  EXPECT_EQ(update::setup::installed_plugin_version(places()), "1.5.1");
  EXPECT_EQ(update::setup::shipped_version(places()), "1.6.0");

  const auto copies = update::setup::plugin_copies(places());
  // System copies come before the user's, VST3 before CLAP, and the shipped one last. Both shipped
  // formats exist, but they give a single entry.
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(copies[0].path, sys_vst3().string());
  EXPECT_EQ(copies[0].version, "1.4.0");
  EXPECT_EQ(copies[1].path, user_vst3().string());
  EXPECT_EQ(copies[1].version, "");
  EXPECT_EQ(copies[2].path, user_clap().string());
  EXPECT_EQ(copies[3].path, (places().shipped / "QuorvelSession.vst3").string() + " (inside the app install)");
  EXPECT_EQ(copies[3].version, "1.6.0");

  // Without a home only the system's copies count.
  env_.places.home.reset();
  EXPECT_EQ(update::setup::installed_plugin_version(places()), "1.4.0");
}

TEST_F(Plugins, CopiesFollowLinksAndADanglingLinkIsNone) {
  fs::create_directories(places().system_clap);
  fs::create_symlink(root() + "/nowhere", sys_clap());  // dangling
  make_bundle(root() + "/real.vst3", "2.0.0");
  fs::create_directories(user_vst3().parent_path());
  fs::create_directory_symlink(root() + "/real.vst3", user_vst3());
  const auto copies = update::setup::plugin_copies(places());
  ASSERT_EQ(copies.size(), 1u);
  // The version is read through the link, while the path reported is the link's own.
  EXPECT_EQ(copies[0].path, user_vst3().string());
  EXPECT_EQ(copies[0].version, "2.0.0");
  EXPECT_EQ(update::setup::installed_plugin_version(places()), "2.0.0");
}

TEST_F(Plugins, InstallReplacesSystemCopiesThenRemovesTheUsersOwn) {
  make_bundle(user_vst3(), "1.0.0");
  make_bundle(user_clap(), "1.0.0");
  make_bundle(sys_vst3(), "1.0.0");
  // A file that the new bundle lacks. It has to be gone after the install, which shows that the
  // old folder is replaced and not merely copied over.
  spit((sys_vst3() / "stale.txt").string(), "old");

  // Without a shipped copy nothing is touched.
  const auto none = update::setup::install_plugins(places(), runner());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("This copy has no plugin inside.")) << none.error();
  EXPECT_FALSE(pkexec_ran());
  EXPECT_TRUE(fs::exists(user_vst3()));

  ship("1.6.0");
  // A cancelled or failed root step keeps the user's copies.
  for (const int status : {126, 1}) {
    // pkexec gives 126 when the user dismisses the password dialog; 1 is an ordinary failure. The
    // user's copies may go only once the system ones are in place, or a cancelled install would
    // leave no plug-in at all.
    fake_pkexec(status);
    EXPECT_FALSE(update::setup::install_plugins(places(), runner()));
    EXPECT_TRUE(fs::exists(user_vst3()));
    EXPECT_TRUE(fs::exists(user_clap()));
  }
  // The fake still answers with 1 from the last round, so this is the text for a failed step, not
  // for a cancelled one.
  EXPECT_EQ(update::setup::install_plugins(places(), runner()).error(), std::string(update::setup::kAdminFailed));

  // This time the system folders really change, so the checks below can read the new bundles
  // there.
  fake_pkexec(0, true);
  const auto v = update::setup::install_plugins(places(), runner());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, "1.6.0");
  EXPECT_EQ(update::setup::bundle_version(sys_vst3()), "1.6.0");
  EXPECT_EQ(update::setup::bundle_version(sys_clap()), "1.6.0");
  EXPECT_FALSE(fs::exists(sys_vst3() / "stale.txt"));
  EXPECT_FALSE(fs::exists(user_vst3()));
  EXPECT_FALSE(fs::exists(user_clap()));
  EXPECT_EQ(handed_script(), update::setup::plugins_script(places()));
}

TEST_F(Plugins, StartUpCleanUpKeepsLinksAndNeedsASystemCopy) {
  make_bundle(root() + "/elsewhere/QuorvelSession.vst3", "1.0.0");
  fs::create_directories(user_vst3().parent_path());
  fs::create_directory_symlink(root() + "/elsewhere/QuorvelSession.vst3", user_vst3());
  make_bundle(user_clap(), "1.0.0");

  update::setup::remove_user_plugin_copies(places());  // no system copy yet
  // Without a system copy the user's is the only plug-in there is, so it stays.
  EXPECT_TRUE(fs::exists(user_clap()));

  make_bundle(sys_vst3(), "1.6.0");
  update::setup::remove_user_plugin_copies(places());
  // One system copy in either format is enough: the user's CLAP goes although only a VST3 is
  // installed system-wide.
  EXPECT_FALSE(fs::exists(user_clap()));
  EXPECT_TRUE(fs::is_symlink(user_vst3()));

  // The install removes the link itself, not what it points at.
  ship("1.6.0");
  fake_pkexec(0, true);
  ASSERT_TRUE(update::setup::install_plugins(places(), runner()));
  // symlink_status looks at the link itself, so a link left behind would show up even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(user_vst3())));
  EXPECT_TRUE(fs::exists(root() + "/elsewhere/QuorvelSession.vst3/Contents/Info.plist"));
}

TEST_F(Plugins, DawNames) {
  // Known programs are matched whatever their case and whatever version follows the name. Others
  // come back trimmed but otherwise as they are, so "Ardour8" keeps its digit.
  const std::pair<const char*, const char*> cases[] = {
      {"REAPER", "REAPER"},
      {"reaper", "REAPER"},
      {"Ableton Live 12 Suite", "Ableton Live"},
      {"Cubase14", "Cubase"},
      {"AUHostingService", "Logic Pro or GarageBand"},
      {"  Ardour8 \n", "Ardour8"},
      {"Bitwig Studio", "Bitwig Studio"},
  };
  for (const auto& [process, name] : cases) EXPECT_EQ(update::setup::daw_name(process), name) << process;
}

// A real process that has the plug-in's file mapped: a copy of sleep, named as a DAW,
// serving as the VST3 bundle's library.
TEST_F(Plugins, DawsHoldingACopyOpen) {
  EXPECT_TRUE(update::setup::daws_with_plugin(places()).empty());
  const fs::path exe = sys_vst3() / "Contents" / "x86_64-linux" / "reaper";
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/sleep", exe);
  EXPECT_TRUE(update::setup::daws_with_plugin(places()).empty());  // nobody runs it

  std::string path = exe.string();
  // The child sleeps for 30 seconds at most, so it ends by itself if the test dies before killing
  // it.
  char* argv[] = {path.data(), const_cast<char*>("30"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  // The mapping exists once the child has started executing; a safety cap only.
  std::vector<std::string> names;
  // Looks up to 500 times, 10 ms apart, so about five seconds plus the time of the searches.
  for (int i = 0; i < 500 && names.empty(); ++i) {
    names = update::setup::daws_with_plugin(places());
    if (names.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Compared only after the child has been killed and reaped, so a mismatch leaves no process
  // behind.
  EXPECT_EQ(names, std::vector<std::string>{"REAPER"});
}

TEST_F(Plugins, StatusReply) {
  json r = update::plugin_status(env_, std::nullopt);
  EXPECT_EQ(r.dump(), R"({"advice":"not_installed","advice_version":"","bundled":"","installed":"","loaded":"",)"
                      R"("restart_daw":false,"seen_ms":null})");

  make_bundle(sys_vst3(), "1.4.0");
  ship("1.5.0");
  r = update::plugin_status(env_, std::nullopt);
  EXPECT_EQ(r["installed"], "1.4.0");
  EXPECT_EQ(r["bundled"], "1.5.0");
  EXPECT_EQ(r["advice"], "install_bundled");
  EXPECT_EQ(r["advice_version"], "1.5.0");

  // A DAW still running an older copy than the one installed.
  make_bundle(sys_vst3(), "1.5.0");
  // A report 9999 ms old still counts as loaded, while at 10000 ms, tried below, it is dropped.
  // Loaded 1.4.0 against installed 1.5.0 calls for a restart of the DAW.
  seen_ = {{"daw", "REAPER"}, {"mode", "send"}, {"seen_ms", 9999}, {"ver", "1.4.0"}};
  r = update::plugin_status(env_, std::nullopt);
  EXPECT_EQ(r["loaded"], "1.4.0");
  EXPECT_EQ(r["advice"], "restart_daw");
  EXPECT_EQ(r["restart_daw"], true);
  EXPECT_EQ(r["daw"], "REAPER");
  seen_["seen_ms"] = 10000;
  EXPECT_EQ(update::plugin_status(env_, std::nullopt)["loaded"], "");

  // Without an installed copy the last update's version counts.
  fs::remove_all(sys_vst3());
  spit(dir() + "/plugin-version.txt", " 1.5.0\n");
  // The surrounding space and line break in the file are trimmed away.
  EXPECT_EQ(update::plugin_version_path(env_), "1.5.0");
  spit(dir() + "/manifest-plugin.txt", "1.7.0");
  r = update::plugin_status(env_, std::nullopt);
  // The announced 1.7.0 is above both the remembered and the shipped 1.5.0, so installing the
  // shipped copy would not be enough.
  EXPECT_EQ(r["advice"], "download");
  EXPECT_EQ(r["advice_version"], "1.7.0");
}

}  // namespace
}  // namespace qv_app::testing
