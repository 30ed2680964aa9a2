#include "app/voice/applink.hpp"
#include "app/core/plugin_seen.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "temp_dir.hpp"
#include "qv_engine/e2e/watch_hub.hpp"
#include "testkit/daw_client.hpp"
#include "testkit/relay.hpp"
#include "testkit/watch_client.hpp"

namespace qv_app::voice::applink {
namespace {

using Json = nlohmann::json;

struct FakeBackend final : Backend {
  std::mutex mu;
  std::vector<std::string> ops;
  std::vector<Transport> transports;
  std::vector<Json> watches;
  Json answer(std::string_view op, std::string_view sid, bool e2e) override {
    std::lock_guard lock(mu);
    ops.emplace_back(op);
    if (op == "state") return Json{{"body", {{"sid", sid}, {"e2e", e2e}}}, {"status", 200}};
    return Json{{"status", 400}};
  }
  void transport(const Transport& t) override {
    std::lock_guard lock(mu);
    transports.push_back(t);
  }
  void note_plugin(std::string_view, bool) override {}
  bool serve_watch(const Json& request, int) override {
    std::lock_guard lock(mu);
    watches.push_back(request);
    return true;
  }
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(AppLink, LinkFileIsPrivateAndExact) {
  core::applink::forget_plugin_seen_for_test();
  EXPECT_EQ(core::applink::plugin_seen().dump(), R"({"seen_ms":null})");
  const qv_test::TempDir tmp;  // a folder of this test's own
  const auto dir = tmp.path("com.quorvel.session");
  const std::string secret = random_secret();
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(secret, random_secret());
  ASSERT_TRUE(write_link_file(dir, 40123, secret));
  EXPECT_EQ(read_file(dir / "applink.json"), R"({"port":40123,"secret":")" + secret + R"(","v":1})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "applink.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A stale temporary file (even a link planted there) is replaced, never followed.
  std::ofstream(dir / "elsewhere") << "keep";
  std::filesystem::create_symlink(dir / "elsewhere", dir / "applink.json.tmp");
  ASSERT_TRUE(write_link_file(dir, 40124, secret));
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "applink.json.tmp"));
  EXPECT_NE(read_file(dir / "applink.json").find("40124"), std::string::npos);
  remove_link_file(dir);
  EXPECT_FALSE(std::filesystem::exists(dir / "applink.json"));
  remove_link_file(dir);  // a second time is harmless
}

TEST(AppLink, TransportChecksAndClamps) {
  EXPECT_FALSE(parse_transport(Json{{"bpm", 0}, {"ppq", 1}}));
  EXPECT_FALSE(parse_transport(Json{{"bpm", 1000}, {"ppq", 1}}));
  EXPECT_FALSE(parse_transport(Json{{"bpm", 120}}));
  EXPECT_FALSE(parse_transport(Json{{"bpm", "120"}, {"ppq", 1}}));
  const std::pair<Json, uint32_t> sigs[] = {{0, 1}, {40, 32}, {-3, 4}, {3.5, 4}, {7, 7}, {Json(), 4}};
  for (const auto& [num, want] : sigs) {
    Json r{{"bpm", 120}, {"ppq", 4.5}, {"playing", true}};
    if (!num.is_null()) r["num"] = num;
    const auto t = parse_transport(r);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->num, want) << num;
    EXPECT_EQ(t->den, 4u);
    EXPECT_TRUE(t->playing);
    EXPECT_FALSE(t->loop);
  }
}

struct ListenerTest : ::testing::Test {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::string secret = random_secret();
  qv_test::TempDir tmp;  // a folder of this test's own: tests run side by side
  std::filesystem::path dir = tmp.path("com.quorvel.session");
  std::unique_ptr<Listener> listener;
  std::optional<testkit::DawClient> client;

