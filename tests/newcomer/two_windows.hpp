#pragma once
// Two instances of the real program in their windows, as `scripts/run` and `scripts/run
// --second` start them, each driven through its pages by WebKitGTK's own WebDriver: the
// local stand-ins (qv-local-stack) on loopback, a private sound server with a null sink
// per microphone and per output, and the steps a newcomer takes to meet (sign in, create,
// join). The X server is the caller's (DISPLAY). Used by the newcomer's tests and the idle
// session benchmark.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "newcomer/steps.hpp"
#include "newcomer/webdriver.hpp"

extern char** environ;

namespace qv_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The processes `pid` started (from /proc), oldest first.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (long c; in >> c;) out.push_back(pid_t(c));
  return out;
}

// A child process in a process group of its own, ended (group and all) with the test.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& log, int out_fd = -1, int in_fd = -1) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv(*e);
      const std::string key = kv.substr(0, kv.find('='));
      if (!env.contains(key)) envs.push_back(kv);
    }
    for (const auto& [k, v] : env)
      if (v != "\x01") envs.push_back(k + "=" + v);  // "\x01": left out
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, &at, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }
  // Asks the group to end; one that has not ended when the grace has passed (a driver
  // still starting its program on a busy machine) is killed, so ending never hangs.
  void end() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    const int fd = int(syscall(SYS_pidfd_open, pid_, 0));
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kGraceMs) <= 0) kill(-pid_, SIGKILL);
      close(fd);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    kill(-pid_, SIGKILL);  // whatever of the group is left
    pid_ = -1;
  }

 private:
  static constexpr int kGraceMs = 5'000;
  pid_t pid_ = -1;
};

// Checks `done` every 100 ms, at most `limit` (a safety cap). For what lies outside the
// pages (a socket appearing, a driver answering); a page's own changes are waited for with
// Member::wait_js.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A free port on loopback, for TCP (SOCK_STREAM) or UDP (SOCK_DGRAM).
inline uint16_t free_port(int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// qv-local-stack as `scripts/run` starts it; its environment lines until "ready".
struct Stack {
  std::unique_ptr<Child> proc;
  std::map<std::string, std::string> env;
  int in_wr = -1;
  bool start(const std::string& log) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    // Its standard input is a pipe we hold: closing it ends the stand-ins.
    proc = std::make_unique<Child>(std::vector<std::string>{std::string(QV_BINARY_DIR) + "/qv-local-stack"},
                                   std::map<std::string, std::string>{}, log, out[1], in[0]);
    close(in[0]);
    close(out[1]);
    in_wr = in[1];
    FILE* lines = fdopen(out[0], "r");
    char buf[4096];
    bool ready = false;
    while (lines && std::fgets(buf, sizeof buf, lines)) {
      std::string line(buf);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      if (line == "ready") {
        ready = true;
        break;
      }
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        value = value.substr(1, value.size() - 2);
      env[line.substr(0, eq)] = value;
    }
    if (lines) std::fclose(lines);
    return ready;
  }
  ~Stack() {
    if (in_wr >= 0) close(in_wr);
  }
};

// The longest any one wait for a page may last: a ceiling that ends a hang, far above what a
// step takes on a machine busy with other work.
constexpr std::chrono::seconds kPageCeiling = 240s;

// The page-side half of a wait (the condition's body goes between kWaitHead and kWaitTail):
// the condition is a function body over the call's arguments that returns true once the
// awaited thing is there. It is tried at once (unless `fresh`), again after each change of
// the page (a DOM mutation: the core's states and events all end in one), and each second
// as a backstop for what changes without one (layout, a canvas, a rate over time). The
// answer, {met, checks}, comes within `slice_ms`, so a wait never outlives the driver's
// script limit; the caller asks again until its ceiling.
constexpr const char* kWaitHead = R"js(
  const done = arguments[arguments.length - 1];
  const fresh = arguments[arguments.length - 2];
  const sliceMs = arguments[arguments.length - 3];
  const args = Array.prototype.slice.call(arguments, 0, -3);
  const test = function () {
)js";
constexpr const char* kWaitTail = R"js(
  };
  let over = false, queued = false, checks = 0;
  const observer = new MutationObserver(() => { if (!queued) { queued = true; setTimeout(check, 0); } });
  const backstop = setInterval(check, 1000);
  const giveUp = setTimeout(() => finish(false), sliceMs);
  function finish(met) {
    if (over) return;
    over = true;
    observer.disconnect();
    clearInterval(backstop);
    clearTimeout(giveUp);
    done({ met, checks });
  }
  function check() {
    queued = false;
    if (over) return;
    checks++;
    let v = false;
    try { v = test.apply(null, args); } catch (e) { v = false; }
    if (v === true) finish(true);
  }
  observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  if (!fresh) check();
)js";

