/*
 * Checks how a plug-in reaches the app: the link file with port and secret, the comparison of
 * secrets, the transport parser and the listener that serves requests. The listener tests start a
 * Listener over a recording backend, write the link file, read it back through testkit::DawClient
 * and send lines as the plug-in would. A request thus passes through file, socket, secret check
 * and backend. The replies show what the peer gets, and the recorded vectors show what got past
 * the secret check; tests read them under the backend's mutex.
 */
#include "app/applink.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "testkit/daw_client.hpp"

namespace qv_app::applink {
namespace {

using Json = nlohmann::json;

struct FakeBackend final : Backend {
  std::mutex mu;
  std::vector<std::string> ops;
  std::vector<Transport> transports;
  std::vector<Json> watches;
  // Echoing sid and e2e shows what the listener made of the request: a sent "e2e":2 arrives here
  // as true. Other ops get a bare status 400, which still proves that the request reached the
  // backend.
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
  // Nothing is written back, so the client sees no reply even to an accepted watch; the recorded
  // request is the evidence.
  bool serve_watch(const Json& request, int) override {
    std::lock_guard lock(mu);
    watches.push_back(request);
    return true;
  }
};

// The returned directory does not exist yet, so write_link_file has to create it and its mode can
// be checked.
std::filesystem::path fresh_dir(const char* name) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / name;
  std::filesystem::remove_all(dir);
  return dir / "com.quorvel.session";
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(AppLink, LinkFileIsPrivateAndExact) {
  // The plug-in record outlives a single test, so it is cleared first to make the null below
  // independent of test order.
  forget_plugin_seen();
  EXPECT_EQ(plugin_seen().dump(), R"({"seen_ms":null})");
  const auto dir = fresh_dir("applink_file");
  const std::string secret = random_secret();
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(secret, random_secret());
  ASSERT_TRUE(write_link_file(dir, 40123, secret));
  EXPECT_EQ(read_file(dir / "applink.json"), R"({"port":40123,"secret":")" + secret + R"(","v":1})");
  struct stat st{};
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

TEST(AppLink, SecretsCompareWhole) {
  const std::string s(64, 'a');
  EXPECT_TRUE(secrets_equal(s, s));
  // The difference sits in the last of 64 characters, so a comparison of a mere prefix would be
  // caught.
  EXPECT_FALSE(secrets_equal(s, s.substr(0, 63) + "b"));
  EXPECT_FALSE(secrets_equal(s, s + "a"));
  EXPECT_FALSE(secrets_equal(s, ""));
  EXPECT_FALSE(secrets_equal("", s));
}

TEST(AppLink, TransportChecksAndClamps) {
  EXPECT_FALSE(parse_transport(Json{{"bpm", 0}, {"ppq", 1}}));
  EXPECT_FALSE(parse_transport(Json{{"bpm", 1000}, {"ppq", 1}}));
  EXPECT_FALSE(parse_transport(Json{{"bpm", 120}}));
  EXPECT_FALSE(parse_transport(Json{{"bpm", "120"}, {"ppq", 1}}));
  // Pairs of sent and expected numerator. 0 is raised to 1 and 40 lowered to 32, but -3, 3.5 and a
  // missing value are not clamped: they become the default 4.
  const std::pair<Json, uint32_t> sigs[] = {{0, 1}, {40, 32}, {-3, 4}, {3.5, 4}, {7, 7}, {Json(), 4}};
  for (const auto& [num, want] : sigs) {
    Json r{{"bpm", 120}, {"ppq", 4.5}, {"playing", true}};
    // Null in the table means the field is left out of the request.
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
  std::filesystem::path dir = fresh_dir("applink_listener");
  std::unique_ptr<Listener> listener;
  std::optional<testkit::DawClient> client;

  // The order matters: the port is known once the listener runs, the file needs that port, and the
  // client takes both port and secret from the file.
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
    // Reaching the cap is not reported here; the caller's next expectation then fails.
    while (listener->active() >= n && std::chrono::steady_clock::now() < cap)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

TEST_F(ListenerTest, ThePlugInIsServedWithTheSecretAndRefusedWithout) {
  start();
  EXPECT_EQ(client->request(R"({"op":"state","sid":"abc","e2e":2})"),
            R"({"body":{"e2e":true,"sid":"abc"},"status":200})");
  // A line without an op still updates the plug-in record and reaches the backend, hence the 400.
  // The control character is dropped from the name.
  EXPECT_EQ(client->request(R"({"client":{"daw":"Reaper\u0001 x","mode":"send","ver":"1.2"}})"), R"({"status":400})");
  const Json seen = plugin_seen();
  EXPECT_EQ(seen["daw"], "Reaper x");
  EXPECT_EQ(seen["mode"], "send");
  EXPECT_EQ(seen["ver"], "1.2");
  EXPECT_TRUE(seen["seen_ms"].is_number_integer());

  std::string one_off = secret;
  // Picks a character that differs from the present one, so the altered secret cannot equal the
  // real one by chance.
  one_off[10] = one_off[10] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(client->request(R"({"op":"state"})", one_off));
  EXPECT_FALSE(client->request(R"({"op":"state"})", secret + "0"));
  EXPECT_FALSE(client->request(R"({"op":"state"})", ""));
  EXPECT_FALSE(client->raw("{\"op\":\"state\"}\n"));
  EXPECT_FALSE(client->raw("not json\n"));
  // A watch request is authenticated like every other before it is handed over.
  EXPECT_FALSE(client->request(R"({"op":"e2e_watch","x":1})", "wrong"));
  EXPECT_FALSE(client->request(R"({"op":"e2e_watch","x":1})"));
  std::lock_guard lock(backend->mu);
  ASSERT_EQ(backend->watches.size(), 1u);
  EXPECT_EQ(backend->watches[0]["x"], 1);
  // The two are the state request and the line without an op; neither the refused lines nor the
  // watch came through answer().
  EXPECT_EQ(backend->ops.size(), 2u);
}

TEST_F(ListenerTest, TransportIsAnsweredAlwaysAndForwardedWhenValid) {
  start();
  EXPECT_EQ(client->request(R"({"op":"transport","bpm":0,"ppq":1})"), R"({"status":200})");
  EXPECT_EQ(client->request(R"({"op":"transport","bpm":128,"ppq":16.5,"num":40,"loop":true})"), R"({"status":200})");
  std::lock_guard lock(backend->mu);
  // The tempo of 0 got the same 200 as the valid request but was not forwarded.
  ASSERT_EQ(backend->transports.size(), 1u);
  EXPECT_EQ(backend->transports[0].num, 32u);
  EXPECT_TRUE(backend->transports[0].loop);
}

TEST_F(ListenerTest, LongLinesAndSlowPeersAreCut) {
  start(std::chrono::milliseconds(300));
  // The secret is right, so length is the one reason to refuse this line.
  std::string big = R"({"op":"state","secret":")" + secret + R"(","pad":")" + std::string(kMaxLineBytes, 'x') + "\"}\n";
  EXPECT_FALSE(client->raw(big));
  std::string fits = R"({"op":"state","secret":")" + secret + R"(","pad":")" + std::string(60'000, 'x') + "\"}\n";
  EXPECT_TRUE(client->raw(fits));
  // A peer that sends a line without its end is closed at the deadline.
  EXPECT_FALSE(client->raw(R"({"op":"state")"));
}

TEST_F(ListenerTest, EightConnectionsAtATime) {
  // A longer deadline keeps the idle connections from being cut while the test still counts them.
  start(std::chrono::milliseconds(5000));
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(client->open_idle());
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // safety cap
  while (listener->active() < 8 && std::chrono::steady_clock::now() < cap)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(listener->active(), 8u);
  EXPECT_FALSE(client->request(R"({"op":"state"})"));  // the ninth is closed at once
  ::close(idle.back());
  idle.pop_back();
  // The listener notices the closed socket in its own time; asking sooner could find all eight
  // places still taken.
  wait_active_below(8);
  EXPECT_TRUE(client->request(R"({"op":"state"})"));
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace qv_app::applink
