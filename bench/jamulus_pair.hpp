#pragma once
// The peer a musician would pick instead for live sound, as the benchmarks run it beside
// ours: a Jamulus server and two headless Jamulus clients joined to it, on a JACK server
// of their own with the dummy driver (48 kHz, `period` frames a cycle), all on loopback.
// The clients code and send Opus both ways all the time, as they do in use. Their JACK
// ports are left unconnected (a benchmark connects what it needs); JACK names each
// client "Jamulus " + its client name ("qvpeera", "qvpeerb").
//
// Present only where the packages are (Jamulus, jackd): `start` says why not otherwise.
// Everything started ends with the object, the processes in their own groups.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "newcomer/two_windows.hpp"

namespace bench {

class JamulusPair {
 public:
  static bool installed() { return on_path("Jamulus") && on_path("jackd"); }

  // Starts everything and waits until both clients are joined; "" or what went wrong.
  std::string start(const std::filesystem::path& dir, unsigned period = 128) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    if (!installed()) return "Jamulus and jackd are not installed";
    fs::create_directories(dir);
    dir_ = dir;
    server_name_ = "qvbench" + std::to_string(getpid());
    // The clients find this server by its name; JACK keeps its sockets in a folder of
    // the caller's choosing.
    env_ = {{"JACK_DEFAULT_SERVER", server_name_},
            {"JACK_NO_AUDIO_RESERVATION", "1"},
            {"JACK_NO_START_SERVER", "1"},
            {"QT_QPA_PLATFORM", "offscreen"}};
    jackd_ =
        std::make_unique<qv_test::Child>(std::vector<std::string>{"jackd", "-n", server_name_, "-d", "dummy", "-r",
                                                                  "48000", "-p", std::to_string(period)},
                                         env_, (dir / "jackd.log").string());
    if (!qv_test::wait_until([&] { return log_has("jackd.log", "self-connect-mode"); }, 30s))
      return "jackd did not start: " + qv_test::read_file(dir / "jackd.log");
    std::this_thread::sleep_for(300ms);  // the server's own set-up after its banner
    const uint16_t port = udp_port();
    server_ = std::make_unique<qv_test::Child>(
        std::vector<std::string>{"Jamulus", "-s", "-n", "-p", std::to_string(port)}, env_,
        (dir / "server.log").string());
    for (const char* who : {"a", "b"}) {
      clients_.push_back(std::make_unique<qv_test::Child>(
          std::vector<std::string>{"Jamulus", "-n", "-j", "-c", "127.0.0.1:" + std::to_string(port),
                                   "--clientname", std::string("qvpeer") + who, "-i",
                                   (dir / (std::string(who) + ".ini")).string(), "-p", std::to_string(udp_port())},
          env_, (dir / (std::string("client-") + who + ".log")).string()));
    }
    // The server logs each client that connects.
    if (!qv_test::wait_until([&] { return count_in("server.log", ", connected") >= 2; }, 60s))
      return "the Jamulus clients did not connect: " + qv_test::read_file(dir / "server.log");
    return {};
  }

  // The two client processes (0 when not running).
  pid_t client(int i) const { return i < int(clients_.size()) ? clients_[size_t(i)]->pid() : 0; }
  pid_t jack_server() const { return jackd_ ? jackd_->pid() : 0; }
  const std::string& server_name() const { return server_name_; }

  ~JamulusPair() {
    clients_.clear();  // clients before their servers
    server_.reset();
    jackd_.reset();
  }

 private:
  static bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= p.size();) {
      const size_t end = std::min(p.find(':', start), p.size());
      if (access((p.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
      start = end + 1;
    }
    return false;
  }
  bool log_has(const std::string& file, const std::string& what) const {
    return qv_test::read_file(dir_ / file).find(what) != std::string::npos;
  }
  size_t count_in(const std::string& file, const std::string& what) const {
    const std::string text = qv_test::read_file(dir_ / file);
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static uint16_t udp_port() { return qv_test::free_port(SOCK_DGRAM); }

  std::filesystem::path dir_;
  std::string server_name_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<qv_test::Child> jackd_, server_;
  std::vector<std::unique_ptr<qv_test::Child>> clients_;
};

}  // namespace bench