// Whether the element `arguments[0]` would take a click: there, shown, enabled and not
// covered where the driver clicks it (its middle; one outside the window is scrolled to).
constexpr const char* kClickable = R"js(
  const e = document.querySelector(arguments[0]);
  if (!e || e.disabled || e.closest('[inert]')) return false;
  const r = e.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return false;
  const x = r.x + r.width / 2, y = r.y + r.height / 2;
  if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return true;
  const at = document.elementFromPoint(x, y);
  return !!at && (at === e || e.contains(at));
)js";

// One person at one instance of the program: its profile, its driver, its pages.
struct Member {
  std::string name;
  fs::path home;
  uint16_t port = 0;
  std::unique_ptr<Child> driver;
  std::unique_ptr<WebDriver> wd;

  // The page's text of the element `id` ("" when there is none).
  std::string text(const std::string& id) {
    const Json v =
        wd->run("const e = document.getElementById(arguments[0]); return e ? e.innerText : ''", Json::array({id}));
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  bool wait_text(const std::string& id, const std::string& part, std::chrono::seconds ceiling = kPageCeiling) {
    return wait_js(
        "const e = document.getElementById(arguments[0]);"
        "return !!e && e.innerText.includes(arguments[1])",
        Json::array({id, part}), ceiling);
  }

  std::string view() {
    const Json v = wd->run("return document.body.dataset.view || ''");
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  bool js_true(const std::string& script) { return wd->run(script) == Json(true); }

  // Waits in the page until `script` (a function body over `args`) returns true; see
  // kWaitHead. `fresh`: only a change after the call counts. False at the ceiling or when
  // the driver fails for good (its error in wd->error()).
  bool wait_js(const std::string& script, const Json& args, std::chrono::seconds ceiling = kPageCeiling,
               bool fresh = false) {
    const std::string whole = std::string(kWaitHead) + script + kWaitTail;
    const auto end = std::min(std::chrono::steady_clock::now() + ceiling, wd->give_up_at());
    for (int errors = 0;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      const int64_t slice_ms = std::min<int64_t>(left.count(), 20'000);
      Json a = args;
      a.push_back(slice_ms);
      a.push_back(fresh);
      const Json v = wd->run_async(whole, a, int(slice_ms / 1000) + WebDriver::kHangCapS);
      if (v.is_object() && v.value("met", false)) return true;
      if (v.is_object()) continue;
      // The driver failed the call: a script that cannot run fails for good; a page
      // between two loads is asked again once it has had a moment.
      if (wd->error().find("javascript error") != std::string::npos || ++errors > 20) return false;
      std::this_thread::sleep_for(250ms);
    }
  }
  bool wait_js(const std::string& script, std::chrono::seconds ceiling = kPageCeiling) {
    return wait_js(script, Json::array(), ceiling);
  }
  // Clicks `css` once the page shows it ready for a click. A click the driver still
  // refuses (the page changed in between) is tried again after the page's next change.
  bool click_when_there(const std::string& css, std::chrono::seconds ceiling = kPageCeiling) {
    const auto end = std::min(std::chrono::steady_clock::now() + ceiling, wd->give_up_at());
    for (bool fresh = false;; fresh = true) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now());
      if (left <= 0s || !wait_js(kClickable, Json::array({css}), left, fresh)) return false;
      if (wd->click(css)) return true;
    }
  }
};

// The stand of two windows: files under `dir`, the stand-ins, the sound server, the
// members. Everything it started ends with it.
class TwoWindows {
 public:
  using Json = nlohmann::json;
  explicit TwoWindows(fs::path dir) : dir_(std::move(dir)) {}
  ~TwoWindows() {
    for (auto& m : members_) {
      if (m->wd) m->wd->stop();
      m->driver.reset();
    }
    members_.clear();
    stack_.reset();
    pulse_.reset();
  }

