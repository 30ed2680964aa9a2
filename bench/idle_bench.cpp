// An idle session: two members joined through their pages (the real program in its
// windows on a private X server with a window manager, the local stand-ins, a private
// sound server on null sinks), nothing shared, nobody talking. Measured over 10 s after
// the session settled: each instance's CPU in per cent of one core, for the program (the
// core) and for its web process. Beside it, over the same seconds, the peer's idle
// client: a Jamulus client pair on a JACK dummy server (where the packages are), which
// codes and sends its sound all the time; the row compares one member (program + web
// process) with one such client. The goal is below the peer and below 5 % of a core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/jamulus_pair.hpp"
#include "bench/side_rows.hpp"
#include "newcomer/two_windows.hpp"
#include "qv_platform/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using qv_test::Member;
using qv_test::TwoWindows;

// CPU seconds (user + system) of a /proc stat file: a process, or one of its threads
// (`comm` gets its name); 0 when it is gone.
double cpu_of_stat(const std::string& path, std::string* comm = nullptr) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  if (comm) {
    const size_t open = line.find('(');
    *comm = open < close ? line.substr(open + 1, close - open - 1) : "";
  }
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double cpu_s(pid_t pid) { return cpu_of_stat("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of each thread of a process, by thread id, with the thread's name.
struct ThreadCpu {
  std::string name;
  double s = 0;
  uint64_t wakes = 0;     // voluntary switches: one per sleep, so about one per wake-up
  uint64_t preempts = 0;  // involuntary switches: taken off a core while busy (the busier the machine, the more)
};

void switches_of(const fs::path& task, ThreadCpu& t) {
  std::ifstream f(task / "status");
  for (std::string line; std::getline(f, line);) {
    uint64_t* into = line.starts_with("voluntary_ctxt_switches:")      ? &t.wakes
                     : line.starts_with("nonvoluntary_ctxt_switches:") ? &t.preempts
                                                                       : nullptr;
    if (into) *into = std::stoull(line.substr(line.find(':') + 1));
  }
}
std::map<pid_t, ThreadCpu> thread_cpu(pid_t pid) {
  std::map<pid_t, ThreadCpu> out;
  std::error_code ec;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/task";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ThreadCpu t;
    t.s = cpu_of_stat((it->path() / "stat").string(), &t.name);
    switches_of(it->path(), t);
    out[pid_t(std::stol(it->path().filename().string()))] = t;
  }
  return out;
}

// Where a process's CPU went between two samples: per thread name (threads of one name
// summed, with their count), in per cent of one core, the busiest first; then each busy
// thread (oldest first within a name) as share@wake-ups+preemptions per second. The two
// are apart because a thread that paints for tens of milliseconds at a time on a loaded
// machine is taken off its core many times per piece of work: counted together they look
// like a thread woken 150 times a second.
std::string thread_breakdown(const std::map<pid_t, ThreadCpu>& before, const std::map<pid_t, ThreadCpu>& after,
                             double wall_s) {
  struct Row {
    double pct = 0;
    int n = 0;
    std::string each;
  };
  std::map<std::string, Row> by_name;
  for (const auto& [tid, t] : after) {  // by thread id: the oldest first
    const auto b = before.find(tid);
    const double pct = (t.s - (b == before.end() ? 0 : b->second.s)) / wall_s * 100;
    const double wakes = double(t.wakes - (b == before.end() ? 0 : b->second.wakes)) / wall_s;
    const double preempts = double(t.preempts - (b == before.end() ? 0 : b->second.preempts)) / wall_s;
    Row& r = by_name[t.name];
    r.pct += pct;
    ++r.n;
    char one[80];
    std::snprintf(one, sizeof one, "%s%.1f%%@%.0f/s+%.0f/s", r.each.empty() ? "" : " ", pct, wakes, preempts);
    r.each += one;
  }
  std::vector<std::pair<std::string, Row>> rows(by_name.begin(), by_name.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.pct > b.second.pct; });
  std::string out;
  for (const auto& [name, r] : rows) {
    if (r.pct < 0.05) break;
    char row[96];
    // Threads of one name as "namexN" (a string built with + here trips GCC 12's -Wrestrict at -O3).
    if (r.n > 1) std::snprintf(row, sizeof row, " %sx%d %.1f%%", name.c_str(), r.n, r.pct);
    else std::snprintf(row, sizeof row, " %s %.1f%%", name.c_str(), r.pct);
    out += row;
    if (r.pct >= 1.0 && r.n <= 4) out += " (" + r.each + ")";
  }
  return out.empty() ? " (nothing measurable)" : out;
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

// What the main page hears and asks while idle: the core's events and the page's calls
// by name, counted from the start of the measurement.
constexpr const char* kPageProbe = R"js(
  const c = window.__qvIdle = { events: {}, calls: {}, frames: {}, timeouts: {}, mutations: {} };
  // Who asks for display frames and short timers, by the first page frame of the stack.
  const where = () => {
    const line = (new Error().stack || '').split('\n').slice(2).find((l) => /\.js/.test(l)) || '?';
    return line.replace(/^.*\//, '').replace(/\)$/, '');
  };
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => { const w = where(); c.frames[w] = (c.frames[w] || 0) + 1; return raf(fn); };
  const st = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...a) => { const w = where(); c.timeouts[w] = (c.timeouts[w] || 0) + 1; return st(fn, ms, ...a); };
  // What the page changes, by the nearest element with an id.
  new MutationObserver((list) => {
    for (const m of list) {
      let e = m.target.nodeType === 1 ? m.target : m.target.parentElement;
      while (e && !e.id) e = e.parentElement;
      const k = (e ? e.id : '?') + ':' + m.type + (m.attributeName ? '.' + m.attributeName : '');
      c.mutations[k] = (c.mutations[k] || 0) + 1;
    }
  }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  const ev = window.__qvShellEvent;
  window.__qvShellEvent = (n, p) => { c.events[n] = (c.events[n] || 0) + 1; return ev(n, p); };
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
  if (h) {
    const post = h.postMessage.bind(h);
    h.postMessage = (m) => { c.calls[m.cmd] = (c.calls[m.cmd] || 0) + 1; return post(m); };
  }
  return true;)js";
// The counts, and the animations running on the page (each asks for frames).
constexpr const char* kPageReport = R"js(
  const running = document.getAnimations().filter((a) => a.playState === 'running')
    .map((a) => (a.animationName || a.transitionProperty || 'script') + ' on ' +
      (a.effect && a.effect.target ? (a.effect.target.id || a.effect.target.className || a.effect.target.tagName) : '?'));
  return { ...(window.__qvIdle || {}), running };)js";

