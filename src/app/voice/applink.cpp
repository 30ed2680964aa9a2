#include "app/voice/applink.hpp"
#include "app/core/plugin_seen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "app/core/app.hpp"
#include "app/voice/applink_read.hpp"
#include "app/core/service_records.hpp"
#include "app/session/live/e2e_links.hpp"
#include "base/ct.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/app_version.hpp"
#include "base/thread.hpp"
#include "qv_engine/e2e/e2e_link.hpp"
#include "qv_engine/e2e/e2e_watch.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/records.hpp"
#include "qv_engine/signin/token.hpp"
#include "support/json/write.hpp"

namespace qv_app::voice::applink {

namespace {

using Json = nlohmann::json;
constexpr std::string_view kTarget = "QuorvelSession::applink";
const std::string_view kAppVersion = qv_base::app_version();

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text() { return std::strerror(errno); }

std::string text_or_empty(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads one line (without its line feed) within the deadline and the size cap.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds deadline) {
  const auto& clock = qv_base::SystemClock::instance();
  const int64_t until_us = clock.now_us() + std::chrono::microseconds(deadline).count();
  std::string line;
  char buf[4096];
  for (;;) {
    const int64_t left_ms = (until_us - clock.now_us()) / 1000;
    if (left_ms <= 0) return std::nullopt;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, int(left_ms));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    const std::string_view got(buf, size_t(n));
    if (const size_t nl = got.find('\n'); nl != std::string_view::npos) {
      if (line.size() + nl > kMaxLineBytes) return std::nullopt;
      line.append(got.substr(0, nl));
      return line;
    }
    if (line.size() + got.size() > kMaxLineBytes) return std::nullopt;
    line.append(got);
  }
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write is ignored
    text.remove_prefix(size_t(n));
  }
}

bool loopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
  }
  return false;
}

}  // namespace

struct Listener::Shared {
  std::shared_ptr<Backend> backend;
  std::string secret;
  Options options;
  std::atomic<size_t> active{0};
  // Connections that have not shown the secret yet, oldest first. They never hold one of
  // the served connections' places: anyone on this computer can open them.
  std::mutex pending_mutex;
  std::deque<std::shared_ptr<Fd>> pending;  // guarded by pending_mutex

  // Admits a new connection to the unauthenticated pool; when it is full the oldest one
  // is cut (its reader wakes and ends), so idle sockets cannot keep the plug-in out.
  void admit(const std::shared_ptr<Fd>& conn) {
    std::lock_guard lock(pending_mutex);
    if (pending.size() >= kMaxUnauthenticated) {
      ::shutdown(pending.front()->fd, SHUT_RDWR);
      pending.pop_front();
    }
    pending.push_back(conn);
  }
  void leave_pending(const std::shared_ptr<Fd>& conn) {
    std::lock_guard lock(pending_mutex);
    std::erase(pending, conn);
  }
  size_t pending_count() {
    std::lock_guard lock(pending_mutex);
    return pending.size();
  }

  // Every connection being served, so that the listener's end can cut them all.
  std::mutex open_mutex;
  std::vector<std::shared_ptr<Fd>> open;  // guarded by open_mutex
  void opened(const std::shared_ptr<Fd>& conn) {
    std::lock_guard lock(open_mutex);
    open.push_back(conn);
  }
  void closed(const std::shared_ptr<Fd>& conn) {
    std::lock_guard lock(open_mutex);
    std::erase(open, conn);
  }
  // Wakes every connection's reads and writes; each thread then ends.
  void cut_all() {
    std::lock_guard lock(open_mutex);
    for (const auto& conn : open) ::shutdown(conn->fd, SHUT_RDWR);
  }
};