  // The private sound server: each instance has a microphone it hears from (a null
  // sink's monitor, which the test plays into) and an output of its own.
  bool start_pulse() {
    const fs::path dir = dir_ / "pulse";
    fs::create_directories(dir);
    chmod(dir.c_str(), 0700);
    std::ofstream pa(dir / "default.pa");
    pa << "load-module module-native-protocol-unix socket=" << (dir / "native").string() << " auth-anonymous=1\n";
    for (const char* sink : {"mic_a", "mic_b", "out_a", "out_b"})
      pa << "load-module module-null-sink sink_name=" << sink << " rate=48000\n";
    pa.close();
    pulse_server_ = "unix:" + (dir / "native").string();
    pulse_ = std::make_unique<Child>(
        std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                 "--disallow-module-loading=no", "-F", (dir / "default.pa").string()},
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir.string()}, {"HOME", dir.string()}},
        (dir_ / "pulse.log").string());
    return wait_until([&] { return fs::exists(dir / "native"); }, 30s);
  }

  Member& start_member(const std::string& name, int profile, const std::string& mic, const std::string& out) {
    auto& m = *members_.emplace_back(std::make_unique<Member>());
    m.name = name;
    m.home = dir_ / ("profile-" + std::to_string(profile));
    fs::create_directories(m.home / "data");
    fs::create_directories(m.home / "runtime");
    chmod((m.home / "runtime").c_str(), 0700);
    m.port = free_port();
    // What `scripts/run` sets for an instance; the driver's child inherits it.
    std::map<std::string, std::string> env = seam_env();
    env.insert({{"XDG_DATA_HOME", (m.home / "data").string()},
                {"XDG_RUNTIME_DIR", (m.home / "runtime").string()},
                {"PULSE_SERVER", pulse_server_},
                {"PULSE_SOURCE", mic + ".monitor"},
                {"PULSE_SINK", out},
                {"DBUS_SESSION_BUS_ADDRESS", "\x01"},
                {"XDG_MUSIC_DIR", (m.home / "music").string()},
                {"XDG_VIDEOS_DIR", (m.home / "videos").string()},
                {"QV_SEAM_CAMERA", "pattern"},  // not from `scripts/run`: a camera on machines without one
                {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"},
                {"ASAN_OPTIONS", "detect_leaks=0"}});
    m.driver = std::make_unique<Child>(
        std::vector<std::string>{"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(m.port)}, env,
        (dir_ / ("driver-" + std::to_string(profile) + ".log")).string());
    m.wd =
        std::make_unique<WebDriver>(m.port, (dir_ / ("webdriver-" + std::to_string(profile) + ".log")).string());
    m.wd->give_up_at(give_up_at_);
    wait_until([&] { return qv_test::http(m.port, "GET", "/status", "").status == 200; }, 30s);
    return m;
  }

  // A client of the private sound server (paplay, parec): its output goes to `out` when
  // given, else with its errors to the log `log_name`.
  std::unique_ptr<Child> sound_client(const std::vector<std::string>& args, const std::string& log_name,
                                      const fs::path& out = {}) {
    const int fd = out.empty() ? -1 : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto c = std::make_unique<Child>(args, std::map<std::string, std::string>{{"PULSE_SERVER", pulse_server_}},
                                     (dir_ / log_name).string(), fd);
    if (fd >= 0) close(fd);
    return c;
  }

  // Every member's waits and calls end by `at` (see WebDriver::give_up_at).
  void give_up_at(std::chrono::steady_clock::time_point at) {
    give_up_at_ = at;
    for (auto& m : members_) m->wd->give_up_at(at);
  }
  const std::vector<std::unique_ptr<Member>>& members() const { return members_; }
  // The private sound server's address, for a client of the caller's own ($PULSE_SERVER).
  const std::string& pulse_server() const { return pulse_server_; }
  const fs::path& dir() const { return dir_; }

  // A file of the stand (a driver's log, the stand-ins' log) for a failure's message.
  std::string log_of(const std::string& file) { return read_file(dir_ / file); }

  // What `scripts/run` takes from the stand-ins for the programs it starts (and the DAW
  // plug-in's stand-in).
  std::map<std::string, std::string> seam_env() const {
    std::map<std::string, std::string> env;
    for (const char* name : {"QV_SEAM_ROUTES", "QV_SEAM_CA", "QV_SEAM_PACK_KEY"})
      if (const auto it = stack_->env.find(name); it != stack_->env.end()) env[name] = it->second;
    return env;
  }

  bool start_stack() {
    stack_ = std::make_unique<Stack>();
    return stack_->start((dir_ / "stack.log").string());
  }
  // The program's process under a member's driver (0 until it runs).
  static pid_t program_pid(const Member& m) {
    const auto c = m.driver ? children_of(m.driver->pid()) : std::vector<pid_t>{};
    return c.empty() ? 0 : c.front();
  }

  // Starts the program of `m` through its driver, as the driver starts a browser.
  bool start_program(Member& m) {
    return m.wd->start(std::string(QV_BINARY_DIR) + "/QuorvelSession", {"--automation"});
  }

  // Signs `m` in (the local service approves each pairing at once) until its lobby names
  // it; "" or what went wrong.
  static std::string sign_in(Member& m) {
    if (!m.wait_js("return document.body.dataset.view === 'signin' || document.body.dataset.view === 'lobby'"))
      return m.name + ": no sign-in page: " + m.view() + " " + m.wd->error();
    if (m.view() == "signin" && !m.click_when_there("#si-go")) return m.name + ": " + m.wd->error();
    if (!m.wait_js("return document.body.dataset.view === 'lobby'")) return m.name + ": no lobby: " + m.view();
    if (!m.wait_js("return document.getElementById('acct-label').textContent.includes(" + Json(m.name).dump() +
                   ")"))
      return m.name + ": the lobby names " +
             m.wd->run("return document.getElementById('acct-label').textContent").dump();
    return {};
  }

  // Where `css` lies and what the page shows at its middle, for a failure's message.
  static std::string where(Member& m, const std::string& css) {
    return m.wd
        ->run(
            "const b = document.querySelector(arguments[0]); if (!b) return 'none';"
            "const r = b.getBoundingClientRect();"
            "const e = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
            "return [JSON.stringify(r), innerWidth, innerHeight, e ? e.outerHTML.slice(0, 160) : 'nothing'];",
            Json::array({css}))
        .dump();
  }

  // `owner` creates a session titled `title` and joins it from its card; `guest` finds it
  // in the lobby and joins; each then sees the other by name. "" or what went wrong. With
  // `steps`, each part is a step of its own.
  // The whole stand as the benchmarks use it: the sound server, the stand-ins, Ada (her
  // microphone "mic_a", her output "out_a") and Bea ("mic_b", "out_b") each signed in
  // through her own program, and both in a new session `title`; "" or what went wrong.
  std::string two_in_a_session(const std::string& title) {
    if (!start_pulse()) return "pulseaudio cannot run";
    if (!start_stack()) return "the local stand-ins did not start";
    Member& ada = start_member("Ada Local", 1, "mic_a", "out_a");
    if (!start_program(ada)) return "ada: " + ada.wd->error();
    Member& bea = start_member("Bea Local", 2, "mic_b", "out_b");
    if (!start_program(bea)) return "bea: " + bea.wd->error();
    for (Member* m : {&ada, &bea})
      if (std::string failed = sign_in(*m); !failed.empty()) return failed;
    return meet(ada, bea, title);
  }

  static std::string meet(Member& owner, Member& guest, const std::string& title, Steps* steps = nullptr) {
    const auto step = [&](const std::string& name) {
      if (steps) steps->begin(name);
    };
    step(owner.name + " creates a session");
    if (!owner.click_when_there("#lb-new") || !owner.wd->type("#new-title", title) ||
        !owner.click_when_there("#new-create"))
      return "create: " + owner.wd->error();
    // The new session's invitation opens first; joining comes from the session's card.
    if (!owner.click_when_there("#dlg-invite:not([hidden]) #inv-close"))
      return "invite dialog: " + owner.wd->error();
    const std::string card = "#lb-cards [data-card='join'][aria-label=" + Json("Join " + title).dump() + "]";
    step(owner.name + " joins it from its card");
    if (!owner.click_when_there(card)) return "owner's join: " + owner.wd->error();
    if (!owner.wait_js("return document.body.dataset.view === 'session'")) return "owner not in: " + owner.view();
    step(guest.name + " finds it in her lobby and joins");
    // The lobby's refresh is for screen readers only (not shown): pressed from script.
    guest.wd->run("document.getElementById('lb-refresh').click()");
    if (!guest.click_when_there(card)) return "guest's join: " + guest.wd->error() + " " + where(guest, card);
    if (!guest.wait_js("return document.body.dataset.view === 'session'")) return "guest not in: " + guest.view();
    step("each sees the other by name");
    for (auto [m, other] : {std::pair{&owner, &guest}, std::pair{&guest, &owner}}) {
      if (!m->wait_js("return document.getElementById('people-list').textContent.includes(" +
                      Json(other->name).dump() + ")"))
        return m->name + " sees " + m->wd->run("return document.getElementById('people-list').textContent").dump();
    }
    return {};
  }

 private:
  fs::path dir_;
  std::chrono::steady_clock::time_point give_up_at_ = std::chrono::steady_clock::time_point::max();
  std::unique_ptr<Child> pulse_;
  std::string pulse_server_;
  std::unique_ptr<Stack> stack_;
  std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace qv_test
