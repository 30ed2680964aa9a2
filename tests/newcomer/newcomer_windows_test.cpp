// The newcomer's path in the real program's windows: what `scripts/run` and
// `scripts/run --second` start, each instance driven through its pages by WebKitGTK's own
// WebDriver, on a private X server and a private sound server. The two sign in, one
// creates a session and the other joins it from the lobby, as a person would click.
#include <gtest/gtest.h>

#include <string>

#include "newcomer/two_windows.hpp"
#include "qv_platform/xvfb.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using qv_test::Member;
using qv_test::TwoWindows;
using Json = nlohmann::json;

class NewcomerWindows : public ::testing::Test {
 protected:
  qv_test::TempDir tmp_;
  TwoWindows stand_{tmp_.path()};
};

TEST_F(NewcomerWindows, TwoInstancesSignInCreateAndJoinThroughTheirPages) {
  ASSERT_TRUE(qv_test::start_xvfb()) << "Xvfb cannot run";
  // A desktop as people have it: a window manager frames and stacks the two windows.
  qv_test::WindowManager wm;
  ASSERT_TRUE(wm.ok()) << "openbox cannot run";
  ASSERT_TRUE(stand_.start_pulse()) << stand_.log_of("pulse.log");
  ASSERT_TRUE(stand_.start_stack()) << stand_.log_of("stack.log");

  Member& ada = stand_.start_member("Ada Local", 1, "mic_a", "out_a");
  ASSERT_TRUE(stand_.start_program(ada)) << ada.wd->error() << stand_.log_of("driver-1.log");
  Member& bea = stand_.start_member("Bea Local", 2, "mic_b", "out_b");
  ASSERT_TRUE(stand_.start_program(bea)) << bea.wd->error() << stand_.log_of("driver-2.log");

  // Signing in: the local service approves each pairing at once; one at a time, so the
  // first pairing is Ada's.
  for (Member* m : {&ada, &bea}) {
    const std::string failed = TwoWindows::sign_in(*m);
    ASSERT_EQ(failed, "");
  }
  // Ada creates a session and joins it; Bea finds it in her lobby and joins; each sees
  // the other by name.
  const std::string failed = TwoWindows::meet(ada, bea, "Newcomer jam");
  ASSERT_EQ(failed, "");
}

}  // namespace