namespace {

// A watch connection lives as long as the plug-in watches, so it is taken out of the link's
// budget while it is served (the watch endpoint keeps its own limit); otherwise a few
// watching plug-ins would shut out every short request.
void serve_watch_outside_budget(Listener::Shared& sh, const Json& req, int fd) {
  sh.active.fetch_sub(1);
  (void)sh.backend->serve_watch(req, fd);
  sh.active.fetch_add(1);
}

// One connection: authenticate, then serve one request. Only a connection that showed
// the secret takes one of the served places, and while it is served.
void handle_connection(Listener::Shared& sh, const std::shared_ptr<Fd>& conn) {
  const int fd = conn->fd;
  const auto line = read_line(fd, sh.options.read_deadline);
  sh.leave_pending(conn);
  if (!line) return;
  const std::optional<Request> got = read_request(*line);
  if (!got) return;
  const Json& req = got->body;
  if (!qv_base::same_text_ct(got->secret, sh.secret)) return;  // closed without a reply
  if (sh.active.fetch_add(1) >= kMaxConnections) {
    sh.active.fetch_sub(1);
    return;
  }
  struct Served {
    Listener::Shared& sh;
    ~Served() { sh.active.fetch_sub(1); }
  } served{sh};
  const std::string& op = got->op;
  if (op == "e2e_watch") {
    serve_watch_outside_budget(sh, req, fd);
    return;
  }
  if (got->client.is_object()) {
    core::applink::note_client(got->client);
    sh.backend->note_plugin(text_or_empty(got->client, "ver"), text_or_empty(got->client, "mode") == "send");
  }
  if (op == "transport") {
    if (const auto t = parse_transport(req)) sh.backend->transport(*t);
    write_all(fd, "{\"status\":200}\n");
    return;
  }
  Json reply = sh.backend->answer(op, got->sid, got->e2e);
  write_all(fd, qv_json::dump(reply) + "\n");
}

}  // namespace

bool serve_watch_on(const Json& request, int fd, std::string_view secret,
                    std::shared_ptr<qv_engine::e2e_watch::WatchHub> hub) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  (void)qv_engine::e2e_watch::serve(request, own, secret, std::move(hub));  // closes `own`
  return true;
}

std::string random_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no randomness: no safe secret
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::expected<void, std::string> write_link_file(const std::filesystem::path& dir, uint16_t port,
                                                 std::string_view secret) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text());
  const std::filesystem::path tmp = dir / "applink.json.tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text());
  const std::string text = qv_json::dump(Json{{"port", port}, {"secret", secret}, {"v", 1}});
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(size_t(n));
  }
  ok = ok && ::fsync(fd) == 0;
  const std::string failure = ok ? std::string() : errno_text();
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(failure);
  }
  if (::rename(tmp.c_str(), (dir / kLinkFile).c_str()) != 0) {
    const std::string e = errno_text();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  return {};
}

void remove_link_file(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove(dir / kLinkFile, ec);
}

// ---- Listener ----

