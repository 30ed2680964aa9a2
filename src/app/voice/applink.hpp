#pragma once
// applink: the application link, a local TCP service on 127.0.0.1 through which the DAW
// plug-in reaches the running application. The port and a per-run secret are published
// in "applink.json" (0600, written under a temporary name and renamed) in the
// application-support folder; every connection must present the secret, compared in
// constant time, before anything else is done with it. Each connection carries one JSON
// request line (at most 64 KiB, read within 2 s) and gets one JSON reply line.
//
// Threads: one listener thread and one thread per connection: at most eight served at a
// time once they showed the secret, and a separate pool of sixteen still to show it, in
// which a new connection cuts the oldest, so that idle sockets of any local process
// cannot keep the plug-in out. `Backend` is called on connection threads and must be
// thread-safe. The secret is never logged.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/thread.hpp"

namespace qv_app::core {
struct App;
}
namespace qv_engine::e2e_watch {
class WatchHub;
}

namespace qv_app::voice::applink {

inline constexpr std::string_view kLinkFile = "applink.json";
inline constexpr size_t kMaxConnections = 8;  // served at a time, after the secret
// Connections still to show the secret; a new one beyond them cuts the oldest.
inline constexpr size_t kMaxUnauthenticated = 16;
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// The DAW transport as a "transport" request reports it, after its checks.
struct Transport {
  double bpm = 0, ppq = 0;
  uint32_t num = 4, den = 4;
  bool playing = false, loop = false;
};
// None unless "bpm" is a number from 1 to 999 and "ppq" a finite number.
std::optional<Transport> parse_transport(const nlohmann::json& request);

// What the link serves, once a request is authenticated.
class Backend {
 public:
  virtual ~Backend() = default;
  // The reply object (with "status") for "state", "token", "sessions" and anything else.
  virtual nlohmann::json answer(std::string_view op, std::string_view sid, bool e2e) = 0;
  // A valid transport; the backend forwards it to the room when the user hosts.
  virtual void transport(const Transport& t) = 0;
  // The plug-in's report ("client" object), for the end-to-end link of the session.
  virtual void note_plugin(std::string_view ver, bool sends) = 0;
  // An authenticated "e2e_watch" request: the watch endpoint takes the socket; false
  // when there is none (the connection is then closed).
  virtual bool serve_watch(const nlohmann::json& request, int fd) = 0;
};

// Hands an authenticated "e2e_watch" connection on `fd` to the watch endpoint, which
// proves itself to the plug-in with the same secret and lets it watch `hub` (none: the
// plug-in is told there is nothing to watch). The endpoint works on a descriptor of its
// own; `fd` stays the caller's. Returns when the watch is over.
bool serve_watch_on(const nlohmann::json& request, int fd, std::string_view secret,
                    std::shared_ptr<qv_engine::e2e_watch::WatchHub> hub);

// 64 lower-case hexadecimal digits from the system's secure random source.
std::string random_secret();

// Writes {"port":P,"secret":S,"v":1} as "applink.json" in `dir` (created 0700 when
// missing): "applink.json.tmp" is created exclusively with mode 0600, written, synced and
// renamed over the old file. The error text never holds the secret.
[[nodiscard]] std::expected<void, std::string> write_link_file(const std::filesystem::path& dir, uint16_t port,
                                                               std::string_view secret);
void remove_link_file(const std::filesystem::path& dir);

// The listening socket, its accept loop and the connection counter.
class Listener {
 public:
  struct Options {
    std::chrono::milliseconds read_deadline{2000};  // for the whole request line
  };
  [[nodiscard]] static std::expected<std::unique_ptr<Listener>, std::string> start(
      std::shared_ptr<Backend> backend, std::string secret, Options options);
  [[nodiscard]] static std::expected<std::unique_ptr<Listener>, std::string> start(
      std::shared_ptr<Backend> backend, std::string secret) {
    return start(std::move(backend), std::move(secret), Options{});
  }
  ~Listener();  // stops accepting, cuts the connections being served and joins their threads
  uint16_t port() const { return port_; }
  size_t active() const;           // served connections (the secret shown)
  size_t unauthenticated() const;  // connections still to show the secret

  struct Shared;

 private:
  Listener() = default;
  void accept_loop();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::shared_ptr<Shared> shared_;
  qv_base::ThreadGroup connections_;  // one thread per connection being served
  std::thread thread_;
};

// The application's link: binds, writes the link file and keeps the listener for the
// life of the process. Failures are logged ("app link: ..."); the application then runs
// without a link.
void start(core::App& app);
// Deletes the link file (the exit handler).
void remove_app_link_file();

}  // namespace qv_app::voice::applink
