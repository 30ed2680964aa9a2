// An idle session: two members joined through their pages (the real program in its
// windows on a private X server with a window manager, the local stand-ins, a private
// sound server on null sinks), nothing shared, nobody talking. Measured over 10 s after
// the session settled: each instance's CPU in per cent of one core, for the program (the
// core) and for its web process. The goal is under 3 % each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "newcomer/two_windows.hpp"
#include "qv_platform/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using qv_test::Member;
using qv_test::TwoWindows;

// CPU seconds (user + system) of a process, 0 when it is gone.
double cpu_s(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The web process the program started (0 without windows).
pid_t web_process(pid_t program) {
  for (pid_t c : qv_test::children_of(program)) {
    std::ifstream comm("/proc/" + std::to_string(c) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("WebKitWebProces")) return c;
  }
  return 0;
}

void BM_IdleJoinedSessionOfTwo(benchmark::State& state) {
  if (!qv_test::start_xvfb()) return state.SkipWithError("Xvfb is not available");
  qv_test::WindowManager wm;
  const fs::path dir = fs::temp_directory_path() / ("qv-idle-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  double core[2] = {0, 0}, web[2] = {0, 0};
  for (auto _ : state) {
    TwoWindows stand(dir);
    if (!stand.start_pulse()) return state.SkipWithError("pulseaudio cannot run");
    if (!stand.start_stack()) return state.SkipWithError("the local stand-ins did not start");
    Member& ada = stand.start_member("Ada Local", 1, "mic_a", "out_a");
    if (!stand.start_program(ada)) return state.SkipWithError(("ada: " + ada.wd->error()).c_str());
    Member& bea = stand.start_member("Bea Local", 2, "mic_b", "out_b");
    if (!stand.start_program(bea)) return state.SkipWithError(("bea: " + bea.wd->error()).c_str());
    for (Member* m : {&ada, &bea})
      if (const std::string failed = TwoWindows::sign_in(*m); !failed.empty())
        return state.SkipWithError(failed.c_str());
    if (const std::string failed = TwoWindows::meet(ada, bea, "Idle jam"); !failed.empty())
      return state.SkipWithError(failed.c_str());
    // The join's own work (the pages' first drawing, the devices opening) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const pid_t pids[2][2] = {{TwoWindows::program_pid(ada), web_process(TwoWindows::program_pid(ada))},
                              {TwoWindows::program_pid(bea), web_process(TwoWindows::program_pid(bea))}};
    double c0[2][2];
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) c0[i][j] = pids[i][j] ? cpu_s(pids[i][j]) : 0;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int i = 0; i < 2; ++i) {
      core[i] = pids[i][0] ? (cpu_s(pids[i][0]) - c0[i][0]) / wall : 0;
      web[i] = pids[i][1] ? (cpu_s(pids[i][1]) - c0[i][1]) / wall : 0;
    }
    state.SetIterationTime(wall);
  }
  fs::remove_all(dir);
  state.counters["ada_core_cpu_pct"] = core[0] * 100;
  state.counters["ada_web_cpu_pct"] = web[0] * 100;
  state.counters["bea_core_cpu_pct"] = core[1] * 100;
  state.counters["bea_web_cpu_pct"] = web[1] * 100;
}
BENCHMARK(BM_IdleJoinedSessionOfTwo)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