  void start(std::chrono::milliseconds deadline = std::chrono::milliseconds(2000)) {
    auto l = Listener::start(backend, secret, Listener::Options{.read_deadline = deadline});
    ASSERT_TRUE(l);
    listener = std::move(*l);
    ASSERT_TRUE(write_link_file(dir, listener->port(), secret));
    auto link = testkit::DawClient::read_link_file(dir);
    ASSERT_TRUE(link);
    client.emplace(*link);
  }
  void wait_active_below(size_t n) {
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // safety cap
    while (listener->active() >= n && std::chrono::steady_clock::now() < cap)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

struct WiredSecurityAppLink : ListenerTest {
  void SetUp() override { start(std::chrono::milliseconds(60'000)); }  // idle sockets are never timed out here
};

TEST_F(ListenerTest, ThePlugInIsServedWithTheSecretAndRefusedWithout) {
  start();
  EXPECT_EQ(client->request(R"({"op":"state","sid":"abc","e2e":2})"),
            R"({"body":{"e2e":true,"sid":"abc"},"status":200})");
  EXPECT_EQ(client->request(R"({"client":{"daw":"Reaper\u0001 x","mode":"send","ver":"1.2"}})"),
            R"({"status":400})");
  const Json seen = core::applink::plugin_seen();
  EXPECT_EQ(seen["daw"], "Reaper x");
  EXPECT_EQ(seen["mode"], "send");
  EXPECT_EQ(seen["ver"], "1.2");
  EXPECT_TRUE(seen["seen_ms"].is_number_integer());

  std::string one_off = secret;
  one_off[10] = one_off[10] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(client->request(R"({"op":"state"})", one_off));
  EXPECT_FALSE(client->request(R"({"op":"state"})", secret + "0"));
  EXPECT_FALSE(client->request(R"({"op":"state"})", ""));
  EXPECT_FALSE(client->raw("{\"op\":\"state\"}\n"));
  EXPECT_FALSE(client->raw("not json\n"));
  // Nesting past the one depth guard is refused like any other unreadable line.
  EXPECT_FALSE(client->raw(R"({"op":"state","secret":")" + secret + R"(","pad":)" + std::string(5000, '[') +
                           std::string(5000, ']') + "}\n"));
  // A watch request is authenticated like every other before it is handed over.
  EXPECT_FALSE(client->request(R"({"op":"e2e_watch","x":1})", "wrong"));
  EXPECT_FALSE(client->request(R"({"op":"e2e_watch","x":1})"));
  std::lock_guard lock(backend->mu);
  ASSERT_EQ(backend->watches.size(), 1u);
  EXPECT_EQ(backend->watches[0]["x"], 1);
  EXPECT_EQ(backend->ops.size(), 2u);
}

TEST_F(ListenerTest, TransportIsAnsweredAlwaysAndForwardedWhenValid) {
  start();
  EXPECT_EQ(client->request(R"({"op":"transport","bpm":0,"ppq":1})"), R"({"status":200})");
  EXPECT_EQ(client->request(R"({"op":"transport","bpm":128,"ppq":16.5,"num":40,"loop":true})"),
            R"({"status":200})");
  std::lock_guard lock(backend->mu);
  ASSERT_EQ(backend->transports.size(), 1u);
  EXPECT_EQ(backend->transports[0].num, 32u);
  EXPECT_TRUE(backend->transports[0].loop);
}

TEST_F(ListenerTest, LongLinesAndSlowPeersAreCut) {
  start(std::chrono::milliseconds(300));
  std::string big =
      R"({"op":"state","secret":")" + secret + R"(","pad":")" + std::string(kMaxLineBytes, 'x') + "\"}\n";
  EXPECT_FALSE(client->raw(big));
  std::string fits = R"({"op":"state","secret":")" + secret + R"(","pad":")" + std::string(60'000, 'x') + "\"}\n";
  EXPECT_TRUE(client->raw(fits));
  // A peer that sends a line without its end is closed at the deadline.
  EXPECT_FALSE(client->raw(R"({"op":"state")"));
}

TEST_F(ListenerTest, IdleConnectionsNeverHoldAServedPlace) {
  start(std::chrono::milliseconds(5000));
  std::vector<int> idle;
  for (size_t i = 0; i < kMaxConnections; ++i) idle.push_back(client->open_idle());
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return listener->unauthenticated() == kMaxConnections; }));
  EXPECT_EQ(listener->active(), 0u);
  EXPECT_TRUE(client->request(R"({"op":"state"})"));  // served beside them
  for (int fd : idle) ::close(fd);
}

TEST_F(WiredSecurityAppLink, IdleSocketsOfAnotherProcessDoNotLockThePlugInOut) {
  // The attack: far more idle connections than there are places, each held open.
  std::vector<int> idle;
  for (size_t i = 0; i < 4 * kMaxUnauthenticated; ++i) idle.push_back(client->open_idle());
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return listener->unauthenticated() == kMaxUnauthenticated; }));
  // The plug-in, reading the link file, is still served, again and again.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(client->request(R"({"op":"state","sid":"abc","e2e":2})"),
              R"({"body":{"e2e":true,"sid":"abc"},"status":200})");
  // The oldest idle sockets were cut, not left holding anything.
  char byte = 0;
  EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0);
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(listener->active(), 0u);
}

