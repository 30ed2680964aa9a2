// qv-daw-standin: a stand-in for the DAW plug-in in the host's DAW, for a test-seam build
// of the program run against the local stand-ins (`scripts/run --daw`). It reads the
// program's application link file, reports itself as a sending plug-in, and once the
// program is in a session fetches that session's relay token through the link and sends a
// tone (440 Hz, stereo, 24-bit PCM in 20 ms frames) to the relay on a DAW link of its own
// ("mode=daw"), which the relay plays to every member's receive-only DAW link. It follows
// the program from session to session and stops sending while the program is in none.
//
// Usage: qv-daw-standin [--data DIR]   (DIR: the program's application-support folder;
//        default $XDG_DATA_HOME/com.quorvel.session). It takes QV_SEAM_ROUTES and
//        QV_SEAM_CA as the program does, and runs until it is terminated.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/core/seam_env.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "testkit/daw_client.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

// What every request tells the program of this plug-in.
const Json kClient = {{"ver", "1.4.0"}, {"mode", "send"}, {"daw", "Stand-in DAW"}};

std::optional<Json> ask(const testkit::DawClient& link, Json request) {
  request["client"] = kClient;
  const auto reply = link.request(request.dump());
  if (!reply) return std::nullopt;
  Json v = Json::parse(*reply, nullptr, false);
  if (!v.is_object() || v.value("status", 0) != 200 || !v.contains("body") || !v["body"].is_object())
    return std::nullopt;
  return v["body"];
}

// The relay's address and a fresh token of the session, asked of the program each time the
// link connects (a token is good for one connection).
class LinkTokens final : public qv_engine::net::TokenSource, public std::enable_shared_from_this<LinkTokens> {
 public:
  LinkTokens(qv_engine::runtime::Runtime& rt, testkit::DawClient link, std::string sid)
      : rt_(rt), link_(std::move(link)), sid_(std::move(sid)) {}
  void get(GetDone done) override {
    rt_.post_blocking([self = shared_from_this(), done = std::move(done)] {
      const auto body = ask(self->link_, {{"op", "token"}, {"sid", self->sid_}});
      if (!body || !(*body)["token"].is_string() || !(*body)["ws"].is_string())
        return done(std::unexpected(qv_engine::net::TokenError{.detail = "no token from the program"}));
      done(qv_engine::net::RelayToken{(*body)["ws"].get<std::string>(), (*body)["token"].get<std::string>()});
    });
  }
  uint64_t generation() const override { return 1; }
  std::pair<std::string, uint64_t> relay_info() const override { return {"local", 1}; }
  bool moved(uint64_t, const std::string&, const std::string&) override { return false; }
  void refresh() override {}

 private:
  qv_engine::runtime::Runtime& rt_;
  testkit::DawClient link_;
  std::string sid_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::filesystem::path data;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--data") data = argv[i + 1];
  if (data.empty()) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    data = (xdg && *xdg ? std::filesystem::path(xdg) : std::filesystem::path(home ? home : "") / ".local/share") /
           "com.quorvel.session";
  }
  if (std::string why; !qv_app::core::apply_seam_environment(&why)) {
    std::fprintf(stderr, "qv-daw-standin: %s\n", why.c_str());
    return 2;
  }
  qv_engine::runtime::Runtime rt{"qv-daw-rt", 1};
  std::string sid;  // the session sent to
  std::unique_ptr<testkit::DawRelaySender> sender;
  uint32_t seq = 0;
  auto next_look = std::chrono::steady_clock::now(), next_frame = next_look;
  std::fprintf(stderr, "qv-daw-standin: waiting for the program's link in %s\n", data.c_str());
  while (!g_stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_look) {
      next_look = now + 1s;
      std::string in;  // the session the program is in
      auto file = testkit::DawClient::read_link_file(data);
      std::optional<testkit::DawClient> link;
      if (file) link.emplace(*file);
      if (const auto state = link ? ask(*link, {{"op", "state"}}) : std::nullopt)
        if ((*state)["sid"].is_string()) in = (*state)["sid"].get<std::string>();
      if (in != sid) {
        sender.reset();
        sid = in;
        if (!sid.empty()) {
          std::fprintf(stderr, "qv-daw-standin: sending the DAW's tone to session %s\n", sid.c_str());
          sender = std::make_unique<testkit::DawRelaySender>(rt, std::make_shared<LinkTokens>(rt, *link, sid),
                                                             "daw-standin", "&mode=daw");
          seq = 0;
          next_frame = now;
        } else {
          std::fprintf(stderr, "qv-daw-standin: the program is in no session; waiting\n");
        }
      }
    }
    if (sender) {
      sender->send(testkit::DawClient::tone_frame(7, seq++, 440, 0.3));
      next_frame += 20ms;
      if (next_frame < now - 200ms) next_frame = now;  // after a stall, no burst to catch up
    } else {
      next_frame = next_look;
    }
    std::this_thread::sleep_until(std::min(next_frame, next_look));
  }
  sender.reset();
  return 0;
}
