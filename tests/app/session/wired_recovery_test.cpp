// Recordings a crash left unfinished, as the running program finds them: the program is
// started as a child process in a private home holding a movie whose header was never
// written (its sample index beside it), and quits at once; the movie it leaves behind
// plays, and the index is gone.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/home.hpp"
#include "qv_engine/rec/mov.hpp"
#include "qv_engine/rec/rec_helper.hpp"

namespace qv_app {
namespace {

namespace fs = std::filesystem;

class WiredRecovery : public testing::PrivateHome {
 protected:
  // Runs the program headless until it quits by itself; its exit status, or -1.
  int run_program() {
    std::vector<std::string> env = {"HOME=" + root(), "XDG_RUNTIME_DIR=" + root() + "/run", "QV_HEADLESS_QUIT=1"};
    for (const char* pass : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    std::string program = QV_APP_PROGRAM;
    std::vector<char*> argv = {program.data(), nullptr}, envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, QV_APP_PROGRAM, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(WiredRecovery, AMovieACrashLeftIsCompletedWhenTheProgramStarts) {
  // The recording folder as this home's program names it.
  const std::string folder = root() + "/Music/Quorvel Session/2026-01-02 03-04 Jam";
  fs::create_directories(folder);
  const std::string movie = folder + "/2026-01-02 03-04 Jam.mov";
  {
    auto w = qv_engine::rec::MovWriter::create(movie, 48000);
    ASSERT_TRUE(w);
    std::vector<float> half(48000, 0.1f);  // half a second of stereo
    ASSERT_TRUE(w->audio(half));
  }  // dropped unfinished, as a crash leaves it
  ASSERT_TRUE(fs::exists(movie + ".qvidx"));
  EXPECT_TRUE(rec_test::probe_stream(movie, 0).empty()) << "the movie plays before the repair";

  ASSERT_EQ(run_program(), 0);
  EXPECT_FALSE(fs::exists(movie + ".qvidx"));
  const auto sound = rec_test::probe_stream(movie, 0);
  ASSERT_EQ(sound.count("duration"), 1u) << "the movie does not play";
  EXPECT_NEAR(std::stod(sound.at("duration")), 0.5, 1e-6);
}

}  // namespace
}  // namespace qv_app