// The listening socket of this process on 127.0.0.1:`port`.
std::optional<int> listening_socket(uint16_t port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  std::optional<int> found;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port)
      found = fd;
  }
  ::closedir(d);
  return found;
}

// Connection attempts the kernel turned away at a listening socket because its queue
// was full: each makes that connect wait a second or more for its retry.
uint32_t turned_away(int listening_fd) {
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  if (::getsockopt(listening_fd, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0) return UINT32_MAX;
  return mem[SK_MEMINFO_DROPS];
}

TEST_F(WiredSecurityAppLink, AConnectFloodTurnsNoneOfThePlugInsRequestsAway) {
  const auto listening = listening_socket(listener->port());
  ASSERT_TRUE(listening);
  const uint32_t before = turned_away(*listening);
  // Another local process opens hundreds of connections at once, again and again, while
  // the plug-in makes its requests: each flooder a burst, held until all have theirs in.
  constexpr int kFlooders = 4, kBurst = 300, kRounds = 3, kRequestsPerRound = 27;
  std::barrier all_in(kFlooders + 1), all_out(kFlooders + 1);
  std::vector<std::thread> flood;
  for (int t = 0; t < kFlooders; ++t) {
    flood.emplace_back([&, port = listener->port()] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<int> fds;
        for (int i = 0; i < kBurst; ++i) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          addr.sin_port = htons(port);
          (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
          fds.push_back(fd);
        }
        all_in.arrive_and_wait();
        all_out.arrive_and_wait();
        for (int fd : fds) ::close(fd);
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    all_in.arrive_and_wait();
    for (int i = 0; i < kRequestsPerRound; ++i)
      EXPECT_EQ(client->request(R"({"op":"state","sid":"abc","e2e":2})"),
                R"({"body":{"e2e":true,"sid":"abc"},"status":200})")
          << "round " << round << ", request " << i;
    all_out.arrive_and_wait();
  }
  for (auto& t : flood) t.join();
  EXPECT_EQ(turned_away(*listening) - before, 0u) << "connections turned away by a full listen queue";
}

// ---- Watch connections through the link ----

// A watched room: registers watchers of one session and lets the test push their lines
// and let them go.
struct HubDouble final : qv_engine::e2e_watch::WatchHub {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> registered;                         // (send, sid)
  std::map<uint64_t, std::optional<qv_engine::e2e_watch::LineSender>> senders;  // by id
  std::vector<std::string> lines;
  uint64_t next = 1;

  std::optional<std::pair<uint64_t, qv_engine::e2e_watch::LineReceiver>> watch_register(
      bool send, std::string_view sid) override {
    std::lock_guard lock(mu);
    registered.emplace_back(send, std::string(sid));
    if (sid != "room-1") return std::nullopt;
    auto [tx, rx] = qv_engine::e2e_watch::line_queue();
    const uint64_t id = next++;
    senders[id].emplace(std::move(tx));
    return std::make_pair(id, std::move(rx));
  }
  void watch_line(uint64_t, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  void watch_unregister(uint64_t id) override {
    std::lock_guard lock(mu);
    senders.erase(id);
  }
  bool push(uint64_t id, std::string text) {
    std::lock_guard lock(mu);
    auto it = senders.find(id);
    return it != senders.end() && it->second && it->second->push(text);
  }
  void release(uint64_t id) {
    std::lock_guard lock(mu);
    if (auto it = senders.find(id); it != senders.end()) it->second.reset();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return registered.size();
  }
};

// The application's forwarding: every authenticated watch goes to the hub.
struct WatchBackend final : Backend {
  std::shared_ptr<HubDouble> hub = std::make_shared<HubDouble>();
  std::string secret;
  Json answer(std::string_view, std::string_view, bool) override { return Json{{"status", 200}}; }
  void transport(const Transport&) override {}
  void note_plugin(std::string_view, bool) override {}
  bool serve_watch(const Json& request, int fd) override { return serve_watch_on(request, fd, secret, hub); }
};

struct WatchTest : ::testing::Test {
  std::shared_ptr<WatchBackend> backend = std::make_shared<WatchBackend>();
  std::string secret = random_secret();
  std::unique_ptr<Listener> listener;

  void SetUp() override {
    backend->secret = secret;
    auto l = Listener::start(backend, secret);
    ASSERT_TRUE(l);
    listener = std::move(*l);
  }
  std::unique_ptr<testkit::WatchClient> watcher(const std::string& request_secret) {
    auto c = std::make_unique<testkit::WatchClient>(testkit::WatchClient::connect_loopback(listener->port()),
                                                    request_secret);
    // A refused connection may be closed before the request is even written.
    (void)c->send_request(qv_e2e::local::hex(c->np()), ",\"secret\":\"" + request_secret + "\"");
    return c;
  }
  bool active_is(size_t n) {
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // safety cap
    while (listener->active() != n && std::chrono::steady_clock::now() < cap)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return listener->active() == n;
  }
};

TEST_F(WatchTest, AnAuthenticatedPlugInWatchesTheRoomAndIsLetGo) {
  auto c = watcher(secret);
  ASSERT_TRUE(c->read_app_proof()) << "the application did not prove the shared secret";
  ASSERT_TRUE(c->send_proof());
  ASSERT_TRUE(c->send_hello("send", "room-1"));
  ASSERT_TRUE(testkit::Relay::wait_until([&] { return backend->hub->count() == 1; }));
  {
    std::lock_guard lock(backend->hub->mu);
    EXPECT_EQ(backend->hub->registered[0], std::make_pair(true, std::string("room-1")));
  }
  // While it watches, the connection is outside the link's eight.
  EXPECT_TRUE(active_is(0));
  ASSERT_TRUE(backend->hub->push(1, R"({"required":true,"t":"keys"})"));
  EXPECT_EQ(c->next_not_ping(), R"({"required":true,"t":"keys"})");
  ASSERT_TRUE(c->send(R"({"f":[],"t":"rx"})"));
  ASSERT_TRUE(testkit::Relay::wait_until([&] {
    std::lock_guard lock(backend->hub->mu);
    return !backend->hub->lines.empty();
  }));
  // The session ends: the plug-in gets its last wipe and the connection closes.
  backend->hub->release(1);
  EXPECT_EQ(c->next_not_ping(), R"({"t":"wipe"})");
  EXPECT_TRUE(c->closed());
  EXPECT_TRUE(active_is(0));
}

TEST_F(WatchTest, AWatchWithoutTheSecretIsClosedBeforeAnything) {
  std::string wrong = secret;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  for (const std::string& s : {wrong, std::string(), secret + "0"}) {
    auto c = watcher(s);
    EXPECT_FALSE(c->read_app_proof());
    EXPECT_EQ(c->drain(), "") << "something was sent to an unauthenticated watcher";
  }
  EXPECT_EQ(backend->hub->count(), 0u);
  EXPECT_TRUE(active_is(0));
}

TEST_F(WatchTest, WatchesKeepABudgetOfTheirOwn) {
  std::vector<std::unique_ptr<testkit::WatchClient>> watching;
  for (int i = 0; i < 8; ++i) {
    watching.push_back(watcher(secret));
    ASSERT_TRUE(watching.back()->read_app_proof());
    ASSERT_TRUE(watching.back()->send_proof());
    ASSERT_TRUE(watching.back()->send_hello("receive", "room-1"));
    // One at a time, so that the hub's ids follow the order of `watching`.
    ASSERT_TRUE(testkit::Relay::wait_until([&] { return backend->hub->count() == size_t(i) + 1; }));
  }
  // Eight watching plug-ins leave the link's eight free for short requests.
  ASSERT_TRUE(active_is(0));
  testkit::DawClient client(testkit::LinkFile{.port = listener->port(), .secret = secret});
  EXPECT_EQ(client.request(R"({"op":"state"})"), R"({"status":200})");
  // A ninth watch is still admitted: the watch endpoint's own limit applies.
  auto ninth = watcher(secret);
  EXPECT_TRUE(ninth->read_app_proof());
  ASSERT_TRUE(ninth->send_proof());
  // A watch of another session is told there is nothing to watch.
  EXPECT_TRUE(ninth->send_hello("send", "other-room"));
  EXPECT_EQ(ninth->next_not_ping(), R"({"t":"none"})");
  EXPECT_TRUE(ninth->closed());
  // A watch that ends leaves the link's count as it found it.
  backend->hub->release(1);
  EXPECT_EQ(watching[0]->next_not_ping(), R"({"t":"wipe"})");
  EXPECT_TRUE(active_is(0));
}

}  // namespace
}  // namespace qv_app::voice::applink