std::expected<std::unique_ptr<Listener>, std::string> Listener::start(std::shared_ptr<Backend> backend,
                                                                      std::string secret, Options options) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // The longest queue the system allows: a burst of local connections (anyone on this
  // computer may open them) must not fill it, or the plug-in's connect waits a second or
  // more for its retry.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const std::string e = errno_text();
    ::close(fd);
    return std::unexpected(e);
  }
  std::unique_ptr<Listener> l(new Listener());
  l->fd_ = fd;
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) l->port_ = ntohs(addr.sin_port);
  l->shared_ = std::make_shared<Shared>();
  l->shared_->backend = std::move(backend);
  l->shared_->secret = std::move(secret);
  l->shared_->options = options;
  try {
    l->thread_ = std::thread([raw = l.get()] {
      qv_base::set_thread_name("qv-applink");
      raw->accept_loop();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return l;
}

Listener::~Listener() {
  stop_.store(true);
  ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
  if (thread_.joinable()) thread_.join();
  // No connection comes in any more: those being served are cut and their threads joined.
  if (shared_) shared_->cut_all();
  connections_.join_all();
  ::close(fd_);
}

size_t Listener::active() const { return shared_->active.load(); }
size_t Listener::unauthenticated() const { return shared_->pending_count(); }

void Listener::accept_loop() {
  auto backoff = std::chrono::milliseconds(0);
  while (!stop_.load()) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
      if (stop_.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: wait a little longer each time instead of spinning.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto conn = std::make_shared<Fd>(c);
    if (!loopback(peer)) continue;
    shared_->admit(conn);
    shared_->opened(conn);
    const bool started = connections_.launch("qv-applink-conn", [sh = shared_, conn] {
      handle_connection(*sh, conn);
      ::shutdown(conn->fd, SHUT_RDWR);
      sh->closed(conn);
    });
    if (!started) {
      shared_->leave_pending(conn);
      shared_->closed(conn);
    }
  }
}

// ---- The application's link ----

namespace {

namespace signin = qv_engine::signin;

uint16_t status_of(const signin::ApiError& e) {
  switch (e.kind) {
    case signin::ApiError::Kind::kSignedOut: return 401;
    case signin::ApiError::Kind::kRemoved: return 403;
    case signin::ApiError::Kind::kEnded: return 410;
    case signin::ApiError::Kind::kStatus: return e.status;
    default: return 502;
  }
}

class AppBackend final : public Backend {
 public:
  AppBackend(core::App& app, std::string secret) : app_(app), secret_(std::move(secret)) {}

  Json answer(std::string_view op, std::string_view sid, bool e2e) override {
    std::optional<core::DeviceToken> token;
    {
      std::lock_guard lock(app_.token_mutex);
      token = app_.token;
    }
    if (op == "state") {
      core::JoinedSession joined;
      if (const std::shared_ptr<core::LiveSlot> slot = app_.live_slot()) joined = slot->joined;
      return Json{{"body",
                   {{"app", kAppVersion},
                    {"sid", joined.id},
                    {"signedIn", token.has_value()},
                    {"title", joined.title},
                    {"user", {{"handle", ""}, {"name", token ? token->name : std::string()}}}}},
                  {"status", 200}};
    }
    if (op == "token") {
      if (!token) return Json{{"status", 401}};
      if (!signin::valid_sid(sid) || !app_.api) return Json{{"status", 400}};
      const auto got = app_.api->session_token(token->token, sid);
      if (!got) return Json{{"status", status_of(got.error())}};
      if (got->grant && !e2e) return Json{{"status", 426}};
      return Json{
          {"body",
           {{"e2e", got->grant ? "required" : ""}, {"exp", got->exp}, {"token", got->token}, {"ws", got->ws}}},
          {"status", 200}};
    }
    if (op == "sessions") {
      if (!token || !app_.api) return Json{{"status", 401}};
      const auto got = app_.api->sessions(token->token);
      if (!got) return Json{{"status", status_of(got.error())}};
      Json list = Json::array();
      for (const auto& s : got->sessions) list.push_back(core::session_json(s));
      return Json{{"body", {{"sessions", std::move(list)}, {"user", core::user_json(got->user)}}},
                  {"status", 200}};
    }
    return Json{{"status", 400}};
  }

  void transport(const Transport& t) override {
    const std::shared_ptr<qv_engine::session::Session> s = current();
    if (!s || !s->state().i_am_host) return;
    s->send_transport(qv_engine::session::TransportView{
        .bpm = t.bpm, .ppq = t.ppq, .playing = t.playing, .looping = t.loop, .num = t.num, .den = t.den});
  }

  // The report also goes to the current session's end-to-end link, which shows a note
  // when the plug-in is too old for encrypted DAW audio.
  void note_plugin(std::string_view ver, bool sends) override {
    if (auto link = session::session_e2e_link(current())) link->note_plugin(ver, sends);
  }
  // The plug-in watches the current session's end-to-end link; without one the watch
  // endpoint tells it there is nothing to watch.
  bool serve_watch(const Json& request, int fd) override {
    return serve_watch_on(request, fd, secret_, session::session_e2e_link(current()));
  }

 private:
  std::shared_ptr<qv_engine::session::Session> current() { return app_.current_session().value_or(nullptr); }

  core::App& app_;
  const std::string secret_;
};

std::mutex app_link_mutex;
std::unique_ptr<Listener> app_listener;  // guarded by app_link_mutex; lives for the process

}  // namespace

void start(core::App& app) {
  auto secret = random_secret();
  auto listener = Listener::start(std::make_shared<AppBackend>(app, secret), secret);
  if (!listener) {
    qv_base::log::error(kTarget, "app link: cannot listen: {}", listener.error());
    return;
  }
  if (auto written = write_link_file(core::support_dir(), (*listener)->port(), secret); !written) {
    qv_base::log::error(kTarget, "app link: cannot write the link file: {}", written.error());
    return;  // the listener closes here
  }
  qv_base::log::info(kTarget, "app link: listening on 127.0.0.1:{}", (*listener)->port());
  std::lock_guard lock(app_link_mutex);
  app_listener = std::move(*listener);
}

void remove_app_link_file() { remove_link_file(core::support_dir()); }

}  // namespace qv_app::voice::applink