void BM_IdleJoinedSessionOfTwo(benchmark::State& state) {
  if (!qv_test::start_xvfb()) return state.SkipWithError("Xvfb is not available");
  qv_test::WindowManager wm;
  const fs::path dir = fs::temp_directory_path() / ("qv-idle-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  double core[2] = {0, 0}, web[2] = {0, 0}, peer[2] = {0, 0};
  for (auto _ : state) {
    bench::JamulusPair jamulus;
    const std::string no_peer = jamulus.start(dir / "jamulus");
    if (!no_peer.empty()) std::printf("peer: %s\n", no_peer.c_str());
    TwoWindows stand(dir);
    if (const std::string failed = stand.two_in_a_session("Idle jam"); !failed.empty())
      return state.SkipWithError(failed.c_str());
    Member& ada = *stand.members()[0];
    Member& bea = *stand.members()[1];
    // The join's own work (the pages' first drawing, the devices opening) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const pid_t pids[2][2] = {{TwoWindows::program_pid(ada), web_process(TwoWindows::program_pid(ada))},
                              {TwoWindows::program_pid(bea), web_process(TwoWindows::program_pid(bea))}};
    double c0[2][2];
    for (Member* m : {&ada, &bea}) m->wd->run(kPageProbe);
    std::map<pid_t, ThreadCpu> threads0[2][2], peer_threads0[2];
    const pid_t peer_pids[2] = {jamulus.client(0), jamulus.client(1)};
    double p0[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) {
        c0[i][j] = pids[i][j] ? cpu_s(pids[i][j]) : 0;
        if (pids[i][j]) threads0[i][j] = thread_cpu(pids[i][j]);
      }
      p0[i] = peer_pids[i] ? cpu_s(peer_pids[i]) : 0;
      if (peer_pids[i]) peer_threads0[i] = thread_cpu(peer_pids[i]);
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int i = 0; i < 2; ++i) {
      core[i] = pids[i][0] ? (cpu_s(pids[i][0]) - c0[i][0]) / wall : 0;
      web[i] = pids[i][1] ? (cpu_s(pids[i][1]) - c0[i][1]) / wall : 0;
      peer[i] = peer_pids[i] ? (cpu_s(peer_pids[i]) - p0[i]) / wall : 0;
    }
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    const double member = (core[0] + web[0] + core[1] + web[1]) / 2 * 100;
    const double peer_client = (peer[0] + peer[1]) / 2 * 100;
    std::printf("per member %.1f %% (goal below 5 %%), peer client %.1f %%, load %.1f\n", member, peer_client,
                load);
    for (int i = 0; i < 2; ++i)
      if (peer_pids[i])
        std::printf("peer %c threads:%s\n", "ab"[i],
                    thread_breakdown(peer_threads0[i], thread_cpu(peer_pids[i]), wall).c_str());
    if (peer_pids[0] && peer_pids[1])
      bench::SideRows::add("idle member CPU, program + web vs a Jamulus client", member, peer_client, "%");
    // Which threads the figures are made of, for finding what an idle session still does.
    static const char* const kWho[2] = {"ada", "bea"};
    static const char* const kWhat[2] = {"core", "web"};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        if (pids[i][j])
          std::printf("%s %s threads:%s\n", kWho[i], kWhat[j],
                      thread_breakdown(threads0[i][j], thread_cpu(pids[i][j]), wall).c_str());
    for (int i = 0; i < 2; ++i)
      std::printf("%s page: %s\n", kWho[i], (i == 0 ? ada : bea).wd->run(kPageReport).dump().c_str());
    state.SetIterationTime(wall);
  }
  fs::remove_all(dir);
  state.counters["ada_core_cpu_pct"] = core[0] * 100;
  state.counters["ada_web_cpu_pct"] = web[0] * 100;
  state.counters["bea_core_cpu_pct"] = core[1] * 100;
  state.counters["bea_web_cpu_pct"] = web[1] * 100;
  state.counters["peer_client_cpu_pct"] = (peer[0] + peer[1]) / 2 * 100;
}
BENCHMARK(BM_IdleJoinedSessionOfTwo)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
